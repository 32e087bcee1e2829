// Cloud log download against a real HTTPS portal stand-in (Python, started
// by the test, with its own CA): lists and downloads, the move-in rule,
// last_log_hour, retries on the master clock, certificate checks, refused
// entry names, stalls, shutdown, settings changes and the credential check.
// The task's phase is driven here as a worker would drive it.
#include "ingest/mg_cloud_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_base64.h"
#include "core/mg_global_context.h"
#include "core/mg_master_thread.h"
#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_outbound_transfer.h"
#include "ingest/mg_profile.h"
#include "services/mg_resource_manager.h"
#include "services/mg_schedule.h"
#include "settings/settings_root_support.h"
#include "support/cloud_portal_server.h"
#include "support/journal_capture.h"
#include "support/slapd_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The master clock of every run: half past an hour. The task is started an
// hour earlier, so that its hourly schedule makes the first run due at kNow.
constexpr int64_t kNow = 1700000000 / 3600 * 3600 + 1800;
// The first run falls due at kLoad + 3600, which is kNow itself. In numbers, kNow is 1700001000,
// kLoad is 1699997400, and the hour kNow lies in begins at 1699999200.
constexpr int64_t kLoad = kNow - 3600;
// The portal's dates are in milliseconds, while the master clock and last_log_hour are in seconds.
// The integer division drops the half hour, so this is 1699999200000.
constexpr uint64_t kNowHourMs = uint64_t(kNow / 3600) * 3600000;
// The blank here and the reserved characters in the password below have to be URL-encoded in a
// request, which the first test checks literally.
constexpr const char* kUser = "api user";
constexpr const char* kPassword = "p&ss=w0rd+%";

// The start of the hour `back` hours before the current one, in ms.
uint64_t HourMs(int back) { return kNowHourMs - uint64_t(back) * 3600000; }
// last_log_hour and the journal give an hour in seconds, so an HourMs value goes through here
// before it is compared with either.
std::string HourSeconds(uint64_t ms) { return std::to_string(ms / 1000); }
// "h100.log" for the first of thirty hours.
std::string HourName(int i) {
    // Counting from 100 keeps the numbers at three digits, so the sorted order of LogFiles is also
    // the order of the hours: h100.log to h129.log.
    std::string name = "h";
    name.append(std::to_string(100 + i)).append(".log");
    return name;
}

// A global, since the shutdown hook is a plain function pointer and can carry no state. It is
// atomic because the shutdown test sets it while a worker thread is running passes.
std::atomic<bool> g_shuttingDown{false};
bool IsShuttingDown() { return g_shuttingDown.load(); }

