// The database move job: validation of a request, the space check, the
// copy, the settings switch and its revert, the deletes; and the registry of
// running moves. The database manager's steps are in
// mg_db_move_database_steps.cpp.
#include "ingest/mg_db_move_database.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/mg_file.h"
#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

namespace {

std::atomic<MoveTestHook> g_testHook{nullptr};

void AtTestPoint(MoveDatabase* job, MoveTestPoint point, const char* path) {
    if (MoveTestHook hook = g_testHook.load()) hook(job, point, path);
}

// Copies text into a job field; false when it does not fit.
bool CopyField(char (&field)[kMoveDatabaseTextSize], const char* text) {
    return MgxString_Copy(field, sizeof field, text);
}

// A root as the job keeps it: "\" turned into "/", final slashes dropped
// (a root of "/" alone stays).
void NormalizeRoot(char* root) {
    NormalizePathSeparators(root);
    for (size_t n = strlen(root); n > 1 && root[n - 1] == '/'; --n) root[n - 1] = '\0';
}

// The path with "." and empty components dropped and ".." taken back, so
// that two spellings of one place compare equal.
std::string LexicalPath(const char* path) {
    std::string out = path[0] == '/' ? "/" : "";
    const char* p = path;
    while (*p) {
        while (*p == '/') ++p;
        const char* end = p;
        while (*end && *end != '/') ++end;
        const std::string part(p, end);
        p = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            size_t slash = out.find_last_of('/', out.size() > 1 ? out.size() - 2 : 0);
            if (out.size() > 1) out.erase(slash == std::string::npos ? 0 : slash + 1);
            continue;
        }
        out += part;
        out += '/';
    }
    return out;
}

bool IsDirectoryNoLink(const char* path) {
    bool directory = false, link = false;
    return MgxFile_Lstat(path, nullptr, nullptr, &directory, &link) && directory && !link;
}

// databases.<handle>.database.options.database_directory, or null. The
// caller holds the settings-tree lock.
CfgNode* DirectoryNode(const char* handle) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return nullptr;
    CfgNode* database = root->FindChildPath({"databases", handle});
    return database ? database->FindPath(kDatabaseDirectoryPath, false) : nullptr;
}

[[noreturn]] void Refuse(const char* text) { throw MoveDatabaseException(text); }

}  // namespace

void MoveDatabase_SetTestHook(MoveTestHook hook) { g_testHook.store(hook); }

// ---------------------------------------------------------------------------
// The job
// ---------------------------------------------------------------------------

MoveDatabase::MoveDatabase() {
    sourceRoot[0] = destinationRoot[0] = database[0] = '\0';
    sourceDatabasePath[0] = destinationDatabasePath[0] = '\0';
}

MoveDatabase::MoveDatabase(const char* source, const char* destination, const char* handle)
    : MoveDatabase() {
    // The texts come from a web request: each must fit its field whole.
    if (!source || !destination || !handle || !CopyField(sourceRoot, source) ||
        !CopyField(destinationRoot, destination) || !CopyField(database, handle)) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database - a path or the database name is missing or longer than %zu "
                "characters",
                kMoveDatabaseTextSize - 1);
        Refuse(kMoveInvalidPaths);
    }
    NormalizeRoot(sourceRoot);
    NormalizeRoot(destinationRoot);
    // Both roots must be there: a move into a root that does not exist is a
    // mistyped path, not a request to make one.
    if (!MgxFile_Exists(sourceRoot) || !MgxFile_Exists(destinationRoot)) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database-source %s and destination %s paths are invalid", sourceRoot,
                destinationRoot);
        Refuse(kMoveInvalidPaths);
    }
    if (MgxString_Snprintf(sourceDatabasePath, sizeof sourceDatabasePath, "%s/%s", sourceRoot,
                           database) < 0 ||
        MgxString_Snprintf(destinationDatabasePath, sizeof destinationDatabasePath, "%s/%s",
                           destinationRoot, database) < 0) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database - the database path is longer than %zu characters",
                kMoveDatabaseTextSize - 1);
        Refuse(kMoveInvalidPaths);
    }
    // The handle becomes a directory name below both roots; the source is
    // where the settings keep the database, never what the request says.
    std::string stored;
    if (IsValidDatabaseHandle(database)) {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        if (CfgNode* node = DirectoryNode(database)) node->GetNodeValue(stored);
    }
    if (stored.empty()) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database - Invalid database directory %s",
                sourceDatabasePath);
        Refuse(kMoveInvalidDatabaseDirectory);
    }
    if (LexicalPath(stored.c_str()) != LexicalPath(sourceRoot)) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database - source %s is not the directory of database %s (%s)", sourceRoot,
                database, stored.c_str());
        Refuse(kMoveInvalidPaths);
    }
    if (!IsDirectoryNoLink(sourceDatabasePath)) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database - Invalid database directory %s",
                sourceDatabasePath);
        Refuse(kMoveInvalidDatabaseDirectory);
    }
    if (MgxFile_Exists(destinationDatabasePath)) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database - Destination database folder already exists %s",
                destinationDatabasePath);
        Refuse(kMoveDestinationExists);
    }
    const std::string from = LexicalPath(sourceDatabasePath);
    if (LexicalPath(destinationDatabasePath).compare(0, from.size(), from) == 0) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database - destination %s lies inside the database directory %s",
                destinationRoot, sourceDatabasePath);
        Refuse(kMoveInvalidPaths);
    }
}

