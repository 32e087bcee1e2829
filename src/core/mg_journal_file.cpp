// The journal's file destination: naming, open and close, write with
// rotation, the clean of the journal root, the move of the start-up file
// and the re-open in a new journal root.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"

namespace {

const char kUnknownPath[] = "...unknown...";

// The names are null after FreeNames or a failed BuildFileName, and null must not reach a "%s".
const char* OrUnknown(const char* path) { return path ? path : kUnknownPath; }

// Puts `target` back as it was before an append: cut to its former size,
// or removed when the append created it.
void RestoreTarget(const char* target, bool existed, uint64_t size) {
    if (existed) {
        if (truncate(target, off_t(size)) != 0) { /* nothing more can be done */ }
    } else {
        MgxFile_Remove(target);
    }
}

// Appends the whole of `source` to `target`. False, with `target` as it
// was, when anything fails.
bool AppendFile(const char* source, const char* target, bool existed, uint64_t size) {
    if (MgxFile_Append(source, target)) return true;
    RestoreTarget(target, existed, size);
    return false;
}

}  // namespace

// ------------------------------------------------------------------ names

void JournalDest_File::FreeNames() {
    free(m_pszDirectory);
    m_pszDirectory = nullptr;
    free(m_pszFullPath);
    m_pszFullPath = nullptr;
    m_tNamingTime = 0;
    m_szSuffix[0] = '\0';
}

// Replaces the whole set of names. `directory` must not be this object's own m_pszDirectory,
// because FreeNames releases that before the argument is read. When an allocation fails no name is
// left set.
const char* JournalDest_File::BuildFileName(const char* directory, time_t when) {
    FreeNames();
    m_tNamingTime = when < 0 ? 0 : when;

    snprintf(m_szSuffix, sizeof m_szSuffix, "%s", "_yyyymmddhhmmss");
    struct tm parts;
    char digits[32];
    // Fourteen digits, the underscore and the terminator fill the 16 bytes of m_szSuffix exactly.
    // A time that cannot be broken down, or a year of five digits (15 characters), takes the
    // hexadecimal form, which needs at most 3 + 8 + 1 = 12 bytes.
    if (localtime_r(&m_tNamingTime, &parts) &&
        strftime(digits, sizeof digits, "%Y%m%d%H%M%S", &parts) == 14) {
        m_szSuffix[0] = '_';
        memcpy(m_szSuffix + 1, digits, 15);  // fourteen digits and the terminator
    } else {
        snprintf(m_szSuffix, sizeof m_szSuffix, "_0x%x", static_cast<uint32_t>(m_tNamingTime));
    }

    const char* given = directory ? directory : "";
    size_t length = strlen(given);
    bool addSlash = length > 0 && given[length - 1] != '/';
    m_pszDirectory = static_cast<char*>(malloc(length + 2));
    if (m_pszDirectory) {
        memcpy(m_pszDirectory, given, length);
        if (addSlash) m_pszDirectory[length++] = '/';
        m_pszDirectory[length] = '\0';
        // `length` already counts an added slash. With the directory "/j/" and a dated suffix the
        // size is 3 + 7 + 15 + 4 + 1 = 30.
        size_t pathSize = length + strlen("journal") + strlen(m_szSuffix) + strlen(".txt") + 1;
        m_pszFullPath = static_cast<char*>(malloc(pathSize));
        if (m_pszFullPath)
            snprintf(m_pszFullPath, pathSize, "%sjournal%s.txt", m_pszDirectory, m_szSuffix);
    }
    if (!m_pszDirectory || !m_pszFullPath) {
        FreeNames();
        return nullptr;
    }
    return m_pszFullPath;
}

// --------------------------------------------------------- open and close

