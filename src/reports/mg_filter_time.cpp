// Filter time ranges; see mg_filter_time.h.
#include "reports/mg_filter_time.h"

#include <cstring>
#include <ctime>

#include "settings/mg_cfg_node.h"

namespace {

constexpr int64_t kSecondsPerHour = 3600;
constexpr int kDaysPerWeek = 7;
// The most units a range steps back. So many hours already reach thousands
// of years before any stored hour, and the step stays within the int fields
// of a broken-down date and within 64-bit seconds: a request's larger count
// must neither overflow nor wrap round to a few units.
constexpr int64_t kMaxRelativeUnits = 100000000;

// Local time of a broken-down date whose fields may be out of range; the
// daylight-saving flag is left to the time zone, so a local midnight stays
// midnight across a change.
int64_t LocalTime(struct tm fields) {
    fields.tm_isdst = -1;
    return int64_t(mktime(&fields));
}

}  // namespace

void ApplyFilterTimeRange(CfgNode* definition, int64_t now, int64_t* start, int64_t* end) {
    int64_t value = *start;
    definition->GetChildValue(value, kFilterStartNode, *start);
    if (value > *start) *start = value;
    value = *end;
    definition->GetChildValue(value, kFilterEndNode, *end);
    if (value < *end) *end = value;
    if (definition->FindChild(kFilterRelativeUnitNode))
        ApplyRelativeTimeRange(definition, now, start, end);
}

void ApplyRelativeTimeRange(CfgNode* definition, int64_t now, int64_t* start, int64_t* end) {
    const int64_t kept = *start;
    char unit[kRelativeUnitMaxLength + 1];
    definition->GetChildValue(unit, sizeof unit, kFilterRelativeUnitNode, "");
    int64_t back = 0;
    definition->GetChildValue(back, kFilterStartRelativeNode, int64_t(0));
    int64_t endRelative = -1;
    if (definition->FindChild(kFilterEndRelativeNode))
        definition->GetChildValue(endRelative, kFilterEndRelativeNode, int64_t(-1));
    if (back < 0) return;
    if (back > kMaxRelativeUnits) back = kMaxRelativeUnits;

    const time_t clock = time_t(now);
    struct tm local;
    if (!localtime_r(&clock, &local)) return;
    struct tm unitStart = local;
    unitStart.tm_sec = 0;
    unitStart.tm_min = 0;
    int64_t current;  // start of the current unit
    int64_t from;     // stepped back
    if (strcmp(unit, "hour") == 0) {
        current = LocalTime(unitStart);
        from = current - back * kSecondsPerHour;
    } else if (strcmp(unit, "day") == 0 || strcmp(unit, "week") == 0) {
        unitStart.tm_hour = 0;
        const int days = strcmp(unit, "day") == 0 ? 1 : kDaysPerWeek;
        if (days == kDaysPerWeek) unitStart.tm_mday -= local.tm_wday;  // back to Sunday
        current = LocalTime(unitStart);
        unitStart.tm_mday -= int(back * days);
        from = LocalTime(unitStart);
    } else if (strcmp(unit, "month") == 0 || strcmp(unit, "year") == 0) {
        unitStart.tm_hour = 0;
        unitStart.tm_mday = 1;
        if (strcmp(unit, "year") == 0) unitStart.tm_mon = 0;
        current = LocalTime(unitStart);
        if (strcmp(unit, "year") == 0)
            unitStart.tm_year -= int(back);
        else
            unitStart.tm_mon -= int(back);
        from = LocalTime(unitStart);
    } else {
        current = now;
        from = now;
    }
    if (endRelative >= 0) *end = current - 1;
    *start = from > kept ? from : kept;
    if (endRelative == -1) *end = now;
}
