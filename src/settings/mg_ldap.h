// The bottom layer of the server's LDAP support: the client library
// (OpenLDAP's libldap, linked directly), connections and binds, the search
// and value wrappers, the mapping of LDAP status codes to ResultCode
// values, search-filter building, and the servers named in referrals and
// search references. Every directory operation goes through here.
//
// Connections are never pooled: each operation opens, binds, uses and
// unbinds its own connection (LdapUnbind), which is private to the thread
// that opened it. Texts are UTF-8 throughout.
//
// Status codes are LDAP protocol codes; the library's own client codes
// (negative in libldap) are carried as the positive numbers the status
// tables use: w = 80 - n, so -1 (server down) is 81, -5 (timeout) 85,
// -11 (connect error) 91.
#pragma once

#include <ldap.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mg_result.h"
#include "settings/mg_ldap_realm.h"

// Default ports.
constexpr uint32_t kLdapPort = 389;
constexpr uint32_t kLdapsPort = 636;
// Filters built from an attribute and a value ("%s=%s") fit this buffer,
// terminator included; a longer filter is refused, never cut.
constexpr size_t kLdapFilterSize = 512;
// Filters of the group searches of the group picker.
constexpr size_t kLdapClassFilterSize = 2048;
// Scopes as the searches use them.
constexpr int kLdapScopeBase = 0;
constexpr int kLdapScopeSubtree = 2;

// LDAP status codes the server tests for (client codes already mapped).
enum LdapStatus : int {
    LDAP_ST_SUCCESS = 0,
    LDAP_ST_OPERATIONS_ERROR = 1,
    LDAP_ST_TIMELIMIT_EXCEEDED = 3,
    LDAP_ST_SIZELIMIT_EXCEEDED = 4,
    LDAP_ST_REFERRAL = 10,
    LDAP_ST_NO_SUCH_ATTRIBUTE = 16,
    LDAP_ST_NO_SUCH_OBJECT = 32,
    LDAP_ST_INVALID_DN_SYNTAX = 34,
    LDAP_ST_INVALID_CREDENTIALS = 49,
    LDAP_ST_BUSY = 51,
    LDAP_ST_UNAVAILABLE = 52,
    LDAP_ST_UNWILLING = 53,
    LDAP_ST_SERVER_DOWN = 81,
    LDAP_ST_LOCAL_ERROR = 82,
    LDAP_ST_TIMEOUT = 85,
    LDAP_ST_FILTER_ERROR = 87,
    LDAP_ST_PARAM_ERROR = 89,
    LDAP_ST_NO_MEMORY = 90,
    LDAP_ST_CONNECT_ERROR = 91,
    LDAP_ST_NOT_SUPPORTED = 92,
};

// A library status as the tables see it: negative client codes n become
// 80 - n; everything else is unchanged.
int LdapStatusFromLibrary(int status);

// The client library: its entry points, filled from the linked library at
// the first use, with a flag that says whether it is available.
struct LdapFunctionTable {
    decltype(&ldap_initialize) initialize;
    decltype(&ldap_set_option) set_option;
    decltype(&ldap_get_option) get_option;
    decltype(&ldap_sasl_bind_s) sasl_bind_s;
    decltype(&ldap_unbind_ext_s) unbind_ext_s;
    decltype(&ldap_search_ext_s) search_ext_s;
    decltype(&ldap_search_ext) search_ext;
    decltype(&ldap_result) result;
    decltype(&ldap_abandon_ext) abandon_ext;
    decltype(&ldap_msgfree) msgfree;
    decltype(&ldap_msgtype) msgtype;
    decltype(&ldap_count_entries) count_entries;
    decltype(&ldap_first_entry) first_entry;
    decltype(&ldap_next_entry) next_entry;
    decltype(&ldap_get_dn) get_dn;
    decltype(&ldap_first_attribute) first_attribute;
    decltype(&ldap_next_attribute) next_attribute;
    decltype(&ldap_get_values_len) get_values_len;
    decltype(&ldap_value_free_len) value_free_len;
    decltype(&ldap_memfree) memfree;
    decltype(&ber_free) ber_free_fn;
    decltype(&ldap_parse_result) parse_result;
    decltype(&ldap_count_references) count_references;
    decltype(&ldap_first_reference) first_reference;
    decltype(&ldap_next_reference) next_reference;
    decltype(&ldap_parse_reference) parse_reference;
    decltype(&ldap_url_parse) url_parse;
    decltype(&ldap_free_urldesc) free_urldesc;
    decltype(&ldap_str2dn) str2dn;
    decltype(&ldap_dnfree) dnfree;
    decltype(&ldap_err2string) err2string;
};