bool JournalDest_File::Open(const char* directory, time_t when) {
    if (IsOpen()) Close();
    FreeNames();
    m_nBytesWritten = 0;
    if (!BuildFileName(directory, when)) return false;

    char* slash = strrchr(m_pszFullPath, '/');
    // The path is cut at its last slash for a moment to test and create the directory. Without a
    // slash the file lies in the current directory, and with the slash as first character in the
    // file system's root, so neither case needs a directory made.
    if (slash && slash != m_pszFullPath) {
        *slash = '\0';
        if (!MgxFile_Exists(m_pszFullPath)) MgxDir_CreatePath(m_pszFullPath);
        *slash = '/';
    }
    // "a+": the same name opened again appends to the file.
    FILE* stream = MgxFile_Fopen(m_pszFullPath, "a+");
    if (!stream) {
        // Saved at once, since journalling the failure makes further library calls that may change
        // errno.
        int error = errno;
        JOURNAL(JL_ALW, JS_ERRO, JC_JOURN, "'fopen(\"%s\")' errno = %d", OrUnknown(m_pszFullPath),
                error);
        FreeNames();
        return false;
    }
    m_pStream.store(stream, std::memory_order_release);
    return true;
}

// Names and byte count are cleared even when no stream was open. A caller that needs them
// afterwards must copy them first, as Write and MoveJournalFile do.
void JournalDest_File::Close() {
    // The stream is taken out before fclose, so an entry about a failed close finds no stream
    // instead of one already closed.
    FILE* stream = m_pStream.exchange(nullptr, std::memory_order_acq_rel);
    if (stream && fclose(stream) != 0) {
        int error = errno;
        JOURNAL(JL_DEB, JS_ERRO, JC_JOURN, "'fclose(\"%s\")' errno = %d",
                OrUnknown(m_pszFullPath), error);
    }
    m_nBytesWritten = 0;
    FreeNames();
}

// ------------------------------------------------------ write and rotation

bool JournalDest_File::Write(const JournalEntry& entry) {
    JournalContext& context = JournalContext::sm_oSingleton;
    context.Lock();
    FILE* stream = m_pStream.load(std::memory_order_acquire);
    if (!stream) {
        context.Unlock();
        return false;
    }
    size_t length = strnlen(entry.m_szText, sizeof entry.m_szText);
    size_t written = fwrite(entry.m_szText, 1, length, stream);
    if (fputc('\n', stream) != EOF) ++written;
    fflush(stream);

    bool result = false;
    if (written > 0) {
        result = true;
        m_nBytesWritten += static_cast<uint32_t>(written);
        uint32_t limit = g_journalFileSizeLimit.load(std::memory_order_relaxed);
        // A file that holds nothing but this entry is never rotated.
        if (m_nBytesWritten > limit && m_nBytesWritten > written) {
            // With a limit of 100, a second entry of 60 bytes makes 120 and rotates, as 120 > 100
            // and 120 > 60. A first entry of 150 stays, as 150 is not greater than itself.
            uint32_t size = m_nBytesWritten;
            // Zeroed before the closing entry is journalled: if that entry comes back into Write,
            // the count equals its own length, so it cannot start a second rotation inside this
            // one.
            m_nBytesWritten = 0;
            // Written through the re-entrant lock as the old file's last entry.
            JOURNAL(JL_NOR, JS_INFO, JC_JOURN,
                    "Closing current journal file (%s) -- size limit exceeded (%u > %u) -- "
                    "journaling will continue in new file",
                    OrUnknown(m_pszFullPath), size, limit);
            // Until the journal root is known, rotated files stay beside
            // the current one.
            const char* root = GetRootPath(RPT_JOURNAL);
            // Copied because Close frees m_pszDirectory, which Open still has to read.
            char* directory = root ? nullptr : (m_pszDirectory ? strdup(m_pszDirectory) : nullptr);
            const char* target = root ? root : directory;
            Close();
            time_t now = g_journalClock();
            if (!Open(target, now)) {
                // The failed Open has released the names, so they are rebuilt just to show the
                // path. With no stream left, Write returns false until a file is opened again.
                BuildFileName(target, now);
                JOURNAL(JL_ALW, JS_ERRO, JC_JOURN, "'sm_oSingleton.m_jdFile' did not open (%s)",
                        OrUnknown(m_pszFullPath));
                FreeNames();
                result = false;
            }
            free(directory);
        }
    }
    context.Unlock();
    return result;
}

