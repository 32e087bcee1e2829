// Database manager: the database definitions in the settings (add, update,
// delete, copies for the browser) and database optimisation.
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_logreader.h"
#include "logdb/mg_db_optimize.h"
#include "logdb/mg_logdb.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

// ---------------------------------------------------------------------------
// Secrets in copies for the browser
// ---------------------------------------------------------------------------

namespace {

// A node with children is not a secret even if its name is one; the callers descend into it
// instead.
bool IsSecretLeaf(const CfgNode* node) {
    return !node->HasChildren() && IsSecretName(node->Name().c_str());
}

}  // namespace

// Changes the nodes in place, so it must be given a copy and not the settings tree itself. An
// empty secret stays empty, which lets the reader tell an unset password from a hidden one.
void dbmgr::MaskSecrets(CfgNode* node) {
    int i;
    for (CfgNode* child = node->GetFirstChild(i); child; child = node->GetNextChild(i)) {
        if (IsSecretLeaf(child)) {
            if (!child->Value().empty()) child->SetNodeValue(kSecretValueMask, false);
        } else {
            MaskSecrets(child);
        }
    }
}

// Undoes MaskSecrets on what the browser sends back. The walk follows the stored tree, so a secret
// that was left out of the post is noticed as well. With "abc" stored, a missing secret or the
// mask becomes "abc", while another value, even an empty one, stands as the new secret. A whole
// subtree missing from the post is not recreated. On false the posted tree may be partly restored.
bool dbmgr::RestoreMaskedSecrets(CfgNode* posted, const CfgNode* stored) {
    int i;
    for (CfgNode* child = stored->GetFirstChild(i); child; child = stored->GetNextChild(i)) {
        CfgNode* mine = posted->FindChild(child->Name());
        if (IsSecretLeaf(child)) {
            if (!mine) {
                if (!posted->AddNode(child->Name().c_str(), child->Value().c_str())) return false;
            } else if (mine->Value() == kSecretValueMask) {
                if (!mine->SetNodeValue(child->Value().c_str())) return false;
            }
        } else if (mine && !RestoreMaskedSecrets(mine, child)) {
            return false;
        }
    }
    return true;
}

namespace {

// ---------------------------------------------------------------------------
// Adding
// ---------------------------------------------------------------------------

void RemoveAnnotations(CfgNode* node) {
    // CloneDatabasesNodeWithStatus adds these two nodes to its copies. They describe a moment of
    // the running server and would otherwise be stored as settings when the browser posts such a
    // copy back.
    delete node->FindChild(kDatabaseStatusKey);
    delete node->FindChild(kDatabaseReasonKey);
}

// The expiry event of a database, from its expiration node (which has its
// "keep" and "frequency"). The schedule's own commit; false on failure.
bool AddExpiryEvent(const char* handle, CfgNode* keep, CfgNode* frequency) {
    // The handle serves both as the event's name and as its database, and the text of "keep"
    // travels as the event's data. UpdateDatabase comes here again under the same name when the
    // expiration settings have changed.
    ScheduledEventSpec spec;
    spec.name = handle;
    spec.description = kDatabaseScheduleDescription;
    spec.type = "expire_database";
    spec.data = keep->Value().c_str();
    spec.database = handle;
    spec.deleteOnCompletion = false;
    spec.priority = 1;
    spec.frequency = frequency;
    return Ingest_AddScheduledEvent(spec);
}

// What the browser's add puts into the settings: the node below "databases"
// with its expiry event, committed. 0, or 27 with nothing kept (the node
// detached again, the event deleted). The caller holds the manager lock.
int StoreNewDefinition(CfgNode* node, const char* label, const char* handle) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    // One lock spans the duplicate check, the attach and the commit, so no other holder of the
    // tree lock can slip in a node of the same name between them.
    ScopedTreeLock lock(root);
    CfgNode* databases = root->FindChild(kDatabasesNode);
    if (!databases) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find root node for database '%s:%s'", label,
                handle);
        return RC_INVALID_SETTING;
    }
    // Attaching would replace a stored definition of that name.
    if (databases->FindChild(handle)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found duplicate handle for database '%s:%s'", label,
                handle);
        return RC_INVALID_SETTING;
    }
    if (!databases->AttachNode(node)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to add node for database '%s:%s'", label, handle);
        return RC_INVALID_SETTING;
    }
    // The two flags record how far the chain below got. Each branch journals the first obstacle
    // and ends the chain; the event is added inside a condition so that the commit is tried after
    // it succeeded and not otherwise.
    bool eventAdded = false;
    bool stored = false;
    CfgNode* expiration = node->FindPath(kDatabaseExpirationPath, false);
    CfgNode* keep = expiration ? expiration->FindChild("keep") : nullptr;
    CfgNode* frequency = expiration ? expiration->FindChild("frequency") : nullptr;
    if (!expiration)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find 'expiration' node for database '%s:%s'",
                label, handle);
    else if (!keep)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to find 'expiration.keep' node for database '%s:%s'", label, handle);
    else if (!frequency)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to find 'expiration.frequency' node for database '%s:%s'", label, handle);
    else if (!(eventAdded = AddExpiryEvent(handle, keep, frequency)))
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to add scheduled event to expire database '%s:%s'", label, handle);
    else if (!databases->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for database '%s:%s'", label,
                handle);
    else
        stored = true;
    // Detaching hands the node back to the caller: AddDatabase clears *holder after a success
    // alone, so after a refusal the node is still the caller's to free.
    if (stored) return RC_SUCCESS;
    // Nothing of a refused add stays: not the node, not its event.
    node->DetachNode();
    // Without eventAdded this call has created no event, and deleting by handle could then hit one
    // that it does not own.
    if (eventAdded) Ingest_DeleteScheduledEventsFor(handle, nullptr, nullptr);
    return RC_INVALID_SETTING;
}

