// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include "web/mg_user_handlers.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_login.h"
#include "web/mg_role_fields.h"

namespace {

constexpr const char* kSharedGroup = "_shared_";
// Also matches names starting with kSavedReportPrefix. "_report5" is a report for the shared-list
// logic in UserInfoHandler, but ForgetReport skips it; "_report_5" counts for both.
constexpr const char* kReportPrefix = "_report";
constexpr const char* kSavedReportPrefix = "_report_";

// rfind with start position 0 can match only at index 0, so this tests the prefix without
// searching the rest of the text.
bool BeginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Accepts a null node, so callers can pass a FindChild result straight in. A missing node, a
// missing child and a child with an empty value all come back as "", and callers cannot tell them
// apart.
std::string ChildValue(const CfgNode* node, const char* name) {
    const CfgNode* child = node ? node->FindChild(name) : nullptr;
    return child ? child->Value() : std::string();
}

// The acting user's display name; the caller holds the settings-tree lock.
std::string DisplayName(const WebRequest& request) {
    std::string name;
    LookupUserDisplayName(name, request.m_szUserNode);
    return name;
}

// The commit's own result is not the change's: a failed commit is
// journalled by the store, and the change stands in memory.
void Commit(CfgNode* node) {
    if (node) node->CommitNode();
}

// Writes the journal line and nothing more; the caller must still return its own refusal.
void NotPermitted(const char* handler, const CfgNode* posted, const char* action, const char* loadpath) {
    JOURNAL_AT(handler, JL_ALW, JS_ERRO, JC_WEBSE, "User action is not permitted: \"%s\" %s %s",
               posted->Name().c_str(), action, loadpath);
}

// A posted node's name goes into settings paths: refused unless plain.
bool PlainPostedName(const char* handler, const CfgNode* posted) {
    if (IsPlainNodeName(posted->Name())) return true;
    JOURNAL_AT(handler, JL_ALW, JS_ERRO, JC_WEBSE, "Invalid node name: \"%s\"", posted->Name().c_str());
    return false;
}

// False (journalled like CfgNode::VerifyUnique) when a sibling other than
// the posted node's own stored copy has the same value at `key`.
bool UniqueAmongOthers(CfgNode* parent, const CfgNode* posted, const char* key) {
    // A missing key reads as empty here too, so a posted node without the key clashes with a
    // sibling that lacks it.
    const std::string value = ChildValue(posted, key);
    int i;
    for (CfgNode* child = parent->GetFirstChild(i); child; child = parent->GetNextChild(i)) {
        // The posted node's own copy is recognised by name. With u7 and u9 stored, posting u7 with
        // username "ann" passes over the stored u7 even if that is "ann" already, but is refused
        // when u9 is "ann".
        if (child->Name() == posted->Name() || ChildValue(child, key) != value) continue;
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Duplicate: non-unique value (%s) found at existing node (%s) when verifying new node (%s)",
                value.c_str(), child->GetNodePath().c_str(), posted->Name().c_str());
        return false;
    }
    return true;
}

// Attaches the posted node in place of its stored copy, whose secrets it
// keeps where it brings the mask, nothing or an empty value; clears the
// slot. False when memory runs out (the slot keeps the node).
bool AttachKeepingSecrets(CfgNode* parent, CfgNode** slot) {
    CfgNode* posted = *slot;
    // Must run before the attach: the stored copy is the source of the kept secrets, and
    // AttachNode puts the posted node in its place. For a new entry FindChild gives null and there
    // is nothing to carry over.
    if (!KeepStoredSecrets(posted, parent->FindChild(posted->Name()))) return false;
    if (!parent->AttachNode(posted)) return false;
    *slot = nullptr;
    // Clearing the slot marks that the tree now owns the node. A caller that finds the slot still
    // set after a failure still holds the node.
    return true;
}

