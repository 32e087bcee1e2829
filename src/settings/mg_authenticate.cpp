/*
 * Decides logins and fills the user fields of a request. A login tries the settings tree first and
 * goes to the installed external function only when no local user has the name; the role and
 * database are chosen afterwards from the handle and administrator flag the login left in the
 * request. Settings are read in short locked sections whose results are copied out, so password
 * checks and database lookups run unlocked and nodes are looked up again afterwards. The three
 * installed functions are atomics that hold a default instead of null.
 */
#include "settings/mg_authenticate.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "core/mg_base64.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_password_verifier.h"
#include "settings/mg_roles.h"

namespace {

// The defaults stand in until a higher layer installs its own function, so callers can call the
// loaded pointer without testing it.
int RefuseExternal(WebRequestUser*, const char*, const char*) { return RC_NO_SUCH_USER; }
int NoDatabaseKnown(const char*, DatabaseStatus*) { return RC_NOT_FOUND; }
int64_t DefaultClock() {
    int64_t master = GlobalContext::GetMasterClock();
    return master > 0 ? master : int64_t(time(nullptr));
}

std::atomic<ExternalAuthenticateFn> g_external{RefuseExternal};
std::atomic<DatabaseStatusFn> g_databaseStatus{NoDatabaseKnown};
std::atomic<int64_t (*)()> g_clock{DefaultClock};

// The texts held this way come from malloc or from the core and settings helpers, and are released
// with free, not delete.
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

// What the locked walk of ValidateLocalUser found.
struct LocalUserMatch {
    // Both are copies, because the node they come from may be changed or deleted once the lock is
    // released.
    std::string handle;
    std::string checksum;
};

// The walk of `local_users` (settings lock held): 0 with the match, or 22,
// 27 as ValidateLocalUser documents.
int FindLocalUser(CfgNode* root, const char* key, LocalUserMatch* match) {
    CfgNode* users = root->FindChild("local_users");
    if (!users) {
        JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE, "Missing %s node", "local_users");
        return RC_INVALID_SETTING;
    }
    int i = 0;
    for (CfgNode* user = users->GetFirstChild(i); user; user = users->GetNextChild(i)) {
        CfgNode* b64 = user->FindChild("b64username");
        // A malformed entry ends the walk with 27 even when a later entry would match; entries
        // after the match are not looked at.
        if (!b64) {
            JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE, "Missing username in %s node",
                    user->Name().c_str());
            return RC_INVALID_SETTING;
        }
        // The stored name is compared in its encoded form, so the login name must match byte for
        // byte, case included. The first match wins if two entries hold the same name.
        if (b64->Value() != key) continue;
        CfgNode* checksum = user->FindChild("password_checksum");
        if (!checksum) {
            JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE, "Missing password checksum in %s node",
                    user->Name().c_str());
            return RC_INVALID_SETTING;
        }
        match->handle = user->Name();
        match->checksum = checksum->Value();
        return RC_SUCCESS;
    }
    return RC_NO_SUCH_USER;
}

// Looks the role up among the values, not the names, of the children GetRolesNode returns. That
// node belongs to this function, so the answer is taken before the node is deleted.
bool HoldsRole(const char* handle, const std::string& role) {
    CfgNode* roles = GetRolesNode(handle);
    if (!roles) return false;
    bool held = roles->FindChildByValue(role) != nullptr;
    CfgNode::DeleteNode(&roles);
    return held;
}

}  // namespace

void SetExternalAuthenticator(ExternalAuthenticateFn authenticate) {
    g_external.store(authenticate ? authenticate : RefuseExternal);
}

void SetDatabaseStatusLookup(DatabaseStatusFn lookup) {
    g_databaseStatus.store(lookup ? lookup : NoDatabaseKnown);
}