// `except` lets a database keep its own label during an update. The comparison is exact, so labels
// that differ in case count as different. The walk needs the manager lock, as the registry may
// change without it.
bool IsLabelTaken_nolock(const std::string& label, const Profile* except) {
    for (Profile* p = State().registry; p; p = p->next)
        if (p != except && p->label.Get() == label) return true;
    return false;
}

}  // namespace

// The profile is built and checked first; the duplicate check, the storing and the registration
// follow, under the manager lock when the call comes from the browser. There *holder becomes null
// once the settings tree owns the node, which can be the case even when a later step fails. At
// start-up *holder is left as it is.
int DatabaseManager::AddDatabase(CfgNode** holder, int callerKind) {
    CfgNode* node = holder ? *holder : nullptr;
    if (!node || node->Name().empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database handle");
        return RC_INVALID_ARGUMENT;
    }
    const bool startup = callerKind == kAddAtStartup;
    // A copy, so that the handle used in messages and comparisons does not depend on the node,
    // whose ownership changes further down.
    const std::string handleText = node->Name();
    const char* handle = handleText.c_str();
    std::string label;
    node->GetChildValue(label, kDatabaseLabelKey, "");
    if (label.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'label' for database '%s'", handle);
        return RC_INVALID_SETTING;
    }
    if (label.size() > kDatabaseLabelMaxLength) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Invalid label length 'label=%s' for database '%s'",
                label.c_str(), handle);
        return RC_INVALID_SETTING;
    }
    // Held by a unique_ptr until registration, so the many early returns free the profile without
    // extra code.
    std::unique_ptr<Profile> profile(new (std::nothrow) Profile);
    if (!profile) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate list element for database '%s:%s'",
                label.c_str(), handle);
        return RC_OUT_OF_MEMORY;
    }
    try {
        profile->handle = handleText;
        profile->label.Set(label);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to strdup label for database '%s:%s'",
                label.c_str(), handle);
        return RC_OUT_OF_MEMORY;
    }

    // A definition that fails a check is refused from the browser; one read
    // at start-up stays registered, shown as corrupt.
    bool invalid = false;
    bool markedForDeletion = false;
    std::string state;
    node->GetChildValue(state, kDatabaseStateKey, "");
    if (state.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'state' for database '%s:%s'",
                label.c_str(), handle);
        // A missing state ends the call even at start-up, like a missing or too long label: such a
        // definition is not registered at all, not even as corrupt.
        return RC_INVALID_SETTING;
    }
    if (state == "enable") {
        profile->configState = PCS_ENABLE;
    } else if (state == "disable") {
        profile->configState = PCS_DISABLE;
    } else if (startup && state == "corrupt") {
        // "corrupt" and "delete" are accepted from the stored settings alone. Posted by the
        // browser they fall through to the refusal, so an add cannot create a database in either
        // state.
        profile->configState = PCS_CORRUPT;
    } else if (startup && state == "delete") {
        profile->configState = PCS_DELETE;
        markedForDeletion = true;
    } else {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to validate node 'state=%s' for disabled database '%s:%s'", state.c_str(),
                label.c_str(), handle);
        if (!startup) return RC_INVALID_SETTING;
        // At start-up the checks go on after a failure, so one pass journals the further defects
        // of the definition too.
        invalid = true;
    }
    RemoveAnnotations(node);

    if (!node->FindPath(kDatabaseFrequencyPath, false)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get node 'log.processing.frequency' for database '%s:%s'", label.c_str(),
                handle);
        invalid = true;
    }
    std::string directory;
    node->GetChildValue(directory, kDatabaseDirectoryPath, "");
    if (directory.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'database_directory' for database '%s:%s'",
                label.c_str(), handle);
        invalid = true;
    }
    if (CfgNode* type = node->FindPath(kDatabaseTypePath, false)) {
        profile->type = DatabaseTypeFromText(type->Value().c_str());
    } else {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get node 'database_type' for database '%s:%s'",
                label.c_str(), handle);
        invalid = true;
    }
    if (!directory.empty()) {
        const ResultCode paths = profile->SetDirectories(directory.c_str());
        if (paths == RC_OUT_OF_MEMORY) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate database path for database '%s:%s'",
                    label.c_str(), handle);
            return RC_OUT_OF_MEMORY;
        }
        if (paths != RC_SUCCESS) {
            invalid = true;
        } else if (profile->rootDirectory.size() >= kDatabaseInfoDirectorySize) {
            // Every file of the database is named in buffers of this size.
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Invalid length of 'database_directory' for database '%s:%s'", label.c_str(),
                    handle);
            // A length equal to the buffer size is already too long, since the terminating zero
            // needs a byte as well.
            invalid = true;
        }
    }
    // One variable serves all four figures, hence the explicit default of 0 with each read: a
    // missing node must not inherit the figure before it.
    int64_t figure = 0;
    node->GetChildValue(figure, "db_requests", int64_t(0));
    profile->dbRequests.store(figure);
    node->GetChildValue(figure, "db_memory", int64_t(0));
    profile->dbMemory.store(figure);
    node->GetChildValue(figure, "db_disk_datasets", int64_t(0));
    profile->dbDiskDataSets.store(figure);
    node->GetChildValue(figure, "db_disk", int64_t(0));
    profile->dbDisk.store(figure);

    std::unique_ptr<DatabaseManagerLock> lock;
    // A pointer because the lock is conditional yet has to outlive the if. It is then held until
    // the function returns, through storing, directory creation and the load. At start-up none is
    // taken here, so the caller has to keep others away from the registry.
    if (!startup) lock = std::make_unique<DatabaseManagerLock>();
    // The loop does not stop at the first clash, so each one is journalled. The newcomer alone is
    // marked: of two stored definitions with the same label, the one read first stays usable and
    // the second becomes corrupt.
    for (Profile* p = State().registry; p; p = p->next) {
        if (p->handle == handleText) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found duplicate handle for database '%s:%s'",
                    label.c_str(), handle);
            invalid = true;
        } else if (p->label.Get() == label) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found duplicate label for database '%s:%s'",
                    label.c_str(), handle);
            invalid = true;
        }
    }
    if (invalid) {
        if (!startup) return RC_INVALID_SETTING;
        // A definition marked for deletion goes all the same.
        if (!markedForDeletion) profile->configState = PCS_CORRUPT;
    }
    if (!startup) {
        // Settings come before the registry. If storing fails, the registry is untouched and the
        // unique_ptr frees the profile.
        int stored = StoreNewDefinition(node, label.c_str(), handle);
        if (stored != RC_SUCCESS) return stored;
        *holder = nullptr;  // the settings tree owns the node now
    }

    // From here on the registry owns the profile. It is linked in at the head, so walks meet the
    // newest database first.
    Profile* registered = profile.release();
    registered->next = State().registry;
    State().registry = registered;
    // The start-up path ends here: it neither creates the directories nor loads the database,
    // whatever its state.
    if (startup) {
        // Deleted by the database task, once registered, without a load.
        if (markedForDeletion) Profile_Fini(registered);
        return RC_SUCCESS;
    }
    for (const std::string* path : {&registered->mainPath, &registered->videoPath}) {
        // Durably: the files made durable in them would vanish with them.
        if (MgxDir_CreatePathDurably(path->c_str())) continue;
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to create directory '%s:%s'", label.c_str(),
                path->c_str());
        // The committed definition stays: it is registered at the next start.
        RemoveFromRegistry_nolock(registered);
        // Deleted after it has been unlinked, or the registry would keep a dangling pointer. The
        // journal entry above comes first because path points into this profile.
        delete registered;
        return RC_INVALID_SETTING;
    }
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Added database '%s:%s'", label.c_str(), handle);
    // A disabled database is complete at this point. For an enabled one the caller gets the result
    // of the load, and an error from it does not undo the add: the definition is stored and the
    // profile registered.
    return registered->configState == PCS_ENABLE ? Profile_Load(registered, false) : RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Updating
