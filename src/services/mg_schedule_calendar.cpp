// The schedule calendar: when an event node is next due.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/mg_journal.h"
#include "services/mg_schedule.h"
#include "settings/mg_cfg_node.h"

int DaysInMonth(int month, int year) {
    const int64_t y = int64_t(year) + month / 12 + 1900;
    month %= 12;
    if (month == 1) {
        const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        return leap ? 29 : 28;
    }
    if (month == 3 || month == 5 || month == 8 || month == 10) return 30;
    return 31;
}

void AdvanceToWeekday(tm* t, int weekday, bool allowSameDay) {
    int d = (7 + weekday % 7 - t->tm_wday % 7) % 7;
    if (d == 0 && !allowSameDay) d = 7;
    t->tm_mday += d;
    t->tm_isdst = -1;
}

namespace {

// A calendar step of whole days lasts one day give or take the one hour a
// daylight-saving change moves; jumps stay this far short of "now" so that
// the last steps are still taken one by one.
constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kDaylightSavingSlack = 3601;

// Adds `amount` to a broken-down time's field. False when the sum is no
// int: a date that far away is no time the conversion could give.
bool AddToField(int* field, int64_t amount) {
    const int64_t sum = int64_t(*field) + amount;
    if (sum < INT_MIN || sum > INT_MAX) return false;
    *field = int(sum);
    return true;
}

bool ToLocal(int64_t t, tm* out) {
    const time_t value = time_t(t);
    return localtime_r(&value, out) != nullptr;
}

// mktime with the daylight-saving flag left to the conversion; the
// candidate takes the normalised fields. A wall time of the autumn fold
// exists twice, and glibc picks the instance by the offset its previous
// conversion used: the earlier instance is taken, so that a slot does not
// depend on what was converted before it.
int64_t FromLocal(tm* t) {
    tm chosen = *t;
    chosen.tm_isdst = -1;
    const int64_t result = int64_t(mktime(&chosen));
    tm other = *t;
    other.tm_isdst = chosen.tm_isdst > 0 ? 0 : 1;
    const int64_t otherResult = int64_t(mktime(&other));
    const bool sameWallTime = other.tm_isdst != chosen.tm_isdst &&
                              other.tm_mday == chosen.tm_mday &&
                              other.tm_hour == chosen.tm_hour && other.tm_min == chosen.tm_min;
    if (sameWallTime && otherResult < result) {
        *t = other;
        return otherResult;
    }
    *t = chosen;
    return result;
}

// What a rule needs to know about the event and the reference.
struct RuleInput {
    CfgNode* frequency;
    const char* name;
    int64_t referenceTime;
    tm reference;
    int64_t now;
};

// Journals "Event '<name>' <what>".
void Refuse(const char* what, const char* name) {
    JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Event '%s' %s", name, what);
}

// ---- the interval ("every") forms ------------------------------------------

// The "every" child read as int (0 when not a number or missing).
int EveryInt(CfgNode* frequency) {
    CfgNode* every = frequency->FindChild("every");
    int n = 0;
    if (every == nullptr || !every->GetNodeValue(n)) n = 0;
    return n;
}

// reference + k * step for the smallest k >= 1 that is not before now:
// computed at once rather than stepped, since a reference may lie a year
// back and the scan holds the settings lock meanwhile.
int64_t NextByStep(int64_t reference, int64_t step, int64_t now) {
    int64_t k = 1;
    if (now > reference) k = std::max<int64_t>(1, (now - reference + step - 1) / step);
    const int64_t t = reference + k * step;
    return t >= 0 ? t : 0;
}

// Adds `days` to the candidate's day of month at least once and until the
// result is not before now. Whole steps that surely end before now are
// taken in one conversion.
int64_t NextByDays(tm* candidate, int64_t candidateTime, int days, int64_t now,
                   const char* invalid, const char* name) {
    const int64_t span = now - candidateTime - kDaylightSavingSlack;
    const int64_t skip = span > 0 ? span / (int64_t(days) * kDaySeconds) : 0;
    int64_t t = candidateTime;
    if (skip > 0) {
        if (!AddToField(&candidate->tm_mday, skip * days)) {
            Refuse(invalid, name);
            return 0;
        }
        t = FromLocal(candidate);
    }
    do {
        if (!AddToField(&candidate->tm_mday, days)) {
            Refuse(invalid, name);
            return 0;
        }
        t = FromLocal(candidate);
        if (t < 0) {
            Refuse(invalid, name);
            return 0;
        }
    } while (t < now);
    return t;
}

int64_t EveryMinutes(const RuleInput& in) {
    if (in.frequency->FindChild("every") == nullptr) {
        Refuse("(scheduled every 'n' minutes) is missing the 'every' node", in.name);
        return 0;
    }
    const int n = EveryInt(in.frequency);
    if (n < 1) {
        Refuse("(scheduled every 'n' minutes) has an invalid 'every' node", in.name);
        return 0;
    }
    return NextByStep(in.referenceTime, int64_t(n) * 60, in.now);
}

int64_t EveryHours(const RuleInput& in) {
    const int n = EveryInt(in.frequency);
    if (n < 1) {
        Refuse("(scheduled every 'n' hours) has an invalid 'every' node", in.name);
        return 0;
    }
    return NextByStep(in.referenceTime, int64_t(n) * 3600, in.now);
}

int64_t EveryDays(const RuleInput& in) {
    const int n = EveryInt(in.frequency);
    if (n < 1) {
        Refuse("(scheduled every 'n' days) has an invalid 'every' node", in.name);
        return 0;
    }
    tm candidate = in.reference;
    return NextByDays(&candidate, in.referenceTime, n, in.now,
                      "(scheduled every 'n' days) generated invalid 'time_t' for next "
                      "run time",
                      in.name);
}

int64_t EveryWeekday(const RuleInput& in) {
    const int weekday = in.frequency->FindChild("every")->GetNodeIntValue(0);
    const char* invalid =
        "(scheduled every 'designated' weekday) generated invalid 'time_t' for next "
        "run time";
    if (weekday < 1) {
        Refuse("(scheduled every 'designated' weekday) has an invalid 'every' node",
               in.name);
        return 0;
    }
    tm candidate = in.reference;
    AdvanceToWeekday(&candidate, weekday, false);
    const int64_t t = FromLocal(&candidate);
    if (t < 0) {
        Refuse(invalid, in.name);
        return 0;
    }
    // From the designated weekday on, each further step is a week.
    return t >= in.now ? t : NextByDays(&candidate, t, 7, in.now, invalid, in.name);
}

// Adds `every` to the candidate's month (or year) until not before now. A
// day beyond the new month's length rolls over, and the candidate keeps the
// rolled-over date, so these are stepped one by one.
int64_t EveryMonthsOrYears(const RuleInput& in, bool years) {
    const int n = in.frequency->FindChild("every")->GetNodeIntValue(0);
    if (n < 1) {
        Refuse(years ? "(scheduled every 'n' years) has an invalid 'every' node"
                     : "(scheduled every 'n' months) has an invalid 'every' node",
               in.name);
        return 0;
    }
    tm candidate = in.reference;
    int64_t t = 0;
    do {
        const bool inRange = AddToField(years ? &candidate.tm_year : &candidate.tm_mon, n);
        t = inRange ? FromLocal(&candidate) : -1;
        if (t < 0) {
            Refuse(years ? "(scheduled every 'n' years) generated invalid 'time_t' for "
                           "next run time"
                         : "(scheduled every 'n' months) generated invalid 'time_t' "
                           "for next run time",
                   in.name);
            return 0;
        }
    } while (t < in.now);
    return t;
}

// ---- the fixed-time forms -----------------------------------------------------

bool NotNegative(int v) { return v >= 0; }
bool DayOfMonth(int v) { return v == -1 || (v >= 1 && v <= 31); }

// Reads list node `node` of the frequency: every child (all = true) or the
// first one, each checked with `valid`. False, journalled as
// "<form> scheduled event '<name>' ...", when the node is missing, has no
// child or holds an invalid value. Values that are no number read as -1.
bool ReadList(const RuleInput& in, const char* form, const char* node, bool all,
              bool (*valid)(int), std::vector<int>* out) {
    CfgNode* list = in.frequency->FindChild(node);
    std::string problem;
    if (list == nullptr) {
        problem = std::string("is missing the '") + node + "' node";
    } else if (!list->HasChildren()) {
        problem = std::string("has no '") + node + "' child node";
    } else {
        int index = 0;
        for (CfgNode* child = list->GetFirstChild(index); child;
             child = all ? list->GetNextChild(index) : nullptr) {
            const int v = child->GetNodeIntValue(-1);
            if (!valid(v)) {
                problem = std::string("has an invalid '") + node + "' child node";
                break;
            }
            out->push_back(v);
        }
    }
    if (problem.empty()) return true;
    JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "%s scheduled event '%s' %s", form, in.name,
            problem.c_str());
    return false;
}