int GetDatabaseStatus(const char* handle, DatabaseStatus* status) {
    if (!status) return RC_INVALID_ARGUMENT;
    // Cleared before the handle is tested, so a null handle still leaves the caller a record with
    // defined contents.
    memset(status, 0, sizeof *status);
    if (!handle) return RC_INVALID_ARGUMENT;
    return g_databaseStatus.load()(handle, status);
}

void SetAuthenticateClock(int64_t (*clock)()) { g_clock.store(clock ? clock : DefaultClock); }

void CopyUpperCase(const char* text, char* out) {
    size_t i = 0;
    for (; text[i]; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only the range a to z is changed, whatever the locale: 'm' becomes 'M', while the bytes
        // of a UTF-8 "ö" stay as they are.
        out[i] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c);
    }
    out[i] = '\0';
}

int ValidateUser(WebRequestUser* request, const char* name, const char* password) {
    if (request) ClearRequestUser(request);
    int result = ValidateLocalUser(request, name, password);
    if (result == RC_SUCCESS) return RC_SUCCESS;
    // The journal tells a wrong password from other failures, but the caller gets the same code 4
    // for both. A wrong local password is final and is not tried against the external login.
    if (result == RC_WRONG_PASSWORD) {
        JOURNAL(JL_DEB, JS_WARN, JC_AUTHE, "Bad user password: %s", name);
        return RC_AUTH_FAILED;
    }
    // Null arguments also end here, as ValidateLocalUser answers them with 28; strlen below
    // therefore never sees a null name.
    if (result != RC_NO_SUCH_USER) return RC_AUTH_FAILED;
    MallocText upper(static_cast<char*>(malloc(strlen(name) + 1)));
    if (!upper) {
        JOURNAL(JL_DEB, JS_ERRO, JC_AUTHE, "Out of memory logging in %s", name);
        return RC_OUT_OF_MEMORY;
    }
    CopyUpperCase(name, upper.get());
    return ValidateExternalUser(request, upper.get(), password) == RC_SUCCESS ? RC_SUCCESS
                                                                              : RC_AUTH_FAILED;
}

int ValidateLocalUser(WebRequestUser* request, const char* name, const char* password) {
    if (!request || !name || !password) return RC_INVALID_ARGUMENT;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    MallocText key(Base64Encode(name, strlen(name)));
    if (!key) return RC_NO_SUCH_USER;

    LocalUserMatch match;
    try {
        // The lock covers only the search and the copying into match, and is released at the end
        // of the try block, before the password check.
        ScopedTreeLock lock(root);
        int found = FindLocalUser(root, key.get(), &match);
        if (found != RC_SUCCESS) return found;
    } catch (const std::bad_alloc&) {
        return RC_NO_SUCH_USER;
    }

    // The slow check runs without the lock.
    bool oldForm = false;
    PasswordCheck check = CheckPasswordChecksum(match.checksum.c_str(), password, &oldForm);
    if (check == PWC_NO_MEMORY) return RC_NO_SUCH_USER;
    if (check == PWC_MALFORMED) {
        JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE, "Malformed password checksum in %s node",
                match.handle.c_str());
        return RC_INVALID_SETTING;
    }
    if (check != PWC_MATCH) {
        JOURNAL(JL_NOR, JS_WARN, JC_AUTHE, "Invalid local password checksum for user %s",
                match.handle.c_str());
        return RC_WRONG_PASSWORD;
    }
    // Made before the lock is taken again, like the check itself. If it comes back null, the old
    // value stays in place and the login still succeeds.
    MallocText verifier(oldForm ? MakePasswordChecksum(password) : nullptr);

    ScopedTreeLock lock(root);
    // The user is found again by handle, since no node pointer from the first locked section may
    // be used after its lock was released.
    CfgNode* user = root->FindChildPath({"local_users", match.handle});
    if (!user) return RC_NO_SUCH_USER;  // deleted meanwhile
    user->SetChildValue("last_login", g_clock.load()());
    // The longest handle that fits is 255 bytes plus the terminator. The test comes before
    // m_bAuthenticated is set, so a refused handle does not become a login; cutting it could name
    // another user.
    if (!CopyIntoField(request->m_szUserNode, match.handle)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE, "Refused user handle of %zu bytes (at most %zu)",
                match.handle.size(), sizeof request->m_szUserNode - 1);
        return RC_INVALID_SETTING;
    }
    CopyIntoField(request->m_szUserType, kUserTypeLocal);
    request->m_bAuthenticated = 1;
    if (CfgNode* admin = user->FindChild("administrator")) {
        bool value;
        // The flag is assigned only when the value could be read. With the node absent or
        // unreadable m_bAdmin keeps what it held, which is false after the clearing in
        // ValidateUser.
        if (admin->GetNodeValue(value)) request->m_bAdmin = value;
    }
    if (oldForm) {
        // Replace the reversible value, unless it was changed meanwhile.
        CfgNode* checksum = user->FindChild("password_checksum");
        if (verifier && checksum && checksum->Value() == match.checksum) {
            checksum->SetNodeValue(verifier.get());
            // A failed save is journalled only: the password was already proved right, and the
            // tree in memory keeps the new verifier.
            if (!checksum->CommitNode()) {
                JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE,
                        "Failed to save the new password checksum of user %s",
                        match.handle.c_str());
            }
        }
    }
    return RC_SUCCESS;
}

