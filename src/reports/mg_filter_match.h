// Filter matching: the compiled filters of a query item and the three tests
// that apply them: to a ".main" record of an hour, to the component ids of
// a summary key, and to an hour by its local day of week and hour of day.
//
// A query item holds one filter set per filter definition that restricts
// fields (the role's, the report's, the ad-hoc one, the group's). One rule
// serves all three tests:
//   - every filter set must accept;
//   - within a set, every field that has clauses must accept;
//   - a field accepts when any one of its clauses accepts (the clauses of
//     one field are alternatives: two field filters on the same field in one
//     definition widen, the same field in two definitions narrows);
//   - a clause on a field that the report's role may not see (obscured)
//     rejects at once and ends the whole test with "no", so a filter on a
//     hidden field can never be used to probe its values.
//
// Category values pack up to four 8-bit category ids into 32 bits (slot 0
// in the low byte); slot 0 is always examined, slots 1 to 3 up to the first
// zero slot. Where a test may rewrite the value, only the categories that
// passed are kept, so a report counts or shows just those.
//
// The tests allocate nothing and take no lock: the filter sets belong to
// the report's query item and do not change once the filter phases are
// done.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

class ProfileContext;

// Clause types.
constexpr int32_t kClauseMustMatch = 1;
constexpr int32_t kClauseMustNotMatch = 2;
// The id that stands for a filter value not found in the dataset; it
// matches no record.
constexpr uint32_t kFilterIdNotFound = 0xFFFFFFFFu;
// Internal fields that carry numbers instead of dataset ids: the local day
// of week (0 Sunday to 6) and the local hour of day (0 to 23).
constexpr int32_t kDayOfWeekField = 5;
constexpr int32_t kHourOfDayField = 6;
// Bytes of a ".main" record ahead of its data-field words.
constexpr uint32_t kMainRecordHeadSize = 8;

// How a numeric field filter compares ("comparator"). Kept in the clause;
// matching uses only the ids and the clause type.
enum FilterComparator : int32_t {
    FCMP_NONE = 0,
    FCMP_GREATER_THAN = 1,
    FCMP_LESS_THAN = 2,
    FCMP_BETWEEN = 3,
    FCMP_NOT_BETWEEN = 4,
};

// One field filter, compiled.
struct FilterClause {
    int32_t type = kClauseMustMatch;  // kClauseMustMatch or kClauseMustNotMatch
    uint8_t compare = 0;              // the values were a numeric range
    uint8_t obscured = 0;             // the field is obscured for the role
    int32_t comparator = FCMP_NONE;
    // Ascending as unsigned 32-bit numbers; never empty once built (a value
    // that names nothing is kFilterIdNotFound).
    std::vector<uint32_t> ids;
};

// The compiled form of one filter definition: per database field (index
// into the context's field table) its alternative clauses.
struct FilterSet {
    std::vector<std::vector<FilterClause>> fields;

    // The clauses of `field`; null when the field has none.
    const std::vector<FilterClause>* ClausesOf(int32_t field) const {
        if (field < 0 || size_t(field) >= fields.size() || fields[size_t(field)].empty())
            return nullptr;
        return &fields[size_t(field)];
    }
};

// A query item's filter sets, in the order their definitions were visited.
using FilterSetList = std::vector<FilterSet>;

// Whether `id` is one of the clause's ids (bisection).
bool ClauseHasId(const FilterClause& clause, uint32_t id);

// Tests a ".main" record as read from an hour file: the value of data field
// f is the 32-bit word at kMainRecordHeadSize + 4 x (f - first data field).
// Only dataset fields are tested. With `keep` clear the record's category
// word may be rewritten to the categories that passed. No sets: accepted.
bool MatchRecordConditions(const ProfileContext* context, const FilterSetList& sets,
                           uint8_t* record, bool keep);

// Tests the components of a summary key: component i holds an id of field
// fields[i] and is tested against that field's clauses. With `category`
// set, the component at `categoryPosition` is a category value: a
// must-match clause that accepts replaces it with the categories that
// passed; a must-not-match clause does so, and accepts, when `keep` is
// clear and some category is left.
bool MatchSummaryKey(const FilterSetList& sets, const int32_t* fields, uint32_t* ids,
                     uint32_t count, bool category, bool keep, uint32_t categoryPosition);

// Tests an hour by the clauses on the day-of-week and hour-of-day fields,
// given the hour's broken-down local time. Sets without such clauses pass.
bool MatchHourConditions(const FilterSetList& sets, const struct tm& localTime);
