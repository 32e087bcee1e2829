// The settings store: start-up, shutdown and backup of the persisted settings
// tree, the directory reader and the duplicate-line repair.
#include "settings/mg_cfg_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/mg_file.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_commit.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_schema.h"
#include "settings/mg_cfg_text.h"

namespace {

// These three directories and the flags below are the state shared by the whole store. Each string
// ends in "/", so paths are formed by plain concatenation: "settings/" and "preferences.cfg" give
// "settings/preferences.cfg". Nothing here locks them.
std::string g_settingsDirectory = kCfgDefaultSettingsDirectory;
std::string g_settingsDefaultDirectory = kCfgDefaultSettingsDefaultDirectory;
std::string g_systemDirectory = kCfgDefaultSystemDirectory;
// Set as the last step of a successful ClassInit and cleared by ClassFini. A failed ClassInit
// leaves it false, so start-up may be tried again and ClassFini then has nothing to do.
bool g_storeInitialised = false;
// These two flags keep ClassInit from overwriting an explicitly set directory with the root path
// table. The settings directory has no such flag because the table is not consulted for it.
bool g_defaultDirectorySet = false;
bool g_systemDirectorySet = false;

// "dir///" and "dir" both become "dir/", so that every path formed below it
// compares equal however it was formed.
std::string WithOneSlash(const char* text) {
    // The text must not be empty, because back() is called on it below; the callers test for that
    // first. The size test in the loop keeps a lone "/" as it is.
    std::string s = text;
    while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
    if (s.back() != '/') s += '/';
    return s;
}

// Gives the form wanted by code that adds its own "/" or names the directory itself. "settings/"
// becomes "settings", while "/" stays "/" so that the root directory does not turn into an empty
// path.
std::string WithoutSlash(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

bool EndsWith(const std::string& s, const char* suffix) {
    size_t n = strlen(suffix);
    // The length test comes first because s.size() - n is unsigned and would wrap for a text
    // shorter than the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool IsDirectory(const std::string& path) {
    bool isDir = false;
    // A path that cannot be examined counts as no directory, so callers get one answer for
    // "missing" and "something else".
    return MgxFile_Stat(path.c_str(), nullptr, nullptr, &isDir, nullptr) && isDir;
}

// Reads a whole file; false with a journal entry of the caller's wording.
enum class ReadError { None, Open, SeekEnd, SeekStart, Memory, Short };
// Journals nothing itself; the result tells the caller which message to write. The output err is
// filled only for SeekEnd and SeekStart, size once the end is known, and got only once the read
// was tried.
ReadError ReadWholeFile(const std::string& path, std::string& text, int& err, long long& got,
                        long long& size) {
    FILE* f = MgxFile_Fopen(path.c_str(), "rb");
    if (!f) return ReadError::Open;
    if (fseeko(f, 0, SEEK_END) != 0) {
        err = errno;
        fclose(f);
        return ReadError::SeekEnd;
    }
    off_t end = ftello(f);
    // A file above INT32_MAX bytes is refused as a SeekEnd error with EFBIG. The caller can
    // therefore print the sizes as unsigned without losing digits.
    if (end < 0 || end > INT32_MAX) {
        err = end < 0 ? errno : EFBIG;
        fclose(f);
        return ReadError::SeekEnd;
    }
    size = end;
    if (fseeko(f, 0, SEEK_SET) != 0) {
        err = errno;
        fclose(f);
        return ReadError::SeekStart;
    }
    // Caught here and not further up because the stream must be closed before leaving.
    try {
        text.assign(size_t(size), '\0');
    } catch (const std::bad_alloc&) {
        fclose(f);
        return ReadError::Memory;
    }
    got = (long long)fread(text.data(), 1, text.size(), f);
    fclose(f);
    // An empty file passes: size and got are both 0, and the text stays empty.
    if (got < size) return ReadError::Short;
    return ReadError::None;
}

}  // namespace

void SetCfgStoreDirectories(const char* settings, const char* settingsDefault, const char* system) {
    if (settings && *settings) g_settingsDirectory = WithOneSlash(settings);
    if (settingsDefault && *settingsDefault) {
        g_settingsDefaultDirectory = WithOneSlash(settingsDefault);
        g_defaultDirectorySet = true;
    }
    if (system && *system) {
        g_systemDirectory = WithOneSlash(system);
        g_systemDirectorySet = true;
    }
}

const std::string& CfgStoreSettingsDirectory() { return g_settingsDirectory; }
const std::string& CfgStoreSettingsDefaultDirectory() { return g_settingsDefaultDirectory; }
const std::string& CfgStoreSystemDirectory() { return g_systemDirectory; }

// ---- directory reader -------------------------------------------------------

bool ReadCfgTree_FromDirectory(CfgNode* node, const char* path) {
    // Works in two passes. The first walks the directories with an explicit stack and makes their
    // nodes while collecting the ".cfg" files; the second parses each collected file below the
    // node of its directory. No file is parsed until every listing has succeeded.
    std::string base = path ? path : "";
    try {
        // A null or empty path reads the current directory. The ending slash matters because
        // entries are formed as dir + name.
        if (base.empty()) base = "./";
        else if (base.back() != '/' && base.back() != '\\') base += '/';

        std::vector<std::pair<std::string, CfgNode*>> directories{{base, node}};
        std::vector<std::pair<std::string, CfgNode*>> files;
        while (!directories.empty()) {
            // The binding copies the entry, which has to happen before pop_back destroys it.
            // Taking from the back means the subdirectory found last is visited next.
            auto [dir, parent] = directories.back();
            directories.pop_back();
            DirIterator* it = OpenDir(dir.c_str());
            if (!it) {
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failure reading cfg node (directory) from disk (%s)",
                        dir.c_str());
                return false;
            }
            // Listings come sorted, so the order of the children does not
            // depend on the file system.
            while (const char* name = ReadDir(it)) {
                // Besides hidden entries this drops "." and "..", which would otherwise send the
                // walk round in circles.
                if (name[0] == '.') continue;
                std::string entry = dir + name;
                bool isDir = false;
                if (!MgxFile_Stat(entry.c_str(), nullptr, nullptr, &isDir, nullptr)) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failure 'stat'ing cfg node file on disk (%s)",
                            entry.c_str());
                    CloseDir(it);
                    return false;
                }
                // The name test applies only where the child would become a directory node, that
                // is below a root or another directory node. It uses the same parent condition as
                // the flag set further down, so the two have to change together.
                if (isDir && (!parent->GetParent() || parent->GetDirectoryFlag()) &&
                    !CfgCommit::IsStorableName(name)) {
                    // Not a directory the store writes ("\" in its name): its
                    // node could never be saved again, so it is not loaded.
                    JOURNAL(JL_ALW, JS_WARN, JC_CONFI, "Skipping directory that cannot hold cfg nodes (%s)",
                            entry.c_str());
                    continue;
                }
                if (isDir) {
                    CfgNode* child = CfgNode::CreateNode(name, "", parent, nullptr);
                    // A null node is turned into bad_alloc so that the handler at the end reports
                    // it with the other allocation failures. The iterator has no owner that would
                    // close it, hence the CloseDir before the throw.
                    if (!child) {
                        CloseDir(it);
                        throw std::bad_alloc();
                    }
                    // The flag passes down level by level: a subdirectory of a root gets it, and
                    // so does a subdirectory of that one. Below a starting node that has a parent
                    // and no flag, none of the new nodes gets it.
                    if (!parent->GetParent() || parent->GetDirectoryFlag()) child->SetDirectoryFlag(true);
                    directories.emplace_back(entry + "/", child);
                } else if (EndsWith(entry, kCfgFileSuffix)) {
                    // The file is paired with the node of its directory, not with a node of its
                    // own; the names inside the file become the children.
                    files.emplace_back(std::move(entry), parent);
                }
            }
            CloseDir(it);
        }

        // Compared by address, so reading into another node leaves the commit's list of known
        // files untouched.
        const bool intoSettings = node == CfgTree::sm_settingsTree;
        for (auto f = files.rbegin(); f != files.rend(); ++f) {
            // The loop must stop at the first failure. When a parse fails, the reader deletes the
            // children of the directory node it was given, and these can include subdirectory
            // nodes that later entries of files still point to.
            if (!ReadCfgTree_FromFile(f->second, f->first.c_str())) {
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failure reading cfg node (file) from disk (%s)",
                        f->first.c_str());
                return false;
            }
            if (intoSettings) CfgCommit::sm_knownFiles.push_back({f->first, false});
        }
        if (intoSettings) {
            // The list may hold entries from before this call, so the flags are cleared and the
            // order by path is restored over the whole list, not just over the new part.
            auto& known = CfgCommit::sm_knownFiles;
            for (CfgFileEntry& e : known) e.flag = false;
            std::sort(known.begin(), known.end(),
                      [](const CfgFileEntry& a, const CfgFileEntry& b) { return a.path < b.path; });
        }
        return true;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory reading cfg node from disk (%s)", base.c_str());
        return false;
    }
}