bool ReadFirst(const RuleInput& in, const char* form, const char* node, bool (*valid)(int),
               int* out) {
    std::vector<int> values;
    if (!ReadList(in, form, node, false, valid, &values)) return false;
    *out = values.front();
    return true;
}

// The "same", "next" and "first" choice of the fixed-time forms: whether
// `current` is listed, the smallest listed value above it (INT_MAX for
// none) and the smallest listed value.
struct Choice {
    bool same = false;
    int next = INT_MAX;
    int first = INT_MAX;
};
Choice Choose(const std::vector<int>& values, int current) {
    Choice c;
    for (int v : values) {
        if (v == current) c.same = true;
        if (v > current) c.next = std::min(c.next, v);
        c.first = std::min(c.first, v);
    }
    return c;
}

bool LaterTimeOfDay(int hour, int minute, const tm& reference) {
    return hour > reference.tm_hour || (hour == reference.tm_hour && minute > reference.tm_min);
}

// Converts the fixed-time candidate back. A time the conversion put one hour
// earlier (a time of day in the spring-forward gap, resolved backwards) is
// moved to the hour after the gap.
int64_t ConvertFixed(tm* candidate, const char* form, const char* name) {
    const int hourBefore = candidate->tm_hour;
    int64_t t = FromLocal(candidate);
    if (t < 0) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
                "%s scheduled event '%s' generated invalid 'time_t' for next run time", form, name);
        return 0;
    }
    if (candidate->tm_hour == hourBefore - 1) t += 3600;
    return t;
}

