/*
 * Turns a posted action and dotted loadpath into a store action and a settings node, and puts
 * secrets the browser saw only as a mask back into a posted node. The tree functions take no lock
 * themselves. A refusal reason waits in a per-thread string until it is taken.
 */
#include "web/mg_data_store.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_login.h"

namespace {
thread_local std::string t_storeRefusal;
}  // namespace

void SetStoreRefusal(const std::string& reason) { t_storeRefusal = reason; }

std::string TakeStoreRefusal() {
    std::string reason;
    // Swapping with an empty string hands the reason over and clears it in one step, so a second
    // call gives "".
    reason.swap(t_storeRefusal);
    return reason;
}

StoreAction ParseStoreAction(const char* action) {
    if (!action) return StoreAction::kOther;
    if (strcmp(action, "add") == 0) return StoreAction::kAdd;
    if (strcmp(action, "update") == 0) return StoreAction::kUpdate;
    if (strcmp(action, "delete") == 0) return StoreAction::kDelete;
    return StoreAction::kOther;
}

CfgNode* FindStoreNode(CfgNode* root, const char* loadpath, bool create) {
    if (!root || !loadpath || !*loadpath) return nullptr;
    std::string_view rest(loadpath);
    CfgNode* node = root;
    while (node) {
        const size_t dot = rest.find('.');
        // For "a.b" the first pass takes "a" and leaves "b"; the second finds no dot, and substr
        // then takes all that is left.
        const std::string_view name = rest.substr(0, dot);
        if (!IsPlainNodeName(name)) return nullptr;
        node = node->FindChildPath({name}, create);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return node;
}

std::vector<std::string> LoadpathElements(const char* loadpath) {
    std::vector<std::string> elements(1);
    for (const char* p = loadpath ? loadpath : ""; *p; ++p) {
        if (*p == '.') elements.emplace_back();
        else elements.back() += *p;
    }
    return elements;
}

bool IsStoreSecretLeaf(const CfgNode* node) {
    return node && !node->HasChildren() && IsSecretName(node->Name().c_str());
}

bool KeepStoredSecrets(CfgNode* posted, const CfgNode* stored) {
    if (!posted || !stored) return true;
    // The stored side drives the walk: a stored secret leaf absent from the post is added back,
    // while an absent branch is passed over together with the secrets under it.
    int i;
    for (CfgNode* child = stored->GetFirstChild(i); child; child = stored->GetNextChild(i)) {
        CfgNode* mine = posted->FindChild(child->Name());
        if (IsStoreSecretLeaf(child)) {
            if (!mine) {
                if (!posted->AddNode(child->Name().c_str(), child->Value().c_str())) return false;
            } else if (!mine->HasChildren() &&
                       (mine->Value().empty() || mine->Value() == kSecretValueMask)) {
                if (!mine->SetNodeValue(child->Value().c_str())) return false;
            }
        } else if (mine && !KeepStoredSecrets(mine, child)) {
            return false;
        }
    }
    return true;
}

std::string ActingUserDisplayName(const WebRequest& request) {
    std::string name;
    LookupUserDisplayName(name, request.m_szUserNode);
    return name;
}
