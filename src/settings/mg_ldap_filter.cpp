// Report filters that name directory people and groups; see mg_ldap_filter.h.
#include "settings/mg_ldap_filter.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "settings/mg_ldap.h"
#include "settings/mg_ldap_login.h"
#include "settings/mg_ldap_search.h"

namespace {

// The code of a failed bind or request: a directory that let the
// connection's time limit pass without answering gave no reply in time
// (35, "ldapReplyFailed"), like a reply that never comes; other statuses
// as LdapMapError.
int RequestFailureCode(int status) {
    return status == LDAP_ST_TIMEOUT ? RC_NO_REPLY_IN_TIME : LdapMapError(status);
}

// Replaced as a whole by LdapFilter_RegisterHooks. failReport and isCancelled are tested before
// use and may be left unset; generateFilters is stored as the phase that follows a finished lookup
// without such a test.
LdapFilterHooks g_hooks;
// Atomic because a setter may change it while Poll reads it; Poll loads it afresh whenever a poll
// finds nothing.
std::atomic<int64_t> g_replyTimeout{kLdapReplyTimeoutSeconds};

// Phase names are handed on as bare pointers, to the task and to the return stack, so they must be
// text that lives as long as the program, like these constants.
constexpr const char* kPhaseGenerateFilters = "GenerateFilters";
constexpr const char* kPhaseDirectReportsReply = "LdapGetDirectReportsReply";
constexpr const char* kPhaseGroupMembersReply = "LdapGetGroupMembersReply";
constexpr const char* kPhaseNestedReply = "LdapGetNestedGroupMembersReply";
constexpr const char* kPhaseSendUserName = "LdapSendUserNameRequest";
constexpr const char* kPhaseUserNameReply = "LdapGetUserNameReply";
constexpr const char* kAnyObjectFilter = "(objectClass=*)";
// Object classes of group entries, besides the realm's own group_class.
const char* const kGroupClasses[] = {"group", "groupOfNames", "groupOfUniqueNames", "posixGroup"};

// Gives null for a missing task and also after FailReport has cleared the task's data, which is
// why the phases test the result before touching anything.
LdapFilterRequest* RequestOf(VMTTask* task) {
    return task ? static_cast<LdapFilterRequest*>(task->data) : nullptr;
}

// The one clock for reply waits: SendBaseSearch and Poll both read it, so their difference can be
// compared with the reply timeout.
int64_t Now() { return GlobalContext::GetMasterClock(); }

// Uses malloc because the copies end up in arrays whose entries are released with free(). Gives
// null when memory runs out; the text itself must not be null.
char* DupText(const char* text) {
    size_t n = strlen(text);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy) memcpy(copy, text, n + 1);
    return copy;
}

// The walk stops at the first null entry, so a list must be filled from the front without gaps.
// That also lets a partly filled list be released.
void FreeList(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) free(*p);
    free(list);
}

// Can be called repeatedly: without a connection it just resets the two request ids. Everything
// else in the context, such as the DN list and search value, is kept.
void Unbind(LdapSearchContext* context) {
    if (context->connection) {
        LdapUnbind(context->connection);
        context->connection = nullptr;
    }
    // Requests die with their connection.
    context->mainRequestId = -1;
    context->userNameRequestId = -1;
}

// Fails the report (see the file comment of the header); the PhaseResult.
int FailReport(VMTTask* task, int code) {
    // The report pointer is fetched first because the request that holds it is deleted next,
    // together with its connection, values and return stack. After this call a caller may not
    // touch the request, its context or pointers into them, and has to return at once.
    LdapFilterRequest* request = RequestOf(task);
    ReportData* report = request ? request->report : nullptr;
    delete request;
    task->data = nullptr;
    if (g_hooks.failReport) return g_hooks.failReport(report, code);
    return PR_DONE;
}

// Gives a phase its last statement: the request is gone once this returns, so its result is
// returned straight away.
PhaseResult FailPhase(VMTTask* task, int code) { return PhaseResult(FailReport(task, code)); }

// Does not touch the return stack or the request's step; callers that need a new step set it
// themselves.
void SetPhase(VMTTask* task, const char* name, PhaseFunction phase) {
    task->phaseName = name;
    task->phase = phase;
}

// Grows the values array by n zeroed entries (terminator kept).
bool GrowValues(LdapFilterRequest* request, uint64_t n) {
    // With 3 values and n = 2, room for 6 pointers is made, entries 3 to 5 are cleared and the
    // count becomes 5, entry 5 being the terminator.
    uint64_t count = request->valueCount + n;
    char** grown = static_cast<char**>(realloc(request->values, (count + 1) * sizeof(char*)));
    // A failed realloc leaves the old array in place, so values and valueCount still match and the
    // destructor can release them.
    if (!grown) return false;
    for (uint64_t i = request->valueCount; i <= count; ++i) grown[i] = nullptr;
    request->values = grown;
    request->valueCount = count;
    return true;
}

// Makes the DN list a copy of the texts.
bool SetDnList(LdapSearchContext* context, const std::vector<std::string>& dns) {
    // The old list goes first and the counters return to zero, so a failure further down leaves an
    // empty list and not a stale one.
    FreeList(context->dnList);
    context->dnList = nullptr;
    context->dnCount = 0;
    context->dnPosition = 0;
    // The zeroed extra entry is the terminator, and the zeroed unfilled ones let FreeList stop at
    // the right place if a copy fails halfway.
    char** list = static_cast<char**>(calloc(dns.size() + 1, sizeof(char*)));
    if (!list) return false;
    for (size_t i = 0; i < dns.size(); ++i) {
        list[i] = DupText(dns[i].c_str());
        if (!list[i]) {
            FreeList(list);
            return false;
        }
    }
    // The context takes the list over only when it is complete, so dnCount matches the number of
    // texts in it.
    context->dnList = list;
    context->dnCount = dns.size();
    return true;
}

