// Profile and ProfileContext: records, states, locks and options.
#include "logdb/mg_profile_context.h"

#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "core/mg_file.h"
#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_utility.h"
#include "logdb/mg_counters_cache.h"
#include "logdb/mg_dataset.h"
#include "settings/mg_cfg_node.h"

namespace {

// Indexed directly by ProfileRunState, so the order must follow the enum: PRS_UNLOADING is 3 and
// gets "unloading". A new state needs its word at the same position.
const char* const kRunStateWords[] = {
    "unloaded", "loading", "loaded",    "unloading", "deleting",
    "optimizing", "optimized", "moving", "moved",     "calculatingsize",
};

// Indexed by ProfileConfigState in the same way: PCS_CORRUPT is 2 and gives "corrupt".
const char* const kConfigStateWords[] = {"disable", "enable", "corrupt", "delete"};

// The position in this list is the number kept in logOrderingMethod, so reordering or inserting
// entries changes what each stored number means. For example,
// "numeric_pre_ext_fixed_date_yyyymmddhhmmss" is 6.
const char* const kLogOrderingMethods[] = {
    "numeric_pre_ext",
    "numeric_pre_ext_mg_default_aaammddhhmmss",
    "numeric_pre_ext_mg_default_aaammddhhmmss_ignore_ip",
    "numeric_pre_ext_fixed_julian_yyyyjjjhhmmss",
    "numeric_pre_ext_fixed_julian_yyjjjhhmmss",
    "numeric_pre_ext_fixed_julian_jjjhhmmss",
    "numeric_pre_ext_fixed_date_yyyymmddhhmmss",
    "numeric_pre_ext_fixed_date_yymmddhhmmss",
    "numeric_pre_ext_fixed_date_mmddhhmmss",
    "complete_string_filename_only",
    "complete_string_filename_with_path",
};

// Takes the pointer by reference so that the member itself becomes null. Deleting null does
// nothing, so a lock that CreateLocks never made may be passed too.
void DestroyLock(Mutex*& lock) {
    delete lock;
    lock = nullptr;
}

}  // namespace

const char* ProfileRunStateWord(uint32_t runState) {
    // The index is unsigned, so this one comparison covers every value outside the table: 9 gives
    // "calculatingsize", 10 gives "unknown".
    return runState < std::size(kRunStateWords) ? kRunStateWords[runState] : "unknown";
}

const char* ProfileConfigStateWord(uint32_t configState) {
    // Unlike the run state, an unknown value gives null here, so callers must test the result
    // before using it as text.
    return configState < std::size(kConfigStateWords) ? kConfigStateWords[configState] : nullptr;
}

uint32_t DatabaseTypeFromText(const char* text) {
    if (!text) return DBT_OTHER;
    if (strcmp(text, "v9_1") == 0) return DBT_V9_1;
    if (strcmp(text, "v9_2") == 0) return DBT_V9_2;
    return DBT_OTHER;
}

bool IsValidDatabaseHandle(const char* handle) {
    if (!handle) return false;
    size_t length = 0;
    for (const char* p = handle; *p; ++p, ++length) {
        const char c = *p;
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '_' || c == '-';
        // `length` counts the characters already accepted. A 47-character handle ends with length
        // 47 and passes; a 48th character is met while length is 47 and is refused, so a longer
        // text is not scanned further. As '.' and '/' are not allowed, ".." and nested paths fail
        // as well.
        if (!allowed || length == kDatabaseHandleMaxLength) return false;
    }
    return length > 0;
}

// A result of 0 means either "numeric_pre_ext" or a text that is not in the list; the caller
// cannot tell the two apart.
uint32_t LogOrderingMethodFromText(const char* method) {
    if (!method) return 0;
    for (uint32_t i = 0; i < std::size(kLogOrderingMethods); ++i)
        if (strcmp(method, kLogOrderingMethods[i]) == 0) return i;
    return 0;
}

// ---------------------------------------------------------------------------
// Profile
// ---------------------------------------------------------------------------

Profile::Profile() { memcpy(tag, kProfileTag, sizeof tag); }

