// Log source definitions: adding, updating and deleting sources and
// templates, adopting unassigned MG link records, the browser's annotated
// copy, and the status, information, list and history of sources.
#include "ingest/mg_log_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

namespace {

// Keys of a source or template node.
constexpr const char kLabelKey[] = "label";
constexpr const char kDatabaseKey[] = "database";
constexpr const char kStateKey[] = "state";
constexpr const char kTypeKey[] = "type";
constexpr const char kSerialKey[] = "serial";
constexpr const char kFacilityKey[] = "facility";
constexpr const char kIpAddrKey[] = "ipaddr";
constexpr const char kProxyKey[] = "proxy";
constexpr const char kTemplateKey[] = "template";
constexpr const char kMatchOrderKey[] = "match_order";
constexpr const char kStatusKey[] = "status";
constexpr const char kReasonKey[] = "reason";
// The keys a reorder compares and a template update copies.
constexpr const char* kTemplatePatternKeys[] = {kFacilityKey, kIpAddrKey, kProxyKey, kSerialKey};

// What the datastore copy shows for a source whose database is not loaded.
constexpr const char kDatabaseUnloadedWord[] = "db_unloaded";

// An empty handle or one with other characters fails here, so a posted name is checked before it
// is used as a look-up key in the tree or quoted in full in the journal.
bool ValidHandle(const std::string& handle) {
    return IsValidDatabaseHandle(handle.c_str());
}

// CloneLogSourcesNodeWithStatus puts these two children on the copy it hands out, so a node posted
// back can carry them. The add and update paths strip them before attaching, which keeps a passing
// run state out of the stored settings. When a child is absent FindChild gives null, and deleting
// null does nothing.
void RemoveAnnotations(CfgNode* node) {
    delete node->FindChild(kStatusKey);
    delete node->FindChild(kReasonKey);
}

// A null node, a missing child and a child with an empty value all come back as an empty string.
// Callers that must tell "missing" from "empty" ask HasChild as well, as the checks of database,
// state and the pattern keys do.
std::string ChildValue(CfgNode* node, const char* key) {
    std::string value;
    CfgNode* child = node ? node->FindChild(key) : nullptr;
    if (child) value = child->Value();
    return value;
}

bool HasChild(CfgNode* node, const char* key) {
    return node && node->FindChild(key);
}

// A key an update of a source may not change: present in the stored and in
// the posted node, with one value. Journals what is wrong otherwise.
bool KeptAsStored(CfgNode* stored, CfgNode* posted, const char* key, const char* handle) {
    // The stored side is tested first, so a key that is missing from both nodes is refused rather
    // than taken as equal because both values read as empty.
    if (!HasChild(stored, key)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get original node '%s' for log source '%s'",
                key, handle);
        return false;
    }
    if (!HasChild(posted, key)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node '%s' for log source '%s'", key,
                handle);
        return false;
    }
    if (ChildValue(stored, key) == ChildValue(posted, key)) return true;
    if (strcmp(key, kTypeKey) == 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found mismatched node 'type' for log source '%s'",
                handle);
    else
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Found mismatched '%s' configuration for log source '%s'", key, handle);
    return false;
}

// The source of that handle, or null. The caller holds the manager lock.
LogReader* FindReader_nolock(const std::string& handle) {
    for (LogReader* r = State().logSources; r; r = r->next)
        if (r->handle == handle) return r;
    return nullptr;
}

}  // namespace

// Takes the reader out of the list, lowers the count that AddLogSource raised on its database, and
// frees it. The reader pointer is dead afterwards, so callers journal its label and handle first.
// The caller holds the manager lock, since both the list and the count are shared.
void dbmgr::RemoveLogSource_nolock(LogReader* reader) {
    // The loop walks the addresses of the links instead of the elements, so the head needs no
    // special case. In a list A, B, C, removing B stops with link at A's next field, which is then
    // set to C. Removing A changes State().logSources itself.
    for (LogReader** link = &State().logSources; *link; link = &(*link)->next) {
        if (*link != reader) continue;
        *link = reader->next;
        break;
    }
    if (reader->database && reader->database->logSourceCount > 0)
        --reader->database->logSourceCount;
    delete reader;
}

namespace {

// Finishes every source made from the template: gone now when unloaded,
// by its task otherwise. The caller holds the manager lock.
void FinishTemplateSources_nolock(const std::string& templateHandle) {
    LogReader* reader = State().logSources;
    while (reader) {
        // The next pointer is read before Fini and the removal, because RemoveLogSource_nolock
        // frees the reader and its next field with it.
        LogReader* next = reader->next;
        // The reader is freed here only when Fini reports RC_SUCCESS. With another result, such as
        // RC_DISABLED for a source whose task still runs, it stays in the list, and that task
        // removes it when it stops.
        if (reader->kind == TK_MG_LINK && reader->templateHandle == templateHandle &&
            LogReader::Fini(reader) == RC_SUCCESS)
            RemoveLogSource_nolock(reader);
        reader = next;
    }
}

// log_sources.<child>, or null. The caller holds the settings-tree lock.
CfgNode* LogSourcesChild(const char* child, bool create) {
    // Only the last level can be created: with create set, a missing child is added under
    // log_sources, but a missing log_sources node still gives null. Callers therefore test the
    // result in both modes.
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* sources = root ? root->FindChild(kLogSourcesNode) : nullptr;
    if (!sources) return nullptr;
    CfgNode* node = sources->FindChild(child);
    if (!node && create) node = sources->AddNode(child, "");
    return node;
}

// The caller picks the value that stands for "no usable order". The same value is used when the
// child is absent and when its text can't be read as a number, and it is set again after a failed
// read so that nothing half-read gets out.
int MatchOrder(CfgNode* node, int missing) {
    CfgNode* child = node->FindChild(kMatchOrderKey);
    int value = missing;
    if (child && !child->GetNodeValue(value)) value = missing;
    return value;
}

// The first child of a posted holder node, or null.
CfgNode* FirstChild(CfgNode* node) {
    int i;
    return node ? node->GetFirstChild(i) : nullptr;
}

// The template a holder node carries (its first child); null, journalled,
// when there is none.
CfgNode* PostedTemplate(CfgNode** holder) {
    CfgNode* t = FirstChild(holder ? *holder : nullptr);
    if (!t) JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get handle for log source template");
    return t;
}

// log_sources.templates; null, journalled, when it is missing. The caller
// holds the settings-tree lock.
CfgNode* StoredTemplates() {
    CfgNode* templates = LogSourcesChild(kTemplatesNodeName, false);
    if (!templates) JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find log source template root");
    return templates;
}

// Checks the keys of a template (posted to add it); 0 or 27, journalled.
int ValidateNewTemplate(CfgNode* t, const char* handle, std::string* label) {
    *label = ChildValue(t, kLabelKey);
    if (label->empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node 'label' for log source template '%s'", handle);
        return RC_INVALID_SETTING;
    }
    const char* l = label->c_str();
    if (label->size() > kLogSourceLabelMaxLength) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Invalid label length 'label=%s' for log source template '%s'", l, handle);
        return RC_INVALID_SETTING;
    }
    if (!HasChild(t, kDatabaseKey)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node 'database' for log source template '%s:%s'", l, handle);
        return RC_INVALID_SETTING;
    }
    const std::string state = ChildValue(t, kStateKey);
    if (!HasChild(t, kStateKey)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node 'state' for log source template '%s:%s'", l, handle);
        return RC_INVALID_SETTING;
    }
    if (state != "enable" && state != "disable") {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to validate node 'state=%s' for log source template '%s:%s'", state.c_str(),
                l, handle);
        return RC_INVALID_SETTING;
    }
    // A missing type reads as an empty string and fails the same comparison, so one test covers
    // both cases. Templates exist for the mgp type alone.
    if (ChildValue(t, kTypeKey) != "mgp") {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node 'type' for log source template '%s:%s'", l, handle);
        return RC_INVALID_SETTING;
    }
    // The four pattern keys must be present, but their values may be empty; only a missing child
    // is refused. UpdateTemplateLogSource later compares and copies the same list of keys.
    for (const char* key : kTemplatePatternKeys) {
        if (HasChild(t, key)) continue;
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node '%s' for log source template '%s:%s'", key, l, handle);
        return RC_INVALID_SETTING;
    }
    return RC_SUCCESS;
}

