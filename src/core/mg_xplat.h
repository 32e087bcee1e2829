// The platform layer: the one place where the server calls the operating
// system for threads, synchronisation objects, files and directories, system
// figures, sockets and processes. Calls are named Mgx<Object>_<Verb>; beside
// them stand the directory-listing calls OpenDir / ReadDir / CloseDir.
//
// Paths are UTF-8 byte strings with "/" as separator. A path that is not
// valid UTF-8, or that would need more than MGX_PATH_MAX_UNITS UTF-16 units
// (terminator included), makes the call fail with its failure value and no
// journal entry, so that length failures match on every platform.
//
// Every descriptor this layer opens is close-on-exec. Every call may be made
// from any thread; the layer holds no lock of its own except where noted.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

// Path conversion buffer, in UTF-16 units, terminator included.
constexpr size_t MGX_PATH_MAX_UNITS = 1040;
// A directory listing's path and pattern ("path/*"), in UTF-16 units,
// terminator included: patterns of this length or more are refused.
constexpr size_t MGX_DIR_PATTERN_MAX_UNITS = 260;
// A listed entry's name in UTF-8, terminator included; longer names are skipped.
constexpr size_t MGX_DIR_NAME_MAX_BYTES = 260;
// Every semaphore the layer creates starts at 0 and never counts above this.
constexpr long MGX_SEM_MAX_COUNT = 100;
// Prefix of named semaphores: they live in the machine-wide namespace.
constexpr const char* MGX_NAMED_SEM_PREFIX = "Global\\";
// MgxFile_Copy and MgxFile_Append move the data through a buffer of this size.
constexpr size_t MGX_COPY_BUFFER_SIZE = 64 * 1024;
// MgxRandomHexName writes 32 hex digits and a terminator.
constexpr size_t MGX_RANDOM_HEX_NAME_SIZE = 33;
// A wait without time limit.
constexpr uint32_t MGX_INFINITE = 0xFFFFFFFFu;

// System errors of the listing calls (set in errno). The names keep the
// meaning of the codes callers test for; the values are errno values.
constexpr int MGX_ERROR_BAD_LENGTH = ENAMETOOLONG;   // null, empty, unconvertible or too long path
constexpr int MGX_ERROR_NOT_ENOUGH_MEMORY = ENOMEM;  // listing handle could not be allocated
constexpr int MGX_ERROR_INVALID_HANDLE = EBADF;      // null or closed listing handle

// File attributes kept with each listed entry.
constexpr uint32_t MGX_FILE_ATTRIBUTE_READONLY = 0x1;
constexpr uint32_t MGX_FILE_ATTRIBUTE_HIDDEN = 0x2;      // name begins with "." (not "." / "..")
constexpr uint32_t MGX_FILE_ATTRIBUTE_SYSTEM = 0x4;      // device, FIFO or socket
constexpr uint32_t MGX_FILE_ATTRIBUTE_DIRECTORY = 0x10;  // a real directory, never a link
constexpr uint32_t MGX_FILE_ATTRIBUTE_NORMAL = 0x80;     // a regular file with no other attribute
constexpr uint32_t MGX_FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link (not followed)

// ---------------------------------------------------------------------------
// Handles: threads, events and semaphores
// ---------------------------------------------------------------------------

// An opaque handle to a thread, an event, a semaphore or a named semaphore.
// Owned by the caller, released with MgxHandle_Close.
struct MgxObject;
typedef MgxObject* MgxHandle;

// The null thread handle returned when a thread cannot be created.
#define MGXTHREAD_NULL (static_cast<MgxHandle>(nullptr))

// Results of MgxHandle_Wait.
enum MgxWaitResult : int {
    MGX_WAIT_SIGNALED = 0,  // the object was taken (or the thread has ended)
    MGX_WAIT_TIMEOUT = 1,   // the time limit passed first
    MGX_WAIT_FAILED = -1,   // null handle or system failure
};

