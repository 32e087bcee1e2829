// The upgrade engine's passes: version keys, the updates tree, the walk over
// cross-minor and within-minor steps, and the apply / restore / save of one
// step.
#include "settings/mg_upgrade.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_build_info.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_store.h"

bool g_upgradePass = false;

namespace {

const char* PassWord(bool upgradePass, const char* upgrading, const char* validating) {
    return upgradePass ? upgrading : validating;
}

// Puts the content of `saved` back under `root`, in order: the root's
// children are replaced by saved's. False when a child could not be linked
// (memory); the children not linked stay in `saved`.
bool RestoreChildren(CfgNode* root, CfgNode* saved) {
    root->DeleteChildren();
    int index;
    for (CfgNode* child = saved->GetFirstChild(index); child; child = saved->GetFirstChild(index)) {
        child->DetachNode();
        if (!root->AttachNode(child)) {
            delete child;
            return false;
        }
    }
    return true;
}

// Applies `step`, the update from version `from` of minor version `minor`,
// and moves `from` on to the version its "toversion" names. False,
// journalled, when the step names no version or does not apply.
bool ApplyStep(CfgNode* step, const std::string& minor, std::string& from) {
    CfgNode* toVersionNode = step->FindChild("toversion");
    if (!toVersionNode) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Missing '%s.update.%s.toversion' node", minor.c_str(),
                from.c_str());
        return false;
    }
    const std::string toVersion = toVersionNode->Value();
    if (!Upgrade_SingleVersion(step, from, toVersion)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to %s '%s' ==> '%s' within minor version '%s'",
                PassWord(g_upgradePass, "upgrade", "validate"), from.c_str(), toVersion.c_str(),
                minor.c_str());
        return false;
    }
    from = toVersion;
    return true;
}

// Records that the step leaving `from` runs in this walk. False, journalled,
// when it ran before: the steps' toversion names lead round in a circle,
// and the walk would never end.
bool StepNotYetApplied(std::set<std::string>& applied, const std::string& minor,
                       const std::string& from) {
    if (applied.insert(from).second) return true;
    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
            "Version chain of minor version '%s' leads back to version '%s'", minor.c_str(),
            from.c_str());
    return false;
}

}  // namespace

// ---- version keys -------------------------------------------------------------

std::string VersionTextToKey(const char* version) {
    std::string key = version ? version : "";
    for (char& c : key)
        if (c == '.') c = '_';
    return key;
}

std::string MinorVersionKey(const std::string& key) {
    size_t first = key.find('_');
    if (first == std::string::npos) return key;
    size_t second = key.find('_', first + 1);
    if (second == std::string::npos) return key;
    return key.substr(0, second);
}

uint32_t PackVersionKey(const std::string& key) {
    uint32_t packed = 0;
    size_t start = 0;
    for (int part = 0; part < kVersionKeyParts; ++part) {
        uint32_t byte = 0;
        if (start <= key.size()) {
            size_t end = key.find('_', start);
            std::string text = key.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // Leading blanks, a sign, then digits up to the first non-digit;
            // no digits read as 0. Out of 0..255 (overflow included) is 255.
            const char* p = text.c_str();
            while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
            bool negative = false;
            if (*p == '+' || *p == '-') negative = *p++ == '-';
            long long value = 0;
            bool big = false;
            for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
                value = value * 10 + (*p - '0');
                if (value > INT_MAX) big = true, value = INT_MAX;
            }
            if (negative) value = -value;
            byte = (big || value < 0 || value > long(kVersionPartMax)) ? kVersionPartMax : uint32_t(value);
            start = end == std::string::npos ? key.size() + 1 : end + 1;
        }
        packed = (packed << 8) | byte;
    }
    return packed;
}

std::string HighestVersionKey(const CfgNode* node) {
    std::string best;
    uint32_t bestValue = 0;
    if (!node) return best;
    int index;
    for (CfgNode* child = node->GetFirstChild(index); child; child = node->GetNextChild(index)) {
        uint32_t value = PackVersionKey(child->Name());
        if (value > bestValue) {
            bestValue = value;
            best = child->Name();
        }
    }
    return best;
}

// ---- entry point -----------------------------------------------------------------