// Compares without regard to case, as object class names in LDAP are case-insensitive. An entry
// whose classes can't be read counts as no group, which makes LdapGetUserNameReply fail the report
// if the naming attribute is absent too.
bool IsGroupEntry(LDAP* ld, LDAPMessage* entry, const LdapRealm* realm) {
    std::vector<std::string> classes;
    if (!LdapGetValues(ld, entry, "objectClass", &classes)) return false;
    for (const std::string& c : classes) {
        // An unset group_class is skipped, leaving just the built-in class names to match.
        if (!realm->group_class.empty() && strcasecmp(c.c_str(), realm->group_class.c_str()) == 0)
            return true;
        for (const char* g : kGroupClasses)
            if (strcasecmp(c.c_str(), g) == 0) return true;
    }
    return false;
}

// ---- polling ---------------------------------------------------------------

enum PollOutcome {
    POLL_COMPLETE,  // no request outstanding: its result has been taken
    POLL_CHAIN,     // messages arrived; in *chain
    POLL_RETURN,    // the phase is to return *result (pending, failed or cancelled)
};

// Selects the journal texts in the polling code; MainReply also uses it to choose the attribute to
// read and the way the lookup is completed.
enum PollKind { POLL_DIRECT_REPORTS, POLL_GROUP_MEMBERS, POLL_USER_NAME };

const char* PollPhaseName(PollKind kind) {
    return kind == POLL_DIRECT_REPORTS ? kPhaseDirectReportsReply
           : kind == POLL_GROUP_MEMBERS ? kPhaseGroupMembersReply
                                        : kPhaseUserNameReply;
}

// The poll count when an answer comes after polls that found nothing.
void JournalPollCount(PollKind kind, VMTTask* task, int count, int id) {
    void* p = static_cast<void*>(task);
    switch (kind) {
        case POLL_DIRECT_REPORTS:
            JOURNAL(JL_ALW, JS_INFO, JC_LDAP,
                    "LdapGetDirectReportsReply(0x%p): Timeout count : %d for request ID : %d", p, count, id);
            break;
        case POLL_GROUP_MEMBERS:
            JOURNAL(JL_ALW, JS_INFO, JC_LDAP,
                    "LdapGetGroupMembersReply(0x%p): Timeout count : %d for request ID : %d", p, count, id);
            break;
        case POLL_USER_NAME:
            JOURNAL(JL_ALW, JS_INFO, JC_LDAP,
                    "LdapGetUserNameReply(0x%p): Timeout count : %d for request ID : %d", p, count, id);
            break;
    }
}

// The count is the number of empty polls since the last answer or send, so it has to be logged
// before Poll resets it.
void JournalTimeout(PollKind kind, VMTTask* task, int id, int count) {
    void* p = static_cast<void*>(task);
    switch (kind) {
        case POLL_DIRECT_REPORTS:
            JOURNAL(JL_ALW, JS_ERRO, JC_LDAP,
                    "LdapGetDirectReportsReply(0x%p): Timeout for request ID : %d count: %d", p, id, count);
            break;
        case POLL_GROUP_MEMBERS:
            JOURNAL(JL_ALW, JS_ERRO, JC_LDAP,
                    "LdapGetGroupMembersReply(0x%p): Timeout for request ID : %d count: %d", p, id, count);
            break;
        case POLL_USER_NAME:
            JOURNAL(JL_ALW, JS_ERRO, JC_LDAP,
                    "LdapGetUserNameReply(0x%p): Timeout for request ID : %d and count : %d", p, id, count);
            break;
    }
}

// Polls the request without waiting. On POLL_RETURN *result holds the
// phase's result; a time-out gives *timedOut and no result (the caller
// fails the report in its own way).
PollOutcome Poll(VMTTask* task, LdapFilterRequest* request, int32_t* requestId,
                 PollKind kind, LdapMessageHolder* chain, PhaseResult* result,
                 bool* timedOut) {
    LdapSearchContext* context = &request->ldap;
    *timedOut = false;
    // Shutdown and cancellation are tested before anything else, even when no request is
    // outstanding, so a phase that polls repeatedly notices them on its next run.
    if (TaskEngine_IsShuttingDown() ||
        (g_hooks.isCancelled && request->report && g_hooks.isCancelled(request->report))) {
        // Logged before FailPhase because requestId points into the request, which FailPhase
        // deletes.
        JOURNAL(JL_NOR, JS_INFO, JC_LDAP, "%s(0x%p): report cancelled while request ID %d was outstanding",
                PollPhaseName(kind), static_cast<void*>(task), int(*requestId));
        *result = FailPhase(task, RC_FAILURE);
        return POLL_RETURN;
    }
    // An id of -1 means that nothing is awaited. MainReply gets here when the user-name phases
    // hand the task back after the main result was already taken.
    if (*requestId == -1) return POLL_COMPLETE;
    if (!context->connection) {
        *requestId = -1;
        *result = FailPhase(task, RC_INVALID_ARGUMENT);
        return POLL_RETURN;
    }
    const LdapFunctionTable& api = LdapSubSystem::Api();
    // A zero wait makes the library return at once with whatever has arrived. LDAP_MSG_RECEIVED
    // asks for the messages received so far, so a chain may hold the entry without the final
    // result.
    struct timeval zero = {0, 0};
    int rc = api.result(context->connection, *requestId, LDAP_MSG_RECEIVED, &zero, chain->Out());
    if (rc == -1) {
        // The connection failed: the library keeps the reason.
        int code = LDAP_OTHER;
        // The code starts as LDAP_OTHER, so a failure to read the option still yields an error
        // status.
        api.get_option(context->connection, LDAP_OPT_RESULT_CODE, &code);
        int status = LdapStatusFromLibrary(code);
        JOURNAL(JL_ALW, JS_ERRO, JC_LDAP, "%s(0x%p): Getting the result of request ID : %d failed: %d",
                PollPhaseName(kind), static_cast<void*>(task), int(*requestId), status);
        *requestId = -1;
        // The id is cleared and the status mapped before FailPhase, since the request no longer
        // exists afterwards. A status that maps to RC_SUCCESS is replaced by
        // RC_UNEXPECTED_RESPONSE, so a report is not failed with a success code.
        int mapped = RequestFailureCode(status);
        *result = FailPhase(task, mapped == RC_SUCCESS ? RC_UNEXPECTED_RESPONSE : mapped);
        return POLL_RETURN;
    }
    int64_t now = Now();
    if (rc == 0) {
        ++context->pollCount;
        // Measures silence and not the whole duration, since lastActivity moves forward with each
        // answer. The comparison is strict: with a limit of 60, a difference of 60 still waits and
        // 61 times out.
        if (now - context->lastActivity > g_replyTimeout.load(std::memory_order_relaxed)) {
            JournalTimeout(kind, task, int(*requestId), int(context->pollCount));
            // The request object stays alive here, unlike in the other failing branches, and
            // *result is left as it was; callers must therefore look at timedOut before outcome.
            context->pollCount = 0;
            *requestId = -1;
            *timedOut = true;
            return POLL_RETURN;
        }
        // Every poll of a slow directory would be a line: kept for dumps.
        if (kind == POLL_DIRECT_REPORTS)
            JOURNAL(JL_DUM, JS_INFO, JC_LDAP,
                    "LdapGetDirectReportsReply(0x%p): Retry getting result for request ID : %d",
                    static_cast<void*>(task), int(*requestId));
        *result = PR_YIELD;
        // Nothing has arrived and the limit isn't reached: the phase stays set, so the same
        // request is polled again on the task's next run.
        return POLL_RETURN;
    }
    // The counter is reset with an answer, so a later silence on the same request is counted from
    // zero.
    if (context->pollCount) {
        JournalPollCount(kind, task, int(context->pollCount), int(*requestId));
        context->pollCount = 0;
    }
    // Restarts the allowed silence, so a directory that answers in several pieces gets the full
    // limit between them.
    context->lastActivity = now;
    return POLL_CHAIN;
}