int64_t FixedMinutesOfHour(const RuleInput& in) {
    std::vector<int> minutes;
    if (!ReadList(in, "Hourly", "minute", true, NotNegative, &minutes)) return 0;
    const int m = in.reference.tm_min;
    const Choice c = Choose(minutes, m);
    // The reference's seconds stay; the result is not compared with now.
    if (c.next != INT_MAX) return in.referenceTime + int64_t(c.next - m) * 60;
    return in.referenceTime + int64_t(c.first - m) * 60 + 3600;
}

int64_t FixedDaily(const RuleInput& in) {
    int minute = 0;
    std::vector<int> hours;
    if (!ReadFirst(in, "Daily", "minute", NotNegative, &minute) ||
        !ReadList(in, "Daily", "hour", true, NotNegative, &hours))
        return 0;
    const tm& ref = in.reference;
    const Choice c = Choose(hours, ref.tm_hour);
    tm candidate = ref;
    candidate.tm_min = minute;
    if (c.same && minute > ref.tm_min) {
        candidate.tm_hour = ref.tm_hour;
    } else if (c.next != INT_MAX) {
        candidate.tm_hour = c.next;
    } else {
        candidate.tm_mday += 1;
        candidate.tm_hour = c.first;
    }
    return ConvertFixed(&candidate, "Daily", in.name);
}

int64_t FixedWeekly(const RuleInput& in) {
    int minute = 0, hour = 0;
    std::vector<int> weekdays;
    if (!ReadFirst(in, "Weekly", "minute", NotNegative, &minute) ||
        !ReadFirst(in, "Weekly", "hour", NotNegative, &hour) ||
        !ReadList(in, "Weekly", "dayOfWeek", true, NotNegative, &weekdays))
        return 0;
    int shift = 0;
    if (CfgNode* starting = in.frequency->FindChild("startingDayOfWeek"))
        shift = starting->GetNodeIntValue(0);
    for (int& d : weekdays) d = int(((int64_t(d) + shift) % 7 + 7) % 7);
    const tm& ref = in.reference;
    const Choice c = Choose(weekdays, ref.tm_wday);
    tm candidate = ref;
    candidate.tm_hour = hour;
    candidate.tm_min = minute;
    if (!(c.same && LaterTimeOfDay(hour, minute, ref))) {
        if (c.next != INT_MAX)
            AdvanceToWeekday(&candidate, c.next, true);
        else
            AdvanceToWeekday(&candidate, c.first, false);
    }
    return ConvertFixed(&candidate, "Weekly", in.name);
}