bool UpgradeTallyvane() {
    std::string from;
    {
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        CfgNode* version = CfgTree::sm_settingsTree
                               ? CfgTree::sm_settingsTree->FindPath("preferences.version", false)
                               : nullptr;
        from = version ? version->Value() : kUpgradeDefaultVersion;
    }
    from = VersionTextToKey(from.c_str());
    std::string to = VersionTextToKey(GetVersionString());
    if (from == to) return true;

    CfgNode* updates = InitUpdatesNode();
    if (!updates) return false;
    bool ok = false;
    CfgNode* update = updates->FindChild("update");
    if (!update) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed locating 'update' node in 'updates' directory");
    } else if (!Upgrade_ConnectedVersions(update, from, to, false)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Invalid upgrade path across versions (%s ==> %s)",
                from.c_str(), to.c_str());
    } else if (!Upgrade_ConnectedVersions(update, from, to, true)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed upgrade processing across versions (%s ==> %s)",
                from.c_str(), to.c_str());
    } else {
        ok = true;
    }
    delete updates;
    return ok;
}

CfgNode* InitUpdatesNode() {
    return InitUpdatesNodeFrom(GetRootPath(RPT_UPDATES));
}

CfgNode* InitUpdatesNodeFrom(const char* directory) {
    const char* shown = directory ? directory : "";
    CfgNode* root = CfgNode::CreateNode("updates", "", nullptr, nullptr);
    if (!root) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory populating 'update' configuration from disk (%s)",
                shown);
        return nullptr;
    }
    root->SetDirectoryFlag(true);
    try {
        if (directory && *directory && ReadCfgTree_FromDirectory(root, directory)) return root;
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to read 'updates' configuration from disk (%s)", shown);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory populating 'update' configuration from disk (%s)",
                shown);
    }
    delete root;
    return nullptr;
}

// ---- the passes ---------------------------------------------------------------------

bool Upgrade_ConnectedVersions(CfgNode* update, std::string from, const std::string& to,
                               bool upgradePass) {
    g_upgradePass = upgradePass;
    if (!Upgrade_AcrossMinorVersions(update, from, to)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Invalid upgrade path across minor versions (%s ==> %s)",
                from.c_str(), to.c_str());
        return false;
    }
    std::string minor = MinorVersionKey(from);
    CfgNode* root = update->GetParent();
    CfgNode* minorUpdate = root ? root->FindChildPath({minor, "update"}) : nullptr;
    if (!minorUpdate) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Missing '%s.update' node", minor.c_str());
        return false;
    }
    if (!Upgrade_WithinMinorVersion(minorUpdate, from, to)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Invalid upgrade path across versions (%s ==> %s)",
                from.c_str(), to.c_str());
        return false;
    }
    return true;
}

bool Upgrade_AcrossMinorVersions(CfgNode* update, std::string& from, const std::string& to) {
    std::string fromMinor = MinorVersionKey(from);
    const std::string toMinor = MinorVersionKey(to);
    CfgNode* root = update->GetParent();
    // The scripts chain the minor versions by name: one that leads back to
    // a minor version already left would be walked for ever.
    std::set<std::string> left;
    while (fromMinor != toMinor) {
        if (!left.insert(fromMinor).second) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                    "Minor version chain leads back to minor version '%s'", fromMinor.c_str());
            return false;
        }
        // Minor keys come from the scripts and the settings: looked up by
        // exact name, never parsed as a path.
        CfgNode* step = update->FindChild(fromMinor);
        if (!step) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Missing minor version 'update.%s' node", fromMinor.c_str());
            return false;
        }
        CfgNode* nextMinorNode = step->FindChild("tominorversion");
        if (!nextMinorNode) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Missing minor version 'update.%s.tominorversion' node",
                    fromMinor.c_str());
            return false;
        }
        CfgNode* toVersionNode = step->FindChild("toversion");
        if (!toVersionNode) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Missing minor version 'update.%s.toversion' node",
                    fromMinor.c_str());
            return false;
        }
        const std::string nextMinor = nextMinorNode->Value();
        const std::string toVersion = toVersionNode->Value();
        if (MinorVersionKey(toVersion) != nextMinor) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Minor version '%s' not found in full version '%s'",
                    nextMinor.c_str(), toVersion.c_str());
            return false;
        }
        CfgNode* minorUpdate = root ? root->FindChildPath({fromMinor, "update"}) : nullptr;
        if (!minorUpdate) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Missing '%s.update' node", fromMinor.c_str());
            return false;
        }
        if (!Upgrade_EntireMinorVersion(minorUpdate, from)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Minor version '%s' starting at '%s' failed upgrade",
                    fromMinor.c_str(), from.c_str());
            return false;
        }
        if (!Upgrade_SingleVersion(step, from, toVersion)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed %s minor version '%s' ==> '%s'",
                    PassWord(g_upgradePass, "upgrading", "validating"), fromMinor.c_str(), toMinor.c_str());
            return false;
        }
        from = toVersion;
        fromMinor = nextMinor;
    }
    return true;
}

