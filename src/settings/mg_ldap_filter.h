// Report filters that name directory people and groups: a "reportsto:"
// value stands for a user's direct reports, an "ldapgroup:" value for the
// members of a directory group (optionally through nested groups).
//
// The lookup runs as a chain of task phases on the report's own filter
// task, so that a slow directory never holds a worker: a request is sent,
// the task switches to a reply phase that polls for the answer with a zero
// time-out and yields between polls, member DNs are turned into user names
// by one request each, and the task is handed back to the report engine's
// "GenerateFilters" phase with the collected values (step 7).
//
// Layering. The report engine lives above this subsystem. It registers its
// "GenerateFilters" phase and its report failure with
// LdapFilter_RegisterHooks, and its filter state derives from
// LdapFilterRequest (first and only base), which holds every field these
// phases read and write. The task's data pointer is always the
// LdapFilterRequest* of that state.
//
// Failure. Failing the report takes the report from the filter state,
// destroys the state (which releases the connection and abandons any
// outstanding request), clears the task's data pointer and calls the
// registered report failure with the code; the phase then returns what
// that returns (0: the task ends). An entry function that failed the report
// returns the code; its caller must not touch the state any more.
#pragma once

#include <ldap.h>

#include <atomic>
#include <cstdint>

#include "core/mg_task.h"
#include "settings/mg_ldap_realm.h"

struct ReportData;  // the report slot of the report engine

// A reply phase gives up a request after this many seconds without any
// answer from the directory.
constexpr int64_t kLdapReplyTimeoutSeconds = 120;

// Steps of the filter state as these phases use them (the report engine's
// own steps are 1 to 3).
enum LdapFilterStep : int32_t {
    LDAP_STEP_REPORTS_TO = 2,     // start a "reportsto:" lookup
    LDAP_STEP_GROUP = 3,          // start an "ldapgroup:" lookup
    LDAP_STEP_NAMES_DONE = 4,     // back from the user-name requests
    LDAP_STEP_NEXT_NAME = 5,      // send the next user-name request
    LDAP_STEP_NAME_PENDING = 6,   // a user-name request is outstanding
    LDAP_STEP_VALUES_READY = 7,   // the values wait for GenerateFilters
};

// How a "reportsto:" user value names the user (identity kind), and the
// value kind whose values are DNs (any other kind: user names).
constexpr uint32_t kLdapIdentityDomainUser = 2;  // "DOMAIN\user": the part after "\" is the DN
constexpr uint32_t kLdapIdentityDn = 3;
constexpr uint32_t kLdapIdentityHandle = 4;      // a cached LDAP user's handle
constexpr uint32_t kLdapValueKindDn = 3;

// The LDAP state of one filter value's lookup. Init before first use,
// Release when done; everything it points to is owned.
struct LdapSearchContext {
    LdapRealmList* realmList;  // owned
    LdapRealm* realm;          // into realmList
    LdapServer* server;        // into realm
    char* searchValue;         // the DN being searched
    uint32_t valueKind;
    LDAP* connection;          // null when not bound
    int32_t mainRequestId;     // -1: none outstanding
    int32_t userNameRequestId;
    uint64_t dnPosition;
    uint64_t dnCount;
    char** dnList;             // dnCount entries and a null
    char* realmHandleFilter;   // only realms with this handle; null: all
    bool nested;
    bool entrySeen;            // the main request's reply carried an entry
    bool nameEntrySeen;        // the user-name request's reply carried one
    int64_t lastActivity;      // master clock seconds
    uint64_t pollCount;

    // Zeroes the context; both request ids -1.
    static void Init(LdapSearchContext* context);
    // Abandons outstanding requests, unbinds, frees everything; the context
    // is as after Init. Safe on an Init'ed or released context.
    static void Release(LdapSearchContext* context);
};

// A node of the return-phase stack.
struct ReturnPhase {
    const char* name;  // static text
    PhaseFunction phase;
    ReturnPhase* next;
};

// The fields of a report's filter state that the LDAP phases use.
struct LdapFilterRequest {
    LdapFilterRequest() { LdapSearchContext::Init(&ldap); }
    // Frees the values and their array, the user value and group DN, the
    // return-phase stack, and releases the search context.
    virtual ~LdapFilterRequest();
    LdapFilterRequest(const LdapFilterRequest&) = delete;
    LdapFilterRequest& operator=(const LdapFilterRequest&) = delete;

    int32_t step = 0;
    ReportData* report = nullptr;  // not owned
    char* userValue = nullptr;     // malloc'ed
    char* groupDn = nullptr;       // malloc'ed
    uint32_t identityKind = 0;
    uint32_t valueKind = 0;
    uint64_t valueCount = 0;
    uint64_t pairCount = 0;
    char** values = nullptr;       // valueCount entries (some may be null) and a null; malloc'ed
    LdapSearchContext ldap;
    ReturnPhase* returnStack = nullptr;
};

// What the report engine registers.
struct LdapFilterHooks {
    PhaseFunction generateFilters = nullptr;      // the "GenerateFilters" phase
    int (*failReport)(ReportData* report, int code) = nullptr;  // returns a PhaseResult
    bool (*isCancelled)(ReportData* report) = nullptr;           // may be null
};
void LdapFilter_RegisterHooks(const LdapFilterHooks& hooks);
const LdapFilterHooks& LdapFilter_Hooks();

// The reply time-out (kLdapReplyTimeoutSeconds); tests shorten it.
void LdapFilter_SetReplyTimeout(int64_t seconds);
int64_t LdapFilter_ReplyTimeout();

// Pushes a return phase; 0, or 2 when out of memory.
int PushReturnPhase(LdapFilterRequest* request, const char* name, PhaseFunction phase);
// Pops the top node into the task's phase and phase name; 1 when empty.
int PopReturnPhase(VMTTask* task, LdapFilterRequest* request);

// Entry functions, called by the report engine with the task whose data is
// the filter state. 0: nothing to wait for (no values, or values ready);
// 34: the task's phase was switched to an LDAP phase and the caller must
// yield without touching the state; other: the report has been failed.
int LdapGetDirectReports(VMTTask* task);
int LdapGetLiveGroupMembers(VMTTask* task, bool nested);
// Send the first request on the context's realm and server; 34 when the
// phase was switched to the reply phase, 0 when there is nothing to wait
// for, 28 without realm, server or attribute, or the mapped LDAP failure
// (the connection then unbound). The report is not failed here.
int LdapSendDirectReportsRequest(VMTTask* task);
int LdapSendGroupMembersRequest(VMTTask* task);
// Collects synchronously every DN reachable from the group DN into the DN
// list (the group itself first, each DN once) and grows the values array;
// the connection is unbound afterwards. 0 or a ResultCode.
int LdapCollectNestedGroupMembers(VMTTask* task);

// Phases.
PhaseResult LdapGetDirectReportsReply(VMTTask* task);
PhaseResult LdapGetGroupMembersReply(VMTTask* task);
PhaseResult LdapGetNestedGroupMembersReply(VMTTask* task);
PhaseResult LdapSendUserNameRequest(VMTTask* task);
PhaseResult LdapGetUserNameReply(VMTTask* task);
