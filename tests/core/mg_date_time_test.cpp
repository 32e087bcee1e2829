/*
 * Tests the conversion of UTC fields to epoch seconds, the loading of the zone rules, the lookup
 * of a time in a zone, and the date unit names. The fixture gives each test a temporary directory
 * and a captured journal, so outcomes are judged by return values, files on disk and journal
 * entries together. Loaded rules are process-wide state: ClassInit loads them, TimeForZone reads
 * them, and ClassFini must drop them before another ClassInit can load a different file. TZ is
 * process-wide too and decides what local time means, so tests that depend on it set it through a
 * scoped object.
 */
#include "core/mg_date_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_journal.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The trailing slash matters, because the rules file name is appended to the directory text
// directly.
const std::string kShippedDefaults = std::string(MG_SOURCE_DIR) + "/data/settings_default/";

// Sets access and modification time alike, so that the age comparison in ClassInit gets exact
// values instead of the moment of writing. Call it after the file is written, since a later write
// changes the time again. A failed assertion leaves only this helper; the calling test goes on.
void SetModificationTime(const std::string& path, time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Sets TZ for the life of the object and restores the former value.
class ScopedTz {
public:
    explicit ScopedTz(const char* zone) {
        // The pointer from getenv may no longer be valid after setenv, so the old value is copied
        // into a string before TZ is changed.
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        setenv("TZ", zone, 1);
        // localtime_r is not required to look at TZ again by itself; tzset makes the new zone take
        // effect for it.
        tzset();
    }
    ~ScopedTz() {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Keeps a TZ that was unset apart from one that was set to an empty value. The destructor has
    // to unset it in the first case, as the two can select different zones.
    bool hadOld_ = false;
    std::string old_;
};

// A small rules file in the zone library's format.
const char kSmallRules[] =
    "\"ID\",\"STD ABBR\",\"STD NAME\",\"DST ABBR\",\"DST NAME\",\"GMT offset\","
    "\"DST adjustment\",\"DST Start Date rule\",\"Start time\",\"DST End date rule\","
    "\"End time\"\n"
    "\"Test/Zone\",\"TST\",\"Test Time\",\"\",\"\",\"+03:00:00\",\"+00:00:00\",\"\",\"\",\"\","
    "\"+00:00:00\"\n";

// Takes the calendar year and a month from 1 to 12, and shifts both to what struct tm expects:
// 2024 becomes 124 and July becomes 6. timegm reads the fields as UTC, so the result does not
// depend on the TZ a test has set.
time_t Utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// Holds the paths, the journal and the clean-up shared by the zone tests. SetUp only builds path
// names and creates no directories, so each test decides which of the two rules files exists
// before it calls ClassInit. z_ is the rules file in the settings directory and d_ the one in the
// defaults directory.
class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_ = dir_ + "/settings/";
        defaults_ = dir_ + "/settings_default/";
        z_ = settings_ + kZoneSpecFileName;
        d_ = defaults_ + kZoneSpecFileName;
    }
    // Rules left loaded would carry over into the next test of the process, so they are dropped
    // here. The check avoids a needless ClassFini after tests that never loaded any or finalised
    // themselves.
    void TearDown() override {
        if (DateTime::IsLoaded()) DateTime::ClassFini();
    }

    // Loads the rules file the server ships, through a fresh settings copy.
    void LoadShipped() {
        // The settings directory does not exist yet, so this load always takes the copying path.
        // The journal is cleared afterwards to remove the entry about the copy; otherwise the
        // tests that expect an empty journal would fail.
        ASSERT_TRUE(DateTime::ClassInit(settings_.c_str(), kShippedDefaults.c_str()));
        journal_.Clear();
    }

    // Matches severity, the whole message text and the component, in any position among the
    // captured entries.
    bool Journalled(int severity, const std::string& text) {
        for (const CapturedEntry& e : journal_.Entries())
            if (e.severity == severity && e.message == text && e.component == JC_UTILI) return true;
        return false;
    }
    // For messages whose end varies, such as a parser's reason. rfind with position 0 can only
    // match at the very start, so it does not search the rest of the message.
    bool JournalledPrefix(int severity, const std::string& prefix) {
        for (const CapturedEntry& e : journal_.Entries())
            if (e.severity == severity && e.message.rfind(prefix, 0) == 0) return true;
        return false;
    }

    // Must stay declared before dir_, whose initialiser calls temp_.path(); members are
    // initialised in the order of declaration.
    TempDir temp_{"mg_date_time_"};
    JournalCapture journal_;
    std::string dir_ = temp_.path();
    std::string settings_, defaults_, z_, d_;
};