// Ends every session of the user. Takes the volatile tree's lock (inside
// the settings-tree lock the caller holds).
void EndSessions(const std::string& id) {
    CfgNode* root = CfgTree::sm_volatileTree;
    if (!root) return;
    // Lock order is settings tree first, volatile tree second. Code that needs both has to take
    // them in this order, or two threads can each wait for the lock the other holds.
    ScopedTreeLock lock(root);
    CfgNode* sessions = root->FindChild("sessions");
    if (!sessions) return;
    int i;
    for (CfgNode* session = sessions->GetLastChild(i); session;) {
        // The neighbour is fetched before the possible delete, since a deleted node can't be
        // stepped from. Walking from the last child keeps the entries still to be visited in front
        // of the removed one. The other deleting loops in these handlers work the same way.
        CfgNode* previous = sessions->GetPrevChild(i);
        if (ChildValue(session, "usernode") == id) {
            delete session;
            JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Deleted user session: \"%s\"", id.c_str());
        }
        session = previous;
    }
}

// Every scheduled report run of the user; commits "schedule" when one went.
void DeleteUserSchedules(CfgNode* root, const std::string& id) {
    CfgNode* schedule = root->FindChild("schedule");
    if (!schedule) return;
    bool changed = false;
    int i;
    for (CfgNode* event = schedule->GetLastChild(i); event;) {
        CfgNode* previous = schedule->GetPrevChild(i);
        // Both conditions are needed: events of another type that name this user stay, and so do
        // other users' reports.
        if (ChildValue(event, "type") == "report" && ChildValue(event, "user") == id) {
            delete event;
            changed = true;
        }
        event = previous;
    }
    // One commit after the loop covers all removed events, and an untouched schedule is not
    // written at all.
    if (changed) Commit(schedule);
}

// Deletes user `id` below `parent` with what refers to the user when the
// parent is the top node `kind` ("local_users" or "ldap_users"). True when
// the user's node existed.
bool DeleteUser(CfgNode* root, CfgNode* parent, const std::string& id, const char* kind) {
    // The same handler also serves loadpaths below a user. A delete of node "u7" at
    // "local_users.u5.roles" has a different parent, so it removes that one node and leaves the
    // user_info, sessions and schedules of a user called u7 alone.
    if (parent == root->FindChild(kind)) {
        CfgNode* userInfo = root->FindChild("user_info");
        if (CfgNode* info = userInfo ? userInfo->FindChild(id) : nullptr) {
            delete info;
            JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Deleted user_info: \"%s\"", id.c_str());
            // Committed here because the handler's final commit covers the list the user was in,
            // and user_info is a separate top node.
            Commit(userInfo);
        }
        // Sessions and scheduled runs refer to the user by id, not by pointer, so nothing else
        // would remove them once the entry is gone.
        EndSessions(id);
        DeleteUserSchedules(root, id);
    }
    CfgNode* user = parent->FindChild(id);
    delete user;
    return user != nullptr;
}

// A user's own update of their entry: the one user node named by the
// request below exactly `kind`, which must exist already. Null (journalled)
// otherwise.
CfgNode* OwnEntry(CfgNode* root, const char* kind, const char* loadpath, const char* handler,
                  const CfgNode* posted, const char* action, const WebRequest& request) {
    // The match is exact: "local_users" passes, while "local_users.u5" is refused even for u5.
    // Posting deeper would put the change past the child-by-child comparison in
    // AsksOnlyOwnChanges.
    CfgNode* parent = strcmp(loadpath, kind) == 0 ? root->FindChild(kind) : nullptr;
    // Looked up by the id in the request, not by the posted name, so the post has no say in whose
    // entry is returned.
    CfgNode* own = parent ? parent->FindChild(request.m_szUserNode) : nullptr;
    if (!own) NotPermitted(handler, posted, action, loadpath);
    return own;
}