int ValidateExternalUser(WebRequestUser* request, const char* name, const char* password) {
    if (!request || !name || !password) return RC_INVALID_ARGUMENT;
    JOURNAL(JL_DEB, JS_WARN, JC_AUTHE, "Attempting external auth for user: %s", name);
    return g_external.load()(request, name, password);
}

int SetRequestedRoleDatabase(WebRequestUser* request, const char* role, const char* database) {
    if (!request || !role || !database) return RC_INVALID_ARGUMENT;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    bool roleHeld;
    // An administrator may use any database, so the role's map is read only for other users.
    bool inMap = request->m_bAdmin;
    {
        ScopedTreeLock lock(root);
        // The administrator role has no node under `roles`, so it must be decided by the flag
        // before the lookup below, which would refuse it.
        if (strcmp(role, kAdminRoleName) == 0) {
            roleHeld = request->m_bAdmin;
        } else {
            CfgNode* roles = root->FindChild(kRolesNode);
            // The role must exist under `roles` as well as be listed for the user; a role that was
            // removed but is still listed is refused.
            roleHeld = roles && roles->FindChild(role) && HoldsRole(request->m_szUserNode, role);
            if (roleHeld && !inMap) {
                CfgNode* map = root->FindChildPath({kRolesNode, role, "databaseMap"});
                inMap = map && map->FindChild(database);
            }
        }
    }
    DatabaseStatus status;
    // Asked after the settings lock is released, so the installed lookup is not called with it
    // held.
    const bool known = GetDatabaseStatus(database, &status) == RC_SUCCESS &&
                       (status.configState == 0 || status.configState == 1);
    if (!roleHeld || !inMap || !known) {
        JOURNAL(JL_NOR, JS_WARN, JC_AUTHE,
                "Refused role \"%s\" and database \"%s\" requested by user %s", role, database,
                request->m_szUserNode);
        return RC_AUTH_FAILED;
    }
    if (!CopyIntoField(request->m_szRole, role) ||
        !CopyIntoField(request->m_szDatabase, database)) {
        // Only names that exist got here; a name too long for the request
        // is refused rather than cut to another one.
        JOURNAL(JL_NOR, JS_WARN, JC_AUTHE, "Refused role or database name too long for a request");
        // The role may already have been copied when the database name proves too long, so both
        // fields are emptied rather than leaving half a choice.
        request->m_szRole[0] = request->m_szDatabase[0] = '\0';
        return RC_AUTH_FAILED;
    }
    return RC_SUCCESS;
}

