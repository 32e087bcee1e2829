// Resource admission: the descriptor budget, the refusals by raised hard
// limits and memory limits, the per-database log hours and their journal
// lines, releases during an unload of all databases, and many threads
// acquiring and releasing at once. The memory footprint, the limits, the
// loaded databases and the adjustment of their log tables come from
// providers the test installs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_memcallback.h"
#include "core/mg_root_paths.h"
#include "core/mg_task.h"
#include "services/mg_resource_manager.h"
#include "services/mg_resource_providers.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"
#include "support/string_bag_size_source.h"

namespace {

constexpr uint32_t kTasks = 4;           // log entry processor tasks
constexpr uint32_t kReserved = kTasks + 43;

std::atomic<uint64_t> g_footprint{0};
std::atomic<uint64_t> g_softLimit{kMemoryNoLimit};
std::atomic<uint64_t> g_hardLimit{kMemoryNoLimit};
std::atomic<int> g_databases{0};
std::atomic<bool> g_adjustSucceeds{true};
std::atomic<int> g_adjustCalls{0};
std::atomic<int> g_lastAdjustMaximum{0};

ResourceProviders FakeProviders() {
    ResourceProviders p = DefaultResourceProviders();
    p.footprint = [] { return g_footprint.load(); };
    p.memorySoftLimit = [] { return g_softLimit.load(); };
    p.memoryHardLimit = [] { return g_hardLimit.load(); };
    p.loadedDatabaseCount = [] { return g_databases.load(); };
    p.adjustAllLogTables = [](int maximum, int, int) {
        ++g_adjustCalls;
        g_lastAdjustMaximum = maximum;
        return g_adjustSucceeds.load();
    };
    p.processorTaskCount = [] { return kTasks; };
    return p;
}

class Admission : public ::testing::Test {
protected:
    void SetUp() override {
        g_footprint = 0;
        g_softLimit = kMemoryNoLimit;
        g_hardLimit = kMemoryNoLimit;
        g_databases = 0;
        g_adjustSucceeds = true;
        g_adjustCalls = 0;
        AlertFlags = 0;
        SetResourceProviders(FakeProviders());
        ASSERT_TRUE(ResourceManager_Init());
        SetBudget(2048);
    }
    void TearDown() override {
        ResourceManager_Fini();
        SetResourceProviders(DefaultResourceProviders());
        AlertFlags = 0;
    }
    // The descriptor limit the budget works with, whatever the test
    // process's own limit is.
    static void SetBudget(uint32_t maximum) {
        FileDescriptorData::Lock();
        FileDescriptorData::Data().maximumDescriptors = maximum;
        FileDescriptorData::Unlock();
    }
    // A database load as the manager does it: the reservation, then the
    // database counts as loaded.
    static int LoadDatabase(ResourceReservation** r) {
        const int result = AcquireDatabaseReservation(1000, 10, r);
        if (result == 0) ++g_databases;
        return result;
    }
    static void UnloadDatabase(ResourceReservation** r) {
        --g_databases;
        ReleaseDatabaseReservation(r);
    }