// A thread's start function; its result becomes the thread's exit code.
typedef unsigned (*MgxThreadFunc)(void* argument);

// Starts a thread running fn(argument) at once, with the default stack size.
// *threadId (when given) receives the new thread's operating-system id
// (gettid), known when the call returns. Returns MGXTHREAD_NULL on failure.
// Closing the handle does not stop the thread; it only lets it go.
MgxHandle MgxThread_Create(MgxThreadFunc fn, void* argument, uint32_t* threadId);
// The exit code of an ended thread: true with *code set; false while it runs.
bool MgxThread_GetExitCode(MgxHandle thread, unsigned* code);
// The calling thread's operating-system id (gettid).
uint32_t MgxThread_CurrentId();
// Names the calling thread (at most 15 bytes are kept, as the system allows).
void MgxThread_SetName(const char* name);
// Gives up the processor for a moment (spin loops call it after a few spins).
void MgxThread_Yield();
// Tells the processor that the caller spins, between two looks at a word
// another thread will change.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
// Suspends the calling thread for the given milliseconds.
void MgxSleep(uint32_t milliseconds);
// Sleeps while *word holds `expected` (returns at once when it does not),
// until MgxFutex_Wake on the same word, or spuriously: callers look again.
void MgxFutex_Wait(std::atomic<uint32_t>* word, uint32_t expected);
// Wakes up to `count` threads sleeping on *word.
void MgxFutex_Wake(std::atomic<uint32_t>* word, int count);

// Closes *handle when set and clears it; a null address or handle: no effect.
// A thread handle lets its thread go on alone; a named semaphore made by
// MgxNamedSem_Create is removed from the namespace when its creator closes
// it, as the last handle's close removes it elsewhere.
void MgxHandle_Close(MgxHandle* handle);
// Waits until the object can be taken (events and semaphores: one signal or
// count is consumed) or the thread has ended, or until timeoutMs passes
// (MGX_INFINITE: no limit; 0: only tests).
MgxWaitResult MgxHandle_Wait(MgxHandle handle, uint32_t timeoutMs);

// An unnamed auto-reset event, not signalled; null on failure. A signal given
// while nobody waits stays until one waiter takes it: no wake-up is lost.
MgxHandle MgxEvent_Create();
// Signals the event: releases at most one waiter. False for a null handle.
// Not async-signal-safe.
bool MgxEvent_Set(MgxHandle event);

// An unnamed semaphore (count 0, maximum MGX_SEM_MAX_COUNT); null on failure.
MgxHandle MgxSem_Create();
// Takes one count without waiting: true when one was available. Works on
// named semaphores too. False for a null handle.
bool MgxSem_TryWait(MgxHandle semaphore);
// Adds count (>= 1) to the semaphore. Fails, changing nothing, when the count
// would pass MGX_SEM_MAX_COUNT. On a named semaphore this call is
// async-signal-safe (signal handlers post shutdown requests through it).
bool MgxSem_Release(MgxHandle semaphore, long count = 1);

// The named semaphore MGX_NAMED_SEM_PREFIX + name (count 0, maximum 100),
// created or, without the exclusive flag, opened when it exists. With the
// exclusive flag an existing semaphore is a failure. Null on failure,
// journalled "CreateSemaphore failed: ...". The machine-wide name also
// carries a short hash of the program directory, so servers installed in
// different directories never meet; callers pass the plain name. Created
// with mode 0600.
MgxHandle MgxNamedSem_Create(const char* name, bool exclusive);
// Opens the existing named semaphore MGX_NAMED_SEM_PREFIX + name; null on
// failure, journalled "OpenSemaphore failed: ...".
MgxHandle MgxNamedSem_Open(const char* name);
// The system name (for sem_open) that name maps to; false when it does not
// fit size bytes. For diagnostics and tests.
bool MgxNamedSem_SystemName(const char* name, char* buffer, size_t size);
// Removes the name from the namespace (a leftover of a killed process).
// Open handles keep working. True when a name was removed.
bool MgxNamedSem_Unlink(const char* name);

