// LDAP login and the cache of LDAP users; see mg_ldap_login.h.
#include "settings/mg_ldap_login.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_base64.h"
#include "core/mg_journal.h"
#include "core/mg_password.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_ldap.h"
#include "settings/mg_ldap_search.h"
#include "settings/mg_password_verifier.h"

namespace {

// Owns a malloc'ed text.
struct FreeText {
    char* text = nullptr;
    explicit FreeText(char* t) : text(t) {}
    ~FreeText() { free(text); }
    // A copy would free the same text twice, so the owner stays put. A null text is fine, since
    // free accepts null; callers test text for null to detect an allocation failure.
    FreeText(const FreeText&) = delete;
    FreeText& operator=(const FreeText&) = delete;
};

// A decoded password, overwritten before it is freed.
struct PlainPassword {
    char* text = nullptr;
    explicit PlainPassword(char* t) : text(t) {}
    ~PlainPassword() { Wipe(); }
    // OPENSSL_cleanse is used because a plain memset just before free may be optimised away. Its
    // length comes from strlen, so the text must still be null-terminated and unshortened here.
    // Clearing the pointer makes a second call, or the destructor after an explicit Wipe, do
    // nothing.
    void Wipe() {
        if (text) {
            OPENSSL_cleanse(text, strlen(text));
            free(text);
            text = nullptr;
        }
    }
};

// The copy comes from malloc because callers release it with free, directly or through FreeText.
// The extra byte carries the terminator, so an empty string gives a valid one-byte text and null
// means out of memory only.
char* DupText(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Statuses after which a server counts as unreachable. A server that let
// the connection's time limit pass without answering (85) is one too:
// otherwise a hung directory would lock cached users out.
bool IsServerDownStatus(int status) {
    // LdapAuthenticateUser applies this to the result of the user search. A match ends the
    // remaining base names of that server and, if the server was the last one tried, lets the
    // cached password decide.
    return status == LDAP_ST_UNAVAILABLE || status == LDAP_ST_UNWILLING ||
           status == LDAP_ST_SERVER_DOWN || status == LDAP_ST_TIMEOUT ||
           status == LDAP_ST_CONNECT_ERROR || status == LDAP_ST_NOT_SUPPORTED;
}

void SetRequestUser(WebRequestUser* request, const char* handle) {
    // A null request is allowed: the caller then wants just the result code. The administrator
    // flag is not touched here; ApplyConfiguredGroups sets it while the user is being cached.
    if (!request) return;
    CopyIntoField(request->m_szUserType, kUserTypeLdap);
    request->m_bAuthenticated = 1;
    // Handles are the cache's own ("ldapuser_" and 32 hex digits): one that
    // does not fit names nobody.
    CopyIntoField(request->m_szUserNode, handle ? handle : "");
}

// "ldap_users", created when missing; null without a settings tree or when
// it cannot be made. The caller holds the lock.
CfgNode* FindOrCreateUsersNode(CfgNode* root) {
    if (!root) return nullptr;
    if (CfgNode* users = root->FindChild(kLdapUsersNode)) return users;
    // The new node is not committed here. It reaches storage with a later commit, such as the one
    // that ends LdapCacheCredentials.
    return root->AddNode(kLdapUsersNode, "");
}

// Replaces the children of `parent` by "0", "1", ... holding the entries.
bool ReplaceList(CfgNode* parent, const std::vector<std::string>& entries) {
    // Old entries go first, so a shorter list leaves no surplus behind: replacing three groups by
    // one leaves just "0". When an add fails, the list stays partly filled and the caller gets
    // false.
    parent->DeleteChildren();
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string index = std::to_string(i);
        if (!parent->AddNode(index.c_str(), entries[i].c_str())) return false;
    }
    return true;
}

bool ChildIsTrue(CfgNode* node, const char* name) {
    CfgNode* child = node->FindChild(name);
    bool value = false;
    // A missing flag and one that GetNodeValue cannot read both count as false, so administrator
    // rights and nested membership need an explicit true.
    return child && child->GetNodeValue(value) && value;
}

// True when any child of `list` (may be null) has exactly the value.
bool ListHolds(CfgNode* list, const std::string& value) {
    return list && list->FindChildByValue(value) != nullptr;
}

// The administrator flag and roles granted by the configured groups.
// The caller holds the lock. False when a role could not be added.
bool ApplyConfiguredGroups(WebRequestUser* request, CfgNode* root, CfgNode* user,
                           CfgNode* administrator, CfgNode* roles) {
    // Rights are rebuilt from nothing on each login. The reset has to come before the early return
    // below, or a user whose configured groups were removed would keep the roles and administrator
    // flag of an earlier login.
    roles->DeleteChildren();
    administrator->SetNodeValue("false");
    CfgNode* groups = root->FindChild(kLdapGroupsNode);
    CfgNode* userGroups = user->FindChild("groups");
    CfgNode* userNested = user->FindChild("nested_groups");
    if (!groups || !userGroups) return true;
    bool ok = true;
    int counter = 0;
    int i = 0;
    for (CfgNode* group = groups->GetFirstChild(i); group; group = groups->GetNextChild(i)) {
        CfgNode* type = group->FindChild("type");
        CfgNode* dnNode = group->FindChild("group");
        if (!type || type->Value() != kLdapGroupType || !dnNode) continue;
        std::string dn = LdapCollapseBackslashes(dnNode->Value().c_str());
        // Direct membership is enough for any configured group. Membership through nested groups
        // counts only if that group has its own "nested_groups" flag set. Both compare the whole
        // DN text exactly.
        bool member = ListHolds(userGroups, dn) ||
                      (ChildIsTrue(group, "nested_groups") && ListHolds(userNested, dn));
        if (!member) continue;
        if (ChildIsTrue(group, "administrator")) {
            // The flag goes both to the running request and to the cached user. It is only ever
            // raised here, so one administrator group is enough whatever the other groups say.
            if (request) request->m_bAdmin = true;
            administrator->SetNodeValue("true");
        }
        CfgNode* granted = group->FindChild("roles");
        if (!granted) continue;
        int j = 0;
        for (CfgNode* role = granted->GetFirstChild(j); role; role = granted->GetNextChild(j)) {
            // Roles granted by several groups are stored once, and the counter advances for new
            // roles alone. If one group grants A and B and the next B and C, the result is "0" =
            // A, "1" = B, "2" = C.
            if (roles->FindChildByValue(role->Value())) continue;
            std::string index = std::to_string(counter++);
            if (!roles->AddNode(index.c_str(), role->Value().c_str())) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add new role node %s",
                        role->Value().c_str());
                ok = false;
            }
        }
    }
    return ok;
}