// Static class (no instances): the library's state.
class LdapSubSystem {
public:
    // Creates the lock; false when it cannot. A second call only journals
    // "'sm_bClassInitDone' is already true" and returns true.
    static bool ClassInit();
    // Forgets the library (attempted and result flags reset) and destroys
    // the lock; without ClassInit journals "'sm_bClassInitDone' is already
    // false".
    static void ClassFini();
    // Fills the entry-point table once; true when the library is usable.
    // When it is not, journals "Failed to locate LDAP library '%s'" and
    // leaves the attempted flag clear, so a later call tries again. Works
    // (unlocked) also before ClassInit.
    static bool LoadLdap();
    // The table; only valid after LoadLdap returned true.
    static const LdapFunctionTable& Api();
    // Test hook: while set, the library counts as missing.
    static void SetLibraryMissingForTest(bool missing);

    static bool sm_bClassInitDone;
};

// Owns a connection and unbinds it when it goes out of scope.
class LdapConnection {
public:
    LdapConnection() = default;
    explicit LdapConnection(LDAP* ld) : m_ld(ld) {}
    ~LdapConnection() { Reset(); }
    LdapConnection(const LdapConnection&) = delete;
    LdapConnection& operator=(const LdapConnection&) = delete;
    LDAP* Get() const { return m_ld; }
    LDAP** Out() {
        Reset();
        return &m_ld;
    }
    LDAP* Release() {
        LDAP* ld = m_ld;
        m_ld = nullptr;
        return ld;
    }
    void Reset();

private:
    LDAP* m_ld = nullptr;
};

// Owns a result message chain (ldap_msgfree when it goes out of scope).
class LdapMessageHolder {
public:
    LdapMessageHolder() = default;
    ~LdapMessageHolder() { Reset(); }
    LdapMessageHolder(const LdapMessageHolder&) = delete;
    LdapMessageHolder& operator=(const LdapMessageHolder&) = delete;
    LDAPMessage* Get() const { return m_msg; }
    LDAPMessage** Out() {
        Reset();
        return &m_msg;
    }
    void Reset();

private:
    LDAPMessage* m_msg = nullptr;
};

// Opens (does not yet contact) a connection to host:port, LDAPS when
// use_ssl. Port 0 means 636 with use_ssl, else 389. The realm (may be
// null: defaults) supplies the CA file against which an LDAPS server's
// certificate and host name are verified, and the network and search time
// limits. Protocol version 3, referrals not chased by the library. Null
// when the library is missing or the connection cannot be set up; a
// failing option is journalled and the connection still returned, except
// the certificate and time-limit options, without which no connection is
// returned. The caller unbinds it (LdapUnbind).
LDAP* LdapInit(const char* host, uint32_t port, bool use_ssl, const LdapRealm* realm);
// Unbinds and frees a connection; nothing for null. The unbind status.
int LdapUnbind(LDAP* ld);

// Opens a connection to `server` and binds it for searches: with the
// realm's search account when LdapRealm::MayBindAsSearchUser(server), else
// anonymously. The realm's DN is never changed (doubled backslashes are
// collapsed in a private copy). 89 for a null server or out pointer, 52
// when no connection can be opened; a failed bind's status (the connection
// unbound, *out null). On success the caller owns *out.
int ldapGetSearchConnection(const LdapRealm* realm, const LdapServer* server, LDAP** out);
// A simple bind. A null or empty DN binds anonymously (the password is
// then ignored). A DN with a null or empty password is refused with 49
// without contacting the server: such a bind would be an unauthenticated
// bind, which some directories accept as a success.
int LdapSimpleBindUtf8(LDAP* ld, const char* dn, const char* password);
// Every doubled backslash of `dn` collapsed into one.
std::string LdapCollapseBackslashes(const char* dn);

// Synchronous search; `attrs` is null-terminated (or null: all). The
// connection's time limits apply (LDAP_OPT_TIMEOUT, LDAP_OPT_TIMELIMIT).
// *result (freed with ldap_msgfree, or by an LdapMessageHolder) may hold
// entries also when the status is not 0.
int Ldap_Search_S(LDAP* ld, const char* base, int scope, const char* filter,
                  const char* const* attrs, int attrsOnly, LDAPMessage** result);