// ---------------------------------------------------------------------------
// UtcTmToEpochSeconds

TEST(UtcTmToEpochSeconds, EqualsTimegmForRandomDates1970To2100) {
    // The fixed seed makes a run repeatable, and the message gives the failing time for a single
    // check.
    std::mt19937 rng(20240531);
    const time_t from = Utc(1970, 1, 1, 0, 0, 0);
    // One second before 2101 starts, so the last day of 2100 is included. That year is divisible
    // by four but has no leap day, which a simple every-fourth-year rule would get wrong.
    const time_t to = Utc(2101, 1, 1, 0, 0, 0) - 1;
    std::uniform_int_distribution<int64_t> pick(from, to);
    for (int i = 0; i < 200000; ++i) {
        time_t t = time_t(pick(rng));
        struct tm tm;
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        ASSERT_EQ(UtcTmToEpochSeconds(tm), int64_t(t)) << "t=" << t;
    }
}

TEST(UtcTmToEpochSeconds, EdgeCases) {
    struct Case {
        const char* what;
        int year, mon, mday, hour, min, sec;  // tm fields as given, year since 1900
        int64_t expected;
    };
    // Three rules show in the expected values. Anything before 1970 gives 0, as does a month
    // outside 0 to 11. Other fields may run over and are simply added up: hour 25 on the first day
    // gives 25 * 3600 = 90000, and day 0 of February is 31 January, 30 days after the epoch. The
    // largest year gives a result far beyond 32 bits, so the sum has to be done in 64.
    const Case kCases[] = {
        {"epoch", 70, 0, 1, 0, 0, 0, 0},
        {"2000-03-01 after the leap day", 100, 2, 1, 0, 0, 0, 951868800},
        {"2000-02-29 leap day", 100, 1, 29, 12, 0, 0, 951825600},
        {"1900 counts as no leap year", 100, 0, 1, 0, 0, 0, 946684800},
        {"2100-03-01 after a non-leap February", 200, 2, 1, 0, 0, 0, 4107542400},
        {"last second of 1969", 69, 11, 31, 23, 59, 59, 0},
        {"any time in 1969", 69, 5, 15, 12, 0, 0, 0},
        {"epoch with seconds -1", 70, 0, 1, 0, 0, -1, 0},
        {"fields not normalised: 25:00", 70, 0, 1, 25, 0, 0, 90000},
        {"fields not normalised: day 0", 70, 1, 0, 0, 0, 0, 30 * 86400},
        {"month 12 from unchecked text", 120, 12, 1, 0, 0, 0, 0},
        {"month -1 from unchecked text", 120, -1, 1, 0, 0, 0, 0},
        {"year 9999", 8099, 11, 31, 23, 59, 59, 253402300799},
        {"largest year", 2147483647 - 1900, 0, 1, 0, 0, 0, 67767976201996800},
    };
    for (const Case& c : kCases) {
        struct tm tm = {};
        tm.tm_year = c.year;
        tm.tm_mon = c.mon;
        tm.tm_mday = c.mday;
        tm.tm_hour = c.hour;
        tm.tm_min = c.min;
        tm.tm_sec = c.sec;
        EXPECT_EQ(UtcTmToEpochSeconds(tm), c.expected) << c.what;
    }
}

// ---------------------------------------------------------------------------
// DateTime::ClassInit: keeping the settings copy and loading it

