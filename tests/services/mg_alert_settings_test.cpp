// The alert settings: memory sizes, limit normalisation, the files the
// record is saved into (compared byte for byte with fixtures), the restart
// that clears raised limits, the reload rules and the disk figure. Disk
// space, physical memory and the databases' disk sums come from providers
// the test installs; the settings clock and the master clock are fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_root_paths.h"
#include "services/mg_alert_settings.h"
#include "services/mg_resource_providers.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"

namespace {

// Checks how alert settings are parsed, repaired, saved, reloaded and refreshed, on a machine made
// of plain variables. The fixture installs providers that read those variables, points the
// databases path at a temporary settings root, fixes both clocks and empties the live record. Its
// tests then load, change the record or the stored tree, save or reload, and compare. The live
// record, root path table, providers and disk cache are shared by the whole process, so the
// fixture sets them up before each of its tests. The tests without it work on local buffers and
// limits only.
constexpr uint64_t kGB = 1073741824ull;
constexpr int64_t kNow = 1800000000;  // the settings clock: 01/15/2027 08:00:00

// The fake machine. The providers read these variables at each call, so a test changes the disk or
// memory by assigning here, without installing providers again. With the starting values the disk
// has 100 - 40 = 60 GB used and the memory 16 - 4 = 12 GB.
uint64_t g_diskTotal = 100 * kGB;
uint64_t g_diskFree = 40 * kGB;
bool g_diskOk = true;
int64_t g_onDisk = 0;
int64_t g_inMemory = 0;
uint64_t g_memoryTotal = 16 * kGB;
uint64_t g_memoryAvailable = 4 * kGB;

// Starts from the default providers and replaces three of them, so a measurement that is not faked
// here still goes to the default one.
ResourceProviders FakeProviders() {
    ResourceProviders p = DefaultResourceProviders();
    // A failed measurement writes zeros as well as returning false, so a caller that used the
    // outputs without checking the result would show 0 GB.
    p.diskSpace = [](const char*, uint64_t* total, uint64_t* free) {
        *total = g_diskOk ? g_diskTotal : 0;
        *free = g_diskOk ? g_diskFree : 0;
        return g_diskOk;
    };
    p.physicalMemory = [](uint64_t* total, uint64_t* available) {
        *total = g_memoryTotal;
        *available = g_memoryAvailable;
        return true;
    };
    p.sumDatabaseDiskUsage = [](const char*, int64_t* onDisk, int64_t* inMemory) {
        *onDisk = g_onDisk;
        *inMemory = g_inMemory;
        return 0;
    };
    return p;
}

// Read in binary so that line ends reach the comparison unchanged. A missing fixture gives an
// empty string, which then shows up as a mismatch against the saved file.
std::string Fixture(const char* name) {
    std::ifstream in(std::string(MG_SOURCE_DIR) + "/tests/services/fixtures/" + name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class AlertSettingsTest : public ::testing::Test {
protected:
    // The fake machine's variables outlive each test, so they go back to their starting values
    // first. The cache and the live record are cleared last, once providers, clocks and path are
    // in place.
    void SetUp() override {
        g_diskTotal = 100 * kGB;
        g_diskFree = 40 * kGB;
        g_diskOk = true;
        g_onDisk = g_inMemory = 0;
        g_memoryTotal = 16 * kGB;
        g_memoryAvailable = 4 * kGB;
        SetResourceProviders(FakeProviders());
        m_savedClock = CfgNode::sm_clock;
        CfgNode::sm_clock = [] { return kNow; };
        m_savedDatabases = RootPathTable[RPT_DATABASES];
        m_databases = root.Dir().string() + "/";
        // The table keeps the bare pointer, so m_databases must stay alive and unchanged until
        // TearDown puts the old pointer back.
        RootPathTable[RPT_DATABASES] = m_databases.c_str();
        GlobalContext::SetMasterClock(kNow);
        // The fixture's tests all start at the same master clock second, so a figure cached by the
        // test before could still look fresh without this.
        ResetDiskStorageCache();
        LiveAlertSettings() = AlertSettings{};
    }
    // Runs before the members are destroyed, so the path table stops pointing into m_databases
    // while that string still exists.
    void TearDown() override {
        RootPathTable[RPT_DATABASES] = m_savedDatabases;
        CfgNode::sm_clock = m_savedClock;
        SetResourceProviders(DefaultResourceProviders());
        ResetDiskStorageCache();
    }

    SettingsRoot root;

private:
    CfgNode::ClockFn m_savedClock = nullptr;
    const char* m_savedDatabases = nullptr;
    std::string m_databases;
};

// The parser rewrites its text in place, so each case runs on a writable copy. A good size comes
// back as number, one blank and unit; a bad one must leave 0 in the output.
TEST(ParseMemorySize, SizesAndTheirNormalisedText) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t bytes;
        const char* normalised;  // the text afterwards (when parsed)
    };
    // 100MB is 100 * 1048576 = 104857600 bytes and 2KB is 2 * 1024 = 2048. Blanks and tabs around
    // the parts are dropped, the unit is required, its case matters, and nothing may follow it. In
    // bytes, 4294967295 (the largest 32-bit value) still parses and one more does not.
    const Case kCases[] = {
        {"100MB", true, 104857600, "100 MB"},
        {"100 MB", true, 104857600, "100 MB"},
        {"  100 \t  MB  ", true, 104857600, "100 MB"},
        {"7 B", true, 7, "7 B"},
        {"2KB", true, 2048, "2 KB"},
        {"3 GB", true, 3 * kGB, "3 GB"},
        {"4294967295 B", true, 4294967295ull, "4294967295 B"},
        {"4294967296 B", false, 0, nullptr},
        {"100", false, 0, nullptr},
        {"5 TB", false, 0, nullptr},
        {"5 mb", false, 0, nullptr},
        {"MB", false, 0, nullptr},
        {"-5 MB", false, 0, nullptr},
        {"5 MB extra", false, 0, nullptr},
        {"   ", false, 0, nullptr},
        {"", false, 0, nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        char text[kAlertShortTextSize];
        snprintf(text, sizeof text, "%s", c.text);
        // Starts at a value no case expects, so a failing parse passes only if it writes the 0
        // itself.
        uint64_t bytes = 99;
        EXPECT_EQ(ParseMemorySize(text, sizeof text, &bytes), c.ok);
        EXPECT_EQ(bytes, c.bytes);
        if (c.ok) {
            EXPECT_STREQ(text, c.normalised);
        }
    }
    // No room for the blank before the unit; no terminator within the size;
    // no text at all.
    char tight[] = "100MB";
    // The buffer holds 6 bytes with its terminator, but "100 MB" needs 7, so the parse has to fail
    // rather than write past the end.
    uint64_t bytes = 1;
    EXPECT_FALSE(ParseMemorySize(tight, sizeof tight, &bytes));
    EXPECT_EQ(bytes, 0u);
    char unterminated[3] = {'1', 'B', 'x'};
    EXPECT_FALSE(ParseMemorySize(unterminated, sizeof unterminated, &bytes));
    EXPECT_FALSE(ParseMemorySize(nullptr, 10, &bytes));
}

// Whichever size wins, the text buffer is rewritten to match it, so the stored text and the byte
// count agree afterwards.
TEST(ConfigureMemorySetting, MinimumDefaultAndIndecipherable) {
    struct Case {
        const char* text;
        uint64_t bytes;
        const char* stored;
        const char* line;  // the journal line that tells which was used
        bool indecipherable;
    };
    // 10 MB is 10485760 bytes, under the minimum of 25 MB (26214400), so the minimum is used. Text
    // that does not parse gets the default of 50 MB (52428800) and a complaint in the journal.
    // Empty text gets the default too, but counts as not configured, so there is no complaint.
    const Case kCases[] = {
        {"100MB", 104857600, "100 MB", "Using configured reserved memory of 100 MB", false},
        {"10 MB", 26214400, "25 MB", "Using minimum reserved memory of 25 MB", false},
        {"100", 52428800, "50 MB", "Using default reserved memory of 50 MB", true},
        {"5 TB", 52428800, "50 MB", "Using default reserved memory of 50 MB", true},
        {"", 52428800, "50 MB", "Using default reserved memory of 50 MB", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        JournalCapture journal(JL_DUM);
        char text[kAlertShortTextSize];
        snprintf(text, sizeof text, "%s", c.text);
        uint64_t bytes = 0;
        AlertSettings_ConfigureMemorySetting(&bytes, kReservedMemoryMinimum,
                                             kReservedMemoryDefault, "reserved", text, sizeof text);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_STREQ(text, c.stored);
        EXPECT_EQ(journal.Count(c.line), 1);
        // The complaint must quote the text as it was configured, although the buffer already
        // holds the replacement by the time this is checked.
        EXPECT_EQ(journal.Count(std::string("Indecipherable memory setting configuration value = '") +
                                c.text + "' (reserved)"),
                  c.indecipherable ? 1 : 0);
    }
}

// A limit is written as raised, timestamp, upper percent, upper units, lower percent, lower units.
// Units are total * percent / 100, here 1000 * 90 / 100 = 900, and the lower bound sits one point
// under the upper, at 89 percent and 890 units.
TEST(AlertLimitNormalize, PercentsUnitsAndRaisedState) {
    struct Case {
        const char* name;
        AlertLimit limit;
        double percent;
        bool reset;
        AlertLimit expected;
        bool changed;
    };
    const double total = 1000;
    // Above 100 is cut to 100, with 99 below it; at 0 the lower bound stays 0 instead of going to
    // -1. Raised and timestamp belong together: a raised flag needs a time, a negative time
    // becomes 0, and reset drops both. NaN compares unequal to everything, itself included, so it
    // must be noticed and rebuilt as 900.
    const Case kCases[] = {
        {"in order", {false, 0, 90, 900, 89, 890}, 90, false, {false, 0, 90, 900, 89, 890}, false},
        {"above 100", {false, 0, 150, 0, 0, 0}, 150, false, {false, 0, 100, 1000, 99, 990}, true},
        {"zero disables", {false, 0, 0, 0, 0, 0}, 0, false, {false, 0, 0, 0, 0, 0}, false},
        {"raised without time", {true, 0, 90, 900, 89, 890}, 90, false,
         {false, 0, 90, 900, 89, 890}, true},
        {"negative time", {false, -5, 90, 900, 89, 890}, 90, false, {false, 0, 90, 900, 89, 890},
         true},
        {"raised kept", {true, 77, 90, 900, 89, 890}, 90, false, {true, 77, 90, 900, 89, 890},
         false},
        {"reset clears", {true, 77, 90, 900, 89, 890}, 90, true, {false, 0, 90, 900, 89, 890}, true},
        {"units not a number", {false, 0, 90, NAN, 89, 890}, 90, false,
         {false, 0, 90, 900, 89, 890}, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        AlertLimit limit = c.limit;
        // False is expected just for the cases where the limit comes back exactly as it went in.
        EXPECT_EQ(AlertLimit_Normalize(&limit, total, c.percent, c.reset), c.changed);
        EXPECT_EQ(limit.raised, c.expected.raised);
        EXPECT_EQ(limit.timestamp, c.expected.timestamp);
        EXPECT_EQ(limit.upperPercent, c.expected.upperPercent);
        EXPECT_EQ(limit.upperUnits, c.expected.upperUnits);
        EXPECT_EQ(limit.lowerPercent, c.expected.lowerPercent);
        EXPECT_EQ(limit.lowerUnits, c.expected.lowerUnits);
    }
}

// A soft limit above the hard one moves one point below it.
TEST_F(AlertSettingsTest, SoftLimitStaysBelowTheHardLimit) {
    AlertSettings s;
    AlertSettings_Default(&s);
    EXPECT_FALSE(AlertSettings_Validate(&s, false)) << "the defaults need no repair";
    AlertResource& disk = s.resources[ART_DISK_STORAGE];
    // Only the soft upper percent is changed by hand; validation has to rebuild the rest from it.
    // The hard limit is 90, so 95 becomes 89, the lower bound 88, and the units 89 GB of the 100
    // GB disk.
    disk.soft.upperPercent = 95;
    EXPECT_TRUE(AlertSettings_Validate(&s, false));
    EXPECT_EQ(disk.hard.upperPercent, 90);
    EXPECT_EQ(disk.soft.upperPercent, 89);
    EXPECT_EQ(disk.soft.lowerPercent, 88);
    EXPECT_EQ(disk.soft.upperUnits, 100.0 * kGB * 89 / 100);
}

// The defaults as a first save writes them, and what a restart makes of
// stored raised limits: cleared, and saved at once.
TEST_F(AlertSettingsTest, RestartClearsRaisedLimitsAndSaves) {
    AlertSettings_Load();
    EXPECT_TRUE(SettingsRoot::Commits().empty()) << "nothing stored, nothing repaired";
    AlertSettings_Save();
    EXPECT_EQ(root.File("preferences"), Fixture("alert_settings_preferences.cfg"));
    EXPECT_EQ(root.File("alert_resources"), Fixture("alert_resources.cfg"));

    // The last run raised two limits and left the task's interval at 120.
    CfgNode* settings = root.Settings();
    ASSERT_TRUE(settings->SetChildValue("alert_resources.resource_0.hard_limit.is_raised", true));
    ASSERT_TRUE(settings->SetChildValue("alert_resources.resource_5.soft_limit.is_raised", true));
    ASSERT_TRUE(settings->SetChildValue("preferences.alert_settings.polling_interval", int64_t(120)));
    // Stands for a new process, which starts with an empty record. Clearing the commit list as
    // well makes the later check see only what the second load writes.
    LiveAlertSettings() = AlertSettings{};
    SettingsRoot::Commits().clear();
    AlertSettings_Load();
    const AlertSettings& live = LiveAlertSettings();
    EXPECT_FALSE(live.resources[ART_DISK_STORAGE].hard.raised);
    EXPECT_FALSE(live.resources[ART_PHYSICAL_MEMORY].soft.raised);
    EXPECT_EQ(live.resources[ART_DISK_STORAGE].hard.timestamp, 0);
    EXPECT_EQ(live.pollingInterval, 0);
    EXPECT_FALSE(SettingsRoot::Commits().empty()) << "the cleared state is saved";
    // The same fixtures as after the first save: clearing the two flags and taking the interval
    // from 120 back to 0 must restore both files byte for byte.
    EXPECT_EQ(root.File("preferences"), Fixture("alert_settings_preferences.cfg"));
    EXPECT_EQ(root.File("alert_resources"), Fixture("alert_resources.cfg"));
}

// Stored values that are read but repaired: a raised limit without a time
// reads as not raised, a wrong version, size, replay interval, name and
// type word are replaced, and a resource found by its type word under
// another name keeps that name.
TEST_F(AlertSettingsTest, StoredValuesAreRepaired) {
    root.Load(
        "preferences = {\n alert_settings = {\n version = \"VERSION_2\"\n reserved_memory = "
        "\"100MB\"\n replay_interval = \"0\"\n email = {\n recipients = {\n to = "
        "\"ops@example.test\"\n }\n }\n }\n}\n"
        "alert_resources = {\n disks = {\n type = \"disk_storage\"\n hard_limit = {\n is_raised = "
        "\"true\"\n timestamp = \"0\"\n upper_bound = {\n percent = \"150\"\n }\n }\n }\n}\n");
    AlertSettings s;
    // The read takes over what is stored without judging it: the name stays "disks" and the flag
    // stays raised although its time is 0. Repair is a separate step, so the checks of the raw
    // values must come before AlertSettings_Validate.
    AlertSettings_ReadStored(&s);
    EXPECT_STREQ(s.resources[ART_DISK_STORAGE].name, "disks");
    EXPECT_TRUE(s.resources[ART_DISK_STORAGE].hard.raised);
    EXPECT_FALSE(s.raiseHardNotification) << "a missing key reads as false";
    EXPECT_TRUE(AlertSettings_Validate(&s, false));
    EXPECT_STREQ(s.version, "VERSION_3");
    EXPECT_STREQ(s.reservedMemoryText, "100 MB");
    EXPECT_EQ(s.reservedMemory, 104857600u);
    EXPECT_EQ(s.replayInterval, 1800);
    EXPECT_STREQ(s.to, "ops@example.test");
    const AlertResource& disk = s.resources[ART_DISK_STORAGE];
    // The type word decides which resource a stored entry belongs to; validation then replaces the
    // name it was stored under by the fixed one.
    EXPECT_STREQ(disk.name, "resource_0");
    EXPECT_FALSE(disk.hard.raised);
    // The stored 150 percent is cut to 100, and the lower bound, which was not stored, follows at
    // 99.
    EXPECT_EQ(disk.hard.upperPercent, 100);
    EXPECT_EQ(disk.hard.lowerPercent, 99);
    // Measured, not read: the store holds no actual values for the disk, and 100 - 40 = 60 GB.
    EXPECT_EQ(disk.used, 60.0 * kGB);
    EXPECT_EQ(disk.total, 100.0 * kGB);
    // Resources without a child keep their defaults.
    EXPECT_EQ(s.resources[ART_PHYSICAL_MEMORY].hard.upperPercent, 85);
    EXPECT_EQ(s.resources[ART_PHYSICAL_MEMORY].used, 12.0 * kGB);
}

// The reload copies the configured parts only: percents and units of the
// upper bounds, notifications and recipients; raised flags, timestamps,
// lower bounds and actual values stay the live record's. Turning the
// raise-hard notification off forgets when the hard limits were raised.
TEST_F(AlertSettingsTest, ReloadRules) {
    AlertSettings_Load();
    AlertSettings& live = LiveAlertSettings();
    // Three different live states: the disk's hard limit is raised with a time, the memory's hard
    // limit has only a time, and the memory's soft limit is raised with a time. Saving them makes
    // the store equal to the live record, so the first reload has nothing to find.
    live.resources[ART_DISK_STORAGE].hard.raised = true;
    live.resources[ART_DISK_STORAGE].hard.timestamp = kNow - 60;
    live.resources[ART_PHYSICAL_MEMORY].hard.timestamp = kNow - 30;
    live.resources[ART_PHYSICAL_MEMORY].soft.raised = true;
    live.resources[ART_PHYSICAL_MEMORY].soft.timestamp = kNow - 20;
    AlertSettings_Save();
    EXPECT_FALSE(AlertSettings_Reload()) << "nothing changed in the store";

    CfgNode* settings = root.Settings();
    // Looks the entry up by its type word, so the test does not depend on the name it is stored
    // under.
    CfgNode* disk = settings->Find("alert_resources.[type]=disk_storage");
    ASSERT_NE(disk, nullptr);
    ASSERT_TRUE(disk->SetChildValue("hard_limit.upper_bound.percent", 70.0));
    ASSERT_TRUE(disk->SetChildValue("hard_limit.upper_bound.units", 70.0 * kGB));
    // This lower bound, and the raised flag and used value set below, are state or derived values.
    // They are changed only to show that the reload does not take them over.
    ASSERT_TRUE(disk->SetChildValue("hard_limit.lower_bound.percent", 5.0));
    ASSERT_TRUE(settings->SetChildValue(
        "alert_resources.resource_5.soft_limit.is_raised", false));
    ASSERT_TRUE(disk->SetChildValue("actual.used", 1.0));
    ASSERT_TRUE(settings->SetChildValue("preferences.alert_settings.email.notification.raise_hard_limit",
                                        false));
    ASSERT_TRUE(settings->SetChildValue("preferences.alert_settings.email.recipients.cc",
                                        "boss@example.test"));

    EXPECT_TRUE(AlertSettings_Reload());
    const AlertResource& d = live.resources[ART_DISK_STORAGE];
    EXPECT_EQ(d.hard.upperPercent, 70);
    EXPECT_EQ(d.hard.upperUnits, 70.0 * kGB);
    // 70 - 1 = 69; a copied lower bound would show the stored 5 here.
    EXPECT_EQ(d.hard.lowerPercent, 69) << "recomputed, not copied";
    EXPECT_EQ(d.used, 60.0 * kGB);
    EXPECT_TRUE(live.resources[ART_PHYSICAL_MEMORY].soft.raised) << "the live state stays";
    EXPECT_FALSE(live.raiseHardNotification);
    EXPECT_STREQ(live.cc, "boss@example.test");
    // A raised limit without a time is not raised: the alert processor
    // raises it again, without a mail now.
    EXPECT_EQ(d.hard.timestamp, 0);
    EXPECT_FALSE(d.hard.raised);
    // The memory's hard limit was not edited in the store, yet its time goes as well: turning the
    // notification off reaches beyond the resource whose limits changed.
    EXPECT_EQ(live.resources[ART_PHYSICAL_MEMORY].hard.timestamp, 0);
    EXPECT_EQ(live.resources[ART_PHYSICAL_MEMORY].soft.timestamp, kNow - 20)
        << "raise-soft is still on";
    // A reload has to settle: values it has already taken over must compare equal the next time,
    // or each further call would report a change.
    EXPECT_FALSE(AlertSettings_Reload()) << "a second reload finds nothing new";
}

// The woken-early flag makes the next read skip the stored interval and
// start the live one from 0.
TEST_F(AlertSettingsTest, WokenEarlyResetsThePollingInterval) {
    AlertSettings_Load();
    AlertSettings& live = LiveAlertSettings();
    live.pollingInterval = 300;
    AlertSettings_Save();
    // The read looks at the flag in the live record even though it fills another one, and the flag
    // works once, because the read clears it. Without it the stored 300 would come back.
    live.wokenEarly = true;
    AlertSettings stored;
    AlertSettings_ReadStored(&stored);
    EXPECT_EQ(stored.pollingInterval, 0);
    EXPECT_FALSE(live.wokenEarly);
    EXPECT_EQ(live.pollingInterval, 0);
}

// 100 GB with 40 GB free, and databases whose data sets take 10 GB more in
// memory than on disk: 70 GB used. Never beyond the total; cached for five
// seconds of the master clock; a failed measurement keeps the last values.
TEST_F(AlertSettingsTest, DiskFigureWithInMemoryExcess) {
    g_onDisk = 5 * kGB;
    g_inMemory = 15 * kGB;
    double used = 0, total = 0;
    EXPECT_TRUE(GetActualDiskStorage_Basic(&used, &total));
    EXPECT_EQ(used, 70.0 * kGB);
    EXPECT_EQ(total, 100.0 * kGB);

    // Without the cap this would be 60 + (500 - 5) = 555 GB. The clock has not moved, so the new
    // sum must not show yet.
    g_inMemory = 500 * kGB;
    EXPECT_TRUE(GetActualDiskStorage_Basic(&used, &total));
    EXPECT_EQ(used, 70.0 * kGB) << "cached";
    // Exactly kDiskMeasurementSeconds later the cached figure already counts as expired, so the
    // boundary itself belongs to the new measurement.
    GlobalContext::SetMasterClock(kNow + kDiskMeasurementSeconds);
    EXPECT_TRUE(GetActualDiskStorage_Basic(&used, &total));
    EXPECT_EQ(used, 100.0 * kGB) << "never beyond the total";

    g_inMemory = 0;
    // The provider now writes zeros, and the 100 GB from before must survive them. The clock moves
    // on again because a cache that was still fresh would hide the failure.
    g_diskOk = false;
    GlobalContext::SetMasterClock(kNow + 2 * kDiskMeasurementSeconds);
    {
        // The block ends this capture before the next one starts, so the two journal checks stay
        // apart.
        JournalCapture journal(JL_DUM);
        EXPECT_FALSE(GetActualDiskStorage_Basic(&used, &total));
        EXPECT_EQ(used, 100.0 * kGB);
        EXPECT_EQ(journal.Count("Failed retrieving actual disk storage values for '" +
                                std::string(RootPathTable[RPT_DATABASES]) + "'"),
                  1);
    }
    // The cached figure belongs to one path. The clock stays where it is, so a cache that looked
    // at the time alone could still answer 100 GB.
    RootPathTable[RPT_DATABASES] = "/no/such/databases/";
    JournalCapture journal(JL_NOR);
    EXPECT_FALSE(GetActualDiskStorage_Basic(&used, &total));
    EXPECT_EQ(used, 0) << "another path starts afresh";
    EXPECT_EQ(journal.Count("Path (/no/such/databases/) does not exist for retrieving actual disk "
                            "storage values"),
              1);
}

}  // namespace

namespace {

// Reads the default file itself rather than a copy among the fixtures, so an edit to that file is
// checked against the built-in values.
std::string ShippedFile(const char* name) {
    std::ifstream in(std::string(MG_SOURCE_DIR) + "/data/settings_default/" + name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The shipped default settings say what the built-in defaults say.
TEST_F(AlertSettingsTest, ShippedDefaultsMatchTheBuiltInOnes) {
    // Both files go into one store, because the general settings are read from preferences and the
    // limits from alert_resources.
    root.Load(ShippedFile("preferences.cfg"));
    root.Load(ShippedFile("alert_resources.cfg"));
    AlertSettings shipped;
    AlertSettings_ReadStored(&shipped);
    // Only the record that was read needs validating. The built-in defaults need no repair, as
    // SoftLimitStaysBelowTheHardLimit checks, so both sides are compared in normalised form.
    AlertSettings_Validate(&shipped, true);
    AlertSettings builtIn;
    AlertSettings_Default(&builtIn);
    EXPECT_STREQ(shipped.version, builtIn.version);
    EXPECT_STREQ(shipped.reservedMemoryText, builtIn.reservedMemoryText);
    EXPECT_EQ(shipped.reservedMemory, builtIn.reservedMemory);
    EXPECT_EQ(shipped.replayInterval, builtIn.replayInterval);
    EXPECT_EQ(shipped.raiseHardNotification, builtIn.raiseHardNotification);
    EXPECT_EQ(shipped.raiseSoftNotification, builtIn.raiseSoftNotification);
    EXPECT_EQ(shipped.clearHardNotification, builtIn.clearHardNotification);
    EXPECT_EQ(shipped.clearSoftNotification, builtIn.clearSoftNotification);
    for (int type : kAlertResourceTypes) {
        SCOPED_TRACE(type);
        const AlertResource& s = shipped.resources[type];
        const AlertResource& b = builtIn.resources[type];
        EXPECT_STREQ(s.name, b.name);
        EXPECT_STREQ(s.label, b.label);
        EXPECT_EQ(s.visible, b.visible);
        // Pointers to members run the same six comparisons over the hard and the soft limit of
        // each resource.
        for (auto limit : {&AlertResource::hard, &AlertResource::soft}) {
            EXPECT_EQ((s.*limit).raised, (b.*limit).raised);
            EXPECT_EQ((s.*limit).timestamp, (b.*limit).timestamp);
            EXPECT_EQ((s.*limit).upperPercent, (b.*limit).upperPercent);
            EXPECT_EQ((s.*limit).upperUnits, (b.*limit).upperUnits);
            EXPECT_EQ((s.*limit).lowerPercent, (b.*limit).lowerPercent);
            EXPECT_EQ((s.*limit).lowerUnits, (b.*limit).lowerUnits);
        }
    }
}

// A refresh renews the measured resources (disk, descriptors, physical
// memory) and leaves the others as they are.
TEST_F(AlertSettingsTest, RefreshRenewsTheMeasuredResources) {
    AlertSettings_Load();
    // The load has just measured the same fake machine, so there is no change to report.
    EXPECT_FALSE(AlertSettings_RefreshResources());
    g_memoryAvailable = 8 * kGB;
    g_diskFree = 10 * kGB;
    // The disk figure is cached, so without moving the clock the new free space would stay unseen
    // and used would remain 60 GB instead of 100 - 10 = 90.
    GlobalContext::SetMasterClock(kNow + kDiskMeasurementSeconds);
    EXPECT_TRUE(AlertSettings_RefreshResources());
    const AlertSettings& live = LiveAlertSettings();
    EXPECT_EQ(live.resources[ART_DISK_STORAGE].used, 90.0 * kGB);
    EXPECT_EQ(live.resources[ART_PHYSICAL_MEMORY].used, 8.0 * kGB);
    // These two still hold the 16 - 4 = 12 GB from the load, while the physical memory went to 16
    // - 8 = 8 GB.
    EXPECT_EQ(live.resources[ART_OUT_OF_MEMORY].used, 12.0 * kGB);
    EXPECT_EQ(live.resources[ART_DATABASE_MEMORY].used, 12.0 * kGB);
}

}  // namespace