bool Upgrade_EntireMinorVersion(CfgNode* minorUpdate, std::string& from) {
    const std::string minor = MinorVersionKey(from);
    const uint32_t last = PackVersionKey(HighestVersionKey(minorUpdate));
    uint32_t current = PackVersionKey(from);
    std::set<std::string> applied;
    for (;;) {
        CfgNode* step = minorUpdate->FindChild(from);
        if (step) {
            // The last version of the minor version names no next one.
            if (current == last && !step->FindChild("toversion")) return true;
            if (!StepNotYetApplied(applied, minor, from) || !ApplyStep(step, minor, from))
                return false;
            current = PackVersionKey(from);
            continue;
        }
        // A recorded version beyond every step of this minor version goes
        // straight on to the cross-minor step.
        if (current > last) return true;
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Missing '%s.update.%s' node", minor.c_str(), from.c_str());
        return false;
    }
}

bool Upgrade_WithinMinorVersion(CfgNode* minorUpdate, std::string from, const std::string& to) {
    const std::string minor = MinorVersionKey(from);
    std::set<std::string> applied;
    while (from != to) {
        CfgNode* step = minorUpdate->FindChild(from);
        if (!step) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Missing '%s.update.%s' node", minor.c_str(), from.c_str());
            return false;
        }
        if (!StepNotYetApplied(applied, minor, from) || !ApplyStep(step, minor, from)) return false;
    }
    return true;
}

bool Upgrade_SingleVersion(CfgNode* step, const std::string& from, const std::string& to) {
    const std::string fromMinor = MinorVersionKey(from);
    const std::string toMinor = MinorVersionKey(to);

    CfgNode* reference = nullptr;
    if (CfgNode* referencePath = step->FindChild("reference")) {
        CfgNode* parent = step->GetParent();
        CfgNode* base = parent ? parent->GetParent() : nullptr;
        reference = base && !referencePath->Value().empty()
                        ? base->FindPath(referencePath->Value().c_str(), false)
                        : nullptr;
        if (!reference) {
            JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Missing update content 'updates.%s.%s' reference node",
                    fromMinor.c_str(), referencePath->Value().c_str());
            return false;
        }
    }
    if (!g_upgradePass) return true;

    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed cloning settings before upgrading '%s' ==> '%s'",
                from.c_str(), to.c_str());
        return false;
    }
    ScopedTreeLock hold(root);
    CfgNode* saved = root->CloneNodeIntoTree(nullptr, nullptr);
    if (!saved) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed cloning settings before upgrading '%s' ==> '%s'",
                from.c_str(), to.c_str());
        return false;
    }
    if (!UpdateStep(root, step, reference)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed upgrading '%s' ==> '%s'", from.c_str(), to.c_str());
        // The saved copy's own children go back under the root, so the
        // restore needs no second copy that could fail for memory. Nothing is
        // committed here: the settings directory keeps the steps before.
        if (!RestoreChildren(root, saved))
            JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA,
                    "Failed cloning and restoring settings after upgrading '%s' ==> '%s'", from.c_str(),
                    to.c_str());
        delete saved;
        return false;
    }
    // The walk goes on either way (the tree in memory holds the step and is
    // saved again later), but a step that did not reach the disk is not
    // reported as completed.
    if (root->CommitNode()) {
        JOURNAL(JL_ALW, JS_INFO, JC_UPGRA, "Completed upgrading '%s' ==> '%s'", from.c_str(), to.c_str());
        if (fromMinor != toMinor)
            JOURNAL(JL_ALW, JS_INFO, JC_UPGRA, "Completed upgrading minor version '%s' ==> '%s'",
                    fromMinor.c_str(), toMinor.c_str());
    } else {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA,
                "Failed saving the settings after upgrading '%s' ==> '%s' -- the step stands in memory "
                "only",
                from.c_str(), to.c_str());
    }
    delete saved;
    return true;
}
