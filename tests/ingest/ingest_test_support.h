// Helpers of the ingestion tests and benchmarks: a database context built
// from settings text or from the shipped default settings, with the field
// tables, layout, named fields and parser rules the log reader uses (no
// datasets: the tokenizer does not touch them), and a log source's line
// state over a hold buffer filled from text.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_result.h"
#include "ingest/mg_logreader.h"
#include "core/mg_xplat.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_logdb_repair.h"
#include "logdb/mg_logtable.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"

#ifndef MG_SOURCE_DIR
#error "MG_SOURCE_DIR names the source tree (the shipped settings)"
#endif

inline std::string ShippedSettingsPath(const char* name) {
    return std::string(MG_SOURCE_DIR) + "/data/settings_default/" + name;
}

struct IngestDatabase {
    std::unique_ptr<CfgNode> root{new CfgNode("settings", "")};
    Profile profile;
    std::unique_ptr<ProfileContext> context;

    bool LoadText(const std::string& text) {
        return CreateTreeFromBuffer(root.get(), text.c_str(), text.size());
    }

    // dbfields, parser and databases.default as shipped.
    ResultCode OpenShipped() {
        CfgNode* databases = root->FindChildPath({"databases"}, true);
        if (!ReadCfgTree_FromFile(root.get(), ShippedSettingsPath("dbfields.cfg").c_str()) ||
            !ReadCfgTree_FromFile(root.get(), ShippedSettingsPath("parser.cfg").c_str()) ||
            !ReadCfgTree_FromFile(databases, ShippedSettingsPath("databases/default.cfg").c_str()))
            return RC_FILE_FORMAT;
        return Open("default");
    }

    // The field model of databases.<handle>, as the loader builds it, less
    // the datasets and category changes.
    ResultCode Open(const std::string& handle) {
        CfgNode* database = root->FindChildPath({"databases", handle});
        if (!database) return RC_NOT_FOUND;
        profile.handle = handle;
        profile.label.Set("Label of " + handle);
        context = std::make_unique<ProfileContext>(&profile);
        ProfileContext* c = context.get();
        c->CopyProfileIdentity();
        ReadDatabaseOptions(c, database);
        ResultCode rc;
        if ((rc = BuildDatabaseFieldTable(c, database)) != RC_SUCCESS) return rc;
        if ((rc = BuildLogFieldTable(c, database)) != RC_SUCCESS) return rc;
        if ((rc = ReadStatisticsOptions(c, database)) != RC_SUCCESS) return rc;
        if ((rc = ReadLogProcessingOptions(c, database)) != RC_SUCCESS) return rc;
        if ((rc = ComputeFieldLayout(c)) != RC_SUCCESS) return rc;
        LookUpNamedFields(c);
        ReadParserSettings(c, root.get());
        return RC_SUCCESS;
    }

    // The shipped default database loaded whole, as the database loader
    // loads it: its directories below `databases` (which must exist), the
    // field model with its datasets and steps, the category changes, the
    // locks, the hour-table limits and hour discovery. The caller closes
    // its hour tables (CloseAllLogTables) before the object goes.
    ResultCode LoadShipped(const std::string& databases) {
        CfgNode* database = nullptr;
        if (!ReadCfgTree_FromFile(root.get(), ShippedSettingsPath("dbfields.cfg").c_str()) ||
            !ReadCfgTree_FromFile(root.get(), ShippedSettingsPath("parser.cfg").c_str()) ||
            !ReadCfgTree_FromFile(root->FindChildPath({"databases"}, true),
                                  ShippedSettingsPath("databases/default.cfg").c_str()) ||
            !(database = root->FindChildPath({"databases", "default"})))
            return RC_FILE_FORMAT;
        profile.handle = "default";
        profile.label.Set("Default");
        std::string type;
        database->GetChildValue(type, kDatabaseTypePath, "");
        profile.type = DatabaseTypeFromText(type.c_str());
        ResultCode rc = profile.SetDirectories(databases.c_str());
        if (rc != RC_SUCCESS) return rc;
        for (const std::string& path : {profile.rootDirectory, profile.mainPath, profile.videoPath})
            if (!MgxDir_CreatePath(path.c_str())) return RC_OPEN_FAILED;
        context = std::make_unique<ProfileContext>(&profile);
        profile.context = context.get();
        ProfileContext* c = context.get();
        c->CopyProfileIdentity();
        ReadDatabaseOptions(c, database);
        if ((rc = BuildDatabaseFieldTable(c, database)) != RC_SUCCESS ||
            (rc = BuildLogFieldTable(c, database)) != RC_SUCCESS ||
            (rc = ReadStatisticsOptions(c, database)) != RC_SUCCESS)
            return rc;
        ReadPersistHandlesOption(c, database);
        if ((rc = ReadLogProcessingOptions(c, database)) != RC_SUCCESS ||
            (rc = ComputeFieldLayout(c)) != RC_SUCCESS ||
            (rc = BuildSingleFieldDataSets(c)) != RC_SUCCESS)
            return rc;
        LookUpNamedFields(c);
        ReadParserSettings(c, root.get());
        ApplyCategoryChanges(c, root.get());
        CfgNode* copy = nullptr;
        if ((rc = CopyMultiDataSetDefinitions(c, database, &copy)) != RC_SUCCESS ||
            (rc = BuildMultiFieldDataSets(c, copy)) != RC_SUCCESS || (rc = c->CreateLocks()) != RC_SUCCESS)
            return rc;
        CopyLogHourBudget(c);
        if (const int result = InitializeLogHoursFromDisk(c, false)) return ResultCode(result);
        if (c->databaseType == DBT_V9_2)
            if (const int result = InitializeLogHoursFromDisk(c, true)) return ResultCode(result);
        return AppendFinalStep(c);
    }
};