// ---- duplicate-line repair ----------------------------------------------------

void ConvertBufferToRawLines(const char* text, size_t length, std::vector<std::string>& lines) {
    // Appends to lines without clearing it. "a\r\nb\n\nc" gives "a", "b", "" and "c": an empty
    // line is kept as an empty string, and the unterminated rest is added after the loop.
    size_t start = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] != '\n') continue;
        size_t end = i;
        // Without the test against start, an empty line would look at a character before its own
        // beginning.
        if (end > start && text[end - 1] == '\r') end--;
        lines.emplace_back(text + start, end - start);
        start = i + 1;
    }
    if (start < length) lines.emplace_back(text + start, length - start);
}

namespace {

// The lines joined by single line feeds, with none after the last.
std::string JoinLines(const std::vector<std::string>& lines) {
    // Splitting and joining does not restore the bytes exactly: "a\r\nb\r\n" comes back as "a\nb".
    std::string text;
    for (size_t i = 0; i < lines.size(); i++) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// Whether text parses as a settings file (into a scratch node).
bool TextLoads(const std::string& text) {
    // ReadCfgTree_FromFile refuses a file that holds a NUL byte, so the probe has to refuse it
    // too; otherwise a repair could be judged loadable that the real load rejects.
    if (text.find('\0') != std::string::npos) return false;
    // Parsing into a node of its own keeps the probe away from the live trees, which do not exist
    // yet when the repair runs during start-up.
    CfgNode scratch("probe", "");
    return CreateTreeFromBuffer(&scratch, text.c_str(), text.size());
}

}  // namespace

bool WriteValidatedCfgFile(const std::string& path, const std::vector<std::string>& lines,
                           const std::string& original) {
    // For "a.cfg" this is "a.cfg.invalid". The name no longer ends in ".cfg", so neither the
    // reader nor a later repair pass picks it up.
    const std::string invalid = path + kCfgInvalidSuffix;
    const std::string tmp = path + kCfgTmpSuffix;
    const std::string text = JoinLines(lines);
    // The repaired text is complete on disk before anything is moved, and it
    // replaces the file in one rename: a crash leaves the old or the new file.
    switch (WriteCfgFileDurably(tmp, text)) {
        case CfgWriteResult::OpenFailed:
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed opening invalid cfg file for rewriting (%s)",
                    tmp.c_str());
            return false;
        case CfgWriteResult::WriteFailed:
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to fwrite (%d) cfg file (%s)", errno, tmp.c_str());
            return false;
        case CfgWriteResult::Ok:
            break;
    }
    // An earlier ".invalid" file gives way to the present one, so only the text before the latest
    // repair is kept.
    MgxFile_Remove(invalid.c_str());
    // The former text is written as a second file instead of renaming the original away, so path
    // exists throughout. If this fails, the temporary file is dropped and path still holds its old
    // text.
    if (WriteCfgFileDurably(invalid, original) != CfgWriteResult::Ok) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed renaming invalid cfg file ('%s' ==> '%s')",
                path.c_str(), invalid.c_str());
        MgxFile_Remove(tmp.c_str());
        return false;
    }
    JOURNAL(JL_ALW, JS_WARN, JC_CONFI, "Saved invalid cfg file (%s)", invalid.c_str());
    // From here on the new text is in use. When the rename fails, path is unchanged and the
    // ".invalid" copy stays beside it.
    if (!MgxFile_RenameReplace(tmp.c_str(), path.c_str())) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed opening invalid cfg file for rewriting (%s)",
                path.c_str());
        MgxFile_Remove(tmp.c_str());
        return false;
    }
    // Comes after the rename because the changed directory entry is what has to reach the disk.
    SyncCfgDirectory(GetParentDirectory(path));
    JOURNAL(JL_ALW, JS_WARN, JC_CONFI, "Updated cfg file (%s) to remove duplicate lines", path.c_str());
    return true;
}