// A user's own update may change only the children `mine` names. True when
// every other posted child is what is stored (a secret posted as the mask
// or empty is the stored one); otherwise the update asks for a change the
// user may not make, journalled, and is refused as a whole.
bool AsksOnlyOwnChanges(const char* handler, const CfgNode* posted, const CfgNode* own,
                        std::initializer_list<const char*> mine) {
    // Only children present in the post are looked at. One that is left out is no change, because
    // the own-update branches copy single values and never replace the stored entry.
    int i;
    for (const CfgNode* child = posted->GetFirstChild(i); child; child = posted->GetNextChild(i)) {
        bool permitted = false;
        for (const char* name : mine) permitted = permitted || child->Name() == name;
        if (permitted) continue;
        // This comes before the comparison because the mask or an empty value would differ from
        // the stored secret and refuse a form that was merely sent back unchanged.
        if (IsStoreSecretLeaf(child) && (child->Value().empty() || child->Value() == kSecretValueMask)) continue;
        const CfgNode* stored = own->FindChild(child->Name());
        // A child that is not stored yet counts as a change. With `mine` holding "email", a post
        // of a new email plus the stored roles passes; the same post with one role added is
        // refused, email included.
        if (stored && stored->IsEqualNode(child)) continue;
        JOURNAL_AT(handler, JL_ALW, JS_ERRO, JC_WEBSE, "User may not change \"%s\" of \"%s\"",
                   child->Name().c_str(), own->Name().c_str());
        return false;
    }
    return true;
}

void SetEmail(CfgNode* own, const CfgNode* posted) {
    // A post without "email" leaves the stored one alone, while an empty "email" overwrites it
    // with an empty value. The child is created when the entry has none.
    if (const CfgNode* email = posted->FindChild("email"))
        if (CfgNode* stored = own->FindChildPath({"email"}, true)) stored->SetNodeValue(email->Value().c_str());
}

// ---- user_info ---------------------------------------------------------

// user_info.<user>.roles.<role>.databases.<database>...: whose report list
// the loadpath names (fields it does not name stay empty).
ScheduleOwner ReportListOwner(const char* loadpath) {
    // For "user_info.u5.roles.r2.databases.db1.reports" the elements run from e[0] "user_info" to
    // e[6] "reports", giving user u5, role r2 and database db1. For "user_info.u5" only the user
    // is set. Each size check guards the highest index its line reads.
    const std::vector<std::string> e = LoadpathElements(loadpath);
    ScheduleOwner owner;
    if (e.size() > 1) owner.user = e[1];
    if (e.size() > 3 && e[2] == "roles") owner.role = e[3];
    if (e.size() > 5 && e[4] == "databases") owner.database = e[5];
    return owner;
}

// A user who is not an administrator writes only user_info.<own id> and
// below: the id must end the loadpath or be followed by '.'.
bool IsOwnUserInfo(const WebRequest& request, const char* loadpath) {
    const size_t prefix = strlen("user_info.");
    if (strncmp(loadpath, "user_info.", prefix) != 0) return false;
    const size_t own = strlen(request.m_szUserNode);
    // An empty id is refused explicitly, since a comparison over zero characters matches anything.
    if (own == 0 || strncmp(loadpath + prefix, request.m_szUserNode, own) != 0) return false;
    // The read stays within the string: the comparison above matched `own` characters, so this is
    // at most the terminator. For user u1 it is '\0' in "user_info.u1", '.' in
    // "user_info.u1.roles" and '0' in "user_info.u10", which is refused.
    const char next = loadpath[prefix + own];
    return next == '\0' || next == '.';
}

// The shared report list of the current database's type; created on
// request (administrators' adds and updates). Null when the type is unknown.
CfgNode* SharedReports(CfgNode* root, const WebRequest& request, bool create) {
    const CfgNode* type = root->FindChildPath({"databases", request.m_szDatabase, "type"});
    if (!type) return nullptr;
    // The list lies at dbtype_reports.<type>.reports, so databases of the same type share it.
    // Without `create` the result is also null when no list exists yet, and callers have to check
    // for that.
    return root->FindChildPath({"dbtype_reports", type->Value(), "reports"}, create);
}

