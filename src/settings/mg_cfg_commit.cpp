// Two-pass commit of settings trunks and the start-up recovery of commits
// that a crash interrupted.
#include "settings/mg_cfg_commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <set>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"

std::vector<CfgFileEntry> CfgCommit::sm_knownFiles;
std::vector<CfgFileEntry> CfgCommit::sm_committedFiles;
CfgCommit::FaultPointFn CfgCommit::sm_faultPoint = nullptr;

namespace {

// Set when a commit into the settings directory returned with temporaries
// or a marker still on disk; the next directory commit there first resolves
// them as the start-up recovery would, so that no stale ".new-vmt" file can
// bring back a node that was removed since.
bool g_leftovers = false;

int Fault(const char* step) {
    return CfgCommit::sm_faultPoint ? CfgCommit::sm_faultPoint(step) : 0;
}

bool EndsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

std::string StripTrailingSeparators(std::string path) {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

// Makes the entries of directory (renames, creates, deletes) durable.
bool SyncDirectory(const std::string& directory) {
    if (int e = Fault("fsync-dir")) {
        errno = e;
        return false;
    }
    return MgxDir_Sync(directory.c_str());
}

bool SyncDirectories(const std::set<std::string>& directories) {
    bool ok = true;
    for (const std::string& d : directories) {
        if (!SyncDirectory(d)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to sync directory (%s) (errno = %d)", d.c_str(),
                    errno);
            ok = false;
        }
    }
    return ok;
}

// Deletes path when it exists; true when it is gone afterwards.
bool RemoveIfPresent(const std::string& path, const char* step) {
    if (int e = Fault(step)) {
        errno = e;
        return false;
    }
    if (MgxFile_Remove(path.c_str())) return true;
    return !MgxFile_Exists(path.c_str());
}

bool RenameNoReplace(const std::string& from, const std::string& to, const char* step) {
    if (int e = Fault(step)) {
        errno = e;
        return false;
    }
    return MgxFile_Rename(from.c_str(), to.c_str());
}

// Replaces to in one step, so a ".cfg" file is never missing.
bool RenameOver(const std::string& from, const std::string& to, const char* step) {
    if (int e = Fault(step)) {
        errno = e;
        return false;
    }
    return MgxFile_RenameReplace(from.c_str(), to.c_str());
}

using WriteResult = CfgWriteResult;

WriteResult WriteNewFile(const std::string& path, const std::string& text) {
    // A leftover would keep its own mode through the truncating open.
    MgxFile_Remove(path.c_str());
    int fd = -1;
    if (int e = Fault("open")) {
        errno = e;
    } else {
        fd = MgxFile_Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kCfgFileMode);
    }
    if (fd < 0) return WriteResult::OpenFailed;
    bool ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
        if (int e = Fault("write")) {
            errno = e;
            ok = false;
            break;
        }
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
            break;
        }
        done += size_t(n);
    }
    if (ok) {
        if (int e = Fault("fsync")) {
            errno = e;
            ok = false;
        } else {
            ok = MgxFile_SyncDescriptor(fd);
        }
    }
    int saved = errno;
    if (int e = Fault("close")) {
        close(fd);
        if (ok) saved = e;
        ok = false;
    } else if (close(fd) != 0) {
        if (ok) saved = errno;
        ok = false;
    }
    if (!ok) {
        MgxFile_Remove(path.c_str());
        errno = saved;
        return WriteResult::WriteFailed;
    }
    return WriteResult::Ok;
}

// What one commit wrote, for syncing and for undoing it.
struct CommitContext {
    bool record = false;                 // the commit keeps the file lists
    std::vector<std::string> newFiles;   // ".cfg" paths with a ".new-vmt" file written
    std::vector<std::string> delFiles;   // ".cfg" paths moved to ".del-vmt"
    std::set<std::string> directories;   // directories whose entries changed
    std::set<std::string> nodeDirs;      // directories of directory nodes
};

bool RefuseName(const CfgNode* node) {
    if (CfgCommit::IsStorableName(node->Name())) return false;
    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
            "Refusing to store configuration node (%s): its name cannot be a file name",
            node->JournalPath().c_str());
    return true;
}

