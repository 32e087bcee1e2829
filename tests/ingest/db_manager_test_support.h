// Helpers of the database manager tests: a server made of the real parts
// the manager works with, in a fresh temporary directory per test: the
// settings store on disk (defaults with the field-model fixture's
// dbfields, two databases "alpha" (v9_2) and "beta" (v9_1), a schedule and
// the log_sources nodes with two templates), the task engine with its
// workers on a clock the test moves, the services' hooks, and the manager
// started as the server starts it. StopServer shuts it down as the server does (unload all,
// drain the tasks, finalise, save the settings), so a test can restart it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/task_engine_harness.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_log_entry_processor.h"
#include "ingest/mg_profile.h"
#include "logdb/logtable_test_support.h"
#include "services/mg_resource_manager.h"
#include "services/mg_schedule.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_schema.h"
#include "settings/mg_cfg_store.h"
#include "settings/mg_cfg_text.h"
#include "support/temp_dir.h"

// Every wait of these tests ends here: a manager that never gets there
// fails the test instead of hanging it.
constexpr int kManagerWaitMs = 60000;

// The text of databases/<handle>.cfg: the field-model fixture's database
// with its state, directory, expiration and a secret.
inline std::string DefinitionText(const std::string& handle, const std::string& type,
                                  const std::string& databases, const std::string& state = "enable",
                                  DatabaseText db = DatabaseText()) {
    db.handle = handle;
    db.databaseType = type;
    db.options = "        database_directory = \"" + databases +
                 "\"\n"
                 "        archive_password = \"c3RvcmVk\"\n"
                 "        expiration = {\n"
                 "          keep = \"30\"\n"
                 "          frequency = {\n"
                 "            type = \"day\"\n"
                 "          } # frequency\n"
                 "        } # expiration\n";
    std::string text = db.Text();
    text = text.substr(text.find('\n') + 1);              // drop "databases = {"
    text = text.substr(0, text.rfind("} # databases"));  // and its end
    const std::string reportType = "    type = \"";
    text.insert(text.find(reportType), "    state = \"" + state + "\"\n");
    return text;
}

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A detached node parsed from settings text, as the web layer parses a
// posted definition; null when the text does not parse.
inline CfgNode* Posted(const std::string& text) {
    CfgNode holder("holder", "");
    if (!CreateTreeFromBuffer(&holder, text.c_str(), text.size())) return nullptr;
    int i;
    CfgNode* node = holder.GetFirstChild(i);
    return node ? node->DetachNode() : nullptr;
}

// The browser's copy of a database, detached for posting back.
inline CfgNode* BrowserCopy(const char* handle) {
    CfgNode* copy = nullptr;
    if (DatabaseManager::CloneDatabasesNodeWithStatus("databases", 0, &copy) != RC_SUCCESS)
        return nullptr;
    std::unique_ptr<CfgNode> all(copy);
    CfgNode* node = copy->FindChild(handle);
    return node ? node->DetachNode() : nullptr;
}

// Renames a database over and over on a thread of its own, between two
// labels (the shortest and the longest), as a user editing it while its
// tasks run; stops when it goes, a failed assertion included.
class DatabaseRenamer {
public:
    explicit DatabaseRenamer(const char* handle)
        : m_thread([this, handle] {
              for (int i = 0; !m_done.load(); ++i) {
                  std::unique_ptr<CfgNode> posted(BrowserCopy(handle));
                  if (!posted) continue;
                  posted->FindChild("label")->SetNodeValue(labels[i % 2].c_str());
                  CfgNode* node = posted.release();
                  DatabaseManager::UpdateDatabase(&node);
                  delete node;  // a refused node stays the caller's
              }
          }) {}
    ~DatabaseRenamer() { Stop(); }
    // Waits for the rename in progress; no further one starts.
    void Stop() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
    }
    DatabaseRenamer(const DatabaseRenamer&) = delete;
    DatabaseRenamer& operator=(const DatabaseRenamer&) = delete;

    const std::string labels[2] = {"D", std::string(kDatabaseLabelMaxLength, 'd')};

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