// ---------------------------------------------------------------------------
// Critical sections
// ---------------------------------------------------------------------------

// A re-entrant lock: the owning thread may enter it again; each Enter needs
// its Leave. Created with MgxCritSec_Create, freed with MgxCritSec_Destroy.
struct MgxCritSec;

// A new critical section; null (journalled "Out of memory allocating a
// CRITICAL_SECTION structure") when it cannot be allocated.
MgxCritSec* MgxCritSec_Create();
// Deletes *critSec (which no thread may hold) and clears the pointer. A null
// address or pointer: no effect.
void MgxCritSec_Destroy(MgxCritSec** critSec);
// Enter blocks until the calling thread holds the lock; TryEnter never
// blocks. A null pointer: Enter/Leave do nothing, TryEnter returns false.
void MgxCritSec_Enter(MgxCritSec* critSec);
bool MgxCritSec_TryEnter(MgxCritSec* critSec);
void MgxCritSec_Leave(MgxCritSec* critSec);

// ---------------------------------------------------------------------------
// Files and directories (all paths UTF-8)
// ---------------------------------------------------------------------------

// True when path is valid UTF-8 and fits maxUnits UTF-16 units with its
// terminator. Every path call below applies it with MGX_PATH_MAX_UNITS.
bool MgxPath_Converts(const char* path, size_t maxUnits = MGX_PATH_MAX_UNITS);

// Opens a stream as fopen does (modes r, w, a, x, +, b; "b" and "t" mean
// nothing here). Shared access: others may read and write meanwhile, but not
// while a holder of MgxFile_Open's exclusive lock has it (then null with
// errno EBUSY, and a "w" open truncates nothing). New files get perm & ~umask.
// Null on failure; the caller fcloses the stream.
FILE* MgxFile_Fopen(const char* path, const char* mode, mode_t perm = 0666);
// Opens a descriptor as open does (O_CLOEXEC is added) with exclusive
// sharing: while it is open no other MgxFile_Open or MgxFile_Fopen of the
// file succeeds, and it fails itself (errno EBUSY, nothing truncated) while
// another holds the file. -1 on failure; the caller closes it.
int MgxFile_Open(const char* path, int flags, mode_t perm = 0666);
// Status of path, following symbolic links. Each out argument may be null;
// *reserved is always set false. A final "/" asks for a directory (a file
// then fails). Devices, FIFOs and sockets are refused, journalled
// "Potential DOS/DEVICE (%s)". False when the path does not exist or does
// not convert.
bool MgxFile_Stat(const char* path, uint64_t* size, time_t* mtime, bool* isDirectory,
                  bool* reserved);
// As MgxFile_Stat, but a final symbolic link is not followed: *isLink is set
// and *isDirectory is false for it. Walkers and deletes use this one so they
// never leave the tree through a link.
bool MgxFile_Lstat(const char* path, uint64_t* size, time_t* mtime, bool* isDirectory,
                   bool* isLink);
