// LDAP client binding: library table, connections, binds, search and value
// wrappers, status mapping, filters, referrals and search references.
#include "settings/mg_ldap.h"

#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"

namespace {

constexpr const char* kLdapLibraryName = "libldap";

// Made by ClassInit and destroyed by ClassFini. LoadLdap also works while it is null, then without
// locking.
MgxCritSec* g_ldapLock = nullptr;
// Set after the table and g_loadResult are filled. LoadLdap reads it without the lock, so the
// release store and acquire load on it are what make the finished table visible to other threads.
std::atomic<bool> g_loadAttempted{false};
std::atomic<bool> g_loadResult{false};
std::atomic<bool> g_libraryMissingForTest{false};
LdapFunctionTable g_api{};

// The rest of the code calls the library mostly through this table, so a new entry point needs a
// line here as well as a member; a member left out stays null.
void FillTable(LdapFunctionTable& t) {
    t.initialize = &ldap_initialize;
    t.set_option = &ldap_set_option;
    t.get_option = &ldap_get_option;
    t.sasl_bind_s = &ldap_sasl_bind_s;
    t.unbind_ext_s = &ldap_unbind_ext_s;
    t.search_ext_s = &ldap_search_ext_s;
    t.search_ext = &ldap_search_ext;
    t.result = &ldap_result;
    t.abandon_ext = &ldap_abandon_ext;
    t.msgfree = &ldap_msgfree;
    t.msgtype = &ldap_msgtype;
    t.count_entries = &ldap_count_entries;
    t.first_entry = &ldap_first_entry;
    t.next_entry = &ldap_next_entry;
    t.get_dn = &ldap_get_dn;
    t.first_attribute = &ldap_first_attribute;
    t.next_attribute = &ldap_next_attribute;
    t.get_values_len = &ldap_get_values_len;
    t.value_free_len = &ldap_value_free_len;
    t.memfree = &ldap_memfree;
    t.ber_free_fn = &ber_free;
    t.parse_result = &ldap_parse_result;
    t.count_references = &ldap_count_references;
    t.first_reference = &ldap_first_reference;
    t.next_reference = &ldap_next_reference;
    t.parse_reference = &ldap_parse_reference;
    t.url_parse = &ldap_url_parse;
    t.free_urldesc = &ldap_free_urldesc;
    t.str2dn = &ldap_str2dn;
    t.dnfree = &ldap_dnfree;
    t.err2string = &ldap_err2string;
}

// Host texts that go into a URL: no separators or blanks.
bool IsUsableHost(const char* host) {
    if (!host || !*host) return false;
    for (const char* p = host; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == '/' || c == '?' || c == '#' || c == '@' || c == '%' || c >= 0x7f)
            return false;
    }
    return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& word) {
    return text.size() >= word.size() && strncasecmp(text.c_str(), word.c_str(), word.size()) == 0;
}

// The library bounds the TCP connect and every wait for a reply, but not
// the TLS handshake of an LDAPS connection: a server that accepts and never
// answers would hold the handshake for ever. Each LDAPS connection gets a
// guard that learns its socket from the library's connect callback; a bind
// (the call that connects) runs under a watch that shuts the socket down
// when the handshake has not finished within the network time limit, so the
// handshake fails instead of hanging.
struct HandshakeGuard {
    // The library is given the address of this member and keeps using it, so a guard must not move
    // or be freed while its connection exists.
    ldap_conncb callbacks{};
    std::mutex lock;
    int fd = -1;  // the connection's socket while it is open
    int seconds = kLdapDefaultNetworkTimeout;
};

// Called by the library when a connection's socket has been opened. Returning 0 lets the
// connection go on; another value would make the library give it up.
int GuardConnectionAdded(LDAP*, Sockbuf* sb, LDAPURLDesc*, struct sockaddr*, struct ldap_conncb* ctx) {
    auto* guard = static_cast<HandshakeGuard*>(ctx->lc_arg);
    int fd = -1;
    ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd);
    std::lock_guard<std::mutex> hold(guard->lock);
    guard->fd = fd;
    return 0;
}

void GuardConnectionDeleted(LDAP*, Sockbuf*, struct ldap_conncb* ctx) {
    auto* guard = static_cast<HandshakeGuard*>(ctx->lc_arg);
    std::lock_guard<std::mutex> hold(guard->lock);
    // Cleared under the guard's lock, so the watch cannot act on a descriptor number after the
    // library has reported it gone.
    guard->fd = -1;
}