TEST_F(DateTimeTest, InitCopiesAndRefreshesSettingsCopy) {
    // States of the settings copy relative to a default file dated 1700000000. Only a missing or
    // strictly older copy is replaced; one of the same age is kept.
    enum Setup { kNoZ, kZOlder, kZSameAge, kZNewer };
    struct Case {
        const char* what;
        Setup setup;
        bool copied;
        const char* message;  // INFO entry, with %1 = D and %2 = Z, or null
    };
    const Case kCases[] = {
        {"settings copy missing", kNoZ, true, "Copied default zone file (%1) into settings (%2)"},
        {"settings copy older", kZOlder, true,
         "Copied latest default zone file (%1) into settings (%2)"},
        {"settings copy same age", kZSameAge, false, nullptr},
        {"settings copy newer", kZNewer, false, nullptr},
    };
    const std::string shipped = ReadFile(kShippedDefaults + kZoneSpecFileName);
    ScopedTz tz("UTC");
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ + "/settings");
        fs::create_directories(defaults_);
        WriteFile(d_, shipped);
        SetModificationTime(d_, 1700000000);
        // The defaults file holds the shipped rules and the settings file the small ones, so the
        // content found afterwards tells which file won.
        if (c.setup != kNoZ) {
            fs::create_directories(settings_);
            WriteFile(z_, kSmallRules);
            SetModificationTime(z_, c.setup == kZOlder   ? 1600000000
                                    : c.setup == kZNewer ? 1800000000
                                                         : 1700000000);
        }
        // Drops entries of the former round, so that the check for an empty journal covers this
        // ClassInit alone.
        journal_.Clear();
        ASSERT_TRUE(DateTime::ClassInit(settings_.c_str(), defaults_.c_str()));
        EXPECT_TRUE(DateTime::IsLoaded());
        EXPECT_EQ(ReadFile(z_), c.copied ? shipped : std::string(kSmallRules));
        // The copy goes through a temporary file beside the target, which must not be left behind
        // after success either.
        EXPECT_FALSE(fs::exists(z_ + ".tmp-vmt"));
        if (c.message) {
            std::string m = c.message;
            m.replace(m.find("%1"), 2, d_);
            m.replace(m.find("%2"), 2, z_);
            EXPECT_TRUE(Journalled(JS_INFO, m)) << m;
        } else {
            EXPECT_TRUE(journal_.Empty());
        }
        // The copy that was loaded is the one in the settings directory.
        ZonedTime r;
        // Test/Zone exists only in the small rules. With these loaded the label is TST; with the
        // shipped rules the name is unknown and the lookup falls back to local time, which is UTC
        // here. The returned pointer is the same in both cases, so the label has to decide.
        ASSERT_EQ(DateTime::TimeForZone(0, &r, "Test/Zone"), &r);
        EXPECT_STREQ(r.label, c.copied ? "UTC" : "TST");
        // Without this the next round's ClassInit would find rules already loaded and would not
        // read the new file.
        DateTime::ClassFini();
    }
}

TEST_F(DateTimeTest, InitCreatesMissingSettingsDirectoryWithParents) {
    fs::create_directories(defaults_);
    WriteFile(d_, kSmallRules);
    // None of the three levels exists, so creating only the last one would fail.
    settings_ = dir_ + "/a/b/c/";
    ASSERT_TRUE(DateTime::ClassInit(settings_.c_str(), defaults_.c_str()));
    EXPECT_EQ(ReadFile(settings_ + kZoneSpecFileName), kSmallRules);
}

// A missing default file is no error as long as the settings copy can be used. Time 0 is midnight
// UTC, and the +03:00:00 of the small rules makes it hour 3.
TEST_F(DateTimeTest, InitWithSettingsCopyOnlyWarnsAndLoads) {
    fs::create_directories(settings_);
    WriteFile(z_, kSmallRules);
    ASSERT_TRUE(DateTime::ClassInit(settings_.c_str(), defaults_.c_str()));
    EXPECT_TRUE(Journalled(
        JS_WARN, "No default zone file found at '" + d_ + "' -- using zone file at '" + z_ + "'"));
    ZonedTime r;
    ASSERT_EQ(DateTime::TimeForZone(0, &r, "Test/Zone"), &r);
    EXPECT_STREQ(r.label, "TST");
    EXPECT_EQ(r.tm.tm_hour, 3);
}

