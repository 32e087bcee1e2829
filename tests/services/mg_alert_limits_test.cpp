// Limit evaluation and reactions: hysteresis of one point, hard before soft,
// replay after the replay interval, a disabled limit clearing, one unload
// of the log sources for any number of hard limits and the release line
// once, database memory seen as physical memory, the memory watcher's
// thresholds (also when the machine already uses more than the limit's
// share), and the journal lines compared with their exact texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/mg_memcallback.h"
#include "services/alert_test_support.h"
#include "services/mg_alert_limits.h"

using namespace alert_test;

namespace {

class AlertLimitsTest : public AlertFixture {
protected:
    // One cycle of the task without its sleep: what other threads queued,
    // reload, refresh, check, every trigger the check queued, and the
    // memory watcher's thresholds.
    void Cycle() {
        AlertEventProcessor::ReceiveAlertEvent();
        while (AlertEventProcessor::ProcessAlertEvent()) {
        }
        AlertEventProcessor::KeepMemoryUpToDate();
    }
    // The ALERT and reaction lines journalled since the last call.
    std::vector<std::string> Lines() {
        std::vector<std::string> out;
        severities.clear();
        for (const CapturedEntry& e : journal.Entries()) {
            if (e.level != JL_ALW || e.component != JC_ALERT) continue;
            out.push_back(e.message);
            severities.push_back(e.severity);
        }
        journal.Clear();
        return out;
    }
    std::vector<int> severities;  // of the lines Lines() returned last
    const AlertLimit& Disk(bool hard) {
        const AlertResource& r = LiveAlertSettings().resources[ART_DISK_STORAGE];
        return hard ? r.hard : r.soft;
    }
};

const std::string kDiskRemedy =
    "*** Please remedy this alert condition by expiring (or perhaps deleting) one or more "
    "databases, manually deleting temporary (or other unnecessary) files, etc. ***";
const std::string kDiskUnload =
    "*** Unloading ALL LOG SOURCES SYSTEM-WIDE because of depleted disk storage\nPlease remedy "
    "this (and any other) alert condition before manually re-loading the log sources and "
    "continuing on with log processing ***";
const std::string kMemoryRemedy =
    "*** Please remedy this alert condition by unloading one or more databases ***";

}  // namespace

TEST_F(AlertLimitsTest, DiskHysteresisHardBeforeSoft) {
    Cycle();
    EXPECT_EQ(Lines(), std::vector<std::string>{});

    DiskUsedPercent(91);
    Cycle();
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "ALERT raised: Disk storage usage has climbed above the 90% (90.00 GB) "
                           "critical limit -- currently 91% (91.00 of 100.00 GB)",
                           kDiskRemedy, kDiskUnload}));
    EXPECT_EQ(severities, (std::vector<int>{JS_ERRO, JS_ERRO, JS_ERRO}));
    EXPECT_TRUE(Disk(true).raised);
    EXPECT_EQ(Disk(true).timestamp, kStart);
    EXPECT_FALSE(Disk(false).raised);  // not looked at while the hard limit is raised
    EXPECT_EQ(AlertFlags.load(), uint32_t(AF_DISK_STORAGE | AF_LOG_SOURCES_UNLOADED));
    EXPECT_EQ(Unloads(), std::vector<int>{kRefusedDisk});

    Advance(60);
    DiskUsedPercent(89.5);
    Cycle();
    EXPECT_EQ(Lines(), std::vector<std::string>{});
    EXPECT_TRUE(Disk(true).raised);

    Advance(60);
    DiskUsedPercent(89);
    Cycle();
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "ALERT cleared: Disk storage usage has fallen below the 90% (90.00 GB) "
                           "critical limit -- currently 89% (89.00 of 100.00 GB)",
                           kAlertReleaseLine,
                           "ALERT raised: Disk storage usage has climbed above the 80% (80.00 GB) "
                           "warning threshold -- currently 89% (89.00 of 100.00 GB)"}));
    EXPECT_FALSE(Disk(true).raised);
    EXPECT_EQ(Disk(true).timestamp, kStart + 120);
    EXPECT_TRUE(Disk(false).raised);
    EXPECT_EQ(AlertFlags.load(), 0u);
    EXPECT_EQ(Unloads(), std::vector<int>{kRefusedDisk});
    // A hard raise journals as an error, a soft raise as a warning, a
    // clear as information.
    EXPECT_EQ(severities, (std::vector<int>{JS_INFO, JS_INFO, JS_WARN}));
}

