/*
 * Serves language strings out of the two settings trees, filling the volatile tree on demand. The
 * first look-up in a language makes its node under nls, copies the shared strings from the
 * settings tree into it and then reads the language's directory from disk; later look-ups find
 * that node and go straight to the string. The tree locks are held across the whole look-up,
 * loading included, and texts are copied out before they are released. Installing the store also
 * connects the translated values of settings nodes to the same strings.
 */
#include "settings/mg_language_store.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"

namespace {

// Null selects ReadLanguageDirectory; CreateVolatileNodes tests this on each load.
std::atomic<LanguageDirectoryReader> g_reader{nullptr};

bool EndsWith(const std::string& text, const char* tail) {
    // The size test comes first, since size() - n would wrap for a text shorter than the tail.
    size_t n = strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// Fits the signature that CfgNode expects. The returned text passes to
// CfgNode::GetNodeTranslatedValue, which releases it with free().
char* TranslateForUser(const char* key, const char* user) {
    return GetLocalizedStringForUser(key, user);
}

}  // namespace

bool CfgLanguageStore::GetServerLanguage(std::string* language) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return false;
    // Held until the value has been copied into *language, because the node belongs to the tree
    // and may be used only under its lock.
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindPath(kSettingServerLanguage, false);
    return node && node->GetNodeValue(*language);
}

bool CfgLanguageStore::GetUserLanguage(const char* user, std::string* language) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root || !user) return false;
    ScopedTreeLock lock(root);
    // The user name comes from a request: descend by exact names.
    CfgNode* node = root->FindChildPath({"user_info", user, "preferences", "language"});
    return node && node->GetNodeValue(*language);
}

LanguageLookupResult CfgLanguageStore::LookupString(const char* language, const char* path,
                                                    std::string* text) {
    if (!CfgTree::sm_settingsTree || !CfgTree::sm_volatileTree) return LLR_MISSING;
    try {
        // Both locks are needed even for a plain read, since a miss copies from the settings tree
        // into the volatile one. Keeping them from the test to the end of the load makes a second
        // thread wait and then find the finished node.
        ScopedBothTreesLock locks;
        CfgNode* nls = CfgTree::sm_volatileTree->FindPath(kVolatileLanguageNode, true);
        if (!nls) return LLR_MISSING;
        CfgNode* strings = nls->FindChild(language);
        // Once the node exists this branch is not taken again for the language, whatever
        // CreateVolatileNodes returned.
        if (!strings) {
            strings = nls->FindChildPath({language}, true);
            if (!strings) return LLR_MISSING;
            CreateVolatileNodes(strings, language);
        }
        CfgNode* node = strings->FindPath(path, false);
        if (!node) return LLR_MISSING;
        return node->GetNodeFormattedValue(*text) ? LLR_FOUND : LLR_NO_MEMORY;
    } catch (const std::bad_alloc&) {
        return LLR_NO_MEMORY;
    }
}

// Shared strings go in first, so what the language's own files define is added after them. A
// failed attachment or directory read sets the result to 1 and the work goes on; running out of
// memory ends it at once with 2.
int CreateVolatileNodes(CfgNode* target, const char* language) {
    try {
        CfgNode* root = CfgTree::sm_settingsTree;
        CfgNode* languages = root ? root->FindChild(kSettingLanguageNode) : nullptr;
        if (!languages) return 0;
        int result = 0;
        int i = 0;
        for (CfgNode* child = languages->GetFirstChild(i); child;
             child = languages->GetNextChild(i)) {
            // Directory nodes are the languages themselves; only the other children are shared
            // strings.
            if (child->GetDirectoryFlag()) continue;
            // The clone is made without a parent and belongs to this function until AttachNode
            // accepts it, hence the DeleteNode when it does not.
            CfgNode* copy = child->CloneNodeIntoTree(nullptr, nullptr);
            if (!copy) return 2;
            if (!target->AttachNode(copy)) {
                CfgNode::DeleteNode(&copy);
                result = 1;
            }
        }
        // A language without a node here gets the shared strings alone, which still counts as
        // done.
        CfgNode* own = languages->FindChild(language);
        if (own) {
            std::string relative;
            std::string directory = CfgNode::sm_settingsDirectory;
            if (!directory.empty() && directory.back() != '/') directory += '/';
            directory += own->GetDirectoryPath(relative);
            directory += '/';
            LanguageDirectoryReader reader = g_reader.load();
            if (!(reader ? reader : ReadLanguageDirectory)(target, directory.c_str())) {
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                        "Language: unable to read language configuration from disk (%s)",
                        directory.c_str());
                result = 1;
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        return 2;
    }
}

void SetLanguageDirectoryReader(LanguageDirectoryReader reader) { g_reader.store(reader); }

// Works in two passes: it first walks the directories with a stack, making a node for each
// subdirectory and noting the files, then parses the files. The first failure ends the call with
// false, and nodes already made stay under node.
bool ReadLanguageDirectory(CfgNode* node, const char* directory) {
    std::string start = directory ? directory : "";
    if (start.empty()) start = "./";
    else if (start.back() != '/' && start.back() != '\\') start += '/';
    std::vector<std::pair<std::string, CfgNode*>> pending{{start, node}};
    std::vector<std::pair<std::string, CfgNode*>> files;
    while (!pending.empty()) {
        auto [path, parent] = pending.back();
        pending.pop_back();
        DirIterator* listing = OpenDir(path.c_str());
        if (!listing) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failure reading cfg node (directory) from disk (%s)",
                    path.c_str());
            return false;
        }
        while (const char* name = ReadDir(listing)) {
            if (name[0] == '.') continue;
            std::string entry = path + name;
            bool isDirectory = false;
            if (!MgxFile_Stat(entry.c_str(), nullptr, nullptr, &isDirectory, nullptr)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failure 'stat'ing cfg node file on disk (%s)",
                        entry.c_str());
                CloseDir(listing);
                return false;
            }
            if (isDirectory) {
                CfgNode* child = CfgNode::CreateNode(name, "", parent, nullptr);
                if (!child) {
                    CloseDir(listing);
                    return false;
                }
                // The flag is handed down: a subdirectory gets it when its parent is a tree root
                // or carries the flag itself.
                if (!parent->GetParent() || parent->GetDirectoryFlag()) child->SetDirectoryFlag(true);
                pending.emplace_back(entry + "/", child);
            } else if (EndsWith(entry, ".cfg")) {
                files.emplace_back(entry, parent);
            }
        }
        CloseDir(listing);
    }
    // A directory is listed completely before its subdirectories, so going backwards parses the
    // deeper files first. A file may replace a same-named node of its parent, and by then no file
    // still waits to be read below that node.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (!ReadCfgTree_FromFile(it->second, it->first.c_str())) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failure reading cfg node (file) from disk (%s)",
                    it->first.c_str());
            return false;
        }
    }
    return true;
}

namespace {
CfgLanguageStore g_store;
}

void InstallLanguageStore() {
    SetLanguageStore(&g_store);
    CfgNode::SetTranslateLookup(TranslateForUser);
}

void UninstallLanguageStore() {
    // Undone in reverse order of installing: the nodes stop asking for translations before the
    // store is withdrawn.
    CfgNode::SetTranslateLookup(nullptr);
    SetLanguageStore(nullptr);
}
