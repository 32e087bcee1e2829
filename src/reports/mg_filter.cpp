// Report filters: filter state and the "GenerateFilters" phase; see mg_filter.h.
#include "reports/mg_filter.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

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

bool ReportIsCancelled(ReportData* report) { return report && IsReportReleaseRequested(report); }

// How the report's database writes user names (UsernameFormat); the
// directory identity kinds share its values.
uint32_t UserNameKind(const ReportData* report) {
    return report->databaseContext ? report->databaseContext->usernameFormat : 0;
}

// Ends the report from GenerateFilters itself with `code`.
PhaseResult FailOwn(VMTTask* task, ReportFilterState* state, int code) {
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "GenerateFilters FAILED %d", code);
    ReportData* report = state->report;
    ReportFilterState::Destroy(state, 1);
    task->data = nullptr;
    return PhaseResult(FailReportGeneration(report, code));
}

const char* SkipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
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
        if (report->queryItems && report->currentQueryItem < report->queryItemCount)
            report->queryItems[report->currentQueryItem].filterValues = std::move(state->resolved);
        ReportFilterState::Destroy(state, 1);
        task->data = nullptr;
        return ContinueReportAfterFilters(task, report);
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
    const uint32_t kind = UserNameKind(report);
    state->identityKind = kind;
    const char* user = value;
    if (strcmp(value, kFilterSelfUser) == 0) {
        if (kind == kLdapIdentityDomainUser || kind == kLdapIdentityDn) {
            user = report->userDirectoryName;
        } else {
            user = report->userName;
            state->identityKind = kLdapIdentityHandle;
        }
    }
    state->valueKind = kind;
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
    // "<realm handle>|<nested>|<group DN>", blanks after each "|" skipped.
    rc = RC_SUCCESS;
    const char* bar = strchr(value, '|');
    const char* nestedPart = bar ? SkipBlanks(bar + 1) : nullptr;
    const char* bar2 = nestedPart ? strchr(nestedPart, '|') : nullptr;
    const char* dn = bar2 ? SkipBlanks(bar2 + 1) : nullptr;
    if (!bar || !bar2 || !*dn) rc = RC_INVALID_ARGUMENT;
    if (rc != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "Parsing the live group filter failed: %d", rc);
        return rc;
    }
    bool nested = strncasecmp(nestedPart, "true", 4) == 0;
    LdapSearchContext* context = &state->ldap;
    free(context->realmHandleFilter);
    context->realmHandleFilter = nullptr;
    if (bar > value) {
        context->realmHandleFilter = strndup(value, size_t(bar - value));
        if (!context->realmHandleFilter) return RC_OUT_OF_MEMORY;
    }
    context->nested = nested;
    free(state->groupDn);
    state->groupDn = strdup(dn);
    if (!state->groupDn) return RC_OUT_OF_MEMORY;
    state->identityKind = UserNameKind(state->report);
    state->valueKind = state->identityKind;
    return LdapGetLiveGroupMembers(task, nested);
}

int AddFilters(ReportData* report, CfgNode* node, const char* sourceName) {
    if (!report || !node || !report->queryItems || report->currentQueryItem < 0 ||
        report->currentQueryItem >= report->queryItemCount)
        return RC_INVALID_ARGUMENT;
    ReportQueryItem& item = report->queryItems[report->currentQueryItem];
    CfgNode* copy = nullptr;
    bool added = false;
    try {
        if (!item.filterRoot) item.filterRoot = new CfgNode(kFilterRootName, "");
        CfgNode* parent = item.filterRoot;
        if (sourceName) {
            parent = item.filterRoot->FindChild(sourceName);
            if (!parent) parent = item.filterRoot->AddNode(sourceName, "");
        }
        copy = node->CloneNodeIntoTree(nullptr, nullptr);
        added = parent && copy && parent->AttachNode(copy);
    } catch (const std::bad_alloc&) {
        added = false;
    }
    if (!added) {
        CfgNode::DeleteNode(&copy);
        JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "Failed to add filter to report struct filter");
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}