std::mutex g_guardsLock;
// Owns the guards, keyed by connection handle. LdapInit adds one for each LDAPS connection and
// LdapUnbind removes it, so a handle must be closed through LdapUnbind. The unique_ptr keeps a
// guard at one address whatever the map does.
std::map<LDAP*, std::unique_ptr<HandshakeGuard>> g_guards;

// The pointer stays good only until LdapUnbind is called for the handle, so a bind and an unbind
// of one connection must not overlap. Null means that the connection is plain LDAP, or unknown.
HandshakeGuard* FindGuard(LDAP* ld) {
    std::lock_guard<std::mutex> hold(g_guardsLock);
    auto it = g_guards.find(ld);
    return it == g_guards.end() ? nullptr : it->second.get();
}

// Shuts the guarded socket down unless the watched call ends in time.
class HandshakeWatch {
public:
    explicit HandshakeWatch(HandshakeGuard* guard) : m_guard(guard) {
        // Started in the constructor body, after all members are initialised, because the thread
        // uses the mutex and the condition at once. Without a guard no thread is made. Thread
        // creation can throw, which LdapSimpleBindUtf8 turns into a local error.
        if (m_guard) m_thread = std::thread([this] { Watch(); });
    }
    ~HandshakeWatch() {
        if (!m_guard) return;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            // Set under the mutex so that the thread cannot miss it between testing the flag and
            // going to sleep. The join then makes sure the thread no longer uses the guard or
            // these members.
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    HandshakeWatch(const HandshakeWatch&) = delete;
    HandshakeWatch& operator=(const HandshakeWatch&) = delete;

private:
    void Watch() {
        std::unique_lock<std::mutex> hold(m_lock);
        // True means that the watched call ended in time. The predicate also covers a call that
        // finished before this thread began to wait, and wake-ups without a cause.
        if (m_wake.wait_for(hold, std::chrono::seconds(m_guard->seconds), [this] { return m_done; }))
            return;
        std::lock_guard<std::mutex> guardHold(m_guard->lock);
        // Only shut down, not closed: the descriptor still belongs to the library, which sees the
        // connection fail and closes it itself. The guard's lock makes GuardConnectionDeleted wait
        // until this is over. With no socket open there is nothing to do.
        if (m_guard->fd >= 0) shutdown(m_guard->fd, SHUT_RDWR);
    }

    HandshakeGuard* m_guard;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

}  // namespace

bool LdapSubSystem::sm_bClassInitDone = false;

// The library reports its own failures as negative numbers; they are moved above 80 so that one
// positive range holds everything: -1 becomes 81 and -11 becomes 91. Codes from the server are not
// negative and pass unchanged, so applying this twice does no harm.
int LdapStatusFromLibrary(int status) { return status < 0 ? 80 - status : status; }

// A second call only warns and keeps the existing lock. The flag is set after the lock exists, so
// a failed call can be repeated.
bool LdapSubSystem::ClassInit() {
    if (sm_bClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_GLOBA, "'sm_bClassInitDone' is already true");
        return true;
    }
    g_ldapLock = MgxCritSec_Create();
    if (!g_ldapLock) return false;
    sm_bClassInitDone = true;
    return true;
}

void LdapSubSystem::ClassFini() {
    if (!sm_bClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_GLOBA, "'sm_bClassInitDone' is already false");
        return;
    }
    // Taking the lock lets a LoadLdap that is inside it finish before the state is reset. No
    // thread may call LoadLdap while the lock is being destroyed.
    MgxCritSec_Enter(g_ldapLock);
    g_loadAttempted = false;
    g_loadResult = false;
    MgxCritSec_Leave(g_ldapLock);
    MgxCritSec_Destroy(&g_ldapLock);
    sm_bClassInitDone = false;
}