// Waits up to ten seconds for a condition.
bool WaitFor(const std::function<bool()>& condition) {
    // Real time on the steady clock, not the master clock, which moves only when a test sets it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Counts the reservations the real stand-in grants and takes back.
std::atomic<int> g_reservations{0};
// The real hooks, saved by RegisterServices before it puts the counting ones in their place. Both
// must be set before a load can reach the wrappers.
int (*g_acquire)(ResourceReservation**) = nullptr;
void (*g_release)(ResourceReservation**) = nullptr;
int CountingAcquire(ResourceReservation** out) {
    int result = g_acquire(out);
    // Only a result of 0 is a granted reservation. A refusal leaves the count alone, so the count
    // is the number still held.
    if (result == 0) ++g_reservations;
    return result;
}
void CountingRelease(ResourceReservation** holder) {
    // The holder is tested before the real release, which receives its address and may change it.
    // Releasing an empty holder is not counted, so the count cannot drop below what was granted.
    if (*holder) --g_reservations;
    g_release(holder);
}
// Takes the place of the acquire hook to refuse a reservation. LoadCloudDownloadTask hands the 3
// on as its own result and journals it as the file descriptor limit.
int RefuseDescriptors(ResourceReservation** out) {
    *out = nullptr;
    return 3;
}

// Clearing the slots and resetting the in-use count belong together: the count is kept apart from
// the slots, and one left high would describe tasks that are gone.
void ClearMediumPriorityTable() {
    const TaskTableInfo& info = TaskTable_Get(TT_MPW);
    for (int i = 0; i < info.size; ++i) VMTTask_Clear(&info.slots[i]);
    info.inUse->store(0);
}

// One portal process serves the whole suite, while settings, directories, journal and services are
// new for each test. A test sets the portal's hours with Portal, starts the task with Start, which
// ends with the clock at kNow, then drives it with RunPasses and moves the master clock by hand to
// reach the next due time.
class CloudDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        portal = new CloudPortalServer;
        ASSERT_TRUE(portal->Start()) << portal->Error();
    }
    static void TearDownTestSuite() {
        delete portal;
        portal = nullptr;
    }

    void SetUp() override {
        ASSERT_NE(portal, nullptr);
        portal->ClearRequests();
        // The shutdown test leaves the flag true, which would end the task of a test that runs
        // after it.
        g_shuttingDown = false;
        TaskShutdownAccess access;
        access.isShuttingDown = &IsShuttingDown;
        TaskEngine_SetShutdownAccess(access);
        ClearMediumPriorityTable();
        ASSERT_TRUE(MasterThread::ClassInit());
        RegisterServices();

        utilities = work.path() + "/utilities/";
        fs::create_directories(utilities + "ssl");
        // The portal's certificate comes from its own CA, so the program's bundle must be that CA
        // for a verified transfer to succeed.
        fs::copy_file(portal->CaFile(), utilities + kProgramCaBundle);
        savedUtilities = RootPathTable[RPT_UTILITIES];
        // The table keeps a bare pointer into the string, so utilities must not be changed while
        // the entry is in place. TearDown puts the old pointer back before the string is
        // destroyed.
        RootPathTable[RPT_UTILITIES] = utilities.c_str();
        // Only the path is set here. The directory does not exist until the task or the test
        // creates it, which is why LogFiles accepts a missing one.
        logs = work.path() + "/logs";
        WriteValidSettings();
        // Takes away the hours and the list answer that the previous test gave the shared portal.
        Portal({});
    }
    void TearDown() override {
        // The task holds its reservation while it sleeps, so it has to be ended before the count
        // is checked and before the resource manager goes down.
        CloudDownload_Fini();
        EXPECT_EQ(g_reservations.load(), 0) << "a reservation was not given back";
        ResourceManager_Fini();
        OutboundTransfer_SetLimitsForTest(0, 0, 0);
        RootPathTable[RPT_UTILITIES] = savedUtilities;
        Ingest_RegisterServiceHooks(IngestServiceHooks{});
        TaskEngine_SetShutdownAccess(TaskShutdownAccess{});
        ClearMediumPriorityTable();
        MasterThread::ClassFini();
    }

    // The real services' hooks, with the reservations counted.
    void RegisterServices() {
        ASSERT_TRUE(ResourceManager_Init());
        // The real hooks have to be registered before they are read below. Were the counting hooks
        // still in the table, g_acquire would point to CountingAcquire, which would then call
        // itself without end. This matters because one test calls this method again for each case.
        Services_RegisterTaskHooks();
        IngestServiceHooks hooks = Ingest_ServiceHooks();
        g_acquire = hooks.acquireCloudDownloadReservation;
        g_release = hooks.releaseLogSourceReservation;
        hooks.acquireCloudDownloadReservation = &CountingAcquire;
        hooks.releaseLogSourceReservation = &CountingRelease;
        Ingest_RegisterServiceHooks(hooks);
        // The count starts again from zero, so a task that still holds a reservation must be ended
        // before this is called.
        g_reservations = 0;
    }
    // A valid configuration for the portal, on an hourly schedule.
    void WriteValidSettings() {
        // Dropping the whole preferences branch also removes last_log_hour and any proxy settings
        // a test added. It leaves node pointing at deleted memory until the next line fetches it
        // anew.
        if (CfgNode* old = root.Settings()->FindChild("preferences")) CfgNode::DeleteNode(&old);
        node = root.Settings()->FindPath(kCloudDownloadNodePath, true);
        // The settings hold the password in encoded form. The caller owns the returned text and
        // releases it with free, here right after Set has been given it.
        char* encoded = EncodePassword(kPassword);
        ASSERT_NE(encoded, nullptr);
        Set("enable", "true");
        Set("hostname", portal->HostName());
        Set("username", kUser);
        Set("password", encoded);
        free(encoded);
        Set("directory", logs);
        Set("retry_limit", "2");
        Set("frequency.type", "hour");
        Set("frequency.every", "1");
        GlobalContext::SetMasterClock(kLoad);
    }

    void Set(const std::string& key, const std::string& value) {
        ASSERT_TRUE(node->SetChildValue(key.c_str(), value.c_str()));
    }
    // Replaces what the portal serves and the credentials it accepts. With a listAnswer, the
    // portal's list reply is that text, which lets a test send malformed answers.
    void Portal(const std::vector<PortalHour>& hours, const std::string& listAnswer = "") {
        ASSERT_TRUE(portal->SetHours(kUser, kPassword, hours, listAnswer));
    }
    static PortalHour Hour(int back, const std::string& name) {
        PortalHour h;
        h.dateMs = HourMs(back);
        h.name = name;
        // The name is part of the content, so a file stored under the wrong hour's name shows up
        // when its text is compared.
        h.data = "#Fields: date time c-ip\n" + name + " logged\n";
        return h;
    }

    // Starts the task and hands back its slot.
    VMTTask* Load() {
        EXPECT_EQ(DatabaseManager::LoadCloudDownloadTask(), 0) << journal.All();
        const CloudDownloadContext* c = CloudDownload_Context();
        return c ? c->task : nullptr;
    }
    // Starts the task an hour before kNow; its first pass finds nothing due
    // and sleeps until kNow, and the clock moves there.
    VMTTask* Start() {
        // Cleared first so that the check for an empty request list below covers only this start,
        // not an earlier case of the same test.
        portal->ClearRequests();
        GlobalContext::SetMasterClock(kLoad);
        VMTTask* task = Load();
        if (task == nullptr) return nullptr;
        // This pass runs at kLoad. The hourly schedule puts the next run 3600 seconds on, at kNow,
        // so the pass must sleep without asking the portal for anything.
        EXPECT_EQ(DatabaseManager::PhasedCloudDownloadHandler(task), PR_TIMED_WAIT);
        EXPECT_EQ(task->dueTime.load(), kNow);
        EXPECT_EQ(Phase(), CLOUD_PHASE_WAIT);
        EXPECT_TRUE(portal->Requests().empty());
        GlobalContext::SetMasterClock(kNow);
        return task;
    }
    // Runs passes as a worker would while they ask to go on at once; the
    // last result (5 timed wait, 0 ended).
    PhaseResult RunPasses(VMTTask* task) {
        PhaseResult result = PR_YIELD;
        // The bound of 500 keeps a task that yields without end from hanging the test. PR_YIELD is
        // then returned, which fails the caller's check of the result.
        for (int pass = 0; pass < 500 && result == PR_YIELD; ++pass)
            result = DatabaseManager::PhasedCloudDownloadHandler(task);
        return result;
    }
    int Phase() const {
        const CloudDownloadContext* c = CloudDownload_Context();
        // -1 stands for no context, so a phase check fails plainly instead of reading through a
        // null pointer after the task has ended.
        return c ? c->phase.load() : -1;
    }
    std::vector<std::string> LogFiles() const {
        std::vector<std::string> names;
        if (!fs::exists(logs)) return names;
        for (const auto& e : fs::directory_iterator(logs)) names.push_back(e.path().filename());
        // directory_iterator gives its entries in no set order, so they are sorted to make
        // comparison with a fixed list possible.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> Requests(const std::string& kind) const {
        std::vector<std::string> out;
        for (const std::string& r : portal->Requests())
            if (r.find("/reportpod/logs/" + kind + "?") == 0) out.push_back(r);
        return out;
    }

    // Shared by all tests of the suite, including its recorded requests. SetUp clears those and
    // the hours, and nothing else carries over through it on purpose.
    static CloudPortalServer* portal;
    TempDir work{"mg_cloud_"};
    SettingsRoot root;
    JournalCapture journal{JL_DEB};
    CfgNode* node = nullptr;
    std::string utilities;
    std::string logs;
    const char* savedUtilities = nullptr;
};
CloudPortalServer* CloudDownloadTest::portal = nullptr;