bool ParentIsDirectory(const CfgNode* node) {
    return node->GetParent() == nullptr || node->GetParent()->GetDirectoryFlag();
}

}  // namespace

// Pass 1: every file node becomes "<name>.cfg.new-vmt" beside its file.
class CommitIter_PassOne : public CfgNodeIterator {
public:
    explicit CommitIter_PassOne(CommitContext& context) : m_context(context) {}

    bool ProcessNode(CfgNode* node, std::string& path, bool& descend) override {
        descend = false;
        if (node->GetDirectoryFlag() && node->GetParent()) {
            if (RefuseName(node)) return false;
            path += "/";
            path += node->Name();
            bool exists = false;
            if (MgxFile_Stat(path.c_str(), nullptr, nullptr, &exists, nullptr) && exists) {
                // an existing directory
            } else if (Fault("create-dir") != 0 || !MgxDir_CreatePath(path.c_str())) {
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to create directory (%s)", path.c_str());
                return false;
            } else {
                m_context.directories.insert(GetParentDirectory(path));
            }
            m_context.nodeDirs.insert(path);
            descend = true;
            return true;
        }
        // Nodes inside a file are written with their file node.
        if (!ParentIsDirectory(node)) return true;
        if (RefuseName(node)) return false;

        path += "/";
        path += node->Name();
        path += kCfgFileSuffix;
        const std::string tmp = path + kCfgTmpSuffix;
        const std::string fresh = path + kCfgNewSuffix;
        if (m_context.record) CfgCommit::sm_committedFiles.push_back({path, false});

        std::string text;
        if (!WriteCfgTree(node, text)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Unable to write complete configuration file %s",
                    tmp.c_str());
            return false;
        }
        switch (WriteNewFile(tmp, text)) {
            case WriteResult::OpenFailed:
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Unable to write configuration file %s", tmp.c_str());
                return false;
            case WriteResult::WriteFailed:
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                        "Unable to write complete configuration file %s (errno = %d)", tmp.c_str(),
                        errno);
                return false;
            case WriteResult::Ok:
                break;
        }
        // Renames refuse an existing target: a ".new-vmt" left by an earlier
        // failed commit is replaced only after it is deleted.
        if (!RenameNoReplace(tmp, fresh, "rename-tmp-new")) {
            MgxFile_Remove(fresh.c_str());
            if (!RenameNoReplace(tmp, fresh, "rename-tmp-new")) {
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to rename '%s' ==> '%s'", tmp.c_str(),
                        fresh.c_str());
                MgxFile_Remove(tmp.c_str());
                return false;
            }
        }
        m_context.newFiles.push_back(path);
        m_context.directories.insert(GetParentDirectory(path));
        return true;
    }

private:
    CommitContext& m_context;
};

// Pass 2: every "<name>.cfg.new-vmt" replaces its "<name>.cfg".
class CommitIter_PassTwo : public CfgNodeIterator {
public:
    bool ProcessNode(CfgNode* node, std::string& path, bool& descend) override {
        descend = false;
        if (node->GetDirectoryFlag() && node->GetParent()) {
            path += "/";
            path += node->Name();
            descend = true;
            return true;
        }
        if (!ParentIsDirectory(node)) return true;
        path += "/";
        path += node->Name();
        path += kCfgFileSuffix;
        const std::string fresh = path + kCfgNewSuffix;
        if (!RenameOver(fresh, path, "rename-new-cfg")) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to rename '%s' ==> '%s'", fresh.c_str(),
                    path.c_str());
            return false;
        }
        return true;
    }
};

