// Platform layer: files, directories, listings and disk space.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"

// ---------------------------------------------------------------------------
// Path conversion
// ---------------------------------------------------------------------------

namespace {

// Length of the UTF-8 sequence at p and its UTF-16 units; 0 when invalid.
size_t Utf8Sequence(const unsigned char* p, size_t* units) {
    unsigned c = p[0];
    if (c < 0x80) {
        *units = 1;
        return 1;
    }
    size_t len;
    unsigned cp;
    // The high bits of the lead byte give the length, and the bits left over start the code point.
    // For E2 82 AC the length is 3 and cp goes from 0x2 to 0x82 to 0x20AC.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        // A continuation byte with no lead (0x80 to 0xBF) or a byte from 0xF8 up ends here.
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        // The string's terminator also fails this test, so a sequence cut off at the end of a path
        // is refused before anything past the terminator is read.
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The lowest code point each length may carry, indexed by length. This refuses overlong forms:
    // C0 AF decodes to 0x2F, below 0x80, and would otherwise be a second spelling of "/".
    // Surrogates and values above 0x10FFFF are refused as well.
    static const unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *units = cp >= 0x10000 ? 2 : 1;
    return len;
}

// UTF-16 units path needs without terminator, or SIZE_MAX when invalid UTF-8.
size_t Utf16Units(const char* path) {
    const auto* p = reinterpret_cast<const unsigned char*>(path);
    size_t total = 0;
    while (*p) {
        size_t units;
        size_t len = Utf8Sequence(p, &units);
        if (!len) return SIZE_MAX;
        total += units;
        p += len;
    }
    return total;
}

// Applies the common path limit. Null is refused too, so a caller that has passed this check holds
// a real string.
bool Converts(const char* path) {
    return MgxPath_Converts(path, MGX_PATH_MAX_UNITS);
}

bool IsSlash(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

bool MgxPath_Converts(const char* path, size_t maxUnits) {
    if (!path) return false;
    size_t units = Utf16Units(path);
    // The added 1 is the terminator: a path of 4 units needs maxUnits of at least 5. SIZE_MAX must
    // be ruled out first, since adding 1 to it wraps to 0 and would pass. An empty path counts as
    // 0 units.
    return units != SIZE_MAX && units + 1 <= maxUnits;
}

// ---------------------------------------------------------------------------
// File trace
// ---------------------------------------------------------------------------

namespace {

// Held but not owned: the object must outlive every call that may still use it. Relaxed access
// orders nothing but the pointer itself, so the trace has to be fully set up for other threads by
// some other means.
std::atomic<MgxFileTrace*> g_trace{nullptr};

// The installed trace, or null: the one test a traced call pays without one.
MgxFileTrace* Trace() {
    return g_trace.load(std::memory_order_relaxed);
}

// Called before the system call. When no After with the same operation follows, the operation
// failed. Creations and directory operations have no Before and are only reported once done.
void Announce(MgxFileOp op, const char* path, const char* target = nullptr, int fd = -1) {
    if (MgxFileTrace* trace = Trace()) [[unlikely]]
        trace->Before({op, path, target, fd});
}

// Called only after success. The pointer is loaded again here, so a trace installed in the middle
// of an operation can get an After without its Before.
void Report(MgxFileOp op, const char* path, const char* target = nullptr, int fd = -1) {
    if (MgxFileTrace* trace = Trace()) [[unlikely]]
        trace->After({op, path, target, fd});
}

void ReportDescriptor(MgxFileOp op, int fd) {
    Report(op, nullptr, nullptr, fd);
}

}  // namespace

// Null turns tracing off.
void MgxFile_SetTrace(MgxFileTrace* trace) {
    g_trace.store(trace, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Opening files
// ---------------------------------------------------------------------------

namespace {

// Takes the sharing lock on fd: a lock held elsewhere counts as busy.
bool TakeShareLock(int fd, bool exclusive) {
    int rc;
    // LOCK_NB makes a conflict fail at once instead of waiting. The lock belongs to the open file
    // description, so closing the descriptor releases it and no separate unlock is needed.
    do rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EWOULDBLOCK) errno = EBUSY;
    return rc == 0;
}

// Opens with the lock taken before any truncation, so a busy file is never
// emptied by an open that then fails.
int OpenLocked(const char* path, int flags, mode_t perm, bool exclusive) {
    bool truncate = (flags & O_TRUNC) != 0;
    // A trace is told of a file this open makes, not of one it opens.
    struct stat before;
    // The extra lstat is paid only while a trace is installed. Without one this stays false, and
    // the trace calls further down do nothing.
    const bool creates = Trace() && (flags & O_CREAT) && lstat(path, &before) != 0;
    int fd;
    // O_TRUNC is held back here and carried out by ftruncate once the lock is ours.
    do fd = open(path, (flags & ~O_TRUNC) | O_CLOEXEC, perm);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    // Told before the lock is tried, because the file exists from here on even if the lock then
    // fails.
    if (creates) Report(MgxFileOp::kCreate, path, nullptr, fd);
    // A directory is no file to read or write (a read would only fail later).
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    if (!TakeShareLock(fd, exclusive)) {
        // close may overwrite errno, and the caller needs the lock's reason, such as EBUSY.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    // ftruncate needs a writable descriptor, so O_TRUNC together with O_RDONLY leaves the content
    // alone.
    if (truncate && (flags & O_ACCMODE) != O_RDONLY) {
        // A file just made has nothing to cut.
        if (!creates) Announce(MgxFileOp::kTruncate, nullptr, nullptr, fd);
        if (ftruncate(fd, 0) != 0) {
            int saved = errno;
            close(fd);
            errno = saved;
            return -1;
        }
        if (!creates) ReportDescriptor(MgxFileOp::kTruncate, fd);
    }
    return fd;
}

// The open flags of an fopen mode; false for a mode fopen would refuse.
bool FlagsFromMode(const char* mode, int* flags) {
    int access;
    switch (mode[0]) {
        case 'r':
            access = 0;
            break;
        case 'w':
            access = O_CREAT | O_TRUNC;
            break;
        case 'a':
            access = O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    bool plus = false, excl = false;
    // Letters after the first may come in either order: "rb+" and "r+b" both give O_RDWR. "b", "t"
    // and "e" change nothing, as OpenLocked sets close-on-exec on each open anyway.
    for (const char* p = mode + 1; *p; ++p) {
        if (*p == '+')
            plus = true;
        else if (*p == 'x')
            excl = true;
        else if (*p == 'b' || *p == 't' || *p == 'e')
            continue;
        else if (*p == ',')
            break;  // ",ccs=..." has no meaning here
        else
            return false;
    }
    // "wx" ends up as O_CREAT, O_TRUNC, O_WRONLY and O_EXCL. With "r" the "x" is dropped, since
    // O_EXCL has no defined meaning without O_CREAT.
    int rw = plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
    *flags = access | rw | (excl && mode[0] != 'r' ? O_EXCL : 0);
    return true;
}

}  // namespace

FILE* MgxFile_Fopen(const char* path, const char* mode, mode_t perm) {
    if (!path || !mode || !Converts(path) || !MgxPath_Converts(mode)) return nullptr;
    int flags;
    if (!FlagsFromMode(mode, &flags)) {
        errno = EINVAL;
        return nullptr;
    }
    // Streams take the shared lock, whatever their mode, so several can be open on one file at a
    // time. A file held through MgxFile_Open is refused with EBUSY.
    int fd = OpenLocked(path, flags, perm, false);
    if (fd < 0) return nullptr;
    // fdopen takes the same mode letters but must not see "x".
    char fdMode[4] = {mode[0], 0, 0, 0};
    if (flags & O_RDWR) fdMode[1] = '+';
    FILE* stream = fdopen(fd, fdMode);
    // Until fdopen succeeds the descriptor is still ours to close. Afterwards the stream owns it,
    // and fclose closes it and drops the lock with it.
    if (!stream) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return stream;
}

// Takes the exclusive lock. Each open makes its own file description, so a second open of the same
// file fails with EBUSY even within one process. The lock lasts until the returned descriptor is
// closed.
int MgxFile_Open(const char* path, int flags, mode_t perm) {
    if (!path || !Converts(path)) {
        errno = ENOENT;
        return -1;
    }
    return OpenLocked(path, flags, perm, true);
}

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

namespace {

// Chooses between stat, which looks through a link, and lstat, which describes the link itself.
enum class Follow { Yes, No };

// Entries carry the public call's name, not this helper's.
#define STAT_JOURNAL(...) JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_XPLAT, __VA_ARGS__)

// Tidies a copy of the path, queries it and fills the outputs only on success. On failure they
// keep whatever the caller had in them. Each output may be null.
bool StatImpl(const char* function, const char* path, uint64_t* size, time_t* mtime,
              bool* isDirectory, bool* flag, Follow follow) {
    if (!path || !Converts(path)) return false;
    size_t len = strlen(path);
    // Two bytes beyond the length: one for a "/" that may be added and one for the terminator.
    char* copy = static_cast<char*>(malloc(len + 2));
    if (!copy) {
        STAT_JOURNAL("failed memory alloc for filename (%s)", path);
        return false;
    }
    memcpy(copy, path, len + 1);
    bool wantDirectory = false;
    if (len > 0 && copy[len - 1] == ':') {
        // A drive such as "C:" means its root.
        copy[len] = '/';
        copy[len + 1] = '\0';
    } else if (len > 1 && IsSlash(copy[len - 1])) {
        // "dir/" is queried as "dir", and the demand for a directory is kept in wantDirectory.
        // With lstat, "link/" therefore fails even if the link leads to a directory, because the
        // link itself is not one.
        copy[len - 1] = '\0';
        wantDirectory = true;
    } else if (len == 1 && IsSlash(copy[0])) {
        wantDirectory = true;  // "/" stays the root
    }
    struct stat st;
    auto query = [&](const char* p) {
        return follow == Follow::Yes ? stat(p, &st) : lstat(p, &st);
    };
    int rc = query(copy);
    // Tried only when the path has no final separator, so position len in the copy is free for
    // one.
    if (rc != 0 && len > 2 && IsSlash(path[0]) && IsSlash(path[1]) && !IsSlash(path[len - 1])) {
        // A share root such as //host/share answers only with its final "/".
        copy[len] = '/';
        copy[len + 1] = '\0';
        rc = query(copy);
    }
    bool result = false;
    if (rc == 0) {
        // Only lstat can give this result; stat has already gone through the link.
        bool isLink = S_ISLNK(st.st_mode);
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !isLink) {
            // Devices, FIFOs and sockets are never data files: opening one
            // could block or read without end.
            STAT_JOURNAL("Potential DOS/DEVICE (%s)", copy);
        } else if (wantDirectory && !S_ISDIR(st.st_mode)) {
            // "data.txt/" names a directory that is not there.
        } else {
            if (size) *size = uint64_t(st.st_size);
            if (mtime) *mtime = st.st_mtime;
            if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
            if (flag) *flag = follow == Follow::No && isLink;
            result = true;
        }
    }
    free(copy);
    return result;
}

}  // namespace

// Reports on what a link leads to, so a dangling link fails. On success the last output is set to
// false.
bool MgxFile_Stat(const char* path, uint64_t* size, time_t* mtime, bool* isDirectory,
                  bool* reserved) {
    return StatImpl("MgxFile_Stat", path, size, mtime, isDirectory, reserved, Follow::Yes);
}

// For a link, the size and time are those of the link itself, not of its target.
bool MgxFile_Lstat(const char* path, uint64_t* size, time_t* mtime, bool* isDirectory,
                   bool* isLink) {
    return StatImpl("MgxFile_Lstat", path, size, mtime, isDirectory, isLink, Follow::No);
}

// Uses lstat, so a dangling link exists here although MgxFile_Stat fails on it.
bool MgxFile_Exists(const char* path) {
    if (!path || !Converts(path)) return false;
    struct stat st;
    return lstat(path, &st) == 0;
}

// The output must not be null. It is zeroed before any check, so a failed call leaves 0 behind.
bool MgxFile_GetDeviceId(const char* path, uint64_t* device) {
    *device = 0;
    if (!path || !Converts(path)) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    *device = uint64_t(st.st_dev);
    return true;
}

// unlink removes a link rather than its target, and it does not remove directories.
bool MgxFile_Remove(const char* path) {
    if (!path || !Converts(path)) return false;
    Announce(MgxFileOp::kRemove, path);
    if (unlink(path) != 0) return false;
    Report(MgxFileOp::kRemove, path);
    return true;
}

// ---------------------------------------------------------------------------
// Renames and copies
// ---------------------------------------------------------------------------

namespace {

bool RenameNoReplaceUntraced(const char* source, const char* target) {
    if (renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0) return true;
    // Any other error is final: EEXIST, for one, is the refusal the caller asked for. Only a
    // missing flag or system call leads on to the substitutes below.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace flag: a hard link refuses an
    // existing target just as atomically, for files.
    struct stat st;
    if (lstat(source, &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        if (link(source, target) != 0) return false;
        // If the old name cannot be removed, the new one is taken back so that the file does not
        // stay under two names. errno keeps the first failure.
        if (unlink(source) != 0) {
            int saved = errno;
            unlink(target);
            errno = saved;
            return false;
        }
        return true;
    }
    // Directories cannot be hard linked, and a plain rename would replace an empty target
    // directory, so the target is looked up first.
    if (lstat(target, &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(source, target) == 0;
}

bool RenameNoReplace(const char* source, const char* target) {
    if (!source || !target || !Converts(source) || !Converts(target)) return false;
    // One Before and one After surround whichever route is taken, so a trace sees a single rename
    // and not a link and an unlink.
    Announce(MgxFileOp::kRename, source, target);
    if (!RenameNoReplaceUntraced(source, target)) return false;
    Report(MgxFileOp::kRename, source, target);
    return true;
}

// The directory that holds `path`'s last component (a final "/" ignored):
// "." for a bare name.
std::string ParentDirectory(const char* path) {
    // Works on the text alone: "a/b/" gives "a", "/x" gives "/" and "name" gives ".". Both "/" and
    // "." give themselves, which is what ends a walk up through the parents.
    std::string p(path);
    while (p.size() > 1 && IsSlash(p.back())) p.pop_back();
    const size_t slash = p.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

bool MgxFile_Rename(const char* source, const char* target) {
    return RenameNoReplace(source, target);
}

// Unlike MgxFile_Rename, an existing target is replaced in one step, so its name never goes
// missing in between.
bool MgxFile_RenameReplace(const char* source, const char* target) {
    if (!source || !target || !Converts(source) || !Converts(target)) return false;
    Announce(MgxFileOp::kRenameReplace, source, target);
    if (rename(source, target) != 0) return false;
    Report(MgxFileOp::kRenameReplace, source, target);
    return true;
}

// Renames, then syncs the directories that hold the two names. False can also mean that the rename
// took place but a sync failed, so the caller must not assume that source is still there. The
// rename refuses null paths before ParentDirectory sees them.
bool MgxFile_RenameDurably(const char* source, const char* target, bool replace) {
    if (!(replace ? MgxFile_RenameReplace(source, target) : MgxFile_Rename(source, target)))
        return false;
    const std::string to = ParentDirectory(target);
    const std::string from = ParentDirectory(source);
    const bool synced = MgxDir_Sync(to.c_str());
    // The source's directory is synced even when the target's failed, and only once when both are
    // the same.
    return (from == to || MgxDir_Sync(from.c_str())) && synced;
}

bool MgxFile_RemoveDurably(const char* path) {
    return MgxFile_Remove(path) && MgxDir_Sync(ParentDirectory(path).c_str());
}

namespace {

// Shared by files and directories and therefore silent: each caller tells the trace its own
// operation.
bool SyncDescriptor(int fd) {
    int rc;
    do rc = fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// A file's sync, as a trace is told of it.
bool SyncFile(int fd) {
    Announce(MgxFileOp::kSync, nullptr, nullptr, fd);
    if (!SyncDescriptor(fd)) return false;
    ReportDescriptor(MgxFileOp::kSync, fd);
    return true;
}

}  // namespace

bool MgxFile_SyncDescriptor(int fd) {
    return fd >= 0 && SyncFile(fd);
}

bool MgxFile_Sync(FILE* file) {
    // fsync covers only what the kernel has, so the stream's buffer must be flushed first.
    return file && fflush(file) == 0 && SyncFile(fileno(file));
}

bool MgxFile_StartWriteBack(FILE* file) {
    // Data still in the stream's buffer cannot be written back, hence the flush. The range 0, 0
    // runs to the end of the file. The call does not make the data durable; MgxFile_Sync is still
    // needed for that.
    if (!file || fflush(file) != 0) return false;
    // Only a hint: a failure to start early leaves the work to the sync.
    sync_file_range(fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);
    return true;
}

bool MgxFile_SyncPath(const char* path) {
    if (!path || !Converts(path)) return false;
    // Reading access is enough for fsync. A link as the last component is refused, and no sharing
    // lock is taken, so a file in use elsewhere can be synced.
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = SyncFile(fd);
    const int saved = errno;
    close(fd);
    errno = saved;
    return synced;
}

bool MgxFile_Truncate(FILE* file, uint64_t size) {
    // Buffered data is flushed first, or it could be written after the cut and make the file grow
    // again. A size above INT64_MAX would turn negative as an off_t. A size beyond the present end
    // extends the file with zeros.
    if (!file || fflush(file) != 0 || size > uint64_t(INT64_MAX)) return false;
    Announce(MgxFileOp::kTruncate, nullptr, nullptr, fileno(file));
    int rc;
    do rc = ftruncate(fileno(file), off_t(size));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    ReportDescriptor(MgxFileOp::kTruncate, fileno(file));
    return true;
}

namespace {

// Writes the whole of source into target opened with `mode` ("wb" replaces
// its content, "ab" appends to it).
bool CopyInto(const char* source, const char* target, const char* mode) {
    FILE* in = MgxFile_Fopen(source, "rb");
    if (!in) return false;
    // Copying a file onto itself would empty it before the first read, and
    // appending it to itself would never reach the end.
    struct stat sst, tst;
    // Device and inode identify the file itself, so another spelling, a link or a second hard link
    // to the source is caught too. This must come before the target is opened, since "wb" empties
    // it.
    if (fstat(fileno(in), &sst) == 0 && target && stat(target, &tst) == 0 &&
        sst.st_dev == tst.st_dev && sst.st_ino == tst.st_ino) {
        fclose(in);
        errno = EINVAL;
        return false;
    }
    // From here on a failure leaves target with whatever was written so far; it is not removed.
    FILE* out = MgxFile_Fopen(target, mode);
    if (!out) {
        fclose(in);
        return false;
    }
    char* buffer = static_cast<char*>(malloc(MGX_COPY_BUFFER_SIZE));
    bool ok = buffer != nullptr;
    while (ok) {
        size_t n = fread(buffer, 1, MGX_COPY_BUFFER_SIZE, in);
        if (n == 0) {
            // The end, or a read error that must not pass for a whole copy.
            ok = !ferror(in);
            break;
        }
        if (fwrite(buffer, 1, n, out) != n) ok = false;
    }
    free(buffer);
    fclose(in);
    if (fclose(out) != 0) ok = false;  // data still buffered may fail to land
    return ok;
}

}  // namespace

bool MgxFile_Copy(const char* source, const char* target) {
    return CopyInto(source, target, "wb");
}

namespace {

// Writes all of data to fd; EINTR is retried.
bool WriteAll(int fd, const char* data, size_t size) {
    // write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts 4 bytes
    // on with 6 left. A result of 0 counts as failure, so the loop cannot spin.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

// Makes a new file, never overwriting one, and returns true only once its content is synced. A
// negative mode means the source's own permission bits. Neither end takes the sharing lock.
bool MgxFile_CopySynced(const char* source, const char* target, int mode) {
    if (!source || !target || !Converts(source) || !Converts(target)) return false;
    // O_NOFOLLOW: a link put in place of either end is refused, never
    // followed out of the tree being copied.
    int in = open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return false;
    struct stat st;
    // The type is read from the open descriptor, so it is that of the very file being copied.
    // O_NONBLOCK keeps the open from waiting on a FIFO, which is then refused here.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    // O_EXCL makes an existing target an error. The process umask still applies: 0666 under a
    // umask of 022 gives 0644.
    int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   mode >= 0 ? mode_t(mode) & 07777 : st.st_mode & 07777);
    if (out < 0) {
        close(in);
        return false;
    }
    Report(MgxFileOp::kCreate, target, nullptr, out);
    char* buffer = static_cast<char*>(malloc(MGX_COPY_BUFFER_SIZE));
    bool ok = buffer != nullptr;
    while (ok) {
        ssize_t n = read(in, buffer, MGX_COPY_BUFFER_SIZE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = WriteAll(out, buffer, size_t(n));
    }
    free(buffer);
    close(in);
    // Covers the file's content. Its name lies in the directory, which needs a MgxDir_Sync of its
    // own to be durable.
    if (ok) ok = SyncFile(out);
    if (close(out) != 0) ok = false;
    // O_EXCL proved that this call made the file, so removing a partial copy cannot take away an
    // older one.
    if (!ok) MgxFile_Remove(target);
    return ok;
}

bool MgxFile_Append(const char* source, const char* target) {
    return CopyInto(source, target, "ab");
}

// Works in place and keeps the length, as each change puts one "_" over one byte. "con.txt"
// becomes "_on.txt", "a:b" becomes "a_b" and "console" stays as it is.
bool MgxFile_SanitizeName(char* name) {
    if (!name) return false;
    size_t len = strlen(name);
    auto wordThenEnd = [&](const char* word) {
        size_t n = strlen(word);
        // A match on n characters means that name[n] is at most the terminator, so reading it
        // stays within the string.
        return strncasecmp(name, word, n) == 0 && (name[n] == '\0' || name[n] == '.');
    };
    if (len >= 3) {
        static const char* const kWords[] = {"AUX", "CON", "NUL", "PRN"};
        bool reserved = false;
        for (const char* w : kWords) reserved = reserved || wordThenEnd(w);
        // Only the digits 1 to 9 count: "COM1.log" is reserved, "COM0" and "COM10" are not.
        if (!reserved && len >= 4 && name[3] >= '1' && name[3] <= '9' &&
            (strncasecmp(name, "COM", 3) == 0 || strncasecmp(name, "LPT", 3) == 0))
            reserved = name[4] == '\0' || name[4] == '.';
        if (reserved) name[0] = '_';
    }
    for (char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The unsigned byte keeps UTF-8 bytes from 0x80 up out of the control range, so such names
        // pass unchanged. The loop ends before the terminator, which strchr would otherwise find.
        if (c < 0x20 || strchr("/\\?*%:|<>;\"", c)) *p = '_';
    }
    // "." and ".." would name this directory or its parent.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) name[0] = '_';
    return true;
}

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

int MgxDir_Make(const char* path, mode_t mode) {
    // Returns 0 or an errno value instead of a bool, because callers must tell EEXIST and ENOENT
    // from other failures.
    if (!path || !Converts(path)) return ENOENT;
    if (mkdir(path, mode) != 0) return errno;
    Report(MgxFileOp::kMakeDirectory, path);
    return 0;
}

namespace {

bool IsDirectory(const char* path) {
    struct stat st;
    // stat follows links, so a link to a directory counts as one.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool MgxDir_Create(const char* path, mode_t mode) {
    int rc = MgxDir_Make(path, mode);
    // "Already exists" counts only when it is a directory, not a file.
    return rc == 0 || (rc == EEXIST && IsDirectory(path));
}

// Tries the full path first and goes up only on ENOENT. With only "a" present, "a/b/c" fails, the
// nested call makes "a/b", and then "a/b/c" is made. Parents created before a later failure stay
// in place.
bool MgxDir_CreatePath(const char* path, mode_t mode) {
    if (!path || !*path) return false;
    size_t len = strlen(path);
    if (path[len - 1] == ':') return false;
    int rc = MgxDir_Make(path, mode);
    if (rc == 0) return true;
    if (rc == EEXIST) return IsDirectory(path);
    // MgxDir_Make also gives ENOENT for a path that does not convert, and making parents would not
    // help there.
    if (rc != ENOENT || !Converts(path)) return false;
    std::string parent(path);
    while (parent.size() > 1 && IsSlash(parent.back())) parent.pop_back();
    size_t cut = parent.find_last_of("/\\");
    if (cut == std::string::npos) return false;
    // A cut at 0 means that the parent is the root, which needs no making.
    if (cut > 0) {
        parent.resize(cut);
        if (!MgxDir_CreatePath(parent.c_str(), mode)) return false;
    }
    // MgxDir_Create accepts a directory that another process made in the meantime.
    return MgxDir_Create(path, mode);
}

bool MgxDir_CreatePathDurably(const char* path, mode_t mode) {
    if (!path || !*path || !Converts(path)) return false;
    std::string directory(path);
    while (directory.size() > 1 && IsSlash(directory.back())) directory.pop_back();
    // A directory already there is taken as it is, with no sync.
    if (IsDirectory(directory.c_str())) return true;
    // The highest directory missing now: it and those below it are made here.
    std::string highest = directory;
    // Walks up to the first parent that exists. For "a/b/c" with only "a" present, highest becomes
    // "a/b". The comparison with highest stops the walk at "/" or ".", which are their own
    // parents.
    for (std::string up = ParentDirectory(highest.c_str());
         up != highest && !MgxFile_Exists(up.c_str()); up = ParentDirectory(up.c_str()))
        highest = up;
    if (!MgxDir_CreatePath(directory.c_str(), mode)) return false;
    // A directory's own entry lies in the one above it.
    for (std::string made = directory;; made = ParentDirectory(made.c_str())) {
        // In that example this syncs "a/b", which holds "c", and then "a", which holds "b".
        if (!MgxDir_Sync(ParentDirectory(made.c_str()).c_str())) return false;
        if (made == highest) return true;
    }
}

bool MgxDir_Remove(const char* path) {
    if (!path || !Converts(path)) return false;
    if (rmdir(path) != 0) return false;
    Report(MgxFileOp::kRemoveDirectory, path);
    return true;
}

// Makes the entries of a directory durable: names added, renamed or removed. The content of the
// files needs its own sync.
bool MgxDir_Sync(const char* path) {
    if (!path || !Converts(path)) return false;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = SyncDescriptor(fd);
    const int saved = errno;
    close(fd);
    errno = saved;
    if (ok) Report(MgxFileOp::kSyncDirectory, path);
    return ok;
}

// Never replaces an existing target, and a failure is not returned to the caller.
void MgxDir_Rename(const char* source, const char* target) {
    RenameNoReplace(source, target);
}

// ---------------------------------------------------------------------------
// Listings
// ---------------------------------------------------------------------------

struct DirIterator {
    // One listed name with the attributes it had when OpenDir read the directory. Later changes on
    // disk do not show.
    struct Entry {
        std::string name;
        uint32_t attributes;
    };
    std::vector<Entry> entries;
    // Index of the entry the next ReadDir hands out.
    size_t next = 0;
    // Set only once the listing is complete; ReadDir and CloseDir test it.
    bool open = false;
    uint32_t attributes = 0;
    // Holds the name last handed out, and the next ReadDir overwrites it.
    char name[MGX_DIR_NAME_MAX_BYTES] = {};
};

namespace {

uint32_t AttributesOf(int dirFd, const char* name, unsigned char type) {
    uint32_t attributes = 0;
    if (name[0] == '.' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0)
        attributes |= MGX_FILE_ATTRIBUTE_HIDDEN;
    struct stat st;
    mode_t mode = 0;
    // A regular file needs the call for its permission bits, and an unknown type needs it for the
    // type as well. Other types come straight from the directory entry and save a system call.
    if (type == DT_UNKNOWN || type == DT_REG) {
        // lstat: a link is reported as a link, never as what it points to.
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            mode = st.st_mode;
            // Read-only means that nobody has a write bit: 0444 qualifies, 0644 does not. It says
            // nothing about the calling user's own rights.
            if (S_ISREG(mode) && !(mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
                attributes |= MGX_FILE_ATTRIBUTE_READONLY;
        }
    } else {
        mode = DTTOIF(type);
    }
    if (S_ISDIR(mode))
        attributes |= MGX_FILE_ATTRIBUTE_DIRECTORY;
    else if (S_ISLNK(mode))
        attributes |= MGX_FILE_ATTRIBUTE_REPARSE_POINT;
    else if (!S_ISREG(mode) && mode != 0)
        attributes |= MGX_FILE_ATTRIBUTE_SYSTEM;
    // NORMAL stands only alone: "a.txt" with mode 0644 gets it, while ".profile" with 0444 gets
    // HIDDEN and READONLY. An entry whose status could not be read has mode 0 and so no type
    // attribute.
    if (attributes == 0) attributes = MGX_FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

// Case-insensitive first, then byte order: a fixed order on every system.
bool ListingOrder(const DirIterator::Entry& a, const DirIterator::Entry& b) {
    int c = strcasecmp(a.name.c_str(), b.name.c_str());
    if (c != 0) return c < 0;
    // Settles names that differ only in case: "README" comes before "Readme", as "E" sorts before
    // "e" in byte order.
    return a.name < b.name;
}

}  // namespace

// Reads and sorts the whole directory at once, so the directory is closed again before the caller
// sees the first name. The iterator returned must be given to CloseDir.
DirIterator* OpenDir(const char* path) {
    if (!path || !*path || !MgxPath_Converts(path, MGX_DIR_PATTERN_MAX_UNITS)) {
        errno = MGX_ERROR_BAD_LENGTH;
        return nullptr;
    }
    size_t len = strlen(path);
    // The listing stands for the pattern "path/*" (or "path*" after a slash),
    // which must stay under the limit.
    size_t patternUnits = Utf16Units(path) + (IsSlash(path[len - 1]) ? 1 : 2);
    // "/data" counts 5 + 2 and "/data/" counts 6 + 1, so both come to 7 units.
    if (patternUnits >= MGX_DIR_PATTERN_MAX_UNITS) {
        errno = MGX_ERROR_BAD_LENGTH;
        return nullptr;
    }
    auto* it = new (std::nothrow) DirIterator;
    if (!it) {
        errno = MGX_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        int saved = errno;
        // A successful fdopendir takes over the descriptor, and closedir then closes it. Only
        // after a failure is it still ours.
        if (fd >= 0) close(fd);
        delete it;
        errno = saved;
        return nullptr;
    }
    try {
        errno = 0;
        // The entries "." and ".." are kept, so callers meet them in the listing.
        while (dirent* entry = readdir(dir)) {
            // Names that are not UTF-8, or too long, cannot be handed out.
            if (strlen(entry->d_name) >= MGX_DIR_NAME_MAX_BYTES ||
                Utf16Units(entry->d_name) == SIZE_MAX)
                continue;
            it->entries.push_back(
                {entry->d_name, AttributesOf(dirfd(dir), entry->d_name, entry->d_type)});
        }
    } catch (const std::bad_alloc&) {
        closedir(dir);
        delete it;
        errno = MGX_ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    closedir(dir);
    std::sort(it->entries.begin(), it->entries.end(), ListingOrder);
    it->open = true;
    return it;
}

// The pointer returned is valid until the next ReadDir or CloseDir on the same iterator.
const char* ReadDir(DirIterator* it) {
    if (!it || !it->open) {
        errno = MGX_ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // The end of the listing leaves errno untouched, while a bad handle sets it. A caller that
    // clears errno first can tell the two apart.
    if (it->next >= it->entries.size()) return nullptr;
    const DirIterator::Entry& entry = it->entries[it->next++];
    // Fits with its terminator, because OpenDir skipped names of MGX_DIR_NAME_MAX_BYTES or more.
    memcpy(it->name, entry.name.c_str(), entry.name.size() + 1);
    it->attributes = entry.attributes;
    return it->name;
}

// Describes the entry ReadDir returned last: 0 before the first read, and still the last entry's
// value after the end.
uint32_t DirIterator_GetAttributes(const DirIterator* it) {
    return it ? it->attributes : 0;
}

// Returns 1 on success and -1 with errno set otherwise.
int CloseDir(DirIterator* it) {
    if (!it) {
        errno = MGX_ERROR_INVALID_HANDLE;
        return -1;
    }
    bool wasOpen = it->open;
    delete it;
    if (!wasOpen) {
        errno = MGX_ERROR_INVALID_HANDLE;
        return -1;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Disk space
// ---------------------------------------------------------------------------

namespace {

std::atomic<bool> g_freeSpaceInjected{false};
std::atomic<uint64_t> g_injectedFreeBytes{0};

}  // namespace

void MgxDisk_SetFreeSpaceForTest(const uint64_t* freeBytes) {
    // The value is stored before the flag, so a reader that sees the flag set also finds the
    // value. Null only clears the flag.
    if (freeBytes) g_injectedFreeBytes.store(*freeBytes);
    g_freeSpaceInjected.store(freeBytes != nullptr);
}

bool MgxDisk_GetSpace(const char* directory, uint64_t* totalBytes, uint64_t* freeBytes,
                      char* errorText, size_t errorTextSize) {
    if (totalBytes) *totalBytes = 0;
    if (freeBytes) *freeBytes = 0;
    if (errorText && errorTextSize > 0) errorText[0] = '\0';
    struct statvfs vfs;
    // A null directory is tested first and reported with the text for EINVAL, as no system call
    // has set errno.
    if (!directory || statvfs(directory, &vfs) != 0) {
        if (errorText && errorTextSize > 0) {
            char text[256];
            // The text is taken from strerror_r's return value, which need not point into the
            // local buffer.
            MgxString_Copy(errorText, errorTextSize,
                           strerror_r(directory ? errno : EINVAL, text, sizeof text));
        }
        return false;
    }
    // Widened to 64 bits before multiplying. Blocks count in units of f_frsize: 1000000 blocks of
    // 4096 bytes give 4096000000. f_bavail leaves out the blocks reserved for privileged users.
    uint64_t total = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    uint64_t available = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    // Comes after statvfs, so a bad directory still fails while a test value is set. The total is
    // raised where needed so that free space never exceeds it.
    if (g_freeSpaceInjected.load()) {
        available = g_injectedFreeBytes.load();
        total = std::max(total, available);
    }
    if (totalBytes) *totalBytes = total;
    if (freeBytes) *freeBytes = available;
    return true;
}