Profile::~Profile() {
    if (deletionJob) DestroyDirectoryDeleteJob(&deletionJob);
    tag[0] = '!';
}

// Needs handle and type to be set already. With handle "web1", type DBT_V9_2 and directory
// "D:\data", the root becomes "D:/data/web1/" and the main part "D:/data/web1/main/".
ResultCode Profile::SetDirectories(const char* databaseDirectory) {
    // The handle becomes a directory name below the database root: only a
    // plain name may, never one that climbs out of it or names another tree.
    if (!IsValidDatabaseHandle(handle.c_str())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Invalid handle '%s' for database '%s' (1 to %zu letters, digits, '_' or '-')",
                handle.c_str(), label.Get().c_str(), kDatabaseHandleMaxLength);
        return RC_INVALID_SETTING;
    }
    // An empty directory would put the database at the file-system root.
    if (!databaseDirectory || !*databaseDirectory) return RC_INVALID_SETTING;
    try {
        std::string root = databaseDirectory;
        NormalizePathSeparators(root.data());
        // back() needs a non-empty string, which the check for an empty directory above
        // guarantees.
        if (root.back() != '/') root += '/';
        root += handle;
        root += '/';
        std::string main = root, video = root;
        if (type == DBT_V9_2) {
            main += kMainPartDirectory;
            video += kVideoPartDirectory;
        }
        // All allocation has been done in the locals by now and the swaps cannot throw, so either
        // all three paths change or none does. Pointers that a context took through
        // CopyProfileIdentity do not follow the change.
        rootDirectory.swap(root);
        mainPath.swap(main);
        videoPath.swap(video);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------------------
// Unloads asked for by the log storage
// ---------------------------------------------------------------------------

namespace {
// One listener for the whole process, atomic because it is read on whichever thread requests an
// unload.
std::atomic<DatabaseUnloadRequestListener> g_unloadListener{nullptr};
}  // namespace

void SetDatabaseUnloadRequestListener(DatabaseUnloadRequestListener listener) {
    g_unloadListener.store(listener);
}

void RequestDatabaseUnload(ProfileContext* context, uint32_t reason) {
    // Zero is refused as a reason because unloadRequest uses 0 for "nothing pending".
    if (!context || !context->owner || reason == 0) return;
    uint32_t none = 0;
    // Swaps the reason in only while the field is still 0. If reason 5 is pending and 9 arrives, 5
    // stays and the second call returns here, without a journal line or a call to the listener.
    if (!context->owner->unloadRequest.compare_exchange_strong(none, reason)) return;
    JOURNAL(JL_ALW, JS_WARN, JC_DATAB, "Unload of database '%s:%s' requested (%u)",
            context->Label().c_str(), context->handle, reason);
    // Loaded once into a local, so the pointer tested is the pointer called even if the listener
    // is replaced in between.
    if (DatabaseUnloadRequestListener listener = g_unloadListener.load()) listener(context->owner);
}

// Reading and clearing are one atomic step, so two threads cannot both take the same request.
// After that the field is 0 again and the next failure can record a new one.
uint32_t TakeDatabaseUnloadRequest(Profile* profile) {
    return profile ? profile->unloadRequest.exchange(0) : 0;
}

// ---------------------------------------------------------------------------
// ProfileContext
// ---------------------------------------------------------------------------

ProfileContext::ProfileContext(Profile* owner_) : owner(owner_) {
    memcpy(tag, kProfileContextTag, sizeof tag);
    // Fields and columns start at -1, not 0, because 0 is a valid position.
    for (int i = 0; i < NF_COUNT; ++i) named.field[i] = -1;
    for (int i = 0; i < NC_COUNT; ++i) named.column[i] = -1;
    // These arrays have no initialiser in the class, so without the memset calls they would start
    // with indeterminate contents. The element types must stay plain data for this to be valid.
    memset(searchEngines, 0, sizeof searchEngines);
    memset(mimeTypes, 0, sizeof mimeTypes);
    memset(steps, 0, sizeof steps);
    memset(stepRingNodes, 0, sizeof stepRingNodes);
    memset(stepRings, 0, sizeof stepRings);
    memset(stringBagFields, 0, sizeof stringBagFields);
    for (uint32_t i = 0; i < kCategoryTableSize; ++i) categoryTable[i] = uint8_t(i);
}

ProfileContext::~ProfileContext() {
    // The counters cache drops this database first, while the datasets and locks still exist.
    CountersCacheDropDatabase(this);
    for (DataSet* dataSet : singleDataSets) FreeDataSet(dataSet);
    for (DataSet* dataSet : multiDataSets) FreeDataSet(dataSet);
    // Any of these may still be null when CreateLocks failed part way or was not called.
    DestroyLock(workList);
    DestroyLock(reduceDatabase);
    DestroyLock(ltcProfileAccess);
    DestroyLock(ltcProfileModify);
    DestroyLock(logReadersDat);
    tag[0] = '!';
}

// Returns a string by value, so Label().c_str() lasts only to the end of the full expression: fine
// as a call argument, dangling if kept in a pointer.
std::string ProfileContext::Label() const {
    return owner ? owner->label.Get() : "";
}

// Stores pointers into the owner's strings, not copies. Call it after SetDirectories, and again if
// the handle or a path changes, since a changed string may move its text. Unlike Label, it needs a
// non-null owner.
void ProfileContext::CopyProfileIdentity() {
    databaseType = owner->type;
    handle = owner->handle.c_str();
    rootDirectory = owner->rootDirectory.c_str();
    mainPath = owner->mainPath.c_str();
    videoPath = owner->videoPath.c_str();
}

// Stops at the first failure and leaves the earlier locks in place for the destructor. If the
// third fails, ltcProfileModify and ltcProfileAccess exist and the other three stay null. Call it
// once per context, because the slots are overwritten without freeing what they hold.
ResultCode ProfileContext::CreateLocks() {
    struct LockSlot {
        Mutex** lock;
        const char* name;
    };
    const LockSlot slots[] = {
        {&ltcProfileModify, "ltcProfileModify"}, {&ltcProfileAccess, "ltcProfileAccess"},
        {&reduceDatabase, "ReduceDatabase"},     {&workList, "WorkList"},
        {&logReadersDat, "LogReadersDat"},
    };
    for (const LockSlot& slot : slots) {
        Mutex* lock = new (std::nothrow) Mutex;
        if (!lock || !lock->IsValid()) {
            // This lock has not reached its slot yet, so the destructor would not find it; it must
            // be freed here.
            delete lock;
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to create %s CritSec for database '%s'",
                    slot.name, Label().c_str());
            return RC_OUT_OF_MEMORY;
        }
        *slot.lock = lock;
    }
    return RC_SUCCESS;
}