// Checks a posted template against the stored one of its name (one changed
// template). 0 or 27, journalled. The caller holds both locks.
int ValidateChangedTemplate(CfgNode* posted, CfgNode* stored, CfgNode* templates,
                            const char* handle, const std::string& label) {
    const char* l = label.c_str();
    // The two defaults differ on purpose of the comparison: if neither node has a readable
    // match_order, the values are -1 and -2 and the template is refused. Equality is thus reached
    // only when both sides carry the same real number, such as 3 and 3. A changed order has to
    // come as a full reorder instead.
    const int postedOrder = MatchOrder(posted, -1);
    const int storedOrder = MatchOrder(stored, -2);
    if (postedOrder != storedOrder) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Improper node 'match_order=%d' does not match original order %d for log source "
                "template '%s:%s'",
                postedOrder, storedOrder, l, handle);
        return RC_INVALID_SETTING;
    }
    // Length and uniqueness are checked only when the label changes, so a template that keeps its
    // label passes without a search. The search skips the stored node itself and covers all the
    // templates, whatever database they name.
    if (label != ChildValue(stored, kLabelKey)) {
        if (label.size() > kLogSourceLabelMaxLength) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Invalid label length for new log source template '%s:%s'", l, handle);
            return RC_INVALID_SETTING;
        }
        int i;
        for (CfgNode* other = templates->GetFirstChild(i); other;
             other = templates->GetNextChild(i)) {
            if (other == stored || ChildValue(other, kLabelKey) != label) continue;
            JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                    "Found duplicate label for new log source template '%s:%s'", l, handle);
            return RC_INVALID_SETTING;
        }
    }
    if (!HasChild(posted, kDatabaseKey)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node 'database' for new log source template '%s:%s'", l, handle);
        return RC_INVALID_SETTING;
    }
    const std::string database = ChildValue(posted, kDatabaseKey);
    // Here the database is looked up as a settings node, not as a Profile as in
    // AddTemplateLogSource. The presence test above comes first so that a missing key and an
    // unknown database get different messages.
    if (!FindDatabaseNode(database.c_str())) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Failed to find or validate database '%s' for new log source template '%s:%s'",
                database.c_str(), l, handle);
        return RC_INVALID_SETTING;
    }
    if (ChildValue(posted, kTypeKey) != "mgp") {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to validate node 'type' for new log source template '%s:%s'", l, handle);
        return RC_INVALID_SETTING;
    }
    if (!HasChild(posted, kStateKey)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node 'state' for new log source template '%s:%s'", l, handle);
        return RC_INVALID_SETTING;
    }
    const std::string state = ChildValue(posted, kStateKey);
    if (state != "enable" && state != "disable") {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to validate node 'state=%s' for new log source template '%s:%s'",
                state.c_str(), l, handle);
        return RC_INVALID_SETTING;
    }
    for (const char* key : kTemplatePatternKeys) {
        if (HasChild(posted, key)) continue;
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node '%s' for new log source template '%s:%s'", key, l, handle);
        return RC_INVALID_SETTING;
    }
    return RC_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

const char* LogSourceReasonWord(int reason) {
    // Turns a result code into the word the browser's copy shows as the reason. Codes without a
    // word of their own become "error", so a new code needs a case here before the browser can
    // tell it apart.
    switch (reason) {
        case 0:
            return "none";
        case RC_OUT_OF_MEMORY:
            return "memory_exceeded";
        case RC_FD_LIMIT:
            return "fds_exceeded";
        case RC_DISK_LIMIT:
            return "disk_exceeded";
        case RC_INVALID_SETTING:
            return "invalid_setting";
        case RC_DISABLED:
            return "disabled";
        default:
            return "error";
    }
}

// The words follow runState, with one addition: "processing" is no state of its own but a loaded
// source whose context has its processing flag set. The context is tested for null first, and a
// loaded source without one shows as "loaded".
const char* LogSourceStatusWord(const LogReader* reader) {
    switch (reader->runState) {
        case LRS_UNLOADED:
            return "unloaded";
        case LRS_LOADING:
            return "loading";
        case LRS_LOADED:
            return reader->context && reader->context->processing.load() ? "processing" : "loaded";
        case LRS_UNLOADING:
            return "unloading";
        default:
            return "unknown";
    }
}

// Joins the prefix and a random hexadecimal name. Nothing here checks that the result is unused;
// AddLogSource and AddTemplateLogSource refuse a handle that already exists.
std::string NewLogSourceHandle(const char* prefix) {
    char digits[MGX_RANDOM_HEX_NAME_SIZE];
    MgxRandomHexName(digits);
    return std::string(prefix) + digits;
}

// The match is exact and case-sensitive. Zero means an unknown type, and AddLogSource relies on
// that to refuse the node, so no real kind may have the value 0.
int32_t LogSourceKindOfType(const std::string& type) {
    if (type == "hfp") return TK_DIRECTORY_SOURCE;
    if (type == "ftp") return TK_FTP_SOURCE;
    if (type == "mgp") return TK_MG_LINK;
    return 0;
}

// ---------------------------------------------------------------------------
// Sources
// ---------------------------------------------------------------------------