// The cheap test runs first: a file without consecutive equal lines is accepted without being
// parsed. A result of true means that start-up may go on, not that the file is valid; that is
// decided when it is loaded.
bool ReadAndValidateCfgFile(const std::string& path) {
    std::string text;
    int err = 0;
    long long got = 0, size = 0;
    switch (ReadWholeFile(path, text, err, got, size)) {
        case ReadError::Open:
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to open cfg file (%s)", path.c_str());
            return false;
        case ReadError::SeekEnd:
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to fseeki64 (%d) to end of cfg file (%s)", err,
                    path.c_str());
            return false;
        case ReadError::SeekStart:
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to fseeki64 (%d) to beginning of cfg file (%s)",
                    err, path.c_str());
            return false;
        case ReadError::Memory:
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to allocate memory for cfg file (%s)", path.c_str());
            return false;
        case ReadError::Short:
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to read entire cfg file (%u != %u) (%s)",
                    unsigned(got), unsigned(size), path.c_str());
            return false;
        case ReadError::None:
            break;
    }
    std::vector<std::string> lines, kept;
    ConvertBufferToRawLines(text.data(), text.size(), lines);
    kept.reserve(lines.size());
    std::vector<size_t> removed;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!kept.empty() && lines[i] == kept.back()) {
            removed.push_back(i);
            continue;
        }
        kept.push_back(lines[i]);
    }
    if (removed.empty()) return true;
    // Repeated lines can be meant ("}" closing two blocks): a file that
    // loads as it stands is left alone, and a repair that would not load
    // either is not written. The load itself then reports the file.
    if (TextLoads(text)) return true;
    // Built here only for the probe; WriteValidatedCfgFile joins the same lines again, so what was
    // tested is what gets written.
    std::string repaired = JoinLines(kept);
    if (!TextLoads(repaired)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                "Cfg file (%s) does not load, with or without its duplicate lines -- left unchanged",
                path.c_str());
        return true;
    }
    // Journalled before the write, with line numbers counted from 1 in the unrepaired file.
    for (size_t i : removed)
        JOURNAL(JL_ALW, JS_WARN, JC_CONFI, "Removed duplicate line (%s) number %d from cfg file (%s)",
                lines[i].c_str(), int(i + 1), path.c_str());
    return WriteValidatedCfgFile(path, kept, text);
}

