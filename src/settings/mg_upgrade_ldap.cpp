// The routines that convert cached LDAP user entries: handle names in place
// of Base64 names, upper-case user names, and the merges of the user
// information, schedules and report archives of entries that turn out to be
// the same user.
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/mg_base64.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_login.h"
#include "settings/mg_upgrade.h"
#include "settings/mg_upgrade_internal.h"

namespace {

// User name -> the entry name that stays for it. Spans every step and call
// of one upgrade run (main thread only).
std::map<std::string, std::string>& LdapUserHandleMap() {
    static std::map<std::string, std::string> map;
    return map;
}

std::string Base64Text(const std::string& text) {
    char* encoded = Base64Encode(text.data(), text.size());
    std::string out = encoded ? encoded : "";
    free(encoded);
    return out;
}

CfgNode* SettingsChild(const char* name) {
    return CfgTree::sm_settingsTree ? CfgTree::sm_settingsTree->FindChild(name) : nullptr;
}

// Moves every child of `from` under `into`, first child first, so they keep
// their order; a same-named child of `into` is replaced.
void MoveChildren(CfgNode* from, CfgNode* into) {
    int index;
    for (CfgNode* child = from->GetFirstChild(index); child; child = from->GetFirstChild(index)) {
        child->DetachNode();
        if (!into->AttachNode(child)) {
            delete child;
        }
    }
}

// Moves node (with its subtree) under `into`.
void MoveNode(CfgNode* node, CfgNode* into) {
    node->DetachNode();
    if (!into->AttachNode(node)) delete node;
}

// Every schedule whose user is `from` is given to `to`.
void RepointSchedules(const std::string& from, const std::string& to) {
    CfgNode* schedule = SettingsChild("schedule");
    if (!schedule) return;
    int index;
    for (CfgNode* item = schedule->GetFirstChild(index); item; item = schedule->GetNextChild(index)) {
        CfgNode* user = item->FindChild("user");
        if (user && user->Value() == from) user->SetNodeValue(to.c_str(), true);
    }
}

bool EqualIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return false;
    }
    return true;
}

// Merges the reports of user_info.<from> into user_info.<into>, roles and
// databases paired by position.
void MergeReportsByPosition(CfgNode* userInfo, const std::string& into, const std::string& from) {
    CfgNode* intoRoles = userInfo->FindChildPath({into, "roles"});
    CfgNode* fromRoles = userInfo->FindChildPath({from, "roles"});
    if (!intoRoles || !fromRoles) return;
    int ri, rj;
    CfgNode* intoRole = intoRoles->GetFirstChild(ri);
    CfgNode* fromRole = fromRoles->GetFirstChild(rj);
    for (; intoRole && fromRole; intoRole = intoRoles->GetNextChild(ri), fromRole = fromRoles->GetNextChild(rj)) {
        CfgNode* intoDatabases = intoRole->FindChild("databases");
        CfgNode* fromDatabases = fromRole->FindChild("databases");
        if (!intoDatabases || !fromDatabases) continue;
        int di, dj;
        CfgNode* intoDb = intoDatabases->GetFirstChild(di);
        CfgNode* fromDb = fromDatabases->GetFirstChild(dj);
        for (; intoDb && fromDb;
             intoDb = intoDatabases->GetNextChild(di), fromDb = fromDatabases->GetNextChild(dj)) {
            CfgNode* fromReports = fromDb->FindChild("reports");
            if (!fromReports) continue;
            if (CfgNode* intoReports = intoDb->FindChild("reports")) MoveChildren(fromReports, intoReports);
            else MoveNode(fromReports, intoDb);
        }
    }
}

}  // namespace

void ClearLdapUserHandleMapForTest() { LdapUserHandleMap().clear(); }

