// LDAP realms: the configured sets of directory servers, base DNs, schema
// attribute names and search account that every LDAP operation works on.
//
// Realm records are plain values read on demand from the settings tree
// (below "external_user_sources.ldap.realms"); nothing is cached between
// operations, so a change of the realm settings applies to the next
// operation. A record owns everything it holds; copies are independent.
//
// Referral chains. A realm record also carries the state of the referral
// chain it was made for (LdapCopyRealmForServer): the hosts of the realm's
// own configured servers (the only hosts that ever receive the search
// account's credentials), the servers already visited and the depth.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/mg_result.h"

class CfgNode;

// Settings path of the LDAP configuration and the realms below it.
constexpr const char* kLdapSettingsPath = "external_user_sources.ldap";
constexpr const char* kLdapRealmsChild = "realms";
// Defaults of the two attribute names that have one.
constexpr const char* kLdapDefaultGroupMemberAttr = "member";
constexpr const char* kLdapDefaultReportsToAttr = "directReports";
// CA bundle that verifies LDAPS servers when a realm names none.
constexpr const char* kLdapDefaultCaFile = "/etc/ssl/certs/ca-certificates.crt";
// Seconds allowed for connecting (TCP and TLS) to a directory server, and
// for one synchronous bind or search, when a realm sets none. A directory
// that stays silent longer fails the operation instead of holding a worker.
constexpr int kLdapDefaultNetworkTimeout = 10;
constexpr int kLdapDefaultSearchTimeout = 30;
// Referrals and search references are followed at most this many hops
// deep (a chain of servers that refer to each other ends there).
constexpr int kLdapMaxReferralDepth = 4;
// Kind of every realm list.
constexpr uint8_t kLdapRealmListKind = 1;

// One directory server of a realm.
struct LdapServer {
    std::string host;   // never empty in a read realm
    uint32_t port = 0;  // 0: the default port (636 with use_ssl, else 389)
    bool use_ssl = false;
};

// The account the server binds with for searches.
struct LdapSearchUser {
    std::string dn;        // empty: none
    std::string password;  // decoded (plain); overwritten when destroyed
    LdapSearchUser() = default;
    LdapSearchUser(const LdapSearchUser&) = default;
    LdapSearchUser& operator=(const LdapSearchUser&) = default;
    ~LdapSearchUser();
    void Wipe();  // overwrites and empties both texts
};

// One configured realm. Texts are empty when not configured.
struct LdapRealm {
    std::string handle;  // name of the realm's settings node
    std::string label;
    std::string type;
    std::string user_naming_attr;   // a user's login name
    std::string group_naming_attr;  // a user's (or group's) groups
    std::string group_class;        // object class of group entries
    std::string group_member_attr = kLdapDefaultGroupMemberAttr;
    std::string reports_to_attr = kLdapDefaultReportsToAttr;
    std::vector<LdapServer> servers;
    std::vector<std::string> user_base_names;
    std::vector<std::string> group_base_names;
    LdapSearchUser search_user;
    bool use_credentials = false;   // false: searches bind anonymously
    bool cache_credentials = true;  // keep a user's encoded password in the cache

    // Certificate check and time limits (settings "tls_ca_file",
    // "network_timeout" and "search_timeout" of the realm).
    std::string ca_file = kLdapDefaultCaFile;
    int network_timeout = kLdapDefaultNetworkTimeout;  // seconds, > 0
    int search_timeout = kLdapDefaultSearchTimeout;    // seconds, > 0

    // Referral chain state (see the file comment).
    std::vector<std::string> own_hosts;  // LdapServerKey of the configured servers
    std::vector<std::string> visited;    // "host:port" of referred servers
    int referral_depth = 0;
    // True when the search account may be sent to `server`: the realm uses
    // credentials, has a search user, and the server (host and port) is one
    // of its own configured servers (own_hosts, or `servers` while
    // own_hosts is empty).
    bool MayBindAsSearchUser(const LdapServer& server) const;
};

struct LdapRealmList {
    uint8_t kind = kLdapRealmListKind;
    std::vector<LdapRealm> realms;
    int Count() const { return int(realms.size()); }
};

// Reads every realm below external_user_sources.ldap of the settings tree
// (CfgTree::sm_settingsTree) under the tree's lock. RC_SUCCESS; 27 without
// that node, without "realms" or without any realm; the first failing
// realm's code; 2 out of memory; 28 for a null list. On failure *list is
// empty.
ResultCode LdapConfigGetRealms(LdapRealmList* list);
// One realm per child of `ldapNode`.realms, in insertion order; stops at the
// first realm that fails and returns its code; 27 when "realms" is missing
// or empty. The caller holds the tree's lock.
ResultCode LdapConfigReadRealms(CfgNode* ldapNode, LdapRealmList* list);
// Reads one realm node (the caller holds the tree's lock). On failure the
// journal gets "Reading the LDAP realm settings FAILED: %d" and *realm is
// cleared. 27 when the realm has no server with a host.
ResultCode LdapConfigGetRealm(CfgNode* realmNode, LdapRealm* realm);
// Parts of LdapConfigGetRealm.
ResultCode LdapConfigGetServers(CfgNode* realmNode, LdapRealm* realm);
ResultCode LdapConfigGetServer(CfgNode* serverNode, LdapServer* server);  // 20: no host
ResultCode LdapConfigGetBaseNames(CfgNode* realmNode, LdapRealm* realm);
ResultCode LdapConfigGetSearchUser(CfgNode* realmNode, LdapRealm* realm);
// Empties the realm (the search password is overwritten first).
void LdapFreeRealm(LdapRealm* realm);
void LdapFreeRealmList(LdapRealmList* list);

// "host:port" in lower case with the port defaulted (389 / 636): the key
// under which a referred server counts as visited.
std::string LdapServerKey(const LdapServer& server);

// Makes *copy a realm for the referred `server`: the source's texts, flags,
// time limits and search account, exactly that one server, and the first
// user and group base DN of the source (callers following a search
// reference then point both at the reference's base DN). The chain state
// grows by one hop. False, with *copy unchanged, when following would
// exceed kLdapMaxReferralDepth or revisit a server of the chain; the caller
// then does not follow.
bool LdapCopyRealmForServer(const LdapRealm& source, LdapRealm* copy, const LdapServer& server);