// The hours run from 40 back (h100.log) to 11 back (h129.log). The first list holds 24 of them and
// ends at 17 back, so the second starts one hour after that and brings the other six. The third
// starts after 11 back and is empty, which ends the run.
TEST_F(CloudDownloadTest, ThirtyHoursArriveOverTwoListsAndAdvanceTheLastHour) {
    std::vector<PortalHour> hours;
    for (int i = 0; i < 30; ++i) hours.push_back(Hour(40 - i, HourName(i)));
    hours.push_back(Hour(0, "current.log"));  // the current hour is not complete yet
    Portal(hours);

    VMTTask* task = Start();
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(journal.Has("Cloud download configuration set to request all cloud log files"));
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT) << journal.All();

    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) expected.push_back(HourName(i));
    EXPECT_EQ(LogFiles(), expected);
    // h117.log is the hour 23 back, in the middle of the first list. Its content shows that
    // archives are matched to the right names.
    EXPECT_EQ(ReadFile(logs + "/h117.log"), hours[17].data);
    EXPECT_EQ(root.Value("preferences.cloud_download.last_log_hour"), HourSeconds(HourMs(11)));
    // The value must also be in the preferences file on disk, not just in the settings tree in
    // memory, so that a restart would go on from it.
    EXPECT_NE(root.File("preferences").find("last_log_hour = \"" + HourSeconds(HourMs(11))),
              std::string::npos);
    EXPECT_EQ(journal.Count("Downloaded log file '" + logs + "/h100.log'"), 1);
    // The temporary directory lies inside the log directory and has to be gone once the run is
    // over.
    EXPECT_FALSE(fs::exists(logs + "/" + kCloudTempDirectoryName));

    // Three lists: 24 items, the remaining 6, then none; the first asks for
    // everything from the hour after the epoch up to the current hour.
    std::vector<std::string> lists = Requests("list");
    ASSERT_EQ(lists.size(), 3u);
    // Start and end are in milliseconds. 3600000 is the hour after the epoch, which is what a
    // missing last_log_hour of zero plus one hour gives. The credentials appear here in their
    // URL-encoded form.
    EXPECT_NE(lists[0].find("apiUsername=api+user&apiPassword=p%26ss%3Dw0rd%2B%25&type=hour"
                            "&start=0&limit=24&startDate=3600000&endDate=" +
                            std::to_string(kNowHourMs)),
              std::string::npos)
        << lists[0];
    EXPECT_NE(lists[1].find("startDate=" + std::to_string(HourMs(17) + 3600000)),
              std::string::npos);
    EXPECT_NE(lists[2].find("startDate=" + std::to_string(HourMs(11) + 3600000)),
              std::string::npos);
    EXPECT_EQ(Requests("download").size(), 30u);
    // A download names its hour by the same millisecond date the list gave, and the oldest hour is
    // fetched first.
    EXPECT_NE(Requests("download")[0].find("&type=hour&items=" + std::to_string(HourMs(40))),
              std::string::npos);

    // The run is over: the task sleeps until the schedule's next run.
    EXPECT_EQ(Phase(), CLOUD_PHASE_WAIT);
    EXPECT_EQ(task->dueTime.load(), kNow + 3600);
    // The password and the URLs never reach the journal.
    EXPECT_FALSE(journal.Has("w0rd")) << journal.All();
    EXPECT_FALSE(journal.Has("apiPassword"));
    // The one reservation belongs to the task, not to a run, so it is still held while the task
    // sleeps.
    EXPECT_EQ(g_reservations.load(), 1);

    // A new run lists from the hour after the last one fetched.
    GlobalContext::SetMasterClock(kNow + 3600);
    portal->ClearRequests();
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    // The first list now holds the hour that has just been completed, and the second is empty and
    // ends the run.
    ASSERT_EQ(Requests("list").size(), 2u);
    EXPECT_NE(Requests("list")[0].find("startDate=" + std::to_string(HourMs(11) + 3600000) +
                                       "&endDate=" + std::to_string(kNowHourMs + 3600000)),
              std::string::npos);
    EXPECT_EQ(LogFiles().size(), 31u);  // the hour that was current before
}