TEST_F(DateTimeTest, InitFailures) {
    enum Setup { kNeither, kSettingsUnderFile, kDefaultIsDir, kNewerDefaultIsDir, kZLoop, kDLoop };
    struct Case {
        const char* what;
        Setup setup;
        const char* message;  // CRIT entry; %Z, %D and %S stand for the paths
    };
    const Case kCases[] = {
        {"neither file", kNeither,
         "No zone file found at '%Z' nor was a default zone file found at '%D'"},
        {"settings directory cannot be created", kSettingsUnderFile,
         "Failed creating settings directory (%S)"},
        {"default cannot be copied", kDefaultIsDir,
         "Failed copying default zone file (%D) into settings (%Z)"},
        {"newer default cannot be copied", kNewerDefaultIsDir,
         "Failed copying latest default zone file (%D) into settings (%Z)"},
        {"settings copy without status", kZLoop, "Failed obtaining status of zone file (%Z)"},
        {"default without status", kDLoop, "Failed obtaining status of default zone file (%D)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case builds its files from nothing, since leftovers such as a link or a directory
        // in place of a file would change the path that ClassInit takes.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string settings = settings_;
        fs::create_directories(defaults_);
        switch (c.setup) {
            case kNeither:
                break;
            case kSettingsUnderFile:
                WriteFile(d_, kSmallRules);
                WriteFile(dir_ + "/file", "x");
                // A regular file stands where a parent directory is needed, so creating the
                // directory fails whatever the user's rights are, even for root.
                settings = dir_ + "/file/settings/";
                break;
            case kDefaultIsDir:
                // A directory under the file's name has a valid status, so the default counts as
                // present, but its content cannot be read as a file. That makes the copy itself
                // fail.
                fs::create_directories(d_);
                break;
            case kNewerDefaultIsDir:
                fs::create_directories(settings_);
                WriteFile(z_, kSmallRules);
                SetModificationTime(z_, 1600000000);
                fs::create_directories(d_);
                // Set last, because creating the directory stamps it with the current time.
                // 1700000000 is later than the copy's 1600000000, so a refresh is attempted.
                SetModificationTime(d_, 1700000000);
                break;
            case kZLoop:
                fs::create_directories(settings_);
                // A link to itself makes the status call fail with an error other than "no such
                // file". ClassInit has to report this instead of treating the file as missing and
                // copying over it.
                fs::create_symlink(z_, z_);
                WriteFile(d_, kSmallRules);
                break;
            case kDLoop:
                fs::create_directories(settings_);
                WriteFile(z_, kSmallRules);
                fs::create_symlink(d_, d_);
                break;
        }
        std::string m = c.message;
        const std::string z = settings + kZoneSpecFileName;
        for (auto [key, value] :
             {std::pair<std::string, std::string>{"%Z", z}, {"%D", d_}, {"%S", settings}}) {
            // Each message names only some of the paths, so a key that is not found is skipped.
            size_t at = m.find(key);
            if (at != std::string::npos) m.replace(at, 2, value);
        }
        journal_.Clear();
        EXPECT_FALSE(DateTime::ClassInit(settings.c_str(), defaults_.c_str()));
        EXPECT_FALSE(DateTime::IsLoaded());
        EXPECT_TRUE(Journalled(JS_CRIT, m)) << m;
        // A failed copy leaves neither a cut-off rules file nor its temporary.
        if (c.setup == kNewerDefaultIsDir) {
            EXPECT_EQ(ReadFile(z_), kSmallRules);
        }
        EXPECT_FALSE(fs::exists(z + ".tmp-vmt"));
        // The server does not start; finalising is still harmless.
        DateTime::ClassFini();
    }
}

TEST_F(DateTimeTest, MalformedRulesFileFailsWithoutDatabase) {
    // The header line with its newline is kept valid, so that each case fails because of its body.
    const std::string header =
        std::string(kSmallRules).substr(0, std::string(kSmallRules).find('\n') + 1);
    struct Case {
        const char* what;
        std::string body;
    };
    // The three parts of a rule are separated by semicolons, with the weekday second and the month
    // third: \"-1;7;3\" fails on weekday 7 and \"-1;0;13\" on month 13. The blank-line case begins
    // with a good record, which shows that one bad line rejects the whole file.
    const Case kCases[] = {
        {"too few fields", "\"Bad/Zone\",\"BST\",\"BST\"\n"},
        {"blank line", std::string(kSmallRules).substr(header.size()) + "\n"},
        {"offset not a number",
         "\"Bad/Zone\",\"B\",\"B\",\"\",\"\",\"+xx:00:00\",\"+00:00:00\",\"\",\"\",\"\","
         "\"+00:00:00\"\n"},
        {"empty offset",
         "\"Bad/Zone\",\"B\",\"B\",\"\",\"\",\"\",\"+00:00:00\",\"\",\"\",\"\",\"\"\n"},
        {"month 13 in a rule",
         "\"Bad/Zone\",\"B\",\"B\",\"BD\",\"BD\",\"+01:00:00\",\"+01:00:00\",\"-1;0;13\","
         "\"+02:00:00\",\"-1;0;10\",\"+03:00:00\"\n"},
        {"weekday 7 in a rule",
         "\"Bad/Zone\",\"B\",\"B\",\"BD\",\"BD\",\"+01:00:00\",\"+01:00:00\",\"-1;7;3\","
         "\"+02:00:00\",\"-1;0;10\",\"+03:00:00\"\n"},
        {"rule with two parts",
         "\"Bad/Zone\",\"B\",\"B\",\"BD\",\"BD\",\"+01:00:00\",\"+01:00:00\",\"-1;0\","
         "\"+02:00:00\",\"-1;0;10\",\"+03:00:00\"\n"},
        {"daylight saving without a start time",
         "\"Bad/Zone\",\"B\",\"B\",\"BD\",\"BD\",\"+01:00:00\",\"+01:00:00\",\"-1;0;3\","
         "\"\",\"-1;0;10\",\"+03:00:00\"\n"},
    };
    fs::create_directories(settings_);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        WriteFile(z_, header + c.body);
        journal_.Clear();
        EXPECT_FALSE(DateTime::ClassInit(settings_.c_str(), defaults_.c_str()));
        EXPECT_FALSE(DateTime::IsLoaded());
        // The file name is checked exactly, while the reason after the bracket is left open.
        EXPECT_TRUE(JournalledPrefix(JS_ERRO, "Error loading Zonespec file: " + z_ + " ("));
        // Without a database the server would not start; a caller still gets UTC.
        ZonedTime r;
        // Null is returned although the record is filled: the return value says that no rules were
        // loaded, the record still holds usable UTC. 3600 seconds after the epoch is hour 1.
        EXPECT_EQ(DateTime::TimeForZone(3600, &r, nullptr), nullptr);
        EXPECT_STREQ(r.label, "UTC");
        EXPECT_EQ(r.tm.tm_hour, 1);
    }
}