// The value of `child` below ldap_users.<handle> as a copy. The caller
// holds no lock.
int CopyCachedUserChild(const char* handle, const char* child, char** out) {
    if (!out) return RC_INVALID_ARGUMENT;
    *out = nullptr;
    if (!handle) return RC_INVALID_ARGUMENT;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_NO_SUCH_USER;
    // The value is copied while the lock is held, because the node may change or vanish once it is
    // released. The caller frees the copy.
    ScopedTreeLock lock(root);
    CfgNode* user = root->FindChildPath({kLdapUsersNode, handle});
    if (!user) return RC_NO_SUCH_USER;
    // A known user without this child yields an empty text and RC_SUCCESS; RC_NO_SUCH_USER is kept
    // for a missing user or settings tree.
    CfgNode* node = user->FindChild(child);
    *out = DupText(node ? node->Value() : std::string());
    return *out ? RC_SUCCESS : RC_OUT_OF_MEMORY;
}

// True when the login text matches the cached value `stored`: a verifier,
// or (from before verifiers) the login text itself, which *clearForm then
// reports. No lock is held: the check is slow.
bool CachedPasswordMatches(const std::string& stored, const char* password, bool* clearForm) {
    *clearForm = false;
    if (IsPasswordVerifier(stored.c_str()))
        return CheckPasswordChecksum(stored.c_str(), password, nullptr) == PWC_MATCH;
    // The lengths must agree before CRYPTO_memcmp, which reads n bytes from both sides. Its
    // running time does not depend on where the texts differ. An empty stored value matches
    // nothing, not even an empty login text.
    size_t n = strlen(password);
    if (stored.empty() || stored.size() != n || CRYPTO_memcmp(stored.data(), password, n) != 0)
        return false;
    *clearForm = true;
    return true;
}

