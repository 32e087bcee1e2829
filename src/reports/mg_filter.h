// Report filters: the filter state of a report's filter task and the
// "GenerateFilters" phase that resolves the filter values of the current
// query item. Values that name directory people ("reportsto:<user>") or
// groups ("ldapgroup:<realm>|<nested>|<group DN>") are resolved by the LDAP
// phases of the settings subsystem on this same task (mg_ldap_filter.h),
// which hand the task back here with the values at step 7.
//
// The phase reads the values to resolve from the current query item's
// filter values and writes the resolved ones back there; the user and the
// database's user-name format come from the report slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mg_task.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_reports.h"
#include "settings/mg_ldap_filter.h"

class CfgNode;

// Value prefixes of directory filters.
constexpr const char* kFilterReportsToPrefix = "reportsto:";
constexpr const char* kFilterLdapGroupPrefix = "ldapgroup:";
// "reportsto:" value that stands for the report's own user.
constexpr const char* kFilterSelfUser = "_self_";
// The filter code's own steps.
constexpr int32_t kFilterStepPlain = 1;
// The detached root of a query item's filter definitions.
constexpr const char* kFilterRootName = "filter_tmproot";

// Task data of a report's filter phases.
struct ReportFilterState : LdapFilterRequest {
    std::vector<std::string> items;  // filter values of the current query item
    size_t index = 0;                // the item being resolved
    std::vector<std::string> resolved;  // values of the items resolved so far

    // Frees everything the state owns (values, texts, the return-phase
    // stack) and releases the LDAP search context; with bit 0 of flags the
    // record itself is freed too, else it is left empty for reuse.
    static void Destroy(ReportFilterState* state, unsigned flags);
};

// Registers GenerateFilters and FailReportGeneration with the LDAP phases.
void ReportFilters_RegisterHooks();

// The phase "GenerateFilters". When every item is resolved the values
// replace the current query item's filter values and the task moves on to
// the report's next phase (ContinueReportAfterFilters).
PhaseResult GenerateFilters(VMTTask* task);

// Resolve one directory value; see mg_ldap_filter.h for 34 and for failure
// codes after which the state is gone. At step 7 they hand over the values
// array (*values, *count; the caller frees it, entries may be null) and
// clear it in the state.
int GetDirectReports(VMTTask* task, const char* value, uint64_t* count, char*** values);
int GetLiveGroups(VMTTask* task, const char* value, uint64_t* count, char*** values);

// Adds a copy of filter definition `node` to the current query item's filter
// root ("filter_tmproot", detached, made on first use), below the root's
// child `sourceName` ("role", "report", "adhoc", "group") or,
// without a name, below the root itself. 0; 2 when the copy cannot be made
// or attached (journalled "Failed to add filter to report struct filter");
// 28 for a null report or node, or a report without a current query item.
int AddFilters(ReportData* report, CfgNode* node, const char* sourceName);