// ---------------------------------------------------------------------------

int DatabaseManager::UpdateDatabase(CfgNode** holder) {
    // The posted node replaces the stored one as a whole. What the browser may not change, or saw
    // only in altered form, is therefore put right in the posted node first: the state, the status
    // annotations and the masked secrets. Until the attach succeeds the caller keeps the node
    // through *holder.
    CfgNode* posted = holder ? *holder : nullptr;
    if (!posted) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database handle");
        return RC_INVALID_ARGUMENT;
    }
    const std::string handleText = posted->Name();
    const char* handle = handleText.c_str();
    // The manager lock is taken before the tree lock, as in the other methods here that need both.
    // The opposite order in one place could leave two threads waiting for each other.
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find list element for database '%s'", handle);
        return RC_NOT_FOUND;
    }
    // A copy, because the label in the profile is replaced near the end while this text is still
    // needed for the comparison and the messages.
    const std::string oldLabel = profile->label.Get();
    const char* label = oldLabel.c_str();
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_INVALID_SETTING;
    ScopedTreeLock tree(root);
    CfgNode* databases = root->FindChild(kDatabasesNode);
    if (!databases) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find root node for database '%s:%s'", label,
                handle);
        return RC_INVALID_SETTING;
    }
    CfgNode* stored = databases->FindChild(handleText);
    if (!stored) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find original node for database '%s:%s'",
                label, handle);
        return RC_INVALID_SETTING;
    }
    std::string storedState, postedState;
    stored->GetChildValue(storedState, kDatabaseStateKey, "");
    posted->GetChildValue(postedState, kDatabaseStateKey, "");
    if (storedState.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get original node 'state' for database '%s:%s'",
                label, handle);
        return RC_INVALID_SETTING;
    }
    if (postedState.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get new node 'state' for database '%s:%s'",
                label, handle);
        return RC_INVALID_SETTING;
    }
    // The state changes only by loading and unloading; the browser's copy
    // shows a corrupt database as "corrupt", which an update clears.
    uint32_t configState = profile->configState;
    // The new state waits in a local and reaches the profile after the attach, so a refused update
    // changes nothing in it. Stored "enable" with posted "corrupt" puts "enable" back into the
    // post and clears the corrupt mark; stored "disable" with posted "enable" is refused.
    if (storedState != postedState) {
        if (postedState != "corrupt") {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found mismatched node 'state' for database '%s:%s'",
                    label, handle);
            return RC_INVALID_SETTING;
        }
        if (!posted->SetChildValue(kDatabaseStateKey, storedState.c_str())) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to reset node 'state=%s' for database '%s:%s'",
                    storedState.c_str(), label, handle);
            return RC_INVALID_SETTING;
        }
        if (storedState == "enable") configState = PCS_ENABLE;
        if (storedState == "disable") configState = PCS_DISABLE;
    }
    RemoveAnnotations(posted);

    std::string newLabel;
    posted->GetChildValue(newLabel, kDatabaseLabelKey, "");
    if (newLabel.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get new node 'label' for database '%s:%s'",
                label, handle);
        return RC_INVALID_SETTING;
    }
    if (newLabel.size() > kDatabaseLabelMaxLength) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Invalid label length 'label=%s' for database '%s:%s'",
                newLabel.c_str(), label, handle);
        return RC_INVALID_SETTING;
    }
    // The label's own profile is left out of the search, and an unchanged label is not searched
    // for at all.
    if (newLabel != oldLabel && IsLabelTaken_nolock(newLabel, profile)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found duplicate label for database '%s:%s'",
                newLabel.c_str(), handle);
        return RC_INVALID_SETTING;
    }

    CfgNode* newFrequency = posted->FindPath(kDatabaseFrequencyPath, false);
    if (!newFrequency) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to get new node 'log.processing.frequency' for database '%s:%s'", label,
                handle);
        return RC_INVALID_SETTING;
    }
    CfgNode* oldFrequency = stored->FindPath(kDatabaseFrequencyPath, false);
    // Has to be worked out before the attach, which takes the stored node away. A stored
    // definition without a frequency counts as unchanged.
    const bool frequencyChanged = oldFrequency && !oldFrequency->IsEqualNode(newFrequency);

    CfgNode* newExpiration = posted->FindPath(kDatabaseExpirationPath, false);
    if (!newExpiration) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed locating newly-updated database 'expiration' node (%s:%s)", label, handle);
        return RC_INVALID_SETTING;
    }
    CfgNode* oldExpiration = stored->FindPath(kDatabaseExpirationPath, false);
    // The event is renewed if the expiration differs or none was stored; an equal one leaves the
    // schedule alone.
    if (!oldExpiration || !oldExpiration->IsEqualNode(newExpiration)) {
        CfgNode* keep = newExpiration->FindChild("keep");
        CfgNode* frequency = newExpiration->FindChild("frequency");
        if (!keep) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed finding 'expiration.keep' node for database '%s:%s'", label, handle);
            return RC_INVALID_SETTING;
        }
        if (!frequency) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed finding 'expiration.frequency' node for database '%s:%s'", label, handle);
            return RC_INVALID_SETTING;
        }
        if (!AddExpiryEvent(handle, keep, frequency)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Failed updating 'expire_database' scheduled event (days:%s) '%s:%s'",
                    keep->Value().c_str(), label, handle);
            return RC_INVALID_SETTING;
        }
    }
    // Placed between the checks and the attach for two reasons: it reads the stored node, which is
    // gone afterwards, and the mask text must not reach the committed settings in place of the
    // real secrets.
    if (!RestoreMaskedSecrets(posted, stored)) return RC_OUT_OF_MEMORY;
    if (!databases->AttachNode(posted)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to modify node for database '%s:%s'", label,
                handle);
        return RC_INVALID_SETTING;
    }
    *holder = nullptr;  // the settings tree owns the node now; `stored` is gone
    // A failed commit is journalled and the update carries on, because the tree in memory already
    // holds the new definition and the profile has to agree with it.
    if (!databases->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for database '%s:%s'", label,
                handle);
    try {
        profile->label.Set(newLabel);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to allocate label for database '%s:%s'", label,
                handle);
        return RC_OUT_OF_MEMORY;
    }
    profile->configState = configState;
    // Runs after the attach, so a reader that looks up its frequency in the settings finds the new
    // one.
    if (frequencyChanged)
        for (LogReader* reader = State().logSources; reader; reader = reader->next)
            if (reader->database == profile && reader->runState == 2 && reader->kind != TK_MG_LINK)
                LogReader::OnDatabaseFrequencyChanged(reader);
    TouchDatabasesVersion(profile);
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Updated database '%s:%s'", profile->label.Get().c_str(),
            handle);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Deleting and copying