namespace {

// Whether the commit of trunk into directory is the commit of that trunk
// into the settings directory (as CfgNode::CommitNode forms it), the only
// commits that keep the file lists and delete files of removed nodes.
bool CommitsIntoSettings(CfgNode* trunk, const std::string& directory) {
    if (!CfgTree::sm_settingsTree || trunk->GetRoot() != CfgTree::sm_settingsTree) return false;
    if (CfgNode::sm_settingsDirectory.empty()) return false;
    std::string below;
    trunk->GetDirectoryPath(below);
    return StripTrailingSeparators(CfgNode::sm_settingsDirectory + below) == directory;
}

// Undoes pass 1: new files deleted, set-aside files put back, then the
// marker deleted. When anything cannot be undone the marker stays, so the
// next recovery undoes the rest.
void UndoPassOne(CommitContext& context, const std::string& marker) {
    bool ok = true;
    for (auto it = context.delFiles.rbegin(); it != context.delFiles.rend(); ++it) {
        const std::string aside = *it + kCfgDelSuffix;
        if (!RenameNoReplace(aside, *it, "undo-rename-del")) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to rename '%s' ==> '%s'", aside.c_str(),
                    it->c_str());
            ok = false;
        }
    }
    for (const std::string& path : context.newFiles) {
        const std::string fresh = path + kCfgNewSuffix;
        if (!RemoveIfPresent(fresh, "undo-delete-new")) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to delete '%s'", fresh.c_str());
            ok = false;
        }
    }
    if (!SyncDirectories(context.directories)) ok = false;
    if (ok && RemoveIfPresent(marker, "marker-delete") && SyncDirectory(GetParentDirectory(marker)))
        return;
    g_leftovers = true;
}

bool SettleRemovedFiles(CommitContext& context, const std::string& directory) {
    auto& known = CfgCommit::sm_knownFiles;
    auto& committed = CfgCommit::sm_committedFiles;
    std::sort(committed.begin(), committed.end(),
              [](const CfgFileEntry& a, const CfgFileEntry& b) { return a.path < b.path; });
    const std::string prefix = directory + "/";
    for (CfgFileEntry& e : known) e.flag = e.path.compare(0, prefix.size(), prefix) != 0;
    for (const CfgFileEntry& e : committed) MarkKnownCfgFile(known, e.path);
    committed.clear();
    for (CfgFileEntry& e : known) {
        if (e.flag) continue;
        // Listed twice, or a file whose commit was undone: nothing to move.
        if (!MgxFile_Exists(e.path.c_str())) continue;
        const std::string aside = e.path + kCfgDelSuffix;
        RemoveIfPresent(aside, "delete-del");
        // A file left in place would bring its node back at the next start.
        if (!RenameNoReplace(e.path, aside, "rename-del")) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to rename '%s' ==> '%s'", e.path.c_str(),
                    aside.c_str());
            return false;
        }
        context.delFiles.push_back(e.path);
        context.directories.insert(GetParentDirectory(e.path));
    }
    return true;
}

// After the commit is decided: the set-aside files are deleted, their
// entries leave the known list, and directories of removed directory nodes
// that are empty now are removed (an empty directory would be read back as
// an empty node).
void DropRemovedFiles(CommitContext& context, const std::string& directory) {
    auto& known = CfgCommit::sm_knownFiles;
    for (const std::string& path : context.delFiles) {
        const std::string aside = path + kCfgDelSuffix;
        if (!RemoveIfPresent(aside, "delete-del"))
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to delete '%s'", aside.c_str());
    }
    known.erase(std::remove_if(known.begin(), known.end(), [](const CfgFileEntry& e) { return !e.flag; }),
                known.end());
    for (const std::string& path : context.delFiles) {
        for (std::string d = GetParentDirectory(path);
             d.size() > directory.size() && !context.nodeDirs.count(d); d = GetParentDirectory(d)) {
            if (!MgxDir_Remove(d.c_str())) break;
            context.directories.insert(GetParentDirectory(d));
        }
    }
}

bool RecoverLeftovers() {
    std::string settings = StripTrailingSeparators(CfgNode::sm_settingsDirectory);
    if (settings.empty() || !ProcessDir(settings, false)) return false;
    g_leftovers = false;
    return true;
}

