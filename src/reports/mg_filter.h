// Report filters: the filter state of a report's filter task and the
// "GenerateFilters" phase that resolves the filter values of the current
// query item. Values that name directory people ("reportsto:<user>") or
// groups ("ldapgroup:<realm>|<nested>|<group DN>") are resolved by the LDAP
// phases of the settings subsystem on this same task (mg_ldap_filter.h),
// which hand the task back here with the values at step 7.
//
// Only the part of the report engine that the directory filters need is
// here: the report slot carries the report's user, the database's
// user-name kind, the outcome and the resolved filter values.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mg_task.h"
#include "settings/mg_ldap_filter.h"

// Value prefixes of directory filters.
constexpr const char* kFilterReportsToPrefix = "reportsto:";
constexpr const char* kFilterLdapGroupPrefix = "ldapgroup:";
// "reportsto:" value that stands for the report's own user.
constexpr const char* kFilterSelfUser = "_self_";
// The filter code's own steps.
constexpr int32_t kFilterStepPlain = 1;

// Report states as the filter phases leave them.
enum ReportState : int { RS_FREE = 0, RS_SET_UP = 1, RS_RUNNING = 2, RS_FINISHED = 3, RS_COMPLETE = 4 };

// One report slot (the part the filters use). The report engine owns it;
// the filter task only points at it.
struct ReportData {
    int32_t reportId = 0;
    std::string userHandle;      // the report user's handle
    std::string userIdentity;    // the report user's identity text
    uint32_t userNameKind = 0;   // the database's user-name kind
    std::atomic<int> state{RS_SET_UP};
    std::atomic<bool> cancelled{false};
    // Written by the filter task before it sets the state to complete.
    std::string errorKeyword;        // "" when the filters succeeded
    std::vector<std::string> filterValues;
};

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

// Builds the filter state of `report` for `items` and queues its
// "GenerateFilters" phase on a report filter task. 0; 38 when the task
// cannot be queued (the report then failed); 2 out of memory.
int InitReportGeneration(ReportData* report, const std::vector<std::string>& items);

// The phase "GenerateFilters". When every item is resolved the values go to
// report->filterValues and the report completes.
PhaseResult GenerateFilters(VMTTask* task);

// Resolve one directory value; see mg_ldap_filter.h for 34 and for failure
// codes after which the state is gone. At step 7 they hand over the values
// array (*values, *count; the caller frees it, entries may be null) and
// clear it in the state.
int GetDirectReports(VMTTask* task, const char* value, uint64_t* count, char*** values);
int GetLiveGroups(VMTTask* task, const char* value, uint64_t* count, char*** values);

// Journals the failure and completes the report with the error keyword of
// the code; returns 0 (PhaseResult done).
int FailReportGeneration(ReportData* report, int code);
// The keyword of a failure code ("" for 0).
const char* ReportErrorKeyword(int code);
// Records the outcome and marks the report complete.
void CompleteReportGeneration(ReportData* report, const char* errorKeyword);
