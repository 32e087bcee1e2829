// The schedule calendar's stand-in: the stored next run time, the start
// time, and the frequency types it knows, with their refusals.
#include "services/mg_schedule.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "settings/mg_cfg_node.h"
#include "support/journal_capture.h"

namespace {

// Minute 30 of an hour, in UTC (the calendar works in local time).
constexpr int64_t kNow = 1700000000 / 3600 * 3600 + 1800;

class ScopedUtc {
public:
    ScopedUtc() {
        const char* tz = getenv("TZ");
        m_had = tz != nullptr;
        if (m_had) m_saved = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~ScopedUtc() {
        if (m_had)
            setenv("TZ", m_saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_had = false;
    std::string m_saved;
};

TEST(ScheduleCalendar, NextRunTimes) {
    ScopedUtc utc;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> children;  // path, value
        int64_t expected;
        const char* message;  // journalled, with the event name "event"
    };
    const std::string later = std::to_string(kNow + 5);
    const std::string earlier = std::to_string(kNow - 7200 - 60);
    const std::string startMs = std::to_string((kNow + 90) * 1000);
    const Case kCases[] = {
        {"stored ahead", {{"next_run_time", later.c_str()}, {"frequency.type", "hour"}},
         kNow + 5, nullptr},
        {"stored 0", {{"next_run_time", "0"}, {"frequency.type", "hour"}}, 0, nullptr},
        {"stored past, hourly",
         {{"next_run_time", earlier.c_str()}, {"frequency.type", "hour"},
          {"frequency.every", "1"}},
         kNow - 60 + 3600, nullptr},
        {"every 2 hours", {{"frequency.type", "hour"}, {"frequency.every", "2"}}, kNow + 7200,
         nullptr},
        {"every 15 minutes", {{"frequency.type", "minute"}, {"frequency.every", "15"}},
         kNow + 900, nullptr},
        {"start 1 is now", {{"frequency.type", "hour"}, {"frequency.start", "1"}}, kNow, nullptr},
        {"start in ms", {{"frequency.type", "once"}, {"frequency.start", startMs.c_str()}},
         kNow + 90, nullptr},
        {"start past", {{"frequency.type", "minute"}, {"frequency.every", "60"},
                        {"frequency.start", earlier.c_str()}},
         kNow - 60 + 3600, nullptr},
        {"listed minutes, later this hour",
         {{"frequency.type", "hour"}, {"frequency.minute.0", "45"}, {"frequency.minute.1", "5"}},
         kNow + 15 * 60, nullptr},
        {"listed minutes, next hour",
         {{"frequency.type", "hour"}, {"frequency.minute.0", "15"}, {"frequency.minute.1", "5"}},
         kNow + 35 * 60, nullptr},
        {"once, past", {{"frequency.type", "once"}}, 0, nullptr},
        {"no frequency", {{"next_run_time", "12"}}, 0,
         "Event 'event' is missing the 'frequency' node"},
        {"no type", {{"frequency.every", "1"}}, 0,
         "Event 'event' is missing the 'frequency.type' node"},
        {"bad start", {{"frequency.type", "hour"}, {"frequency.start", "x"}}, 0,
         "Event 'event' contains an invalid 'frequency.start' time"},
        {"minutes without every", {{"frequency.type", "minute"}}, 0,
         "Event 'event' (scheduled every 'n' minutes) is missing the 'every' node"},
        {"every 0 hours", {{"frequency.type", "hour"}, {"frequency.every", "0"}}, 0,
         "Event 'event' (scheduled every 'n' hours) has an invalid 'every' node"},
        {"hour without minutes", {{"frequency.type", "hour"}}, 0,
         "Hourly scheduled event 'event' is missing the 'minute' node"},
        {"negative minute", {{"frequency.type", "hour"}, {"frequency.minute.0", "-5"}}, 0,
         "Hourly scheduled event 'event' has an invalid 'minute' child node"},
        {"minute past the hour", {{"frequency.type", "hour"}, {"frequency.minute.0", "75"}}, 0,
         "Hourly scheduled event 'event' has an invalid 'minute' child node"},
        {"weekly (not in the stand-in)", {{"frequency.type", "dayOfWeek"}}, 0,
         "Event 'event' contains an unrecognized/unimplemented 'frequency.type' value "
         "(dayOfWeek)"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CfgNode event("event", "");
        for (const auto& [path, value] : c.children) ASSERT_TRUE(event.SetChildValue(path, value));
        JournalCapture journal(JL_DEB);
        EXPECT_EQ(Scheduler::GetNextRunTime(&event, kNow), c.expected);
        if (c.message) {
            EXPECT_TRUE(journal.Find(c.message).has_value()) << journal.All();
        } else {
            EXPECT_TRUE(journal.Empty()) << journal.All();
        }
    }
    // A start in milliseconds is written back in seconds.
    CfgNode event("event", "");
    ASSERT_TRUE(event.SetChildValue("frequency.type", "once"));
    ASSERT_TRUE(event.SetChildValue("frequency.start", startMs.c_str()));
    Scheduler::GetNextRunTime(&event, kNow);
    EXPECT_EQ(event.FindPath("frequency.start", false)->Value(), std::to_string(kNow + 90));
}

}  // namespace