// `step` is not range-checked. After true, the caller holds the lock and must give it back through
// UnlockStep or UnlockUnusedStep; after false, it must call neither.
bool ProfileContext::TryLockStep(uint32_t step) { return stepLocks[step].TryLock(); }

void ProfileContext::LockStep(uint32_t step) { stepLocks[step].Lock(); }

namespace {
// Shared by all contexts; the observer learns which one from its first argument.
std::atomic<ProfileContext::StepReleaseObserver> g_stepReleaseObserver{nullptr};
}  // namespace

void ProfileContext::SetStepReleaseObserver(StepReleaseObserver observer) {
    g_stepReleaseObserver.store(observer);
}

void ProfileContext::UnlockStep(uint32_t step) {
    // Released before the observer runs, so that a task it wakes can take the step at once instead
    // of finding it held. The context must stay alive until the observer returns.
    stepLocks[step].Unlock();
    if (StepReleaseObserver observer = g_stepReleaseObserver.load(std::memory_order_relaxed))
        observer(this, step);
}

void ProfileContext::UnlockUnusedStep(uint32_t step) { stepLocks[step].Unlock(); }

// ---------------------------------------------------------------------------
// Options
// ---------------------------------------------------------------------------

void ReadDatabaseOptions(ProfileContext* context, CfgNode* database) {
    // Read through a local because GetChildValue fills a bool, while the context keeps the switch
    // as a uint8_t.
    bool merge = false;
    database->GetChildValue(merge, kMergeCategoryPath, false);
    context->mergeCategories = merge;
    std::string text;
    database->GetChildValue(text, kLogOrderingMethodPath, "");
    context->logOrderingMethod = LogOrderingMethodFromText(text.c_str());
    database->GetChildValue(text, kReportTypePath, "");
    context->roamlet = text == kRoamletType;
    database->GetChildValue(text, kUsernameFormatPath, "");
    if (text == "domain")
        context->usernameFormat = UNF_DOMAIN;
    else if (text == "ldap")
        context->usernameFormat = UNF_LDAP;
    else
        context->usernameFormat = UNF_LOGIN;
}

