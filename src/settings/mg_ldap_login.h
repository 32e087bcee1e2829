// LDAP login and the cache of LDAP users.
//
// LdapAuthenticateUser walks the configured realms, their servers and user
// base DNs, finds the user, binds as the user, and records what it learned
// under the top settings node "ldap_users" (one child per user, named by a
// "ldapuser_" handle that never changes for that user): DN, RDN, groups,
// nested groups, administrator flag and the roles granted by configured
// "ldap" groups. When the realm allows it, a salted verifier of the user's
// password is kept too, so that a later login can succeed while every
// directory server is unreachable. The cache is committed to the settings
// store after every successful login.
//
// Locking. Every function here takes the settings tree's lock
// (CfgTree::sm_settingsTree) itself, for its own duration; none holds it
// while a directory server is contacted. Callers may hold it already (it is
// re-entrant), but then they block other logins while the directory
// answers. Copies returned belong to the caller, who frees them with free().
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/mg_result.h"
#include "settings/mg_ldap_realm.h"

class CfgNode;
struct WebRequestUser;

// Top node of the cached LDAP users.
constexpr const char* kLdapUsersNode = "ldap_users";
// Top node of the configured groups, and the type of those that take part.
constexpr const char* kLdapGroupsNode = "groups";
constexpr const char* kLdapGroupType = "ldap";
// A cached user's handle: this prefix and 32 random lower-case hex digits.
constexpr const char* kLdapUserHandlePrefix = "ldapuser_";

// Makes LdapAuthenticateUser the external login of ValidateUser.
void LdapLogin_Install();

// Authenticates `name` (the login passes it upper-cased) with `password`
// in the stored-password codec's text form against the realms of the
// settings tree. On success fills the request's user fields (type "ldap",
// authenticated, handle, administrator flag) and caches the user.
// ResultCode: 0 authenticated; 4 wrong or empty password; 21 no server
// reachable (and no usable cached password); 23 user not found; 2 out of
// memory; 28 missing argument; 1 any other failure (no realms).
// An empty password is refused before any server is contacted: a simple
// bind without a password is an unauthenticated bind, which many
// directories answer with success.
ResultCode LdapAuthenticateUser(WebRequestUser* request, const char* name, const char* password);

// Creates or updates the cache entry of `name` after a successful bind on
// `server` of `realm`. `password` is the codec text the login received;
// with the realm's cache_credentials its salted verifier (the same form as
// a local user's password_checksum) is stored, otherwise any stored one is
// removed. Sets the request's
// administrator flag when a configured group grants it. Holds the settings
// lock for the whole update including the commit of "ldap_users". 0; 1 when
// a role cannot be added or the commit fails; 90 out of memory. Without a
// settings tree, or when "ldap_users" cannot be made, nothing is cached and
// the result is 0.
int LdapCacheCredentials(WebRequestUser* request, const LdapRealm* realm, const LdapServer* server,
                         const char* name, const char* password, const char* dn,
                         const std::vector<std::string>& groups,
                         const std::vector<std::string>& nestedGroups);

// The handle of the cached user whose "b64username" is the Base64 of `name`
// exactly (first in insertion order), as a malloc'ed copy; null when none
// (or no settings tree). Creates an empty "ldap_users" when it is missing.
char* LdapFindUserHandle(const char* name);

// Copies of a cached user's "dn" / "rdn" ("" when the child is missing).
// 0; 22 when the handle is not cached or there is no "ldap_users"; 2 out
// of memory; 28 for a null argument.
int LdapGetUserDn(const char* handle, char** out);
int LdapGetUserRdn(const char* handle, char** out);

// The user name of a cached LDAP user ("" without "username"), else of the
// local user with that id. 0; 22 neither (or no "ldap_users"); 27 no
// "local_users"; 2 out of memory; 28 for a null argument.
int LdapGetUserName(const char* id, char** out);

// The display name of user `id` into `out` (emptied first): a local user's
// "username"; a cached LDAP user's "username" followed directly by
// "( <first DN component value> )" when its DN is longer than three
// characters. Empty when the id is unknown.
std::string& LookupUserDisplayName(std::string& out, const char* id);

// A malloc'ed copy of the value at `path` below `node`, or of `def` when
// there is none (null when memory runs out). The caller holds the lock.
char* CfgNodeDupChildValue(CfgNode* node, const char* path, const char* def);
// The node's name compared with `text` like strcmp (null text = "").
int CfgNodeCompareNodeName(const CfgNode* node, const char* text);