TEST_F(AlertLimitsTest, RaisedLimitIsReplayedAfterTheReplayInterval) {
    DiskUsedPercent(95);
    Cycle();
    ASSERT_TRUE(Disk(true).raised);
    Lines();
    Advance(kDefaultReplayInterval - 1);
    Cycle();
    EXPECT_EQ(Lines(), std::vector<std::string>{});
    Advance(1);
    Cycle();
    EXPECT_EQ(Lines(), std::vector<std::string>{
                           "ALERT raised: Disk storage usage has climbed above the 90% (90.00 GB) "
                           "critical limit -- currently 95% (95.00 of 100.00 GB)"});
    EXPECT_EQ(Disk(true).timestamp, kStart + kDefaultReplayInterval);
    EXPECT_EQ(Unloads().size(), 1u);  // still held unloaded from the first raise
}

TEST_F(AlertLimitsTest, ZeroPercentClearsARaisedLimitWithTheTotalAsThreshold) {
    DiskUsedPercent(91);
    Cycle();
    ASSERT_TRUE(Disk(true).raised);
    Lines();
    StoreResource("disk_storage", "hard_limit.upper_bound.percent", 0);
    Advance(10);
    Cycle();
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "ALERT cleared: Disk storage usage has fallen below the 100% (100.00 GB) "
                           "critical limit -- currently 91% (91.00 of 100.00 GB)",
                           kAlertReleaseLine}));
    EXPECT_FALSE(Disk(true).raised);
    // The warning threshold may not lie above the critical limit: it is
    // disabled with it.
    EXPECT_EQ(Disk(false).upperPercent, 0);
}

// Two hard limits raised in one cycle unload the log sources once; the
// release comes once, when the last of them clears; a later hard limit
// unloads again.
TEST_F(AlertLimitsTest, OneUnloadForTwoHardLimitsAndOneRelease) {
    DiskUsedPercent(91);
    TheMachine().memoryAvailable = 1 * kGB;  // 15 of 16 GiB used: above 85 %
    Cycle();
    std::vector<std::string> lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kDiskRemedy), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kMemoryRemedy), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kDiskUnload), 1);
    EXPECT_EQ(Unloads(), std::vector<int>{kRefusedDisk});
    EXPECT_EQ(AlertFlags.load(),
              uint32_t(AF_DISK_STORAGE | AF_PHYSICAL_MEMORY | AF_LOG_SOURCES_UNLOADED));

    Advance(10);
    DiskUsedPercent(50);
    Cycle();
    lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kAlertReleaseLine)), 0);
    Advance(10);
    TheMachine().memoryAvailable = 8 * kGB;
    Cycle();
    lines = Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kAlertReleaseLine)), 1);
    EXPECT_EQ(AlertFlags.load(), 0u);
    Advance(10);
    Cycle();
    EXPECT_EQ(Lines(), std::vector<std::string>{});

    DiskUsedPercent(92);
    Advance(10);
    Cycle();
    EXPECT_EQ(Unloads(), (std::vector<int>{kRefusedDisk, kRefusedDisk}));
}

// The memory watcher reports database memory; the processor raises both the
// database-memory and the physical-memory limits (the e-mail side is in the
// e-mail tests).
TEST_F(AlertLimitsTest, DatabaseMemoryRaisesPhysicalMemoryToo) {
    Cycle();  // publishes the database memory total
    // 14 of 16 GiB used: the physical memory poll that follows keeps the
    // raised limit raised.
    TheMachine().memoryAvailable = 2 * kGB;
    Lines();
    EXPECT_EQ(AlertMemoryLimitCallback(nullptr, MEK_HARD_LIMIT, 1), 0);
    Cycle();
    const AlertSettings& s = LiveAlertSettings();
    EXPECT_TRUE(s.resources[ART_DATABASE_MEMORY].hard.raised);
    EXPECT_TRUE(s.resources[ART_PHYSICAL_MEMORY].hard.raised);
    EXPECT_EQ(AlertFlags.load(),
              uint32_t(AF_DATABASE_MEMORY | AF_PHYSICAL_MEMORY | AF_LOG_SOURCES_UNLOADED));
    EXPECT_EQ(Unloads(), std::vector<int>{kRefusedMemory});
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("ALERT raised: Internal database memory usage has climbed above the ",
                             0),
              0u)
        << lines[0];
    EXPECT_EQ(lines[1], kMemoryRemedy);
    // The physical copy carries the physical memory figures: 85 % of 16 GiB,
    // 14 of 16 GiB used.
    EXPECT_EQ(lines[3],
              "ALERT raised: Physical server memory usage has climbed above the 85% (13.60 GB) "
              "critical limit -- currently 88% (14.00 of 16.00 GB)");
}