bool ReadAndValidateCfgDirectory(const std::string& directory) {
    DirIterator* it = OpenDir(directory.c_str());
    if (!it) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failure reading and validating cfg directory (%s)",
                directory.c_str());
        return false;
    }
    // Entries are collected and the listing closed before any work starts. Only one directory is
    // open at a time during the recursion, and the files that a repair creates cannot turn up in a
    // listing still being read.
    std::vector<std::string> dirs, files;
    while (const char* name = ReadDir(it)) {
        // Only these two names are skipped, so hidden entries are checked here although the reader
        // passes them over.
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        std::string entry = directory + "/" + name;
        uint32_t attributes = DirIterator_GetAttributes(it);
        if (attributes & MGX_FILE_ATTRIBUTE_DIRECTORY) {
            dirs.push_back(std::move(entry));
        } else if (attributes & MGX_FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link is repaired only when it names a file; links are never
            // followed into other directories.
            bool isDir = false;
            // The listing says only that the entry is a link; stat is needed to learn what it
            // names. If stat fails the whole pass fails, and with it ClassInit.
            if (!MgxFile_Stat(entry.c_str(), nullptr, nullptr, &isDir, nullptr)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_UTILI, "Failed to stat cfg file or cfg directory (%s)",
                        entry.c_str());
                CloseDir(it);
                return false;
            }
            if (!isDir && EndsWith(entry, kCfgFileSuffix)) files.push_back(std::move(entry));
        } else if (EndsWith(entry, kCfgFileSuffix)) {
            files.push_back(std::move(entry));
        }
    }
    CloseDir(it);
    for (const std::string& d : dirs)
        if (!ReadAndValidateCfgDirectory(d)) return false;
    for (const std::string& f : files)
        if (!ReadAndValidateCfgFile(f)) return false;
    return true;
}

