// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include "web/mg_store_database_handlers.h"

#include <cstring>
#include <string>

#include "core/mg_journal.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_roles.h"

namespace {

// What the handlers read under the settings-tree lock before the manager
// runs: the acting user's display name and the entry's stored label.
struct Names {
    // Both strings are copies, since the audit entries are written after the lock is released and,
    // for a delete, after the stored node may be gone.
    std::string display;
    std::string label;
};

// The posted "label", else the stored one at <loadpath>.<id>.label. Secrets
// the posted node brings back masked or empty take their stored values.
bool ReadNames(const WebRequest& request, CfgNode* posted, const char* loadpath, Names* names) {
    // The lock covers this function alone, so the handlers call the manager without holding it. A
    // missing parent or entry leaves stored null, and KeepStoredSecrets is then given that null.
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return false;
    ScopedTreeLock lock(root);
    names->display = ActingUserDisplayName(request);
    const CfgNode* parent = FindStoreNode(root, loadpath, false);
    const CfgNode* stored = parent ? parent->FindChild(posted->Name()) : nullptr;
    const CfgNode* label = posted->FindChild("label");
    // An empty posted label counts as none, so a delete that posts only a name is still audited
    // under the stored label. With neither, the label stays empty.
    if (label && !label->Value().empty())
        names->label = label->Value();
    else if (const CfgNode* old = stored ? stored->FindChild("label") : nullptr)
        names->label = old->Value();
    return KeepStoredSecrets(posted, stored);
}

// The handler name is passed in so that a refusal by this shared check is journalled under the
// handler that called it.
bool NamedPlainly(const char* handler, const CfgNode* posted) {
    if (IsStoreIdName(posted->Name().c_str())) return true;
    JOURNAL_AT(handler, JL_ALW, JS_ERRO, JC_WEBSE, "Invalid node name: \"%s\"",
               posted->Name().c_str());
    return false;
}

enum class SourceKind { kAssigned, kTemplates, kUnassigned, kNone };

// The whole loadpath must match: "log_sources.assigned.x" gives kNone, which LogSourceHandler
// refuses before it touches the posted node.
SourceKind KindOf(const char* loadpath) {
    if (strcmp(loadpath, "log_sources.assigned") == 0) return SourceKind::kAssigned;
    if (strcmp(loadpath, "log_sources.templates") == 0) return SourceKind::kTemplates;
    if (strcmp(loadpath, "log_sources.unassigned") == 0) return SourceKind::kUnassigned;
    return SourceKind::kNone;
}

}  // namespace

// Null is answered first, since a string_view cannot be built from it. A name of 47 characters can
// pass and one of 48 fails; "a/b" and "a..b" fail whatever IsPlainNodeName says of them.
bool IsStoreIdName(const char* name) {
    if (!name) return false;
    const std::string_view text(name);
    return text.size() <= kStoreIdMax && IsPlainNodeName(text) &&
           text.find('/') == std::string_view::npos && text.find("..") == std::string_view::npos;
}

// Rights, name, stored label and secrets are settled before the manager gets the slot. An audit
// entry follows only a manager result of 0, so a refused change leaves none, and any other result
// becomes 1.
int DatabaseHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    constexpr const char* kHandler = "DatabaseHandler";
    if (!request.m_bAdmin) return 1;
    CfgNode* posted = *slot;
    if (!NamedPlainly(kHandler, posted)) return 1;
    // Copied before the manager runs: add and update hand it the slot, so posted may no longer be
    // valid afterwards.
    const std::string id = posted->Name();
    Names names;
    if (!ReadNames(request, posted, loadpath, &names)) return 1;
    const char* user = request.m_szUserNode;
    switch (ParseStoreAction(action)) {
        case StoreAction::kAdd:
            if (DatabaseManager::AddDatabase(slot, kAddFromBrowser) != 0) return 1;
            AUDIT(AUDIT_DBM001, names.label.c_str(), id.c_str(), names.display.c_str(), user);
            return 0;
        case StoreAction::kUpdate:
            if (DatabaseManager::UpdateDatabase(slot) != 0) return 1;
            AUDIT(AUDIT_DBM002, names.label.c_str(), id.c_str(), names.display.c_str(), user);
            return 0;
        case StoreAction::kDelete: {
            // The delete goes by name alone and leaves *slot as it was. Zero means that the
            // deletion started.
            const int started = DatabaseManager::DeleteDatabase(id.c_str());
            if (started == 0)
                AUDIT(AUDIT_DBM003, names.label.c_str(), id.c_str(), names.display.c_str(), user);
            // Also when the deletion did not start: no role keeps naming a
            // database that is gone or never was.
            RemoveDatabaseFromRoles(true, id.c_str());
            return started == 0 ? 0 : 1;
        }
        case StoreAction::kOther:
            return 1;
    }
    return 1;
}

int LogSourceHandler(WebRequest& request, const char* action, CfgNode** slot,
                     const char* loadpath) {
    constexpr const char* kHandler = "LogSourceHandler";
    if (!request.m_bAdmin) return 1;
    const SourceKind kind = KindOf(loadpath);
    if (kind == SourceKind::kNone) return 1;
    CfgNode* posted = *slot;
    // A templates post is a container of templates, whose names the
    // manager checks.
    if (kind != SourceKind::kTemplates && !NamedPlainly(kHandler, posted)) return 1;
    // For a templates post this is the container's name; the audit entries that use id belong to
    // assigned sources alone.
    const std::string id = posted->Name();
    Names names;
    // Needed for templates and unassigned sources too, although they audit nothing here: this call
    // also puts the stored secrets back into the posted node.
    if (!ReadNames(request, posted, loadpath, &names)) return 1;
    const StoreAction what = ParseStoreAction(action);
    const char* user = request.m_szUserNode;
    switch (kind) {
        case SourceKind::kAssigned:
            if (what == StoreAction::kAdd) {
                if (DatabaseManager::AddLogSource(slot, kAddFromBrowser) != 0) return 1;
                AUDIT(AUDIT_DBM006, names.label.c_str(), id.c_str(), names.display.c_str(), user);
            } else if (what == StoreAction::kUpdate) {
                if (DatabaseManager::UpdateLogSource(slot) != 0) return 1;
                AUDIT(AUDIT_DBM007, names.label.c_str(), id.c_str(), names.display.c_str(), user);
            } else if (what == StoreAction::kDelete) {
                // Unlike the database delete, this one hands over the slot, so the audit entry
                // below relies on the copies of id and label.
                if (DatabaseManager::DeleteLogSource(slot) != 0) return 1;
                AUDIT(AUDIT_DBM008, names.label.c_str(), id.c_str(), names.display.c_str(), user);
            } else {
                return 1;
            }
            return 0;
        case SourceKind::kTemplates:
            if (what == StoreAction::kAdd)
                return DatabaseManager::AddTemplateLogSource(slot) == 0 ? 0 : 1;
            if (what == StoreAction::kUpdate)
                return DatabaseManager::UpdateTemplateLogSource(slot) == 0 ? 0 : 1;
            if (what == StoreAction::kDelete)
                return DatabaseManager::DeleteTemplateLogSource(slot) == 0 ? 0 : 1;
            return 1;
        // Unassigned sources can only be updated; an add or a delete fails without reaching the
        // manager.
        case SourceKind::kUnassigned:
            if (what == StoreAction::kUpdate)
                return DatabaseManager::UpdateUnassignedLogSource(slot) == 0 ? 0 : 1;
            return 1;
        case SourceKind::kNone:
            break;
    }
    return 1;
}