int DatabaseManager::AddLogSource(CfgNode** holder, int callerKind, LogReader** out) {
    // Validates the posted node into a new LogReader, checks it against the live list, attaches
    // the node to log_sources.assigned and registers the reader last. On success outside startup
    // the tree owns the node and *holder is null. On failure *holder still points to the node, so
    // the caller keeps it. *out is cleared first and set only for a registered reader.
    if (out) *out = nullptr;
    CfgNode* node = holder ? *holder : nullptr;
    if (!node || node->Name().empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get log source handle");
        return RC_INVALID_ARGUMENT;
    }
    // The name is copied because the handle is still needed in messages after the node has passed
    // to the tree.
    const std::string handleText = node->Name();
    const char* handle = handleText.c_str();
    if (!ValidHandle(handleText)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Invalid handle '%.64s' for log source (1 to %zu letters, digits, '_' or '-')",
                handle, kDatabaseHandleMaxLength);
        return RC_INVALID_SETTING;
    }
    const std::string label = ChildValue(node, kLabelKey);
    if (label.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'label' for log source '%s'",
                handle);
        return RC_INVALID_SETTING;
    }
    const char* l = label.c_str();
    if (label.size() > kLogSourceLabelMaxLength) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Invalid label length 'label=%s' for log source '%s'", l,
                handle);
        return RC_INVALID_SETTING;
    }
    if (!HasChild(node, kDatabaseKey)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'database' for log source '%s:%s'",
                l, handle);
        return RC_INVALID_SETTING;
    }
    const std::string database = ChildValue(node, kDatabaseKey);
    // The unique_ptr frees the half-built reader on every early return below. It lets go only at
    // the registration step, after the last check that can fail.
    std::unique_ptr<LogReader> reader(new (std::nothrow) LogReader);
    if (!reader) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate list element for log source '%s:%s'",
                l, handle);
        return RC_OUT_OF_MEMORY;
    }
    try {
        reader->handle = handleText;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to strdup handle for log source '%s:%s'", l,
                handle);
        return RC_OUT_OF_MEMORY;
    }
    try {
        reader->label.Set(label);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to strdup label for log source '%s:%s'", l,
                handle);
        return RC_OUT_OF_MEMORY;
    }
    if (!HasChild(node, kStateKey)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'state' for log source '%s:%s'", l,
                handle);
        return RC_INVALID_SETTING;
    }
    const std::string state = ChildValue(node, kStateKey);
    if (state == "enable") {
        reader->configState = LCS_ENABLED;
    } else if (state == "disable") {
        reader->configState = LCS_DISABLED;
    } else {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to validate node 'state=%s' for log source '%s:%s'", state.c_str(), l,
                handle);
        return RC_INVALID_SETTING;
    }
    if (!HasChild(node, kTypeKey)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'type' for log source '%s:%s'", l,
                handle);
        return RC_INVALID_SETTING;
    }
    const std::string type = ChildValue(node, kTypeKey);
    reader->kind = LogSourceKindOfType(type);
    // A kind of 0 is the answer of LogSourceKindOfType for a type it does not know.
    if (reader->kind == 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to validate node 'type=%s' for log source '%s:%s'", type.c_str(), l,
                handle);
        return RC_INVALID_SETTING;
    }
    // Done before the node is attached further down, so that the status and reason of a browser's
    // copy never reach the stored tree.
    RemoveAnnotations(node);
    if (reader->kind == TK_MG_LINK) {
        if (CfgNode* made = node->FindChild(kTemplateKey)) {
            // Sources made from a template live for one connection only.
            if (callerKind == kAddAtStartup) return kObsoletePushSource;
            // Only an add for a link records which template the source came from.
            // FinishTemplateSources_nolock finds its sources by this templateHandle, so without it
            // a changed or deleted template would leave them running.
            if (callerKind == kAddFromMGLink) {
                try {
                    reader->templateHandle = made->Value();
                } catch (const std::bad_alloc&) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                            "Failed to strdup template handle for log source '%s:%s'", l, handle);
                    return RC_OUT_OF_MEMORY;
                }
            }
        }
        // These two keys matter for an MG link alone, which is why the other types skip the block.
        // They must be present but may be empty.
        for (const char* key : {kSerialKey, kFacilityKey}) {
            if (HasChild(node, key)) continue;
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node '%s' for log source '%s:%s'",
                    key, l, handle);
            return RC_INVALID_SETTING;
        }
        try {
            reader->serial = ChildValue(node, kSerialKey);
        } catch (const std::bad_alloc&) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to strdup serial for log source '%s:%s'", l,
                    handle);
            return RC_OUT_OF_MEMORY;
        }
        try {
            reader->facility = ChildValue(node, kFacilityKey);
        } catch (const std::bad_alloc&) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to strdup facility for log source '%s:%s'",
                    l, handle);
            return RC_OUT_OF_MEMORY;
        }
    }

    std::unique_ptr<DatabaseManagerLock> lock;
    // Only the browser's add takes the manager lock here. The other kinds need it held by the
    // caller, as UpdateUnassignedLogSource does, because the profile look-up and the list below
    // are shared. The pointer keeps the lock to the end of the function, through the registration
    // and the load.
    if (callerKind == kAddFromBrowser) lock = std::make_unique<DatabaseManagerLock>();
    Profile* profile = FindProfile_nolock(database.c_str());
    // At startup any known profile will do, whatever its configured state. Later adds accept just
    // an enabled or disabled one, so a source can't join a database that is, for example, marked
    // PCS_DELETE.
    if (!profile || (callerKind != kAddAtStartup && profile->configState != PCS_ENABLE &&
                     profile->configState != PCS_DISABLE)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to find or validate database '%s' for log source '%s:%s'", database.c_str(),
                l, handle);
        return RC_NOT_FOUND;
    }
    // Handles must be unique over all databases, labels only within one. With a source "web" in
    // database A, a second "web" is accepted in database B and refused in A.
    for (LogReader* r = State().logSources; r; r = r->next) {
        if (r->handle == handleText) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found duplicate handle for log source '%s:%s'", l,
                    handle);
            return RC_INVALID_SETTING;
        }
        if (r->database == profile && r->label.Get() == label) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found duplicate label for log source '%s:%s'", l,
                    handle);
            return RC_INVALID_SETTING;
        }
    }
    // An add at startup skips the tree altogether: nothing is attached or committed, and *holder
    // keeps its node.
    if (callerKind != kAddAtStartup) {
        ScopedTreeLock tree(CfgTree::sm_settingsTree);
        CfgNode* assigned = LogSourcesChild(kAssignedNodeName, false);
        if (!assigned) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find root node for log source '%s:%s'", l,
                    handle);
            return RC_INVALID_SETTING;
        }
        // Attaching would replace a stored node of that name.
        if (assigned->FindChild(handleText)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found duplicate handle for log source '%s:%s'", l,
                    handle);
            return RC_INVALID_SETTING;
        }
        if (!assigned->AttachNode(node)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to add node for log source '%s:%s'", l,
                    handle);
            return RC_INVALID_SETTING;
        }
        // The holder is cleared only after the commit. If the commit fails, the node is detached
        // again and *holder still points to it, so tree and caller never both own it.
        if (!assigned->CommitNode()) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for log source '%s:%s'", l,
                    handle);
            // Nothing of a refused add stays in the tree.
            node->DetachNode();
            return RC_INVALID_SETTING;
        }
        *holder = nullptr;  // the settings tree owns the node now
    }
    // No step from here to the end can refuse the add. The reader goes in at the head of the list,
    // and the raised count is what RemoveLogSource_nolock lowers again.
    reader->database = profile;
    LogReader* registered = reader.release();
    registered->next = State().logSources;
    State().logSources = registered;
    ++profile->logSourceCount;
    if (out) *out = registered;
    if (callerKind == kAddFromBrowser && registered->configState == LCS_ENABLED) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Added log source '%s:%s:%s'",
                profile->label.Get().c_str(), l, handle);
        // A browser's source starts at once when it is enabled and its database is loaded. The
        // tree lock was released with its block above, while the manager lock is still held during
        // Load. The add counts as successful whatever Load returns.
        if (profile->runState == PRS_LOADED) LogReader::Load(registered, false);
    }
    return RC_SUCCESS;
}