TEST_F(CloudDownloadTest, FilesTheDirectoryHasAreKeptAndTheirHourStillCounts) {
    Portal({Hour(5, "a.log"), Hour(4, "b.log"), Hour(3, "c.log"), [] {
                PortalHour empty = Hour(2, "empty.log");
                empty.empty = true;
                return empty;
            }()});
    fs::create_directories(logs);
    // Two ways for a file to be there already: under its own name, or with .done added. Either one
    // keeps the download from being moved in.
    WriteFile(logs + "/a.log", "old a");
    WriteFile(logs + "/b.log.done", "read b");
    VMTTask* task = Start();
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT) << journal.All();

    // b.log itself must not appear, since b.log.done stands for it. c.log is the only new file.
    EXPECT_EQ(LogFiles(), (std::vector<std::string>{"a.log", "b.log.done", "c.log"}));
    EXPECT_EQ(ReadFile(logs + "/a.log"), "old a");
    EXPECT_TRUE(journal.Has("Preserving unexpected existing log file '" + logs + "/a.log'"));
    EXPECT_TRUE(journal.Has("Preserving unexpected existing log file '" + logs + "/b.log'"));
    // A zero-byte archive makes no file, and its hour counts as fetched.
    EXPECT_TRUE(journal.Has("Successful download (CURL:0 HTTP:200) produced unexpected zero byte "
                            "archive file for hour " +
                            HourSeconds(HourMs(2))));
    EXPECT_EQ(root.Value("preferences.cloud_download.last_log_hour"), HourSeconds(HourMs(2)));
}

// With retry_limit 2, the hour 3 back fails once and then arrives, and the hour 2 back fails three
// times. That makes five downloads and three retry messages. A download that keeps failing ends
// the run, so later.log, though available, is not fetched.
TEST_F(CloudDownloadTest, FailuresAreRetriedAfterTheDelayThenWaitForTheNextRun) {
    PortalHour flaky = Hour(3, "flaky.log");
    flaky.failures = 1;
    PortalHour broken = Hour(2, "broken.log");
    broken.failures = 1000;
    Portal({flaky, broken, Hour(1, "later.log")});
    VMTTask* task = Start();

    // The first download fails: the same hour again after the delay.
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    EXPECT_EQ(task->dueTime.load(), kNow + 10);
    EXPECT_EQ(Phase(), CLOUD_PHASE_DOWNLOAD);
    EXPECT_EQ(journal.Count("Failed (CURL:0 HTTP:500) processing request"), 1);
    EXPECT_EQ(journal.Count("Retrying failed cloud download in 10 seconds"), 1);
    EXPECT_TRUE(LogFiles().empty());

    // It works; the next hour fails for good: two retries on the clock.
    GlobalContext::SetMasterClock(kNow + 10);
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    // The success also starts the retry count afresh: the broken hour still gets its two full
    // retries, although the flaky one had used one.
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"flaky.log"});
    EXPECT_EQ(task->dueTime.load(), kNow + 20);
    GlobalContext::SetMasterClock(kNow + 20);
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    EXPECT_EQ(task->dueTime.load(), kNow + 30);
    GlobalContext::SetMasterClock(kNow + 30);
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    // Retries used up: given up until the next scheduled run, from which the
    // failed hour is listed again (the last hour did not move past it).
    EXPECT_EQ(journal.Count("Retrying failed cloud download in 10 seconds"), 3);
    EXPECT_EQ(Phase(), CLOUD_PHASE_WAIT);
    // The next run is counted from the pass that gave up, at kNow + 30, and not from when the run
    // began.
    EXPECT_EQ(task->dueTime.load(), kNow + 30 + 3600);
    // The count must be back at zero, or the next scheduled run would begin with its retries
    // already used.
    EXPECT_EQ(CloudDownload_Context()->retryCount, 0);
    EXPECT_EQ(root.Value("preferences.cloud_download.last_log_hour"), HourSeconds(HourMs(3)));
    EXPECT_EQ(Requests("download").size(), 5u);
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"flaky.log"});
}

// A frequency that starts "now" makes the first run due at load; the runs
// after it keep to the interval instead of listing again on every pass.
TEST_F(CloudDownloadTest, AScheduleThatStartsNowRunsOncePerInterval) {
    Set("frequency.start", "1");
    Set("frequency.type", "minute");
    Set("frequency.every", "1");
    Portal({Hour(3, "a.log")});
    GlobalContext::SetMasterClock(kNow);
    // Load is used instead of Start, because Start expects its first pass to find nothing due, and
    // here a run is due at once.
    VMTTask* task = Load();
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT) << journal.All();
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"a.log"});
    EXPECT_EQ(Requests("list").size(), 2u);
    EXPECT_EQ(Phase(), CLOUD_PHASE_WAIT);
    EXPECT_EQ(task->dueTime.load(), kNow + 60);

    // A pass before that time asks the portal nothing.
    portal->ClearRequests();
    ASSERT_EQ(DatabaseManager::PhasedCloudDownloadHandler(task), PR_TIMED_WAIT);
    EXPECT_TRUE(portal->Requests().empty());
    EXPECT_EQ(task->dueTime.load(), kNow + 60);

    GlobalContext::SetMasterClock(kNow + 60);
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    // One list is enough this time: the only hour was fetched before, so the first answer is
    // already empty.
    EXPECT_EQ(Requests("list").size(), 1u);
    EXPECT_EQ(task->dueTime.load(), kNow + 120);
}