// Double-checked: the first test avoids the lock once loading is done, and the second catches a
// thread that waited while another one filled the table.
bool LdapSubSystem::LoadLdap() {
    if (g_loadAttempted.load(std::memory_order_acquire)) return g_loadResult;
    MgxCritSec* lock = g_ldapLock;
    if (lock) MgxCritSec_Enter(lock);
    bool result;
    if (g_loadAttempted.load(std::memory_order_acquire)) {
        result = g_loadResult;
    } else if (g_libraryMissingForTest) {
        JOURNAL(JL_ALW, JS_WARN, JC_LDAP, "Failed to locate LDAP library '%s'", kLdapLibraryName);
        result = false;
    } else {
        FillTable(g_api);
        // Must come before the store to g_loadAttempted, since a thread that sees that flag
        // returns this value without locking.
        g_loadResult = true;
        g_loadAttempted.store(true, std::memory_order_release);
        result = true;
    }
    if (lock) MgxCritSec_Leave(lock);
    return result;
}

const LdapFunctionTable& LdapSubSystem::Api() { return g_api; }

// Forgets the earlier outcome, so the next LoadLdap decides afresh under the new setting.
void LdapSubSystem::SetLibraryMissingForTest(bool missing) {
    g_libraryMissingForTest = missing;
    g_loadResult = false;
    g_loadAttempted = false;
}

void LdapConnection::Reset() {
    // Goes through LdapUnbind rather than the table, so that the handshake guard of the connection
    // is removed as well.
    if (m_ld) LdapUnbind(m_ld);
    m_ld = nullptr;
}

void LdapMessageHolder::Reset() {
    if (m_msg) LdapSubSystem::Api().msgfree(m_msg);
    m_msg = nullptr;
}

// ------------------------------------------------------------ connections

LDAP* LdapInit(const char* host, uint32_t port, bool use_ssl, const LdapRealm* realm) {
    // Makes and configures a handle but does not connect; the library does that with the first
    // operation, normally the bind. The caller owns the handle and closes it with LdapUnbind. Null
    // is returned on failure, with nothing left open.
    if (!LdapSubSystem::LoadLdap()) {
        JOURNAL(JL_DEB, JS_INFO, JC_LDAP, "Loading the LDAP entry points failed");
        return nullptr;
    }
    const LdapFunctionTable& api = LdapSubSystem::Api();
    // Port 0 asks for the usual port of the chosen protocol. LdapServerFromUrl relies on this when
    // it moves a referral from LDAP to LDAPS.
    if (port == 0) port = use_ssl ? kLdapsPort : kLdapPort;
    if (!IsUsableHost(host) || port > 65535) {
        JOURNAL(JL_DEB, JS_INFO, JC_LDAP, "Initializing LDAP failed");
        return nullptr;
    }
    std::string uri;
    try {
        uri = use_ssl ? "ldaps://" : "ldap://";
        bool v6 = strchr(host, ':') != nullptr;
        if (v6) uri += '[';
        uri += host;
        if (v6) uri += ']';
        uri += ':';
        uri += std::to_string(port);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    LDAP* ld = nullptr;
    int rc = api.initialize(&ld, uri.c_str());
    if (rc != LDAP_SUCCESS || !ld) {
        JOURNAL(JL_DEB, JS_INFO, JC_LDAP, "Initializing LDAP failed");
        return nullptr;
    }

    int version = LDAP_VERSION3;
    rc = api.set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    if (rc != LDAP_OPT_SUCCESS)
        JOURNAL(JL_DEB, JS_INFO, JC_LDAP,
                "Setting the LDAP protocol version to version 3 failed, LDAP status = %d", rc);
    // The library must not follow referrals by itself; they are reported to the caller, and
    // getLdapReferralServer picks the server. Like the protocol version, a failure here is
    // journalled and the connection is still used.
    rc = api.set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (rc != LDAP_OPT_SUCCESS)
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "ldap_set_option (LDAP_OPT_REFERRALS, LDAP_OPT_OFF) FAILED %d\n",
                rc);

    // Time limits: connecting (TCP and TLS), every synchronous call, and
    // the limit the server applies to a search.
    int networkSeconds = realm && realm->network_timeout > 0 ? realm->network_timeout
                                                             : kLdapDefaultNetworkTimeout;
    int searchSeconds = realm && realm->search_timeout > 0 ? realm->search_timeout
                                                           : kLdapDefaultSearchTimeout;
    struct timeval network = {networkSeconds, 0};
    struct timeval api_timeout = {searchSeconds, 0};
    bool ok = api.set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &network) == LDAP_OPT_SUCCESS &&
              api.set_option(ld, LDAP_OPT_TIMEOUT, &api_timeout) == LDAP_OPT_SUCCESS &&
              api.set_option(ld, LDAP_OPT_TIMELIMIT, &searchSeconds) == LDAP_OPT_SUCCESS;
    if (!ok) {
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "Setting the LDAP time limits failed");
        // No guard has been registered yet, so the handle is closed directly. Unlike the options
        // above, the time limits are required: without them a silent server could block the
        // caller.
        api.unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }

    if (use_ssl) {
        // The server's certificate and host name are checked against the
        // realm's CA file only; a server that fails the check is refused.
        const char* caFile = realm && !realm->ca_file.empty() ? realm->ca_file.c_str()
                                                              : kLdapDefaultCaFile;
        int demand = LDAP_OPT_X_TLS_DEMAND;
        int newContext = 0;
        // The order matters: LDAP_OPT_X_TLS_NEWCTX builds the TLS context from the options set so
        // far, so it has to come last. A null CACERTDIR leaves no certificate directory beside the
        // CA file, and the chain stops at the first option that fails.
        ok = api.set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
             api.set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr) == LDAP_OPT_SUCCESS &&
             api.set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, caFile) == LDAP_OPT_SUCCESS &&
             api.set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &newContext) == LDAP_OPT_SUCCESS;
        if (ok) {
            try {
                auto guard = std::make_unique<HandshakeGuard>();
                // Filled in before the library or the map knows the guard, so no other thread sees
                // it half set. Watch reads seconds without the guard's lock because it does not
                // change afterwards.
                guard->seconds = networkSeconds;
                guard->callbacks.lc_add = &GuardConnectionAdded;
                guard->callbacks.lc_del = &GuardConnectionDeleted;
                guard->callbacks.lc_arg = guard.get();
                ok = api.set_option(ld, LDAP_OPT_CONNECT_CB, &guard->callbacks) == LDAP_OPT_SUCCESS;
                if (ok) {
                    std::lock_guard<std::mutex> hold(g_guardsLock);
                    g_guards[ld] = std::move(guard);
                }
            } catch (const std::exception&) {
                ok = false;
            }
        }
        if (!ok) {
            JOURNAL(JL_NOR, JS_WARN, JC_LDAP,
                    "Setting the LDAP certificate check with CA file \"%s\" failed", caFile);
            LdapUnbind(ld);
            return nullptr;
        }
    }
    return ld;
}