TEST_F(DateTimeTest, RulesFileThatIsADirectoryIsNotFound) {
    // The status call succeeds on a directory, so the failure only comes when the rules are
    // loaded, and it is reported as not found instead of as a loading error.
    fs::create_directories(z_);
    EXPECT_FALSE(DateTime::ClassInit(settings_.c_str(), defaults_.c_str()));
    EXPECT_TRUE(Journalled(JS_ERRO, "Zonespec file not found: " + z_));
    EXPECT_FALSE(DateTime::IsLoaded());
}

TEST_F(DateTimeTest, SecondInitAndUnbalancedFiniOnlyJournal) {
    LoadShipped();
    // Succeeds although the defaults directory passed here does not exist, because rules are
    // already loaded. Calls are not counted: the single ClassFini below unloads despite two calls
    // of ClassInit.
    EXPECT_TRUE(DateTime::ClassInit(settings_.c_str(), defaults_.c_str()));
    EXPECT_TRUE(Journalled(JS_WARN, "'sm_bClassInitDone' is already true"));
    EXPECT_TRUE(DateTime::IsLoaded());
    DateTime::ClassFini();
    EXPECT_FALSE(DateTime::IsLoaded());
    journal_.Clear();
    DateTime::ClassFini();
    EXPECT_TRUE(Journalled(JS_WARN, "'sm_bClassInitDone' is already false"));
}

// ---------------------------------------------------------------------------
// DateTime::TimeForZone

TEST_F(DateTimeTest, NoRecordOrNoDatabase) {
    EXPECT_EQ(DateTime::TimeForZone(0, nullptr, nullptr), nullptr);
    EXPECT_TRUE(Journalled(JS_ERRO, "No Output Buffer DateTime::TimeForZone"));

    ScopedTz tz("Asia/Kolkata");
    ZonedTime r;
    // Fills the record with a non-zero pattern, so that fields the lookup failed to write could
    // not pass by chance.
    memset(&r, 0x5a, sizeof r);
    const time_t t = Utc(2024, 7, 1, 10, 20, 30);
    // Without rules even a known zone name gives UTC, not local time. The local clock would show
    // 15:50 here, so hour 10 tells the two apart.
    EXPECT_EQ(DateTime::TimeForZone(t, &r, "Europe/Berlin"), nullptr);
    EXPECT_TRUE(Journalled(JS_WARN, "Required value missing for DateTime::TimeForZone"));
    EXPECT_STREQ(r.label, "UTC");
    EXPECT_EQ(r.tm.tm_hour, 10);
    EXPECT_EQ(r.tm.tm_min, 20);
    EXPECT_EQ(r.tm.tm_year, 124);
}