    SettingsRoot root;
};

// The budget as the processors set it up: 2048 descriptors, 47 reserved. The
// first database leaves 1997 free, 665 hours a database, capped at 50:
// nothing to adjust, nothing journalled.
TEST_F(Admission, FirstDatabaseLeavesTheMaximumAsConfigured) {
    JournalCapture journal(JL_DUM);
    ResourceReservation* r = nullptr;
    ASSERT_EQ(LoadDatabase(&r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fileDescriptors, 4);
    EXPECT_EQ(r->requestCount, 10u);
    const FileDescriptorData d = FileDescriptorData::Snapshot();
    EXPECT_EQ(d.reservedDescriptors, kReserved);
    EXPECT_EQ(d.requiredDescriptors, 4u);
    EXPECT_EQ(d.freeDescriptors, 1997u);
    EXPECT_EQ(d.curMaxLogHoursPerDatabase, 50u);
    EXPECT_EQ(g_adjustCalls.load(), 0);
    for (const std::string& m : journal.Messages())
        EXPECT_EQ(m.find("Newly-calculated"), std::string::npos) << m;
    UnloadDatabase(&r);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(FileDescriptorData::Snapshot().requiredDescriptors, 0u);
}

// Each consumer takes its own number of descriptors.
TEST_F(Admission, DescriptorsPerConsumer) {
    struct Case {
        const char* name;
        int kind;  // 0 database, -1 cloud download, else a log source kind
        int32_t descriptors;
    };
    const Case kCases[] = {{"database", 0, 4},
                           {"local directory", TK_DIRECTORY_SOURCE, 5},
                           {"FTP", TK_FTP_SOURCE, 4},
                           {"MG link", TK_MG_LINK, 4},
                           {"cloud download", -1, 2}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ResourceReservation* r = nullptr;
        int result = c.kind == 0    ? AcquireDatabaseReservation(0, 0, &r)
                     : c.kind == -1 ? AcquireCloudDownloadReservation(&r)
                                    : AcquireLogSourceReservation(c.kind, &r);
        ASSERT_EQ(result, 0);
        EXPECT_EQ(r->fileDescriptors, c.descriptors);
        EXPECT_EQ(FileDescriptorData::Snapshot().requiredDescriptors, uint32_t(c.descriptors));
        if (c.kind == 0)
            ReleaseDatabaseReservation(&r);
        else
            ReleaseLogSourceReservation(&r);
        EXPECT_EQ(FileDescriptorData::Snapshot().requiredDescriptors, 0u);
    }
}

// The raised hard limits refuse in a fixed precedence: disk, descriptors,
// memory, then (log sources only) the unload of all sources.
TEST_F(Admission, RefusalPrecedenceOfRaisedLimits) {
    struct Case {
        uint32_t flags;
        int database, logSource, cloud;
        const char* text;  // of the log source's refusal
    };
    const Case kCases[] = {
        {AF_DISK_STORAGE, 16, 16, 16, "Disk Storage Limit Exceeded"},
        {AF_DISK_STORAGE | AF_PHYSICAL_MEMORY, 16, 16, 16, "Disk Storage Limit Exceeded"},
        {AF_DISK_STORAGE | AF_FILE_DESCRIPTORS | AF_LOG_SOURCES_UNLOADED, 16, 16, 16,
         "Disk Storage Limit Exceeded"},
        {AF_FILE_DESCRIPTORS | AF_DATABASE_MEMORY, 3, 3, 3, "File Descriptor Limit Exceeded"},
        {AF_FILE_DESCRIPTORS | AF_LOG_SOURCES_UNLOADED, 3, 3, 3, "File Descriptor Limit Exceeded"},
        {AF_OUT_OF_MEMORY, 2, 2, 2, "Physical Memory Limit Exceeded"},
        {AF_PHYSICAL_MEMORY | AF_LOG_SOURCES_UNLOADED, 2, 2, 2, "Physical Memory Limit Exceeded"},
        {AF_DATABASE_MEMORY, 2, 2, 2, "Physical Memory Limit Exceeded"},
        {AF_LOG_SOURCES_UNLOADED, 0, 1, 0, "Unspecified Error"},
        {0, 0, 0, 0, "Unspecified Error"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.flags);
        AlertFlags = c.flags;
        ResourceReservation* db = nullptr;
        ResourceReservation* source = nullptr;
        ResourceReservation* cloud = nullptr;
        EXPECT_EQ(AcquireDatabaseReservation(0, 0, &db), c.database);
        EXPECT_EQ(AcquireLogSourceReservation(TK_FTP_SOURCE, &source), c.logSource);
        EXPECT_EQ(AcquireCloudDownloadReservation(&cloud), c.cloud);
        EXPECT_STREQ(ResourceLimitationText(c.logSource), c.text);
        EXPECT_EQ(db != nullptr, c.database == 0);
        EXPECT_EQ(source != nullptr, c.logSource == 0);
        EXPECT_EQ(cloud != nullptr, c.cloud == 0);
        ReleaseDatabaseReservation(&db);
        ReleaseLogSourceReservation(&source);
        ReleaseLogSourceReservation(&cloud);
        EXPECT_EQ(FileDescriptorData::Snapshot().requiredDescriptors, 0u);
    }
}

// Too few free descriptors for a database's hours: refused with 3, and the
// budget is as it was. One descriptor more and the maximum drops to the
// number of processor tasks.
TEST_F(Admission, TooFewHoursPerDatabaseRefusesWithDescriptors) {
    // 11 free after the database: 3 hours < 4 tasks.
    SetBudget(kReserved + 4 + 11);
    ResourceReservation* r = nullptr;
    EXPECT_EQ(AcquireDatabaseReservation(0, 0, &r), 3);
    EXPECT_EQ(r, nullptr);
    EXPECT_STREQ(ResourceLimitationText(3), "File Descriptor Limit Exceeded");
    FileDescriptorData d = FileDescriptorData::Snapshot();
    EXPECT_EQ(d.requiredDescriptors, 0u);
    EXPECT_EQ(d.curMaxLogHoursPerDatabase, 50u);
    EXPECT_EQ(g_adjustCalls.load(), 0);

    SetBudget(kReserved + 4 + 12);
    ASSERT_EQ(LoadDatabase(&r), 0);
    d = FileDescriptorData::Snapshot();
    EXPECT_EQ(d.curMaxLogHoursPerDatabase, kTasks);
    EXPECT_EQ(g_lastAdjustMaximum.load(), int(kTasks));
    UnloadDatabase(&r);
}

// A change of the per-database maximum is journalled with the descriptors,
// the direction, the old and new values and the configured maximum.
TEST_F(Admission, PerDatabaseHoursJournalLines) {
    JournalCapture journal(JL_NOR);
    SetBudget(kReserved + 4 + 120);  // one database: 120 / 3 = 40 hours
    ResourceReservation* r = nullptr;
    ASSERT_EQ(LoadDatabase(&r), 0);
    EXPECT_EQ(FileDescriptorData::Snapshot().curMaxLogHoursPerDatabase, 40u);
    UnloadDatabase(&r);  // 124 free: 41 hours
    EXPECT_EQ(FileDescriptorData::Snapshot().curMaxLogHoursPerDatabase, 41u);
    const std::string budget = std::to_string(kReserved + 4 + 120);
    EXPECT_EQ(journal.Count("Newly-calculated fds (" + budget + "/" + budget +
                            ") decreased log hours per database from 50 to 40/50"),
              1);
    EXPECT_EQ(journal.Count("Newly-calculated fds (" + budget + "/" + budget +
                            ") increased log hours per database from 40 to 41/50"),
              1);
}

// The databases refuse a new maximum three times: the acquire is refused
// with 3 and nothing changes.
TEST_F(Admission, AdjustmentTriedThreeTimes) {
    SetBudget(kReserved + 4 + 120);
    g_adjustSucceeds = false;
    ResourceReservation* r = nullptr;
    EXPECT_EQ(AcquireDatabaseReservation(0, 0, &r), 3);
    EXPECT_EQ(g_adjustCalls.load(), 3);
    const FileDescriptorData d = FileDescriptorData::Snapshot();
    EXPECT_EQ(d.requiredDescriptors, 0u);
    EXPECT_EQ(d.curMaxLogHoursPerDatabase, 50u);
}

// A release while all databases unload (the adjustment answers false) still
// gives its descriptors back, so that the next load is not refused.
TEST_F(Admission, ReleaseDuringUnloadAllThenAcquire) {
    SetBudget(kReserved + 4 + 12);  // a database's maximum is then 4 hours
    ResourceReservation* r = nullptr;
    ASSERT_EQ(LoadDatabase(&r), 0);
    ASSERT_EQ(FileDescriptorData::Snapshot().curMaxLogHoursPerDatabase, kTasks);
    g_adjustSucceeds = false;
    g_adjustCalls = 0;
    UnloadDatabase(&r);
    EXPECT_EQ(g_adjustCalls.load(), 3);
    FileDescriptorData d = FileDescriptorData::Snapshot();
    EXPECT_EQ(d.requiredDescriptors, 0u);
    EXPECT_EQ(d.freeDescriptors, 16u);
    EXPECT_EQ(d.curMaxLogHoursPerDatabase, kTasks) << "the maximum waits for the databases";

    g_adjustSucceeds = true;
    ASSERT_EQ(LoadDatabase(&r), 0);
    d = FileDescriptorData::Snapshot();
    EXPECT_EQ(d.requiredDescriptors, 4u);
    EXPECT_EQ(d.curMaxLogHoursPerDatabase, kTasks);
    UnloadDatabase(&r);
}

// The database's memory: 50 hours of 100 MB string bags pass 4 GB, which a
// 32-bit sum would wrap to well under a 5 GB limit.
TEST_F(Admission, DatabaseMemoryIsFiguredIn64Bits) {
    constexpr int kBag = 100 * 1048576;
    EXPECT_EQ(DatabaseMemoryBytes(50, kBag, 0), 5242880000ull + 1024);
    EXPECT_EQ(DatabaseMemoryBytes(50, kBag, kTasks * 600),
              5242880000ull + 6400ull * kTasks * 600 + 1024);
    EXPECT_EQ(DatabaseMemoryBytes(50, -1, 0), 1024u) << "a negative size counts as none";

    // The global context's settings snapshot with only that size (and an
    // empty web root).
    StringBagSizeSource source(kBag);
    const char* webRoot = RootPathTable[RPT_WEBCLIENT];
    RootPathTable[RPT_WEBCLIENT] = "/";
    GlobalContext::SetWebFileListInit([](WebFileSet*, const char*, const char*) { return true; });
    GlobalContext::SetSource(&source);
    ASSERT_TRUE(GlobalContext::ClassInit());
    g_softLimit = 5000000000ull;
    ResourceReservation* r = nullptr;
    EXPECT_EQ(AcquireDatabaseReservation(0, 0, &r), 2);
    EXPECT_EQ(r, nullptr);
    g_softLimit = 6ull * 1024 * 1048576;
    EXPECT_EQ(AcquireDatabaseReservation(0, 0, &r), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->memory, DatabaseMemoryBytes(50, kBag, kTasks * 600));
    ReleaseDatabaseReservation(&r);
    GlobalContext::ClassFini();
    GlobalContext::SetSource(nullptr);
    GlobalContext::SetWebFileListInit(nullptr);
    RootPathTable[RPT_WEBCLIENT] = webRoot;
}

// The footprint plus the amount against either limit; all ones is no limit.
TEST_F(Admission, MemoryWithinLimits) {
    struct Case {
        uint64_t footprint, soft, hard, amount;
        int result;
    };
    const Case kCases[] = {
        {100, kMemoryNoLimit, kMemoryNoLimit, UINT64_MAX, 0},
        {100, 200, kMemoryNoLimit, 100, 0},
        {100, 200, kMemoryNoLimit, 101, 2},
        {100, kMemoryNoLimit, 150, 51, 2},
        {100, kMemoryNoLimit, 150, 50, 0},
        {100, 1000, 150, UINT64_MAX, 2},  // no wrap-around past a limit
    };
    for (const Case& c : kCases) {
        g_footprint = c.footprint;
        g_softLimit = c.soft;
        g_hardLimit = c.hard;
        EXPECT_EQ(MemoryWithinLimits(c.amount), c.result) << c.footprint << " " << c.amount;
    }
    // The cloud download's 16 KB against the limits.
    g_footprint = 1000;
    g_hardLimit = 1000 + kCloudDownloadReservedMemory - 1;
    ResourceReservation* r = nullptr;
    EXPECT_EQ(AcquireCloudDownloadReservation(&r), 2);
    EXPECT_EQ(FileDescriptorData::Snapshot().requiredDescriptors, 0u);
}

// The log-hours settings are read once, repaired when they do not fit.
TEST_F(Admission, LogHoursSettings) {
    struct Case {
        const char* text;
        uint32_t age, minimum, target, maximum;
    };
    const Case kCases[] = {
        {"", 120, 2, 8, 50},
        {"log_table_min_age = \"300\"\n log_table_min_count = \"3\"\n log_table_target_count = "
         "\"9\"\n log_table_max_count = \"30\"\n",
         300, 3, 9, 30},
        {"log_table_min_count = \"10\"\n log_table_target_count = \"8\"\n", 120, 2, 8, 50},
        {"log_table_min_age = \"0\"\n", 120, 2, 8, 50},
        {"log_table_min_count = \"0\"\n", 120, 2, 8, 50},
        {"log_table_target_count = \"60\"\n", 120, 2, 8, 50},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        ResourceManager_Fini();
        if (CfgNode* old = root.Settings()->FindChild("preferences")) CfgNode::DeleteNode(&old);
        root.Load(std::string("preferences = {\n log = {\n processing = {\n log_hours_in_memory = {\n") +
                  c.text + "}\n}\n}\n}\n");
        ASSERT_TRUE(ResourceManager_Init());
        const FileDescriptorData d = FileDescriptorData::Snapshot();
        EXPECT_EQ(d.minLogHoursAge, c.age);
        EXPECT_EQ(d.minLogHoursPerDatabase, c.minimum);
        EXPECT_EQ(d.targetLogHoursPerDatabase, c.target);
        EXPECT_EQ(d.maxLogHoursPerDatabase, c.maximum);
        EXPECT_EQ(d.curMaxLogHoursPerDatabase, c.maximum);
    }
}

// The process's open-stream limit becomes the budget: 2048, or the hard
// limit when that is lower.
TEST_F(Admission, InitSetsTheStreamLimit) {
    const long limit = MgxSystem_GetMaxOpenFiles();
    EXPECT_LE(limit, kResourceStreamLimit);
    ResourceManager_Fini();
    ASSERT_TRUE(ResourceManager_Init());
    EXPECT_EQ(FileDescriptorData::Snapshot().maximumDescriptors, uint32_t(limit));
}

// 1,000 acquire/release pairs on 8 threads while the alert flags come and
// go: every refusal is a clean one and the counters return to their start.
TEST_F(Admission, ConcurrentAcquireAndRelease) {
    SetBudget(kReserved + 8 * 5 + 3 * 8 * kTasks);  // tight: the maximum moves
    const FileDescriptorData before = FileDescriptorData::Snapshot();
    constexpr int kThreads = 8;
    constexpr int kPairs = 1000 / kThreads;
    std::atomic<bool> stop{false};
    std::thread flagger([&] {
        while (!stop.load()) {
            RaiseAlertFlags(AF_LOG_SOURCES_UNLOADED);
            ClearAlertFlags(AF_LOG_SOURCES_UNLOADED);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    std::atomic<int> granted{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPairs; ++i) {
                ResourceReservation* r = nullptr;
                const int kind = (t + i) % 3;
                int result = kind == 0   ? AcquireDatabaseReservation(100, 1, &r)
                             : kind == 1 ? AcquireLogSourceReservation(TK_DIRECTORY_SOURCE, &r)
                                         : AcquireCloudDownloadReservation(&r);
                EXPECT_EQ(result == 0, r != nullptr);
                if (result != 0) continue;
                ++granted;
                if (kind == 0)
                    ReleaseDatabaseReservation(&r);
                else
                    ReleaseLogSourceReservation(&r);
            }
        });
    for (std::thread& t : threads) t.join();
    stop = true;
    flagger.join();
    EXPECT_GT(granted.load(), 0);
    const FileDescriptorData after = FileDescriptorData::Snapshot();
    EXPECT_EQ(after.requiredDescriptors, before.requiredDescriptors);
    EXPECT_EQ(after.freeDescriptors + after.requiredDescriptors + after.reservedDescriptors,
              after.maximumDescriptors);
    EXPECT_EQ(AlertFlags.load(), 0u);
}

// Two threads raising and clearing their own bits: no bit of the other is
// ever lost, as a plain read-modify-write would lose it.
TEST(AlertFlagsWord, BitsOfTwoThreadsNeverOverwriteEachOther) {
    AlertFlags = 0;
    constexpr int kRounds = 20000;
    auto toggle = [](uint32_t bit) {
        for (int i = 0; i < kRounds; ++i) {
            RaiseAlertFlags(bit);
            ClearAlertFlags(bit);
        }
        RaiseAlertFlags(bit);
    };
    std::thread disk(toggle, uint32_t(AF_DISK_STORAGE));
    std::thread memory(toggle, uint32_t(AF_PHYSICAL_MEMORY));
    disk.join();
    memory.join();
    EXPECT_EQ(AlertFlags.load(), uint32_t(AF_DISK_STORAGE | AF_PHYSICAL_MEMORY));
    AlertFlags = 0;
}

// Before the class set-up nothing is admitted.
TEST(AdmissionWithoutSetUp, RefusesWithUnspecified) {
    ResourceReservation* r = reinterpret_cast<ResourceReservation*>(1);
    EXPECT_EQ(AcquireDatabaseReservation(0, 0, &r), 1);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(AcquireLogSourceReservation(TK_FTP_SOURCE, &r), 1);
    EXPECT_EQ(AcquireCloudDownloadReservation(&r), 1);
    EXPECT_EQ(r, nullptr);
}

}  // namespace