int LdapUnbind(LDAP* ld) {
    if (!ld) return 0;
    // The library calls GuardConnectionDeleted with the guard while it closes the connection, so
    // the guard may be erased only after this call. The handle is gone when the function returns,
    // whatever the status.
    int rc = LdapSubSystem::Api().unbind_ext_s(ld, nullptr, nullptr);
    std::lock_guard<std::mutex> hold(g_guardsLock);
    g_guards.erase(ld);
    return LdapStatusFromLibrary(rc);
}

// Each pair of backslashes becomes one: two give one, four give two, and a single one stays.
// ldapGetSearchConnection applies it to the search account's DN before the bind. Null gives an
// empty text.
std::string LdapCollapseBackslashes(const char* dn) {
    std::string out;
    if (!dn) return out;
    for (const char* p = dn; *p; ++p) {
        out += *p;
        if (p[0] == '\\' && p[1] == '\\') ++p;
    }
    return out;
}

// Without a DN this is an anonymous bind, and a password that was passed is ignored. This is
// normally the call that connects, so failures to reach the server and failed TLS checks appear in
// its status.
int LdapSimpleBindUtf8(LDAP* ld, const char* dn, const char* password) {
    if (!ld) return LDAP_ST_PARAM_ERROR;
    struct berval credentials = {0, nullptr};
    const char* bindDn = nullptr;
    if (dn && *dn) {
        // Many servers answer a bind that has a DN but an empty password with success, as an
        // unauthenticated bind. Passing that on would make a missing password look like a correct
        // one, so it is refused before anything is sent.
        if (!password || !*password) return LDAP_ST_INVALID_CREDENTIALS;
        bindDn = dn;
        credentials.bv_val = const_cast<char*>(password);
        credentials.bv_len = strlen(password);
    }
    int rc;
    try {
        // Lives until the bind has returned; its destructor stops and joins the thread. For a
        // connection without a guard it does nothing.
        HandshakeWatch watch(FindGuard(ld));
        rc = LdapSubSystem::Api().sasl_bind_s(ld, bindDn, LDAP_SASL_SIMPLE, &credentials, nullptr,
                                              nullptr, nullptr);
    } catch (const std::system_error&) {
        return LDAP_ST_LOCAL_ERROR;  // no watch thread: the bind is not started
    }
    return LdapStatusFromLibrary(rc);
}