bool ReadAndValidateSettingsDirectory() {
    // The slash is taken off because ReadAndValidateCfgDirectory puts its own "/" before each
    // name.
    std::string directory = WithoutSlash(g_settingsDirectory);
    // A first start may find no settings directory yet: nothing to repair.
    if (!MgxFile_Exists(directory.c_str())) return true;
    return ReadAndValidateCfgDirectory(directory);
}

// ---- start-up and shutdown ----------------------------------------------------

namespace {

// Whether the directory holds anything the reader would load: a settings
// file or a subdirectory (hidden entries aside).
bool HoldsSettings(const std::string& directory) {
    // Looks at the top level only and stops at the first hit. A subdirectory counts even when it
    // is empty, while a file such as "a.cfg.invalid" does not. A directory that cannot be opened
    // counts as holding nothing.
    DirIterator* it = OpenDir(directory.c_str());
    if (!it) return false;
    bool holds = false;
    while (const char* name = ReadDir(it)) {
        if (name[0] == '.') continue;
        if ((DirIterator_GetAttributes(it) & MGX_FILE_ATTRIBUTE_DIRECTORY) ||
            EndsWith(name, kCfgFileSuffix)) {
            holds = true;
            break;
        }
    }
    CloseDir(it);
    return holds;
}

// The tree must be unlocked by now, since its lock goes first. A null root is ignored, so
// ClassInit can call this whatever point it had reached; that includes a root whose CreateTreeLock
// failed.
void DestroyRoot(CfgNode*& root) {
    if (!root) return;
    root->DestroyTreeLock();
    CfgNode::DeleteNode(&root);
}

}  // namespace