// ---------------------------------------------------------------------------

int DatabaseManager::DeleteDatabase(const char* handle) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "No database handle provided");
        return RC_INVALID_ARGUMENT;
    }
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    // A move owns the database until it ends: its trees must not be
    // deleted from under the copy.
    const uint32_t state = profile->runState;
    // The other states are left to Profile_Fini; the three of a move are refused before anything
    // is changed, the label included.
    if (state == PRS_CALCULATING_SIZE || state == PRS_MOVING || state == PRS_MOVED)
        return RC_WRONG_STATE;
    try {
        // The handle takes the place of the label so that the old label is free for a new database
        // while this one is still registered. If that fails the deletion goes on, merely with the
        // label still taken.
        profile->label.Set(profile->handle);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to modify label for database '%s:%s'",
                profile->label.Get().c_str(), handle);
    }
    const int result = Profile_Fini(profile);
    // RC_DISABLED from Profile_Fini is no failure for someone who asked for the deletion, so it is
    // reported as success.
    return result == RC_DISABLED ? RC_SUCCESS : result;
}

int DatabaseManager::CloneDatabase(const char* handle, CfgNode** out) {
    if (!out) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database parameter");
        return RC_INVALID_ARGUMENT;
    }
    *out = nullptr;
    DatabaseManagerLock lock;
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock tree(root);
    CfgNode* databases = root ? root->FindChild(kDatabasesNode) : nullptr;
    if (!databases) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find database root node");
        return RC_INVALID_SETTING;
    }
    // Without a handle the whole "databases" node is copied. The copy gets no status nodes, and
    // secrets are not masked in it.
    CfgNode* source = handle ? databases->FindChild(handle) : databases;
    if (!source) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find node for database '%s'", handle);
        return RC_INVALID_SETTING;
    }
    *out = source->CloneNodeIntoTree(nullptr, nullptr);
    if (!*out) JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to clone database tree");
    return RC_SUCCESS;
}

