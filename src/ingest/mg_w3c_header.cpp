// Cutting the hold buffer into lines, and reading "#Fields: " headers into
// the column map.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_w3c_token.h"
#include "logdb/mg_profile_context.h"

namespace {

// Database fields every header must feed: the first four always, all six
// when the header has no rs(Content-Type) column (the older format).
const char* const kMandatoryFields[] = {"c_ip",    "sc_status",    "cs_uri_scheme",
                                        "cs_host", "s_session_id", "time_taken"};
constexpr int kMandatoryWithContentType = 4;
constexpr int kMandatoryWithoutContentType = 6;

constexpr size_t kFieldsPrefixLength = sizeof(kW3CFieldsPrefix) - 1;

bool ReserveColumns(LogLineContext* c, int32_t count) {
    if (count <= c->columnCapacity) return true;
    int32_t capacity = c->columnCapacity > 0 ? c->columnCapacity * 2 : 32;
    if (capacity < count) capacity = count;
    auto* grown =
        static_cast<LogColumn*>(realloc(c->columns, sizeof(LogColumn) * size_t(capacity)));
    if (grown == nullptr) return false;
    c->columns = grown;
    c->columnCapacity = capacity;
    return true;
}

// Fills definitions, slots and the time mode from the columns' log fields.
void BuildColumnMap(LogLineContext* c, int32_t count) {
    const ProfileContext* db = c->database;
    const FieldLayout& layout = db->layout;
    char** values = LogEntryValues(c->entry, layout);
    int32_t* lengths = LogEntryLengths(c->entry, layout);
    const int32_t dateTimeColumn = db->named.column[NC_DATE_TIME];
    bool exceptionIdSeen = false;
    c->timeMode = 0;
    for (int32_t i = 0; i < count; ++i) {
        LogColumn& column = c->columns[i];
        column.definition = nullptr;
        column.value = nullptr;
        column.length = nullptr;
        const LogFieldRow* row = column.logField;
        if (row == nullptr || row->databaseFieldIndex < 0) continue;
        const int32_t slot = row->databaseFieldIndex - int32_t(layout.firstInternalField);
        if (slot < 0 || slot >= int32_t(layout.columnCount)) continue;
        // An exception id says more than a filter result: the later filter
        // result column is ignored.
        if (row->flags & LFF_CONVERT_EXCEPTION_ID) {
            exceptionIdSeen = true;
        } else if ((row->flags & LFF_CONVERT_FILTER_RESULT) && exceptionIdSeen) {
            continue;
        }
        column.definition = row;
        column.value = &values[slot];
        column.length = &lengths[slot];
        if (slot == dateTimeColumn) c->timeMode = row->flags;
    }
    c->columnCount = count;
}

// Reads the column names after "#Fields: ".
void ProcessFieldsHeader(LogLineContext* c, char* names) {
    const ProfileContext* db = c->database;
    const bool roamlet = db->roamlet != 0;
    c->headerValid = 1;
    bool contentTypeAbsent = true;
    bool seen[kMandatoryWithoutContentType] = {};
    // The map is kept when every column resolves to the same log field as
    // before (unknown names included), which is exactly when a rebuild
    // would give the same map.
    const int32_t previousCount = c->columnCount;
    bool keep = previousCount > 0;
    bool outOfMemory = false;
    int32_t count = 0;
    char* name;
    int32_t length;
    W3CSeparators separators(names, names + strlen(names) + 1);
    while (NextW3CToken(names, name, length, separators)) {
        const LogFieldRow* row = FindLogField(db, name);
        if (!roamlet) {
            if (strcasecmp(name, kContentTypeColumn) == 0) contentTypeAbsent = false;
            if (row != nullptr && row->databaseFieldIndex >= 0) {
                const char* field = db->fields[size_t(row->databaseFieldIndex)].name.c_str();
                for (int m = 0; m < kMandatoryWithoutContentType; ++m)
                    if (strcasecmp(field, kMandatoryFields[m]) == 0) seen[m] = true;
            }
        }
        if (outOfMemory) continue;
        if (keep && (count >= previousCount || c->columns[count].logField != row)) keep = false;
        if (!keep && !ReserveColumns(c, count + 1)) {
            outOfMemory = true;
            continue;
        }
        c->columns[count++].logField = row;
    }
    if (keep && count != previousCount) keep = false;

    if (!roamlet) {
        c->contentTypeAbsent = contentTypeAbsent;
        const int required =
            contentTypeAbsent ? kMandatoryWithoutContentType : kMandatoryWithContentType;
        for (int m = 0; m < required; ++m) {
            if (seen[m]) continue;
            JOURNAL(JL_NOR, JS_WARN, JC_LOGSO, "Mandatory field '%s' missing in file '%s'",
                    kMandatoryFields[m], c->fileName);
            c->headerValid = 0;
        }
    }
    if (outOfMemory) {
        JOURNAL(JL_NOR, JS_ERRO, JC_LOGSO,
                "Failed to allocate column map of %d columns for log source '%s:%s'", count + 1,
                db->Label().c_str(), c->sourceLabel);
        c->headerValid = 0;
        c->columnCount = 0;
        c->timeMode = 0;
    } else if (!keep) {
        BuildColumnMap(c, count);
    }
    c->utcOffset = GetLocalUtcOffset();
}

}  // namespace

