/*
 * Checks the log timestamp parsers, the local UTC offset and the pinning of the process's time
 * zone. The parsers take a correction in seconds that is added to the result, and the offset
 * function supplies the one that makes UTC fields come out right in any zone. All of this depends
 * on TZ, which belongs to the whole process, so each test runs in a fixture that starts in UTC and
 * puts the old value back. Expected instants come from timegm, which ignores TZ.
 */
#include "core/mg_utility.h"
#include "core/mg_xplat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Changing the variable alone is not enough: tzset makes the C library take over the new zone.
void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// The UTC seconds of a calendar time, worked out apart from the parsers.
time_t Utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm t;
    memset(&t, 0, sizeof(t));
    // struct tm counts years from 1900 and months from 0, so October 2000 is stored as 100 and 9.
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// Saves TZ before each test and restores it afterwards, so a zone set in one test cannot reach the
// next.
class TimeParsers : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        hadZone_ = old != nullptr;
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after setenv changes the variable.
        if (hadZone_) oldZone_ = old;
        SetZone("UTC");
    }
    void TearDown() override {
        if (hadZone_)
            SetZone(oldZone_.c_str());
        else {
            unsetenv("TZ");
            tzset();
        }
    }
    // Kept apart from the text because an unset TZ and an empty one mean different things to the C
    // library.
    bool hadZone_ = false;
    std::string oldZone_;
};