// Replaces a cached clear password by a verifier, made before the lock is
// taken, unless the cache entry changed meanwhile; commits it.
void ReplaceCachedClearPassword(CfgNode* root, const char* handle, const std::string& stored,
                                const char* password) {
    // If no verifier can be made, the old value stays and the login still succeeds; the next
    // cached login tries again.
    FreeText verifier(MakePasswordChecksum(password));
    if (!verifier.text) return;
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindChildPath({kLdapUsersNode, handle, "password"});
    // The value is compared again under the lock, so that a password cached by another login in
    // the meantime is not overwritten. From the password node, the first parent is the user and
    // the second is "ldap_users", which is the node committed.
    if (node && node->Value() == stored && node->SetNodeValue(verifier.text))
        node->GetParent()->GetParent()->CommitNode();
}

int AuthenticateForValidateUser(WebRequestUser* request, const char* name, const char* password) {
    return LdapAuthenticateUser(request, name, password);
}

}  // namespace

void LdapLogin_Install() { SetExternalAuthenticator(&AuthenticateForValidateUser); }

// ------------------------------------------------------------ small helpers

char* CfgNodeDupChildValue(CfgNode* node, const char* path, const char* def) {
    // The path is looked up without creating anything. A missing node gives the default, and a
    // null default gives an empty text, so a null result means out of memory.
    CfgNode* child = (node && path) ? node->FindPath(path, false) : nullptr;
    if (child) return DupText(child->Value());
    return DupText(def ? def : "");
}

int CfgNodeCompareNodeName(const CfgNode* node, const char* text) {
    // A null node or null text compares as an empty string. The result has the sign of strcmp,
    // with 0 for equal names.
    return strcmp(node ? node->Name().c_str() : "", text ? text : "");
}

// ------------------------------------------------------------ look-ups

char* LdapFindUserHandle(const char* name) {
    if (!name) return nullptr;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return nullptr;
    // Users are found by the encoded form of the login name, the same form LdapCacheCredentials
    // stores in "b64username". The match is exact, so a name typed in different case is a
    // different user here.
    FreeText key(Base64Encode(name, strlen(name)));
    if (!key.text) return nullptr;
    // LdapCacheCredentials calls this function while it already holds the lock on the same tree,
    // so the lock must let one thread take it again.
    ScopedTreeLock lock(root);
    CfgNode* users = FindOrCreateUsersNode(root);
    if (!users) return nullptr;
    int i = 0;
    for (CfgNode* user = users->GetFirstChild(i); user; user = users->GetNextChild(i)) {
        CfgNode* b64 = user->FindChild("b64username");
        if (b64 && b64->Value() == key.text) return DupText(user->Name());
    }
    // Null covers an unknown name, a missing settings tree and a failed allocation alike; callers
    // cannot tell them apart.
    return nullptr;
}

int LdapGetUserDn(const char* handle, char** out) { return CopyCachedUserChild(handle, "dn", out); }

int LdapGetUserRdn(const char* handle, char** out) {
    return CopyCachedUserChild(handle, "rdn", out);
}

int LdapGetUserName(const char* id, char** out) {
    if (!out) return RC_INVALID_ARGUMENT;
    *out = nullptr;
    if (!id) return RC_INVALID_ARGUMENT;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_NO_SUCH_USER;
    ScopedTreeLock lock(root);
    CfgNode* ldapUsers = root->FindChild(kLdapUsersNode);
    if (!ldapUsers) return RC_NO_SUCH_USER;
    // An id found among the LDAP users is answered from there, and "local_users" is searched only
    // after that. LookupUserDisplayName searches in the opposite order.
    if (CfgNode* user = ldapUsers->FindChild(id)) {
        CfgNode* username = user->FindChild("username");
        *out = DupText(username ? username->Value() : std::string());
        return *out ? RC_SUCCESS : RC_OUT_OF_MEMORY;
    }
    CfgNode* localUsers = root->FindChild("local_users");
    if (!localUsers) return RC_INVALID_SETTING;
    CfgNode* local = localUsers->FindChild(id);
    if (!local) return RC_NO_SUCH_USER;
    CfgNode* username = local->FindChild("username");
    *out = DupText(username ? username->Value() : std::string());
    return *out ? RC_SUCCESS : RC_OUT_OF_MEMORY;
}