// One message chain of a request: each entry goes to onEntry (a non-zero
// code fails the report), the search result's code is checked. Returns
// -1 to go on, or the code to fail the report with. *resultSeen when the
// chain ended the request.
template <typename OnEntry>
int WalkChain(LDAP* ld, LDAPMessage* chain, bool* resultSeen, int* resultCode, OnEntry onEntry) {
    // Callers test the outcome with >= 0, so -1 has to stay distinct from the result codes.
    // RC_SUCCESS from onEntry is not passed on; it just lets the walk continue.
    const LdapFunctionTable& api = LdapSubSystem::Api();
    *resultSeen = false;
    for (LDAPMessage* m = ldap_first_message(ld, chain); m; m = ldap_next_message(ld, m)) {
        int type = api.msgtype(m);
        if (type == LDAP_RES_SEARCH_ENTRY) {
            // Stops at the first failing entry; the messages after it, including a result, are not
            // looked at, and callers then fail the report.
            int code = onEntry(m);
            if (code != RC_SUCCESS) return code;
        } else if (type == LDAP_RES_SEARCH_RESULT) {
            int err = LDAP_SUCCESS;
            // The last argument 0 keeps the library from freeing the message, which still belongs
            // to the chain in the caller's holder. If parsing itself fails, its error takes the
            // place of the search's code.
            int parsed = api.parse_result(ld, m, &err, nullptr, nullptr, nullptr, nullptr, 0);
            *resultCode = LdapStatusFromLibrary(parsed == LDAP_SUCCESS ? err : parsed);
            *resultSeen = true;
        } else {
            // Message types other than entry and result, search references among them, fail the
            // report.
            return RC_UNEXPECTED_RESPONSE;
        }
    }
    return -1;
}