// True when path exists (file or directory; a dangling link counts).
bool MgxFile_Exists(const char* path);
// The id of the file system that holds path (st_dev, links followed): two
// paths lie on the same volume when their ids are equal. False, *device 0,
// when the path cannot be examined.
bool MgxFile_GetDeviceId(const char* path, uint64_t* device);
// True when the file existed and was deleted (never a directory).
bool MgxFile_Remove(const char* path);
// Moves a file or directory. Refuses an existing target (false, errno
// EEXIST), so a crash between two renames leaves the old or the new file.
bool MgxFile_Rename(const char* source, const char* target);
// Moves source over target, replacing it atomically when it exists (for
// "write to a temporary name, then rename into place").
bool MgxFile_RenameReplace(const char* source, const char* target);
// Writes the stream's buffered data and forces the file's content to disk
// (fflush, then fsync): true once both succeeded. A writer that replaces a
// file calls it before the rename, so the renamed file is whole after a
// crash.
bool MgxFile_Sync(FILE* file);
// Forces the content of the open descriptor's file to disk (fsync): true
// once it is there.
bool MgxFile_SyncDescriptor(int fd);
// Writes the stream's buffered data and has the system start writing the
// file's content to disk without waiting for it (fflush, then
// sync_file_range). True once the data left the stream; the disk's answer
// comes with a later MgxFile_SyncPath.
bool MgxFile_StartWriteBack(FILE* file);
// Forces the content of the regular file at `path`, written and closed
// before, to disk (open read-only, fsync): true once it is there. A write
// error the system met meanwhile is reported here: Linux keeps it for the
// first sync after it, whichever descriptor asks.
bool MgxFile_SyncPath(const char* path);
// Writes the stream's buffered data, then cuts or extends the file to `size`
// bytes (fflush, then ftruncate); the stream's position is unchanged. True
// once both succeeded.
bool MgxFile_Truncate(FILE* file, uint64_t size);
// Renames as MgxFile_RenameReplace (`replace`) or MgxFile_Rename does, then
// forces the directory entries of both names to disk (MgxDir_Sync of the
// target's directory, and of the source's when it is another): a rename that
// puts a new file in place or hands a file on is durable only then, since a
// power cut may otherwise bring back the old name after later writes that
// count on the new one reached the disk. The file's own content must be on
// disk before (MgxFile_Sync). False when the rename failed (nothing changed)
// or a directory could not be synced (the rename is done but may not survive
// a power cut); errno set.
bool MgxFile_RenameDurably(const char* source, const char* target, bool replace);
// Removes the file as MgxFile_Remove does, then forces its directory's
// entries to disk. False (errno set) when nothing was removed or the removal
// may not survive a power cut.
bool MgxFile_RemoveDurably(const char* path);
// Copies the whole file; false when anything could not be read or written
// (the target may then be left incomplete) or when both name the same file.
bool MgxFile_Copy(const char* source, const char* target);
// Copies the regular file source to target, which must not exist yet,
// without following a symbolic link at either end (a link, device or FIFO
// as source fails), with the source's permission bits, or with `mode` when
// it is 0 or more (a secret copied in is the server's own to guard,
// whatever its source allowed). The target's data is forced to disk (fsync)
// before the call returns true, so a caller may delete the source once its
// directory was synced too (MgxDir_Sync). On failure a target this call
// created is removed again.
bool MgxFile_CopySynced(const char* source, const char* target, int mode = -1);
// Appends the whole of source to target (made when missing); false when
// anything could not be read or written (the target may then hold part of
// the source) or when both name the same file.
bool MgxFile_Append(const char* source, const char* target);
// Makes name (one path component, changed in place) safe as a file name:
// reserved device names (AUX, CON, NUL, PRN, COM1-9, LPT1-9, alone or before
// ".") get "_" as first character; / \ ? * % : | < > ; " and control bytes
// become "_"; "." and ".." become "_" and "_.". Always true (null: false).
bool MgxFile_SanitizeName(char* name);

// Mode of the directories the server creates (settings, backups, journal,
// databases, archive): its own account only. Where a group must read
// (the audit log's directory), callers pass kMgxGroupDirectoryMode. The
// process's umask can only take rights away.
constexpr mode_t kMgxDirectoryMode = 0700;
constexpr mode_t kMgxGroupDirectoryMode = 0750;
// mkdir: 0 when created; else the errno of the failed create; 2 (ENOENT) when
// the path does not convert.
int MgxDir_Make(const char* path, mode_t mode = kMgxDirectoryMode);
// True when the directory was created or already exists as a directory.
bool MgxDir_Create(const char* path, mode_t mode = kMgxDirectoryMode);
// True when the directory exists afterwards, missing parents created (each
// with `mode`).
bool MgxDir_CreatePath(const char* path, mode_t mode = kMgxDirectoryMode);
// True when the (empty) directory existed and was removed.
bool MgxDir_Remove(const char* path);
// Forces the directory's entries (names of files made or removed in it) to
// disk (fsync of the directory). False when it cannot be opened or synced.
bool MgxDir_Sync(const char* path);
// As MgxDir_CreatePath, and every directory it created is made durable (the
// directory above it synced), so that files later made durable in it
// (MgxFile_Sync, MgxDir_Sync) cannot vanish with it in a power cut.
bool MgxDir_CreatePathDurably(const char* path, mode_t mode = kMgxDirectoryMode);
// Moves a directory; refuses an existing target. The result is not reported.
void MgxDir_Rename(const char* source, const char* target);