// One server with TLS is enough to make the whole realm count as a TLS realm. LdapServerFromUrl
// uses this to decide how a referred host is reached.
bool LdapRealmUsesTls(const LdapRealm* realm) {
    if (!realm) return false;
    for (const auto& s : realm->servers)
        if (s.use_ssl) return true;
    return false;
}

// Opens a connection and binds it, as the search account where the realm permits that for this
// server and anonymously otherwise. On success the caller owns *out; on failure *out is null and
// the handle has been closed.
int ldapGetSearchConnection(const LdapRealm* realm, const LdapServer* server, LDAP** out) {
    if (!out) return LDAP_ST_PARAM_ERROR;
    *out = nullptr;
    if (!server) return LDAP_ST_PARAM_ERROR;
    LDAP* ld = LdapInit(server->host.c_str(), server->port, server->use_ssl, realm);
    if (!ld) return LDAP_ST_UNAVAILABLE;
    int status;
    try {
        // The realm decides per server, so that the account's password is not sent to a host
        // reached through a referral that the realm does not list.
        if (realm && realm->MayBindAsSearchUser(*server)) {
            std::string dn = LdapCollapseBackslashes(realm->search_user.dn.c_str());
            status = LdapSimpleBindUtf8(ld, dn.c_str(), realm->search_user.password.c_str());
        } else {
            if (realm && realm->use_credentials && !realm->search_user.dn.empty())
                JOURNAL(JL_NOR, JS_WARN, JC_LDAP,
                        "The search account is not sent to \"%s\", which is not a server of "
                        "realm \"%s\"; binding anonymously",
                        server->host.c_str(), realm->label.c_str());
            status = LdapSimpleBindUtf8(ld, nullptr, nullptr);
        }
    } catch (const std::bad_alloc&) {
        status = LDAP_ST_NO_MEMORY;
    }
    if (status != LDAP_ST_SUCCESS) {
        LdapUnbind(ld);
        return status;
    }
    *out = ld;
    return LDAP_ST_SUCCESS;
}

// ------------------------------------------------------------ searches

int Ldap_Search_Ext_S(LDAP* ld, const char* base, int scope, const char* filter,
                      const char* const* attrs, int attrsOnly, int sizeLimit,
                      LDAPMessage** result) {
    if (!result) return LDAP_ST_PARAM_ERROR;
    *result = nullptr;
    if (!ld || !base || !filter) return LDAP_ST_PARAM_ERROR;
    const LdapFunctionTable& api = LdapSubSystem::Api();
    // The connection's search time limit bounds the wait here and is sent
    // to the server as the search's time limit.
    struct timeval timeout = {kLdapDefaultSearchTimeout, 0};
    struct timeval* configured = nullptr;
    if (api.get_option(ld, LDAP_OPT_TIMEOUT, &configured) == LDAP_OPT_SUCCESS && configured) {
        if (configured->tv_sec > 0) timeout = *configured;
        // The library returns a newly allocated timeval for this option, so it is copied above and
        // then released here.
        api.memfree(configured);
    }
    int rc = api.search_ext_s(ld, base, scope, filter, const_cast<char**>(attrs), attrsOnly,
                              nullptr, nullptr, &timeout, sizeLimit, result);
    return LdapStatusFromLibrary(rc);
}

int Ldap_Search_S(LDAP* ld, const char* base, int scope, const char* filter,
                  const char* const* attrs, int attrsOnly, LDAPMessage** result) {
    // A size limit of 0 asks for no limit on the number of entries.
    return Ldap_Search_Ext_S(ld, base, scope, filter, attrs, attrsOnly, 0, result);
}