// As Ldap_Search_S with a size limit (0: none).
int Ldap_Search_Ext_S(LDAP* ld, const char* base, int scope, const char* filter,
                      const char* const* attrs, int attrsOnly, int sizeLimit,
                      LDAPMessage** result);
// Asynchronous search. Controls are not supported: given ones are
// journalled ("Server search controls are not supported." / "Client
// search controls are not supported.") and left out. timeLimit in seconds
// (0: the connection's search time limit).
int Ldap_Search_Ext(LDAP* ld, const char* base, int scope, const char* filter,
                    const char* const* attrs, int attrsOnly, LDAPControl** serverControls,
                    LDAPControl** clientControls, int timeLimit, int sizeLimit, int* messageId);
// The entry's DN, malloc'ed (caller frees), or null.
char* Ldap_Get_Dn(LDAP* ld, LDAPMessage* entry);
// The values of the attribute, a null-terminated malloc'ed array of
// malloc'ed texts (LdapFreeTextList), or null when the entry has no such
// attribute or memory runs out.
char** Ldap_Get_Values(LDAP* ld, LDAPMessage* entry, const char* attribute);
// The same as strings; false when the entry has no such attribute.
bool LdapGetValues(LDAP* ld, LDAPMessage* entry, const char* attribute,
                   std::vector<std::string>* values);
void LdapFreeTextList(char** list);
// The status of a search result message chain (its result message), or
// the given status when the chain has none. Referral URLs go to *referrals
// when asked for.
int LdapResultStatus(LDAP* ld, LDAPMessage* result, int status,
                     std::vector<std::string>* referrals);

// LDAP status -> ResultCode: 0 -> 0, 1 -> 37, 32 -> 23, 49 -> 4, 52 / 81
// / 91 -> 21, 89 -> 28, 90 -> 2, 92 -> 30, any other -> 1. Negative client
// codes are mapped with 80 - n first.
ResultCode LdapMapError(int status);

// Escapes a value for a search filter as RFC 4515 asks ("*", "(", ")",
// "\" and NUL as "\2a", "\28", "\29", "\5c", "\00"). With keepWildcards a
// "*" stays a wildcard.
std::string LdapEscapeFilterValue(const char* value, bool keepWildcards = false);
// True for a usable attribute description (letters, digits, "-", ";",
// "."; not empty).
bool LdapIsAttributeName(const char* name);
// Writes "attr=escaped value" into buffer (size bytes). false, journalled,
// when the attribute is not usable or the filter would not fit: such a
// filter is refused, never cut.
bool LdapBuildFilter(char* buffer, size_t size, const char* attribute, const char* value);

// The server of the first referral URL of `result` (from the realm's
// chain: TLS when the realm uses it, see LdapServerFromUrl). False when the
// result carries no usable referral.
bool getLdapReferralServer(LDAP* ld, LDAPMessage* result, const LdapRealm* realm,
                           LdapServer* server);
// Server and base DN of one search reference message.
bool parseLdapReference(LDAP* ld, LDAPMessage* reference, const LdapRealm* realm,
                        LdapServer* server, std::string* baseDn);
// The servers worth following among the search references of `result`:
// references whose host begins (ignoring case) with "ForestDnsZones",
// "DomainDnsZones" or the search base's domain, and references without a
// base DN, are skipped. True when at least one was appended.
bool getLdapReferenceServers(LDAP* ld, LDAPMessage* result, const char* searchBase,
                             const LdapRealm* realm, std::vector<LdapServer>* servers,
                             std::vector<std::string>* baseDns);
// The server named by an LDAP URL ("ldap://host:port/base??..."), its
// (decoded) base DN to *baseDn when asked for. use_ssl for "ldaps", port
// 636, or a realm that uses TLS on any of its servers; TLS is never
// dropped: a plain URL of a TLS realm is reached by LDAPS (its port, or
// 636 for none or 389). False for an unparsable URL or one without host.
bool LdapServerFromUrl(const char* url, const LdapRealm* realm, LdapServer* server,
                       std::string* baseDn);
// The value of the DN's first component ("Ann Lee" for
// "CN=Ann Lee,OU=x"), as the client library parses DNs (LDAPv3 or the
// looser LDAPv2 syntax). False for a DN that does not parse or is empty.
bool LdapDnFirstValue(const char* dn, std::string* value);
// "a.b.c" from the dc= (or DC=) parts of a DN, in order.
std::string LdapDnToDomain(const char* dn);
// True when any configured server of the realm uses TLS.
bool LdapRealmUsesTls(const LdapRealm* realm);
