// Filter sets from filter definitions: how the filter definitions of a
// query item (the role's, the report's, an ad-hoc one, a group's) are
// collected under the item's filter root, and how the resumable walk over
// them narrows the report's time range and compiles each definition's field
// filters into a filter set (mg_filter_match.h).
//
// Filter root: a detached settings node "filter_tmproot". Below it one
// child per source name ("role", "report", "adhoc", "group", value "true")
// holding the copies of the definitions added under that name, in order; a
// definition added without a name sits below the root itself, named
// kUnnamedDefinitionPrefix and its position. A copy keeps its definition's
// name unless a sibling has it already (then the name, "_" and a position),
// so two definitions never replace each other.
//
// Filter definition (all children optional): "start", "end" and the
// relative range (mg_filter_time.h), and "fieldfilters", whose children
// each restrict one database field:
//   "fieldname"   the field (none, or no such field: ignored)
//   "matches"     false keeps the values out (default true)
//   "compare"     the two values are a numeric range (default false)
//   "comparator"  "greaterthan", "lessthan", "betweennum", "notbetweennum"
//   "values"      the values (none: ignored); see mg_filter_values.h
//
// The walk resumes. A directory value (mg_filter_values.h) answers 34 while
// its reply is pending; the walk then returns 34 with its position and the
// ids resolved so far kept in FilterWalk, and the caller runs it again, with
// the same FilterWalk, once the reply is stored: it continues with the
// value that waited. Everything the walk reads or writes belongs to one
// report task; it takes no lock of its own (the values' look-ups take
// theirs, see mg_filter_values.h).
#pragma once

#include <cstdint>
#include <vector>

#include "reports/mg_filter_match.h"
#include "reports/mg_filter_values.h"

class CfgNode;
class DBObscureField;

constexpr const char kFilterRootName[] = "filter_tmproot";
// Source names and the value of a source child.
constexpr const char kFilterSourceRole[] = "role";
constexpr const char kFilterSourceReport[] = "report";
constexpr const char kFilterSourceAdhoc[] = "adhoc";
constexpr const char kFilterSourceGroup[] = "group";
constexpr const char kFilterSourceValue[] = "true";
// Root children with this prefix are definitions added without a source.
constexpr const char kUnnamedDefinitionPrefix[] = "definition_";
// Field filter children.
constexpr const char kFieldFiltersNode[] = "fieldfilters";
constexpr const char kFieldNameNode[] = "fieldname";
constexpr const char kMatchesNode[] = "matches";
constexpr const char kCompareNode[] = "compare";
constexpr const char kComparatorNode[] = "comparator";
constexpr const char kValuesNode[] = "values";
// Characters of a field name that are read.
constexpr size_t kFilterFieldNameMaxLength = 99;

// Adds a detached copy of `definition` to the filter root `*root` (created
// on first use), below the source child `source` (created with value
// "true") or, for a null source, below the root itself. 0; 28 for a null
// root pointer or definition; 2 when the copy cannot be made or attached
// (journalled "Failed to add filter to report struct filter", nothing
// added).
int AddFilters(CfgNode** root, const CfgNode* definition, const char* source);

// The comparator of a "comparator" text (case-insensitive); FCMP_NONE for
// any other text.
FilterComparator ParseFilterComparator(const char* text);

// The position of the walk over a filter root and what it has built of the
// current field filter. Zero it (Reset) before each query item.
struct FilterWalk {
    int32_t rangeApplied = 0;  // the current definition's time range is applied
    int32_t newSet = 0;        // the current definition still needs its filter set
    int32_t sourceIndex = 0;
    int32_t definitionIndex = 0;
    int32_t fieldFilterIndex = 0;
    int32_t valueIndex = 0;
    std::vector<uint32_t> ids;  // of the current field filter's values so far

    void Reset() { *this = FilterWalk(); }
};

// What the walk works on: the query item's filter root and filter sets and
// the report's time range. `obscurer` (may be null) must serve the
// report's database and role; clauses on a field it hides are marked
// obscured.
struct FilterTarget {
    CfgNode* root = nullptr;
    FilterSetList* sets = nullptr;
    int64_t* start = nullptr;
    int64_t* end = nullptr;
    const DBObscureField* obscurer = nullptr;
};

// Walks the definitions below target.root from the walk's position: each
// definition met the first time narrows the time range (at `now`); each
// definition with field filters gets a new filter set in target.sets, with
// one clause per field filter whose field exists and that has values. 0
// when the walk is done (the walk is then reset); 34 when a directory reply
// is pending (run again later with the same walk); otherwise the failing
// value's result code (the report is to fail with it), after which the walk
// is left as it was at the failure (Reset before any reuse). No root: 0.
int WalkFilterDefinitions(FilterWalk& walk, const FilterValueScope& scope,
                          const FilterTarget& target, int64_t now);