// The values of `attribute` of one entry of the main request: DNs into the
// values (value kind 3), or the DN list for user-name requests with the
// return phase pushed. 0 or a failure code.
int TakeMemberValues(VMTTask* task, LdapFilterRequest* request, LDAPMessage* entry,
                     const std::string& attribute, const char* returnName, PhaseFunction returnPhase) {
    LdapSearchContext* context = &request->ldap;
    // Set before the values are read, so an entry without the attribute still counts as found: the
    // lookup then ends with no values instead of RC_MISSING_VALUE in MainReply.
    context->entrySeen = true;
    std::vector<std::string> values;
    try {
        if (!LdapGetValues(context->connection, entry, attribute.c_str(), &values) || values.empty())
            return RC_SUCCESS;  // nothing to add
        uint64_t n = values.size();
        if (request->valueKind == kLdapValueKindDn) {
            // New DNs go behind the values already there: with 4 present and 3 added, they land in
            // entries 4 to 6. If a copy fails, the remaining entries stay null and the destructor
            // copes with them.
            uint64_t first = request->valueCount;
            if (!GrowValues(request, n)) return RC_OUT_OF_MEMORY;
            for (uint64_t i = 0; i < n; ++i) {
                request->values[first + i] = DupText(values[i].c_str());
                if (!request->values[first + i]) return RC_OUT_OF_MEMORY;
            }
            return RC_SUCCESS;
        }
        // Names come in pairs, so 3 DNs reserve 6 entries, which LdapGetUserNameReply fills later.
        // The DN list drives those requests one at a time.
        if (!GrowValues(request, 2 * n) || !SetDnList(context, values)) return RC_OUT_OF_MEMORY;
        // Control passes to the user-name phases, and the pushed phase brings the task back once
        // the list is done. MainReply detects the change by comparing the task's phase.
        SetPhase(task, kPhaseSendUserName, &LdapSendUserNameRequest);
        return PushReturnPhase(request, returnName, returnPhase);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
}

// The common body of the two main reply phases.
PhaseResult MainReply(VMTTask* task, PollKind kind) {
    // Can run several times for one lookup: while the reply is pending, after a partial chain, and
    // again when the user-name phases return. What must survive between runs is therefore kept in
    // the context, not in locals.
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return PR_DONE;
    LdapSearchContext* context = &request->ldap;
    const bool groupMembers = kind == POLL_GROUP_MEMBERS;
    auto complete = [&]() -> PhaseResult {
        // Reached when the main result is taken and no names are left to fetch, so the connection
        // can go before the filters are generated.
        Unbind(context);
        if (groupMembers) {
            // A group lookup finds its next phase on the return stack, where
            // LdapGetLiveGroupMembers put it; direct reports push none and name it directly in the
            // other branch.
            if (PopReturnPhase(task, request) != 0) return FailPhase(task, RC_FAILURE);
        } else {
            SetPhase(task, kPhaseGenerateFilters, g_hooks.generateFilters);
        }
        request->step = LDAP_STEP_VALUES_READY;
        return PR_YIELD;
    };
    LdapMessageHolder chain;
    PhaseResult result = PR_YIELD;
    bool timedOut = false;
    PollOutcome outcome = Poll(task, request, &context->mainRequestId, kind, &chain, &result, &timedOut);
    if (timedOut) {
        // Closing the connection clears the ids as well, so the later release of the context has
        // no request to abandon.
        Unbind(context);
        return FailPhase(task, RC_NO_REPLY_IN_TIME);
    }
    // Must come before further use of context: when Poll failed the report, the request is already
    // deleted.
    if (outcome == POLL_RETURN) return result;
    // The main result was taken on an earlier run and the names have been fetched since, so just
    // the completion is left.
    if (outcome == POLL_COMPLETE) return complete();

    const LdapRealm* realm = context->realm;
    if (!realm || !context->server) return FailPhase(task, RC_INVALID_ARGUMENT);
    const std::string& attribute = groupMembers ? realm->group_member_attr : realm->reports_to_attr;
    bool resultSeen = false;
    int resultCode = LDAP_ST_SUCCESS;
    bool switched = false;
    int failure = WalkChain(context->connection, chain.Get(), &resultSeen, &resultCode,
                            [&](LDAPMessage* entry) -> int {
                                if (context->entrySeen) return RC_SUCCESS;  // base scope: one entry
                                int code = groupMembers
                                    ? TakeMemberValues(task, request, entry, attribute,
                                                       kPhaseGroupMembersReply, &LdapGetGroupMembersReply)
                                    : TakeMemberValues(task, request, entry, attribute,
                                                       kPhaseDirectReportsReply, &LdapGetDirectReportsReply);
                                // True when TakeMemberValues has handed the task to the user-name
                                // phase. It stays false for DN values and for an entry without
                                // values, which need no further requests.
                                switched = task->phase == &LdapSendUserNameRequest;
                                return code;
                            });
    if (failure >= 0) return FailPhase(task, failure);
    // The result is still to come, so mainRequestId is kept. If the entry in this chain already
    // switched the task to user names, they run first on the same connection and the result is
    // polled when this phase comes back.
    if (!resultSeen) return PR_YIELD;
    context->mainRequestId = -1;
    if (resultCode != LDAP_ST_SUCCESS) {
        int mapped = LdapMapError(resultCode);
        return FailPhase(task, mapped == RC_SUCCESS ? RC_UNEXPECTED_RESPONSE : mapped);
    }
    // The search succeeded but delivered no entry. entrySeen lives in the context because the
    // entry may have arrived in an earlier chain than the result.
    if (!context->entrySeen) return FailPhase(task, RC_MISSING_VALUE);
    // With user-name requests to run, completion follows when they hand
    // the task back here.
    if (switched) return PR_YIELD;
    // Nothing was handed to the user-name phases on this run: the values are stored, there were
    // none, or the names were fetched before this result arrived.
    return complete();
}

#define LDAP_NO_NAMING_ATTRIBUTE \
    "The naming attribute for user %s could not found. User NOT added to filter."

// After the user-name request of the current DN: the next DN, or back.
PhaseResult NextUserName(VMTTask* task, LdapFilterRequest* request) {
    LdapSearchContext* context = &request->ldap;
    // Written as position + 1 < count so that the position stays on a valid entry: with 3 DNs it
    // moves from 0 to 1 to 2, and then the return phase is popped.
    if (context->dnPosition + 1 < context->dnCount) {
        ++context->dnPosition;
        SetPhase(task, kPhaseSendUserName, &LdapSendUserNameRequest);
        request->step = LDAP_STEP_NEXT_NAME;
        return PR_YIELD;
    }
    // The popped phase is the one that started the names. The step is set afterwards so that
    // LdapGetNestedGroupMembersReply can tell this return from its first run.
    if (PopReturnPhase(task, request) != 0) return FailPhase(task, RC_FAILURE);
    request->step = LDAP_STEP_NAMES_DONE;
    return PR_YIELD;
}

// Sends the request of one search on the context's server into *requestId,
// binding first when needed. The LDAP status.
int SendBaseSearch(LdapSearchContext* context, const char* base, const char* const* attrs,
                   int32_t* requestId) {
    // An open connection is reused, so a list of user names is fetched over a single bind. After a
    // failed bind the context is left without a connection and the LDAP status goes back to the
    // caller.
    if (!context->connection) {
        int bound = ldapGetSearchConnection(context->realm, context->server, &context->connection);
        if (bound != LDAP_ST_SUCCESS) {
            Unbind(context);
            return bound;
        }
    }
    int id = -1;
    // The reply's wait counts from before the request leaves: a reading
    // taken after it could already be later than the directory's answer.
    const int64_t sent = Now();
    // Base scope with a filter that matches any object reads exactly the entry named by base, or
    // fails when there is none.
    int status = Ldap_Search_Ext(context->connection, base, kLdapScopeBase, kAnyObjectFilter, attrs, 0,
                                 nullptr, nullptr, 0, 1, &id);
    *requestId = status == LDAP_ST_SUCCESS ? id : -1;
    // Starts the reply limit anew for this request. While user names are fetched, the field serves
    // them and not the main request.
    context->lastActivity = sent;
    context->pollCount = 0;
    // The address of the id tells which request this is. The two flags are separate because a main
    // request can still be outstanding while user names are fetched, and its entrySeen must
    // survive.
    if (requestId == &context->mainRequestId)
        context->entrySeen = false;
    else
        context->nameEntrySeen = false;
    return status;
}

// Points the context at one realm and server for a new lookup of `dn`.
int PrepareContext(LdapFilterRequest* request, LdapRealm* realm, LdapServer* server, const char* dn) {
    // The old search value is freed before dn is copied, so dn must not point to it. realm and
    // server are borrowed from the context's realm list and stay usable until that list is read
    // again or released.
    LdapSearchContext* context = &request->ldap;
    Unbind(context);
    context->realm = realm;
    context->server = server;
    context->valueKind = request->valueKind;
    free(context->searchValue);
    context->searchValue = DupText(dn);
    return context->searchValue ? RC_SUCCESS : RC_OUT_OF_MEMORY;
}

// Reads the realms into the context (replacing any read before).
int ReadRealms(LdapSearchContext* context) {
    // The list object is reused when there is one. realm and server are then cleared because they
    // would still point into the old contents.
    if (context->realmList) {
        LdapFreeRealmList(context->realmList);
    } else {
        context->realmList = new (std::nothrow) LdapRealmList;
        if (!context->realmList) return RC_OUT_OF_MEMORY;
    }
    context->realm = nullptr;
    context->server = nullptr;
    return LdapConfigGetRealms(context->realmList);
}

}  // namespace