// Sends the request and returns without waiting; the answers are collected later by the message
// id. *messageId is -1 after a failure. Controls passed in are journalled and left out of the
// request.
int Ldap_Search_Ext(LDAP* ld, const char* base, int scope, const char* filter,
                    const char* const* attrs, int attrsOnly, LDAPControl** serverControls,
                    LDAPControl** clientControls, int timeLimit, int sizeLimit, int* messageId) {
    if (!messageId) return LDAP_ST_PARAM_ERROR;
    *messageId = -1;
    if (!ld || !base || !filter) return LDAP_ST_PARAM_ERROR;
    if (serverControls)
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "Server search controls are not supported.");
    if (clientControls)
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "Client search controls are not supported.");
    // A limit of 0 or less passes a null time, and then the limit that LdapInit stored in the
    // connection applies.
    struct timeval limit = {timeLimit, 0};
    int rc = LdapSubSystem::Api().search_ext(ld, base, scope, filter, const_cast<char**>(attrs),
                                             attrsOnly, nullptr, nullptr,
                                             timeLimit > 0 ? &limit : nullptr, sizeLimit,
                                             messageId);
    if (rc != LDAP_SUCCESS) *messageId = -1;
    return LdapStatusFromLibrary(rc);
}

char* Ldap_Get_Dn(LDAP* ld, LDAPMessage* entry) {
    if (!ld || !entry) return nullptr;
    const LdapFunctionTable& api = LdapSubSystem::Api();
    char* dn = api.get_dn(ld, entry);
    if (!dn) return nullptr;
    // Copied so that the caller can release it with free() and needs no library call. Null also
    // when the copy fails.
    char* copy = strdup(dn);
    api.memfree(dn);
    return copy;
}

// Appends to values and does not clear them first. Lengths come from the library, so binary values
// with NUL bytes survive. False when the entry lacks the attribute, or when memory runs out, in
// which case some values may already have been added.
bool LdapGetValues(LDAP* ld, LDAPMessage* entry, const char* attribute,
                   std::vector<std::string>* values) {
    if (!ld || !entry || !attribute || !values) return false;
    const LdapFunctionTable& api = LdapSubSystem::Api();
    struct berval** list = api.get_values_len(ld, entry, attribute);
    if (!list) return false;
    bool ok = true;
    try {
        for (int i = 0; list[i]; ++i) values->emplace_back(list[i]->bv_val, list[i]->bv_len);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    api.value_free_len(list);
    return ok;
}

char** Ldap_Get_Values(LDAP* ld, LDAPMessage* entry, const char* attribute) {
    std::vector<std::string> values;
    if (!LdapGetValues(ld, entry, attribute, &values)) return nullptr;
    // One slot more than there are values, all null from calloc: this ends the list, and it lets
    // LdapFreeTextList release a list that was only partly filled. The values are copied as C
    // strings and end at their first NUL byte.
    char** out = static_cast<char**>(calloc(values.size() + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        out[i] = strdup(values[i].c_str());
        if (!out[i]) {
            LdapFreeTextList(out);
            return nullptr;
        }
    }
    return out;
}

void LdapFreeTextList(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p) free(*p);
    free(list);
}

int LdapResultStatus(LDAP* ld, LDAPMessage* result, int status,
                     std::vector<std::string>* referrals) {
    if (!ld || !result) return status;
    const LdapFunctionTable& api = LdapSubSystem::Api();
    int code = status;
    char** urls = nullptr;
    // The last argument 0 leaves the result message with the caller. If the message cannot be
    // parsed, the status passed in is returned.
    int rc = api.parse_result(ld, result, &code, nullptr, nullptr, referrals ? &urls : nullptr,
                              nullptr, 0);
    if (rc != LDAP_SUCCESS) return status;
    if (urls) {
        // Running out of memory here drops the remaining URLs but keeps the status, which matters
        // more to the caller.
        try {
            for (char** p = urls; *p; ++p) referrals->emplace_back(*p);
        } catch (const std::bad_alloc&) {
        }
        ldap_memvfree(reinterpret_cast<void**>(urls));
    }
    return LdapStatusFromLibrary(code);
}

ResultCode LdapMapError(int status) {
    // Takes raw library codes as well as converted ones: -1 is turned into 81 first and so ends as
    // RC_HOST_UNREACHABLE. Codes without a case of their own become RC_FAILURE.
    switch (LdapStatusFromLibrary(status)) {
        case 0: return RC_SUCCESS;
        case 1: return RC_NOT_INITIALISED;
        case 32: return RC_MISSING_VALUE;
        case 49: return RC_AUTH_FAILED;
        case 52:
        case 81:
        case 91: return RC_HOST_UNREACHABLE;
        case 89: return RC_INVALID_ARGUMENT;
        case 90: return RC_OUT_OF_MEMORY;
        case 92: return RC_NOT_SUPPORTED_FOR_OUTPUT;
        default: return RC_FAILURE;
    }
}

// ------------------------------------------------------------ filters

std::string LdapEscapeFilterValue(const char* value, bool keepWildcards) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    if (!value) return out;
    for (const char* p = value; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if ((c == '*' && !keepWildcards) || c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool LdapIsAttributeName(const char* name) {
    if (!name || !*name) return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == ';' || c == '.'))
            return false;
    }
    return true;
}

