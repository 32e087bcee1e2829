/*
 * Works out a user's roles and takes a database out of the role definitions, both directly on the
 * shared settings tree under its lock. Reading roles picks the node by handle, for a cached LDAP
 * user first adds what the matching configured groups grant, and returns a detached copy, so the
 * caller works outside the tree. Removing a database finds its index through a role's
 * `databaseMap`, then closes the gap in `databases` and in the map, so that both keep agreeing on
 * the numbers.
 */
#include "settings/mg_roles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"

namespace {

// "a\\\\b" (two backslashes) reads as "a\\b" (one).
std::string CollapseDoubledBackslashes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        // Pairs are taken from the left: three backslashes become two, and four become two as
        // well.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
    }
    return out;
}

// A decimal name no child of node uses yet, counting from 0.
std::string UnusedDecimalName(const CfgNode* node) {
    // Takes the first gap: with children "0", "2" and "admin" the result is "1".
    for (unsigned n = 0;; ++n) {
        std::string name = std::to_string(n);
        if (!node->FindChild(name)) return name;
    }
}

// A plain non-negative decimal number (the index texts of the role nodes).
bool ReadIndex(const std::string& text, long* value) {
    // At most nine digits fit a 32-bit long, so strtol cannot overflow. On failure *value stays
    // untouched, so callers must test the result before using it.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *value = strtol(text.c_str(), nullptr, 10);
    return true;
}

CfgNode* DetachedCopy(CfgNode* node) { return node->CloneNodeIntoTree(nullptr, nullptr); }

// Adds to the LDAP user's roles node what the configured groups give the
// user's direct groups.
void AddGroupRoles(CfgNode* userGroups, CfgNode* groups, CfgNode* roles) {
    // i, j and k are separate cursors for three nested walks; sharing one would make an outer walk
    // lose its place.
    int i = 0;
    for (CfgNode* member = userGroups->GetFirstChild(i); member;
         member = userGroups->GetNextChild(i)) {
        int j = 0;
        for (CfgNode* group = groups->GetFirstChild(j); group; group = groups->GetNextChild(j)) {
            CfgNode* dn = group->FindChild("group");
            // The configured DN is collapsed before comparing, while the user's value is taken as
            // stored. The walk goes on after a match, so several configured groups with the same
            // DN all contribute.
            if (!dn || CollapseDoubledBackslashes(dn->Value()) != member->Value()) continue;
            CfgNode* administrator = group->FindChild("administrator");
            // The lookup keeps a second administrator group from adding the child again. Such a
            // group's listed roles are still added below.
            if (administrator && administrator->Value() == "true" &&
                !roles->FindChild(kAdminRoleChild)) {
                if (!roles->AddNode(kAdminRoleChild, "_admin"))
                    JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add new role node %s", "_admin");
            }
            CfgNode* granted = group->FindChild("roles");
            if (!granted) continue;
            int k = 0;
            for (CfgNode* role = granted->GetFirstChild(k); role; role = granted->GetNextChild(k)) {
                // Duplicates are found by value, because the decimal names say nothing about the
                // role. The free name is looked up anew for each addition, since the previous one
                // used a name up.
                if (roles->FindChildByValue(role->Value())) continue;
                std::string name = UnusedDecimalName(roles);
                if (!roles->AddNode(name.c_str(), role->Value().c_str()))
                    JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add new role node %s",
                            role->Value().c_str());
            }
        }
    }
}

// Removes index from one role's `databases` and `databaseMap`.
void RemoveIndex(CfgNode* databases, CfgNode* map, const std::string& indexText) {
    long index = 0;
    if (!ReadIndex(indexText, &index)) return;
    if (CfgNode* gone = databases->FindChild(indexText)) CfgNode::DeleteNode(&gone);
    // Every entry above the index moves down by one; renamed from the
    // lowest up, so no rename meets a name still in use.
    std::vector<std::pair<long, CfgNode*>> above;
    // Removing 1 from 0, 1, 2, 3 gathers 2 and 3, which become 1 and 2. Names that are not plain
    // numbers are left alone.
    int i = 0;
    for (CfgNode* child = databases->GetFirstChild(i); child; child = databases->GetNextChild(i)) {
        long n;
        if (ReadIndex(child->Name(), &n) && n > index) above.emplace_back(n, child);
    }
    // The order is by number, not by text, so 9 becomes 8 before 10 becomes 9.
    std::sort(above.begin(), above.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, child] : above) child->SetNodeName(std::to_string(n - 1).c_str());

    // Map values point into `databases`: the removed index goes, the ones
    // above it follow their entries down. (Compared by number, so a map
    // whose entries are not in index order stays consistent too.)
    std::vector<CfgNode*> removed;
    i = 0;
    for (CfgNode* entry = map->GetFirstChild(i); entry; entry = map->GetNextChild(i)) {
        long n;
        // Matching entries are set aside and deleted after the loop, so the map loses no children
        // while it is being walked.
        if (entry->Value() == indexText) {
            removed.push_back(entry);
        } else if (ReadIndex(entry->Value(), &n) && n > index) {
            entry->SetNodeValue(std::to_string(n - 1).c_str());
        }
    }
    for (CfgNode* entry : removed) CfgNode::DeleteNode(&entry);
}

}  // namespace

CfgNode* GetRolesNode(const char* handle) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return nullptr;
    try {
        // The lock outlives the evaluation of each return value below, so the copy is made while
        // the tree is still locked.
        ScopedTreeLock lock(root);
        if (!handle) {
            CfgNode* roles = root->FindChildPath({kRolesNode}, true);
            if (!roles) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Unable to find/create \"roles\"");
                return nullptr;
            }
            return DetachedCopy(roles);
        }
        // Local users are looked up first, so a handle present in both places gets its local
        // roles.
        if (CfgNode* local = root->FindChildPath({kLocalUsersNode, handle})) {
            CfgNode* roles = local->FindChildPath({kRolesNode}, true);
            if (!roles) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Unable to find/create users \"roles\"");
                return nullptr;
            }
            return DetachedCopy(roles);
        }
        CfgNode* groups = root->FindChild(kGroupsNode);
        CfgNode* user = root->FindChildPath({kLdapUsersNode, handle});
        CfgNode* userGroups = user ? user->FindChild("groups") : nullptr;
        CfgNode* roles = (groups && userGroups) ? user->FindChildPath({kRolesNode}, true) : nullptr;
        if (!roles) return new CfgNode("roles", "");
        AddGroupRoles(userGroups, groups, roles);
        return DetachedCopy(roles);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int RemoveDatabaseFromRoles(bool remove, const char* database) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root || !database) return 0;
    // Declared outside the try block, so the lock still covers the commit at the end.
    ScopedTreeLock lock(root);
    CfgNode* roles = root->FindChild(kRolesNode);
    if (!roles) return 0;
    try {
        int i = 0;
        for (CfgNode* role = roles->GetFirstChild(i); role; role = roles->GetNextChild(i)) {
            CfgNode* map = role->FindChild("databaseMap");
            CfgNode* entry = map ? map->FindChild(database) : nullptr;
            if (!entry || !remove) continue;
            // A copy of the text is needed: RemoveIndex deletes the map entry it came from and
            // goes on using the index.
            std::string index = entry->Value();
            CfgNode* databases = role->FindChild("databases");
            if (!databases || !databases->FindChild(index)) continue;
            RemoveIndex(databases, map, index);
        }
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Out of memory removing database %s from roles",
                database);
    }
    if (!roles->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to save roles after removing database %s",
                database);
    return 0;
}