// Unlike a failed download, an archive that cannot be unpacked does not stop the run. After the
// first attempt and one retry its hour is passed over and the next is fetched, so the bad hour
// costs two downloads and the good one a third.
TEST_F(CloudDownloadTest, AnArchiveThatNeverUnpacksIsRetriedThenSkipped) {
    Set("retry_limit", "1");
    Portal({Hour(3, "../x"), Hour(2, "good.log")});
    VMTTask* task = Start();
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    EXPECT_TRUE(journal.Has("Extract failed with msg: Failed (87) to validate local file entry "
                            "name"));
    EXPECT_EQ(task->dueTime.load(), kNow + 10);  // the same hour is tried again
    // The node must not exist yet: a failed extraction may not move the last hour while a retry is
    // still to come.
    EXPECT_FALSE(root.Settings()->FindPath("preferences.cloud_download.last_log_hour", false));
    GlobalContext::SetMasterClock(kNow + 10);
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    EXPECT_TRUE(journal.Has("Skipped cloud log hour " + HourSeconds(HourMs(3)) +
                            " after 2 failed extractions"));
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"good.log"});
    // Joined to the log directory, the refused name would lead to this path. The LogFiles check
    // above covers a file that got out of the temporary directory but stayed among the logs.
    EXPECT_FALSE(fs::exists(work.path() + "/x"));
    EXPECT_EQ(Requests("download").size(), 3u);
    EXPECT_EQ(root.Value("preferences.cloud_download.last_log_hour"), HourSeconds(HourMs(2)));
}

TEST_F(CloudDownloadTest, CertificatesAreVerifiedUnlessASettingSaysOtherwise) {
    TempDir other("mg_cloud_ca_");
    TestCertificates otherCa;
    ASSERT_TRUE(MakeTestCertificates(other.path(), "other", "127.0.0.1", &otherCa));
    std::string bundle = utilities + kProgramCaBundle;
    std::string localhost = "localhost:" + std::to_string(portal->Port());
    struct Case {
        const char* name;
        std::string bundle;  // copied over the bundle; "" removes it
        std::string host;
        const char* verifyPeer;
        const char* verifyHost;
        bool fetched;
        const char* warning;
    };
    // Each check has a failing case and one where switching it off lets the same download through.
    // A wrong CA fails with the peer check on, and a host name missing from the certificate fails
    // with the host check on.
    const Case kCases[] = {
        {"the portal's CA", portal->CaFile(), portal->HostName(), "true", "true", true, nullptr},
        {"a wrong CA", otherCa.caFile, portal->HostName(), "true", "true", false, nullptr},
        // Without the bundle the system's CAs are used, which do not know
        // the test CA: verification stays on.
        {"no bundle", "", portal->HostName(), "true", "true", false, nullptr},
        {"peer check off", otherCa.caFile, portal->HostName(), "false", "true", true,
         "Cloud download configuration set to skip certificate authority validation"},
        {"a name the certificate lacks", portal->CaFile(), localhost, "true", "true", false,
         nullptr},
        {"host check off", portal->CaFile(), localhost, "true", "false", true,
         "Cloud download configuration set to skip certificate hostname validation"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove(bundle);
        // The bundle was removed just before, so a case with an empty path runs without one, and
        // copy_file finds no existing target, which it would report as an error.
        if (!c.bundle.empty()) fs::copy_file(c.bundle, bundle);
        Set("hostname", c.host);
        Set("verify_peer", c.verifyPeer);
        Set("verify_host", c.verifyHost);
        fs::remove_all(logs);
        // A case that fetched the file has moved the last hour on, and the next case would then
        // not be offered it. Zero makes the task list from the beginning again.
        node->FindPath("last_log_hour", true)->SetNodeValue("0");
        Portal({Hour(1, "one.log")});
        journal.Clear();
        VMTTask* task = Start();
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(RunPasses(task), PR_TIMED_WAIT);
        EXPECT_EQ(fs::exists(logs + "/one.log"), c.fetched) << journal.All();
        if (!c.fetched) {
            // 60 is libcurl's code for a failed peer verification, used for both the CA and the
            // host name. HTTP 0 shows that no response was received.
            EXPECT_TRUE(journal.Has("Failed (CURL:60 HTTP:0) processing request"));
        }
        if (c.warning) {
            EXPECT_TRUE(journal.Has(c.warning));
        }
        EXPECT_EQ(journal.Has("skip certificate"), c.warning != nullptr);
        // Without ending the task here, the next Start would find it running and only wake it to
        // read the settings again, instead of loading from scratch.
        CloudDownload_Fini();
        ClearMediumPriorityTable();
    }
}

TEST_F(CloudDownloadTest, WrongCredentialsAndUnreachablePeersCountAsFailedAttempts) {
    const RefusingLoopbackPort closed;
    ASSERT_NE(closed.Port(), 0);
    struct Case {
        const char* name;
        std::function<void()> setup;
        const char* message;
    };
    // The settings of one case stay for the next. The last one therefore still has the unknown
    // host name, and getting 7 (could not connect) instead of 6 (could not resolve) shows that the
    // request went to the proxy without looking the host up first.
    const Case kCases[] = {
        {"refused user", [&] { Set("username", "someone"); },
         "Failed (CURL:0 HTTP:401) to authenticate user someone"},
        {"unknown host", [&] { Set("hostname", "nonexistent.invalid"); },
         "Failed (CURL:6 HTTP:0) to resolve host nonexistent.invalid"},
        // An enabled proxy carries every request: here one that is not there.
        {"proxy down",
         [&] {
             root.Settings()->FindPath("preferences.explicit_proxy.http", true);
             ASSERT_TRUE(root.Settings()->SetChildValue("preferences.explicit_proxy.http.enabled",
                                                        "true"));
             ASSERT_TRUE(root.Settings()->SetChildValue("preferences.explicit_proxy.http.ip",
                                                        "127.0.0.1"));
             ASSERT_TRUE(root.Settings()->SetChildValue(
                 "preferences.explicit_proxy.http.port", std::to_string(closed.Port()).c_str()));
         },
         "Failed (CURL:7 HTTP:0) processing request"},
    };
    Portal({Hour(1, "one.log")});
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        c.setup();
        journal.Clear();
        VMTTask* task = Start();
        ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
        EXPECT_EQ(journal.Count("Retrying failed cloud download in 10 seconds"), 1);
        EXPECT_EQ(task->dueTime.load(), kNow + 10);
        // The failure came in the list phase, so the retry starts with the list and not with a
        // download.
        EXPECT_EQ(Phase(), CLOUD_PHASE_LIST);
        EXPECT_TRUE(LogFiles().empty());
        CloudDownload_Fini();
        ClearMediumPriorityTable();
    }
}