bool LdapBuildFilter(char* buffer, size_t size, const char* attribute, const char* value) {
    if (!buffer || size == 0) return false;
    // Emptied first, so each later refusal leaves an empty filter in the buffer and not an older
    // one.
    buffer[0] = '\0';
    if (!LdapIsAttributeName(attribute)) {
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP, "The LDAP attribute name \"%s\" is not usable in a filter",
                attribute ? attribute : "");
        return false;
    }
    std::string escaped;
    try {
        escaped = LdapEscapeFilterValue(value);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t needed = strlen(attribute) + 1 + escaped.size();
    // needed leaves out the final NUL, so it has to be smaller than size. "cn" with "a(b" needs 2
    // + 1 + 5 = 8 characters and fits a buffer of 9 but not one of 8. A filter cut short would be
    // malformed or match other entries, so it is not sent.
    if (needed >= size) {
        JOURNAL(JL_NOR, JS_WARN, JC_LDAP,
                "The LDAP search filter on \"%s\" would be %zu characters long, more than %zu; "
                "the search is refused",
                attribute, needed, size - 1);
        return false;
    }
    snprintf(buffer, size, "%s=%s", attribute, escaped.c_str());
    return true;
}

// ------------------------------------------------------------ referrals

std::string LdapDnToDomain(const char* dn) {
    std::string domain;
    if (!dn) return domain;
    const char* p = dn;
    while (true) {
        const char* end = strchr(p, ',');
        std::string part(p, end ? size_t(end - p) : strlen(p));
        size_t start = part.find_first_not_of(" \t");
        if (start != std::string::npos) {
            part.erase(0, start);
            if (part.compare(0, 3, "dc=") == 0 || part.compare(0, 3, "DC=") == 0) {
                if (!domain.empty()) domain += '.';
                domain += part.substr(3);
            }
        }
        if (!end) break;
        p = end + 1;
    }
    return domain;
}

bool LdapDnFirstValue(const char* dn, std::string* value) {
    if (!dn || !*dn || !value || !LdapSubSystem::LoadLdap()) return false;
    const LdapFunctionTable& api = LdapSubSystem::Api();
    LDAPDN parsed = nullptr;
    // Tries the LDAPv3 syntax first and the older LDAPv2 syntax only if that fails.
    if (api.str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS &&
        api.str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAPV2) != LDAP_SUCCESS)
        return false;
    bool ok = false;
    // The first value of the leftmost part: "cn=printers,dc=example" gives "printers". It is
    // copied before dnfree releases the parsed DN that holds it.
    if (parsed && parsed[0] && parsed[0][0]) {
        const struct berval& v = parsed[0][0]->la_value;
        try {
            value->assign(v.bv_val ? v.bv_val : "", v.bv_len);
            ok = true;
        } catch (const std::bad_alloc&) {
        }
    }
    api.dnfree(parsed);
    return ok;
}