bool CommitDirectoryTrunk(CfgNode* trunk, const std::string& directory, CommitContext& context) {
    if (context.record && g_leftovers && !RecoverLeftovers()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed cleanup pass before committing (%s)",
                directory.c_str());
        return false;
    }
    bool isDir = false;
    if (!(MgxFile_Stat(directory.c_str(), nullptr, nullptr, &isDir, nullptr) && isDir) &&
        (Fault("create-dir") != 0 || !MgxDir_CreatePath(directory.c_str()))) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to create directory (%s)", directory.c_str());
        return false;
    }
    context.nodeDirs.insert(directory);

    // Without the marker a crash in pass 1 would leave old and new files
    // mixed, so a commit that cannot create it does not start.
    const std::string marker = directory + kCfgTipSuffix;
    int markerFault = Fault("marker-create");
    if (markerFault != 0 || WriteNewFile(marker, std::string()) != WriteResult::Ok ||
        !SyncDirectory(GetParentDirectory(marker))) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to create transaction-in-progress file (%s)",
                marker.c_str());
        MgxFile_Remove(marker.c_str());
        return false;
    }

    bool ok = true;
    int index;
    for (CfgNode* child = trunk->GetFirstChild(index); ok && child; child = trunk->GetNextChild(index)) {
        CommitIter_PassOne pass(context);
        ok = pass.Traverse(child, directory);
    }
    if (ok && context.record) ok = SettleRemovedFiles(context, directory);
    if (ok) ok = SyncDirectories(context.directories);
    // Deleting the marker decides the commit: from here a crash completes it.
    if (ok && !RemoveIfPresent(marker, "marker-delete")) ok = false;
    if (ok && !SyncDirectory(GetParentDirectory(marker))) {
        ok = false;
        WriteNewFile(marker, std::string());  // back to undecided before the undo
    }
    if (!ok) {
        UndoPassOne(context, marker);
        CfgCommit::sm_committedFiles.clear();
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed part of pass 1 (%s)", directory.c_str());
        return false;
    }

    if (context.record) DropRemovedFiles(context, directory);
    for (CfgNode* child = trunk->GetFirstChild(index); ok && child; child = trunk->GetNextChild(index)) {
        CommitIter_PassTwo pass;
        ok = pass.Traverse(child, directory);
    }
    if (!ok) {
        // Decided but not in place: the next recovery completes it.
        if (context.record) g_leftovers = true;
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed part of pass 2 (%s)", directory.c_str());
        return false;
    }
    if (!SyncDirectories(context.directories)) return false;
    return true;
}

bool CommitFileTrunk(CfgNode* trunk, const std::string& directory, CommitContext& context) {
    bool isDir = false;
    if (!(MgxFile_Stat(directory.c_str(), nullptr, nullptr, &isDir, nullptr) && isDir) &&
        (Fault("create-dir") != 0 || !MgxDir_CreatePath(directory.c_str()))) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to create directory (%s)", directory.c_str());
        return false;
    }
    CommitIter_PassOne one(context);
    if (!one.Traverse(trunk, directory)) {
        CfgCommit::sm_committedFiles.clear();
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed pass 1 (%s)", directory.c_str());
        return false;
    }
    // One file is replaced by one rename; until then the old file stands,
    // and a failure removes the new one so the old settings stay.
    CommitIter_PassTwo two;
    if (!SyncDirectories(context.directories) || !two.Traverse(trunk, directory)) {
        for (const std::string& path : context.newFiles) MgxFile_Remove((path + kCfgNewSuffix).c_str());
        CfgCommit::sm_committedFiles.clear();
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed pass 2 (%s)", directory.c_str());
        return false;
    }
    for (const CfgFileEntry& e : CfgCommit::sm_committedFiles)
        MarkKnownCfgFile(CfgCommit::sm_knownFiles, e.path);
    CfgCommit::sm_committedFiles.clear();
    return SyncDirectories(context.directories);
}

}  // namespace

CfgWriteResult WriteCfgFileDurably(const std::string& path, const std::string& text) {
    return WriteNewFile(path, text);
}

bool SyncCfgDirectory(const std::string& directory) { return SyncDirectory(directory); }

void MarkKnownCfgFile(std::vector<CfgFileEntry>& list, const std::string& path) {
    auto it = std::lower_bound(list.begin(), list.end(), path,
                               [](const CfgFileEntry& e, const std::string& p) { return e.path < p; });
    if (it != list.end() && it->path == path) {
        it->flag = true;
        return;
    }
    list.insert(it, CfgFileEntry{path, true});
}

void CfgCommit::ClearFileLists() {
    sm_knownFiles.clear();
    sm_committedFiles.clear();
    g_leftovers = false;
}