TEST_F(CloudDownloadTest, AnExplicitProxyTunnelsTheRequestsWithItsCredentials) {
    CfgNode* http = root.Settings()->FindPath("preferences.explicit_proxy.http", true);
    // The colon in this password is allowed: Basic credentials are split at the first colon, and
    // the user name has none.
    char* encoded = EncodePassword("p@ss:word");
    ASSERT_TRUE(http->SetChildValue("enabled", "true"));
    ASSERT_TRUE(http->SetChildValue("ip", "127.0.0.1"));
    ASSERT_TRUE(http->SetChildValue("port", std::to_string(portal->ProxyPort()).c_str()));
    ASSERT_TRUE(http->SetChildValue("username", "proxy user"));  // a blank, and a colon below
    ASSERT_TRUE(http->SetChildValue("password", encoded));
    free(encoded);
    Portal({Hour(1, "one.log")});
    VMTTask* task = Start();
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    EXPECT_EQ(LogFiles(), std::vector<std::string>{"one.log"}) << journal.All();

    // The proxy gets the user name and the decoded password as they are,
    // blank included.
    const std::string credentials = "proxy user:p@ss:word";
    char* basic = Base64Encode(credentials.data(), credentials.size());
    std::string tunnel = "CONNECT " + portal->HostName() + " Basic " + basic;
    free(basic);
    int tunnels = 0;
    // Adds one for each recorded request equal to the expected CONNECT line, so a tunnel with
    // other credentials lowers the sum.
    for (const std::string& r : portal->Requests()) tunnels += r == tunnel;
    EXPECT_EQ(tunnels, 3) << "two lists and a download, each through the proxy: "
                          << ::testing::PrintToString(portal->Requests());
    // This matches the end of the proxy password and also apiPassword, so neither the credentials
    // nor a logged request URL would go unnoticed.
    EXPECT_FALSE(journal.Has("word"));
}

TEST_F(CloudDownloadTest, ListAnswersItCannotReadAreRetriedOrEndTheTask) {
    struct Case {
        const char* answer;
        const char* message;
        PhaseResult result;
    };
    // A total that is missing or unreadable is retried after 10 seconds, and a total of 0 is a
    // normal end of the run. A readable total whose items do not give their dates is fatal: the
    // pass returns PR_DONE and the task is unloaded.
    const Case kCases[] = {
        {"{\"items\":[]}", "Failed to find 'total' entry in response", PR_TIMED_WAIT},
        {"{\"total\":-3}", "Failed to scan 'total' value in response", PR_TIMED_WAIT},
        {"{\"total\":0}", nullptr, PR_TIMED_WAIT},
        {"{\"total\":2,\"items\":[]}", "Failed to find date in 2 expected list items", PR_DONE},
        {"{\"total\":1,\"items\":[{\"date\":\"x\"}]}",
         "Failed to scan date in 1 expected list items", PR_DONE},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.answer);
        Portal({}, c.answer);
        journal.Clear();
        VMTTask* task = Start();
        EXPECT_EQ(RunPasses(task), c.result);
        if (c.message) {
            EXPECT_TRUE(journal.Has(c.message)) << journal.All();
        }
        bool fatal = c.result == PR_DONE;
        EXPECT_EQ(journal.Has("Fatal error unloaded cloud download task"), fatal);
        EXPECT_EQ(CloudDownload_Context() == nullptr, fatal);
        // After a fatal answer the task has ended and its context is gone, so its due time is read
        // only in the other cases.
        if (!fatal) {
            EXPECT_EQ(task->dueTime.load(), kNow + (c.message ? 10 : 3600));
        }
        CloudDownload_Fini();
        ClearMediumPriorityTable();
    }
}