bool CfgTree::ClassInit() {
    if (g_storeInitialised) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Attempt to initialize the CfgTree class more than once");
        return false;
    }
    // Directories not set explicitly come from the root path table.
    const char* rootDefault = GetRootPath(RPT_SETTINGS_DEFAULT);
    const char* rootSystem = GetRootPath(RPT_SYSTEM);
    if (!g_defaultDirectorySet && rootDefault && *rootDefault) g_settingsDefaultDirectory = WithOneSlash(rootDefault);
    if (!g_systemDirectorySet && rootSystem && *rootSystem) g_systemDirectory = WithOneSlash(rootSystem);
    const std::string& D = g_settingsDirectory;
    const std::string& F = g_settingsDefaultDirectory;
    // Declared before the try block because the code at the fail label reads them. Each one turns
    // true only after its step succeeded, so the clean-up undoes just what was done.
    bool schemaLoaded = false;
    bool settingsLocked = false, volatileLocked = false;
    bool ok = false;
    try {
        const std::string obsolete = D + kCfgObsoleteDirectory;
        if (MgxFile_Exists(obsolete.c_str())) {
            // The directory has to be gone as well as reported deleted. If it is still there, the
            // start is given up before any settings file is touched.
            if (DeleteDirectory(obsolete.c_str()) && !MgxFile_Exists(obsolete.c_str())) {
                JOURNAL(JL_NOR, JS_INFO, JC_CONFI, "Deleted old/unused configuration-node hierarchy (%s)",
                        obsolete.c_str());
            } else {
                JOURNAL(JL_ALW, JS_WARN, JC_CONFI,
                        "Failed deleting old/unused configuration-node hierarchy (%s)", obsolete.c_str());
                goto fail;
            }
        }
        // Runs before the schema and the roots exist, as the repair needs only its scratch node.
        // It also precedes the creation of the settings directory, so a first start finds none and
        // has nothing to repair.
        if (!ReadAndValidateSettingsDirectory()) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Failed validating all of the configuration node files (%s)",
                    D.c_str());
            goto fail;
        }
        if (!MgxDir_CreatePath(WithoutSlash(D).c_str())) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Failed creating settings directory (%s)", D.c_str());
            goto fail;
        }
        // Registered before CfgSchema::ClassInit so that the callback is in place when the schema
        // is loaded.
        CfgSchema::SetFileListsReset(&CfgCommit::ClearFileLists);
        if (!CfgSchema::ClassInit((D + kSchemaFileName).c_str(), (F + kSchemaFileName).c_str(), nullptr,
                                  D.c_str()))
            goto fail;
        schemaLoaded = true;
        CfgCommit::Install();

        // A null parent is what makes the node a root for ReadCfgTree_FromDirectory, whose
        // subdirectories then become directory nodes.
        sm_settingsTree = CfgNode::CreateNode(kCfgSettingsRootName, "", nullptr, nullptr);
        if (!sm_settingsTree) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Out of memory creating cfg nodes");
            goto fail;
        }
        sm_settingsTree->SetDirectoryFlag(true);
        if (!sm_settingsTree->CreateTreeLock()) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                    "Aborting CfgTree initialization because of failure to create 'sm_settingsTree' "
                    "critical section");
            goto fail;
        }
        sm_volatileTree = CfgNode::CreateNode(kCfgVolatileRootName, "", nullptr, nullptr);
        if (!sm_volatileTree) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Out of memory creating cfg nodes");
            goto fail;
        }
        sm_volatileTree->SetDirectoryFlag(true);
        if (!sm_volatileTree->CreateTreeLock()) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                    "Aborting CfgTree initialization because of failure to create 'volatile' critical "
                    "section");
            goto fail;
        }
        // Taken in the order settings, volatile and released in reverse. Both trees stay locked
        // until loading has ended, either way.
        sm_settingsTree->LockTree();
        settingsLocked = true;
        sm_volatileTree->LockTree();
        volatileLocked = true;

        // Has to come before the look for the preferences file and before any read, so that both
        // see the directory after the leftovers of an interrupted commit are dealt with.
        if (!CleanupOrigAndTempAndCurrFilesFromDisk(D.c_str())) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Failed cleanup pass while trying to load initial settings (%s)",
                    D.c_str());
            goto fail;
        }
        const std::string preferences = D + kCfgPreferencesFile;
        // The defaults go only into a directory that holds no settings yet:
        // one that lost its preferences file keeps everything else it holds
        // (users, roles, databases) for an administrator to restore.
        if (!MgxFile_Exists(preferences.c_str()) && HoldsSettings(D)) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                    "Settings directory (%s) holds settings but no '%s' (%s) -- restore that file, or "
                    "empty the directory to install the defaults; nothing was changed",
                    D.c_str(), kCfgPreferencesFile, preferences.c_str());
            goto fail;
        }
        if (!MgxFile_Exists(preferences.c_str()) && MgxFile_Exists((F + kCfgPreferencesFile).c_str())) {
            // First start: the defaults are read into the live tree and then written out to the
            // settings directory by the commit below.
            if (!ReadCfgTree_FromDirectory(sm_settingsTree, F.c_str())) {
                JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Unable to read settings default from disk (%s)", F.c_str());
                goto fail;
            }
            // The defaults' own paths are no files of the settings directory.
            CfgCommit::sm_knownFiles.clear();
            if (!sm_settingsTree->CommitNode()) {
                JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                        "Unable to write settings default (%s) information into settings (%s)", F.c_str(),
                        D.c_str());
                goto fail;
            }
        }
        // Memory is emptied and filled again from the settings directory, so after an installation
        // the tree and the list of known files describe that directory and not the defaults. On an
        // ordinary start the tree is still empty here.
        sm_settingsTree->DeleteChildren();
        CfgCommit::sm_knownFiles.clear();
        // Reached without the file when the default directory has none either, or when the commit
        // did not produce it.
        if (!MgxFile_Exists(preferences.c_str())) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                    "Cannot locate 'preferences' in settings (%s) nor in settings default (%s)", D.c_str(),
                    F.c_str());
            goto fail;
        }
        if (!ReadCfgTree_FromDirectory(sm_settingsTree, D.c_str())) {
            JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Unable to read settings from disk (%s)", D.c_str());
            goto fail;
        }
        JOURNAL(JL_DEB, JS_INFO, JC_CONFI, "Startup complete");
        g_storeInitialised = true;
        ok = true;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_CRIT, JC_CONFI, "Out of memory initializing cfg Nodes");
    }