TEST_F(AlertLimitsTest, OutOfMemoryJournalsAbsoluteFiguresAndUnloads) {
    Cycle();
    Lines();
    AlertMemoryLimitCallback(nullptr, MEK_OUT_OF_MEMORY, 1);
    Cycle();
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    // Total: the database memory total (16 GiB), current: the footprint.
    EXPECT_EQ(lines[0],
              "ALERT raised: Tallyvane process is out of memory has climbed above the 16.00 GB "
              "critical limit -- currently 1.00 of 16.00 GB");
    EXPECT_EQ(lines[1],
              "*** Please remedy this alert condition by unloading Tallyvane immediately! ***");
    EXPECT_EQ(lines[2],
              "*** Unloading ALL LOG SOURCES SYSTEM-WIDE because of system-wide out-of-memory\n"
              "Please remedy this alert condition by unloading Tallyvane immediately! ***");
    EXPECT_EQ(Unloads(), std::vector<int>{kRefusedMemory});
}

TEST(AlertFormat, JournalTextsAndTheirUnits) {
    struct Case {
        int type, severity, action, format;
        uint64_t threshold, current, total;
        const char* text;
    };
    const Case kCases[] = {
        {ART_DISK_STORAGE, ASV_SOFT, AAC_RAISE, ADF_PERCENT, 3 * 1099511627776ull / 4,
         1099511627776ull, 2 * 1099511627776ull,
         "ALERT raised: Disk storage usage has climbed above the 38% (0.75 TB) warning threshold "
         "-- currently 50% (1.00 of 2.00 TB)"},
        {ART_DATABASE_MEMORY, ASV_HARD, AAC_CLEAR, ADF_ABSOLUTE, 512 * 1048576ull, 300 * 1048576ull,
         1024 * 1048576ull,
         "ALERT cleared: Internal database memory usage has fallen below the 512.00 MB critical "
         "limit -- currently 300.00 of 1024.00 MB"},
        {ART_PHYSICAL_MEMORY, ASV_HARD, AAC_RAISE, ADF_PERCENT, 512 * 1024, 0, 0,
         "ALERT raised: Physical server memory usage has climbed above the 0% (512.00 KB) "
         "critical limit -- currently 0% (0.00 of 0.00 KB)"},
        {7, 5, 9, ADF_ABSOLUTE, 0, 0, 1048576,
         "ALERT [unknown action]: [unknown trigger] [unknown action phrase] the 0.00 KB "
         "[unknown severity] -- currently 0.00 of 1024.00 KB"},
        {ART_DISK_STORAGE, ASV_HARD, AAC_RAISE, 7, 1, 1, 1, "[unknown format]"},
    };
    for (const Case& c : kCases) {
        AlertEvent e{};
        e.type = c.type;
        e.severity = c.severity;
        e.action = c.action;
        e.format = c.format;
        e.threshold = c.threshold;
        e.current = c.current;
        e.total = c.total;
        char text[512];
        EXPECT_STREQ(FormatMemoryAlert(text, sizeof text, e), c.text);
    }
    AlertEvent e{};
    e.type = ART_FILE_DESCRIPTORS;
    e.severity = ASV_SOFT;
    e.action = AAC_RAISE;
    e.descriptors.maximumDescriptors = 2048;
    e.descriptors.requiredDescriptors = 1900;
    e.descriptors.maxLogHoursPerDatabase = 50;
    e.descriptors.curMaxLogHoursPerDatabase = 4;
    e.descriptors.targetLogHoursPerDatabase = 8;
    char text[512];
    EXPECT_STREQ(FormatFileDescriptorAlert(text, sizeof text, e),
                 "ALERT raised: File descriptor allocation has climbed above the 2048 fds warning "
                 "threshold -- currently 1900 of 2048 fds (max 2048, req 1900 -- log hrs per db: "
                 "defmax 50, curmax 4, target 8)");
    char small[12];
    EXPECT_STREQ(FormatFileDescriptorAlert(small, sizeof small, e), "ALERT raise");
}

