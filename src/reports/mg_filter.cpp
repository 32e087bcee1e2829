// Report filters: the filter phases and the directory filters; see
// mg_filter.h.
#include "reports/mg_filter.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter_match.h"
#include "reports/mg_filter_values.h"
#include "settings/mg_cfg_node.h"

namespace {

// Runs a report's filter phases as a task state machine. GenerateFilters walks the current query
// item's definitions and compiles its filter sets; FinalizeFilters moves to the next item or
// passes the report on. When a value names directory people, GetDirectReports or GetLiveGroups
// starts a look-up and the phase yields. Once the names are ready the walk asks for the same value
// again, and that second call collects them. The state hangs off task->data, so whoever frees it
// must also null that pointer, which later code reads as "state gone".
ReportFilterState* StateOf(VMTTask* task) {
    if (!task || !task->data) return nullptr;
    return static_cast<ReportFilterState*>(static_cast<LdapFilterRequest*>(task->data));
}

// Null when there are no items or the index is out of range. Callers differ on that:
// GenerateFilters skips compiling, AddFilters refuses, MatchSummaryKey accepts.
ReportQueryItem* CurrentItem(const ReportData* report) {
    if (!report->queryItems || report->currentQueryItem < 0 ||
        report->currentQueryItem >= report->queryItemCount)
        return nullptr;
    return &report->queryItems[report->currentQueryItem];
}

// Hands the values over at step 7 and clears them in the state.
void HandOver(ReportFilterState* state, uint64_t* count, char*** values) {
    *count = state->valueCount;
    *values = state->values;
    // The caller owns the array from here; leaving the pointer in the state would let Destroy free
    // it a second time.
    state->values = nullptr;
    state->valueCount = 0;
    state->pairCount = 0;
    // Back to no look-up: a further directory value of the same field
    // filter starts its own look-up instead of taking an empty hand-over.
    state->step = kFilterStepPlain;
}

// How both directory lookups begin: clears the outputs and finds the task's
// state. Null, with *rc for the caller to return, when the call ends here:
// no state (RC_INVALID_ARGUMENT), or the values ready and handed over
// (RC_SUCCESS).
ReportFilterState* StartLookup(VMTTask* task, uint64_t* count, char*** values, int* rc) {
    *count = 0;
    *values = nullptr;
    ReportFilterState* state = StateOf(task);
    if (!state) {
        *rc = RC_INVALID_ARGUMENT;
        return nullptr;
    }
    // Reached on the second call for a value: the walk does not advance its position on a pending
    // result, so it repeats the request and finds the step at ready.
    if (state->step == LDAP_STEP_VALUES_READY) {
        HandOver(state, count, values);
        *rc = RC_SUCCESS;
        return nullptr;
    }
    return state;
}

bool ReportIsCancelled(ReportData* report) { return report && IsReportReleaseRequested(report); }

// How the report's database writes user names (UsernameFormat); the
// directory identity kinds share its values.
uint32_t UserNameKind(const ReportData* report) {
    return report->databaseContext ? report->databaseContext->usernameFormat : 0;
}

// Ends the report from the filter phases with `code`.
PhaseResult FailOwn(VMTTask* task, ReportFilterState* state, int code) {
    // Read before Destroy, which frees the record holding the pointer.
    ReportData* report = state->report;
    ReportFilterState::Destroy(state, 1);
    task->data = nullptr;
    return PhaseResult(FailReportGeneration(report, code));
}

}  // namespace

void ReportFilterState::Destroy(ReportFilterState* state, unsigned flags) {
    if (!state) return;
    if (flags & 1) {
        delete state;
        return;
    }
    // Without bit 0 the record is destroyed and rebuilt in place, so the report pointer is carried
    // across by hand; the rest returns to its defaults.
    ReportData* report = state->report;
    state->~ReportFilterState();
    new (state) ReportFilterState();
    state->report = report;
}

void ReportFilters_RegisterHooks() {
    LdapFilterHooks hooks;
    hooks.generateFilters = &GenerateFilters;
    hooks.failReport = &FailReportGeneration;
    hooks.isCancelled = &ReportIsCancelled;
    LdapFilter_RegisterHooks(hooks);
}

PhaseResult GenerateFilters(VMTTask* task) {
    ReportFilterState* state = StateOf(task);
    if (!state) return PR_DONE;
    ReportData* report = state->report;
    // Tested on each entry, so a release requested while a directory reply was awaited is noticed
    // when the task comes back.
    if (IsReportReleaseRequested(report)) {
        ReportFilterState::Destroy(state, 1);
        task->data = nullptr;
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    ReportQueryItem* item = CurrentItem(report);
    if (item && item->filterRoot) {
        ProfileContext* context = report->databaseContext;
        // The role must be set before the walk, because compiling a clause asks the obscurer
        // whether its field is hidden. Any failure here is reported as out of memory.
        if (report->obscurer &&
            report->obscurer->SetRoleDatabase(context ? context->handle : "", report->role) != RC_SUCCESS)
            return FailOwn(task, state, RC_OUT_OF_MEMORY);
        int rc;
        try {
            // Scope and target are rebuilt on each entry; progress across a yield lives in
            // state->walk and in the item's filterSets.
            FilterValueScope scope;
            scope.context = context;
            scope.task = task;
            scope.userName = report->userName;
            scope.userDirectoryName = report->userDirectoryName;
            scope.usernameFormat = UserNameKind(report);
            FilterTarget target;
            target.root = item->filterRoot;
            target.sets = &item->filterSets;
            // These point at the report's own range, so what one item's definitions change is
            // where the next item starts.
            target.start = &report->startTime;
            target.end = &report->endTime;
            target.obscurer = report->obscurer;
            rc = context ? WalkFilterDefinitions(state->walk, scope, target, ReportNow())
                         : RC_INVALID_ARGUMENT;
        } catch (const std::bad_alloc&) {
            rc = RC_OUT_OF_MEMORY;
        }
        // The phase is left alone here, since the directory phases now steer the task and return
        // it to GenerateFilters.
        if (rc == RC_REPLY_PENDING) return PR_YIELD;
        if (rc != RC_SUCCESS) {
            JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "GenerateFilters FAILED %d", rc);
            // A directory look-up that failed has failed the report and
            // freed the state itself.
            if (task->data == nullptr) return PR_DONE;
            return FailOwn(task, state, rc);
        }
    }
    task->phase = &FinalizeFilters;
    task->phaseName = "FinalizeFilters";
    return PR_YIELD;
}

