// Report filters: the filter phases of a report and the directory filters
// they use.
//
// The report's filter task runs "GenerateFilters" once per query item: it
// walks the item's filter root (mg_filter_sets.h), narrowing the report's
// time range and compiling the item's filter sets, then "FinalizeFilters"
// moves on to the next item or, after the last, hands the task to the
// report's next phase (ContinueReportAfterFilters). Values that name
// directory people ("reportsto:<user>") or groups
// ("ldapgroup:<realm>|<nested>|<group DN>") are resolved by the LDAP phases
// of the settings subsystem on this same task (mg_ldap_filter.h): the walk
// answers 34, "GenerateFilters" yields, and the LDAP phases hand the task
// back to it with the names at step 7; the walk resumes with that value.
//
// The phases run on one worker at a time and use the report slot without
// its lock (mg_reports.h); the filter state is the task's data.
#pragma once

#include <cstdint>

#include "core/mg_task.h"
#include "reports/mg_filter_sets.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_reports.h"
#include "settings/mg_ldap_filter.h"

class CfgNode;

// Value prefixes of directory filters.
constexpr const char* kFilterReportsToPrefix = "reportsto:";
constexpr const char* kFilterLdapGroupPrefix = "ldapgroup:";
// "reportsto:" value that stands for the report's own user.
constexpr const char* kFilterSelfUser = "_self_";
// The filter code's own directory step: no look-up under way.
constexpr int32_t kFilterStepPlain = 1;

// Task data of a report's filter phases: the directory look-up's state and
// the walk over the current query item's filter definitions.
struct ReportFilterState : LdapFilterRequest {
    FilterWalk walk;

    // Frees everything the state owns (names, texts, the return-phase
    // stack, the walk's ids) and releases the LDAP search context; with bit
    // 0 of flags the record itself is freed too, else it is left empty for
    // reuse.
    static void Destroy(ReportFilterState* state, unsigned flags);
};

// Registers GenerateFilters and FailReportGeneration with the LDAP phases.
void ReportFilters_RegisterHooks();

// Phase "GenerateFilters" (task data: the ReportFilterState): compiles the
// current query item's filters. PR_YIELD with "FinalizeFilters" as the next
// phase, or while a directory reply is awaited; a failing value fails the
// report (FailReportGeneration) and ends the task; a release request
// completes the report and ends the task.
PhaseResult GenerateFilters(VMTTask* task);
// Phase "FinalizeFilters": the next query item through "GenerateFilters",
// or, after the last, the filter state freed and the report handed on.
PhaseResult FinalizeFilters(VMTTask* task);

// Resolve one directory value; see mg_ldap_filter.h for 34 and for failure
// codes after which the state is gone. At step 7 they hand over the values
// array (*values, *count; the caller frees it, entries may be null), clear
// it in the state and put the state back to kFilterStepPlain, so that a
// further directory value starts its own look-up.
int GetDirectReports(VMTTask* task, const char* value, uint64_t* count, char*** values);
int GetLiveGroups(VMTTask* task, const char* value, uint64_t* count, char*** values);

// Adds a copy of filter definition `node` to the current query item's
// filter root (AddFilters of mg_filter_sets.h) below the source
// `sourceName` ("role", "report", "adhoc", "group") or, without a name,
// below the root itself. 0; 2 when the copy cannot be made or attached
// (journalled "Failed to add filter to report struct filter"); 28 for a
// null report or node, or a report without a current query item.
int AddFilters(ReportData* report, CfgNode* node, const char* sourceName);

// The current query item's filter sets against a summary key (see
// MatchSummaryKey in mg_filter_match.h).
bool MatchSummaryKey(const ReportData* report, const int32_t* fields, uint32_t* ids,
                     uint32_t count, bool category, bool keep, uint32_t categoryPosition);