// Builds the browser's view: a copy of the settings, annotated from the registry and then masked.
// After the first line *out is null on each failure, so the caller never receives a half-annotated
// tree.
int DatabaseManager::CloneDatabasesNodeWithStatus(const char* path, uint64_t since, CfgNode** out) {
    if (!out) return RC_INVALID_ARGUMENT;
    *out = nullptr;
    if (!path) return RC_INVALID_ARGUMENT;
    DatabaseManagerLock lock;
    if (!State().registry) return RC_NOT_FOUND;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return RC_NOT_FOUND;
    ScopedTreeLock tree(root);
    CfgNode* node = root->FindPath(path, false);
    if (!node) return RC_NOT_FOUND;
    // The annotations go into this copy and leave the settings tree as it is. The unique_ptr frees
    // it on the error returns in the loop.
    std::unique_ptr<CfgNode> copy(node->CloneNodeIntoTree(nullptr, nullptr));
    if (!copy) return RC_OUT_OF_MEMORY;
    for (Profile* p = State().registry; p; p = p->next) {
        CfgNode* child = copy->FindChild(p->handle);
        // Each registered database must have its node directly below the path. One that is missing
        // fails the whole call, so the path has to lead to the node that holds the databases.
        if (!child) return RC_INVALID_SETTING;
        // Skipped if neither the profile nor its node is newer than `since`: with 5, versions 4
        // and 5 are skipped, while a profile at 6 is annotated. A skipped database stays in the
        // copy, just without status and reason.
        if (since >= p->changeVersion && since >= child->GetVersion()) continue;
        bool ok = true;
        // The state is overridden besides the status, since the stored settings may still say
        // "enable". UpdateDatabase recognises this "corrupt" in a post and puts the stored state
        // back.
        if (p->configState == PCS_CORRUPT)
            ok = child->AddNode(kDatabaseStateKey, "corrupt") &&
                 child->AddNode(kDatabaseStatusKey, "corrupt");
        else
            ok = child->AddNode(kDatabaseStatusKey, ProfileRunStateWord(p->runState)) != nullptr;
        if (!ok || !child->AddNode(kDatabaseReasonKey, DatabaseReasonWord(p->reason)))
            return RC_OUT_OF_MEMORY;
    }
    // Masking covers the whole copy, the skipped databases included, and comes last so that
    // nothing leaves the method before it.
    MaskSecrets(copy.get());
    *out = copy.release();
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Optimisation
// ---------------------------------------------------------------------------

namespace {

int StartProgressHook(const char* handle, const ProfileContext* rebuilt) {
    return DatabaseManager::StartOptimizeProgress(handle, rebuilt);
}
int AdvanceProgressHook(const char* handle, int64_t steps, uint32_t subSteps) {
    return DatabaseManager::AdvanceOptimizeProgress(handle, steps, subSteps);
}

}  // namespace

// The functions are matched to the fields by position, so their order must follow that of
// DBOptHooks. The last two let the optimiser report progress by handle, without a pointer to a
// registered profile.
DBOptHooks OptimizerHooks() {
    return DBOptHooks{Profile_GetDBInfo_WithoutLoadingDB, Profile_CloseProfileContext,
                      StartProgressHook, AdvanceProgressHook};
}

// Works in three stages: ask for the unload, wait until the database can be claimed, then optimise
// a copy of the profile and bring the database back to where it was. The manager lock is released
// between them, so the profile is looked up by handle again each time; it may have been deleted
// meanwhile, which ends the call with RC_NOT_FOUND.
int DatabaseManager::OptimizeDatabase(const char* handle, uint32_t reason) {
    if (!handle) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to get database handle");
        return RC_INVALID_ARGUMENT;
    }
    DBOpt optimizer(OptimizerHooks());
    // Remembers the state at the time of the request, because the wait and the optimisation
    // overwrite it and the end has to know whether to load again.
    uint32_t before = PRS_UNLOADED;
    {
        DatabaseManagerLock lock;
        Profile* profile = FindProfile_nolock(handle);
        if (!profile) return RC_NOT_FOUND;
        before = profile->runState;
        // Another optimisation or a move owns the database: waiting for it
        // to be unloaded would never end.
        if (before == PRS_OPTIMIZING || before == PRS_MOVING || before == PRS_MOVED ||
            before == PRS_CALCULATING_SIZE)
            return RC_WRONG_STATE;
        // A database that is unloaded, or on its way there, needs no second request. The loop
        // below waits for the outcome.
        if (before != PRS_UNLOADED && before != PRS_UNLOADING) UnloadProfile_nolock(profile, reason);
    }
    // The lock is taken anew in each round and dropped before the sleep. Held throughout, it would
    // block every other user of the manager, including an unload that needs it to finish.
    for (;;) {
        {
            DatabaseManagerLock lock;
            Profile* profile = FindProfile_nolock(handle);
            if (!profile) return RC_NOT_FOUND;
            // Without a context: unloaded, or left so by an optimisation or
            // a move.
            const uint32_t state = profile->runState;
            // Test and claim happen under one lock: of two waiting callers the first sets
            // PRS_OPTIMIZING, and the second no longer finds an accepted state.
            if (state == PRS_UNLOADED || state == PRS_OPTIMIZED || state == PRS_MOVED) {
                profile->runState = PRS_OPTIMIZING;
                TouchDatabasesVersion(profile);
                if (optimizer.CopyProfile(profile) != RC_SUCCESS) {
                    // The claim is taken back if the copy fails, or the database would stay
                    // "optimizing" with nobody working on it.
                    profile->runState = state;
                    return RC_OUT_OF_MEMORY;
                }
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kOptimizeUnloadPollMilliseconds));
    }
    // Runs without the manager lock, which the progress hooks take themselves. What keeps the
    // database reserved meanwhile is its PRS_OPTIMIZING state, not a lock.
    const ResultCode result = optimizer.StartDBOptimization();
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    // This one result says that the files themselves are damaged. The database is then left
    // unloaded and marked corrupt, and no load is tried.
    if (result == RC_FILE_FORMAT) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Database get corrupted during optimization");
        profile->configState = PCS_CORRUPT;
        profile->runState = PRS_UNLOADED;
    } else {
        // A refused or rolled-back run left the files as they were: the
        // database is whole and goes back to where it was.
        if (result != RC_SUCCESS)
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Database optimization of '%s:%s' did not run to its end (%d); its files are "
                    "unchanged",
                    profile->label.Get().c_str(), handle, int(result));
        // An interim state, replaced below according to `before`: a database that was unloading
        // ends as unloaded, and one that was loading is loaded again.
        profile->runState = PRS_OPTIMIZED;
        // A load or an unload still running when the optimisation was asked
        // counts as where it was heading: left "optimized", the database
        // would refuse every later move and never load again.
        if (before == PRS_UNLOADED || before == PRS_UNLOADING)
            profile->runState = PRS_UNLOADED;
        else if (before == PRS_LOADED || before == PRS_LOADING)
            Profile_Load(profile, true);
        else
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Database state is invalid");
    }
    TouchDatabasesVersion(profile);
    // Also returned after a run that was rolled back or found damage; the optimiser's own result
    // shows in the journal and in the profile's states.
    return RC_SUCCESS;
}