// The saved report `name` is gone: its runs and its favourite entry too.
void ForgetReport(const std::string& name, const char* loadpath, bool shared) {
    if (!BeginsWith(name, kSavedReportPrefix)) return;
    // An empty owner matches any event, so a shared report loses its scheduled runs for all users,
    // roles and databases. A report from a user's own list loses only the runs of the owner its
    // loadpath names, because another user may have a report of the same name.
    DeleteFromScheduler(name.c_str(), "report", shared ? ScheduleOwner() : ReportListOwner(loadpath));
    DeleteFromFavorite(loadpath, name.c_str());
}

}  // namespace

// ---- helpers ---------------------------------------------------------------

void DeleteFromScheduler(const char* value, const char* key, const ScheduleOwner& owner) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    // UserInfoHandler gets here through ForgetReport with this lock already held, so the code
    // relies on one thread being able to take it again.
    ScopedTreeLock lock(root);
    CfgNode* schedule = root->FindChild("schedule");
    if (!schedule) return;
    auto belongs = [&owner](const CfgNode* event) {
        // An empty owner field places no condition. With user u5 and no role or database, u5's
        // events match whatever their role; with all three empty each event belongs.
        return (owner.user.empty() || ChildValue(event, "user") == owner.user) &&
               (owner.role.empty() || ChildValue(event, "role") == owner.role) &&
               (owner.database.empty() || ChildValue(event, "database") == owner.database);
    };
    bool changed = false;
    int i;
    for (CfgNode* event = schedule->GetLastChild(i); event;) {
        CfgNode* previous = schedule->GetPrevChild(i);
        const CfgNode* match = event->FindChild(key);
        // `key` is used twice: it names the child that holds `value`, and it must also be the
        // event's type. With key "report" and value "_report_5", an event goes when its "report"
        // child is "_report_5" and its type is "report".
        if (match && match->Value() == value && belongs(event)) {
            const CfgNode* type = event->FindChild("type");
            // An event without a type is journalled and kept, as it can't be told whether it is of
            // the kind being deleted.
            if (!type) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "DeleteFromScheduler:Type not found %s %s", value, key);
            } else if (type->Value() == key) {
                delete event;
                changed = true;
            }
        }
        event = previous;
    }
    if (changed) Commit(schedule);
}

void DeleteFromFavorite(const char* loadpath, const char* name) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    CfgNode* list = FindStoreNode(root, loadpath, false);
    // "favorite" is a sibling of the list the loadpath names: for a loadpath ending in
    // "db1.reports" it is looked up as "db1.favorite". Nothing is created on the way, and a
    // missing list, parent or entry ends the call quietly.
    CfgNode* favorite = list && list->GetParent() ? list->GetParent()->FindChild("favorite") : nullptr;
    CfgNode* entry = favorite ? favorite->FindChild(name) : nullptr;
    if (!entry) return;
    delete entry;
    if (!list->CommitNode())
        JOURNAL(JL_ALW, JS_WARN, JC_START, "Failed to commit deletion of favorite report");
}

// ---- handlers --------------------------------------------------------------

int LocalUserHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    // Returns 0 when the request was carried out and 1 when it was refused. An administrator's add
    // or update hands the posted node itself to the tree and clears the slot; a user's own update
    // copies single values, so the slot keeps its node.
    constexpr const char* kHandler = "LocalUserHandler";
    CfgNode* posted = *slot;
    const StoreAction what = ParseStoreAction(action);
    // The id and user name are copied out first because the journal and audit lines below run
    // after the posted node may have passed into the tree.
    const std::string id = posted->Name();
    const std::string userName = ChildValue(posted, "username");
    if (!PlainPostedName(kHandler, posted)) return 1;
    // Without administrator rights the one thing left is an update of the caller's own id; adds,
    // deletes and other users' ids stop here, before the lock is taken.
    if (!request.m_bAdmin && (id != request.m_szUserNode || what != StoreAction::kUpdate)) {
        NotPermitted(kHandler, posted, action, loadpath);
        return 1;
    }
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    if (!root) return 1;
    // Read before any change, so administrators who edit their own entry are audited under the
    // name they had when they asked.
    const std::string display = DisplayName(request);
    if (!request.m_bAdmin) {
        CfgNode* own = OwnEntry(root, "local_users", loadpath, kHandler, posted, action, request);
        if (!own) return 1;
        if (!AsksOnlyOwnChanges(kHandler, posted, own, {"password_checksum", "email"})) return 1;
        const CfgNode* checksum = posted->FindChild("password_checksum");
        CfgNode* stored = own->FindChild("password_checksum");
        // An empty or masked checksum means "unchanged" and must not be written, or it would
        // replace the real one. The stored child must exist already; this branch does not create
        // it.
        if (checksum && stored && !checksum->Value().empty() && checksum->Value() != kSecretValueMask) {
            stored->SetNodeValue(checksum->Value().c_str());
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Updated user password: \"%s\"", id.c_str());
        }
        if (posted->FindChild("email")) {
            SetEmail(own, posted);
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Updated user email: \"%s\"", id.c_str());
        }
        AUDIT(AUDIT_ADM005, display.c_str(), request.m_szUserNode, userName.c_str(), id.c_str());
        Commit(own->GetParent());
        return 0;
    }
    CfgNode* parent = FindStoreNode(root, loadpath, true);
    if (!parent) return 1;
    switch (what) {
        case StoreAction::kAdd:
            // The order matters: the attach is tried only after the name proved unique, so a
            // duplicate leaves the list and the slot as they were.
            if (!parent->VerifyUnique(posted, "username") || !AttachKeepingSecrets(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add user node: \"%s\"", id.c_str());
                return 1;
            }
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Added user: \"%s\"", id.c_str());
            AUDIT(AUDIT_ADM004, display.c_str(), request.m_szUserNode, userName.c_str(), id.c_str());
            break;
        case StoreAction::kUpdate:
            // The entry being updated normally still has the same username in the tree, so the
            // check has to leave that copy out, unlike the one for an add.
            if (!UniqueAmongOthers(parent, posted, "username") || !AttachKeepingSecrets(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update user node: \"%s\"", id.c_str());
                return 1;
            }
            AUDIT(AUDIT_ADM005, display.c_str(), request.m_szUserNode, userName.c_str(), id.c_str());
            break;
        case StoreAction::kDelete: {
            // Compared before DeleteUser runs, so a refused self-delete has not yet touched the
            // user_info, sessions or schedules.
            if (id == request.m_szUserNode) {
                JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "User cannot delete themselves: \"%s\"", id.c_str());
                return 1;
            }
            // Taken from the tree before the delete: the entry is gone by the time of the audit
            // line, and the posted node need not carry a username.
            const std::string stored = ChildValue(parent->FindChild(id), "username");
            if (DeleteUser(root, parent, id, "local_users") && strcmp(loadpath, "local_users") == 0)
                JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Deleted user: \"%s\"", id.c_str());
            AUDIT(AUDIT_ADM006, display.c_str(), request.m_szUserNode, stored.c_str(), id.c_str());
            break;
        }
        case StoreAction::kOther:
            return 1;
    }
    Commit(parent);
    return 0;
}

// Follows LocalUserHandler with three differences: adds are refused, the email is the only thing
// users may change in their own entry, and no username check or audit line is made.
int LDAPUserHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    constexpr const char* kHandler = "LDAPUserHandler";
    CfgNode* posted = *slot;
    const StoreAction what = ParseStoreAction(action);
    const std::string id = posted->Name();
    // Tested before the administrator check, so adds are refused for administrators as well.
    if (what == StoreAction::kAdd) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Unallowed to add ldap user node: \"%s\"", id.c_str());
        return 1;
    }
    if (!PlainPostedName(kHandler, posted)) return 1;
    if (!request.m_bAdmin && (id != request.m_szUserNode || what != StoreAction::kUpdate)) {
        NotPermitted(kHandler, posted, action, loadpath);
        return 1;
    }
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    if (!root) return 1;
    if (!request.m_bAdmin) {
        CfgNode* own = OwnEntry(root, "ldap_users", loadpath, kHandler, posted, action, request);
        if (!own) return 1;
        if (!AsksOnlyOwnChanges(kHandler, posted, own, {"email"})) return 1;
        // Does nothing when the post has no email; the update is still journalled, committed and
        // reported as done.
        SetEmail(own, posted);
        JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Updated user: \"%s\"", id.c_str());
        Commit(own->GetParent());
        return 0;
    }
    CfgNode* parent = FindStoreNode(root, loadpath, true);
    if (!parent) return 1;
    switch (what) {
        case StoreAction::kUpdate:
            if (!AttachKeepingSecrets(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update user node: \"%s\"", id.c_str());
                return 1;
            }
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Updated user: \"%s\"", id.c_str());
            break;
        case StoreAction::kDelete:
            if (id == request.m_szUserNode) {
                JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "User cannot delete themselves: \"%s\"", id.c_str());
                return 1;
            }
            DeleteUser(root, parent, id, "ldap_users");
            break;
        default:
            return 1;
    }
    Commit(parent);
    return 0;
}