// ---------------------------------------------------------------------------
// File trace (tests only)
// ---------------------------------------------------------------------------
//
// A test that checks what survives a power cut installs a trace: it then sees
// every call of this layer that decides what the disk keeps. Without one,
// each such call pays one test of a pointer. The trace's calls run on the
// calling thread, from any thread, with no lock of this layer held.

// The calls a trace sees. A file is created by an open with O_CREAT (or a
// "w"/"a" mode) that made it.
enum class MgxFileOp {
    kCreate,           // path; fd the new file
    kMakeDirectory,    // path
    kRename,           // path -> target, refusing an existing target
    kRenameReplace,    // path -> target, replacing it
    kRemove,           // path (a file)
    kRemoveDirectory,  // path
    kSync,             // fd: its file's content forced to disk
    kSyncDirectory,    // path: its entries forced to disk
    kTruncate,         // fd: its file cut or extended
};

struct MgxFileEvent {
    MgxFileOp op;
    const char* path;    // as the caller gave it; null for kSync and kTruncate
    const char* target;  // a rename's target, else null
    int fd;              // kCreate, kSync, kTruncate; else -1
};

class MgxFileTrace {
public:
    virtual ~MgxFileTrace() = default;
    // Before a rename, a remove, a sync or a truncation acts (the others
    // are not announced): the trace may look at the files the call will
    // replace, remove or cut while they are still whole, or at what a sync
    // will cover.
    virtual void Before(const MgxFileEvent& event) = 0;
    // After the call succeeded (a failed call is not reported).
    virtual void After(const MgxFileEvent& event) = 0;
};

// Installs `trace` (null: none). The trace must outlive its installation;
// install it before other threads use this layer's file calls.
void MgxFile_SetTrace(MgxFileTrace* trace);

// One open directory listing, owned by the caller between OpenDir and
// CloseDir. The entries ("." and ".." included) come sorted: case-insensitive
// first, then byte order, so every listing has a fixed order.
struct DirIterator;

// Opens a listing positioned before the first entry. Null with errno
// MGX_ERROR_BAD_LENGTH (null, empty, unconvertible path, or "path/*" of
// MGX_DIR_PATTERN_MAX_UNITS units or more), MGX_ERROR_NOT_ENOUGH_MEMORY, or
// the system's own error when the directory cannot be read.
DirIterator* OpenDir(const char* path);
// The next entry's name, valid until the next ReadDir or CloseDir; null at
// the end. Null with errno MGX_ERROR_INVALID_HANDLE for a null or closed
// handle. Names that are not valid UTF-8 are skipped.
const char* ReadDir(DirIterator* it);
// The attributes (MGX_FILE_ATTRIBUTE_*) of the entry ReadDir last returned.
uint32_t DirIterator_GetAttributes(const DirIterator* it);
// Closes and frees the listing: non-zero when closed; -1 with errno
// MGX_ERROR_INVALID_HANDLE for a null handle.
int CloseDir(DirIterator* it);

// ---------------------------------------------------------------------------
// System figures and helpers
// ---------------------------------------------------------------------------

// Size and space free to the caller of the volume holding directory
// (statvfs; free = f_bavail * f_frsize). Both outputs are set to 0 first and
// errorText (when given with errorTextSize > 0) to ""; on failure errorText
// receives the system's error text.
bool MgxDisk_GetSpace(const char* directory, uint64_t* totalBytes, uint64_t* freeBytes,
                      char* errorText = nullptr, size_t errorTextSize = 0);
