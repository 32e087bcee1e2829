// Filter time ranges under a time zone with daylight saving: relative
// units around both changes, weeks from Sunday, and the fixed limits.
#include "reports/mg_filter_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"

namespace {

// Seconds since 1970 of a UTC date.
int64_t Utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    struct tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ the fixture has set, so the expected values never
    // pass through the local time rules being tested.
    return int64_t(timegm(&t));
}

// Runs each test in Berlin time and puts the former TZ back afterwards, because the environment
// belongs to the whole process and would leak into other tests.
class FilterTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // The text is copied before setenv, which may invalidate the pointer getenv returned. The
        // flag is kept apart from the text because an unset TZ and an empty one are different
        // settings.
        if (tz) m_savedTz = tz;
        m_hadTz = tz != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library take up the new TZ; localtime_r is not required to do so by itself.
        tzset();
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A definition from settings text.
    static CfgNode* Definition(const std::string& text) {
        // The caller owns the tree and frees it with CfgNode::DeleteNode. A failed parse is
        // reported with EXPECT because ASSERT needs a function that returns void.
        CfgNode* node = new CfgNode("definition", "");
        EXPECT_TRUE(CreateTreeFromBuffer(node, text.c_str(), text.size())) << text;
        return node;
    }

    std::string m_savedTz;
    bool m_hadTz = false;
};

TEST_F(FilterTimeTest, RelativeUnitsFollowTheLocalCalendarAcrossDaylightSaving) {
    // Berlin: CET (+1) to CEST (+2) on 2026-03-29 at 02:00 local, back on
    // 2026-10-25 at 03:00 local.
    constexpr int64_t kLongAgo = 0, kFarAhead = int64_t(1) << 40;
    // All times are UTC seconds and the end is inclusive. For example, on March 30 "yesterday"
    // runs from March 29 00:00 CET, 23:00 UTC the day before, to 23:59:59 CEST, 21:59:59 UTC: a
    // day of 23 hours. The October day has 25. Without end_relative the end becomes now.
    struct Case {
        const char* what;
        const char* definition;
        int64_t now;
        int64_t start, end;
    } cases[] = {
        {"yesterday, the day the clocks went forward",
         "relative_unit = \"day\"\nstart_relative = \"1\"\nend_relative = \"0\"\n",
         Utc(2026, 3, 30, 8), Utc(2026, 3, 28, 23), Utc(2026, 3, 29, 21, 59, 59)},
        {"yesterday, the day the clocks went back",
         "relative_unit = \"day\"\nstart_relative = \"1\"\nend_relative = \"0\"\n",
         Utc(2026, 10, 26, 8), Utc(2026, 10, 24, 22), Utc(2026, 10, 25, 22, 59, 59)},
        {"this week from Sunday, after the change",
         "relative_unit = \"week\"\n", Utc(2026, 4, 1, 10), Utc(2026, 3, 28, 23), Utc(2026, 4, 1, 10)},
        {"last week, the change inside the current one",
         "relative_unit = \"week\"\nstart_relative = \"1\"\nend_relative = \"0\"\n",
         Utc(2026, 4, 1, 10), Utc(2026, 3, 21, 23), Utc(2026, 3, 28, 22, 59, 59)},
        {"two weeks back over the autumn change",
         "relative_unit = \"week\"\nstart_relative = \"2\"\nend_relative = \"0\"\n",
         Utc(2026, 11, 4, 10), Utc(2026, 10, 17, 22), Utc(2026, 10, 31, 22, 59, 59)},
        {"on a Sunday the week starts that midnight",
         "relative_unit = \"week\"\n", Utc(2026, 3, 29, 20), Utc(2026, 3, 28, 23), Utc(2026, 3, 29, 20)},
        {"hours are real hours back over the change",
         "relative_unit = \"hour\"\nstart_relative = \"2\"\nend_relative = \"0\"\n",
         Utc(2026, 3, 29, 1, 30), Utc(2026, 3, 28, 23), Utc(2026, 3, 29, 0, 59, 59)},
        {"last month, ending after the change",
         "relative_unit = \"month\"\nstart_relative = \"1\"\nend_relative = \"0\"\n",
         Utc(2026, 4, 15, 10), Utc(2026, 2, 28, 23), Utc(2026, 3, 31, 21, 59, 59)},
        {"this year from January 1",
         "relative_unit = \"year\"\n", Utc(2026, 7, 1, 10), Utc(2025, 12, 31, 23), Utc(2026, 7, 1, 10)},
        {"an unknown unit starts now", "relative_unit = \"fortnight\"\n",
         Utc(2026, 7, 1, 10), Utc(2026, 7, 1, 10), Utc(2026, 7, 1, 10)},
        {"units are exact lower case", "relative_unit = \"Day\"\n",
         Utc(2026, 7, 1, 10), Utc(2026, 7, 1, 10), Utc(2026, 7, 1, 10)},
        {"a negative start_relative changes nothing",
         "relative_unit = \"day\"\nstart_relative = \"-1\"\n", Utc(2026, 7, 1, 10), kLongAgo, kFarAhead},
        {"an end_relative below -1 keeps the end",
         "relative_unit = \"day\"\nend_relative = \"-2\"\n", Utc(2026, 7, 1, 10), Utc(2026, 6, 30, 22), kFarAhead},
    };
    for (const Case& c : cases) {
        CfgNode* definition = Definition(c.definition);
        // The limits start far outside every case, so a limit the call leaves alone shows up as 0
        // or 2^40. That is how the negative start_relative and the end_relative of -2 are told
        // from a computed time.
        int64_t start = kLongAgo, end = kFarAhead;
        ApplyFilterTimeRange(definition, c.now, &start, &end);
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
        CfgNode::DeleteNode(&definition);
    }
}