TEST_F(DateTimeTest, LocalTimeLabelsFollowTheMachineOffset) {
    struct Case {
        const char* tz;
        time_t t;
        const char* label;
        int hour, minute, isdst;
    };
    // The sign counts east of UTC as positive, so Etc/GMT+5, whose name counts the other way, is
    // labelled UTC-5:00. A zero offset gives plain UTC. On 27 October the clock in Berlin shows
    // the hour from 2 to 3 twice, and only label and isdst tell the two passes apart.
    const Case kCases[] = {
        {"UTC", Utc(2024, 7, 1, 12, 0, 0), "UTC", 12, 0, 0},
        {"Asia/Kolkata", Utc(2024, 1, 1, 12, 0, 0), "UTC+5:30", 17, 30, 0},
        {"Etc/GMT+5", Utc(2024, 1, 1, 12, 0, 0), "UTC-5:00", 7, 0, 0},
        {"America/St_Johns", Utc(2024, 1, 1, 12, 0, 0), "UTC-3:30", 8, 30, 0},
        {"America/St_Johns", Utc(2024, 7, 1, 12, 0, 0), "UTC-2:30", 9, 30, 1},
        // Europe/Berlin around both daylight-saving changes of 2024.
        {"Europe/Berlin", Utc(2024, 1, 15, 12, 0, 0), "UTC+1:00", 13, 0, 0},
        {"Europe/Berlin", Utc(2024, 3, 31, 0, 59, 59), "UTC+1:00", 1, 59, 0},
        {"Europe/Berlin", Utc(2024, 3, 31, 1, 0, 0), "UTC+2:00", 3, 0, 1},
        {"Europe/Berlin", Utc(2024, 10, 27, 0, 59, 59), "UTC+2:00", 2, 59, 1},
        {"Europe/Berlin", Utc(2024, 10, 27, 1, 0, 0), "UTC+1:00", 2, 0, 0},
    };
    LoadShipped();
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t));
        ScopedTz tz(c.tz);
        ZonedTime r;
        // A null zone is a request for local time, not a fault, so the record is returned and
        // nothing is journalled.
        ASSERT_EQ(DateTime::TimeForZone(c.t, &r, nullptr), &r);
        EXPECT_STREQ(r.label, c.label);
        EXPECT_EQ(r.tm.tm_hour, c.hour);
        EXPECT_EQ(r.tm.tm_min, c.minute);
        EXPECT_EQ(r.tm.tm_isdst, c.isdst);
    }
    EXPECT_TRUE(journal_.Empty());
}