// ---- context, request, hooks -----------------------------------------------

void LdapSearchContext::Init(LdapSearchContext* context) {
    // Overwrites without freeing, so it is meant for new memory or a context just released. The
    // ids need -1 afterwards, since that and not 0 stands for no request.
    memset(static_cast<void*>(context), 0, sizeof *context);
    context->mainRequestId = -1;
    context->userNameRequestId = -1;
}

// Accepts null. It ends with Init, so the context can be used again and a second Release finds
// nothing to free.
void LdapSearchContext::Release(LdapSearchContext* context) {
    if (!context) return;
    if (context->connection) {
        const LdapFunctionTable& api = LdapSubSystem::Api();
        // Outstanding requests are abandoned while the connection still exists; after Unbind there
        // would be nothing to send the notice on.
        if (context->mainRequestId != -1)
            api.abandon_ext(context->connection, context->mainRequestId, nullptr, nullptr);
        if (context->userNameRequestId != -1)
            api.abandon_ext(context->connection, context->userNameRequestId, nullptr, nullptr);
    }
    context->mainRequestId = -1;
    context->userNameRequestId = -1;
    FreeList(context->dnList);
    Unbind(context);
    free(context->searchValue);
    free(context->realmHandleFilter);
    delete context->realmList;
    Init(context);
}

// The entries are freed by count and not up to the first null, because the array may contain
// reserved entries that no name was stored in. The report is not owned here: FailReport still
// passes it to a hook after the delete.
LdapFilterRequest::~LdapFilterRequest() {
    if (values)
        for (uint64_t i = 0; i < valueCount; ++i) free(values[i]);
    free(values);
    free(userValue);
    free(groupDn);
    while (returnStack) {
        ReturnPhase* next = returnStack->next;
        delete returnStack;
        returnStack = next;
    }
    LdapSearchContext::Release(&ldap);
}

// A plain copy without a lock, so it belongs before tasks that read the hooks start running.
void LdapFilter_RegisterHooks(const LdapFilterHooks& hooks) { g_hooks = hooks; }
const LdapFilterHooks& LdapFilter_Hooks() { return g_hooks; }
// Also affects requests already waiting, because Poll reads the limit on its next empty poll.
void LdapFilter_SetReplyTimeout(int64_t seconds) { g_replyTimeout.store(seconds); }
int64_t LdapFilter_ReplyTimeout() { return g_replyTimeout.load(); }

// Last in, first out: a nested group lookup has the filter phase at the bottom and its own reply
// phase on top while names are fetched. The name pointer is stored as it is, and a failed
// allocation leaves the stack unchanged.
int PushReturnPhase(LdapFilterRequest* request, const char* name, PhaseFunction phase) {
    ReturnPhase* node = new (std::nothrow) ReturnPhase{name, phase, request->returnStack};
    if (!node) return RC_OUT_OF_MEMORY;
    request->returnStack = node;
    return RC_SUCCESS;
}

// Switches the task to the phase on top of the stack. On an empty stack the task keeps its phase
// and the caller gets RC_FAILURE. The request's step is left to the caller.
int PopReturnPhase(VMTTask* task, LdapFilterRequest* request) {
    ReturnPhase* node = request->returnStack;
    if (!node) return RC_FAILURE;
    request->returnStack = node->next;
    SetPhase(task, node->name, node->phase);
    delete node;
    return RC_SUCCESS;
}

// ---- direct reports --------------------------------------------------------