// Resets the counters and sets the totals for one run, from the sizes of the rebuilt context. It
// must come before AdvanceOptimizeProgress, which adds to what it finds.
int DatabaseManager::StartOptimizeProgress(const char* handle, const ProfileContext* rebuilt) {
    if (!handle || !rebuilt) return RC_NOT_FOUND;
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    const uint64_t hours = rebuilt->mainHours.size() + rebuilt->videoHours.size();
    const uint64_t dataSets = rebuilt->singleDataSets.size() + rebuilt->multiDataSets.size();
    profile->optimizeStartTime = GlobalContext::GetMasterClock();
    profile->optimizeStepsDone = 0;
    profile->optimizeSubStepsDone = 0;
    profile->optimizeSubStepTotal = uint32_t(hours);
    // With 24 main and 8 video hours, 3 single and 2 multi data sets, this gives 32 * 5 * 2 = 320
    // steps and 32 sub-steps. Without hours or data sets the step total is 0, which code that
    // computes a percentage has to expect.
    profile->optimizeStepTotal = int64_t(hours * dataSets * 2);
    return RC_SUCCESS;
}

int DatabaseManager::AdvanceOptimizeProgress(const char* handle, int64_t steps, uint32_t subSteps) {
    if (!handle) return RC_NOT_FOUND;
    DatabaseManagerLock lock;
    Profile* profile = FindProfile_nolock(handle);
    if (!profile) return RC_NOT_FOUND;
    // Steps are an increment, sub-steps a position: calls with (5, 1) and then (5, 2) leave 10
    // steps and sub-step 2.
    profile->optimizeStepsDone += steps;
    profile->optimizeSubStepsDone = subSteps;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Settings helpers
// ---------------------------------------------------------------------------

int CompareChildValues(CfgNode* a, CfgNode* b, const char* path) {
    // A null node is treated like one without the path. A missing value sorts before an existing
    // one, even an empty one, and two missing values are equal. Values are compared as text, so
    // "10" comes before "9".
    CfgNode* first = a ? a->FindPath(path, false) : nullptr;
    CfgNode* second = b ? b->FindPath(path, false) : nullptr;
    if (!first && !second) return 0;
    if (!first) return -1;
    if (!second) return 1;
    const int order = first->Value().compare(second->Value());
    // std::string::compare promises just the sign, so the result is brought to -1, 0 or 1 for
    // callers that test for these values.
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The default is written if the source or its node is missing. A node that exists with an empty
// value is copied as empty and does not fall back to the default.
bool CopyChildValue(CfgNode* target, CfgNode* source, const char* path, const char* def) {
    CfgNode* child = source ? source->FindPath(path, false) : nullptr;
    return target->SetChildValue(path, child ? child->Value().c_str() : def);
}

bool GetNodeValueOrDefault(const CfgNode* node, bool def) {
    // On failure def is returned rather than value, so the result does not depend on what a failed
    // read leaves in the variable.
    bool value = def;
    return node && node->GetNodeValue(value) ? value : def;
}