class ManagerServer : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        settings = dir.file("settings");
        defaults = dir.file("defaults");
        databases = dir.file("dbs");
        fs::create_directories(defaults + "/databases");
        fs::create_directories(dir.file("system"));
        fs::create_directories(databases);
        fs::copy_file(std::string(MG_SOURCE_DIR) + "/data/settings_default/" + kSchemaFileName,
                      defaults + "/" + kSchemaFileName);
        WriteFile(defaults + "/preferences.cfg", "preferences = {\n  version = \"1.0.0.0\"\n} # preferences\n");
        WriteFile(defaults + "/dbfields.cfg", dbFields);
        WriteFile(defaults + "/schedule.cfg", "schedule = \"\"\n");
        WriteFile(defaults + "/log_sources.cfg",
                  "log_sources = {\n  assigned = \"\"\n  templates = {\n"
                  "    t_alpha = {\n      database = \"alpha\"\n"
                  "    } # t_alpha\n    t_beta = {\n      database = \"beta\"\n    } # t_beta\n"
                  "  } # templates\n  unassigned = \"\"\n} # log_sources\n");
        WriteFile(defaults + "/databases/alpha.cfg", DefinitionText("alpha", "v9_2", databases, "enable", fixture));
        WriteFile(defaults + "/databases/beta.cfg", DefinitionText("beta", "v9_1", databases, "enable", fixture));
        for (const char* handle : {"alpha", "beta"}) {
            fs::create_directories(databases + "/" + handle + "/main");
            fs::create_directories(databases + "/" + handle + "/video");
        }
    }

    void TearDown() override {
        if (running) StopServer();
        SetCfgStoreDirectories(kCfgDefaultSettingsDirectory, kCfgDefaultSettingsDefaultDirectory,
                               kCfgDefaultSystemDirectory);
    }

    // Settings, engine, manager, start-up of the databases. Without
    // `initialize` the manager is set up but no database is registered.
    void StartServer(bool initialize = true) {
        SetCfgStoreDirectories(settings.c_str(), defaults.c_str(), dir.file("system").c_str());
        ASSERT_TRUE(CfgTree::ClassInit());
        Services_RegisterTaskHooks();
        Ingest_RegisterTaskHooks();
        engine = std::make_unique<EngineHarness>(true);
        if (mgLinkPort != 0) engine->EnableMGLink(mgLinkPort);
        if (processorTasks != 0) {
            engine->settings.values[kSettingLogEntryProcessorTaskCount] =
                std::to_string(processorTasks);
            ASSERT_TRUE(LogEntryProcessor::ClassInit());
        }
        // Real admission, as the server has it: after the processors, before
        // any database loads.
        ASSERT_TRUE(ResourceManager_Init());
        ASSERT_TRUE(engine->Start(3));
        // The clock runs fast and every tick wakes the master thread, so a
        // phase that waits a second waits a few milliseconds.
        ticking = true;
        ticker = std::thread([this] {
            while (ticking.load()) {
                TestClock::Now().fetch_add(1);
                MasterThread::Signal();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        ASSERT_TRUE(DatabaseManager::ClassInit());
        // The processors walk the manager's loaded list, which ClassInit makes.
        for (uint32_t i = 0; i < processorTasks; ++i)
            ASSERT_TRUE(MasterThread::CreateLogEntryProcessorTask(i));
        running = true;
        if (initialize) {
            ASSERT_EQ(DatabaseManager::InitializeAllDatabases(), RC_SUCCESS);
        }
    }

    // Stops the clock where it stands: from here on a timed wait of the
    // database tasks ends only when something wakes it.
    void StopTicking() {
        ticking = false;
        if (ticker.joinable()) ticker.join();
    }

    void StopServer() {
        running = false;
        DatabaseManager::UnloadAllDatabases();
        // The engine's stop moves the clock itself; the master mutex goes
        // with it.
        ticking = false;
        if (ticker.joinable()) ticker.join();
        engine->Stop();
        engine.reset();
        if (processorTasks != 0) LogEntryProcessor::ClassFini();
        DatabaseManager::ClassFini();
        ResourceManager_Fini();
        CfgTree::ClassFini(true, true);
        Ingest_RegisterServiceHooks(IngestServiceHooks{});
    }

    static DatabaseStatus Status(const char* handle) {
        DatabaseStatus status{};
        status.runState = -1;
        if (DatabaseManager::GetDatabaseStatus(handle, &status) != RC_SUCCESS) status.runState = -1;
        return status;
    }
    static bool WaitForRunState(const char* handle, int runState) {
        return WaitFor([&] { return Status(handle).runState == runState; }, kManagerWaitMs);
    }
    // Expects AcquireDatabaseContext to refuse `handle` for `kind` (26, no
    // context given out). A use given out all the same is given back, so
    // that the failure does not hold an unload for ever.
    static void ExpectAcquireRefused(const char* handle, int kind) {
        ProfileContext* context = reinterpret_cast<ProfileContext*>(1);
        const int result = DatabaseManager::AcquireDatabaseContext(handle, kind, &context);
        EXPECT_EQ(result, RC_WRONG_STATE) << handle << " for use kind " << kind;
        EXPECT_EQ(context, nullptr) << handle << " for use kind " << kind;
        if (result == RC_SUCCESS) DatabaseManager::ReleaseDatabaseContext(context, kind);
    }
    static bool WaitForGone(const char* handle) {
        return WaitFor([&] {
            DatabaseStatus status;
            return DatabaseManager::GetDatabaseStatus(handle, &status) == RC_NOT_FOUND;
        }, kManagerWaitMs);
    }

    // The committed settings file of a database ("" when there is none).
    std::string StoredDefinition(const std::string& handle) const {
        return ReadFile(settings + "/databases/" + handle + ".cfg");
    }
    // The value at a literal path of the settings tree ("<missing>").
    static std::string Value(const char* path) {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        CfgNode* node = CfgTree::sm_settingsTree->FindPath(path, false);
        return node ? node->Value() : "<missing>";
    }
    std::string Root(const std::string& handle) const { return databases + "/" + handle + "/"; }

    TempDir dir{"mg_dbmgr_"};
    std::string settings, defaults, databases;
    // The field model of the defaults and the definition of the databases;
    // a derived fixture may change them before SetUp writes them.
    std::string dbFields = kFixtureDbFields;
    DatabaseText fixture;
    // Set before StartServer: the MG link listener on 127.0.0.1 at this
    // port, and this many log entry processor tasks (entries read by
    // sources are written only with some).
    uint16_t mgLinkPort = 0;
    uint32_t processorTasks = 0;
    std::unique_ptr<EngineHarness> engine;
    std::atomic<bool> ticking{false};
    std::thread ticker;
    bool running = false;
};