bool ConvertLdapBase64ToHandle(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    CfgNode* userName = target->FindChild("username");
    // An entry without a user name cannot be matched with anything.
    if (!userName) return true;
    const std::string user = userName->Value();
    std::string kept = target->Name();

    if (!target->FindChild("b64username")) {
        const std::string encoded = Base64Text(user);
        target->AddNode("b64username", encoded.c_str());
        char hex[MGX_RANDOM_HEX_NAME_SIZE];
        MgxRandomHexName(hex);
        const std::string handle = std::string(kLdapUserHandlePrefix) + hex;
        if (target->SetNodeName(handle.c_str())) {
            kept = handle;
            if (CfgNode* userInfo = SettingsChild("user_info"))
                if (CfgNode* info = userInfo->FindChild(encoded)) info->SetNodeName(handle.c_str());
            RepointSchedules(encoded, handle);
        }
    }

    auto& map = LdapUserHandleMap();
    auto found = map.find(user);
    CfgNode* ldapUsers = SettingsChild("ldap_users");
    // The entry that stays must still be there (a failed step may have been
    // undone since it was recorded), and an entry visited twice is not its
    // own duplicate.
    if (found == map.end() || !ldapUsers || !ldapUsers->FindChild(found->second)) {
        map[user] = kept;
        return true;
    }
    const std::string stays = found->second;
    if (stays == kept) return true;

    if (CfgNode* userInfo = SettingsChild("user_info")) MergeReportsByPosition(userInfo, stays, kept);
    if (CfgNode* entry = ldapUsers->FindChild(kept)) {
        if (entry == target) g_upgradeTargetDeleted = true;
        delete entry;
    }
    if (CfgNode* userInfo = SettingsChild("user_info")) delete userInfo->FindChild(kept);
    RepointSchedules(kept, stays);
    return true;
}

bool ConvertLdapUserToUpperCase(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    CfgNode* userName = target->FindChild("username");
    if (!userName) return true;
    const std::string mine = target->Name();
    std::string upper = userName->Value();
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    userName->SetNodeValue(upper.c_str(), true);
    target->AddNode("b64username", Base64Text(upper).c_str());

    std::vector<std::string> duplicates;
    if (CfgNode* parent = target->GetParent()) {
        for (int i = 0; i < parent->GetChildCount();) {
            CfgNode* child = parent->GetChildByIndex(i);
            CfgNode* name = child ? child->FindChild("username") : nullptr;
            if (child && child != target && child->Name() != mine && name &&
                EqualIgnoringAsciiCase(name->Value(), upper)) {
                duplicates.push_back(child->Name());
                delete child;  // the next child takes its place
                continue;
            }
            ++i;
        }
    }
    if (!duplicates.empty()) {
        MergeDuplicateUserInfo(mine, duplicates);
        RepointScheduleUsers(mine, duplicates);
        MergeDuplicateArchives(mine, duplicates);
    }
    return true;
}

bool MergeDuplicateUserInfo(const std::string& kept, std::vector<std::string> duplicates) {
    CfgNode* userInfo = SettingsChild("user_info");
    if (!userInfo) return true;
    for (const std::string& name : duplicates) {
        CfgNode* dup = userInfo->FindChild(name);
        if (!dup) continue;
        CfgNode* mine = userInfo->FindChild(kept);
        // The kept entry has no information of its own yet: the duplicate's
        // becomes its, rather than being left behind unreachable.
        if (!mine) {
            dup->SetNodeName(kept.c_str());
            continue;
        }
        CfgNode* dupRoles = dup->FindChild("roles");
        CfgNode* myRoles = mine->FindChild("roles");
        if (dupRoles && myRoles) {
            int ri;
            for (CfgNode* role = dupRoles->GetFirstChild(ri); role; role = dupRoles->GetNextChild(ri)) {
                if (role->Name().empty()) continue;
                CfgNode* myRole = myRoles->FindChild(role->Name());
                CfgNode* databases = role->FindChild("databases");
                CfgNode* myDatabases = myRole ? myRole->FindChild("databases") : nullptr;
                if (!databases || !myDatabases) continue;
                int di;
                for (CfgNode* db = databases->GetFirstChild(di); db; db = databases->GetNextChild(di)) {
                    if (db->Name().empty()) continue;
                    CfgNode* myDb = myDatabases->FindChild(db->Name());
                    if (!myDb) continue;
                    CfgNode* reports = db->FindChild("reports");
                    CfgNode* myReports = myDb->FindChild("reports");
                    if (reports && myReports) MoveChildren(reports, myReports);
                    if (CfgNode* counters = db->FindChild("run_counters")) {
                        if (CfgNode* myCounters = myDb->FindChild("run_counters")) MoveChildren(counters, myCounters);
                        else MoveNode(counters, myDb);
                    }
                }
            }
        } else if (dupRoles && !myRoles) {
            MoveNode(dupRoles, mine);
        }
        delete dup;
    }
    return true;
}