// Works in three steps: the role is checked and the stored databases are cloned under the lock,
// the database manager is asked without it, and the role's map is read under a second lock. A
// preference that is absent or not accepted is no error; the field is just not set.
int SetCurrentRoleDatabase(WebRequestUser* request) {
    if (!request) return RC_INVALID_ARGUMENT;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    std::string role;
    bool haveRole = false;
    bool roleAccepted = false;
    CfgNode* databases = nullptr;
    {
        ScopedTreeLock lock(root);
        CfgNode* info = root->FindChild("user_info");
        if (!info) {
            JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE, "Missing user_info node");
            return RC_INVALID_SETTING;
        }
        CfgNode* user = info->FindChild(request->m_szUserNode);
        if (!user) {
            JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE, "Missing user_info:%s node", request->m_szUserNode);
            return RC_INVALID_SETTING;
        }
        CfgNode* preferences = user->FindChildPath({"preferences"}, true);
        if (!preferences) {
            JOURNAL(JL_NOR, JS_ERRO, JC_AUTHE, "Missing user_info:%s:preferences node",
                    request->m_szUserNode);
            return RC_INVALID_SETTING;
        }
        if (CfgNode* current = preferences->FindChild("current_role")) {
            haveRole = true;
            // A longer value is looked up by its first 47 characters, so it is accepted only if
            // that shorter text is itself a role the user holds.
            role = current->Value().substr(0, kCurrentRoleReadMax);
            if (role == kAdminRoleName) {
                roleAccepted = request->m_bAdmin;
            } else {
                CfgNode* roles = root->FindChild(kRolesNode);
                roleAccepted = roles && roles->FindChild(role) &&
                               HoldsRole(request->m_szUserNode, role);
            }
            if (roleAccepted && !CopyIntoField(request->m_szRole, role)) {
                JOURNAL(JL_NOR, JS_WARN, JC_AUTHE, "Refused stored role of %zu bytes of user %s",
                        role.size(), request->m_szUserNode);
                // Cleared so that the stored database of a role that could not be set is not taken
                // either.
                roleAccepted = false;
            } else if (!roleAccepted) {
                JOURNAL(JL_DEB, JS_WARN, JC_AUTHE,
                        "Stored role %s of user %s is not one of the user's roles", role.c_str(),
                        request->m_szUserNode);
            }
        }
        if (CfgNode* current = preferences->FindChild("current_databases"))
            databases = current->CloneNodeIntoTree(nullptr, nullptr);
    }
    // Owns the detached clone, which can be read without the lock and is deleted on every return
    // below.
    std::unique_ptr<CfgNode> copy(databases);
    if (!copy || !haveRole) return RC_SUCCESS;
    // The stored databases are keyed by role: the child named like the role holds the database
    // handle as its value.
    CfgNode* entry = copy->FindChild(role);
    if (!entry || !roleAccepted) return RC_SUCCESS;

    const std::string& database = entry->Value();
    DatabaseStatus status;
    int result = GetDatabaseStatus(database.c_str(), &status);
    // A known database in another state, such as 2, returns 0 with the database field untouched; a
    // failed lookup returns its own code.
    if (result != RC_SUCCESS || (status.configState != 0 && status.configState != 1))
        return result;
    bool allowed = request->m_bAdmin;
    if (!allowed) {
        ScopedTreeLock lock(root);
        // Looked up afresh, because the role may have gone since the first lock; a missing role or
        // map then means not allowed.
        CfgNode* map = root->FindChildPath({kRolesNode, role, "databaseMap"});
        allowed = map && map->FindChild(database);
    }
    if (allowed && !CopyIntoField(request->m_szDatabase, database)) {
        JOURNAL(JL_NOR, JS_WARN, JC_AUTHE, "Refused stored database of %zu bytes of user %s",
                database.size(), request->m_szUserNode);
    } else if (!allowed) {
        JOURNAL(JL_DEB, JS_WARN, JC_AUTHE, "Stored database %s is not in role %s of user %s",
                database.c_str(), role.c_str(), request->m_szUserNode);
    }
    // The result is 0 here even when the database was not taken; the role set earlier stays.
    return result;
}