int DatabaseManager::UpdateLogSource(CfgNode** holder) {
    CfgNode* posted = holder ? *holder : nullptr;
    if (!posted) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get log source handle");
        return RC_INVALID_ARGUMENT;
    }
    const std::string handleText = posted->Name();
    const char* handle = handleText.c_str();
    // The manager lock comes first and the settings-tree lock second, the order used by the other
    // methods here that take both. Swapping them in one place could leave two threads waiting for
    // each other.
    DatabaseManagerLock lock;
    ScopedTreeLock tree(CfgTree::sm_settingsTree);
    // The posted name is not yet checked, so an invalid one is treated like an unknown source, and
    // the message cuts it to 64 characters.
    LogReader* reader = ValidHandle(handleText) ? FindReader_nolock(handleText) : nullptr;
    if (!reader) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find list element for log source '%.64s'",
                handle);
        return RC_NOT_FOUND;
    }
    // Only an unloaded source can be edited, so no running task works with the settings while they
    // are replaced. A configured state other than enabled or disabled is refused too.
    if (reader->runState != LRS_UNLOADED ||
        (reader->configState != LCS_DISABLED && reader->configState != LCS_ENABLED)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found invalid state for log source '%s'", handle);
        return RC_WRONG_STATE;
    }
    CfgNode* assigned = LogSourcesChild(kAssignedNodeName, false);
    if (!assigned) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find root node for log source '%s'", handle);
        return RC_INVALID_SETTING;
    }
    CfgNode* stored = assigned->FindChild(handleText);
    if (!stored) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find node for log source '%s'", handle);
        return RC_INVALID_SETTING;
    }
    // The state changes only by loading and unloading.
    if (!KeptAsStored(stored, posted, kStateKey, handle)) return RC_INVALID_SETTING;
    RemoveAnnotations(posted);
    const std::string label = ChildValue(posted, kLabelKey);
    if (label.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'label' for log source '%s'",
                handle);
        return RC_INVALID_SETTING;
    }
    if (label.size() > kLogSourceLabelMaxLength) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Invalid label length 'label=%s' for log source '%s'",
                label.c_str(), handle);
        return RC_INVALID_SETTING;
    }
    // An unchanged label needs no search. Otherwise the source itself and those of other databases
    // are skipped, which gives the same rule as in AddLogSource: labels are unique within one
    // database.
    if (label != reader->label.Get()) {
        for (LogReader* r = State().logSources; r; r = r->next) {
            if (r == reader || r->database != reader->database || r->label.Get() != label) continue;
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found duplicate label for log source '%s'", handle);
            return RC_INVALID_SETTING;
        }
    }
    // Type and database are fixed when the source is added. The reader keeps its kind and its
    // database pointer through an update, so letting the stored node differ would split the two.
    if (!KeptAsStored(stored, posted, kTypeKey, handle) ||
        !KeptAsStored(stored, posted, kDatabaseKey, handle))
        return RC_INVALID_SETTING;
    // CloneLogSourcesNodeWithStatus masks secrets in the copy it gives out, so a node that comes
    // back may hold masks in place of values. They are filled in from the stored node, and this
    // must come before AttachNode, which replaces that node and frees it.
    if (!RestoreMaskedSecrets(posted, stored)) return RC_OUT_OF_MEMORY;
    if (!assigned->AttachNode(posted)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to modify node for log source '%s'", handle);
        return RC_INVALID_SETTING;
    }
    *holder = nullptr;  // the tree owns the node now; `stored` is gone
    // Unlike in AddLogSource, a failed commit is not rolled back: the old node is already gone and
    // the tree holds the new one. The failure is journalled and the reader's label still follows
    // the tree.
    if (!assigned->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for log source '%s'", handle);
    try {
        // The label is the one setting the reader takes over here; the journal line below already
        // reads the new value from it.
        reader->label.Set(label);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate label for log source '%s'", handle);
        return RC_OUT_OF_MEMORY;
    }
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Updated log source '%s:%s:%s'",
            reader->database->label.Get().c_str(), reader->label.Get().c_str(), handle);
    return RC_SUCCESS;
}

