// Helpers of the log database tests: a settings tree made from text, and a
// database context opened from it by running the field-model builders in
// the order the database loader runs them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_result.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "support/temp_dir.h"

// A small field model: two internal fields, seven data fields (six with a
// dataset, one in the string bag), two stored counters and one calculated.
//   0 date_time  1 time  2 c_ip  3 cs_username  4 cs_host  5 cs_uri_scheme
//   6 cs_uri_path  7 sc_filter_category  8 search_term  9 requests
//   10 sc_bytes  11 total_bytes
inline const char* kFixtureDbFields = R"(dbfields = {
  date_time = {
    internal_field = "true"
  } # date_time
  time = {
    internal_field = "true"
  } # time
  c_ip = {
    dataset_field = "true"
    ip_field = "true"
  } # c_ip
  cs_username = {
    dataset_field = "true"
  } # cs_username
  cs_host = {
    dataset_field = "true"
  } # cs_host
  cs_uri_scheme = {
    dataset_field = "true"
  } # cs_uri_scheme
  cs_uri_path = {
    string_bag_field = "true"
  } # cs_uri_path
  sc_filter_category = {
    dataset_field = "true"
    category_field = "true"
  } # sc_filter_category
  search_term = {
    dataset_field = "true"
  } # search_term
  requests = {
    counter_field = "true"
  } # requests
  sc_bytes = {
    counter_field = "true"
  } # sc_bytes
  total_bytes = {
    counter_field = "true"
    calculated_field = "true"
  } # total_bytes
} # dbfields
)";

inline const std::vector<std::string> kFixtureFieldOrder = {
    "date_time", "time", "c_ip", "cs_username", "cs_host", "cs_uri_scheme",
    "cs_uri_path", "sc_filter_category", "search_term", "requests", "sc_bytes", "total_bytes"};

// The parts of a database definition that tests vary.
struct DatabaseText {
    std::string handle = "db1";
    std::string databaseType = "v9_2";
    std::string reportType = "proxy";
    std::vector<std::string> fieldOrder = kFixtureFieldOrder;
    // Field-order entry names; empty: "000", "001" ... in order.
    std::vector<std::string> orderNames;
    std::string extraFields;       // more children of database.fields
    std::string caseInsensitive = "cs_host";
    std::string options;           // more children of database.options
    std::string multiDataSets = R"(
      host_category = {
        field_one = "cs_host"
        field_two = "sc_filter_category"
      } # host_category
      user_host = {
        field_one = "cs_username"
        field_two = "cs_host"
      } # user_host
      user_host_category = {
        field_one = "cs_username"
        field_two = "cs_host"
        field_three = "sc_filter_category"
      } # user_host_category
      broken = {
        field_one = "cs_host"
        field_two = "no_such_field"
      } # broken
      unknown_third = {
        field_one = "c_ip"
        field_two = "cs_host"
        field_three = "no_such_field"
      } # unknown_third
)";
    std::string logFields = R"(
      date = {
        name = "date"
        db_field = "date_time"
        date_and_time = "true"
      } # date
      host = {
        name = "cs-host"
        db_field = "cs_host"
      } # host
      user = {
        name = "cs-username"
        db_field = "cs_username"
        extract_user_only = "true"
      } # user
      user_again = {
        name = "cs-username"
        db_field = "c_ip"
      } # user_again
      unknown = {
        name = "x-unknown"
        db_field = "no_such_field"
      } # unknown
)";
    std::string processing = R"(
      frequency = {
        type = "minute"
        every = "5"
      } # frequency
)";
    std::string statistics = R"(
      user_index_id_field = "cs_username"
)";
    bool withStatistics = true;
    bool withProcessing = true;

    std::string Text() const {
        std::string fields;
        for (const std::string& name : fieldOrder) {
            if (name == caseInsensitive)
                fields += "      " + name + " = {\n        case_insensitive = \"true\"\n      } # " +
                          name + "\n";
            else
                fields += "      " + name + " = \"\"\n";
        }
        std::string order;
        for (size_t i = 0; i < fieldOrder.size(); ++i) {
            char number[24];
            snprintf(number, sizeof number, "%03zu", i);
            order += "      " + (i < orderNames.size() ? orderNames[i] : std::string(number)) +
                     " = \"" + fieldOrder[i] + "\"\n";
        }
        std::string text = "databases = {\n  " + handle + " = {\n    label = \"Label of " + handle +
                           "\"\n    type = \"" + reportType + "\"\n    database = {\n      options = {\n"
                           "        database_type = \"" + databaseType + "\"\n" + options +
                           "      } # options\n      fields = {\n" + fields + extraFields +
                           "      } # fields\n      field_order = {\n" + order +
                           "      } # field_order\n      multi_datasets = {" + multiDataSets +
                           "      } # multi_datasets\n    } # database\n    log = {\n";
        if (withProcessing) text += "      processing = {" + processing + "      } # processing\n";
        text += "      fields = {" + logFields + "      } # fields\n    } # log\n";
        if (withStatistics)
            text += "    statistics = {\n      miscellaneous = {" + statistics +
                    "      } # miscellaneous\n    } # statistics\n";
        return text + "  } # " + handle + "\n} # databases\n";
    }
};