MoveDatabase::~MoveDatabase() = default;

bool MoveDatabase::HasEnoughSpace() {
    const int64_t size = GetDirectorySize(sourceDatabasePath, &cancelled);
    if (cancelled.load()) return false;
    // The destination root may not exist yet (it is made with the copy):
    // its nearest existing ancestor lies on the volume it will be made on.
    char volume[kMoveDatabaseTextSize];
    MgxString_Copy(volume, sizeof volume, destinationRoot);
    while (!MgxFile_Exists(volume)) {
        char* slash = strrchr(volume, '/');
        if (!slash) {
            MgxString_Copy(volume, sizeof volume, ".");  // a relative root's first part
            break;
        }
        slash[slash == volume ? 1 : 0] = '\0';  // "/x" leaves "/"
    }
    uint64_t total = 0, available = 0;
    if (!MgxDisk_GetSpace(volume, &total, &available)) return false;
    return double(available) >= kMoveDatabaseSpaceFactor * double(size);
}

bool MoveDatabase::CopyDirectory(const char* from, const char* to) {
    DirIterator* listing = OpenDir(from);
    if (!listing) {
        JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Failed to open directory '%s'", from);
        return false;
    }
    bool copied = true;
    while (const char* name = ReadDir(listing)) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (cancelled.load()) {
            copied = false;
            break;
        }
        char source[kMoveDatabaseTextSize];
        char target[kMoveDatabaseTextSize];
        if (MgxString_Snprintf(source, sizeof source, "%s/%s", from, name) < 0 ||
            MgxString_Snprintf(target, sizeof target, "%s/%s", to, name) < 0) {
            JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Move Database - Path of %s/%s is too long.", from,
                    name);
            copied = false;
            break;
        }
        AtTestPoint(this, MoveTestPoint::Copying, source);
        bool directory = false, link = false;
        if (!MgxFile_Lstat(source, nullptr, nullptr, &directory, &link)) {
            JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Move Database - File %s does not exists.", source);
            copied = false;
            break;
        }
        if (link) {
            // A link is neither followed (it may lead out of the tree) nor
            // dropped (the copy would not be whole): the move stops.
            JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Move Database - Symbolic link %s is not copied.",
                    source);
            copied = false;
            break;
        }
        if (directory) {
            if (!MgxDir_CreatePath(target)) {
                JOURNAL(JL_DEB, JS_INFO, JC_DBMGR,
                        "Move Database - Failed to create %s sub-directory.", target);
                copied = false;
                break;
            }
            if (!CopyDirectory(source, target)) {
                JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Move Database - Failed to copy %s sub-directory.",
                        source);
                copied = false;
                break;
            }
        } else if (!MgxFile_CopySynced(source, target)) {
            JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Move Database - Failed to copy %s file.", source);
            copied = false;
            break;
        }
    }
    CloseDir(listing);
    // The names of the new files reach the disk with their data.
    if (copied && !MgxDir_Sync(to)) {
        JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Move Database - Failed to sync %s directory.", to);
        copied = false;
    }
    return copied;
}

