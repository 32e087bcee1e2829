// Shared by the log database benchmarks: a "bench" database in a fresh
// temporary directory, the field model of the hour-table benchmarks, and
// the global context of a benchmark process.
// Needs the tests folder on the include path (TempDir).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "support/string_bag_size_source.h"
#include "support/temp_dir.h"

// Makes `profile` the "bench" database (DBT_V9_1) at `root`, its main
// directory created.
inline void SetUpBenchProfile(Profile* profile, const std::string& root) {
    profile->handle = "bench";
    profile->label.Set("Bench");
    profile->type = DBT_V9_1;
    profile->SetDirectories(root.c_str());
    std::filesystem::create_directories(profile->mainPath);
}

// The bench database in its own temporary directory, with a context that
// owns nothing yet (identity copied, locks made); removed with the object.
struct BenchProfile {
    BenchProfile() {
        SetUpBenchProfile(&profile, dir.path());
        context = std::make_unique<ProfileContext>(&profile);
        context->CopyProfileIdentity();
        context->CreateLocks();
    }

    TempDir dir{"mg_bench_"};
    Profile profile;
    std::unique_ptr<ProfileContext> context;
};

// Four dataset fields (c_ip, cs_host, sc_filter_category, cs_username),
// two stored counters (requests, sc_bytes) and the cs_host /
// sc_filter_category pair, added to an empty context `c`; the single-field
// datasets read their files with `load`, else they start empty.
inline void AddHostCategoryUserFields(ProfileContext* c, bool load) {
    AddDatabaseField(c, "c_ip", DFF_DATASET_FIELD | DFF_IP_FIELD);
    AddDatabaseField(c, "cs_host", DFF_DATASET_FIELD);
    AddDatabaseField(c, "sc_filter_category", DFF_DATASET_FIELD | DFF_CATEGORY_FIELD);
    AddDatabaseField(c, "cs_username", DFF_DATASET_FIELD);
    AddDatabaseField(c, "requests", DFF_COUNTER_FIELD);
    AddDatabaseField(c, "sc_bytes", DFF_COUNTER_FIELD);
    ComputeFieldLayout(c);
    BuildSingleFieldDataSets(c, load);
    LookUpNamedFields(c);
    c->firstMultiFieldStep = c->stepCount;
    CreateDataSet(c, DST_PAIR, 1, 2, -1, load);
}

// Starts the global context of a benchmark process once: journal at its
// "always" level only, no web client files, the string bags' buffer size
// from a StringBagSizeSource. Ends the process when the context does not
// start.
inline void StartBenchGlobalContext(int stringBagBufferSize) {
    static StringBagSizeSource source(stringBagBufferSize);
    static const bool started = [] {
        g_journalLevel = JL_ALW;
        RootPathTable[RPT_WEBCLIENT] = "/";
        GlobalContext::SetWebFileListInit(
            [](WebFileSet*, const char*, const char*) { return true; });
        GlobalContext::SetSource(&source);
        return GlobalContext::ClassInit();
    }();
    if (!started) {
        fprintf(stderr, "the global context does not start\n");
        exit(1);
    }
}