// Turns a record under log_sources.unassigned into a real source: the posted node is renamed,
// passed through AddLogSource like a link's own add, and only then is the old record deleted. If
// the add fails, the record is still there and the caller gets the node back under its old name.
int DatabaseManager::UpdateUnassignedLogSource(CfgNode** holder) {
    CfgNode* posted = holder ? *holder : nullptr;
    if (!posted) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get log source handle");
        return RC_INVALID_ARGUMENT;
    }
    const std::string handleText = posted->Name();
    const char* handle = handleText.c_str();
    const std::string label = ChildValue(posted, kLabelKey);
    if (label.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node 'label' for unassigned log source '%.64s'", handle);
        return RC_INVALID_SETTING;
    }
    const char* l = label.c_str();
    if (label.size() > kLogSourceLabelMaxLength) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Invalid label length 'label=%s' for unassigned log source '%.64s'", l, handle);
        return RC_INVALID_SETTING;
    }
    DatabaseManagerLock lock;
    ScopedTreeLock tree(CfgTree::sm_settingsTree);
    // The holder is created when it is missing. In that case the record can't be found in it, and
    // the call ends with RC_NOT_FOUND just below.
    CfgNode* unassigned = LogSourcesChild(kUnassignedNodeName, true);
    if (!unassigned) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to find node 'log_sources.unassigned' for unassigned log source '%s:%.64s'",
                l, handle);
        return RC_INVALID_SETTING;
    }
    CfgNode* record = ValidHandle(handleText) ? unassigned->FindChild(handleText) : nullptr;
    if (!record) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Failed to find existing node for unassigned log source '%s:%.64s'", l, handle);
        return RC_NOT_FOUND;
    }
    // "unassigned_<digits>" becomes "assigned_<digits>".
    if (handleText.size() <= 2 || !posted->SetNodeName(handle + 2)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to change node name for unassigned log source '%s:%s'", l, handle);
        return RC_FAILURE;
    }
    // Copied before the add, because afterwards the node belongs to the tree and *holder is null.
    const std::string assignedHandle = posted->Name();
    // This add kind takes no manager lock of its own, relying on the one held here. AddLogSource
    // does enter the settings-tree lock again on the same thread, so that lock has to allow
    // nesting.
    const int result = AddLogSource(holder, kAddFromMGLink);
    if (result != RC_SUCCESS) {
        if (*holder) (*holder)->SetNodeName(handle);  // the caller's node as posted
        return result;
    }
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Upgraded unassigned log source '%s:%s'", l,
            assignedHandle.c_str());
    // The record goes last, so a refused add loses nothing. If the commit that follows fails, it
    // is only journalled, as the new source is already registered.
    delete record;
    if (!unassigned->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to commit deleted node for unassigned log source '%s:%s'", l, handle);
    return RC_SUCCESS;
}

// The posted node serves only to name the source. It is freed once the source is found, even if
// stopping it fails afterwards; when the source is unknown, it stays with the caller.
int DatabaseManager::DeleteLogSource(CfgNode** holder) {
    CfgNode* posted = holder ? *holder : nullptr;
    if (!posted) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get handle for log source");
        return RC_INVALID_ARGUMENT;
    }
    const std::string handleText = posted->Name();
    DatabaseManagerLock lock;
    LogReader* reader = ValidHandle(handleText) ? FindReader_nolock(handleText) : nullptr;
    if (!reader) return RC_NOT_FOUND;
    delete posted;
    *holder = nullptr;
    // There are three outcomes. RC_SUCCESS means the source is stopped and can be freed here.
    // RC_DISABLED means its task is still ending and will remove it, which already counts as
    // success for the caller. Any other result is returned and the reader stays in the list.
    const int result = LogReader::Fini(reader);
    if (result == RC_DISABLED) return RC_SUCCESS;  // its task removes it when it stops
    if (result != RC_SUCCESS) return result;
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Deleted log source '%s:%s:%s'",
            reader->database->label.Get().c_str(), reader->label.Get().c_str(),
            reader->handle.c_str());
    RemoveLogSource_nolock(reader);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Templates
// ---------------------------------------------------------------------------

int DatabaseManager::AddTemplateLogSource(CfgNode** holder) {
    // The holder is a wrapper whose first child is the template. The child is moved into
    // log_sources.templates and the wrapper is deleted on success, while a failed attach or commit
    // hangs the child back under the wrapper.
    CfgNode* t = PostedTemplate(holder);
    if (!t) return RC_INVALID_ARGUMENT;
    const std::string handleText = t->Name();
    const char* handle = handleText.c_str();
    if (!ValidHandle(handleText)) {
        JOURNAL(
            JL_ALW, JS_ERRO, JC_DBMGR,
            "Invalid handle '%.64s' for log source template (1 to %zu letters, digits, '_' or '-')",
            handle, kDatabaseHandleMaxLength);
        return RC_INVALID_SETTING;
    }
    std::string label;
    int result = ValidateNewTemplate(t, handle, &label);
    if (result != RC_SUCCESS) return result;
    const char* l = label.c_str();
    const std::string database = ChildValue(t, kDatabaseKey);
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(database.c_str());
    if (!profile || (profile->configState != PCS_ENABLE && profile->configState != PCS_DISABLE)) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Failed to find or validate database '%s' for log source template '%s:%s'",
                database.c_str(), l, handle);
        return RC_NOT_FOUND;
    }
    ScopedTreeLock tree(CfgTree::sm_settingsTree);
    CfgNode* templates = StoredTemplates();
    if (!templates) return RC_INVALID_SETTING;
    int largest = -1;
    int i;
    // One pass does two jobs: it refuses a handle or label already in use, and it finds the
    // largest match order. Labels are compared across all templates, not per database as for
    // sources.
    for (CfgNode* other = templates->GetFirstChild(i); other; other = templates->GetNextChild(i)) {
        if (other->Name() == handleText) {
            JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                    "Found duplicate handle for log source template '%s:%s'", l, handle);
            return RC_INVALID_SETTING;
        }
        if (ChildValue(other, kLabelKey) == label) {
            JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                    "Found duplicate label for log source template '%s:%s'", l, handle);
            return RC_INVALID_SETTING;
        }
        largest = std::max(largest, MatchOrder(other, -1));
    }
    // A new template goes to the end of the match order. Starting from -1, the first template gets
    // 0; with stored orders 0, 1 and 4 the new one gets 5, so gaps are not filled.
    if (!t->AddNode(kMatchOrderKey, largest + 1)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to set node 'match_order=%d' for log source template '%s:%s'", largest + 1,
                l, handle);
        return RC_INVALID_SETTING;
    }
    // The template must leave its wrapper before it joins the stored ones. Otherwise deleting the
    // wrapper at the end would reach a node the settings tree owns.
    t->DetachNode();
    if (!templates->AttachNode(t)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to add node for log source template '%s:%s'", l,
                handle);
        (*holder)->AttachNode(t);  // the caller's node as posted
        return RC_INVALID_SETTING;
    }
    if (!templates->CommitNode()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for log source template '%s:%s'",
                l, handle);
        // Nothing of a refused add stays in the tree.
        t->DetachNode();
        (*holder)->AttachNode(t);
        return RC_INVALID_SETTING;
    }
    // Just the wrapper is left to free here, since the template itself now belongs to the tree.
    delete *holder;
    *holder = nullptr;
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Added log source template '%s:%s'", l, handle);
    return RC_SUCCESS;
}