LogLineContext::~LogLineContext() {
    free(columns);
    DestroyLogEntry(entry);
}

bool LogLineContext::AttachDatabase(ProfileContext* db) {
    DestroyLogEntry(entry);
    database = db;
    entry = CreateLogEntry(db);
    ResetHeader();
    return entry != nullptr;
}

void LogLineContext::ResetHeader() {
    columnCount = 0;
    timeMode = 0;
    headerValid = 0;
    contentTypeAbsent = 0;
}

void GetLogLine(LogLineContext* c) {
    RestoreSavedChar(c);
    while (c->fill > 0) {
        char* const line = c->readPosition;
        char* const lf = static_cast<char*>(memchr(line, '\n', size_t(c->fill)));
        if (lf == nullptr) break;
        // Every line ends in two NULs: CR and LF, or LF and the byte after
        // it (saved, and put back before the next line is read). That byte
        // lies at most one past the filled text, inside the allocation.
        char* end = lf;
        if (lf > line && lf[-1] == '\r') {
            end = lf - 1;
            lf[-1] = '\0';
            lf[0] = '\0';
        } else {
            lf[0] = '\0';
            c->savedChar = static_cast<uint8_t>(lf[1]);
            lf[1] = '\0';
        }
        ++c->linesRead;
        c->readPosition = lf + 1;
        c->fill -= int32_t(lf + 1 - line);

        if (line[0] == '#') {
            ++c->commentLines;
            if (strncmp(line, kW3CFieldsPrefix, kFieldsPrefixLength) == 0)
                ProcessFieldsHeader(c, line + kFieldsPrefixLength);
            RestoreSavedChar(c);
            continue;
        }
        if (c->resumePending) {
            if (c->linesRead <= c->resumeLineCount) {
                RestoreSavedChar(c);
                continue;
            }
            EndLogLineResume(c);
        }
        if (c->headerValid) {
            c->currentLine = line;
            c->currentLineEnd = end;
            return;
        }
        ++c->badLines;
        RestoreSavedChar(c);
    }
    if (c->readPosition == c->holdBuffer && c->fill > 0 &&
        c->fill >= c->holdSize - kOverLongLineMargin) {
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Skipping invalid log line exceeding %d bytes for log source '%s:%s'",
                c->holdSize - kOverLongLineMargin, c->database->Label().c_str(), c->sourceLabel);
        c->fill = 0;
    }
    c->savedChar = 0;
    c->currentLine = c->currentLineEnd = nullptr;
}
