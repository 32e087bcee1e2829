// Commit and recovery of the persisted settings tree.
//
// A directory node is stored as a directory, every other child of a
// directory node (a file node) as "<name>.cfg" holding the node and its
// subtree in the settings text format. A commit saves one trunk (a directory
// node, or a file node whose parent is a directory node or that has none):
//
//   pass 1   every file is written as "<name>.cfg.tmp-vmt", synced, and
//            renamed to "<name>.cfg.new-vmt"; for a directory trunk, files
//            of nodes that are gone are moved to "<name>.cfg.del-vmt"; all
//            of it under the marker "<dir>.tip-vmt" beside the directory;
//   decide   the marker is deleted: from here on the commit is complete;
//   pass 2   the ".del-vmt" files are deleted and every ".new-vmt" file
//            replaces its ".cfg" file.
//
// The start-up recovery (CfgTree::CleanupOrigAndTempAndCurrFilesFromDisk)
// undoes a directory whose marker is present and completes one whose marker
// is gone, so after any crash each directory holds wholly the old or wholly
// the new files. A commit that fails in pass 1 undoes itself before it
// returns; the settings on disk stay the old ones.
//
// Callers hold the settings tree's lock across a commit; the commit reads
// the tree and changes only files and the two file lists below.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class CfgNode;

// Names on disk.
constexpr const char kCfgFileSuffix[] = ".cfg";
constexpr const char kCfgTmpSuffix[] = ".tmp-vmt";  // a file being written
constexpr const char kCfgNewSuffix[] = ".new-vmt";  // a complete new file
constexpr const char kCfgDelSuffix[] = ".del-vmt";  // the file of a removed node
constexpr const char kCfgTipSuffix[] = ".tip-vmt";  // transaction-in-progress marker
constexpr const char kCfgOldSuffix[] = ".old-vmt";  // the backup before the latest
// Length of ".cfg.tmp-vmt" (and of the other two file suffixes): the recovery
// tells temporaries apart by the last this many characters of a name.
constexpr size_t kCfgTempSuffixLength = 12;
// Settings files hold credentials: created readable by the owner only.
constexpr unsigned kCfgFileMode = 0600;

// One entry of the file lists: a ".cfg" path and a mark.
struct CfgFileEntry {
    std::string path;
    bool flag = false;
};

// Sets the entry of path to true, or inserts path with true at its sorted
// place (plain byte order). The list must be sorted by path.
void MarkKnownCfgFile(std::vector<CfgFileEntry>& list, const std::string& path);

// Recovery of one directory and, recursively, its subdirectories: undo mode
// when rollBack is set or "<dir>.tip-vmt" exists, else complete mode. False
// when the directory cannot be listed or a rename fails (the rest is still
// processed).
bool ProcessDir(const std::string& directory, bool rollBack);

// Writes text as the whole content of a new file at path (an existing file
// is deleted first) with kCfgFileMode, checking every write, the fsync and
// the close. A file that could not be written completely is deleted.
enum class CfgWriteResult { Ok, OpenFailed, WriteFailed };
CfgWriteResult WriteCfgFileDurably(const std::string& path, const std::string& text);
// Makes the entries of directory (created, renamed, deleted) durable.
bool SyncCfgDirectory(const std::string& directory);

class CfgCommit {
public:
    // The ".cfg" files known to exist below the settings directory, sorted by
    // path: filled by the reader when it loads the settings tree, kept up to
    // date by the commits into the settings directory. Touched only under
    // the settings tree's lock or during start-up and shutdown.
    static std::vector<CfgFileEntry> sm_knownFiles;
    // The ".cfg" paths written by the running commit into the settings
    // directory; empty between commits.
    static std::vector<CfgFileEntry> sm_committedFiles;
    // Empties both lists (start-up and shutdown of the store).
    static void ClearFileLists();

    // Installs CommitToPath as the commit of CfgNode::CommitNode.
    static void Install();
    static void Uninstall();

    // Finds the trunk that holds node and commits it into targetDirectory
    // (trailing "/" and "\" are ignored). False on any failure; see the file
    // comment for what is left on disk.
    static bool CommitToPath(CfgNode* node, const std::string& targetDirectory);
    // The two-pass commit of one trunk into directory (no trailing "/").
    static bool CommitTrunk(CfgNode* trunk, const std::string& directory);

    // True when name can be a file or directory name of the store: not
    // empty, no "/", "\" or NUL, not beginning with "." (the reader skips
    // such names, so the node would be lost without a word).
    static bool IsStorableName(const std::string& name);

    // Test seam. When set, it is called with the name of each file-system
    // step of a commit or recovery just before the step runs ("write",
    // "fsync", "close", "rename-tmp-new", "rename-del", "marker-create",
    // "marker-delete", "delete-del", "rename-new-cfg", "fsync-dir", ...).
    // A non-zero result makes that step fail with this errno; a hook may
    // also end the process there to stand for a crash.
    using FaultPointFn = int (*)(const char* step);
    static FaultPointFn sm_faultPoint;
};