TEST_F(CloudDownloadTest, AStalledTransferTimesOut) {
    // Short limits make the stall fail within seconds of real time. TearDown sets them back to
    // zeros for the tests that follow.
    OutboundTransfer_SetLimitsForTest(5, 1, 0);
    PortalHour stalled = Hour(1, "stalled.log");
    stalled.stall = true;
    Portal({stalled});
    VMTTask* task = Start();
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    // 28 is libcurl's code for a timeout. HTTP 200 beside it shows that the response had begun
    // before the data stopped.
    EXPECT_TRUE(journal.Has("Failed (CURL:28 HTTP:200) processing request")) << journal.All();
    EXPECT_EQ(task->dueTime.load(), kNow + 10);
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(CloudDownloadTest, ShutdownEndsAStalledTransferAndTheTask) {
    PortalHour stalled = Hour(1, "stalled.log");
    stalled.stall = true;
    Portal({stalled});
    VMTTask* task = Start();
    std::atomic<bool> finished{false};
    PhaseResult result = PR_YIELD;
    std::thread worker([&] {
        // result is a plain variable, which is fine because it is read only after join. While the
        // thread runs, the test looks at the atomic finished instead.
        result = RunPasses(task);
        finished = true;
    });
    // The transfer waits on the stalled portal (its low-speed limit is a
    // minute away) until the server begins to shut down.
    bool asked = WaitFor([&] { return !Requests("download").empty(); });
    // An EXPECT and not an ASSERT: returning from the test here would destroy a thread that has
    // not been joined, and that calls std::terminate.
    EXPECT_TRUE(asked);
    g_shuttingDown = true;
    bool ended = WaitFor([&] { return finished.load(); });
    if (!ended) OutboundTransfer_SetLimitsForTest(1, 1, 0);  // let the test end anyway
    worker.join();
    EXPECT_TRUE(ended) << "shutdown waited for the stalled transfer";
    EXPECT_EQ(result, PR_DONE);
    EXPECT_EQ(CloudDownload_Context(), nullptr);
    // A transfer cut off by shutdown is not a failure, so neither a fatal error nor a failed
    // request may be journalled.
    EXPECT_FALSE(journal.Has("Fatal error")) << journal.All();
    EXPECT_FALSE(journal.Has("processing request"));
    EXPECT_FALSE(fs::exists(logs + "/" + kCloudTempDirectoryName));
}

TEST_F(CloudDownloadTest, SettingsChangesAreReadAtOnceAndDisablingEndsQuietly) {
    VMTTask* task = Start();
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    EXPECT_EQ(task->dueTime.load(), kNow + 3600);

    // A change while the task sleeps wakes it to read the settings again.
    Set("frequency.every", "2");
    // Loading while a task exists does not start a second one. It makes the present task due at
    // the current clock, so its next pass reads the settings.
    EXPECT_EQ(DatabaseManager::LoadCloudDownloadTask(), 0);
    EXPECT_EQ(CloudDownload_Context()->task, task);  // the same task
    EXPECT_EQ(task->dueTime.load(), kNow);
    portal->ClearRequests();
    ASSERT_EQ(RunPasses(task), PR_TIMED_WAIT);
    // The woken pass works out the schedule anew, two hours from kNow. It must not take the
    // wake-up for a due run, hence no requests.
    EXPECT_EQ(task->dueTime.load(), kNow + 7200);
    EXPECT_TRUE(portal->Requests().empty());

    // A change to an invalid configuration ends the task with an error.
    Set("directory", "");
    // The load still returns 0, because the running task finds the invalid setting itself in its
    // next pass and ends there.
    EXPECT_EQ(DatabaseManager::LoadCloudDownloadTask(), 0);
    EXPECT_EQ(RunPasses(task), PR_DONE);
    EXPECT_TRUE(journal.Has("Disabled cloud download due to invalid configuration"));
    EXPECT_TRUE(journal.Has("Fatal error unloaded cloud download task"));
    EXPECT_EQ(g_reservations.load(), 0);

    // Disabling ends it without a word.
    Set("directory", logs);
    // The earlier task is gone, so this load creates a new one with a reservation of its own.
    task = Load();
    Set("enable", "false");
    journal.Clear();
    EXPECT_EQ(DatabaseManager::LoadCloudDownloadTask(), 0);
    EXPECT_EQ(RunPasses(task), PR_DONE);
    EXPECT_TRUE(journal.Empty()) << journal.All();
    EXPECT_EQ(CloudDownload_Context(), nullptr);
    EXPECT_EQ(g_reservations.load(), 0);
}

// A start can be refused with 29 (not enabled), 27 (invalid settings), 3 (the hook's own refusal)
// or 1 (no task slot). After each, no context and no reservation may remain.
TEST_F(CloudDownloadTest, RefusedStartsLeaveNoContextBehind) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        int result;
        const char* message;
    };
    const Case kCases[] = {
        {"disabled", [&] { Set("enable", "yes"); }, 29, nullptr},
        {"no user", [&] { Set("username", ""); }, 27,
         "Disabled cloud download due to invalid configuration"},
        {"long directory", [&] { Set("directory", "/" + std::string(192, 'd')); }, 27,
         "Disabled cloud download due to invalid configuration"},
        {"no retries", [&] { Set("retry_limit", "0"); }, 27,
         "Disabled cloud download due to invalid configuration"},
        {"long password", [&] { Set("password", std::string(128, 'a')); }, 27,
         "Disabled cloud download due to invalid configuration"},
        {"no schedule", [&] { node->FindChild("frequency")->DeleteChildren(); }, 27,
         "Disabled cloud download due to invalid configuration"},
        {"reservation refused",
         [&] {
             IngestServiceHooks hooks = Ingest_ServiceHooks();
             hooks.acquireCloudDownloadReservation = &RefuseDescriptors;
             Ingest_RegisterServiceHooks(hooks);
         },
         3, "System resource limitation (File Descriptor Limit Exceeded) prevented load for "
            "download task"},
        {"no task slot",
         [&] {
             // Takes slots until the table is full and creation gives null. The table is cleared
             // before each case, so this one has to fill it itself.
             while (CreateMediumPriorityTask("busy", nullptr, nullptr)) {
             }
         },
         1, "Failed to create cloud download task"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteValidSettings();
        RegisterServices();
        ClearMediumPriorityTable();
        journal.Clear();
        // Runs after the resets above, since a case may replace a hook, fill the task table or
        // spoil a setting, and a reset would undo that.
        c.setup();
        EXPECT_EQ(DatabaseManager::LoadCloudDownloadTask(), c.result);
        if (c.message) {
            EXPECT_TRUE(journal.Has(c.message)) << journal.All();
        }
        EXPECT_EQ(CloudDownload_Context(), nullptr);
        EXPECT_EQ(g_reservations.load(), 0);
    }
}