TEST_F(TimeParsers, ReadFieldsAndApplyCorrectionAndZone) {
    const time_t base = Utc(2000, 10, 10, 13, 55, 36);
    struct Case {
        const char* what;
        time_t got;
        time_t expected;
    };
    // A zone east of UTC is subtracted and one west is added: -05:30 gives 5 * 3600 + 30 * 60 =
    // 19800 seconds more. The sign covers the minutes too, so "-0130" adds 5400. Month names are
    // case-sensitive, and the unknown "oct" falls back to January.
    const Case kCases[] = {
        {"w3c", ParseW3CDateTime("2000-10-10", "13:55:36", 0), base},
        {"w3c corrected", ParseW3CDateTime("2000-10-10", "13:55:36", -60), base - 60},
        {"w3c short fields", ParseW3CDateTime("2000-1-2", "3:4:5", 0), Utc(2000, 1, 2, 3, 4, 5)},
        {"iso Z", ParseIso8601DateTime("2000-10-10T13:55:36Z", 5), base + 5},
        {"iso +02:00", ParseIso8601DateTime("2000-10-10T13:55:36+02:00", 0), base - 7200},
        {"iso -05:30", ParseIso8601DateTime("2000-10-10T13:55:36-05:30", 0), base + 19800},
        {"numeric clf", ParseNumericClfDateTime("[10/10/2000:13:55:36", 0), base},
        {"clf -0700", ParseClfDateTime("[10/Oct/2000:13:55:36 -0700", 0), base + 25200},
        {"clf +0130", ParseClfDateTime("[10/Oct/2000:13:55:36 +0130", 0), base - 5400},
        {"clf -0130", ParseClfDateTime("[10/Oct/2000:13:55:36 -0130", 0), base + 5400},
        {"clf corrected", ParseClfDateTime("[10/Oct/2000:13:55:36 +0000", 100), base + 100},
        {"clf lower-case month", ParseClfDateTime("[10/oct/2000:13:55:36 +0000", 0),
         Utc(2000, 1, 10, 13, 55, 36)},
        // No range test: mktime carries the 13th month into the next year.
        {"w3c month 13", ParseW3CDateTime("2000-13-01", "00:00:00", 0), Utc(2001, 1, 1, 0, 0, 0)},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST_F(TimeParsers, MonthNames) {
    const char* kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int month = 1; month <= 12; ++month) {
        std::string text = std::string("[01/") + kNames[month - 1] + "/2014:00:00:00 +0000";
        EXPECT_EQ(ParseClfDateTime(text.c_str(), 0), Utc(2014, month, 1, 0, 0, 0)) << text;
    }
    // An unknown month name is not a failure: it is read as January.
    EXPECT_EQ(ParseClfDateTime("[01/Xyz/2014:00:00:00 +0000", 0), Utc(2014, 1, 1, 0, 0, 0));
}

TEST_F(TimeParsers, FailuresGiveZero) {
    struct Case {
        const char* what;
        time_t got;
    };
    // Each call that gets past its null check passes a correction of 10, so a result of 0 also
    // proves that the correction is not added to a failed parse.
    const Case kCases[] = {
        {"w3c null date", ParseW3CDateTime(nullptr, "00:00:00", 10)},
        {"w3c null time", ParseW3CDateTime("2000-01-01", nullptr, 10)},
        {"w3c bad date", ParseW3CDateTime("2000/01/01", "00:00:00", 10)},
        {"w3c bad time", ParseW3CDateTime("2000-01-01", "00-00-00", 10)},
        {"iso no zone", ParseIso8601DateTime("2014-03-01T10:00:00", 10)},
        {"iso other sign", ParseIso8601DateTime("2014-03-01T10:00:00x02:00", 10)},
        {"iso short Z", ParseIso8601DateTime("2014-03-01Z", 10)},
        {"iso empty", ParseIso8601DateTime("", 10)},
        {"iso null", ParseIso8601DateTime(nullptr, 10)},
        {"numeric clf short", ParseNumericClfDateTime("[10/10/2000", 10)},
        {"numeric clf empty", ParseNumericClfDateTime("", 10)},
        {"numeric clf null", ParseNumericClfDateTime(nullptr, 10)},
        {"clf no zone", ParseClfDateTime("[10/Oct/2000:13:55:36", 10)},
        {"clf empty", ParseClfDateTime("", 10)},
        {"clf null", ParseClfDateTime(nullptr, 10)},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.got, 0) << c.what;
    // An absurd zone is read without overflow.
    EXPECT_NE(ParseClfDateTime("[10/Oct/2000:13:55:36 2147483647", 0), 0);
    // The smallest int has no positive counterpart, so simply negating it as an int would
    // overflow.
    EXPECT_NE(ParseClfDateTime("[10/Oct/2000:13:55:36 -2147483648", 0), 0);
}

TEST_F(TimeParsers, IsoZoneOffsetAgainstZ) {
    // Both sides carry the same correction of 30, so the difference is the zone's two hours alone.
    EXPECT_EQ(ParseIso8601DateTime("2014-03-01T10:00:00+02:00", 30),
              ParseIso8601DateTime("2014-03-01T10:00:00Z", 30) - 7200);
}

TEST_F(TimeParsers, LocalOffsetCorrectsUtcFieldsAllYear) {
    struct Zone {
        const char* tz;
        int standardOffset;
    };
    // Offsets are seconds east of UTC without daylight saving, so New York is -5 hours even if the
    // test runs in July.
    const Zone kZones[] = {
        {"UTC", 0}, {"Europe/Berlin", 3600}, {"America/New_York", -18000},
        {"Asia/Kolkata", 19800},
    };
    for (const auto& z : kZones) {
        SetZone(z.tz);
        // Local standard time, whatever the season today.
        EXPECT_EQ(GetLocalUtcOffset(), z.standardOffset) << z.tz;
        // UTC fields plus the offset give the true time in winter and summer.
        EXPECT_EQ(ParseW3CDateTime("2020-01-15", "12:00:00", GetLocalUtcOffset()),
                  Utc(2020, 1, 15, 12, 0, 0))
            << z.tz;
        // In Berlin, 12:00 read as standard time is 11:00 UTC, and the offset of 3600 brings it
        // back to 12:00. Reading the fields as summer time would give 10:00 UTC and leave the
        // result an hour short.
        EXPECT_EQ(ParseW3CDateTime("2020-07-15", "12:00:00", GetLocalUtcOffset()),
                  Utc(2020, 7, 15, 12, 0, 0))
            << z.tz;
        EXPECT_EQ(ParseClfDateTime("[15/Jul/2020:14:00:00 +0200", GetLocalUtcOffset()),
                  Utc(2020, 7, 15, 12, 0, 0))
            << z.tz;
    }
}

// The local time of each instant as the C library breaks it down, with the
// zone's offset and name.
std::vector<std::string> LocalTimes(const std::vector<time_t>& instants) {
    std::vector<std::string> texts;
    for (time_t t : instants) {
        struct tm local;
        // localtime_r is not required to look at TZ again, so the zone state must already be
        // current here.
        localtime_r(&t, &local);
        char text[96];
        strftime(text, sizeof(text), "%F %T", &local);
        // The offset and the zone's name are included so that two zones that merely show the same
        // clock time do not compare equal.
        texts.push_back(std::string(text) + " " + std::to_string(local.tm_gmtoff) + " " +
                        local.tm_zone);
    }
    return texts;
}

// Pinning leaves local times as the unset TZ gave them, and as the zone that
// /etc/localtime links to gives them; an explicit TZ, even an empty one
// (which the C library reads as UTC), is kept.
TEST_F(TimeParsers, PinnedZoneGivesTheLocalTimesOfAnUnsetOne) {
    // Besides winter and summer, these include half an hour after the European change to summer
    // time in March 2024 and the last second before the change back in October 2030.
    const std::vector<time_t> instants = {Utc(2024, 1, 15, 12, 0, 0), Utc(2024, 7, 15, 12, 0, 0),
                                          Utc(2024, 3, 31, 1, 30, 0), Utc(2030, 10, 27, 0, 59, 59)};
    unsetenv("TZ");
    tzset();
    // Taken before pinning, since afterwards TZ is set and the unset behaviour can no longer be
    // observed.
    const std::vector<std::string> unset = LocalTimes(instants);

    MgxSystem_PinLocalTimeZone();
    ASSERT_STREQ(getenv("TZ"), ":/etc/localtime");
    EXPECT_EQ(LocalTimes(instants), unset);

    char target[512];
    // readlink adds no terminator, so one byte is held back for it. If /etc/localtime is not a
    // link, n is negative and this comparison is skipped.
    ssize_t n = readlink("/etc/localtime", target, sizeof(target) - 1);
    const char* kZoneDirectory = "/usr/share/zoneinfo/";
    if (n > 0 && strncmp(target, kZoneDirectory, strlen(kZoneDirectory)) == 0) {
        target[n] = '\0';
        // What follows the directory prefix is a zone name such as "Europe/Berlin", which is a
        // valid TZ value.
        SetZone(target + strlen(kZoneDirectory));
        EXPECT_EQ(LocalTimes(instants), unset) << "TZ=" << target + strlen(kZoneDirectory);
    }

    for (const char* zone : {"Europe/Berlin", ""}) {
        SetZone(zone);
        const std::vector<std::string> explicitZone = LocalTimes(instants);
        MgxSystem_PinLocalTimeZone();
        EXPECT_STREQ(getenv("TZ"), zone);
        EXPECT_EQ(LocalTimes(instants), explicitZone) << "TZ=\"" << zone << "\"";
    }
}

// Readers of several sources take the offset at once. Started as the server
// starts, with TZ unset and then pinned, they all get the same offset, and
// the C library's zone state is never rebuilt under another thread.
TEST_F(TimeParsers, LocalOffsetFromSeveralThreadsAtOnce) {
    unsetenv("TZ");
    MgxSystem_PinLocalTimeZone();
    // Taken on this thread before the others start, so it is a reference free of any concurrent
    // call.
    const int expected = GetLocalUtcOffset();
    constexpr int kThreads = 4;
    // Each thread writes only its own element, so no lock is needed, and the elements are read
    // only after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&mismatches, expected, t] {
            for (int i = 0; i < 200; ++i)
                if (GetLocalUtcOffset() != expected) ++mismatches[t];
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