// ----------------------------------------------------------------- clean

void JournalCleanDirectory() {
    const char* root = GetRootPath(RPT_JOURNAL);
    if (!root || !*root) return;
    DirIterator* listing = OpenDir(root);
    if (!listing) return;

    struct Record {
        std::string path;
        uint64_t size;
        time_t modified;
    };
    std::string base(root);
    if (base.back() != '/') base += '/';
    // Points into the open file's own names, which a rotation on another thread would free, so the
    // caller must hold the journal lock throughout, as JournalMoveAndClean does.
    const char* openPath = JournalContext::sm_oSingleton.m_jdFile.IsOpen()
                               ? JournalContext::sm_oSingleton.m_jdFile.GetFullPath()
                               : nullptr;
    // Ordered by name: names carry the opening time, so the first is the oldest.
    std::map<std::string, Record> records;
    uint64_t total = 0;
    try {
        while (const char* name = ReadDir(listing)) {
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
            size_t length = strlen(name);
            if (length < 11 || strncmp(name, "journal", 7) != 0 ||
                strcmp(name + length - 4, ".txt") != 0)
                continue;
            std::string path = base + name;
            // The file being written is never a candidate.
            if (openPath && path == openPath) continue;
            uint64_t size = 0;
            time_t modified = 0;
            bool isDirectory = false, isLink = false;
            // A link is neither counted nor followed out of the journal root.
            if (!MgxFile_Lstat(path.c_str(), &size, &modified, &isDirectory, &isLink) ||
                isDirectory || isLink)
                continue;
            records.emplace(name, Record{path, size, modified});
            total += size;
        }
    } catch (const std::bad_alloc&) {
        // What was listed is still used.
    }
    CloseDir(listing);

    uint64_t limit = g_journalTotalSizeLimit.load(std::memory_order_relaxed);
    // With a limit of 100 and files of 60, 50 and 40 bytes, oldest first, the total of 150 falls
    // to 90 after one deletion and the loop stops. A file that cannot be removed keeps its size in
    // the total but leaves the map, so the next oldest is tried and the loop still ends.
    while (total > limit && !records.empty()) {
        auto oldest = records.begin();
        if (MgxFile_Remove(oldest->second.path.c_str())) total -= oldest->second.size;
        records.erase(oldest);
    }
}

// ------------------------------------------------------------------ move

bool RenameOrCopyFile(const char* source, const char* target) {
    if (!source || !target) return false;
    // Renames refuse an existing target.
    if (MgxFile_Rename(source, target)) return true;
    uint64_t size = 0;
    bool existed = MgxFile_Stat(target, &size, nullptr, nullptr, nullptr);
    // An existing target (a file of the same second) keeps its entries:
    // the source is appended to it.
    if (!AppendFile(source, target, existed, size)) return false;
    // Leaving both files would keep the same entries twice. With 300 bytes in the target and 200
    // in the source, the target is cut from 500 back to 300.
    if (!MgxFile_Remove(source)) {
        RestoreTarget(target, existed, size);
        return false;
    }
    return true;
}