// Adds, updates or deletes one node below "user_info". A report whose "group" is the shared one is
// redirected to the list kept per database type, so `own` stays the node the loadpath names while
// `target` is the list that is changed and committed.
int UserInfoHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    constexpr const char* kHandler = "UserInfoHandler";
    CfgNode* posted = *slot;
    const StoreAction what = ParseStoreAction(action);
    const std::string name = posted->Name();
    if (!request.m_bAdmin && !IsOwnUserInfo(request, loadpath)) {
        NotPermitted(kHandler, posted, action, loadpath);
        return 1;
    }
    if (!PlainPostedName(kHandler, posted) || what == StoreAction::kOther) return 1;
    // Judged from the posted node alone. That is enough for adds and updates; a delete may arrive
    // without a group, so its answer can still change once the stored report has been looked up.
    bool shared = BeginsWith(name, kReportPrefix) && ChildValue(posted, "group") == kSharedGroup;
    // Only administrators change the shared lists: refused before anything
    // is looked up or made.
    if (shared && !request.m_bAdmin && what != StoreAction::kDelete) {
        NotPermitted(kHandler, posted, action, loadpath);
        return 1;
    }
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    if (!root) return 1;
    // A delete must not build the path it is about to look in, so nodes are created only for adds
    // and updates.
    const bool creates = what != StoreAction::kDelete;
    CfgNode* own = FindStoreNode(root, loadpath, creates);
    CfgNode* target = own;
    // When there is no shared list to use, for instance because the database type is unknown,
    // `target` stays the loadpath's own node.
    if (CfgNode* list = shared ? SharedReports(root, request, creates) : nullptr) target = list;
    if (!target && creates) return 1;
    switch (what) {
        case StoreAction::kAdd:
            if (!target->AttachNode(posted)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add user_info node: \"%s\"", name.c_str());
                return 1;
            }
            *slot = nullptr;
            break;
        case StoreAction::kUpdate:
            if (!target->AttachNode(posted)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update user node: \"%s\"", name.c_str());
                return 1;
            }
            *slot = nullptr;
            // A report that became shared leaves the user's own list.
            if (target != own && own) {
                if (CfgNode* copy = own->FindChild(name)) {
                    delete copy;
                    Commit(own);
                }
            }
            break;
        case StoreAction::kDelete: {
            CfgNode* child = target ? target->FindChild(name) : nullptr;
            // The loadpath's list is searched first; a report missing there may still be a shared
            // one. Finding it switches `shared` and `target`, so that the permission check, the
            // clean-up and the final commit all deal with the shared list.
            if (!child && BeginsWith(name, kReportPrefix)) {
                CfgNode* list = SharedReports(root, request, false);
                if (CfgNode* found = list ? list->FindChild(name) : nullptr) {
                    shared = true;
                    target = list;
                    child = found;
                }
            }
            // Has to come after the lookup, which may only now have shown the report to be shared,
            // and before ForgetReport, which already changes the schedule and favourites.
            if (shared && !request.m_bAdmin) {
                NotPermitted(kHandler, posted, action, loadpath);
                return 1;
            }
            if (!child) return 0;  // nothing to delete, nothing changed
            ForgetReport(name, loadpath, shared);
            delete child;
            break;
        }
        case StoreAction::kOther:
            return 1;
    }
    Commit(target);
    return 0;
}