PhaseResult FinalizeFilters(VMTTask* task) {
    ReportFilterState* state = StateOf(task);
    if (!state) return PR_DONE;
    ReportData* report = state->report;
    // With two items, index 0 becomes 1 and goes round again; then 1 becomes 2, which is not below
    // 2, and the filter phases end.
    if (++report->currentQueryItem < report->queryItemCount) {
        state->walk.Reset();
        state->step = kFilterStepPlain;
        task->phase = &GenerateFilters;
        task->phaseName = "GenerateFilters";
        return PR_YIELD;
    }
    // The index now equals the item count, for which CurrentItem gives null and MatchSummaryKey
    // would accept any key.
    report->currentQueryItem = 0;
    ReportFilterState::Destroy(state, 1);
    task->data = nullptr;
    return ContinueReportAfterFilters(task, report);
}

int GetDirectReports(VMTTask* task, const char* value, uint64_t* count, char*** values) {
    int rc;
    ReportFilterState* state = StartLookup(task, count, values, &rc);
    if (!state) return rc;
    if (!value || !*value) {
        JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "Missing reports_to username");
        return RC_INVALID_ARGUMENT;
    }
    ReportData* report = state->report;
    const uint32_t kind = UserNameKind(report);
    state->step = LDAP_STEP_REPORTS_TO;
    state->identityKind = kind;
    const char* user = value;
    // The report's own user is looked up by directory name if the database writes domain users or
    // DNs, otherwise by userName with the handle kind. valueKind keeps the database's kind in both
    // cases.
    if (strcmp(value, kFilterSelfUser) == 0) {
        if (kind == kLdapIdentityDomainUser || kind == kLdapIdentityDn) {
            user = report->userDirectoryName;
        } else {
            user = report->userName;
            state->identityKind = kLdapIdentityHandle;
        }
    }
    state->valueKind = kind;
    // A state serves several look-ups in turn, so the previous user may still be held.
    free(state->userValue);
    state->userValue = strdup(user);
    // The state stays on the task, so GenerateFilters frees it when it fails the report.
    if (!state->userValue) return RC_OUT_OF_MEMORY;
    return LdapGetDirectReports(task);
}

int GetLiveGroups(VMTTask* task, const char* value, uint64_t* count, char*** values) {
    int rc;
    ReportFilterState* state = StartLookup(task, count, values, &rc);
    if (!state) return rc;
    if (!value || !*value) {
        JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "Missing live group filter");
        return RC_INVALID_ARGUMENT;
    }
    std::string realm, group;
    bool nested = false;
    // Parsed into locals first, so a malformed value leaves the state as it was.
    rc = ParseLiveGroupFilter(value, &realm, &group, &nested);
    if (rc != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Parsing the live group filter failed: %d", rc);
        return rc;
    }
    LdapSearchContext* context = &state->ldap;
    free(context->realmHandleFilter);
    // An empty realm skips the strdup below, and the freed pointer would otherwise remain in the
    // context.
    context->realmHandleFilter = nullptr;
    if (!realm.empty()) {
        context->realmHandleFilter = strdup(realm.c_str());
        if (!context->realmHandleFilter) return RC_OUT_OF_MEMORY;
    }
    context->nested = nested;
    free(state->groupDn);
    state->groupDn = strdup(group.c_str());
    if (!state->groupDn) return RC_OUT_OF_MEMORY;
    state->step = LDAP_STEP_GROUP;
    state->identityKind = UserNameKind(state->report);
    state->valueKind = state->identityKind;
    return LdapGetLiveGroupMembers(task, nested);
}

int AddFilters(ReportData* report, CfgNode* node, const char* sourceName) {
    if (!report || !node) return RC_INVALID_ARGUMENT;
    ReportQueryItem* item = CurrentItem(report);
    if (!item) return RC_INVALID_ARGUMENT;
    // The root goes by address because the first definition added creates it.
    return AddFilters(&item->filterRoot, node, sourceName);
}

bool MatchSummaryKey(const ReportData* report, const int32_t* fields, uint32_t* ids,
                     uint32_t count, bool category, bool keep, uint32_t categoryPosition) {
    const ReportQueryItem* item = CurrentItem(report);
    if (!item) return true;
    // Ids can be rewritten in place. For a category component 0x0503 (categories 3 and 5) and a
    // must-match clause on 3, the component becomes 0x03.
    return MatchSummaryKey(item->filterSets, fields, ids, count, category, keep, categoryPosition);
}