int64_t FixedMonthly(const RuleInput& in) {
    int minute = 0, hour = 0;
    std::vector<int> days;
    if (!ReadFirst(in, "Monthly", "minute", NotNegative, &minute) ||
        !ReadFirst(in, "Monthly", "hour", NotNegative, &hour) ||
        !ReadList(in, "Monthly", "day", true, DayOfMonth, &days))
        return 0;
    const tm& ref = in.reference;
    const int thisLength = DaysInMonth(ref.tm_mon, ref.tm_year);
    const int nextLength = DaysInMonth(ref.tm_mon + 1, ref.tm_year);
    // -1, the last day, is this month's length when looking at this month and
    // the next month's length when looking there.
    std::vector<int> here, there;
    for (int d : days) {
        here.push_back(d == -1 ? thisLength : d);
        there.push_back(d == -1 ? nextLength : d);
    }
    const Choice c = Choose(here, ref.tm_mday);
    const int first = Choose(there, 0).first;
    tm candidate = ref;
    candidate.tm_hour = hour;
    candidate.tm_min = minute;
    if (c.same && LaterTimeOfDay(hour, minute, ref)) {
        // today
    } else if (c.next != INT_MAX && c.next <= thisLength) {
        candidate.tm_mday = c.next;
    } else {
        candidate.tm_mon += 1;
        candidate.tm_mday = std::min(first, nextLength);
    }
    return ConvertFixed(&candidate, "Monthly", in.name);
}

int64_t FixedYearly(const RuleInput& in) {
    int minute = 0, hour = 0, day = 0;
    std::vector<int> months;
    if (!ReadFirst(in, "Yearly", "minute", NotNegative, &minute) ||
        !ReadFirst(in, "Yearly", "hour", NotNegative, &hour) ||
        !ReadFirst(in, "Yearly", "day", DayOfMonth, &day) ||
        !ReadList(in, "Yearly", "month", true, NotNegative, &months))
        return 0;
    for (int& m : months) m -= 1;
    const tm& ref = in.reference;
    const Choice c = Choose(months, ref.tm_mon);
    tm candidate = ref;
    candidate.tm_hour = hour;
    candidate.tm_min = minute;
    auto dayIn = [day](int month, int year) { return day == -1 ? DaysInMonth(month, year) : day; };
    const int dayHere = dayIn(ref.tm_mon, ref.tm_year);
    if (c.same && (dayHere > ref.tm_mday ||
                   (dayHere == ref.tm_mday && LaterTimeOfDay(hour, minute, ref)))) {
        candidate.tm_mday = dayHere;
    } else if (c.next != INT_MAX) {
        candidate.tm_mon = c.next;
        candidate.tm_mday = dayIn(c.next, ref.tm_year);
    } else {
        candidate.tm_year = ref.tm_year + 1;
        candidate.tm_mon = c.first;
        candidate.tm_mday = dayIn(c.first, candidate.tm_year);
    }
    return ConvertFixed(&candidate, "Yearly", in.name);
}

int64_t ApplyRule(const std::string& type, const RuleInput& in) {
    const bool every = in.frequency->FindChild("every") != nullptr;
    if (type == "once") return 0;
    if (type == "minute") return EveryMinutes(in);
    if (type == "hour") return every ? EveryHours(in) : FixedMinutesOfHour(in);
    if (type == "day") return every ? EveryDays(in) : FixedDaily(in);
    if (type == "dayOfWeek") return every ? EveryWeekday(in) : FixedWeekly(in);
    if (type == "month") return every ? EveryMonthsOrYears(in, false) : FixedMonthly(in);
    if (type == "year") return every ? EveryMonthsOrYears(in, true) : FixedYearly(in);
    JOURNAL(JL_NOR, JS_ERRO, JC_SCHED,
            "Event '%s' contains an unrecognized/unimplemented 'frequency.type' value (%s)",
            in.name, type.c_str());
    return 0;
}

// The largest start time taken as seconds; larger ones are milliseconds.
constexpr int64_t kLargestStartSeconds = INT32_MAX;
constexpr size_t kFrequencyTypeSize = 99;

}  // namespace