// Adds, updates and deletes external user sources, for administrators only. Adds and updates
// differ just in their journal lines: both attach the posted node and keep stored secrets.
int EUSHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    constexpr const char* kHandler = "EUSHandler";
    CfgNode* posted = *slot;
    const std::string name = posted->Name();
    if (!request.m_bAdmin) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "External user source action is not permitted: \"%s\" %s %s",
                name.c_str(), action, loadpath);
        return 1;
    }
    if (!PlainPostedName(kHandler, posted)) return 1;
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    CfgNode* parent = FindStoreNode(root, loadpath, true);
    if (!parent) return 1;
    switch (ParseStoreAction(action)) {
        case StoreAction::kAdd:
            if (!AttachKeepingSecrets(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add external user source node: \"%s\"", name.c_str());
                return 1;
            }
            JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Added external user source: \"%s\"", name.c_str());
            break;
        case StoreAction::kUpdate:
            if (!AttachKeepingSecrets(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update external user source: \"%s\"", name.c_str());
                return 1;
            }
            JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Updated external user source: \"%s\"", name.c_str());
            break;
        case StoreAction::kDelete: {
            // The realm's groups go with it.
            if (CfgNode* groups = root->FindChild("groups")) {
                bool changed = false;
                int i;
                for (CfgNode* group = groups->GetLastChild(i); group;) {
                    CfgNode* previous = groups->GetPrevChild(i);
                    // A group names its source by node name in "realm", so groups left behind
                    // would refer to a source that no longer exists.
                    if (ChildValue(group, "realm") == name) {
                        delete group;
                        changed = true;
                    }
                    group = previous;
                }
                // "groups" is a different branch from `parent`, so the commit at the end would not
                // stand for it.
                if (changed) Commit(groups);
            }
            // A source that is not there is no error: the groups naming it are still removed and
            // the request succeeds.
            if (CfgNode* realm = parent->FindChild(name)) {
                delete realm;
                JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Deleted external user source: \"%s\"", name.c_str());
            }
            break;
        }
        case StoreAction::kOther:
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Invalid action: \"%s\"", action);
            return 1;
    }
    Commit(parent);
    return 0;
}

namespace {

// Removes the role from every "roles" list of the entries of `top`
// (local_users, ldap_users, groups); commits `top` when one changed.
void StripRole(CfgNode* root, const char* top, const std::string& id) {
    CfgNode* entries = root->FindChild(top);
    if (!entries) return;
    bool changed = false;
    int i;
    for (CfgNode* entry = entries->GetFirstChild(i); entry; entry = entries->GetNextChild(i)) {
        CfgNode* roles = entry->FindChild("roles");
        if (!roles) continue;
        int j;
        for (CfgNode* role = roles->GetLastChild(j); role;) {
            CfgNode* previous = roles->GetPrevChild(j);
            // The role id is the value of each list entry, not its name. The loop goes on after a
            // hit, so an id listed twice is removed twice.
            if (role->Value() == id) {
                delete role;
                changed = true;
            }
            role = previous;
        }
    }
    if (changed) Commit(entries);
}

// A role's filter is what keeps its users from rows: a field filter that
// the report engine cannot apply to records (no value list to compare, or
// no such field) would pass every row, so a role that holds one is
// refused, with the reason in the reply. Looks at every `fieldname` in the
// posted subtree, whatever depth of the role the loadpath names.
bool RoleFiltersHold(CfgNode* root, const CfgNode* node) {
    // The posted node itself is tested before its children, because a deep loadpath can make the
    // post a single "fieldname" leaf. A "fieldname" that has children is not judged itself, but
    // its subtree still is.
    if (node->Name() == "fieldname" && !node->HasChildren() &&
        !FieldFilterHolds(root->FindChild("dbfields"), node->Value())) {
        const std::string reason = "A role filter on the field \"" + node->Value() +
                                   "\" would not restrict any record: only fields with a value list can filter";
        JOURNAL_AT("RoleHandler", JL_ALW, JS_ERRO, JC_WEBSE, "%s", reason.c_str());
        SetStoreRefusal(reason);
        return false;
    }
    int i;
    for (const CfgNode* child = node->GetFirstChild(i); child; child = node->GetNextChild(i))
        if (!RoleFiltersHold(root, child)) return false;
    return true;
}

}  // namespace