TEST_F(DateTimeTest, NamedZonesGiveAbbreviationsAtEachChange) {
    struct Case {
        const char* zone;
        time_t t;
        const char* label;
        int mday, hour, minute, isdst;
    };
    // Named zones are labelled with an abbreviation, not an offset. The pairs one second apart lie
    // on both sides of a change: Cairo goes from 23:59:59 EEST back to 23:00 EET on the same day.
    // The day is checked because the offset can cross midnight, as 20:00 UTC on 1 July is 1:30 on
    // 2 July in Kolkata.
    const Case kCases[] = {
        {"Europe/Berlin", Utc(2024, 3, 31, 0, 59, 59), "CET", 31, 1, 59, 0},
        {"Europe/Berlin", Utc(2024, 3, 31, 1, 0, 0), "CEST", 31, 3, 0, 1},
        {"Europe/Berlin", Utc(2024, 10, 27, 0, 59, 59), "CEST", 27, 2, 59, 1},
        {"Europe/Berlin", Utc(2024, 10, 27, 1, 0, 0), "CET", 27, 2, 0, 0},
        {"Asia/Kolkata", Utc(2024, 7, 1, 20, 0, 0), "IST", 2, 1, 30, 0},
        {"America/New_York", Utc(2024, 3, 10, 7, 0, 0), "EDT", 10, 3, 0, 1},
        {"America/New_York", Utc(2024, 11, 3, 6, 0, 0), "EST", 3, 1, 0, 0},
        // Southern hemisphere: daylight saving across the turn of the year.
        {"Australia/Sydney", Utc(2024, 1, 15, 0, 0, 0), "AEDT", 15, 11, 0, 1},
        {"Australia/Sydney", Utc(2024, 7, 15, 0, 0, 0), "AEST", 15, 10, 0, 0},
        // Summer time counted as daylight saving, winter as standard time.
        {"Europe/Dublin", Utc(2024, 1, 15, 12, 0, 0), "GMT", 15, 12, 0, 0},
        {"Europe/Dublin", Utc(2024, 7, 15, 12, 0, 0), "IST", 15, 13, 0, 1},
        // Changes at local midnight: the hour before the end is standard time.
        {"Africa/Cairo", Utc(2026, 10, 29, 20, 59, 59), "EEST", 29, 23, 59, 1},
        {"Africa/Cairo", Utc(2026, 10, 29, 21, 0, 0), "EET", 29, 23, 0, 0},
        {"America/Santiago", Utc(2026, 4, 5, 2, 59, 59), "-03", 4, 23, 59, 1},
        {"America/Santiago", Utc(2026, 4, 5, 3, 0, 0), "-04", 4, 23, 0, 0},
    };
    LoadShipped();
    // With UTC as local time, a zone missing from the rules would show the label UTC and fail the
    // comparison.
    ScopedTz tz("UTC");
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.t));
        ZonedTime r;
        ASSERT_EQ(DateTime::TimeForZone(c.t, &r, c.zone), &r);
        EXPECT_STREQ(r.label, c.label);
        EXPECT_EQ(r.tm.tm_mday, c.mday);
        EXPECT_EQ(r.tm.tm_hour, c.hour);
        EXPECT_EQ(r.tm.tm_min, c.minute);
        EXPECT_EQ(r.tm.tm_isdst, c.isdst);
    }
    EXPECT_TRUE(journal_.Empty());
}

// The shipped rules give the same clock time and abbreviation as the
// system's own zone data, every hour of a year, for zones of each kind.
TEST_F(DateTimeTest, ShippedRulesAgreeWithSystemZoneData) {
    const char* const kZones[] = {"Europe/Berlin",  "America/New_York", "Australia/Sydney",
                                  "Europe/Dublin",  "Asia/Kolkata",     "America/Santiago",
                                  "Africa/Cairo",   "America/Nuuk",     "Australia/Lord_Howe",
                                  "Asia/Jerusalem", "Pacific/Auckland", "America/Sao_Paulo"};
    LoadShipped();
    const time_t from = Utc(2026, 1, 1, 0, 0, 0);
    const time_t to = Utc(2027, 1, 1, 0, 0, 0);
    for (const char* zone : kZones) {
        // localtime_r takes its zone from TZ, while TimeForZone is given the name, so both answer
        // for the same zone.
        ScopedTz tz(zone);
        int mismatches = 0;
        // Stops after three mismatches in a zone; one wrong rule could otherwise report thousands
        // of hours.
        for (time_t t = from; t < to && mismatches < 3; t += 3600) {
            ZonedTime r;
            struct tm sys;
            ASSERT_EQ(DateTime::TimeForZone(t, &r, zone), &r);
            ASSERT_NE(localtime_r(&t, &sys), nullptr);
            // Minutes count as well, since Lord Howe moves its clock by only half an hour. The
            // daylight-saving flag is not compared: zone data can mark Dublin's winter time as the
            // special period, where the shipped rules mark the summer.
            if (r.tm.tm_mday != sys.tm_mday || r.tm.tm_hour != sys.tm_hour ||
                r.tm.tm_min != sys.tm_min || strcmp(r.label, sys.tm_zone) != 0) {
                ++mismatches;
                ADD_FAILURE() << zone << " at " << t << ": " << r.tm.tm_hour << ":" << r.tm.tm_min
                              << " " << r.label << ", system " << sys.tm_hour << ":" << sys.tm_min
                              << " " << sys.tm_zone;
            }
        }
    }
}

