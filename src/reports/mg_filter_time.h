// The time range of a report filter definition: its fixed limits ("start",
// "end", seconds since 1970) and its relative range, counted in local
// calendar units back from now ("relative_unit", "start_relative",
// "end_relative").
//
// Relative units follow the local calendar under the process's time zone:
// a day starts at local midnight also on the days a daylight-saving change
// makes 23 or 25 hours long, weeks start on Sunday 00:00, months on the
// 1st, years on January 1. Hours are counted as real hours back from the
// start of the current hour.
#pragma once

#include <cstddef>
#include <cstdint>

class CfgNode;

// Filter definition children.
constexpr const char kFilterStartNode[] = "start";
constexpr const char kFilterEndNode[] = "end";
constexpr const char kFilterRelativeUnitNode[] = "relative_unit";
constexpr const char kFilterStartRelativeNode[] = "start_relative";
constexpr const char kFilterEndRelativeNode[] = "end_relative";
// Characters of "relative_unit" that are read.
constexpr size_t kRelativeUnitMaxLength = 31;
// Seconds of a week (the week unit steps back by whole weeks).
constexpr int64_t kSecondsPerWeek = 604800;

// Narrows [*start, *end] by the definition's "start" and "end" (a later
// start, an earlier end) and, when it has "relative_unit", by its relative
// range at `now`. A start after the end is left so: the report then finds
// no hours. The caller holds whatever lock guards `definition` (a detached
// copy needs none).
void ApplyFilterTimeRange(CfgNode* definition, int64_t now, int64_t* start, int64_t* end);

// The relative range of the definition at `now`:
//   - a negative "start_relative" (default 0) changes nothing;
//   - the start is the start of the current unit ("hour", "day", "week",
//     "month", "year", exact lower case; any other text: now) stepped back
//     by "start_relative" units, but never earlier than *start;
//   - "end_relative" 0 or more ends the range at the end of the last
//     complete unit (the current unit's start minus one second); absent or
//     -1, *end becomes now; any other value leaves *end.
void ApplyRelativeTimeRange(CfgNode* definition, int64_t now, int64_t* start, int64_t* end);