TEST_F(CloudDownloadTest, ValidateCloudAuthAnswers) {
    GlobalContext::SetMasterClock(kNow);
    char* encoded = EncodePassword(kPassword);
    char* wrong = EncodePassword("wrong");
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        std::string host;
        std::string listAnswer;
        int result;
        const char* message;
    };
    std::string longUser(128, 'u');
    // The cases point into encoded, wrong and longUser, so those must live until the loop is done.
    // 28 is the answer for a missing or overlong argument, 4 for refused credentials, and 36 for a
    // list answer without a readable total.
    const Case kCases[] = {
        {"accepted", kUser, encoded, portal->HostName(), "", 0, nullptr},
        // The transfer works, and still the answer is "refused".
        {"refused", kUser, wrong, portal->HostName(), "", 4,
         "Failed (CURL:0 HTTP:401) to authenticate user api user"},
        {"unknown host", kUser, encoded, "nonexistent.invalid", "", 21,
         "Failed (CURL:6 HTTP:0) to resolve host 'nonexistent.invalid'"},
        {"no total", kUser, encoded, portal->HostName(), "{}", 36,
         "Failed to find 'total' entry in response"},
        {"total unreadable", kUser, encoded, portal->HostName(), "{\"total\":\"many\"}", 36,
         "Failed to scan 'total' value in response"},
        {"not found", kUser, encoded, portal->HostName() + "/elsewhere", "", 37,
         "Failed (CURL:0 HTTP:404) processing request"},
        {"missing user", nullptr, encoded, portal->HostName(), "", 28, nullptr},
        {"missing password", kUser, nullptr, portal->HostName(), "", 28, nullptr},
        {"user too long", longUser.c_str(), encoded, portal->HostName(), "", 28, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The host comes from the settings, since ValidateCloudAuth is given only the user and the
        // encoded password.
        Set("hostname", c.host);
        Portal({}, c.listAnswer);
        portal->ClearRequests();
        journal.Clear();
        EXPECT_EQ(DatabaseManager::ValidateCloudAuth(c.user, c.password), c.result)
            << journal.All();
        if (c.message) {
            EXPECT_TRUE(journal.Has(c.message)) << journal.All();
        }
        if (c.result == 0) {
            ASSERT_EQ(Requests("list").size(), 1u);
            // The check asks for one item in a range that starts and ends at the current hour, so
            // it tests the credentials without fetching any logs.
            EXPECT_NE(Requests("list")[0].find("&limit=1&startDate=" + std::to_string(kNowHourMs) +
                                               "&endDate=" + std::to_string(kNowHourMs)),
                      std::string::npos);
        }
    }
    free(encoded);
    free(wrong);
}

TEST(HourListCB, AnAnswerGrowsUpToTheLimitAndAWritePastItAbortsTheTransfer) {
    // A portal that never ends its list answer: the write that would pass
    // the limit is refused (libcurl aborts) and the text stays as it was.
    JournalCapture journal;
    // As large as the limit itself, so after the 11 bytes of head the full buffer is too much by
    // exactly those 11.
    std::vector<char> bytes(kCloudMaxListBytes, 'x');
    CloudListText list;
    const std::string head = "{\"total\":1,";
    EXPECT_EQ(DatabaseManager::HourListCB(const_cast<char*>(head.data()), 1, head.size(), &list),
              head.size());
    // libcurl takes any return value other than the number of bytes offered as an error and aborts
    // the transfer, so 0 is the refusal.
    EXPECT_EQ(DatabaseManager::HourListCB(bytes.data(), 1, bytes.size(), &list), 0u);
    EXPECT_EQ(list.length, head.size());
    EXPECT_STREQ(list.text, head.c_str());
    const size_t rest = kCloudMaxListBytes - head.size();
    // Exactly filling the limit is allowed. Only the single byte after it is refused, which gives
    // the second journal message.
    EXPECT_EQ(DatabaseManager::HourListCB(bytes.data(), 1, rest, &list), rest);
    EXPECT_EQ(DatabaseManager::HourListCB(bytes.data(), 1, 1, &list), 0u);
    EXPECT_EQ(list.length, kCloudMaxListBytes);
    EXPECT_EQ(journal.Count("List answer exceeds " + std::to_string(kCloudMaxListBytes) + " bytes"),
              2);
    // The text belongs to the caller of the callback, so the test has to release it.
    CloudListText_Free(&list);
}

}  // namespace