TEST_F(FilterTimeTest, AHugeStepBackReachesBeforeEveryHourInsteadOfWrapping) {
    // A request may name any count: one that does not fit the date's int
    // fields once wrapped round to a step of a unit or none, and one of
    // hours overflowed the seconds.
    const int64_t now = Utc(2026, 7, 1, 10);
    // The counts are picked by what 32 bits would make of them: 4294967296 becomes 0, 4294967297
    // becomes 1 and 2147483648 becomes the lowest int. The hour count fits 64 bits but not once
    // multiplied by 3600.
    const struct {
        const char* unit;
        const char* back;
    } cases[] = {
        {"hour", "9223372036854775807"}, {"day", "4294967296"},  {"week", "2147483648"},
        {"month", "4294967297"},         {"year", "4294967297"}, {"year", "2147483648"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.unit) + " " + c.back;
        CfgNode* definition = Definition("relative_unit = \"" + std::string(c.unit) +
                                         "\"\nstart_relative = \"" + c.back + "\"\n");
        // The start is expected to stay at this 0, since a step that large lands before it and a
        // relative start only moves the limit later.
        int64_t start = 0, end = int64_t(1) << 40;
        ApplyFilterTimeRange(definition, now, &start, &end);
        EXPECT_EQ(start, 0) << what;
        EXPECT_EQ(end, now) << what;
        CfgNode::DeleteNode(&definition);
    }
}

TEST_F(FilterTimeTest, FixedLimitsOnlyNarrowAndTheRelativeStartNeverWidens) {
    const int64_t now = Utc(2026, 7, 1, 10);
    struct Case {
        const char* what;
        // A std::string rather than a literal, because the last case builds its text from now.
        std::string definition;
        int64_t start, end;
    } cases[] = {
        {"limits narrow", "start = \"1000\"\nend = \"5000\"\n", 1000, 5000},
        {"wider limits change nothing", "start = \"10\"\nend = \"99999\"\n", 500, 9000},
        {"a start after the end stays so", "start = \"8000\"\nend = \"600\"\n", 8000, 600},
        {"a later start is kept, the end becomes now",
         "start = \"" + std::to_string(now - 60) + "\"\nrelative_unit = \"day\"\nstart_relative = \"3\"\n",
         now - 60, now},
    };
    for (const Case& c : cases) {
        CfgNode* definition = Definition(c.definition);
        // Each case narrows 500 to 9000. A start of 10 or an end of 99999 lies outside and is
        // ignored, while 8000 and 600 both lie inside and are taken without being swapped. The
        // relative case differs: its end becomes now, far above 9000, so a relative end replaces
        // the limit instead of narrowing it.
        int64_t start = 500, end = 9000;
        ApplyFilterTimeRange(definition, now, &start, &end);
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
        CfgNode::DeleteNode(&definition);
    }
}

}  // namespace
