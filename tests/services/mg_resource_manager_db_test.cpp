// Admission beside the real database manager: databases load and unload
// (their reservations taken and given back by the database task, their
// log-hour limits copied under the settings-tree lock) while other threads
// admit and release log sources and the cloud download the way the log
// reader and the cloud download do. The budget is tight, so nearly every
// reservation moves the per-database maximum and adjusts the loaded
// databases' log tables under the resource manager's locks. Under
// ThreadSanitizer this proves the lock order: the database manager's lock,
// the settings-tree lock, the resource-manager lock, the FileDescriptorData
// lock, a database's table locks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/db_manager_test_support.h"
#include "ingest/mg_profile.h"
#include "services/mg_resource_manager.h"
#include "settings/mg_cfg_node.h"

namespace {

class AdmissionBesideManager : public ManagerServer {};

// A deadlock between the locks would hang the test program: the watchdog
// ends it instead once the run has not finished within the deadline.
constexpr int kDeadlockDeadlineMs = 120000;
class Watchdog {
public:
    Watchdog()
        : m_thread([this] {
              if (WaitFor([this] { return m_done.load(); }, kDeadlockDeadlineMs)) return;
              fprintf(stderr, "Admission and the database manager are deadlocked\n");
              fflush(stderr);
              std::abort();
          }) {}
    ~Watchdog() {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// Sets the descriptor limit so that the loaded databases get `hours` each
// with nothing else admitted (no processor tasks: 43 reserved).
void SetTightBudget(uint32_t hours) {
    FileDescriptorData::Lock();
    FileDescriptorData& d = FileDescriptorData::Data();
    d.maximumDescriptors = d.reservedDescriptors + d.requiredDescriptors + 3 * 2 * hours;
    FileDescriptorData::Unlock();
}

TEST_F(AdmissionBesideManager, LoadsUnloadsAndSourcesKeepTheLockOrder) {
    Watchdog watchdog;
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    EXPECT_EQ(FileDescriptorData::Snapshot().requiredDescriptors, 8u) << "two databases, 4 each";
    SetTightBudget(20);
    const uint32_t before = FileDescriptorData::Snapshot().requiredDescriptors;
    JournalCapture journal;  // the engine harness's

    std::atomic<bool> stop{false};
    std::atomic<int> granted{0};
    std::vector<std::thread> sources;
    for (int t = 0; t < 3; ++t)
        sources.emplace_back([&, t] {
            while (!stop.load()) {
                ResourceReservation* r = nullptr;
                int result;
                if (t == 2) {
                    // As the cloud download's set-up: the manager lock, then
                    // the settings-tree lock, then the reservation.
                    DatabaseManagerLock manager;
                    ScopedTreeLock tree(CfgTree::sm_settingsTree);
                    result = AcquireCloudDownloadReservation(&r);
                } else {
                    DatabaseManagerLock manager;  // as LogReader::Load's callers
                    result = AcquireLogSourceReservation(t == 0 ? TK_DIRECTORY_SOURCE : TK_FTP_SOURCE,
                                                         &r);
                }
                if (result != 0) continue;
                ++granted;
                std::this_thread::yield();
                DatabaseManagerLock manager;  // as the source's unload
                ReleaseLogSourceReservation(&r);
            }
        });
    // Meanwhile beta unloads and loads again, a few times.
    for (int cycle = 0; cycle < 4; ++cycle) {
        EXPECT_EQ(DatabaseManager::UnloadDatabase("beta", 0), RC_SUCCESS);
        if (!WaitForRunState("beta", PRS_UNLOADED)) break;
        EXPECT_EQ(DatabaseManager::LoadDatabase("beta"), RC_SUCCESS);
        if (!WaitForRunState("beta", PRS_LOADED)) break;
    }
    stop = true;
    for (std::thread& t : sources) t.join();
    ASSERT_EQ(Status("beta").runState, PRS_LOADED);
    EXPECT_GT(granted.load(), 0);
    int adjusted = 0;
    {
        std::lock_guard<std::mutex> lock(JournalCapture::Lock());
        for (const std::string& m : JournalCapture::Lines())
            adjusted += m.rfind("Newly-calculated fds", 0) == 0;
    }
    EXPECT_GT(adjusted, 0) << "the databases' log tables were adjusted";
    const FileDescriptorData after = FileDescriptorData::Snapshot();
    EXPECT_EQ(after.requiredDescriptors, before);
    EXPECT_EQ(after.reservedDescriptors + after.requiredDescriptors + after.freeDescriptors,
              after.maximumDescriptors);
}

// A budget that cannot hold another database leaves it unloaded, with the
// refusal as its reason; with room again it loads.
TEST_F(AdmissionBesideManager, RefusedLoadLeavesTheDatabaseUnloadedWithItsReason) {
    StartServer();
    ASSERT_TRUE(WaitForRunState("alpha", PRS_LOADED));
    ASSERT_TRUE(WaitForRunState("beta", PRS_LOADED));
    ASSERT_EQ(DatabaseManager::UnloadDatabase("beta", 0), RC_SUCCESS);
    ASSERT_TRUE(WaitForRunState("beta", PRS_UNLOADED));
    FileDescriptorData::Lock();
    FileDescriptorData& d = FileDescriptorData::Data();
    const uint32_t roomy = d.maximumDescriptors;
    d.maximumDescriptors = d.reservedDescriptors + d.requiredDescriptors + 3;  // not 4 more
    FileDescriptorData::Unlock();

    EXPECT_EQ(DatabaseManager::LoadDatabase("beta"), 3);
    EXPECT_EQ(Status("beta").runState, PRS_UNLOADED);
    EXPECT_EQ(Status("beta").reason, 3u);
    EXPECT_STREQ(ResourceLimitationText(Status("beta").reason), "File Descriptor Limit Exceeded");
    EXPECT_EQ(FileDescriptorData::Snapshot().requiredDescriptors, 4u) << "alpha's only";

    FileDescriptorData::Lock();
    FileDescriptorData::Data().maximumDescriptors = roomy;
    FileDescriptorData::Unlock();
    EXPECT_EQ(DatabaseManager::LoadDatabase("beta"), RC_SUCCESS);
    EXPECT_TRUE(WaitForRunState("beta", PRS_LOADED));
}

}  // namespace