std::string& LookupUserDisplayName(std::string& out, const char* id) {
    out.clear();
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!id || !root) return out;
    ScopedTreeLock lock(root);
    if (CfgNode* name = root->FindChildPath({"local_users", id, "username"})) {
        out = name->Value();
        return out;
    }
    CfgNode* user = root->FindChildPath({kLdapUsersNode, id});
    CfgNode* name = user ? user->FindChild("username") : nullptr;
    if (!name) return out;
    out = name->Value();
    CfgNode* dn = user->FindChild("dn");
    // Three characters are cut from the DN, which fits a prefix such as "CN=", and the text up to
    // the next comma is kept. With user name "sdesk" and DN "CN=Sales Desk,OU=Staff" the result is
    // "sdesk( Sales Desk )". Without a comma the whole rest is used, and a DN of three characters
    // or fewer adds nothing.
    if (dn && dn->Value().size() > 3) {
        std::string rest = dn->Value().substr(3);
        std::string first = rest.substr(0, rest.find(','));
        if (!first.empty()) out += "( " + first + " )";
    }
    return out;
}

// ------------------------------------------------------------ cache

int LdapCacheCredentials(WebRequestUser* request, const LdapRealm* realm, const LdapServer* server,
                         const char* name, const char* password, const char* dn,
                         const std::vector<std::string>& groups,
                         const std::vector<std::string>& nestedGroups) {
    if (!realm || !server || !name || !dn) return RC_INVALID_ARGUMENT;
    CfgNode* root = CfgTree::sm_settingsTree;
    // Without a settings tree there is nowhere to cache, which is not an error for the login that
    // just succeeded.
    if (!root) return RC_SUCCESS;
    try {
        // The cache keeps a salted verifier, never the password itself: a
        // copy of the settings must not give away directory passwords. It is
        // slow to make, so it is made before the settings are locked.
        const bool cachePassword = realm->cache_credentials && password;
        FreeText verifier(cachePassword ? MakePasswordChecksum(password) : nullptr);
        ScopedTreeLock lock(root);
        CfgNode* users = FindOrCreateUsersNode(root);
        if (!users) return RC_SUCCESS;
        FreeText b64(Base64Encode(name, strlen(name)));
        if (!b64.text) return LDAP_ST_NO_MEMORY;
        FreeText known(LdapFindUserHandle(name));
        std::string handle;
        // A returning user keeps the handle, so whatever refers to it stays valid; a random one is
        // made for a new name only.
        if (known.text) {
            handle = known.text;
        } else {
            char random[MGX_RANDOM_HEX_NAME_SIZE];
            MgxRandomHexName(random);
            handle = std::string(kLdapUserHandlePrefix) + random;
        }
        CfgNode* user = users->FindChild(handle);
        if (!user) user = users->AddNode(handle.c_str(), "");
        if (!user) return LDAP_ST_NO_MEMORY;

        bool ok = user->AddNode("b64username", b64.text) && user->AddNode("username", name);
        if (cachePassword) {
            if (!verifier.text) {
                ok = false;
                // The old verifier is removed when no new one could be made. Otherwise a password
                // the directory no longer accepts could still log the user in while the servers
                // are down.
                if (CfgNode* old = user->FindChild("password")) CfgNode::DeleteNode(&old);
            } else {
                ok = user->AddNode("password", verifier.text) && ok;
            }
        } else if (CfgNode* old = user->FindChild("password")) {
            // Turning off credential caching for the realm takes effect here: the next successful
            // login removes a password cached earlier.
            CfgNode::DeleteNode(&old);
        }
        // The add stands before "&& ok" so that it still runs after an earlier failure; the other
        // way round, one failed field would skip the ones that follow.
        ok = user->AddNode("dn", dn) && ok;
        std::string rdn;
        if (LdapDnFirstValue(dn, &rdn)) ok = user->AddNode("rdn", rdn.c_str()) && ok;
        ok = user->AddNode("realmHandle", realm->handle.c_str()) && ok;
        ok = user->AddNode("host", server->host.c_str()) && ok;
        CfgNode* groupsNode = user->FindChild("groups");
        if (!groupsNode) groupsNode = user->AddNode("groups", "");
        CfgNode* nestedNode = user->FindChild("nested_groups");
        if (!nestedNode) nestedNode = user->AddNode("nested_groups", "");
        if (!groupsNode || !nestedNode || !ReplaceList(groupsNode, groups) ||
            !ReplaceList(nestedNode, nestedGroups))
            return LDAP_ST_NO_MEMORY;

        int result = RC_SUCCESS;
        CfgNode* administrator = user->FindChild("administrator");
        if (!administrator) administrator = user->AddNode("administrator", "false");
        CfgNode* roles = user->FindChild("roles");
        if (!roles) roles = user->AddNode("roles", "");
        // This must follow the two ReplaceList calls, because the rights are worked out from the
        // group lists just stored under the user.
        if (administrator && roles && !ApplyConfiguredGroups(request, root, user, administrator, roles))
            result = RC_FAILURE;
        if (!ok) result = RC_FAILURE;
        // The commit is made even when a field or role could not be added, so whatever was stored
        // is kept while the caller still gets RC_FAILURE.
        if (!users->CommitNode()) {
            JOURNAL(JL_NOR, JS_ERRO, JC_LDAP, "Failed to save the cached LDAP user %s",
                    handle.c_str());
            result = RC_FAILURE;
        }
        return result;
    } catch (const std::bad_alloc&) {
        return LDAP_ST_NO_MEMORY;
    }
}

