// The schedule calendar: every frequency form, its refusals, and its
// local-time arithmetic under UTC and a zone with daylight saving (the
// expected daylight-saving values are glibc's).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <utility>
#include <vector>

#include "services/mg_schedule.h"
#include "settings/mg_cfg_node.h"
#include "support/journal_capture.h"

namespace {

// Pins the process's time zone and runs tables of schedule settings through
// Scheduler::GetNextRunTime, checking the returned time and the journalled text. A table row
// becomes a fresh event tree with a stored next run time and a frequency node; the call gets a
// supplied "now", so the real clock plays no part. Time texts are turned into seconds, and results
// back into text, in the zone pinned at that moment, so the zone has to be set before a time is
// converted. TZ is state of the whole process, which is why ScopedZone puts the former value back
// when it goes out of scope.
class ScopedZone {
public:
    // Saves what TZ held, then switches to the given zone. The zone stays in force until the
    // object is destroyed, so it has to be a named local and not a temporary.
    explicit ScopedZone(const char* zone) {
        // getenv points into the environment, and the setenv below may replace that string, so the
        // value is copied into m_saved first.
        const char* tz = getenv("TZ");
        m_had = tz != nullptr;
        if (m_had) m_saved = tz;
        setenv("TZ", zone, 1);
        // localtime_r is not required to look at TZ again by itself; tzset makes the C library
        // take up the new rules now.
        tzset();
    }
    // Tells a TZ that was unset from one that was set to an empty text: the first is removed
    // again, the second is written back as it was.
    ~ScopedZone() {
        if (m_had)
            setenv("TZ", m_saved.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this the C library could go on using the pinned zone's rules after the variable
        // has been restored.
        tzset();
    }

private:
    // Whether TZ existed at all; m_saved alone could not show it, being empty both for an unset
    // and for an empty variable.
    bool m_had = false;
    // An owned copy, valid after the environment string it came from has been replaced.
    std::string m_saved;
};

// "YYYY-MM-DD HH:MM:SS" in local time, or with a final "Z" in UTC.
int64_t At(const std::string& text) {
    // strptime fills in just the fields its format names, so the rest must start at zero.
    tm t{};
    // A final "Z" is left unread by this format, which is not an error: strptime returns a pointer
    // to it. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t), nullptr) << text;
    // timegm ignores the pinned zone. The "Z" form is needed where a local text is ambiguous: in
    // Berlin 02:30 on 27 October 2024 is both 00:30Z and 01:30Z.
    if (text.back() == 'Z') return int64_t(timegm(&t));
    // Minus one lets mktime find out whether summer time applies. Left at 0, a Berlin summer time
    // such as 2024-07-01 10:00 would be read as standard time and come out an hour late.
    t.tm_isdst = -1;
    return int64_t(mktime(&t));
}

// Renders a time for comparison and for failure messages. The zone abbreviation is part of the
// text, so the two 02:30 instances of the autumn day differ as CEST and CET instead of comparing
// equal.
std::string Local(int64_t t) {
    // 0 is the scheduler's "no next run", so it stays apart from dates and does not show up as a
    // day in 1970.
    if (t == 0) return "0";
    time_t value = time_t(t);
    tm local{};
    localtime_r(&value, &local);
    char text[64];
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %Z", &local);
    return text;
}

using Children = std::vector<std::pair<const char*, const char*>>;

// One row of a table. The reference has three states: null leaves next_run_time out of the event,
// "0" stores a literal zero (no more runs), and a time text is converted in the pinned zone. A
// null message is a check too: nothing may be journalled.
struct Case {
    const char* name;
    const char* reference;  // stored next_run_time (a time text, "0", or null: none)
    const char* now;
    Children frequency;     // children below "frequency"
    const char* expected;   // a time text, or null for 0
    const char* message;    // journalled for the event "event", or null for none
};

// Builds an event from each row, asks for its next run and compares time and journal. It returns
// void because the ASSERT macros inside need that; a failed one leaves the function, so the rows
// after it are not run.
void RunCases(const char* zone, const std::vector<Case>& cases) {
    // Must come before the first At or Local below, since both read the zone in force. It ends
    // with this function, so a caller that goes on afterwards has to pin its own zone.
    ScopedZone pinned(zone);
    for (const Case& c : cases) {
        // Zone and row name are added to the failures, as all rows share the same assertion lines.
        SCOPED_TRACE(std::string(zone) + ": " + c.name);
        CfgNode event("event", "");
        if (c.reference) {
            // "0" is passed through as it stands, because At expects a full date and time and
            // would report a parse failure.
            const std::string stored =
                std::string(c.reference) == "0" ? "0" : std::to_string(At(c.reference));
            ASSERT_TRUE(event.SetChildValue("next_run_time", stored.c_str()));
        }
        // Added for every row, even one that is settled by the stored time alone. A row therefore
        // cannot describe an event without a frequency node; that case is tested separately.
        CfgNode* frequency = event.AddNode("frequency", "");
        // The paths may be dotted: "minute.a" makes a "minute" node with a child "a". In the list
        // nodes the values count and the child names are free, as the rows with "a" and "b" show.
        for (const auto& [path, value] : c.frequency) ASSERT_TRUE(frequency->SetChildValue(path, value));
        // Started once the event is built, so that it holds what the scheduler call journals and
        // not lines from the set-up.
        JournalCapture journal(JL_DEB);
        const int64_t next = Scheduler::GetNextRunTime(&event, At(c.now));
        // Compared as text, so that a mismatch prints two readable local times instead of two
        // large numbers. A null expectation becomes 0, the result for a refusal or for no further
        // run.
        EXPECT_EQ(Local(next), Local(c.expected ? At(c.expected) : 0));
        if (c.message) {
            EXPECT_TRUE(journal.Find(c.message).has_value()) << journal.All();
        } else {
            // A successful result must also be a silent one, so a stray message fails the row even
            // when the time is right.
            EXPECT_TRUE(journal.Empty()) << journal.All();
        }
    }
}

// The forms in a zone without daylight saving.
TEST(ScheduleCalendar, FrequencyFormsInUtc) {
    // Interval rows step from the reference until they reach now: every 15 minutes from 10:00 with
    // now 10:31:10 gives 10:45, and a slot equal to now counts. Every 3 days from 2023-05-01 lands
    // on 2024-05-01 08:00 after 366 days, which has passed at 10:00, so the answer is 4 May.
    // Fixed-time rows take the first slot after the reference even if it lies before now: from 28
    // April 02:10 it is 29 April, though now is 1 May. They keep the reference's seconds: 10:30:20
    // leads to 11:00:20.
    const std::vector<Case> cases = {
        // The stored next run time and frequency.start.
        {"stored ahead is kept", "2024-05-01 10:00:05", "2024-05-01 10:00:00",
         {{"type", "minute"}, {"every", "15"}}, "2024-05-01 10:00:05", nullptr},
        {"stored 0 runs no more", "0", "2024-05-01 10:00:00", {{"type", "minute"}, {"every", "1"}},
         nullptr, nullptr},
        {"stored equal to now gives the next slot", "2024-05-01 10:00:00", "2024-05-01 10:00:00",
         {{"type", "minute"}, {"every", "15"}}, "2024-05-01 10:15:00", nullptr},
        {"start 1 is now", nullptr, "2024-05-01 10:00:00", {{"type", "once"}, {"start", "1"}},
         "2024-05-01 10:00:00", nullptr},
        {"start ahead is returned", nullptr, "2024-05-01 10:00:00",
         {{"type", "day"}, {"start", "1714557600"}}, "2024-05-01 10:00:00", nullptr},
        {"start past is the reference", nullptr, "2024-05-01 10:31:10",
         {{"type", "minute"}, {"every", "15"}, {"start", "1714557600"}}, "2024-05-01 10:45:00",
         nullptr},
        {"start 0", nullptr, "2024-05-01 10:00:00", {{"type", "once"}, {"start", "0"}}, nullptr,
         "Event 'event' contains an invalid 'frequency.start' time"},
        {"start negative", nullptr, "2024-05-01 10:00:00", {{"type", "once"}, {"start", "-5"}},
         nullptr, "Event 'event' contains an invalid 'frequency.start' time"},
        {"start no number", nullptr, "2024-05-01 10:00:00", {{"type", "once"}, {"start", "x"}},
         nullptr, "Event 'event' contains an invalid 'frequency.start' time"},
        {"start still too large in milliseconds", nullptr, "2024-05-01 10:00:00",
         {{"type", "once"}, {"start", "2147483648000000"}}, nullptr,
         "Event 'event' contains an invalid 'frequency.start' time"},
        {"once past", nullptr, "2024-05-01 10:00:00", {{"type", "once"}}, nullptr, nullptr},
        {"no frequency type", nullptr, "2024-05-01 10:00:00", {{"every", "1"}}, nullptr,
         "Event 'event' is missing the 'frequency.type' node"},
        {"type in another case", nullptr, "2024-05-01 10:00:00", {{"type", "Day"}}, nullptr,
         "Event 'event' contains an unrecognized/unimplemented 'frequency.type' value (Day)"},

        // Interval forms.
        {"minute every 15", "2024-05-01 10:00:00", "2024-05-01 10:31:10",
         {{"type", "minute"}, {"every", "15"}}, "2024-05-01 10:45:00", nullptr},
        {"minute every 15, now on the slot", "2024-05-01 10:00:00", "2024-05-01 10:45:00",
         {{"type", "minute"}, {"every", "15"}}, "2024-05-01 10:45:00", nullptr},
        {"minute every 1, a year back", "2023-05-01 10:00:00", "2024-05-01 10:31:10",
         {{"type", "minute"}, {"every", "1"}}, "2024-05-01 10:32:00", nullptr},
        {"hour every 2", "2024-05-01 09:00:00", "2024-05-01 10:00:00",
         {{"type", "hour"}, {"every", "2"}}, "2024-05-01 11:00:00", nullptr},
        {"day every 3, a year back", "2023-05-01 08:00:00", "2024-05-01 10:00:00",
         {{"type", "day"}, {"every", "3"}}, "2024-05-04 08:00:00", nullptr},
        {"designated weekday: Sunday as 7", "2024-05-01 08:00:00", "2024-05-01 10:00:00",
         {{"type", "dayOfWeek"}, {"every", "7"}}, "2024-05-05 08:00:00", nullptr},
        {"designated weekday, a year back", "2023-05-01 08:00:00", "2024-05-01 10:00:00",
         {{"type", "dayOfWeek"}, {"every", "1"}}, "2024-05-06 08:00:00", nullptr},
        {"month every 1 from the 31st keeps the rolled-over date", "2023-01-31 08:00:00",
         "2023-02-10 00:00:00", {{"type", "month"}, {"every", "1"}}, "2023-03-03 08:00:00", nullptr},
        {"year every 1 from February 29", "2024-02-29 08:00:00", "2024-06-01 00:00:00",
         {{"type", "year"}, {"every", "1"}}, "2025-03-01 08:00:00", nullptr},

        // Fixed minutes of the hour.
        {"hourly {0,30} after :30", "2024-05-01 10:30:20", "2024-05-01 10:30:20",
         {{"type", "hour"}, {"minute.a", "0"}, {"minute.b", "30"}}, "2024-05-01 11:00:20", nullptr},
        {"hourly {0,30} before :30", "2024-05-01 10:29:00", "2024-05-01 10:29:00",
         {{"type", "hour"}, {"minute.a", "0"}, {"minute.b", "30"}}, "2024-05-01 10:30:00", nullptr},
        {"minute 60 rolls into the next hour", "2024-05-01 10:30:00", "2024-05-01 10:30:00",
         {{"type", "hour"}, {"minute.0", "60"}}, "2024-05-01 11:00:00", nullptr},

        // Daily.
        {"daily at the reference itself goes to the next day", "2024-05-01 02:10:00",
         "2024-05-01 02:10:00", {{"type", "day"}, {"hour.0", "2"}, {"minute.0", "10"}},
         "2024-05-02 02:10:00", nullptr},
        {"daily, later listed hour", "2024-05-01 03:00:00", "2024-05-01 03:00:00",
         {{"type", "day"}, {"hour.0", "14"}, {"hour.1", "2"}, {"minute.0", "10"}},
         "2024-05-01 14:10:00", nullptr},
        {"daily, three days back: the first slot after it", "2024-04-28 02:10:00",
         "2024-05-01 12:00:00", {{"type", "day"}, {"hour.0", "2"}, {"minute.0", "10"}},
         "2024-04-29 02:10:00", nullptr},
        {"hour 24 rolls into the next day", "2024-05-01 10:00:00", "2024-05-01 10:00:00",
         {{"type", "day"}, {"hour.0", "24"}, {"minute.0", "0"}}, "2024-05-02 00:00:00", nullptr},

        // Weekly (2024-05-01 is a Wednesday).
        {"weekly, only today listed, time passed", "2024-05-01 10:00:00", "2024-05-01 10:00:00",
         {{"type", "dayOfWeek"}, {"dayOfWeek.0", "3"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-05-08 09:00:00", nullptr},
        {"weekly, today later", "2024-05-01 08:00:00", "2024-05-01 08:00:00",
         {{"type", "dayOfWeek"}, {"dayOfWeek.0", "3"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-05-01 09:00:00", nullptr},
        {"weekly, next listed weekday", "2024-05-01 10:00:00", "2024-05-01 10:00:00",
         {{"type", "dayOfWeek"}, {"dayOfWeek.0", "1"}, {"dayOfWeek.1", "5"}, {"hour.0", "9"},
          {"minute.0", "0"}},
         "2024-05-03 09:00:00", nullptr},
        {"weekly, startingDayOfWeek shifts the list", "2024-05-01 10:00:00", "2024-05-01 10:00:00",
         {{"type", "dayOfWeek"}, {"dayOfWeek.0", "6"}, {"startingDayOfWeek", "1"}, {"hour.0", "9"},
          {"minute.0", "0"}},
         "2024-05-05 09:00:00", nullptr},

        // Monthly.
        {"monthly {31} in April: 31 May", "2024-04-10 10:00:00", "2024-04-10 10:00:00",
         {{"type", "month"}, {"day.0", "31"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-05-31 09:00:00", nullptr},
        {"monthly {-1}: the last day", "2024-04-10 10:00:00", "2024-04-10 10:00:00",
         {{"type", "month"}, {"day.0", "-1"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-04-30 09:00:00", nullptr},
        {"monthly {30} in February: 30 March", "2023-02-10 10:00:00", "2023-02-10 10:00:00",
         {{"type", "month"}, {"day.0", "30"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2023-03-30 09:00:00", nullptr},
        {"monthly {-1} after the 31st: February 29 in a leap year", "2024-01-31 10:00:00",
         "2024-01-31 10:00:00", {{"type", "month"}, {"day.0", "-1"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-02-29 09:00:00", nullptr},
        {"monthly {-1} after the 31st: February 28 otherwise", "2023-01-31 10:00:00",
         "2023-01-31 10:00:00", {{"type", "month"}, {"day.0", "-1"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2023-02-28 09:00:00", nullptr},
        {"monthly {-1} on the last day, later time", "2024-04-30 08:00:00", "2024-04-30 08:00:00",
         {{"type", "month"}, {"day.0", "-1"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-04-30 09:00:00", nullptr},
        {"a day that is no number counts as the last", "2024-04-10 10:00:00", "2024-04-10 10:00:00",
         {{"type", "month"}, {"day.0", "Last"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-04-30 09:00:00", nullptr},

        // Yearly.
        {"yearly February, last day, from June: leap year", "2023-06-10 10:00:00",
         "2023-06-10 10:00:00",
         {{"type", "year"}, {"month.0", "2"}, {"day.0", "-1"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-02-29 09:00:00", nullptr},
        {"yearly February, last day, from June: not a leap year", "2024-06-10 10:00:00",
         "2024-06-10 10:00:00",
         {{"type", "year"}, {"month.0", "2"}, {"day.0", "-1"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2025-02-28 09:00:00", nullptr},
        {"yearly this month, later day", "2024-06-10 10:00:00", "2024-06-10 10:00:00",
         {{"type", "year"}, {"month.0", "6"}, {"day.0", "20"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-06-20 09:00:00", nullptr},
        {"yearly, next listed month", "2024-06-10 10:00:00", "2024-06-10 10:00:00",
         {{"type", "year"}, {"month.0", "1"}, {"month.1", "9"}, {"day.0", "1"}, {"hour.0", "9"},
          {"minute.0", "0"}},
         "2024-09-01 09:00:00", nullptr},
    };
    // The starts written as plain numbers, such as 1714557600, equal 2024-05-01 10:00:00 in UTC,
    // so these rows hold for this zone and would shift in another.
    RunCases("UTC", cases);
}

// Local-time arithmetic across both daylight-saving days of 2024 in
// Berlin (31 March 02:00 CET -> 03:00 CEST; 27 October 03:00 CEST -> 02:00
// CET). glibc puts a time in the spring gap after it; the calendar takes a
// time in the autumn fold at its first (CEST) instance.
TEST(ScheduleCalendar, DaylightSavingDaysInBerlin) {
    // Rows with clock times keep the local hour while the UTC offset moves: 12:00 is 11:00Z on 30
    // March and 10:00Z on 31 March. Hourly rows count elapsed time instead: from 01:00 on the
    // spring day one hour later reads 03:00, and 00:30Z to 01:30Z on the autumn day reads 02:30
    // twice. Expected times near a change are written in UTC, as the local text could not say
    // which instance is meant.
    const std::vector<Case> cases = {
        {"daily 02:30 on the spring day falls after the gap", "2024-03-30 02:30:00",
         "2024-03-30 12:00:00", {{"type", "day"}, {"hour.0", "2"}, {"minute.0", "30"}},
         "2024-03-31 01:30:00Z", nullptr},
        {"daily 12:00 keeps its local time over the spring day", "2024-03-30 12:00:00",
         "2024-03-30 12:00:00", {{"type", "day"}, {"hour.0", "12"}, {"minute.0", "0"}},
         "2024-03-31 10:00:00Z", nullptr},
        {"daily 02:30 on the autumn day: its first instance", "2024-10-26 02:30:00",
         "2024-10-26 12:00:00", {{"type", "day"}, {"hour.0", "2"}, {"minute.0", "30"}},
         "2024-10-27 00:30:00Z", nullptr},
        {"daily 02:30 after its first autumn instance: the next day", "2024-10-27 00:30:00Z",
         "2024-10-27 00:30:00Z", {{"type", "day"}, {"hour.0", "2"}, {"minute.0", "30"}},
         "2024-10-28 01:30:00Z", nullptr},
        {"hourly on the autumn day counts real hours", "2024-10-27 00:30:00Z",
         "2024-10-27 00:30:00Z", {{"type", "hour"}, {"minute.0", "30"}}, "2024-10-27 01:30:00Z",
         nullptr},
        {"day every 1 over the autumn day keeps 12:00", "2024-10-26 12:00:00",
         "2024-10-27 10:30:00Z", {{"type", "day"}, {"every", "1"}}, "2024-10-27 11:00:00Z", nullptr},
        {"day every 1 from a year back lands on local 12:00", "2023-10-26 12:00:00",
         "2024-10-27 10:30:00Z", {{"type", "day"}, {"every", "1"}}, "2024-10-27 11:00:00Z", nullptr},
        {"hour every 1 counts real hours over the spring gap", "2024-03-31 01:00:00",
         "2024-03-31 01:00:00", {{"type", "hour"}, {"every", "1"}}, "2024-03-31 03:00:00", nullptr},
        {"weekly over the spring day keeps 09:00", "2024-03-29 10:00:00", "2024-03-29 10:00:00",
         {{"type", "dayOfWeek"}, {"dayOfWeek.0", "1"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-04-01 07:00:00Z", nullptr},
        {"monthly {31} on 31 March after its time: 30 April, summer time", "2024-03-31 10:00:00",
         "2024-03-31 10:00:00", {{"type", "month"}, {"day.0", "31"}, {"hour.0", "9"}, {"minute.0", "0"}},
         "2024-04-30 07:00:00Z", nullptr},
        {"hour 24 in summer time", "2024-07-01 10:00:00", "2024-07-01 10:00:00",
         {{"type", "day"}, {"hour.0", "24"}, {"minute.0", "0"}}, "2024-07-01 22:00:00Z", nullptr},
    };
    // The rules come from the system's time zone data. Where the zone is not installed, glibc
    // falls back to UTC and the rows with shifted offsets fail.
    RunCases("Europe/Berlin", cases);
}

// Every refusal of the fixed-time and interval forms, in the order the
// rules need their nodes.
TEST(ScheduleCalendar, RefusalsNameTheEventAndTheNode) {
    // Serves as both the stored time and now. A stored time ahead of now would be returned before
    // the frequency is looked at, so none of the refusals would be reached.
    const char* kRef = "2024-05-01 10:00:00";
    // Builds a row that expects 0 and the given message. The children are taken by value and moved
    // into the row, so the shared base lists stay usable.
    auto refused = [&](const char* name, Children frequency, const char* message) {
        return Case{name, kRef, kRef, std::move(frequency), nullptr, message};
    };
    // A valid minute list, to carry a row past the minute checks to the node it is about.
    const Children okMinute = {{"minute.0", "0"}};
    // Joins two child lists and returns a new one; both arguments are copies, so the bases are not
    // changed. Nested calls build up the prefix a row needs, as in with(weekBase, with(okMinute,
    // ...)).
    auto with = [](Children base, Children more) {
        base.insert(base.end(), more.begin(), more.end());
        return base;
    };
    // These bases have no "every" node, and that selects the fixed-time rules: a "day" without it
    // is asked for minutes and hours, while a "day" with it is an interval. The "minute" type has
    // no fixed form and reports the missing "every" instead.
    const Children dayBase = {{"type", "day"}};
    const Children weekBase = {{"type", "dayOfWeek"}};
    const Children monthBase = {{"type", "month"}};
    const Children yearBase = {{"type", "year"}};
    // The checks run minute, hour, then weekday or day, then month, and the first fault ends the
    // call. A row therefore supplies valid nodes for the earlier steps and breaks one: left out,
    // present without children, or with a bad child. Later children are checked as well: minutes 5
    // and -5 are refused although the first is good. For a day of the month the range is 1 to 31,
    // or -1 for the last day, so 0, 32 and -2 are refused.
    const std::vector<Case> cases = {
        refused("minute without every", {{"type", "minute"}},
                "Event 'event' (scheduled every 'n' minutes) is missing the 'every' node"),
        refused("minute every 0", {{"type", "minute"}, {"every", "0"}},
                "Event 'event' (scheduled every 'n' minutes) has an invalid 'every' node"),
        refused("hour every x", {{"type", "hour"}, {"every", "x"}},
                "Event 'event' (scheduled every 'n' hours) has an invalid 'every' node"),
        refused("day every -1", {{"type", "day"}, {"every", "-1"}},
                "Event 'event' (scheduled every 'n' days) has an invalid 'every' node"),
        refused("weekday every 0", {{"type", "dayOfWeek"}, {"every", "0"}},
                "Event 'event' (scheduled every 'designated' weekday) has an invalid 'every' node"),
        refused("month every 0", {{"type", "month"}, {"every", "0"}},
                "Event 'event' (scheduled every 'n' months) has an invalid 'every' node"),
        refused("year every 0", {{"type", "year"}, {"every", "0"}},
                "Event 'event' (scheduled every 'n' years) has an invalid 'every' node"),
        refused("hourly no minute", {{"type", "hour"}},
                "Hourly scheduled event 'event' is missing the 'minute' node"),
        refused("hourly empty minute", {{"type", "hour"}, {"minute", ""}},
                "Hourly scheduled event 'event' has no 'minute' child node"),
        refused("hourly negative minute", {{"type", "hour"}, {"minute.0", "5"}, {"minute.1", "-5"}},
                "Hourly scheduled event 'event' has an invalid 'minute' child node"),
        refused("daily no minute", dayBase, "Daily scheduled event 'event' is missing the 'minute' node"),
        refused("daily empty minute", with(dayBase, {{"minute", ""}}),
                "Daily scheduled event 'event' has no 'minute' child node"),
        refused("daily bad minute", with(dayBase, {{"minute.0", "x"}}),
                "Daily scheduled event 'event' has an invalid 'minute' child node"),
        refused("daily no hour", with(dayBase, okMinute),
                "Daily scheduled event 'event' is missing the 'hour' node"),
        refused("daily bad hour", with(dayBase, with(okMinute, {{"hour.0", "2"}, {"hour.1", "-2"}})),
                "Daily scheduled event 'event' has an invalid 'hour' child node"),
        refused("daily empty hour", with(dayBase, with(okMinute, {{"hour", ""}})),
                "Daily scheduled event 'event' has no 'hour' child node"),
        refused("weekly no minute", weekBase,
                "Weekly scheduled event 'event' is missing the 'minute' node"),
        refused("weekly empty minute", with(weekBase, {{"minute", ""}}),
                "Weekly scheduled event 'event' has no 'minute' child node"),
        refused("weekly bad minute", with(weekBase, {{"minute.0", "-1"}}),
                "Weekly scheduled event 'event' has an invalid 'minute' child node"),
        refused("weekly no hour", with(weekBase, okMinute),
                "Weekly scheduled event 'event' is missing the 'hour' node"),
        refused("weekly empty hour", with(weekBase, with(okMinute, {{"hour", ""}})),
                "Weekly scheduled event 'event' has no 'hour' child node"),
        refused("weekly bad hour", with(weekBase, with(okMinute, {{"hour.0", "x"}})),
                "Weekly scheduled event 'event' has an invalid 'hour' child node"),
        refused("weekly no weekday", with(weekBase, with(okMinute, {{"hour.0", "1"}})),
                "Weekly scheduled event 'event' is missing the 'dayOfWeek' node"),
        refused("weekly bad weekday",
                with(weekBase, with(okMinute, {{"hour.0", "1"}, {"dayOfWeek.0", "-3"}})),
                "Weekly scheduled event 'event' has an invalid 'dayOfWeek' child node"),
        refused("weekly empty weekday",
                with(weekBase, with(okMinute, {{"hour.0", "1"}, {"dayOfWeek", ""}})),
                "Weekly scheduled event 'event' has no 'dayOfWeek' child node"),
        refused("monthly no minute", monthBase,
                "Monthly scheduled event 'event' is missing the 'minute' node"),
        refused("monthly empty minute", with(monthBase, {{"minute", ""}}),
                "Monthly scheduled event 'event' has no 'minute' child node"),
        refused("monthly bad minute", with(monthBase, {{"minute.0", "-9"}}),
                "Monthly scheduled event 'event' has an invalid 'minute' child node"),
        refused("monthly no hour", with(monthBase, okMinute),
                "Monthly scheduled event 'event' is missing the 'hour' node"),
        refused("monthly empty hour", with(monthBase, with(okMinute, {{"hour", ""}})),
                "Monthly scheduled event 'event' has no 'hour' child node"),
        refused("monthly bad hour", with(monthBase, with(okMinute, {{"hour.0", "-1"}})),
                "Monthly scheduled event 'event' has an invalid 'hour' child node"),
        refused("monthly no day", with(monthBase, with(okMinute, {{"hour.0", "1"}})),
                "Monthly scheduled event 'event' is missing the 'day' node"),
        refused("monthly day 0", with(monthBase, with(okMinute, {{"hour.0", "1"}, {"day.0", "0"}})),
                "Monthly scheduled event 'event' has an invalid 'day' child node"),
        refused("monthly day 32", with(monthBase, with(okMinute, {{"hour.0", "1"}, {"day.0", "32"}})),
                "Monthly scheduled event 'event' has an invalid 'day' child node"),
        refused("monthly day -2", with(monthBase, with(okMinute, {{"hour.0", "1"}, {"day.0", "-2"}})),
                "Monthly scheduled event 'event' has an invalid 'day' child node"),
        refused("monthly empty day", with(monthBase, with(okMinute, {{"hour.0", "1"}, {"day", ""}})),
                "Monthly scheduled event 'event' has no 'day' child node"),
        refused("yearly no minute", yearBase,
                "Yearly scheduled event 'event' is missing the 'minute' node"),
        refused("yearly empty minute", with(yearBase, {{"minute", ""}}),
                "Yearly scheduled event 'event' has no 'minute' child node"),
        refused("yearly bad minute", with(yearBase, {{"minute.0", "-1"}}),
                "Yearly scheduled event 'event' has an invalid 'minute' child node"),
        refused("yearly no hour", with(yearBase, okMinute),
                "Yearly scheduled event 'event' is missing the 'hour' node"),
        refused("yearly empty hour", with(yearBase, with(okMinute, {{"hour", ""}})),
                "Yearly scheduled event 'event' has no 'hour' child node"),
        refused("yearly bad hour", with(yearBase, with(okMinute, {{"hour.0", "-1"}})),
                "Yearly scheduled event 'event' has an invalid 'hour' child node"),
        refused("yearly no day", with(yearBase, with(okMinute, {{"hour.0", "1"}})),
                "Yearly scheduled event 'event' is missing the 'day' node"),
        refused("yearly empty day", with(yearBase, with(okMinute, {{"hour.0", "1"}, {"day", ""}})),
                "Yearly scheduled event 'event' has no 'day' child node"),
        refused("yearly day 0", with(yearBase, with(okMinute, {{"hour.0", "1"}, {"day.0", "0"}})),
                "Yearly scheduled event 'event' has an invalid 'day' child node"),
        refused("yearly no month",
                with(yearBase, with(okMinute, {{"hour.0", "1"}, {"day.0", "1"}})),
                "Yearly scheduled event 'event' is missing the 'month' node"),
        refused("yearly bad month",
                with(yearBase, with(okMinute, {{"hour.0", "1"}, {"day.0", "1"}, {"month.0", "-1"}})),
                "Yearly scheduled event 'event' has an invalid 'month' child node"),
        refused("yearly empty month",
                with(yearBase, with(okMinute, {{"hour.0", "1"}, {"day.0", "1"}, {"month", ""}})),
                "Yearly scheduled event 'event' has no 'month' child node"),
    };
    RunCases("UTC", cases);

    // RunCases has already restored the former zone, so it is pinned again for the single case
    // below.
    ScopedZone utc("UTC");
    JournalCapture journal(JL_DEB);
    // The event stays without children, which RunCases cannot produce because it adds the
    // frequency node itself.
    CfgNode event("event", "");
    EXPECT_EQ(Scheduler::GetNextRunTime(&event, 1000), 0);
    EXPECT_TRUE(journal.Find("Event 'event' is missing the 'frequency' node").has_value());
}

// Results before 1970 are refused with the rule's own message.
TEST(ScheduleCalendar, ResultsBefore1970AreRefused) {
    // The clock time is worked out in local time, so the zone is fixed to keep the results the
    // same on each machine.
    ScopedZone utc("UTC");
    // Holds no times, unlike Case: the rows share one "now" and expect 0, and differ in their rule
    // and its message.
    struct Refusal {
        Children frequency;
        const char* message;
    };
    // One row for each rule that does calendar arithmetic with its own wording; the wording shows
    // which rule refused the result.
    const Refusal kRefusals[] = {
        {{{"type", "day"}, {"hour.0", "0"}, {"minute.0", "0"}},
         "Daily scheduled event 'event' generated invalid 'time_t' for next run time"},
        {{{"type", "day"}, {"every", "1"}},
         "Event 'event' (scheduled every 'n' days) generated invalid 'time_t' for next run time"},
        {{{"type", "month"}, {"every", "1"}},
         "Event 'event' (scheduled every 'n' months) generated invalid 'time_t' for next run time"},
        {{{"type", "year"}, {"every", "1"}},
         "Event 'event' (scheduled every 'n' years) generated invalid 'time_t' for next run time"},
        {{{"type", "dayOfWeek"}, {"every", "1"}},
         "Event 'event' (scheduled every 'designated' weekday) generated invalid 'time_t' for next "
         "run time"},
    };
    for (const Refusal& r : kRefusals) {
        SCOPED_TRACE(r.message);
        CfgNode event("event", "");
        // No next_run_time and no start are stored, so the reference falls back to the "now"
        // passed in, here a negative time.
        CfgNode* frequency = event.AddNode("frequency", "");
        for (const auto& [path, value] : r.frequency) ASSERT_TRUE(frequency->SetChildValue(path, value));
        // Started afresh for each row, so a message left by the row before cannot satisfy the
        // search. The 400 days before 1970 used below are more than a year, so even "every 1 year"
        // goes from November 1968 to November 1969 and stays negative.
        JournalCapture journal(JL_DEB);
        // Only a clock before 1970 gets there: the reference is "now".
        EXPECT_EQ(Scheduler::GetNextRunTime(&event, -86400LL * 400), 0);
        // The returned 0 alone would not tell this refusal from an event that simply has no
        // further run.
        EXPECT_TRUE(journal.Find(r.message).has_value()) << journal.All();
    }
}

// Any int a setting can hold: the calendar's own arithmetic stays in range
// (a date no int field can reach is refused), and weekdays are taken
// modulo 7 before they are shifted.
TEST(ScheduleCalendar, ExtremeIntegersStayInRange) {
    // Reference and now are the same, so an interval row takes exactly one step and the expected
    // value is the reference plus that step.
    const char* ref = "2024-05-01 10:00:00";  // a Wednesday
    // Days, months and years are added to int calendar fields, where INT_MAX more does not fit, so
    // these are refused. Minutes are counted as 64-bit seconds: 2147483647 * 60 is 128849018820,
    // which is valid and lands in the year 6107. A shift of -INT_MAX is -1 modulo 7, so weekday 1
    // becomes 0, the Sunday 5 May.
    RunCases("UTC", {
        {"every INT_MAX days", ref, ref, {{"type", "day"}, {"every", "2147483647"}}, nullptr,
         "Event 'event' (scheduled every 'n' days) generated invalid 'time_t' for next run time"},
        {"every INT_MAX months", ref, ref, {{"type", "month"}, {"every", "2147483647"}}, nullptr,
         "Event 'event' (scheduled every 'n' months) generated invalid 'time_t' for next run time"},
        {"every INT_MAX years", ref, ref, {{"type", "year"}, {"every", "2147483647"}}, nullptr,
         "Event 'event' (scheduled every 'n' years) generated invalid 'time_t' for next run time"},
        {"every INT_MAX minutes", ref, ref, {{"type", "minute"}, {"every", "2147483647"}},
         "6107-05-25 12:07:00", nullptr},
        {"every INT_MIN minutes", ref, ref, {{"type", "minute"}, {"every", "-2147483648"}}, nullptr,
         "Event 'event' (scheduled every 'n' minutes) has an invalid 'every' node"},
        // INT_MAX % 7 is 1: Monday.
        {"every weekday INT_MAX", ref, ref, {{"type", "dayOfWeek"}, {"every", "2147483647"}},
         "2024-05-06 10:00:00", nullptr},
        // (1 + 5) % 7: Saturday.
        {"weekday INT_MAX shifted by 5", ref, ref,
         {{"type", "dayOfWeek"}, {"minute.0", "0"}, {"hour.0", "9"}, {"dayOfWeek.0", "2147483647"},
          {"startingDayOfWeek", "5"}},
         "2024-05-04 09:00:00", nullptr},
        {"weekday INT_MAX shifted by -INT_MAX", ref, ref,
         {{"type", "dayOfWeek"}, {"minute.0", "0"}, {"hour.0", "9"}, {"dayOfWeek.0", "2147483647"},
          {"startingDayOfWeek", "-2147483647"}},
         "2024-05-05 09:00:00", nullptr},
    });

    // Every numeric child of every form at the ends of int, from a reference
    // that is now and from one decades back: a time after the reference, or 0.
    ScopedZone utc("UTC");
    // One valid sample of each repeating form, with every number set to 1. The type must stay the
    // first child, because the loop below takes its name from there and starts changing at the
    // second.
    const Children kForms[] = {
        {{"type", "minute"}, {"every", "1"}},
        {{"type", "hour"}, {"every", "1"}},
        {{"type", "day"}, {"every", "1"}},
        {{"type", "dayOfWeek"}, {"every", "1"}},
        {{"type", "month"}, {"every", "1"}},
        {{"type", "year"}, {"every", "1"}},
        {{"type", "hour"}, {"minute.0", "1"}},
        {{"type", "day"}, {"minute.0", "1"}, {"hour.0", "1"}},
        {{"type", "dayOfWeek"}, {"minute.0", "1"}, {"hour.0", "1"}, {"dayOfWeek.0", "1"},
         {"startingDayOfWeek", "1"}},
        {{"type", "month"}, {"minute.0", "1"}, {"hour.0", "1"}, {"day.0", "1"}},
        {{"type", "year"}, {"minute.0", "1"}, {"hour.0", "1"}, {"day.0", "1"}, {"month.0", "1"}},
    };
    // The same moment as the stored value "1714557600" below, so that one of the two references is
    // exactly now.
    const int64_t now = At("2024-05-01 10:00:00Z");
    for (const Children& form : kForms) {
        // Changes one field at a time. The forms have 20 numeric fields in all, which with four
        // extremes and two references makes 160 events.
        for (size_t field = 1; field < form.size(); ++field) {
            // The values next to the limits matter too: adding 1 overflows at 2147483647 but not
            // at 2147483646, and -2147483648 has no positive counterpart in an int while
            // -2147483647 has.
            for (const char* extreme : {"2147483647", "2147483646", "-2147483648", "-2147483647"}) {
                // The first reference needs a single step; the one from 1980 makes the interval
                // forms catch up over 44 years.
                for (const char* stored : {"1714557600", "315532800"}) {  // now, 1980
                    SCOPED_TRACE(std::string(form[0].second) + " " + form[field].first + " = " +
                                 extreme + " from " + stored);
                    // A new event each time, because the scheduler may write into the tree it is
                    // given, as it does with a start in milliseconds.
                    CfgNode event("event", "");
                    ASSERT_TRUE(event.SetChildValue("next_run_time", stored));
                    CfgNode* frequency = event.AddNode("frequency", "");
                    // Writes the whole form again with the extreme in place of the chosen field;
                    // the other fields keep their valid 1.
                    for (size_t i = 0; i < form.size(); ++i)
                        ASSERT_TRUE(frequency->SetChildValue(form[i].first,
                                                             i == field ? extreme : form[i].second));
                    JournalCapture journal(JL_DEB);
                    const int64_t next = Scheduler::GetNextRunTime(&event, now);
                    // Compared with the stored reference and not with now: a fixed-time form asked
                    // from 1980 may rightly answer with a slot in 1980. Which extremes are refused
                    // depends on the field, so 0 is accepted for all of them.
                    EXPECT_TRUE(next == 0 || next > std::stoll(stored)) << next;
                }
            }
        }
    }
}

// A start too large for seconds is divided by 1000, and the result replaces the setting, so later
// calls read plain seconds. Here 1714557600123 becomes 1714557600 and the odd 123 ms are dropped.
TEST(ScheduleCalendar, MillisecondStartIsWrittenBackInSeconds) {
    ScopedZone utc("UTC");
    CfgNode event("event", "");
    // The dotted path creates the "frequency" node on the way, so it is not added separately here.
    ASSERT_TRUE(event.SetChildValue("frequency.type", "once"));
    ASSERT_TRUE(event.SetChildValue("frequency.start", "1714557600123"));
    // Now is 600 seconds before the converted start, so the start itself is the next run; a "once"
    // event whose start had passed would give 0.
    EXPECT_EQ(Scheduler::GetNextRunTime(&event, 1714557000), 1714557600);
    EXPECT_EQ(event.FindPath("frequency.start", false)->Value(), "1714557600");
}

// Both helpers use the conventions of struct tm: months from 0, years since 1900 and weekdays from
// Sunday as 0, with 7 also taken as Sunday.
TEST(ScheduleCalendar, DaysInMonthAndAdvanceToWeekday) {
    // 2024 is divisible by 4 and is no century year, so it is a leap year; the next two lines test
    // both sides of the century rule.
    EXPECT_EQ(DaysInMonth(1, 124), 29);   // February 2024
    EXPECT_EQ(DaysInMonth(1, 100), 29);   // 2000: divisible by 400
    EXPECT_EQ(DaysInMonth(1, 0), 28);     // 1900
    // Months past 11 carry into the year: 13 is 12 + 1, so the year goes from 123 to 124 and the
    // month is February.
    EXPECT_EQ(DaysInMonth(13, 123), 29);  // month 13 of 2023 is February 2024
    EXPECT_EQ(DaysInMonth(3, 124), 30);
    EXPECT_EQ(DaysInMonth(11, 124), 31);
    tm t{};
    // The first of a month that falls on a Wednesday; the helper needs just the day of the month
    // and the weekday to work out its distance.
    t.tm_mday = 1;
    t.tm_wday = 3;
    // With false a matching weekday today does not count, so Wednesday to Wednesday is a full
    // week: 1 + 7 = 8.
    AdvanceToWeekday(&t, 3, false);
    EXPECT_EQ(t.tm_mday, 8);
    // The new day may lie on the other side of a daylight-saving change, so the flag is reset for
    // mktime to work out again.
    EXPECT_EQ(t.tm_isdst, -1);
    // The call above moved the day; it goes back to 1 while the weekday is still 3, so the two
    // agree again.
    t.tm_mday = 1;
    // With true today is accepted, so the distance is 0 and the day stays. The weekly rule needs
    // this when a listed time is still to come today.
    AdvanceToWeekday(&t, 3, true);
    EXPECT_EQ(t.tm_mday, 1);
    // 7 is reduced to 0, and from weekday 3 that is (0 - 3 + 7) % 7 = 4 days ahead: 1 + 4 = 5.
    AdvanceToWeekday(&t, 7, true);  // Sunday
    EXPECT_EQ(t.tm_mday, 5);
}

}  // namespace