// Serves two requests, told apart by the number of posted children. One child is a change to that
// template's content; as many as are stored is a new order with unchanged content. The first
// copies values into the stored node, the second swaps the whole templates node for the posted
// one.
int DatabaseManager::UpdateTemplateLogSource(CfgNode** holder) {
    CfgNode* posted = holder ? *holder : nullptr;
    if (!posted || !posted->HasChildren()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to supply new log source template");
        return RC_INVALID_ARGUMENT;
    }
    DatabaseManagerLock lock;
    ScopedTreeLock tree(CfgTree::sm_settingsTree);
    CfgNode* templates = StoredTemplates();
    if (!templates) return RC_INVALID_SETTING;
    const int count = posted->GetChildCount();
    const int storedCount = templates->GetChildCount();
    const bool single = count == 1;
    // One posted child is treated as a content change even when a single template is stored. With
    // four stored templates, a post of one or of four goes on, and a post of two or three is
    // refused.
    if (!single && count != storedCount) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Failed to match original count with new log source template count");
        return RC_INVALID_ARGUMENT;
    }
    int i;
    int order = 0;
    // The position in the posted list is the new match order, so the counter moves in step with
    // the children.
    for (CfgNode* t = posted->GetFirstChild(i); t; t = posted->GetNextChild(i), ++order) {
        const std::string handleText = t->Name();
        const char* handle = handleText.c_str();
        CfgNode* stored = templates->FindChild(handleText);
        if (!stored) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed to find node for original log source template '%.64s'", handle);
            return RC_INVALID_ARGUMENT;
        }
        const std::string oldLabel = ChildValue(stored, kLabelKey);
        if (oldLabel.empty()) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed to get original node 'label' for log source template '%s'", handle);
            return RC_INVALID_SETTING;
        }
        const std::string label = ChildValue(t, kLabelKey);
        if (label.empty()) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed to get new node 'label' for log source template '%s:%s'",
                    oldLabel.c_str(), handle);
            return RC_INVALID_SETTING;
        }
        // Connections made under the old rule end.
        FinishTemplateSources_nolock(handleText);
        if (single) {
            int result = ValidateChangedTemplate(t, stored, templates, handle, label);
            if (result != RC_SUCCESS) return result;
            // Values are copied into the stored node, which stays where it is, so keys not named
            // here, such as type and match_order, keep their stored values. Once a copy fails, the
            // ones after it are skipped.
            bool ok = stored->SetChildValue(kLabelKey, label.c_str()) &&
                      stored->SetChildValue(kDatabaseKey, ChildValue(t, kDatabaseKey).c_str()) &&
                      stored->SetChildValue(kStateKey, ChildValue(t, kStateKey).c_str());
            for (const char* key : kTemplatePatternKeys)
                ok = ok && CopyChildValue(stored, t, key, "");
            if (!ok) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Failed to update all values for log source template '%s:%s'",
                        label.c_str(), handle);
                return RC_INVALID_SETTING;
            }
            if (!templates->CommitNode())
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit log source template updates");
            JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Updated log source template '%s:%s'", label.c_str(),
                    handle);
            // The tree took copies of the values, so the posted node is still the caller's and is
            // freed here.
            delete posted;
            *holder = nullptr;
            return RC_SUCCESS;
        }
        // A reorder may change nothing but the order. If a posted template differs from the stored
        // one in any of these keys, the browser worked from an old copy, and attaching it would
        // silently undo a newer change.
        for (const char* key : {kLabelKey, kDatabaseKey, kTypeKey, kStateKey, kFacilityKey,
                                kIpAddrKey, kProxyKey, kSerialKey}) {
            if (CompareChildValues(t, stored, key) == 0) continue;
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Unable to process node 'match_order=%d' on stale log source template '%s:%s'",
                    order, label.c_str(), handle);
            return RC_INVALID_SETTING;
        }
        // The order is written into the posted node, not the stored one. Templates posted as C, A,
        // B get 0, 1 and 2, and these take effect when the posted node replaces the stored
        // templates below.
        if (!t->AddNode(kMatchOrderKey, order)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed to set match order for log source template '%s:%s'", label.c_str(),
                    handle);
            return RC_INVALID_SETTING;
        }
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Updated match order %d for log source template '%s:%s'",
                order, label.c_str(), handle);
    }
    CfgNode* sources = templates->GetParent();
    if (!sources) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get log source root");
        return RC_INVALID_SETTING;
    }
    // Named "templates" before it is attached, so that it takes the place
    // of the stored templates and never meets another child of that name.
    const std::string postedName = posted->Name();
    if (!posted->SetNodeName(kTemplatesNodeName)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to rename new template node");
        return RC_INVALID_SETTING;
    }
    if (!sources->AttachNode(posted)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to attach new log source template tree");
        // The caller still owns the node after a failed attach, so it gets its own name back.
        posted->SetNodeName(postedName.c_str());
        return RC_INVALID_SETTING;
    }
    *holder = nullptr;  // the tree owns it; the previous templates node is gone
    if (!sources->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit log source template updates");
    return RC_SUCCESS;
}

int DatabaseManager::DeleteTemplateLogSource(CfgNode** holder) {
    CfgNode* t = PostedTemplate(holder);
    if (!t) return RC_INVALID_ARGUMENT;
    const std::string handleText = t->Name();
    const char* handle = handleText.c_str();
    // The flag carries the "not found" case out of the block, so that the warning is journalled
    // and the call returns after both locks are released. The caller's node is then left in place;
    // it is freed only after a successful delete.
    bool missing = false;
    {
        DatabaseManagerLock lock;
        ScopedTreeLock tree(CfgTree::sm_settingsTree);
        CfgNode* templates = StoredTemplates();
        if (!templates) return RC_NOT_FOUND;
        CfgNode* stored = templates->FindChild(handleText);
        if (stored) {
            // Sources made from the template are finished before it is deleted, while their
            // templateHandle still names an existing node.
            FinishTemplateSources_nolock(handleText);
            // A copy of the label is needed because the stored node is freed before the last
            // message that prints it.
            const std::string label = ChildValue(stored, kLabelKey);
            JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Deleted log source template '%s:%s'", label.c_str(),
                    handle);
            delete stored;
            if (!templates->CommitNode())
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Failed to commit deleted node for log source template '%s:%s'",
                        label.c_str(), handle);
        } else {
            missing = true;
        }
    }
    if (missing) {
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR, "Failed to find node for log source template '%.64s'",
                handle);
        return RC_NOT_FOUND;
    }
    delete *holder;
    *holder = nullptr;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The browser's copy
// ---------------------------------------------------------------------------