// The field table must be filled first, since the user-index field is looked up in it. When the
// node is missing, the function returns before changing the context.
ResultCode ReadStatisticsOptions(ProfileContext* context, CfgNode* database) {
    CfgNode* options = database->FindPath(kStatisticsOptionsPath, false);
    if (!options) return RC_INVALID_SETTING;
    int64_t seconds = 0;
    options->GetChildValue(seconds, "session_timeout", kDefaultDatabaseSessionTimeout);
    // Zero and negative values fall back to 420, while 1 is kept.
    context->sessionTimeout = seconds < 1 ? kDefaultDatabaseSessionTimeout : seconds;
    options->GetChildValue(seconds, "session_last_page_time", int64_t(0));
    // Here 0 is a valid setting, so negative values become 0 instead of a default.
    context->sessionLastPageTime = seconds < 0 ? 0 : seconds;
    bool on = false;
    options->GetChildValue(on, "use_pvc", true);
    context->usePageViewCache = on;
    options->GetChildValue(on, "count_denied_page_views", false);
    context->countDeniedPageViews = on;
    options->GetChildValue(on, "filter_auth_requests", true);
    context->filterAuthRequests = on;
    options->GetChildValue(on, "save_detail_data", true);
    context->saveDetailData = on;
    std::string field;
    options->GetChildValue(field, "user_index_id_field", "");
    // An empty name skips the lookup. A configured name that is not in the field table also gives
    // a negative index and falls through to cs_username, then c_ip.
    int32_t index = field.empty() ? -1 : FindDatabaseField(context, field.c_str());
    if (index < 0) index = FindDatabaseField(context, "cs_username");
    if (index < 0) index = FindDatabaseField(context, "c_ip");
    context->userIndexField = index;
    return RC_SUCCESS;
}

void ReadPersistHandlesOption(ProfileContext* context, CfgNode* database) {
    bool persist = true;
    database->GetRoot()->GetChildValue(persist, kPersistHandlesDefaultPath, true);
    // `persist` already holds the global value, so a database without its own node keeps it; with
    // global true and own false, the result is false.
    if (CfgNode* own = database->FindPath(kPersistHandlesPath, false)) own->GetNodeValue(persist);
    context->persistDataSetFileHandles = persist;
}

// The options are stored before "frequency" is checked, so a failure there leaves the context with
// the new wait and browse times.
ResultCode ReadLogProcessingOptions(ProfileContext* context, CfgNode* database) {
    CfgNode* processing = database->FindPath(kLogProcessingPath, false);
    if (!processing) return RC_INVALID_SETTING;
    int64_t seconds = 0;
    processing->GetChildValue(seconds, "pvc_max_wait_time", kDefaultPvcMaxWaitTime);
    context->pvcMaxWaitTime = seconds < 1 ? kDefaultPvcMaxWaitTime : seconds;
    processing->GetChildValue(seconds, "default_browse_time_per_pv", kDefaultBrowseTimePerPageView);
    context->defaultBrowseTimePerPageView = seconds;
    // Only the presence of the node is tested; its value is not read here.
    if (!processing->FindChild("frequency")) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Failed to obtain node 'log.processing.frequency' for database '%s:%s'",
                context->Label().c_str(), context->handle);
        return RC_INVALID_SETTING;
    }
    return RC_SUCCESS;
}