// Needs the journal lock, since the file is closed for part of the move. When the new names cannot
// be built or the move fails, the file is reopened in its old directory, so a false result does
// not by itself mean that no file is open.
bool JournalDest_File::MoveJournalFile() {
    if (!IsOpen() || !m_pszDirectory || !m_pszFullPath) {
        JOURNAL(JL_ALW, JS_CRIT, JC_JOURN,
                "Cannot move the startup journal file to the journal directory -- no startup "
                "journal file exists");
        return false;
    }
    const char* root = GetRootPath(RPT_JOURNAL);
    if (root && strcmp(m_pszDirectory, root) == 0) {
        JOURNAL(JL_ALW, JS_INFO, JC_JOURN,
                "The startup journal file (%s) already properly resides in the journal "
                "directory -- nothing to be moved",
                m_pszFullPath);
        return true;
    }
    // Close frees the names and zeroes the count and naming time, so all four are copied first.
    // They are also the way back to the old place.
    char* oldDirectory = strdup(m_pszDirectory);
    char* oldPath = strdup(m_pszFullPath);
    if (!oldDirectory || !oldPath) {
        JOURNAL(JL_ALW, JS_CRIT, JC_JOURN,
                "Failed 'strdup' of the journal directory or file path (%s) -- cannot copy "
                "startup journal file into journal directory",
                m_pszFullPath);
        free(oldDirectory);
        free(oldPath);
        return false;
    }
    uint32_t bytes = m_nBytesWritten;
    time_t namingTime = m_tNamingTime;
    Close();

    bool result = false;
    if (!root || !BuildFileName(root, namingTime)) {
        JOURNAL(JL_ALW, JS_CRIT, JC_JOURN,
                "Failed 'SetFullPath' for target journal file (%s...) -- cannot copy startup "
                "journal file into journal directory",
                OrUnknown(root));
        // Keep journaling where the start-up file was.
        if (Open(oldDirectory, namingTime)) m_nBytesWritten = bytes;
    } else {
        char* targetPath = strdup(m_pszFullPath);
        // The journal root may not exist yet.
        if (!MgxFile_Exists(root)) MgxDir_CreatePath(root);
        if (targetPath && RenameOrCopyFile(oldPath, targetPath)) {
            if (Open(root, namingTime)) {
                // Open starts the count at 0 although the file already holds the start-up entries;
                // restoring it makes them count towards the size limit.
                m_nBytesWritten = bytes;
                JOURNAL(JL_ALW, JS_INFO, JC_JOURN,
                        "The startup journal file has successfully moved to the journal "
                        "directory (%s)",
                        m_pszFullPath);
                result = true;
            } else {
                BuildFileName(root, namingTime);
                JOURNAL(JL_ALW, JS_CRIT, JC_JOURN,
                        "Failed to re-'Open' startup journal file after moving it to journal "
                        "directory (%s)",
                        OrUnknown(m_pszFullPath));
                FreeNames();
            }
        } else {
            if (Open(oldDirectory, namingTime)) {
                m_nBytesWritten = bytes;
                // The doubling stops at UINT32_MAX: 10485760 becomes 20971520, but a limit above
                // 2147483647 would wrap around in 32 bits.
                uint32_t limit = g_journalFileSizeLimit.load();
                g_journalFileSizeLimit.store(limit > UINT32_MAX / 2 ? UINT32_MAX : limit * 2);
            }
            JOURNAL(JL_ALW, JS_CRIT, JC_JOURN,
                    "Failed to move startup journal file (%s) to journal directory (%s)", oldPath,
                    OrUnknown(targetPath));
        }
        free(targetPath);
    }
    free(oldDirectory);
    free(oldPath);
    return result;
}

bool JournalMoveAndClean() {
    JournalContext& context = JournalContext::sm_oSingleton;
    context.Lock();
    // The clean comes first, so a start-up file still outside the journal root is not part of the
    // total it measures.
    JournalCleanDirectory();
    bool result = context.m_jdFile.MoveJournalFile();
    context.Unlock();
    return result;
}

bool Journal::ReloadJournalFile() {
    const char* root = GetRootPath(RPT_JOURNAL);
    JOURNAL(JL_ALW, JS_INFO, JC_JOURN,
            "Closing the journal file to re-open it in the new journal directory (%s)",
            OrUnknown(root));
    JournalContext& context = JournalContext::sm_oSingleton;
    context.Lock();
    context.m_jdFile.Close();
    context.m_jdFile.FreeNames();
    // The test of `root` matters because Open takes a null directory as the current one. The old
    // directory is not tried again: after a failure no file is open.
    bool result = root && context.m_jdFile.Open(root, g_journalClock());
    context.Unlock();
    if (result)
        JOURNAL(JL_ALW, JS_INFO, JC_JOURN,
                "Successfully re-opened the journal file in the new journal directory (%s)",
                OrUnknown(root));
    else
        JOURNAL(JL_ALW, JS_ERRO, JC_JOURN,
                "Failed re-opening the journal file in the new journal directory (%s)",
                OrUnknown(root));
    return result;
}
