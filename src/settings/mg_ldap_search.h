// Synchronous directory searches: a user's entry with its DN, groups and
// nested groups (login), the groups that list a member, one entry's DN by
// an attribute, the test of a realm's settings, and the group DNs of a
// realm for the group picker.
//
// Each search opens its own connection (ldapGetSearchConnection or
// LdapInit), follows referrals and search references to other servers
// (bounded, see LdapCopyRealmForServer; the search account only ever goes
// to the realm's own servers), and unbinds before it returns. The searches
// block the calling thread until the directory answers or the realm's time
// limits pass. Values from outside (login names, member DNs, patterns)
// are escaped before they enter a filter; a filter that would not fit its
// buffer is refused (status 87), never cut.
//
// Outputs are cleared on failure. Realm records are the caller's and are
// never changed.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/mg_result.h"
#include "settings/mg_ldap.h"
#include "settings/mg_ldap_realm.h"

class CfgNode;

// Settings node that switches the nested-group lookup of LdapSearchForUser
// (boolean text; empty or unparsable counts as true).
constexpr const char* kLdapCheckNestedGroupsPath = "preferences.ldap.checkForNestedGroups";

// Reads kLdapCheckNestedGroupsPath of the settings tree under its lock,
// creating it empty when missing. True without a settings tree.
bool LdapCheckForNestedGroups();

// Finds the user whose user_naming_attr equals `name` below `base` on
// `server`. On 0: *dn is the entry's DN, *groups the values of the realm's
// group_naming_attr (exact attribute name, case counts) in the directory's
// order followed by the user's own DN, *nestedGroups every group reached
// from them (each once; empty when the lookup is off). LDAP status: 89 for
// a missing argument, 32 for an empty host or no such user, 16 without a
// user_naming_attr, 87 for a refused filter, the bind or search status,
// or the ResultCode of a failed nested lookup.
int LdapSearchForUser(const LdapRealm* realm, const LdapServer* server, const char* base,
                      const char* name, std::string* dn, std::vector<std::string>* groups,
                      std::vector<std::string>* nestedGroups);

// Appends to *list every DN reachable from `dn` through `attribute`
// (values of the entry, values of those entries, ...), each once (exact
// comparison), so cycles end. Referrals are followed (their outcome is
// ignored). ResultCode: 0, LdapMapError of a failed search, 2 out of
// memory. `ld` is a bound connection of the realm.
ResultCode LdapGetNestedGroupsForWindows(const LdapRealm* realm, LDAP* ld, const char* dn,
                                         const char* attribute, std::vector<std::string>* list);

// Adds in front of *list the DN of every group whose group_naming_attr
// equals `memberDn`, below each group base DN of the realm (and through
// search references and referrals). LDAP status: 89, 32 (empty host), 16
// (no group_naming_attr), the bind status, or the last failed search's.
int LdapSearchGroupsForMember(const LdapRealm* realm, const LdapServer* server,
                              const char* memberDn, std::vector<std::string>* list);

// The DN of one entry whose user_naming_attr equals `name` (size limit
// 1). LDAP status as LdapSearchForUser (0 or 4 when found).
int LdapFindUserOnServer(const LdapRealm* realm, const LdapServer* server, const char* base,
                         const char* name, std::string* dn);

// Tests a realm's settings node: whether any server finds any user below
// a user base DN. 0; 22 for a base with a bad DN syntax; 23 when no user
// was found; the mapped status of the last failure. Journals "Testing the
// LDAP settings FAILED: %d" on failure.
ResultCode LdapTestSettings(CfgNode* realmNode);

// The DN of the first entry whose `attribute` equals `value` below `base`.
// ResultCode: 0; 28 missing argument; 21 empty host; 23 none; 24 entry
// without DN; the mapped bind or search status.
ResultCode LdapSearchDnByAttribute(const LdapRealm* realm, const LdapServer* server,
                                   const char* base, const char* attribute, const char* value,
                                   std::string* dn);
// The DN of the user `name` in the first realm, server and user base that
// knows it (realms read from the settings). The last code otherwise.
ResultCode LdapSearchUserDn(const char* name, std::string* dn);

// Inserts into *names the DNs of entries of `objectClass` below `base`
// (no pattern), of those whose cn matches a pattern that begins with "*"
// (its wildcards kept, everything else escaped), or the entry named by any
// other pattern (taken as a DN). LDAP status; 4 when the server's size
// limit cut the answer (the entries received are kept).
int LdapSearchForClass(const LdapRealm* realm, LDAP* ld, const char* base,
                       const char* objectClass, const char* pattern,
                       std::set<std::string>* names);

// The group DNs of the realm with exactly this handle, sorted (byte
// order), each once, joined with "|"; empty when there is none. Groups are
// searched below `base` when it is not empty, else below each group base
// DN; servers in order until one gives a group. *sizeLimit (may be null)
// is set when a server's size limit cut an answer.
std::string& LdapListGroups(std::string& out, const char* realmHandle, const char* pattern,
                            const char* base, bool* sizeLimit);
// LdapListGroups without a base.
std::string& LdapGetGroupList(std::string& out, const char* realmHandle, const char* pattern,
                              bool* sizeLimit);