// ------------------------------------------------------------ login

ResultCode LdapAuthenticateUser(WebRequestUser* request, const char* name, const char* password) {
    if (!name || !password) return RC_INVALID_ARGUMENT;
    LdapRealmList realms;
    if (LdapConfigGetRealms(&realms) != RC_SUCCESS) return RC_FAILURE;

    // Two forms of the password are in use. The decoded one goes to the directory bind; the login
    // text as received is what gets cached and later compared, so both cache steps must keep using
    // the same form.
    PlainPassword plain(DecodePassword(password));
    if (!plain.text) return RC_OUT_OF_MEMORY;
    if (!*plain.text) {
        // Refused before any server sees it: a simple bind with a DN and no
        // password is an unauthenticated bind that directories accept.
        JOURNAL(JL_DEB, JS_WARN, JC_LDAP, "Refusing LDAP login of %s without a password", name);
        return LdapMapError(LDAP_ST_INVALID_CREDENTIALS);
    }

    int status = LDAP_ST_NO_SUCH_OBJECT;
    bool authenticated = false;
    bool lastServerDown = false;
    try {
        // Realms, their servers and their base names are tried in configured order, and the first
        // accepted bind wins. A rejected bind does not end the search: the same name may exist
        // under another base or realm with a different DN.
        for (const LdapRealm& realm : realms.realms) {
            for (const LdapServer& server : realm.servers) {
                // The flag is reset for each server, so after the loops it describes the last one
                // tried. If the first server is down and the second answers that the user is
                // unknown, the cache is not consulted.
                lastServerDown = false;
                for (const std::string& base : realm.user_base_names) {
                    std::string dn;
                    std::vector<std::string> groups, nested;
                    int found = LdapSearchForUser(&realm, &server, base.c_str(), name, &dn, &groups,
                                                  &nested);
                    if (found != LDAP_ST_SUCCESS) {
                        status = LDAP_ST_NO_SUCH_OBJECT;
                        if (IsServerDownStatus(found)) {
                            lastServerDown = true;
                            break;
                        }
                        continue;
                    }
                    lastServerDown = false;
                    // The password is tested by binding as the DN just found, on a connection
                    // opened for this purpose.
                    LdapConnection user(LdapInit(server.host.c_str(), server.port, server.use_ssl,
                                                 &realm));
                    if (!user.Get()) {
                        status = LDAP_ST_UNAVAILABLE;
                        continue;
                    }
                    int bound = LdapSimpleBindUtf8(user.Get(), dn.c_str(), plain.text);
                    if (bound != LDAP_ST_SUCCESS) {
                        status = bound;
                        continue;  // the connection is unbound as it goes out of scope
                    }
                    // The decoded password is no longer needed once the bind succeeds. Its text is
                    // null from here on, so control must leave all three loops without reaching
                    // another bind, which the authenticated flag ensures.
                    plain.Wipe();
                    // An empty list, or one holding just the user's own DN, means the user entry
                    // named no real groups. The groups are then searched for by member instead. A
                    // failure there is logged and the login goes on with the groups at hand.
                    if (groups.empty() || (groups.size() == 1 && groups[0] == dn)) {
                        int g = LdapSearchGroupsForMember(&realm, &server, dn.c_str(), &groups);
                        if (g != LDAP_ST_SUCCESS)
                            JOURNAL(JL_DEB, JS_INFO, JC_LDAP,
                                    "Error %d searching for groups for user '%s'", g, dn.c_str());
                    }
                    if (request) {
                        CopyIntoField(request->m_szUserType, kUserTypeLdap);
                        request->m_bAuthenticated = 1;
                    }
                    // Failing to cache does not fail the login, since the directory has already
                    // accepted the password.
                    int cached = LdapCacheCredentials(request, &realm, &server, name, password,
                                                      dn.c_str(), groups, nested);
                    if (cached != RC_SUCCESS)
                        JOURNAL(JL_DEB, JS_INFO, JC_LDAP,
                                "Failed to cache user credentials for %s, LDAP status = %d",
                                dn.c_str(), cached);
                    // The handle is looked up after caching because a first login creates it
                    // there. If that failed for a new user, the handle is null and the request is
                    // authenticated with an empty user node.
                    FreeText handle(LdapFindUserHandle(name));
                    SetRequestUser(request, handle.text);
                    // Release hands the connection over, so the destructor does not unbind it a
                    // second time.
                    int unbound = LdapUnbind(user.Release());
                    if (unbound != LDAP_ST_SUCCESS)
                        JOURNAL(JL_DEB, JS_INFO, JC_LDAP, "Failed to unbind user %s, LDAP status = %d",
                                dn.c_str(), unbound);
                    status = LDAP_ST_SUCCESS;
                    authenticated = true;
                    break;
                }
                if (authenticated) break;
            }
            if (authenticated) break;
        }
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }

    if (!authenticated && lastServerDown) {
        // Every server tried last was unreachable: the cached verifier may
        // stand in for the directory.
        status = LDAP_ST_UNAVAILABLE;
        FreeText handle(LdapFindUserHandle(name));
        CfgNode* root = CfgTree::sm_settingsTree;
        std::string stored;
        bool cached = false;
        if (handle.text && root) {
            // The stored value is copied out and the lock dropped before the password check, which
            // is slow and would hold up other users of the settings.
            ScopedTreeLock lock(root);
            if (CfgNode* node = root->FindChildPath({kLdapUsersNode, handle.text, "password"})) {
                stored = node->Value();
                cached = true;
            }
        }
        if (cached) {
            bool clearForm = false;
            // A wrong password is reported as invalid credentials, whereas a user with no cached
            // password gets the unavailable status set above.
            if (CachedPasswordMatches(stored, password, &clearForm)) {
                if (clearForm) ReplaceCachedClearPassword(root, handle.text, stored, password);
                status = LDAP_ST_SUCCESS;
                SetRequestUser(request, handle.text);
                JOURNAL(JL_NOR, JS_INFO, JC_LDAP,
                        "LDAP servers unreachable; %s logged in with the cached credentials", name);
            } else {
                status = LDAP_ST_INVALID_CREDENTIALS;
            }
        }
    }
    plain.Wipe();
    // Up to here the status is an LDAP code, either from the last attempt or from the cache check;
    // callers receive it mapped to a ResultCode.
    return LdapMapError(status);
}