// Success and a caught bad_alloc also arrive here, by falling through; ok tells them apart. The
// locks are released in all cases, and the roots only destroyed after that.
fail:
    if (volatileLocked) sm_volatileTree->UnlockTree();
    if (settingsLocked) sm_settingsTree->UnlockTree();
    if (ok) return true;
    DestroyRoot(sm_volatileTree);
    DestroyRoot(sm_settingsTree);
    // Undone in the reverse order of the set-up, after the trees are gone.
    if (schemaLoaded) {
        CfgCommit::Uninstall();
        CfgSchema::ClassFini();
    }
    return false;
}

// The result tells only whether the save worked; both roots are freed regardless. With save false
// nothing is written. Calling it without a successful ClassInit is no error and gives true.
bool CfgTree::ClassFini(bool normalShutdown, bool save) {
    if (!g_storeInitialised) {
        JOURNAL(JL_NOR, JS_WARN, JC_CONFI, "Attempt to finalize the CfgTree class when not yet initialized");
        return true;
    }
    bool saved = true;
    if (sm_volatileTree) {
        sm_volatileTree->LockTree();
        sm_volatileTree->DeleteChildren();
        sm_volatileTree->UnlockTree();
        DestroyRoot(sm_volatileTree);
    }
    if (sm_settingsTree) {
        sm_settingsTree->LockTree();
        if (normalShutdown) {
            // A failed commit is journalled and remembered, but the shutdown goes on so that the
            // trees and the schema are still released.
            if (save && !sm_settingsTree->CommitNode()) {
                JOURNAL(JL_ALW, JS_CRIT, JC_CONFI,
                        "Encountered an internal failure -- possible corruption occurred while saving the "
                        "configuration node database");
                saved = false;
            }
        } else if (save) {
            // After a failed start the settings directory keeps what it had;
            // the tree in memory goes to a directory of its own.
            const std::string emergency = g_systemDirectory + kCfgShutdownBackupDirectory;
            // An earlier emergency copy is removed first so that its files do not mix with those
            // of this one.
            DeleteDirectory(emergency.c_str());
            bool copied = MgxDir_Create(emergency.c_str()) &&
                          CfgCommit::CommitToPath(sm_settingsTree, emergency);
            if (copied)
                JOURNAL(JL_NOR, JS_INFO, JC_CONFI,
                        "Completed copying the configuration node database due to shutdown failure (%s)",
                        emergency.c_str());
            else
                JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
                        "Possible corruption while copying the configuration node database due to shutdown "
                        "failure (%s)",
                        emergency.c_str());
            saved = copied;
        }
        // The children go while the lock is held. The lock must then be released before
        // DestroyRoot destroys it.
        sm_settingsTree->DeleteChildren();
        sm_settingsTree->UnlockTree();
        DestroyRoot(sm_settingsTree);
    }
    CfgCommit::Uninstall();
    CfgSchema::ClassFini();
    JOURNAL(JL_DEB, JS_INFO, JC_CONFI, "Shutdown complete");
    g_storeInitialised = false;
    return saved;
}