int64_t Scheduler::GetNextRunTime(CfgNode* event, int64_t now) {
    if (event == nullptr) return 0;
    RuleInput in{nullptr, event->Name().c_str(), now, {}, now};
    if (!ToLocal(now, &in.reference)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED, "Event '%s' failed calling 'localtime(&tNow)'", in.name);
        return 0;
    }
    bool fromStored = false;
    if (CfgNode* next = event->FindChild("next_run_time")) {
        int64_t stored = -1;
        if (next->GetNodeValue(stored) && stored >= 0) {
            if (stored == 0) return 0;
            if (stored > now) return stored;
            if (!ToLocal(stored, &in.reference)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                        "Event '%s' failed calling 'localtime(&tPrevRunTime)'", in.name);
                return 0;
            }
            in.referenceTime = stored;
            fromStored = true;
        }
    }
    in.frequency = event->FindChild("frequency");
    if (in.frequency == nullptr) {
        Refuse("is missing the 'frequency' node", in.name);
        return 0;
    }
    CfgNode* start = fromStored ? nullptr : in.frequency->FindChild("start");
    if (start != nullptr) {
        int64_t value = -1;
        if (!start->GetNodeValue(value)) value = -1;
        if (value > kLargestStartSeconds) {
            value /= 1000;
            start->SetNodeValue(std::to_string(value).c_str());
        }
        if (value < 1 || value > kLargestStartSeconds) {
            Refuse("contains an invalid 'frequency.start' time", in.name);
            return 0;
        }
        // "1" asks for a run now, once: an event that has run since (a
        // restart dropped its next run time) goes on from its last run,
        // so that a restart makes no slot of its own.
        int64_t candidate = value == 1 ? now : value;
        if (value == 1) {
            int64_t lastRun = 0;
            if (CfgNode* last = event->FindChild("last_run_time");
                last != nullptr && last->GetNodeValue(lastRun) && lastRun > 0 && lastRun < now)
                candidate = lastRun;
        }
        if (candidate >= now) return candidate;
        if (!ToLocal(candidate, &in.reference)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                    "Event '%s' failed calling 'localtime(&tNextRunTime)'", in.name);
            return 0;
        }
        in.referenceTime = candidate;
    }
    CfgNode* type = in.frequency->FindChild("type");
    if (type == nullptr) {
        Refuse("is missing the 'frequency.type' node", in.name);
        return 0;
    }
    return ApplyRule(type->Value().substr(0, kFrequencyTypeSize), in);
}

namespace {

struct ListRange {
    const char* node;
    int64_t low, high;
};
const ListRange kListRanges[] = {
    {"minute", 0, 59}, {"hour", 0, 23}, {"day", -1, 31}, {"dayOfWeek", 0, 6}, {"month", 1, 12},
};

// The longest interval "every" may ask for, in the type's unit: a century,
// or for "dayOfWeek" the weekday (7 is Sunday).
struct EveryRange {
    const char* type;
    int64_t high;
};
const EveryRange kEveryRanges[] = {
    {"minute", 100 * 365 * 24 * 60}, {"hour", 100 * 365 * 24}, {"day", 100 * 365},
    {"dayOfWeek", 7},                {"month", 100 * 12},      {"year", 100},
};

bool OutOfRange(const std::string& path, const CfgNode* node, std::string* problem) {
    if (problem) *problem = path + " = \"" + node->Value() + "\"";
    return false;
}

}  // namespace

bool FrequencyInRange(const CfgNode* frequency, std::string* problem) {
    if (frequency == nullptr) return true;
    for (const ListRange& range : kListRanges) {
        const CfgNode* list = frequency->FindChild(range.node);
        if (list == nullptr) continue;
        int index = 0;
        for (CfgNode* child = list->GetFirstChild(index); child;
             child = list->GetNextChild(index)) {
            int64_t v = 0;
            const bool number = child->GetNodeValue(v);
            const bool isDay = std::string_view(range.node) == "day";
            if (!number && isDay) continue;  // the last day of the month
            if (!number || v < range.low || v > range.high)
                return OutOfRange(std::string(range.node) + "." + child->Name(), child, problem);
        }
    }
    if (const CfgNode* starting = frequency->FindChild("startingDayOfWeek")) {
        int64_t v = 0;
        if (starting->GetNodeValue(v) && (v < -6 || v > 6))
            return OutOfRange("startingDayOfWeek", starting, problem);
    }
    if (const CfgNode* every = frequency->FindChild("every")) {
        const CfgNode* type = frequency->FindChild("type");
        int64_t high = kEveryRanges[0].high;
        for (const EveryRange& range : kEveryRanges)
            if (type && type->Value() == range.type) high = range.high;
        int64_t v = 0;
        if (!every->GetNodeValue(v) || v < 1 || v > high)
            return OutOfRange("every", every, problem);
    }
    return true;
}