// Changes roles, for administrators only. Filters are checked first, then the label's uniqueness;
// a delete also removes the role's id from users, groups and user_info.
int RoleHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    constexpr const char* kHandler = "RoleHandler";
    CfgNode* posted = *slot;
    if (!request.m_bAdmin) return 1;
    if (!PlainPostedName(kHandler, posted)) return 1;
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    const StoreAction what = ParseStoreAction(action);
    // Done before FindStoreNode, which may create nodes, so a refused role leaves no empty path
    // behind. Deletes skip the check, so a role that already holds such a filter can still be
    // removed.
    if ((what == StoreAction::kAdd || what == StoreAction::kUpdate) && !RoleFiltersHold(root, posted)) return 1;
    CfgNode* parent = FindStoreNode(root, loadpath, true);
    if (!parent) return 1;
    const std::string id = posted->Name();
    std::string label = ChildValue(posted, "label");
    // Fetched before the switch because a delete removes the stored role and the audit line still
    // needs its label. An update that posts no label is audited under the stored one.
    if (label.empty()) label = ChildValue(parent->FindChild(id), "label");
    const std::string display = DisplayName(request);
    switch (what) {
        case StoreAction::kAdd:
            if (!parent->VerifyUnique(posted, "label") || !parent->AttachNode(posted)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add role node for \"%s\"", id.c_str());
                return 1;
            }
            *slot = nullptr;
            AUDIT(AUDIT_ADM001, display.c_str(), request.m_szUserNode, label.c_str(), id.c_str());
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Added role: \"%s\"", id.c_str());
            break;
        case StoreAction::kUpdate:
            // Leaves out the role's own stored copy, so an update that keeps its label is not
            // taken for a duplicate.
            if (!UniqueAmongOthers(parent, posted, "label") || !parent->AttachNode(posted)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update role node for \"%s\"", id.c_str());
                return 1;
            }
            *slot = nullptr;
            AUDIT(AUDIT_ADM002, display.c_str(), request.m_szUserNode, label.c_str(), id.c_str());
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Updated role: \"%s\"", id.c_str());
            break;
        case StoreAction::kDelete: {
            // References go before the role itself. Each of the three lists is committed inside
            // StripRole, and only if the role was found there.
            for (const char* top : {"local_users", "ldap_users", "groups"}) StripRole(root, top, id);
            if (CfgNode* userInfo = root->FindChild("user_info")) {
                int i;
                for (CfgNode* user = userInfo->GetFirstChild(i); user; user = userInfo->GetNextChild(i)) {
                    // Under user_info the role id is a node name, as in "user_info.u5.roles.r2",
                    // so it is found by path and not by value. Deleting it takes along what is
                    // stored below, such as that role's per-database report lists.
                    CfgNode* ref = user->FindChildPath({"roles", id});
                    if (!ref) continue;
                    delete ref;
                    JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Deleted %s's user_info ref to role: \"%s\"",
                            user->Name().c_str(), id.c_str());
                    // Committed user by user, so users without this role are not written.
                    Commit(user);
                }
            }
            if (CfgNode* role = parent->FindChild(id)) {
                delete role;
                JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Deleted role: \"%s\"", id.c_str());
            }
            AUDIT(AUDIT_ADM003, display.c_str(), request.m_szUserNode, label.c_str(), id.c_str());
            break;
        }
        case StoreAction::kOther:
            return 1;
    }
    Commit(parent);
    return 0;
}