// A settings tree, a Profile and a context opened from them. The database
// directories lie in a temporary directory of the object's own.
struct TestDatabase {
    TempDir dir{"mg_logdb_"};
    std::unique_ptr<CfgNode> root{new CfgNode("settings", "")};
    Profile profile;
    std::unique_ptr<ProfileContext> context;

    // Adds settings text below the root.
    bool Load(const std::string& text) {
        return CreateTreeFromBuffer(root.get(), text.c_str(), text.size());
    }

    // The databases directory below the object's temporary directory.
    std::string Databases() const { return dir.path() + "/dbs"; }

    // Builds the context of databases.<handle> as the loader does, stopping
    // at the first failure, whose result it returns. The databases directory
    // is `directory` relative to the temporary directory (Databases() when
    // empty); the database's directories are made, as the loader finds or
    // makes them before its datasets are read.
    ResultCode Open(const std::string& handle, const std::string& directory = "") {
        CfgNode* database = root->FindChildPath({"databases", handle});
        if (!database) return RC_NOT_FOUND;
        profile.handle = handle;
        profile.label.Set("Label of " + handle);
        std::string type;
        database->GetChildValue(type, kDatabaseTypePath, "");
        profile.type = DatabaseTypeFromText(type.c_str());
        const std::string databases =
            directory.empty() ? Databases() : dir.path() + "/" + directory;
        ResultCode rc = profile.SetDirectories(databases.c_str());
        if (rc != RC_SUCCESS) return rc;
        std::filesystem::create_directories(profile.mainPath);
        std::filesystem::create_directories(profile.videoPath);
        context = std::make_unique<ProfileContext>(&profile);
        ProfileContext* c = context.get();
        c->CopyProfileIdentity();
        ReadDatabaseOptions(c, database);
        if ((rc = BuildDatabaseFieldTable(c, database)) != RC_SUCCESS) return rc;
        if ((rc = BuildLogFieldTable(c, database)) != RC_SUCCESS) return rc;
        if ((rc = ReadStatisticsOptions(c, database)) != RC_SUCCESS) return rc;
        ReadPersistHandlesOption(c, database);
        if ((rc = ReadLogProcessingOptions(c, database)) != RC_SUCCESS) return rc;
        if ((rc = ComputeFieldLayout(c)) != RC_SUCCESS) return rc;
        if ((rc = BuildSingleFieldDataSets(c)) != RC_SUCCESS) return rc;
        LookUpNamedFields(c);
        ReadParserSettings(c, root.get());
        ApplyCategoryChanges(c, root.get());
        CfgNode* copy = nullptr;
        if ((rc = CopyMultiDataSetDefinitions(c, database, &copy)) != RC_SUCCESS) return rc;
        if ((rc = BuildMultiFieldDataSets(c, copy)) != RC_SUCCESS) return rc;
        return AppendFinalStep(c);
    }

    // The fixture's dbfields with `moreDbFields` (children of dbfields)
    // added, one database, and `extra` settings text.
    ResultCode OpenFixture(const DatabaseText& db, const std::string& extra = "",
                           const std::string& moreDbFields = "") {
        std::string dbFields = kFixtureDbFields;
        dbFields.insert(dbFields.rfind("} # dbfields"), moreDbFields);
        if (!Load(dbFields) || !Load(db.Text()) || (!extra.empty() && !Load(extra)))
            return RC_FILE_FORMAT;
        return Open(db.handle);
    }
};