// ---- backup -------------------------------------------------------------------

void CfgTree::MakeBackupCopyOfSettings() {
    try {
        // The copy is written to tmp, renamed to fresh, the former backup renamed to old, and
        // fresh renamed to backup. Once tmp is complete, a complete copy exists under one of these
        // names at every step, even if the process stops in between.
        const std::string backup = g_systemDirectory + kCfgBackupDirectory;
        const std::string tmp = backup + kCfgTmpSuffix;
        const std::string fresh = backup + kCfgNewSuffix;
        const std::string old = backup + kCfgOldSuffix;

        // The result is not used, as there may be nothing to delete; what counts is whether the
        // directory is gone afterwards. The creation below is judged the same way, by IsDirectory.
        DeleteDirectory(tmp.c_str());
        if (MgxFile_Exists(tmp.c_str())) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to delete backup directory (%s)", tmp.c_str());
            return;
        }
        MgxDir_Create(tmp.c_str());
        if (!IsDirectory(tmp)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to create backup directory (%s)", tmp.c_str());
            return;
        }
        // Stays false when there is no settings tree, which is then handled like a copy that
        // failed.
        bool copied = false;
        if (sm_settingsTree) {
            // The lock covers only the copying. The renames work on files alone, so other users of
            // the tree need not wait for them.
            ScopedTreeLock lock(sm_settingsTree);
            copied = CfgCommit::CommitToPath(sm_settingsTree, tmp);
        }
        // An incomplete copy never replaces a complete one.
        if (!copied) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Backup of the settings directory (%s) did not complete successfully",
                    tmp.c_str());
            DeleteDirectory(tmp.c_str());
            return;
        }
        // Clears what a rotation interrupted before its last rename may have left under this name.
        DeleteDirectory(fresh.c_str());
        if (!MgxFile_Rename(tmp.c_str(), fresh.c_str())) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to rename backup directory '%s' ==> '%s'", tmp.c_str(),
                    fresh.c_str());
            return;
        }
        // The older copy is given up only now, when the new one is complete. On the first backup
        // there is no former one, and the rename to old is skipped.
        DeleteDirectory(old.c_str());
        if (MgxFile_Exists(backup.c_str()) && !MgxFile_Rename(backup.c_str(), old.c_str())) {
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to rename backup directory '%s' ==> '%s'",
                    backup.c_str(), old.c_str());
            return;
        }
        if (!MgxFile_Rename(fresh.c_str(), backup.c_str()))
            JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Failed to rename backup directory '%s' ==> '%s'", fresh.c_str(),
                    backup.c_str());
        SyncCfgDirectory(WithoutSlash(g_systemDirectory));
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory during cleanup of settings_backup directory");
    }
}