TEST(MemoryWatcherThresholds, FollowThePhysicalLimitsAndNeverWrap) {
    struct Case {
        const char* what;
        uint64_t total, used, footprint;
        double hardUpper, hardLower, softUpper, softLower;
        MemoryWatcherThresholds expected;
    };
    const uint64_t G = kGB;
    const Case kCases[] = {
        {"half used", 16 * G, 4 * G, 1 * G, 85, 84, 75, 74,
         {uint64_t(16 * G * 0.85) - 3 * G, uint64_t(16 * G * 0.84) - 3 * G,
          uint64_t(16 * G * 0.75) - 3 * G, uint64_t(16 * G * 0.74) - 3 * G}},
        // The rest of the machine uses more than the shares: every threshold
        // is the footprint itself, not about 2^64.
        {"machine above the limit", 16 * G, 15 * G, 1 * G, 85, 84, 75, 74, {G, G, G, G}},
        {"disabled limits", 16 * G, 4 * G, 1 * G, 0, 0, 0, 0, {0, 0, 0, 0}},
        {"no footprint yet", 16 * G, 15 * G, 0, 50, 49, 25, 24, {1, 1, 1, 1}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const MemoryWatcherThresholds t = ComputeMemoryWatcherThresholds(
            c.total, c.used, c.footprint, c.hardUpper, c.hardLower, c.softUpper, c.softLower);
        EXPECT_EQ(t.hardLimit, c.expected.hardLimit);
        EXPECT_EQ(t.hardResume, c.expected.hardResume);
        EXPECT_EQ(t.softLimit, c.expected.softLimit);
        EXPECT_EQ(t.softResume, c.expected.softResume);
    }
}

TEST_F(AlertLimitsTest, KeepMemoryUpToDateInstallsTheThresholdsOnce) {
    TheMachine().memoryAvailable = 1 * kGB;  // 15 of 16 GiB used, 1 GiB ours
    Cycle();
    EXPECT_EQ(GetMemoryHardLimit(), kGB);
    EXPECT_EQ(GetMemorySoftLimit(), kGB);
    EXPECT_EQ(journal.Count("uuHardMax = 1073741824"), 1);
    EXPECT_EQ(journal.Count("uuSoftMin = 1073741824"), 1);
    journal.Clear();
    AlertEventProcessor::KeepMemoryUpToDate();
    EXPECT_FALSE(journal.Has("uuHardMax"));
    SetMemoryLimitCallback(nullptr, nullptr, 0, 0, 0, 0);
}

// Other threads read the recipients (notices of log sources and databases)
// and the database memory total (the memory watcher's callback) while the
// alert task reloads and publishes them; the ThreadSanitizer build checks
// that they never race.
TEST_F(AlertLimitsTest, OtherThreadsReadRecipientsAndTheDatabaseTotal) {
    AlertSettings_Save();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            AlertRecipients r;
            CopyLiveAlertRecipients(&r);
            EXPECT_TRUE(r.to[0] == '\0' || r.to[0] == 'a' || r.to[0] == 'b');
            AlertMemoryLimitCallback(nullptr, MEK_SOFT_LIMIT, 1);
        }
    });
    for (int i = 0; i < 50; ++i) {
        root.Settings()->SetChildValue("preferences.alert_settings.email.recipients.to",
                                       i % 2 ? "a@example.com" : "b@example.com");
        AlertSettings_Reload();
        AlertEventProcessor::KeepMemoryUpToDate();
        AlertEventProcessor::ReceiveAlertEvent();  // frees the external slots
        while (AlertEventProcessor::ProcessAlertEvent()) {
        }
    }
    done.store(true);
    reader.join();
}
