// Authentication: whether a user name and password may log in, and the
// current role and database of a logged-in request.
//
// Local users are the children of `local_users` (the child's name is the
// user's handle), found by `b64username` (Base64 of the login name as
// typed). Any other name is upper-cased and tried against the LDAP realms
// (the LDAP login installs itself with SetExternalAuthenticator).
//
// Passwords arrive in the stored-password codec's text form (the browser
// sends it so; the web API encodes what it receives). A local user's
// `password_checksum` is a verifier of that text (settings/
// mg_password_verifier.h); an old codec-form value is still accepted and is
// replaced by a verifier, committed, on the first successful login.
//
// Locks: every settings access is bracketed by the settings tree's lock.
// The slow password check runs outside it, so a burst of logins cannot stall
// other users of the settings. No lock is held while LDAP is consulted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mg_result.h"

// Sizes of the user fields of a web request.
constexpr size_t kUserHandleSize = 256;
constexpr size_t kUserTypeSize = 16;
constexpr size_t kUserRoleSize = 256;
constexpr size_t kUserDatabaseSize = 256;
// Only this many characters of a stored `current_role` are used.
constexpr size_t kCurrentRoleReadMax = 47;
// The built-in administrator role; it has no node under `roles`.
constexpr const char* kAdminRoleName = "_admin";
// The user types a login sets.
constexpr const char* kUserTypeLocal = "local";
constexpr const char* kUserTypeLdap = "ldap";

// The user fields of a web request (the web server's request record embeds
// them). The login code fills them; nothing else here is touched.
struct WebRequestUser {
    char m_szUserNode[kUserHandleSize] = {};  // the user's handle
    char m_szUserType[kUserTypeSize] = {};    // "local" or "ldap"
    unsigned char m_bAuthenticated = 0;
    bool m_bAdmin = false;
    char m_szRole[kUserRoleSize] = {};          // current role
    char m_szDatabase[kUserDatabaseSize] = {};  // current database handle
};

// Forgets every user field of a request: its rights come only from a checked
// session or from checked credentials, never from what was there before.
inline void ClearRequestUser(WebRequestUser* request) { *request = WebRequestUser{}; }

// ValidateUser: 0 valid, 4 refused, 2 out of memory. The request's user
// fields are cleared first, so a refusal leaves no rights behind.
int ValidateUser(WebRequestUser* request, const char* name, const char* password);
// 0 valid (request filled, `last_login` set), 5 wrong password, 22 no local
// user of that name (or out of memory decoding), 27 `local_users` missing
// or an entry before the match malformed, 28 missing argument.
int ValidateLocalUser(WebRequestUser* request, const char* name, const char* password);
// 28 for a missing argument; otherwise the external (LDAP) login's result,
// 0 authenticated.
int ValidateExternalUser(WebRequestUser* request, const char* name, const char* password);
// out (at least strlen(text) + 1 bytes) = text with ASCII letters upper-cased.
void CopyUpperCase(const char* text, char* out);

// Sets the request's current role and database from the user's stored
// preferences (user_info.<handle>.preferences): `current_role` is taken
// when it is "_admin" and the user is an administrator, or names an existing
// role that the user holds (GetRolesNode); `current_databases.<role>` is
// taken when the database manager knows the database in configuration state
// 0 or 1 and the role may use it (its `databaseMap` names it; an
// administrator may use any). 27 when the user's settings are missing; 20
// when the database manager does not know the database; else 0.
int SetCurrentRoleDatabase(WebRequestUser* request);

// A role and database a request names (query parameters of any handler),
// taken only under the rules of SetCurrentRoleDatabase: a role the user
// holds ("_admin" only for an administrator) and a database the database
// manager knows in configuration state 0 or 1 that the role's `databaseMap`
// names (an administrator may name any). 0 when both were copied into the
// request; 4 (journalled, the request unchanged) when refused; 27 without
// a settings tree; 28 for a null argument.
int SetRequestedRoleDatabase(WebRequestUser* request, const char* role, const char* database);

// ---------------------------------------------------------------------------
// Seams to higher layers
// ---------------------------------------------------------------------------

// The LDAP login (request, upper-cased name, password in codec form) -> 0
// authenticated. Until one is installed every external login is refused.
using ExternalAuthenticateFn = int (*)(WebRequestUser* request, const char* name,
                                       const char* password);
void SetExternalAuthenticator(ExternalAuthenticateFn authenticate);  // null: refuse

// The database manager's status of one database.
constexpr size_t kDatabaseLabelSize = 64;
constexpr size_t kDatabaseDirectorySize = 512;
struct DatabaseStatus {
    int32_t configState;
    int32_t runState;
    int32_t reason;
    char label[kDatabaseLabelSize];
    char directory[kDatabaseDirectorySize];
};
// (database handle, out status) -> 0 filled, 20 unknown database, 28 null
// argument. The database manager installs DatabaseManager::GetDatabaseStatus;
// until then no database is known (20).
using DatabaseStatusFn = int (*)(const char* handle, DatabaseStatus* status);
void SetDatabaseStatusLookup(DatabaseStatusFn lookup);  // null: none known
int GetDatabaseStatus(const char* handle, DatabaseStatus* status);

// The server clock written into `last_login`: the master clock, or the
// system clock before the master thread runs. Tests may replace it.
void SetAuthenticateClock(int64_t (*clock)());  // null restores it