int LdapGetDirectReports(VMTTask* task) {
    // Finds the user's DN first, then offers the request to the configured servers in turn.
    // RC_REPLY_PENDING means a reply phase is set and RC_SUCCESS that there is nothing to wait
    // for; for other codes, except a missing request, the report has been failed and the request
    // deleted.
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return RC_INVALID_ARGUMENT;
    if (request->step != LDAP_STEP_REPORTS_TO && request->step != LDAP_STEP_GROUP) return RC_SUCCESS;
    const char* user = request->userValue ? request->userValue : "";
    int rc = RC_SUCCESS;
    std::string dn;
    try {
        switch (request->identityKind) {
            case kLdapIdentityDomainUser: {
                // Keeps what follows the first backslash: CORP\jdoe gives jdoe, and a text without
                // a backslash is taken whole.
                const char* slash = strchr(user, '\\');
                dn = slash ? slash + 1 : user;
                break;
            }
            case kLdapIdentityDn:
                dn = user;
                break;
            case kLdapIdentityHandle: {
                char* cached = nullptr;
                // The returned text is the caller's to free, whether or not the lookup succeeded.
                rc = LdapGetUserDn(user, &cached);
                if (cached) dn = cached;
                free(cached);
                break;
            }
            default: {
                // Tries the known handle and its stored DN first. Failures on that way are dropped
                // on purpose: an empty dn leads to the directory search below, and that search's
                // code is the one that counts.
                char* handle = LdapFindUserHandle(user);
                if (handle) {
                    char* cached = nullptr;
                    if (LdapGetUserDn(handle, &cached) == RC_SUCCESS && cached) dn = cached;
                    free(cached);
                    free(handle);
                }
                if (dn.empty()) rc = LdapSearchUserDn(user, &dn);
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        rc = RC_OUT_OF_MEMORY;
    }
    // A lookup that succeeds without giving a DN is treated like a missing user, which further
    // down ends with no values and not with a failed report.
    if (rc == RC_SUCCESS && dn.empty()) rc = RC_MISSING_VALUE;
    if (rc == RC_SUCCESS) {
        LdapSearchContext* context = &request->ldap;
        rc = ReadRealms(context);
        if (rc == RC_SUCCESS) {
            // The outcome if no realm has a server and the loops below never set a code.
            rc = RC_FAILURE;
            for (LdapRealm& realm : context->realmList->realms) {
                bool stop = false;
                for (LdapServer& server : realm.servers) {
                    // Drops the connection of the server tried before and points the context at
                    // this one. Codes other than the ones tested below move on to the next server,
                    // and the last one tried determines rc.
                    rc = PrepareContext(request, &realm, &server, dn.c_str());
                    if (rc == RC_SUCCESS) rc = LdapSendDirectReportsRequest(task);
                    if (rc == RC_REPLY_PENDING) return rc;
                    // Running out of memory would not be cured by another server, and RC_SUCCESS
                    // here means the send left no request to wait for.
                    if (rc == RC_SUCCESS || rc == RC_OUT_OF_MEMORY) {
                        stop = true;
                        break;
                    }
                }
                if (stop) break;
            }
        }
    }
    if (rc == RC_SUCCESS || rc == RC_REPLY_PENDING) return rc;
    if (rc == RC_NO_SUCH_USER || rc == RC_MISSING_VALUE) {
        // Must stay ahead of FailReport: user points into the request.
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "No directory entry for reports_to user %s: no values", user);
        return RC_SUCCESS;
    }
    FailReport(task, rc);
    return rc;
}

// Leaves the task's phase alone unless a request is really outstanding, so LdapGetDirectReports
// can try another server after a failure.
int LdapSendDirectReportsRequest(VMTTask* task) {
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return RC_INVALID_ARGUMENT;
    LdapSearchContext* context = &request->ldap;
    if (!context->realm || !context->server || context->realm->reports_to_attr.empty() ||
        !context->searchValue)
        return RC_INVALID_ARGUMENT;
    // The array borrows the text of the realm's attribute name, which outlives the call, and ends
    // with the null the library expects.
    const char* attrs[] = {"objectClass", context->realm->reports_to_attr.c_str(), nullptr};
    int status = SendBaseSearch(context, context->searchValue, attrs, &context->mainRequestId);
    if (status == LDAP_ST_SUCCESS)
        JOURNAL(JL_ALW, JS_INFO, JC_LDAP, "LdapSendDirectReportsRequest(0x%p): created request ID : %d",
                static_cast<void*>(task), int(context->mainRequestId));
    // Unbinding here lets the next attempt start from a clean context with its own bind.
    if (status != LDAP_ST_SUCCESS) {
        Unbind(context);
        return RequestFailureCode(status);
    }
    if (context->mainRequestId == -1) return RC_SUCCESS;
    SetPhase(task, kPhaseDirectReportsReply, &LdapGetDirectReportsReply);
    return RC_REPLY_PENDING;
}

PhaseResult LdapGetDirectReportsReply(VMTTask* task) {
    return MainReply(task, POLL_DIRECT_REPORTS);
}

// ---- group members ---------------------------------------------------------

int LdapGetLiveGroupMembers(VMTTask* task, bool nested) {
    // Offers the group to the servers of the matching realms in turn. RC_REPLY_PENDING means a
    // reply phase is set; RC_SUCCESS means the realms gave nothing to look up; for other codes,
    // except a missing request, the report is failed and the request deleted.
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return RC_INVALID_ARGUMENT;
    LdapSearchContext* context = &request->ldap;
    context->nested = nested;
    int rc = ReadRealms(context);
    if (rc == RC_NO_SUCH_USER || rc == RC_MISSING_VALUE) return RC_SUCCESS;
    if (rc != RC_SUCCESS) {
        FailReport(task, rc);
        return rc;
    }
    if (!request->groupDn) {
        FailReport(task, RC_INVALID_ARGUMENT);
        return RC_INVALID_ARGUMENT;
    }
    for (LdapRealm& realm : context->realmList->realms) {
        // With a handle filter set, realms with a different handle are passed over; if none
        // matches, the loop ends in RC_FAILURE.
        if (context->realmHandleFilter && realm.handle != context->realmHandleFilter) continue;
        for (LdapServer& server : realm.servers) {
            // The filter phase is pushed before the request is sent, because the reply phases
            // finish by popping it. Each attempt pushes one and removes it again if the server
            // does not take the request.
            if (PrepareContext(request, &realm, &server, request->groupDn) != RC_SUCCESS ||
                PushReturnPhase(request, kPhaseGenerateFilters, g_hooks.generateFilters) != RC_SUCCESS) {
                FailReport(task, RC_OUT_OF_MEMORY);
                return RC_OUT_OF_MEMORY;
            }
            if (!nested) {
                rc = LdapSendGroupMembersRequest(task);
                if (rc == RC_REPLY_PENDING) return rc;
            } else {
                // Binding here tests whether the server can be used while another one could still
                // be tried. The connection stays open for LdapCollectNestedGroupMembers, which
                // runs in the next phase.
                int bound = ldapGetSearchConnection(context->realm, context->server, &context->connection);
                if (bound == LDAP_ST_SUCCESS) {
                    SetPhase(task, kPhaseNestedReply, &LdapGetNestedGroupMembersReply);
                    return RC_REPLY_PENDING;
                }
                Unbind(context);
            }
            // This server did not take the request: its return phase goes too.
            ReturnPhase* unused = request->returnStack;
            // Unlinked by hand because PopReturnPhase would also switch the task to the filter
            // phase, although the search for a server goes on.
            request->returnStack = unused->next;
            delete unused;
        }
    }
    FailReport(task, RC_FAILURE);
    return RC_FAILURE;
}

// The counterpart of LdapSendDirectReportsRequest for the realm's member attribute: the phase
// changes only when a request is outstanding, and a failed send closes the connection for the next
// attempt.
int LdapSendGroupMembersRequest(VMTTask* task) {
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return RC_INVALID_ARGUMENT;
    LdapSearchContext* context = &request->ldap;
    if (!context->realm || !context->server || context->realm->group_member_attr.empty() ||
        !context->searchValue)
        return RC_INVALID_ARGUMENT;
    const char* attrs[] = {"objectClass", context->realm->group_member_attr.c_str(), nullptr};
    int status = SendBaseSearch(context, context->searchValue, attrs, &context->mainRequestId);
    if (status != LDAP_ST_SUCCESS) {
        Unbind(context);
        return RequestFailureCode(status);
    }
    if (context->mainRequestId == -1) return RC_SUCCESS;
    SetPhase(task, kPhaseGroupMembersReply, &LdapGetGroupMembersReply);
    return RC_REPLY_PENDING;
}

PhaseResult LdapGetGroupMembersReply(VMTTask* task) { return MainReply(task, POLL_GROUP_MEMBERS); }

// Fills the context's DN list and reserves room in the values, but stores no values itself. It
// reports failures by code and leaves the request alive, so the caller has to fail the report.
int LdapCollectNestedGroupMembers(VMTTask* task) {
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return RC_INVALID_ARGUMENT;
    LdapSearchContext* context = &request->ldap;
    if (!context->realm || !context->server || !context->searchValue) return RC_INVALID_ARGUMENT;
    // Normally the connection opened by LdapGetLiveGroupMembers is used; binding here covers a
    // call without one.
    if (!context->connection) {
        int bound = ldapGetSearchConnection(context->realm, context->server, &context->connection);
        if (bound != LDAP_ST_SUCCESS) {
            Unbind(context);
            return RequestFailureCode(bound);
        }
    }
    try {
        std::vector<std::string> collected;
        ResultCode rc = LdapGetNestedGroupsForWindows(context->realm, context->connection,
                                                      context->searchValue,
                                                      context->realm->group_member_attr.c_str(),
                                                      &collected);
        // Closed on success as well as on failure, so a caller that goes on to user names needs a
        // new connection.
        Unbind(context);
        if (rc != RC_SUCCESS) return rc;
        // The group itself comes first; a cycle back to it adds it once.
        std::vector<std::string> dns{context->searchValue};
        // Compares the exact text with the starting group, since that one is already in front.
        // Other DNs are taken over in the order they were collected.
        for (std::string& dn : collected)
            if (dn != context->searchValue) dns.push_back(std::move(dn));
        if (!SetDnList(context, dns)) return RC_OUT_OF_MEMORY;
        request->pairCount = 0;
        // One entry per DN or two per name pair: a group with 4 collected DNs makes a list of 5
        // and reserves 5 or 10 entries.
        uint64_t grow = request->valueKind == kLdapValueKindDn ? context->dnCount : 2 * context->dnCount;
        if (!GrowValues(request, grow)) return RC_OUT_OF_MEMORY;
        return RC_SUCCESS;
    } catch (const std::bad_alloc&) {
        Unbind(context);
        return RC_OUT_OF_MEMORY;
    }
}

PhaseResult LdapGetNestedGroupMembersReply(VMTTask* task) {
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return PR_DONE;
    LdapSearchContext* context = &request->ldap;
    // The second run, after the user names: the return stack now has the filter phase on top.
    // Without this test the members would be collected again.
    if (request->step == LDAP_STEP_NAMES_DONE) {
        if (PopReturnPhase(task, request) != 0) return FailPhase(task, RC_FAILURE);
        request->step = LDAP_STEP_VALUES_READY;
        return PR_YIELD;
    }
    int rc = LdapCollectNestedGroupMembers(task);
    if (rc != RC_SUCCESS) return FailPhase(task, rc);
    if (request->valueKind == kLdapValueKindDn) {
        // The values array grew by the DN count at its end.
        uint64_t first = request->valueCount - context->dnCount;
        for (uint64_t i = 0; i < context->dnCount; ++i) {
            request->values[first + i] = DupText(context->dnList[i]);
            if (!request->values[first + i]) return FailPhase(task, RC_OUT_OF_MEMORY);
        }
        if (PopReturnPhase(task, request) != 0) return FailPhase(task, RC_FAILURE);
        request->step = LDAP_STEP_VALUES_READY;
        return PR_YIELD;
    }
    // LdapCollectNestedGroupMembers closed its connection, so the user-name requests get a new
    // one, and a failed bind ends the report here.
    int bound = ldapGetSearchConnection(context->realm, context->server, &context->connection);
    if (bound != LDAP_ST_SUCCESS) {
        Unbind(context);
        return FailPhase(task, RequestFailureCode(bound));
    }
    SetPhase(task, kPhaseSendUserName, &LdapSendUserNameRequest);
    // This phase goes on top of the filter phase, so the task comes back here first and then moves
    // on to the filters.
    if (PushReturnPhase(request, kPhaseNestedReply, &LdapGetNestedGroupMembersReply) != RC_SUCCESS)
        return FailPhase(task, RC_OUT_OF_MEMORY);
    return PR_YIELD;
}

// ---- user names ------------------------------------------------------------

PhaseResult LdapSendUserNameRequest(VMTTask* task) {
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return PR_DONE;
    LdapSearchContext* context = &request->ldap;
    if (!context->realm || !context->server || context->realm->user_naming_attr.empty())
        return FailPhase(task, RC_INVALID_ARGUMENT);
    // Nothing to look up: the task goes straight back to the phase that asked, with the same step
    // as after a finished list.
    if (!context->dnList || context->dnPosition >= context->dnCount) {
        if (PopReturnPhase(task, request) != 0) return FailPhase(task, RC_FAILURE);
        request->step = LDAP_STEP_NAMES_DONE;
        return PR_YIELD;
    }
    // objectClass is requested so that the reply can tell a group from a user when the naming
    // attribute is missing.
    const char* attrs[] = {"objectClass", "cn", context->realm->user_naming_attr.c_str(), nullptr};
    // Runs on the connection already open, possibly beside a main request whose result is still to
    // come; the separate id keeps the replies apart.
    int status = SendBaseSearch(context, context->dnList[context->dnPosition], attrs,
                                &context->userNameRequestId);
    int mapped = RequestFailureCode(status);
    if (mapped != RC_SUCCESS) return FailPhase(task, mapped);
    SetPhase(task, kPhaseUserNameReply, &LdapGetUserNameReply);
    request->step = LDAP_STEP_NAME_PENDING;
    return PR_YIELD;
}

// Handles the reply for one DN and then moves on through NextUserName. A DN that turns out to be a
// group or not to exist is skipped with a warning, while other failures end the report.
PhaseResult LdapGetUserNameReply(VMTTask* task) {
    LdapFilterRequest* request = RequestOf(task);
    if (!request) return PR_DONE;
    LdapSearchContext* context = &request->ldap;
    LdapMessageHolder chain;
    PhaseResult result = PR_YIELD;
    bool timedOut = false;
    PollOutcome outcome =
        Poll(task, request, &context->userNameRequestId, POLL_USER_NAME, &chain, &result, &timedOut);
    if (timedOut) {
        if (PopReturnPhase(task, request) != 0) return FailPhase(task, RC_FAILURE);
        request->step = LDAP_STEP_NAMES_DONE;
        return FailPhase(task, RC_NO_REPLY_IN_TIME);
    }
    // As in MainReply, the request may already be deleted here, so nothing of it is touched.
    if (outcome == POLL_RETURN) return result;
    if (outcome == POLL_COMPLETE) return NextUserName(task, request);

    const LdapRealm* realm = context->realm;
    // Stays valid to the end of the function, since the position moves only in NextUserName and
    // the list isn't replaced in between.
    const char* dn = context->dnList[context->dnPosition];
    bool resultSeen = false;
    int resultCode = LDAP_ST_SUCCESS;
    int failure = WalkChain(context->connection, chain.Get(), &resultSeen, &resultCode,
                            [&](LDAPMessage* entry) -> int {
        // A base search concerns one entry, so later ones are ignored. The flag is in the context
        // because entry and result may arrive in different chains.
        if (context->nameEntrySeen) return RC_SUCCESS;
        context->nameEntrySeen = true;
        std::vector<std::string> names;
        if (!LdapGetValues(context->connection, entry, realm->user_naming_attr.c_str(), &names) ||
            names.empty()) {
            // Groups met on the way to their members are not users.
            if (IsGroupEntry(context->connection, entry, realm)) {
                JOURNAL(JL_ALW, JS_WARN, JC_LDAP, LDAP_NO_NAMING_ATTRIBUTE, dn);
                return RC_SUCCESS;
            }
            // Without the attribute, an entry that is not a group fails the report instead of
            // being left out of the filter unnoticed.
            return RC_NO_NAMING_ATTRIBUTE;
        }
        std::string rdn;
        if (!LdapDnFirstValue(dn, &rdn)) return RC_NO_NAMING_ATTRIBUTE;
        // The entries were normally reserved beforehand; this covers the case where they don't
        // suffice. With 2 pairs stored and 5 entries, the third pair needs entries 4 and 5, so one
        // more is added.
        if (2 * request->pairCount + 1 >= request->valueCount &&
            !GrowValues(request, 2 * request->pairCount + 2 - request->valueCount))
            return RC_OUT_OF_MEMORY;
        char* name = DupText(names[0].c_str());
        char* full = DupText(rdn.c_str());
        // Both copies must exist before either is stored, so the array holds no half pair.
        if (!name || !full) {
            free(name);
            free(full);
            return RC_OUT_OF_MEMORY;
        }
        // Pair k takes entries 2k and 2k + 1, the naming attribute first and the value from the DN
        // second. pairCount and not dnPosition gives the place, so skipped DNs leave no gap and
        // unused entries collect at the end.
        request->values[2 * request->pairCount] = name;
        request->values[2 * request->pairCount + 1] = full;
        ++request->pairCount;
        return RC_SUCCESS;
    });
    if (failure >= 0) return FailPhase(task, failure);
    // The result is still to come: the same request is polled again, and nameEntrySeen keeps the
    // entry from being taken twice.
    if (!resultSeen) return PR_YIELD;
    context->userNameRequestId = -1;
    // A member that no longer exists, or a search that succeeds without an entry, costs just that
    // one name and the list goes on. Other codes fail the report.
    if (resultCode == LDAP_ST_NO_SUCH_OBJECT || (resultCode == LDAP_ST_SUCCESS && !context->nameEntrySeen)) {
        JOURNAL(JL_ALW, JS_WARN, JC_LDAP, LDAP_NO_NAMING_ATTRIBUTE, dn);
    } else if (resultCode != LDAP_ST_SUCCESS) {
        int mapped = LdapMapError(resultCode);
        return FailPhase(task, mapped == RC_SUCCESS ? RC_UNEXPECTED_RESPONSE : mapped);
    }
    return NextUserName(task, request);
}