TEST_F(DateTimeTest, UnknownZoneFallsBackToLocalTime) {
    struct Case {
        const char* zone;
        time_t t;
        int level;  // journal level in force
        bool journalled;
        const char* label;
    };
    const time_t summer = Utc(2024, 7, 1, 12, 0, 0);
    // The fallback shows the Kolkata time of the machine, so 12:00 UTC is labelled UTC+5:30 for
    // each unknown name. Names are compared with case, so europe/berlin is unknown too. The level
    // JL_ALW suppresses the warning but not the fallback. In the last row the label drops the 28
    // seconds of the offset.
    const Case kCases[] = {
        {"Mars/Olympus_Mons", summer, JL_NOR, true, "UTC+5:30"},
        {"Mars/Olympus_Mons", summer, JL_ALW, false, "UTC+5:30"},
        {"", summer, JL_NOR, true, "UTC+5:30"},
        {"europe/berlin", summer, JL_NOR, true, "UTC+5:30"},
        // A time the zone library cannot represent falls back the same way
        // (the year 1019 is in local mean time, 5:53:28 east).
        {"Europe/Berlin", time_t(400000000000LL), JL_NOR, true, "UTC+5:30"},
        {"Europe/Berlin", time_t(-30000000000LL), JL_NOR, true, "UTC+5:53"},
    };
    LoadShipped();
    ScopedTz tz("Asia/Kolkata");
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.t));
        g_journalLevel = c.level;
        journal_.Clear();
        ZonedTime r;
        struct tm local;
        // The expected clock time comes from the system, because the rows far from the present
        // have no simple value to write down.
        ASSERT_NE(localtime_r(&c.t, &local), nullptr);
        // With rules loaded the fallback still returns the record, unlike a lookup without rules,
        // which returns null.
        ASSERT_EQ(DateTime::TimeForZone(c.t, &r, c.zone), &r);
        EXPECT_STREQ(r.label, c.label);
        EXPECT_EQ(r.tm.tm_hour, local.tm_hour);
        EXPECT_EQ(r.tm.tm_year, local.tm_year);
        EXPECT_EQ(
            Journalled(JS_WARN, std::string("Zone ") + c.zone + " not found - using localtime"),
            c.journalled);
    }
}

TEST_F(DateTimeTest, ConcurrentCallersGetTheirOwnResults) {
    LoadShipped();
    // Set before the threads start and restored only after they are joined, since changing the
    // environment while other threads read it is not safe.
    ScopedTz tz("Europe/Berlin");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i, &failures] {
            const time_t base = Utc(2024, 1 + 3 * i, 10, 12, 0, 0);
            for (int k = 0; k < 2000; ++k) {
                // Two records are filled one after the other and compared afterwards, so a buffer
                // shared between calls or threads would show up.
                ZonedTime a, b;
                const time_t t = base + k * 60;
                // Kolkata is 5:30 ahead of UTC and Berlin a whole number of hours, so their
                // minutes always differ by 30. At 12:00 UTC Kolkata shows 17:30, and (30 + 30) %
                // 60 gives the 0 of Berlin. This holds in winter and summer alike.
                if (!DateTime::TimeForZone(t, &a, "Asia/Kolkata") ||
                    !DateTime::TimeForZone(t, &b, nullptr) || strcmp(a.label, "IST") != 0 ||
                    (a.tm.tm_min + 30) % 60 != b.tm.tm_min % 60)
                    ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(DateUnits, NamesMapExactly) {
    struct Case {
        const char* name;
        int index;
    };
    // Names must match in full and in case; other text and null give -1 instead of an index.
    const Case kCases[] = {{"hour", DU_HOUR},   {"day", DU_DAY},   {"week", DU_WEEK},
                           {"month", DU_MONTH}, {"year", DU_YEAR}, {"Day", -1},
                           {"days", -1},        {"", -1},          {nullptr, -1}};
    for (const Case& c : kCases)
        EXPECT_EQ(DateUnitFromName(c.name), c.index) << (c.name ? c.name : "(null)");
    // Ties the order of the name table to the numbering of the units, so an entry added to one of
    // them alone is noticed.
    for (int i = 0; i < kDateUnitCount; ++i) EXPECT_EQ(DateUnitFromName(g_dateUnitNames[i]), i);
}

}  // namespace
