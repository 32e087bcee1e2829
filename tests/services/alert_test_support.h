// The alert processor under test: settings and volatile trees of their own,
// the shipped English language strings, a fixed master clock, measurements
// from providers the test sets (disk, physical memory, footprint), the log
// source unload recorded instead of done, and the journal captured. The
// processor's class set-up runs in SetUp and its finalisation in TearDown.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_language.h"
#include "core/mg_memcallback.h"
#include "core/mg_root_paths.h"
#include "core/mg_task.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_alert_limits.h"
#include "services/mg_alert_settings.h"
#include "services/mg_resource_manager.h"
#include "services/mg_resource_providers.h"
#include "settings/mg_cfg_text.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"

namespace alert_test {

constexpr uint64_t kGB = 1073741824ull;
constexpr int64_t kStart = 1800000000;  // 01/15/2027 08:00:00 UTC

// What the providers report; tests change them between cycles.
struct Machine {
    uint64_t diskTotal = 100 * kGB;
    uint64_t diskFree = 40 * kGB;
    uint64_t memoryTotal = 16 * kGB;
    uint64_t memoryAvailable = 12 * kGB;
    uint64_t footprint = 1 * kGB;
};
inline Machine& TheMachine() {
    static Machine m;
    return m;
}

inline std::vector<int>& Unloads() {
    static std::vector<int> reasons;
    return reasons;
}

inline bool& Stopping() {
    static bool stopping = false;
    return stopping;
}

// The strings of the shipped language file, looked up by path.
class ShippedLanguage : public LanguageStore {
public:
    ShippedLanguage() : m_root("en", "") {
        std::ifstream in(std::string(MG_SOURCE_DIR) +
                         "/data/settings_default/language/en/server.cfg");
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        EXPECT_TRUE(CreateTreeFromBuffer(&m_root, s.c_str(), s.size()));
    }
    bool GetServerLanguage(std::string* language) override {
        *language = "en";
        return true;
    }
    bool GetUserLanguage(const char*, std::string*) override { return false; }
    LanguageLookupResult LookupString(const char*, const char* path, std::string* text) override {
        auto it = overrides.find(path);
        if (it != overrides.end()) {
            *text = it->second;
            return LLR_FOUND;
        }
        CfgNode* node = m_root.FindPath(path, false);
        if (!node || !node->GetNodeFormattedValue(*text)) return LLR_MISSING;
        return LLR_FOUND;
    }
    // Paths whose text a test replaces.
    std::map<std::string, std::string> overrides;

private:
    CfgNode m_root;
};

class AlertFixture : public ::testing::Test {
protected:
    void SetUp() override {
        TheMachine() = Machine{};
        Unloads().clear();
        Stopping() = false;
        ResourceProviders p = DefaultResourceProviders();
        p.diskSpace = [](const char*, uint64_t* total, uint64_t* free) {
            *total = TheMachine().diskTotal;
            *free = TheMachine().diskFree;
            return true;
        };
        p.physicalMemory = [](uint64_t* total, uint64_t* available) {
            *total = TheMachine().memoryTotal;
            *available = TheMachine().memoryAvailable;
            return true;
        };
        p.footprint = [] { return TheMachine().footprint; };
        p.sumDatabaseDiskUsage = [](const char*, int64_t* onDisk, int64_t* inMemory) {
            *onDisk = *inMemory = 0;
            return 0;
        };
        p.loadedDatabaseCount = [] { return 0; };
        p.adjustAllLogTables = [](int, int, int) { return true; };
        SetResourceProviders(p);
        SetAlertReactionHooks({[](int reason) { Unloads().push_back(reason); }});
        TaskShutdownAccess access;
        access.isShuttingDown = [] { return Stopping(); };
        TaskEngine_SetShutdownAccess(access);
        SetLanguageStore(&language);
        m_savedClock = CfgNode::sm_clock;
        CfgNode::sm_clock = [] { return kStart; };
        m_savedDatabases = RootPathTable[RPT_DATABASES];
        m_databases = root.Dir().string() + "/";
        RootPathTable[RPT_DATABASES] = m_databases.c_str();
        GlobalContext::SetMasterClock(kStart);
        ResetDiskStorageCache();
        AlertFlags.store(0);
        LiveAlertSettings() = AlertSettings{};
        ASSERT_TRUE(AlertEventProcessor::ClassInit());
        VMTTask_Clear(&task);
    }
    void TearDown() override {
        SetMemoryLimitCallback(nullptr, nullptr, 0, 0, 0, 0);
        AlertEventProcessor::DisassociateTask();
        AlertEventProcessor::ClassFini();
        AlertFlags.store(0);
        RootPathTable[RPT_DATABASES] = m_savedDatabases;
        CfgNode::sm_clock = m_savedClock;
        SetLanguageStore(nullptr);
        TaskEngine_SetShutdownAccess(TaskShutdownAccess{});
        SetAlertReactionHooks(DefaultAlertReactionHooks());
        SetResourceProviders(DefaultResourceProviders());
        ResetDiskStorageCache();
    }

    // Moves the master clock on; the disk is measured anew.
    static void Advance(int64_t seconds) {
        GlobalContext::SetMasterClock(GlobalContext::GetMasterClock() + seconds);
        ResetDiskStorageCache();
    }
    static void DiskUsedPercent(double percent) {
        TheMachine().diskFree =
            uint64_t(double(TheMachine().diskTotal) * (100 - percent) / 100);
        ResetDiskStorageCache();
    }
    // Stores a setting of the alert resource `type` (as the browser would).
    void StoreResource(const char* type, const char* path, double value) {
        // The nodes exist once the live record has been saved.
        if (!root.Settings()->FindChild(kAlertResourcesNode)) AlertSettings_Save();
        CfgNode* resources = root.Settings()->FindChild(kAlertResourcesNode);
        ASSERT_NE(resources, nullptr);
        CfgNode* node = resources->Find("[type]=%s", type);
        ASSERT_NE(node, nullptr) << type;
        node->SetChildValue(path, value);
    }

    // The slot the task runs in; the phases are called by hand, the way a
    // task worker would, with the slot marked running.
    VMTTask task{};
    // Runs phases until the task sleeps or ends; returns the last result.
    PhaseResult RunUntilWait(int maxPhases = 200) {
        PhaseResult result = PR_RUN_AGAIN;
        for (int i = 0; i < maxPhases; ++i) {
            task.state.store(TS_RUNNING);
            result = task.phase(&task);
            if (result == PR_TIMED_WAIT || result == PR_DONE) {
                task.state.store(result == PR_DONE ? TS_FREE : TS_TIMED_WAIT);
                return result;
            }
        }
        ADD_FAILURE() << "the task never slept";
        return result;
    }
    // The sleep the task chose, in seconds from now.
    int64_t SleepSeconds() const { return task.dueTime.load() - GlobalContext::GetMasterClock(); }

    SettingsRoot root;
    ShippedLanguage language;
    JournalCapture journal{JL_DEB};

private:
    CfgNode::ClockFn m_savedClock = nullptr;
    const char* m_savedDatabases = nullptr;
    std::string m_databases;
};

}  // namespace alert_test