bool LdapServerFromUrl(const char* url, const LdapRealm* realm, LdapServer* server,
                       std::string* baseDn) {
    if (!url || !server || !LdapSubSystem::LoadLdap()) return false;
    const LdapFunctionTable& api = LdapSubSystem::Api();
    LDAPURLDesc* desc = nullptr;
    if (api.url_parse(url, &desc) != LDAP_URL_SUCCESS || !desc) return false;
    bool ok = false;
    try {
        // The URL comes from a server's answer, so host and port pass the same checks that
        // LdapInit makes. Schemes other than ldap and ldaps are refused.
        if (desc->lud_host && *desc->lud_host && IsUsableHost(desc->lud_host) &&
            desc->lud_port >= 0 && desc->lud_port <= 65535) {
            bool ldaps = desc->lud_scheme && strcasecmp(desc->lud_scheme, "ldaps") == 0;
            bool plain = desc->lud_scheme && strcasecmp(desc->lud_scheme, "ldap") == 0;
            if (ldaps || plain) {
                LdapServer s;
                s.host = desc->lud_host;
                s.port = uint32_t(desc->lud_port);
                // For a TLS realm, an ldap URL on kLdapPort gets use_ssl and port 0, which
                // LdapInit turns into kLdapsPort. Any other port stays as given and is then spoken
                // to with TLS.
                s.use_ssl = ldaps || s.port == kLdapsPort || LdapRealmUsesTls(realm);
                // A realm that uses TLS never follows into plain LDAP: the
                // referred host is reached by LDAPS.
                if (s.use_ssl && !ldaps && s.port == kLdapPort) s.port = 0;
                *server = s;
                if (baseDn) *baseDn = desc->lud_dn ? desc->lud_dn : "";
                ok = true;
            }
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    api.free_urldesc(desc);
    return ok;
}

bool getLdapReferralServer(LDAP* ld, LDAPMessage* result, const LdapRealm* realm,
                           LdapServer* server) {
    std::vector<std::string> urls;
    try {
        // A null ld or result adds no URLs, so that case ends in the empty test below.
        LdapResultStatus(ld, result, 0, &urls);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Only the first URL is tried; when it is not usable the others are not looked at.
    if (urls.empty() || !LdapServerFromUrl(urls[0].c_str(), realm, server, nullptr)) return false;
    JOURNAL(JL_NOR, JS_INFO, JC_LDAP, "Getting Referral host = \"%s\"", server->host.c_str());
    return true;
}

bool parseLdapReference(LDAP* ld, LDAPMessage* reference, const LdapRealm* realm,
                        LdapServer* server, std::string* baseDn) {
    if (!ld || !reference || !server || !baseDn) return false;
    const LdapFunctionTable& api = LdapSubSystem::Api();
    char** urls = nullptr;
    // The 0 keeps the message with its result, so the caller can still step to the next reference
    // from it.
    if (api.parse_reference(ld, reference, &urls, nullptr, 0) != LDAP_SUCCESS) return false;
    bool ok = urls && urls[0] && LdapServerFromUrl(urls[0], realm, server, baseDn);
    if (urls) ldap_memvfree(reinterpret_cast<void**>(urls));
    return ok;
}

// Collects the servers of the search references worth following. Both lists are appended to, so
// they should have equal length on entry; a base then belongs to the server at the same index.
// True when at least one reference was added.
bool getLdapReferenceServers(LDAP* ld, LDAPMessage* result, const char* searchBase,
                             const LdapRealm* realm, std::vector<LdapServer>* servers,
                             std::vector<std::string>* baseDns) {
    if (!ld || !result || !servers || !baseDns) return false;
    const LdapFunctionTable& api = LdapSubSystem::Api();
    int count = api.count_references(ld, result);
    if (count <= 0) return false;
    bool appended = false;
    try {
        // Host names are compared with this as a prefix: for base "DC=example,DC=com" the host
        // "example.com" is skipped, while "sub.example.com" is followed.
        std::string domain = LdapDnToDomain(searchBase);
        int walked = 0;
        for (LDAPMessage* ref = api.first_reference(ld, result); ref && walked < count;
             ref = api.next_reference(ld, ref), ++walked) {
            LdapServer server;
            std::string base;
            // A reference that cannot be parsed is passed over and the walk goes on with the next
            // one.
            if (!parseLdapReference(ld, ref, realm, &server, &base)) continue;
            // The DNS application partitions and references back into the
            // searched domain are not followed. A base without dc= parts has
            // no domain, and then only the partition names are compared.
            if (StartsWithNoCase(server.host, "ForestDnsZones") ||
                StartsWithNoCase(server.host, "DomainDnsZones") ||
                (!domain.empty() && StartsWithNoCase(server.host, domain)))
                continue;
            // Without a base DN there is nothing to search on the referred server.
            if (base.empty()) continue;
            servers->push_back(server);
            baseDns->push_back(base);
            appended = true;
            JOURNAL(JL_NOR, JS_INFO, JC_LDAP, "Getting Reference host = \"%s\" and Base DN = \"%s\"",
                    server.host.c_str(), base.c_str());
        }
    } catch (const std::bad_alloc&) {
        // References added before memory ran out stay in the lists and are reported as a success.
        return appended;
    }
    return appended;
}