// A log source's line state over its own hold buffer.
struct LineSource {
    std::vector<char> buffer;
    LogLineContext lines;

    LineSource(ProfileContext* database, int32_t holdSize, const char* fileName = "access.log") {
        buffer.assign(size_t(holdSize) + 1, '\0');
        lines.holdBuffer = buffer.data();
        lines.holdSize = holdSize;
        lines.readPosition = lines.holdBuffer;
        lines.sourceLabel = "Source";
        lines.fileName = fileName;
        lines.AttachDatabase(database);
    }

    // As the reader does between fills: the unread rest moves to the start
    // of the buffer and `text` is appended as far as it fits. Returns the
    // number of bytes taken.
    size_t Fill(const char* text, size_t length) {
        if (lines.fill > 0 && lines.readPosition != lines.holdBuffer)
            memmove(lines.holdBuffer, lines.readPosition, size_t(lines.fill));
        lines.readPosition = lines.holdBuffer;
        size_t room = size_t(lines.holdSize - lines.fill);
        size_t taken = length < room ? length : room;
        memcpy(lines.holdBuffer + lines.fill, text, taken);
        lines.fill += int32_t(taken);
        return taken;
    }
    size_t Fill(const std::string& text) { return Fill(text.data(), text.size()); }

    // The tokenizer's result for the next data line, or -1 when the buffer
    // holds no further line.
    int Next() {
        GetLogLine(&lines);
        if (lines.currentLine == nullptr) return -1;
        return lines.database->roamlet ? TokenizeRoamletLogLine(&lines) : TokenizeLogLine(&lines);
    }

    // The entry's value of database field `field`: "<null>" when it has
    // none, "<no column>" when the database has no slot for the field.
    std::string Value(const char* field) const {
        const ProfileContext* db = lines.database;
        const int32_t column =
            FindDatabaseField(db, field) - int32_t(db->layout.firstInternalField);
        if (column < 0 || column >= int32_t(db->layout.columnCount)) return "<no column>";
        const char* value = LogEntryValues(lines.entry, db->layout)[column];
        if (value == nullptr) return "<null>";
        const int32_t length = LogEntryLengths(lines.entry, db->layout)[column];
        if (size_t(length) != strlen(value)) return "<length mismatch>";
        return value;
    }

    // The entry's counter of stored counter field `field`; -1 when the
    // field is not a stored counter.
    int64_t Counter(const char* field) const {
        const ProfileContext* db = lines.database;
        const int32_t index = FindDatabaseField(db, field);
        const int32_t position = index - int32_t(db->layout.firstCounterField);
        if (index < 0 || position < 0 || position >= int32_t(db->layout.counterCount)) return -1;
        return LogEntryCounters(lines.entry, db->layout)[position];
    }
};

// A W3C header and data line of the shipped default database's columns,
// with any column changed or dropped.
struct W3CLine {
    std::vector<std::pair<std::string, std::string>> columns = {
        {"date", "2024-05-01"},
        {"time", "12:00:00"},
        {"time-taken", "15"},
        {"c-ip", "10.0.0.1"},
        {"cs-username", "alice"},
        {"s-ip", "192.168.0.1"},
        {"sc-status", "200"},
        {"s-action", "TCP_MISS"},
        {"sc-bytes", "1000"},
        {"cs-bytes", "200"},
        {"cs-method", "GET"},
        {"cs-uri-scheme", "http"},
        {"cs-host", "www.example.com"},
        {"cs-uri-port", "80"},
        {"cs-uri-path", "/index.html"},
        {"cs-uri-query", "-"},
        {"sc-filter-result", "OBSERVED"},
        {"cs-categories", "News"},
        {"rs(Content-Type)", "text/html"},
        {"cs(User-Agent)", "\"Mozilla/5.0 (X11; Linux x86_64)\""},
        {"x-exception-id", "-"},
    };

    W3CLine& Set(const std::string& name, const std::string& value) {
        for (auto& column : columns)
            if (column.first == name) {
                column.second = value;
                return *this;
            }
        columns.emplace_back(name, value);
        return *this;
    }
    W3CLine& Drop(const std::string& name) {
        for (auto it = columns.begin(); it != columns.end(); ++it)
            if (it->first == name) {
                columns.erase(it);
                break;
            }
        return *this;
    }
    std::string Header(const char* eol = "\n") const {
        std::string text = "#Fields:";
        for (const auto& column : columns) text += " " + column.first;
        return text + eol;
    }
    std::string Text(const char* eol = "\n") const {
        std::string text;
        for (const auto& column : columns) text += (text.empty() ? "" : " ") + column.second;
        return text + eol;
    }
};