// Tests: while set (non-null), MgxDisk_GetSpace answers *freeBytes as the
// free space of every volume it can examine (the total at least as much),
// so that rules on free space can be tested at their exact bounds. Null
// restores the system's figures. The value is copied.
void MgxDisk_SetFreeSpaceForTest(const uint64_t* freeBytes);
// Physical memory from /proc/meminfo: MemTotal and MemAvailable, in bytes.
// False with both 0 when it cannot be read.
bool MgxSystem_GetPhysicalMemory(uint64_t* totalBytes, uint64_t* availableBytes);
// The number of processors online (at least 1). Always true.
bool MgxSystem_GetProcessorCount(uint32_t* count);
// With TZ unset, the C library goes back to /etc/localtime at every
// local-time conversion and rebuilds its zone state each time, which is slow
// and not safe while other threads convert too. Setting TZ to
// ":/etc/localtime" names the same zone once and for all. An explicit TZ is
// kept, an empty one too (the C library reads it as UTC, and pinning it to
// the zone file would move every local time). Call before any thread
// starts: setenv is not thread-safe.
void MgxSystem_PinLocalTimeZone();
// Milliseconds of CLOCK_MONOTONIC, truncated to 32 bits (wraps after about
// 49.7 days): measure durations by unsigned subtraction.
uint32_t MgxSystem_GetTickCount();
// The same clock without truncation.
uint64_t MgxSystem_GetTickCount64();
// Raises the soft limit of open descriptors towards wanted (never past the
// hard limit). Returns the limit now in force, or -1 on failure.
long MgxSystem_SetMaxOpenFiles(long wanted);
// The soft limit of open descriptors, or -1.
long MgxSystem_GetMaxOpenFiles();
// Sets the soft limit of open descriptors to exactly wanted, or to the hard
// limit when that is lower (a higher soft limit is lowered). Returns the
// limit now in force, or -1 on failure.
long MgxSystem_SetOpenFilesLimit(long wanted);

// Writes 32 lower-case hex digits and a terminator into buffer (at least
// MGX_RANDOM_HEX_NAME_SIZE bytes), drawn from the system's secure random
// source: fit for session ids and tokens.
void MgxRandomHexName(char* buffer);