bool RepointScheduleUsers(const std::string& kept, std::vector<std::string> duplicates) {
    CfgNode* schedule = SettingsChild("schedule");
    if (!schedule) return true;
    const std::set<std::string> names(duplicates.begin(), duplicates.end());
    int index;
    for (CfgNode* item = schedule->GetFirstChild(index); item; item = schedule->GetNextChild(index)) {
        CfgNode* user = item->FindChild("user");
        if (user && !user->Value().empty() && names.count(user->Value()))
            user->SetNodeValue(kept.c_str(), true);
    }
    return true;
}

bool MergeDuplicateArchives(const std::string& kept, std::vector<std::string> duplicates) {
    CfgNode* archives = SettingsChild("archives");
    if (!archives) return true;
    if (CfgNode* guids = archives->FindChild("guids")) {
        for (const std::string& name : duplicates) {
            std::string oldDir;
            std::set<std::string> movedDirs;
            int index;
            for (CfgNode* record = guids->GetFirstChild(index); record; record = guids->GetNextChild(index)) {
                CfgNode* user = record->FindChild("user");
                if (!user || user->Value().empty() || user->Value() != name) continue;
                user->SetNodeValue(kept.c_str(), true);
                CfgNode* location = record->FindChild("location");
                if (!location || location->Value().empty()) continue;
                const std::string oldLocation = location->Value();

                // Rebuild the path with the duplicate's directory named after
                // the kept entry; the last such part gives the directories.
                std::string newLocation = oldLocation[0] == '/' ? "/" : "";
                std::string recordOldDir, recordNewDir;
                bool firstPart = true;
                size_t start = 0;
                while (start <= oldLocation.size()) {
                    size_t end = oldLocation.find('/', start);
                    if (end == std::string::npos) end = oldLocation.size();
                    std::string part = oldLocation.substr(start, end - start);
                    start = end + 1;
                    if (part.empty()) continue;
                    if (!firstPart) newLocation += '/';
                    firstPart = false;
                    if (part == name) {
                        recordOldDir = newLocation + name;
                        recordNewDir = newLocation + kept;
                        newLocation += kept;
                    } else {
                        newLocation += part;
                    }
                }
                // No directory of the duplicate in this path: nothing on disk
                // can be moved for it, and its location stays as it is.
                if (recordOldDir.empty()) continue;
                oldDir = recordOldDir;

                if (MgxFile_Exists(recordNewDir.c_str())) {
                    // Renames refuse an existing target, so a file of the kept
                    // entry with the same name is never overwritten; the record
                    // then keeps pointing at the file that stayed.
                    if (MgxFile_Rename(oldLocation.c_str(), newLocation.c_str()) ||
                        movedDirs.count(recordOldDir))
                        location->SetNodeValue(newLocation.c_str(), true);
                } else {
                    MgxDir_Rename(recordOldDir.c_str(), recordNewDir.c_str());
                    // The rename reports nothing: the new directory standing
                    // there now (it did not before) shows that it moved.
                    if (MgxFile_Exists(recordNewDir.c_str())) {
                        movedDirs.insert(recordOldDir);
                        location->SetNodeValue(newLocation.c_str(), true);
                    }
                }
            }
            if (!oldDir.empty() && !movedDirs.count(oldDir)) MgxDir_Remove(oldDir.c_str());
        }
    }
    if (CfgNode* users = archives->FindChild("users")) {
        CfgNode* mine = users->FindChild(kept);
        if (!mine) {
            for (const std::string& name : duplicates) {
                if (CfgNode* candidate = users->FindChild(name)) {
                    if (candidate->SetNodeName(kept.c_str())) mine = candidate;
                    break;
                }
            }
            if (!mine) return true;
        }
        for (const std::string& name : duplicates) {
            CfgNode* dup = users->FindChild(name);
            if (!dup || dup == mine) continue;
            MoveChildren(dup, mine);
            delete dup;
        }
    }
    return true;
}