void CfgCommit::Install() { CfgNode::SetCommitHandler(&CfgCommit::CommitToPath); }
void CfgCommit::Uninstall() { CfgNode::SetCommitHandler(nullptr); }

bool CfgCommit::IsStorableName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

bool CfgCommit::CommitToPath(CfgNode* node, const std::string& targetDirectory) {
    try {
        std::string target = StripTrailingSeparators(targetDirectory);
        if (!node) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Trunk node is not a directory");
            return false;
        }
        if (target.empty()) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Unspecified (empty) directory path cannot be processed");
            return false;
        }
        CfgNode* trunk = node;
        while (!trunk->GetDirectoryFlag() && trunk->GetParent() &&
               !trunk->GetParent()->GetDirectoryFlag())
            trunk = trunk->GetParent();
        return CommitTrunk(trunk, target);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory error committing to path (%s)",
                targetDirectory.c_str());
        return false;
    }
}

bool CfgCommit::CommitTrunk(CfgNode* trunk, const std::string& directory) {
    try {
        sm_committedFiles.clear();
        CommitContext context;
        context.record = CommitsIntoSettings(trunk, directory);
        if (trunk->GetDirectoryFlag()) return CommitDirectoryTrunk(trunk, directory, context);
        if (ParentIsDirectory(trunk)) return CommitFileTrunk(trunk, directory, context);
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "'CommitTrunk' called from a non-trunk node");
        return false;
    } catch (const std::bad_alloc&) {
        sm_committedFiles.clear();
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "'CommitTrunk' (%s) out of memory", directory.c_str());
        return false;
    }
}

// ---- recovery ---------------------------------------------------------------

bool ProcessDir(const std::string& directory, bool rollBack) {
    const std::string marker = directory + kCfgTipSuffix;
    const bool hadMarker = MgxFile_Exists(marker.c_str());
    const bool undo = rollBack || hadMarker;

    std::vector<std::string> dirs, files;
    DirIterator* it = OpenDir(directory.c_str());
    if (!it) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failure reading cfg node from disk (%s)", directory.c_str());
        return false;
    }
    while (const char* name = ReadDir(it)) {
        if (name[0] == '.') continue;
        std::string path = directory + "/" + name;
        if (DirIterator_GetAttributes(it) & MGX_FILE_ATTRIBUTE_DIRECTORY)
            dirs.push_back(std::move(path));
        else
            files.push_back(std::move(path));
    }
    CloseDir(it);

    bool result = true;
    bool changed = false;
    for (const std::string& path : files) {
        if (path.size() < kCfgTempSuffixLength) continue;
        const std::string base = path.substr(0, path.size() - kCfgTempSuffixLength) + kCfgFileSuffix;
        const bool isTmp = EndsWith(path, ".cfg.tmp-vmt");
        const bool isDel = EndsWith(path, ".cfg.del-vmt");
        const bool isNew = EndsWith(path, ".cfg.new-vmt");
        if (isTmp || (isDel && !undo) || (isNew && undo)) {
            RemoveIfPresent(path, "recover-delete");
            changed = true;
        } else if (isDel || isNew) {
            if (!RenameOver(path, base, "recover-rename")) {
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to rename '%s' ==> '%s'", path.c_str(),
                        base.c_str());
                result = false;
            }
            changed = true;
        }
    }
    if (changed && !SyncDirectory(directory)) result = false;
    for (const std::string& sub : dirs)
        if (!ProcessDir(sub, undo)) result = false;
    // A marker stays while anything could not be undone, or the next start
    // would take the directory as decided and complete it.
    if (hadMarker && result) {
        RemoveIfPresent(marker, "recover-marker-delete");
        SyncDirectory(GetParentDirectory(marker));
    }
    return result;
}

bool CfgTree::CleanupOrigAndTempAndCurrFilesFromDisk(const char* settingsDirectory) {
    try {
        std::string directory = settingsDirectory ? settingsDirectory : "";
        while (!directory.empty() && directory.back() == '/') directory.pop_back();
        if (directory.empty()) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Unspecified (empty) directory path cannot be processed");
            return false;
        }
        return ProcessDir(directory, false);
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Ran out of memory cleaning up files from disk (%s)",
                settingsDirectory ? settingsDirectory : "");
        return false;
    }
}