bool MoveDatabase::MoveDB(const char* label) {
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database started on database %s", label);
    // The database directory itself must be new, so that a failure deletes
    // only what this job made.
    if (!MgxDir_CreatePath(destinationRoot) || MgxDir_Make(destinationDatabasePath) != 0) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database - Failed to create %s database directory.",
                destinationDatabasePath);
        return false;
    }
    createdDestination = true;
    bool copied = CopyDirectory(sourceDatabasePath, destinationDatabasePath) &&
                  MgxDir_Sync(destinationRoot);
    if (copied) AtTestPoint(this, MoveTestPoint::Copied, destinationDatabasePath);
    // A cancel that came after the last entry still stops the move here,
    // before the settings change.
    if (!copied || cancelled.load()) {
        if (cancelled.load())
            JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database - Cancelled Move Database on %s", label);
        else
            JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                    "Move Database - Failed to copy database %s to %s directory", label,
                    destinationRoot);
        return false;
    }
    if (!UpdateConfig(destinationRoot)) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database -\tfailed to update config file");
        return false;
    }
    configUpdated = true;
    return true;
}

bool MoveDatabase::UpdateConfig(const char* root) {
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (!settings) return false;
    ScopedTreeLock lock(settings);
    // "databases.<handle>.database.options.database_directory": the handle
    // is a plain name, so the path names exactly that node.
    char path[kMoveDatabaseTextSize + 64];
    if (MgxString_Snprintf(path, sizeof path, "%s.%s.%s", "databases", database,
                           kDatabaseDirectoryPath) < 0)
        return false;
    CfgNode* node = settings->FindPath(path, false);
    if (!node) return false;
    std::string before;
    node->GetNodeValue(before);
    if (!node->SetNodeValue(root)) return false;
    if (node->CommitNode()) return true;
    // Nothing on disk changed: neither may the tree in memory.
    node->SetNodeValue(before.c_str());
    return false;
}

bool MoveDatabase::RevertMoveDatabase() {
    if (UpdateConfig(sourceRoot)) {
        configUpdated = false;
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Move Database - Reverted the changes done to database_directory of %s database",
                database);
        return true;
    }
    JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
            "Move Database - Failed to Revert the changes done to database_directory of %s database",
            database);
    return false;
}

bool MoveDatabase::DeleteSoureDirectory() { return DeleteDirectory(sourceDatabasePath); }

bool MoveDatabase::DeleteDestinationDirectory() {
    if (!createdDestination) return true;
    if (!DeleteDirectory(destinationDatabasePath)) return false;
    createdDestination = false;
    return true;
}

// ---------------------------------------------------------------------------
// The registry of running moves
// ---------------------------------------------------------------------------

namespace {

struct MoveRegistry {
    std::recursive_mutex lock;
    std::map<std::string, MoveDatabase*> jobs;
};

MoveRegistry& Registry() {
    // Never destroyed: maintenance threads may still end after exit began.
    static auto* registry = new MoveRegistry;
    return *registry;
}

}  // namespace

MoveRegistryLock::MoveRegistryLock() { Registry().lock.lock(); }
MoveRegistryLock::~MoveRegistryLock() { Registry().lock.unlock(); }

bool RegisterRunningMove(MoveDatabase* job) {
    if (!job) return false;
    MoveRegistryLock lock;
    if (!Registry().jobs.emplace(job->database, job).second) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR, "Move Database - a move of database %s is already running",
                job->database);
        return false;
    }
    return true;
}

void UnregisterRunningMove(MoveDatabase* job) {
    if (!job) return;
    MoveRegistryLock lock;
    auto& jobs = Registry().jobs;
    auto it = jobs.find(job->database);
    if (it != jobs.end() && it->second == job) jobs.erase(it);
}

MoveDatabase* FindRunningMove(const char* database) {
    if (!database) return nullptr;
    MoveRegistryLock lock;
    auto& jobs = Registry().jobs;
    auto it = jobs.find(database);
    return it == jobs.end() ? nullptr : it->second;
}

bool CancelRunningMove(const char* database) {
    MoveRegistryLock lock;
    MoveDatabase* job = FindRunningMove(database);
    if (!job) return false;
    job->cancelled.store(true);
    UnregisterRunningMove(job);
    return true;
}
