// Report filters: filter state and the "GenerateFilters" phase; see mg_filter.h.
#include "reports/mg_filter.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "reports/mg_filter_values.h"

namespace {

ReportFilterState* StateOf(VMTTask* task) {
    if (!task || !task->data) return nullptr;
    return static_cast<ReportFilterState*>(static_cast<LdapFilterRequest*>(task->data));
}

bool HasPrefix(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// Hands the values over at step 7 and clears them in the state.
void HandOver(ReportFilterState* state, uint64_t* count, char*** values) {
    *count = state->valueCount;
    *values = state->values;
    state->values = nullptr;
    state->valueCount = 0;
    state->pairCount = 0;
    // Back to building: a further directory value of the same field filter
    // starts its own look-up instead of taking an empty hand-over.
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
    if (state->step == LDAP_STEP_VALUES_READY) {
        HandOver(state, count, values);
        *rc = RC_SUCCESS;
        return nullptr;
    }
    return state;
}

bool ReportIsCancelled(ReportData* report) { return report && report->cancelled.load(); }

// Ends the report from GenerateFilters itself with `code`.
PhaseResult FailOwn(VMTTask* task, ReportFilterState* state, int code) {
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "GenerateFilters FAILED %d", code);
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

int InitReportGeneration(ReportData* report, const std::vector<std::string>& items) {
    if (!report) return RC_INVALID_ARGUMENT;
    ReportFilterState* state = new (std::nothrow) ReportFilterState();
    if (!state) return FailReportGeneration(report, RC_OUT_OF_MEMORY), RC_OUT_OF_MEMORY;
    try {
        state->items = items;
    } catch (const std::bad_alloc&) {
        delete state;
        FailReportGeneration(report, RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    state->report = report;
    state->step = kFilterStepPlain;
    report->state.store(RS_RUNNING);
    if (!CreateReportQueryTask("GenerateFilters", &GenerateFilters,
                               static_cast<LdapFilterRequest*>(state))) {
        delete state;
        FailReportGeneration(report, RC_QUEUE_FAILED);
        return RC_QUEUE_FAILED;
    }
    return RC_SUCCESS;
}

PhaseResult GenerateFilters(VMTTask* task) {
    ReportFilterState* state = StateOf(task);
    if (!state) return PR_DONE;
    try {
        while (state->index < state->items.size()) {
            const std::string item = state->items[state->index];
            uint64_t count = 0;
            char** values = nullptr;
            int rc;
            if (HasPrefix(item, kFilterReportsToPrefix)) {
                if (state->step != LDAP_STEP_VALUES_READY) state->step = LDAP_STEP_REPORTS_TO;
                rc = GetDirectReports(task, item.c_str() + strlen(kFilterReportsToPrefix), &count, &values);
            } else if (HasPrefix(item, kFilterLdapGroupPrefix)) {
                if (state->step != LDAP_STEP_VALUES_READY) state->step = LDAP_STEP_GROUP;
                rc = GetLiveGroups(task, item.c_str() + strlen(kFilterLdapGroupPrefix), &count, &values);
            } else {
                state->resolved.push_back(item);
                ++state->index;
                continue;
            }
            if (rc == RC_REPLY_PENDING) return PR_YIELD;
            // The directory code has failed the report and destroyed the state.
            if (rc != RC_SUCCESS && task->data == nullptr) return PR_DONE;
            if (rc != RC_SUCCESS) return FailOwn(task, state, rc);
            bool stored = true;
            for (uint64_t i = 0; i < count; ++i) {
                if (!values[i]) continue;
                if (stored) {
                    try {
                        state->resolved.push_back(values[i]);
                    } catch (const std::bad_alloc&) {
                        stored = false;
                    }
                }
                free(values[i]);
            }
            free(values);
            if (!stored) return FailOwn(task, state, RC_OUT_OF_MEMORY);
            state->step = kFilterStepPlain;
            ++state->index;
        }
        ReportData* report = state->report;
        report->filterValues = std::move(state->resolved);
        ReportFilterState::Destroy(state, 1);
        task->data = nullptr;
        CompleteReportGeneration(report, "");
        return PR_DONE;
    } catch (const std::bad_alloc&) {
        return FailOwn(task, state, RC_OUT_OF_MEMORY);
    }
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
    state->step = LDAP_STEP_REPORTS_TO;
    state->identityKind = report->userNameKind;
    const char* user = value;
    if (strcmp(value, kFilterSelfUser) == 0) {
        if (report->userNameKind == kLdapIdentityDomainUser || report->userNameKind == kLdapIdentityDn) {
            user = report->userIdentity.c_str();
        } else {
            user = report->userHandle.c_str();
            state->identityKind = kLdapIdentityHandle;
        }
    }
    state->valueKind = report->userNameKind;
    free(state->userValue);
    state->userValue = strdup(user);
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
    rc = ParseLiveGroupFilter(value, &realm, &group, &nested);
    if (rc != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Parsing the live group filter failed: %d", rc);
        return rc;
    }
    LdapSearchContext* context = &state->ldap;
    free(context->realmHandleFilter);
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
    state->identityKind = state->report->userNameKind;
    state->valueKind = state->report->userNameKind;
    return LdapGetLiveGroupMembers(task, nested);
}

const char* ReportErrorKeyword(int code) {
    switch (code) {
        case RC_SUCCESS: return "";
        case RC_OUT_OF_MEMORY: return "noMemory";
        case RC_AUTH_FAILED:
        case RC_WRONG_PASSWORD:
        case RC_HOST_UNREACHABLE: return "ldapConnectFailed";
        case RC_NOT_FOUND:
        case RC_NO_SUCH_USER:
        case RC_MISSING_VALUE:
        case RC_NO_NAMING_ATTRIBUTE: return "ldapNotFound";
        case RC_NO_REPLY_IN_TIME:
        case RC_UNEXPECTED_RESPONSE: return "ldapReplyFailed";
        case RC_NOT_INITIALISED: return "ldapRequestFailed";
        case RC_QUEUE_FAILED: return "queueTaskFailed";
        default: return "reportFailed";
    }
}

void CompleteReportGeneration(ReportData* report, const char* errorKeyword) {
    if (!report) return;
    try {
        report->errorKeyword = errorKeyword ? errorKeyword : "";
    } catch (const std::bad_alloc&) {
    }
    report->state.store(RS_COMPLETE, std::memory_order_release);
}

int FailReportGeneration(ReportData* report, int code) {
    const char* keyword = ReportErrorKeyword(code);
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR,
            "Report Generation Failed: reportID=\"%d\" statusID=\"%d\" error=\"%s\"",
            report ? int(report->reportId) : 0, code, keyword);
    CompleteReportGeneration(report, keyword);
    return PR_DONE;
}