int DatabaseManager::CloneLogSourcesNodeWithStatus(const char* path, uint64_t since,
                                                   CfgNode** out) {
    if (!out) return RC_INVALID_ARGUMENT;
    *out = nullptr;
    if (!path) return RC_INVALID_ARGUMENT;
    // Only the subtree and its three children: a posted path never reaches
    // a settings look-up.
    const char* child = nullptr;
    const std::string wanted = path;
    const std::string prefix = std::string(kLogSourcesNode) + ".";
    // The whole log_sources path leaves child null and selects the root of the subtree. Any other
    // text must equal "log_sources." plus one of the three names exactly, so a deeper path ends
    // with RC_NOT_FOUND.
    if (wanted != kLogSourcesNode) {
        for (const char* name : {kAssignedNodeName, kTemplatesNodeName, kUnassignedNodeName})
            if (wanted == prefix + name) child = name;
        if (!child) return RC_NOT_FOUND;
    }
    const bool assignedOnly = wanted == kLogSourcesAssignedPath;
    DatabaseManagerLock lock;
    // Without sources, the assigned path answers RC_NOT_FOUND rather than an empty copy.
    if (assignedOnly && !State().logSources) return RC_NOT_FOUND;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_NOT_FOUND;
    ScopedTreeLock tree(root);
    CfgNode* node = root->FindChild(kLogSourcesNode);
    if (node && child) node = node->FindChild(child);
    if (!node) return RC_NOT_FOUND;
    // The work is done on a private copy, so annotating and masking leave the stored tree
    // untouched. The unique_ptr frees it on the error returns, and *out is set only at the end.
    std::unique_ptr<CfgNode> copy(node->CloneNodeIntoTree(nullptr, nullptr));
    if (!copy) return RC_OUT_OF_MEMORY;
    if (assignedOnly) {
        for (LogReader* r = State().logSources; r; r = r->next) {
            CfgNode* source = copy->FindChild(r->handle);
            // Each registered source must have its node under assigned; if one is missing, the
            // whole call fails.
            if (!source) return RC_INVALID_SETTING;
            // Status and reason are left off when the caller has already seen both the source's
            // last status change and its last settings change. With since at 40, a status version
            // of 41 gets the two keys, while versions 40 and 38 don't. The source's node stays in
            // the copy either way.
            if (since >= r->statusVersion.load() && since >= source->GetVersion()) continue;
            // When the database isn't loaded, its sources can't run, so both keys show
            // "db_unloaded" in place of the source's own state. The database pointer needs no null
            // test, because AddLogSource sets it before the source enters the list.
            const bool loaded = r->database->runState == PRS_LOADED;
            const char* status = loaded ? LogSourceStatusWord(r) : kDatabaseUnloadedWord;
            const char* reason = loaded ? LogSourceReasonWord(r->reason) : kDatabaseUnloadedWord;
            if (!source->AddNode(kStatusKey, status) || !source->AddNode(kReasonKey, reason))
                return RC_OUT_OF_MEMORY;
        }
    }
    // Runs for all four paths, not just the assigned one. UpdateLogSource undoes the masks with
    // RestoreMaskedSecrets when a source is posted back.
    MaskSecrets(copy.get());
    *out = copy.release();
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Status, information, list, history
// ---------------------------------------------------------------------------

int DatabaseManager::GetLogSourceStatus(const char* handle, LogSourceStatus* status) {
    // The result is reset before the look-up, so it holds default values when the handle is
    // unknown. The fields are copied under the manager lock and nothing in the result points into
    // the reader.
    if (!handle || !status) return RC_INVALID_ARGUMENT;
    *status = LogSourceStatus{};
    DatabaseManagerLock lock;
    const LogReader* r = FindReader_nolock(handle);
    if (!r) return RC_NOT_FOUND;
    status->kind = r->kind;
    status->configState = r->configState;
    status->runState = r->runState;
    status->reason = r->reason;
    // The flag counts only for a loaded source with a context, the same rule by which
    // LogSourceStatusWord says "processing".
    status->processing =
        r->runState == LRS_LOADED && r->context && r->context->processing.load() ? 1 : 0;
    return RC_SUCCESS;
}

int DatabaseManager::GetLogSourceInfo(const char* handle, LogSourceInfo* info) {
    if (!handle || !info) return RC_INVALID_ARGUMENT;
    // Zeroed before the look-up, so fields that are not filled in later read as 0 or as empty
    // text, also when the handle is unknown.
    memset(info, 0, sizeof(*info));
    DatabaseManagerLock lock;
    const LogReader* r = FindReader_nolock(handle);
    if (!r) return RC_NOT_FOUND;
    info->kind = r->kind;
    info->configState = r->configState;
    info->runState = r->runState;
    info->reason = r->reason;
    const LogReaderContext* c = r->context;
    // A source without a context or database context is no error: the caller gets its kind and
    // states, and the counters stay 0.
    if (!c || !r->databaseContext) return RC_SUCCESS;
    // The counters are read under the database context's own mutex, taken after the manager lock.
    // Holding it for the rest of the call makes the totals, the current file and the last history
    // record belong to one moment.
    ScopedMutexLock stats(r->databaseContext->logReadersDat);
    info->commentLines = int64_t(c->totalCommentLines);
    info->filteredLines = int64_t(c->totalFilteredLines);
    info->linesRead = int64_t(c->totalLinesRead);
    info->bytesRead = int64_t(c->bytesAllFiles);
    info->runWaitMs = c->runWaitMs;
    info->processingMs = int64_t(c->totalProcessingMs);
    info->activeMs = int64_t(c->totalActiveMs);
    // An empty name means no file is open, and the per-file values then stay 0 instead of showing
    // those of an earlier file.
    if (c->currentFile[0]) {
        // The unsigned 32-bit difference stays right when the tick counter wraps. A file opened at
        // 0xFFFFFF00 and read at 0x00000100 gives 0x200, which is 512 ms.
        const uint32_t elapsed = MgxSystem_GetTickCount() - c->fileOpenTick;
        info->fileCommentLines = c->commentLines;
        info->fileFilteredLines = c->filteredLines;
        info->fileLinesRead = c->linesRead;
        info->fileBytesRead = int64_t(c->bytesRead);
        info->filesQueued = c->filesQueued;
        info->fileElapsedMs = elapsed;
        // Active time is the time since opening less the time spent waiting: 1000 ms open with 250
        // ms of waiting gives 750. Both are widened to signed 64 bits before the subtraction.
        info->fileActiveMs = int64_t(elapsed) - int64_t(c->fileWaitMs);
        CopyBounded(info->fileName, sizeof(info->fileName), c->currentFile);
    }
    if (c->hasLastHistory) {
        const LogSourceHistoryRecord& h = c->lastHistory;
        // The record's texts are terminated within their fields only when
        // the writer left room; copy them bounded.
        snprintf(info->historyFileName, sizeof(info->historyFileName), "%.*s",
                 int(sizeof(h.fileName)), h.fileName);
        snprintf(info->historyDirectory, sizeof(info->historyDirectory), "%.*s",
                 int(sizeof(h.directory)), h.directory);
        snprintf(info->historyPattern, sizeof(info->historyPattern), "%.*s", int(sizeof(h.pattern)),
                 h.pattern);
        snprintf(info->historyHandle, sizeof(info->historyHandle), "%.*s", int(sizeof(h.handle)),
                 h.handle);
        info->historyEndTime = h.endTime;
    }
    return RC_SUCCESS;
}

// Returns the handles of one database's sources as a null-terminated array of texts. Array and
// texts share one malloc block, so the caller releases them with a single free of the array and
// must not free single entries.
int DatabaseManager::GetLogSourceList(const char* databaseHandle, char*** list) {
    if (!databaseHandle || !list) return RC_INVALID_ARGUMENT;
    *list = nullptr;
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(databaseHandle);
    if (!profile) return RC_NOT_FOUND;
    // Counting and filling are two passes over the same list. They agree because the manager lock
    // is held over both.
    size_t count = 0;
    for (const LogReader* r = State().logSources; r; r = r->next)
        if (r->database == profile) ++count;
    // A database without sources gives the same code as an unknown one, and *list stays null in
    // both cases.
    if (count == 0) return RC_NOT_FOUND;
    // An entry's size covers its pointer and its text, so the text gets what the pointer leaves.
    // With 8-byte pointers and three sources, the block holds four pointers (32 bytes, the last
    // one null) and then three texts of the entry size less 8. This adds up to the 8 bytes plus
    // three entries that are allocated.
    const size_t textSize = kLogSourceListEntrySize - sizeof(char*);
    char* block = static_cast<char*>(malloc(sizeof(char*) + count * kLogSourceListEntrySize));
    if (!block) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate list");
        return RC_OUT_OF_MEMORY;
    }
    char** pointers = reinterpret_cast<char**>(block);
    char* text = block + (count + 1) * sizeof(char*);
    size_t n = 0;
    for (const LogReader* r = State().logSources; r; r = r->next) {
        if (r->database != profile) continue;
        CopyBounded(text, textSize, r->handle.c_str());
        pointers[n++] = text;
        text += textSize;
    }
    pointers[n] = nullptr;
    *list = pointers;
    return RC_SUCCESS;
}