// vsnprintf with clear results: the text's length when it fits with its
// terminator; -2 when it did not fit (buffer holds the start of the text);
// -1 on a format error, or (with errno 0) for a null buffer or size 0. The
// caller va_copies args for each attempt.
int MgxString_Vsnprintf(char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
int MgxString_Snprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Copies source into buffer, cut to size - 1 bytes, always terminated (size
// > 0). True when nothing was cut.
bool MgxString_Copy(char* buffer, size_t size, const char* source);

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

typedef int MgxSocket;
constexpr MgxSocket MGX_INVALID_SOCKET = -1;

// Socket error numbers are errno values. These names stand for the codes the
// server tests for (WSAEWOULDBLOCK 10035, WSAEINPROGRESS 10036, WSAENOTCONN
// 10057, WSAEADDRINUSE 10048, WSAEINTR 10004).
constexpr int MGX_WSAEWOULDBLOCK = EWOULDBLOCK;
constexpr int MGX_WSAEINPROGRESS = EINPROGRESS;
constexpr int MGX_WSAENOTCONN = ENOTCONN;
constexpr int MGX_WSAEADDRINUSE = EADDRINUSE;
constexpr int MGX_WSAEINTR = EINTR;
// The errno a Winsock code stands for; other codes come back unchanged.
int MgxSocket_ErrnoFromWinsock(int winsockCode);
// True for EAGAIN / EWOULDBLOCK.
bool MgxSocket_IsWouldBlock(int error);
// True for accept errors that end one pass and are retried later
// (ECONNABORTED, EINTR, EPROTO, EMFILE, ENFILE, ENOBUFS, ENOMEM, would-block).
bool MgxSocket_IsTransientAcceptError(int error);

// Process-wide network start-up: SIGPIPE is ignored from now on (every send
// also passes MSG_NOSIGNAL). True when ready.
bool MgxSocket_StartupNetworking();
// Network clean-up; always true.
bool MgxSocket_CleanupNetworking();

// The socket calls, each close-on-exec and each leaving its error in errno
// (MgxSocket_LastError). Results as for the system calls.
MgxSocket MgxSocket_socket(int domain, int type, int protocol);
int MgxSocket_connect(MgxSocket s, const struct sockaddr* address, socklen_t length);
int MgxSocket_bind(MgxSocket s, const struct sockaddr* address, socklen_t length);
int MgxSocket_listen(MgxSocket s, int backlog);
// Accepted sockets inherit the listener's non-blocking mode.
MgxSocket MgxSocket_accept(MgxSocket s, struct sockaddr* address, socklen_t* length);
// Tests: the next MgxSocket_accept of the process fails with `error` (the
// errors a busy system gives, which tests cannot bring about safely).
void MgxSocket_FailNextAcceptForTest(int error);
// send with MSG_NOSIGNAL; EINTR is retried.
ssize_t MgxSocket_send(MgxSocket s, const void* data, size_t length, int flags);
// recv; EINTR is retried.
ssize_t MgxSocket_recv(MgxSocket s, void* data, size_t length, int flags);
// poll over the given descriptors (no 1023 limit). EINTR is returned to the
// caller (-1, errno EINTR), who treats it as an empty pass.
int MgxSocket_poll(struct pollfd* fds, size_t count, int timeoutMs);
// Closes s when valid; 0 on success.
int MgxSocket_close(MgxSocket s);
// 0 on success, else -1 with errno.
int MgxSocket_SetNonBlocking(MgxSocket s, bool nonBlocking);
int MgxSocket_SetReuseAddr(MgxSocket s);
int MgxSocket_LastError();
// Fills *address with host (dotted IPv4 text or a name, via getaddrinfo; null
// or "" for any address) and port. False when it does not resolve.
bool MgxSocket_ResolveIPv4(const char* host, uint16_t port, struct sockaddr_in* address);

// A wake-up descriptor (eventfd) for a thread that sleeps in poll: only this
// process can write to it. -1 on failure; closed with MgxSocket_close.
int MgxWake_Create();
// Wakes the poller; safe from any thread and from signal handlers.
bool MgxWake_Signal(int wakeFd);
// Takes every pending wake-up; returns how many were pending (0 when none).
uint64_t MgxWake_Consume(int wakeFd);

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

// Starts path with the argument vector argv (argv[0] first, null-terminated)
// and this process's environment, never through a shell. The child inherits
// the standard descriptors only, whatever else this process holds open. The
// child is kept in the layer's table of children until reaped. False on
// failure.
bool MgxProcess_Spawn(const char* path, char* const argv[], pid_t* pid);
// As MgxProcess_Spawn with the child's whole environment given (envp,
// null-terminated; nothing of this process's environment is added) and its
// standard output and error on `outputFd` (-1: inherited). The environment
// array is read only during the call, so a caller may wipe it afterwards.
bool MgxProcess_SpawnWith(const char* path, char* const argv[], char* const envp[], int outputFd,
                          pid_t* pid);
// Reaps child pid: 1 reaped (*exitStatus as waitpid gives it, when given), 0
// still running (only without wait), -1 on error.
int MgxProcess_Reap(pid_t pid, int* exitStatus, bool wait);
// Reaps every ended child in the table without waiting; returns how many.
int MgxProcess_ReapChildren();
// True when process pid exists and is not a zombie.
bool MgxProcess_IsAlive(pid_t pid);
// This process's id.
pid_t MgxProcess_GetId();
// The running program's full path (/proc/self/exe) into buffer; false when
// it cannot be read or does not fit.
bool MgxProcess_GetExecutablePath(char* buffer, size_t size);