// Reads a page of records from the database's history file. *block gets an array of pointers
// followed by the records in one malloc block, which a single free releases. The array has no null
// at its end, so the caller works out the page's length from its first and count and from *total.
int DatabaseManager::GetLogSourceHistory(const char* databaseHandle,
                                         LogSourceHistoryRecord*** block, uint32_t first,
                                         uint32_t count, uint32_t* total) {
    if (!databaseHandle || !block || !total) return RC_INVALID_ARGUMENT;
    *block = nullptr;
    *total = 0;
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(databaseHandle);
    if (!profile || profile->configState == PCS_DELETE) return RC_NOT_FOUND;
    // While the database is loading or moving, its history can't be read and the caller has to try
    // again later.
    if (profile->runState == PRS_LOADING || profile->runState == PRS_MOVING) return RC_WRONG_STATE;
    // The mutex lives in the database context, so it is taken only in states where that context is
    // in use. The pointer holds it until the function returns, so the size, the seek and the reads
    // see the file without a change by another holder of the mutex.
    std::unique_ptr<ScopedMutexLock> stats;
    if (profile->runState != PRS_UNLOADED && profile->runState != PRS_UNLOADING && profile->context)
        stats = std::make_unique<ScopedMutexLock>(profile->context->logReadersDat);
    const std::string path = profile->rootDirectory + kLogSourceHistoryFile;
    uint64_t size = 0;
    bool isDirectory = false;
    // A database without a history file is no error: the result is RC_SUCCESS with a null block
    // and a total of 0.
    if (!MgxFile_Stat(path.c_str(), &size, nullptr, &isDirectory, nullptr) || isDirectory)
        return RC_SUCCESS;
    // The division drops an incomplete record at the end of the file: a file of two and a half
    // records counts as two.
    const uint64_t records = size / sizeof(LogSourceHistoryRecord);
    const uint32_t all = records > UINT32_MAX ? UINT32_MAX : uint32_t(records);
    // An existing file that holds no whole record also ends here, since first can't be below 0
    // records.
    if (first >= all) return RC_INVALID_ARGUMENT;
    // Comparing with what is left, instead of adding first and count, avoids an overflow for a
    // very large count. Of 10 records, a request for 5 from position 8 gets 2.
    count = std::min(count, all - first);
    const size_t bytes =
        size_t(count) * (sizeof(LogSourceHistoryRecord*) + sizeof(LogSourceHistoryRecord));
    // A count of 0 still asks for one byte, because malloc(0) may return null, which would look
    // like a failed allocation.
    auto** pointers = static_cast<LogSourceHistoryRecord**>(malloc(bytes ? bytes : 1));
    if (!pointers) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to allocate memory for %d log source history records", int(count));
        return RC_OUT_OF_MEMORY;
    }
    // The records start right behind the count pointers in the same block.
    auto* records_ = reinterpret_cast<LogSourceHistoryRecord*>(pointers + count);
    FILE* file = MgxFile_Fopen(path.c_str(), "rb");
    if (!file) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to open log source file '%s'", errno,
                path.c_str());
        free(pointers);
        return RC_OPEN_FAILED;
    }
    int result = RC_SUCCESS;
    // Both factors are widened to off_t before the multiplication, so the offset isn't limited to
    // 32 bits in a large file.
    if (fseeko(file, off_t(first) * off_t(sizeof(LogSourceHistoryRecord)), SEEK_SET) != 0)
        result = RC_READ_SHORT;
    for (uint32_t n = 0; result == RC_SUCCESS && n < count; ++n) {
        LogSourceHistoryRecord& record = records_[n];
        if (fread(&record, sizeof(record), 1, file) != 1) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed (%d) to read record %d in log source file '%s'", errno, int(first + n),
                    path.c_str());
            result = RC_READ_SHORT;
            break;
        }
        // A record must be marked valid and carry a handle with the assigned prefix. One bad
        // record fails the whole page, so the caller never gets a partly filled block. The
        // comparison reads no further than the prefix, which matters because the text is not yet
        // known to be terminated.
        if (record.valid != 1 ||
            strncmp(record.handle, kAssignedHandlePrefix, strlen(kAssignedHandlePrefix)) != 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed to validate record %d in log source file '%s'", int(first + n),
                    path.c_str());
            result = RC_UNEXPECTED_RESPONSE;
            break;
        }
        // Texts of a damaged file end inside their fields all the same.
        record.fileName[sizeof(record.fileName) - 1] = '\0';
        record.directory[sizeof(record.directory) - 1] = '\0';
        record.pattern[sizeof(record.pattern) - 1] = '\0';
        record.handle[sizeof(record.handle) - 1] = '\0';
        pointers[n] = &record;
    }
    fclose(file);
    // The file is closed on both paths before this test. On failure the block is freed, and *block
    // and *total keep the null and 0 set at the start.
    if (result != RC_SUCCESS) {
        free(pointers);
        return result;
    }
    *block = pointers;
    *total = all;
    // The total is the number of whole records in the file, not the number returned, so a caller
    // can page: with 25 records and pages of 10, it asks for 0, 10 and 20, and the last page holds
    // 5.
    return RC_SUCCESS;
}
