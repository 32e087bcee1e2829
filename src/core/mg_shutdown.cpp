/*
 * Carries a stop or restart request from a signal, a console event, another thread or another
 * process to the thread in WaitForAnyShutdownRequest, then turns the reason into a journal text, a
 * response file, an exit code and a restart flag. In-process posts store a reason and release the
 * semaphore; another process writes a word to a file and releases the same named semaphore. Init
 * has to come before posts and waits, and Close ends them. Signal handlers leave counts in atomics
 * that ordinary threads journal later. A callback list and a completion semaphore, live from
 * ClassInit to ClassFini, serve the end of the shutdown.
 */
#include "core/mg_shutdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/mg_exit.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"

ShutdownController ShutdownController::sm_oController;
CallbackList ShutdownController::sm_cblShutdown;

// ---------------------------------------------------------------------------
// CallbackList
// ---------------------------------------------------------------------------

struct CallbackList::Node {
    // fn and context together identify an entry for Remove. The same pair may be added more than
    // once, and each addition gets a node of its own.
    ShutdownCallbackFn fn;
    void* context;
    bool removeAfterCall;
    bool called;  // set by RunAll, so each node runs once even when others leave
    Node* prev;
    Node* next;
};

// If the lock cannot be made, m_pLock stays null and Add, Remove, RunAll and Count return without
// touching the list; Init asks HasLock before it goes on.
CallbackList::CallbackList() : m_pLock(MgxCritSec_Create()) {}

CallbackList::~CallbackList() { Destroy(); }

// Appends at the tail, so RunAll calls entries in the order they were added. False means nothing
// was registered: a null fn, no lock or no memory.
bool CallbackList::Add(ShutdownCallbackFn fn, void* context, bool removeAfterCall) {
    if (!fn || !m_pLock) return false;
    Node* node = new (std::nothrow) Node{fn, context, removeAfterCall, false, nullptr, nullptr};
    if (!node) return false;
    MgxCritSec_Enter(m_pLock);
    node->prev = m_pTail;
    if (m_pTail)
        m_pTail->next = node;
    else
        m_pHead = node;
    m_pTail = node;
    MgxCritSec_Leave(m_pLock);
    return true;
}

// The caller holds the lock. The node is deleted here, so a walk over the list may not read
// node->next afterwards; Remove leaves its loop at once for that reason.
void CallbackList::Unlink(Node* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        m_pHead = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        m_pTail = node->prev;
    delete node;
}

// Drops the oldest entry with exactly this fn and context, so a pair added twice needs two calls;
// an unknown pair is ignored. RunAll and its callbacks call this while the same thread already
// holds the lock, so the lock has to be re-entrant.
void CallbackList::Remove(ShutdownCallbackFn fn, void* context) {
    if (!m_pLock) return;
    MgxCritSec_Enter(m_pLock);
    for (Node* node = m_pHead; node; node = node->next) {
        if (node->fn == fn && node->context == context) {
            Unlink(node);
            break;
        }
    }
    MgxCritSec_Leave(m_pLock);
}

// Calls the entries in list order with the lock held throughout, so other threads that add or
// remove wait until the last callback has returned. An entry added by a callback lands at the tail
// unmarked and is called in the same run.
void CallbackList::RunAll() {
    if (!m_pLock) return;
    MgxCritSec_Enter(m_pLock);
    // Clears the marks of an earlier run, so entries that stayed in the list are called again.
    for (Node* node = m_pHead; node; node = node->next) node->called = false;
    // A callback may remove any node (the one that would come next too), so
    // no link is kept across a call: each round starts again at the head and
    // takes the first node not yet called.
    for (;;) {
        // With entries A, B and C where A's callback removes B, the next round passes over A,
        // which is marked, and lands on C.
        Node* node = m_pHead;
        while (node && node->called) node = node->next;
        if (!node) break;
        node->called = true;
        // Copied before the call, because the callback may remove its own entry and so free the
        // node.
        ShutdownCallbackFn fn = node->fn;
        void* context = node->context;
        bool removeAfterCall = node->removeAfterCall;
        fn(context, false);
        // Searches by fn and context instead of using node, which the callback may already have
        // deleted.
        if (removeAfterCall) Remove(fn, context);
    }
    MgxCritSec_Leave(m_pLock);
}

// Empties the list for good: afterwards Add returns false, Count returns 0 and RunAll does
// nothing. A second call, such as the destructor's after an explicit one, returns at the null
// lock.
void CallbackList::Destroy() {
    if (!m_pLock) return;
    MgxCritSec* lock = m_pLock;
    MgxCritSec_Enter(lock);
    while (m_pHead) Unlink(m_pHead);
    // Set to null while the lock is still held; the local copy is what leaves and destroys it.
    m_pLock = nullptr;
    MgxCritSec_Leave(lock);
    MgxCritSec_Destroy(&lock);
}

size_t CallbackList::Count() {
    if (!m_pLock) return 0;
    MgxCritSec_Enter(m_pLock);
    size_t n = 0;
    for (Node* node = m_pHead; node; node = node->next) ++n;
    MgxCritSec_Leave(m_pLock);
    return n;
}

// ---------------------------------------------------------------------------
// The wait-for-shutdown-to-complete handshake
// ---------------------------------------------------------------------------

namespace {

// A counting semaphore rather than an auto-reset event: releasing it once per
// waiter wakes every waiter, where two quick signals of an event may wake one.
std::mutex g_completeMutex;
// Read and changed under g_completeMutex; a waiter takes a copy there and waits on the copy.
MgxHandle g_hComplete = nullptr;
// Raised under g_completeMutex in the same step as the handle's copy, but lowered without it once
// the wait has returned.
std::atomic<int> g_nCompleteWaiters{0};

// How often ClassFini looks for remaining waiters, and after how many looks
// it journals them and releases them again.
constexpr uint32_t kCompletePollMs = 10;
// 100 looks at 10 ms each make a warning about once a second.
constexpr int kCompletePollsPerWarning = 100;

}  // namespace

// Makes the completion semaphore on the first call; later calls find it and return true. Until it
// exists, WaitForShutdownToComplete returns at once.
bool ShutdownController::ClassInit() {
    std::lock_guard<std::mutex> guard(g_completeMutex);
    if (!g_hComplete) {
        g_hComplete = MgxSem_Create();
        if (!g_hComplete) {
            JOURNAL(JL_ALW, JS_CRIT, JC_SDCON,
                    "MgxEvent_Create failed to create event used for synchronizing "
                    "WaitForShutdownToComplete");
            return false;
        }
    }
    return true;
}

// Releases the threads held in WaitForShutdownToComplete and closes the semaphore when their count
// is back at zero. Closing it sooner would take the handle from a thread still inside its wait, so
// this call blocks for as long as a waiter is left.
void ShutdownController::ClassFini() {
    {
        std::lock_guard<std::mutex> guard(g_completeMutex);
        if (!g_hComplete) return;
        int waiting = g_nCompleteWaiters.load();
        if (waiting > 0) MgxSem_Release(g_hComplete, waiting);
    }
    // A thread that registers after the release above leaves the semaphore one count short; the
    // top-up on each hundredth look is what lets it go.
    for (int polls = 1;; ++polls) {
        {
            // Checked under the lock, so no thread can start waiting between
            // the last look and the close.
            std::lock_guard<std::mutex> guard(g_completeMutex);
            int waiting = g_nCompleteWaiters.load();
            if (waiting <= 0) {
                MgxHandle_Close(&g_hComplete);
                break;
            }
            if (polls % kCompletePollsPerWarning == 0) {
                JOURNAL(JL_ALW, JS_WARN, JC_SDCON,
                        "There are %d threads still waiting for shutdown to complete", waiting);
                // Counts not yet taken stay; add only what is missing.
                while (MgxSem_TryWait(g_hComplete)) {
                }
                // With three threads waiting and one count unused, the count is drained first and
                // three are released, not four in all.
                MgxSem_Release(g_hComplete, waiting);
            }
        }
        MgxSleep(kCompletePollMs);
    }
    ShutdownSignalHandler::JournalPendingSignals();
}

int ShutdownController::WaitingThreadCount() { return g_nCompleteWaiters.load(); }

// Blocks until ClassFini releases the semaphore, so the thread that is to run ClassFini must not
// call it.
void ShutdownController::WaitForShutdownToComplete() {
    MgxHandle handle;
    {
        std::lock_guard<std::mutex> guard(g_completeMutex);
        if (!g_hComplete) return;
        handle = g_hComplete;
        // Registered before the mutex is let go, so ClassFini cannot close the semaphore between
        // the copy of the handle and the wait on it.
        g_nCompleteWaiters.fetch_add(1);
    }
    MgxHandle_Wait(handle, MGX_INFINITE);
    g_nCompleteWaiters.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// ShutdownController: set-up
// ---------------------------------------------------------------------------

bool ShutdownController::SetProgramDirectory(const char* directory) {
    if (!directory || !*directory) return false;
    size_t len = strlen(directory);
    bool slash = directory[len - 1] == '/';
    // Built in a local buffer and copied only after the checks, so a directory that is refused
    // leaves the earlier one in place.
    char dir[kShutdownPathSize];
    if (MgxString_Snprintf(dir, sizeof dir, "%s%s", directory, slash ? "" : "/") < 0) return false;
    // Both file names must fit after the directory.
    char probe[kShutdownPathSize];
    if (MgxString_Snprintf(probe, sizeof probe, "%s%s", dir, kShutdownRequestFileName) < 0 ||
        MgxString_Snprintf(probe, sizeof probe, "%s%s", dir, kShutdownResponseFileName) < 0)
        return false;
    memcpy(m_szProgramDirectory, dir, strlen(dir) + 1);
    // Emptied so that FillPaths builds both paths again from the new directory.
    m_szRequestPath[0] = '\0';
    m_szResponsePath[0] = '\0';
    return true;
}

// Settles the directory once, from the first source that has it: SetProgramDirectory, the root
// path table, then the folder of the running executable. The two file paths are built only while
// empty, so repeated calls cost little. If no source gives a directory, the bare file names remain
// and are relative to the current directory.
void ShutdownController::FillPaths() {
    if (!m_szProgramDirectory[0] && GetRootPath(RPT_PROGRAM_DIRECTORY))
        SetProgramDirectory(GetRootPath(RPT_PROGRAM_DIRECTORY));
    if (!m_szProgramDirectory[0]) {
        char exe[kShutdownPathSize];
        if (MgxProcess_GetExecutablePath(exe, sizeof exe)) {
            char* slash = strrchr(exe, '/');
            // Cuts just behind the last slash: "/opt/app/server" becomes "/opt/app/", the form the
            // file names are appended to.
            if (slash) slash[1] = '\0';
            MgxString_Copy(m_szProgramDirectory, sizeof m_szProgramDirectory, exe);
        }
    }
    if (!m_szRequestPath[0])
        MgxString_Snprintf(m_szRequestPath, sizeof m_szRequestPath, "%s%s", m_szProgramDirectory,
                           kShutdownRequestFileName);
    if (!m_szResponsePath[0])
        MgxString_Snprintf(m_szResponsePath, sizeof m_szResponsePath, "%s%s",
                           m_szProgramDirectory, kShutdownResponseFileName);
}

const char* ShutdownController::RequestPath() {
    FillPaths();
    return m_szRequestPath;
}

const char* ShutdownController::ResponsePath() {
    FillPaths();
    return m_szResponsePath;
}

// Builds the system-wide name from the base name, a dot and eight hex digits hashed from the
// program directory, so servers in different directories get different semaphores. The hash is
// over the directory's text: a sender has to spell the path as the server does, or it looks for
// another name. False when the result does not fit.
bool ShutdownController::EffectiveSemaphoreName(const char* semaphoreName, char* buffer,
                                                size_t size) {
    FillPaths();
    // FNV-1a over the program directory.
    uint32_t hash = 2166136261u;
    for (const char* p = m_szProgramDirectory; *p; ++p) hash = (hash ^ uint8_t(*p)) * 16777619u;
    return MgxString_Snprintf(buffer, size, "%s.%08x",
                              semaphoreName ? semaphoreName : kShutdownSemaphoreName, hash) > 0;
}

// With openExisting false this is the server: it claims the directory, clears old files and
// creates the semaphore. With true it is a sender that attaches to a running server's semaphore
// and leaves the files alone. A second call while initialised only warns and returns true.
bool ShutdownController::Init(const char* semaphoreName, bool openExisting) {
    if (m_bInitDone.load()) {
        JOURNAL(JL_ALW, JS_WARN, JC_SDCON, "'ShutdownController::m_bInitDone' is already set true");
        return true;
    }
    // Drops a reason stored by an early post; a handled signal that came too soon is kept in
    // g_nStartUpReason instead and posted at the end of Init.
    m_eReason.store(0);
    m_hSemaphore.store(nullptr);
    m_bCreated = false;
    FillPaths();
    const char* name = semaphoreName ? semaphoreName : kShutdownSemaphoreName;

    if (!openExisting) {
        // The claim comes before the removals, because a second server started in the same
        // directory would otherwise delete the request and response files of the one already
        // running.
        if (!ClaimProgramDirectory()) return false;
        MgxFile_Remove(m_szRequestPath);
        if (!m_bKeepResponse) MgxFile_Remove(m_szResponsePath);
    }
    if (!sm_cblShutdown.HasLock()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
                "'sm_cblShutdown' failed initializing the shutdown CallbackList");
        return false;
    }
    char effective[kShutdownPathSize];
    bool named = EffectiveSemaphoreName(name, effective, sizeof effective);
    MgxHandle handle = nullptr;
    // A sender never creates the semaphore, so with no server running the open fails and Init
    // returns false.
    if (openExisting) {
        if (named) handle = MgxNamedSem_Open(effective);
        if (!handle) {
            JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
                    "'MgxNamedSem_Open' failed opening named semaphore (%s) for triggering "
                    "shutdown",
                    name);
            return false;
        }
    } else {
        if (named) handle = MgxNamedSem_Create(effective, false);
        if (!handle) {
            JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
                    "'MgxNamedSem_Create' failed creating named semaphore (%s) for triggering "
                    "shutdown",
                    name);
            return false;
        }
        // A server killed before it woke leaves its semaphore with the counts
        // posted to it; they are old requests (their files were just deleted)
        // and must not end this server at once.
        int drained = 0;
        while (MgxSem_TryWait(handle)) ++drained;
        if (drained > 0)
            JOURNAL(JL_NOR, JS_WARN, JC_SDCON,
                    "Discarded %d shutdown request(s) left in named semaphore (%s) by a previous "
                    "server",
                    drained, name);
        m_bCreated = true;
    }
    // The handle is stored before the flag is set, since PostFromSignalHandler loads the handle as
    // soon as it sees the flag.
    m_hSemaphore.store(handle);
    m_bInitDone.store(true);
    // Only the server's own semaphore: a process that opened a running
    // server's semaphore to send it a request never passes on its signals.
    if (this == &sm_oController && !openExisting) ShutdownSignalHandler::PostSignalsOfStartUp();
    return true;
}

// Takes the lock file that marks the directory as in use. Only EBUSY, meaning another process
// holds it, refuses the start; other errors are journalled and let the server run without the
// guard. The descriptor stays open until Close, also when a later step of Init fails, and a
// repeated Init then passes on the descriptor it already has.
bool ShutdownController::ClaimProgramDirectory() {
    if (m_nDirectoryLock >= 0) return true;
    char path[kShutdownPathSize];
    if (MgxString_Snprintf(path, sizeof path, "%s%s", m_szProgramDirectory, kServerLockFileName) < 0)
        return false;
    int fd = MgxFile_Open(path, O_RDWR | O_CREAT | O_NOFOLLOW, kShutdownFileMode);
    if (fd >= 0) {
        m_nDirectoryLock = fd;
        return true;
    }
    if (errno != EBUSY) {
        // A program directory where the lock cannot even be made (read-only)
        // is no reason to refuse the start; it only goes unguarded.
        JOURNAL(JL_ALW, JS_WARN, JC_SDCON,
                "Failed to lock '%s' (errno %d) -- a second server in this directory would go unnoticed",
                path, errno);
        return true;
    }
    char pid[32] = "unknown";
    char pidPath[kShutdownPathSize];
    if (MgxString_Snprintf(pidPath, sizeof pidPath, "%s%s", m_szProgramDirectory, kPidFileName) > 0) {
        if (FILE* file = MgxFile_Fopen(pidPath, "rb")) {
            size_t n = fread(pid, 1, sizeof pid - 1, file);
            fclose(file);
            pid[n] = '\0';
            // The pid is only for the message and has to be all digits: "4711" is shown, while an
            // empty file or "4711" followed by a newline (5 bytes read, 4 digits) is reported as
            // "unknown".
            if (n == 0 || strspn(pid, "0123456789") != n) MgxString_Copy(pid, sizeof pid, "unknown");
        }
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
            "Another Tallyvane server (pid %s) already runs in this program directory (%s) -- this "
            "one stops without touching it",
            pid, m_szProgramDirectory);
    return false;
}

// Ends posting and gives up the semaphore and the directory claim, leaving the controller ready
// for another Init. It is also of use after a failed Init, whose directory lock may still be held.
void ShutdownController::Close() {
    // Stop new posts first, then let a post already under way finish before
    // the handle goes (a signal may arrive on any thread at any time).
    bool wasInit = m_bInitDone.exchange(false);
    while (m_nPostsInFlight.load() > 0) MgxThread_Yield();
    MgxHandle handle = m_hSemaphore.exchange(nullptr);
    // The semaphore is closed only by the call that found the flag set, so a repeated Close does
    // not close it again.
    if (wasInit) MgxHandle_Close(&handle);
    if (m_nDirectoryLock >= 0) {
        close(m_nDirectoryLock);
        m_nDirectoryLock = -1;
    }
    m_eReason.store(0);
    m_bCreated = false;
    m_bKeepResponse = false;
    if (this == &sm_oController) ShutdownSignalHandler::JournalPendingSignals();
}

// ---------------------------------------------------------------------------
// ShutdownController: posting and waiting
// ---------------------------------------------------------------------------

bool ShutdownController::PostFromSignalHandler(int reason) {
    // Stored before the release, so the thread that wakes reads this reason. When several posts
    // come close together, the last stored reason is the one reported.
    m_eReason.store(reason);
    // Counted before the flag is read: either this post sees the flag cleared and leaves the
    // semaphore alone, or Close sees the count and waits before closing the handle.
    m_nPostsInFlight.fetch_add(1);
    bool posted = false;
    if (m_bInitDone.load()) posted = MgxSem_Release(m_hSemaphore.load(), 1);
    m_nPostsInFlight.fetch_sub(1);
    return posted;
}

// The post for ordinary threads. It may journal that the controller is not ready, which the signal
// handler may not do, and so the posting itself is kept apart in PostFromSignalHandler.
void ShutdownController::GenerateIntraProcess_ShutdownRequest(int reason) {
    if (!m_bInitDone.load()) {
        m_eReason.store(reason);
        JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
                "ShutdownController not yet initialized when asked to post semaphore (eReason=%d)",
                reason);
        return;
    }
    PostFromSignalHandler(reason);
}

// Sleeps until any post and returns the stored reason. A release from another process carries
// none, so m_eReason then still has the 0 that Init put there unless an in-process post changed
// it. Without Init, or when the wait fails, the error is journalled and the stored reason returned
// without a request having arrived.
ShutdownReason ShutdownController::WaitForAnyShutdownRequest() {
    if (!m_bInitDone.load()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
                "ShutdownController not yet initialized when asked to wait on semaphore "
                "(eReason=%d)",
                m_eReason.load());
        return ShutdownReason(m_eReason.load());
    }
    if (MgxHandle_Wait(m_hSemaphore.load(), MGX_INFINITE) != MGX_WAIT_SIGNALED)
        JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
                "ShutdownController failed waiting for shutdown request (eReason=%d)",
                m_eReason.load());
    // The handler could only count its signals; this is the first ordinary thread to run after
    // one, so it writes them to the journal.
    ShutdownSignalHandler::JournalPendingSignals();
    return ShutdownReason(m_eReason.load());
}

// ---------------------------------------------------------------------------
// ShutdownController: request and response files
// ---------------------------------------------------------------------------

bool ShutdownController::WriteWordFile(const char* path, const char* word) {
    // Written whole under a temporary name (removed first, then created
    // exclusively: always new, owner-only, never a link planted in its
    // place) and renamed over the file, so a reader sees the old file or the
    // new one, never an empty or half-written one.
    char temporary[kShutdownPathSize + sizeof kShutdownTemporarySuffix];
    // The suffix goes onto the full path, so the temporary file is in the target's directory and
    // the rename stays within one file system.
    if (MgxString_Snprintf(temporary, sizeof temporary, "%s%s", path, kShutdownTemporarySuffix) < 0)
        return false;
    MgxFile_Remove(temporary);
    FILE* file = MgxFile_Fopen(temporary, "wbx", kShutdownFileMode);
    if (!file) return false;
    size_t len = strlen(word);
    bool ok = fwrite(word, 1, len, file) == len;
    // Buffered bytes may reach the disk only at fclose, so a full disk can show up here and must
    // stop the rename.
    if (fclose(file) != 0) ok = false;
    if (ok) ok = MgxFile_RenameReplace(temporary, path);
    if (!ok) MgxFile_Remove(temporary);
    return ok;
}

// Asks the server of this program directory to stop, with an optional word that says how. True
// means the semaphore was released, not that the server has acted. A controller that is already
// initialised uses its own semaphore and stays open; otherwise one is opened for this call only.
bool ShutdownController::GenerateCrossProcess_ShutdownRequest(const char* word) {
    bool wasInit = m_bInitDone.load();
    bool initHere = false;
    if (!wasInit) initHere = Init(nullptr, true);
    if (word) {
        FillPaths();
        // Written before the release, because the server reads the file as soon as it wakes. The
        // word is written even when no semaphore could be opened, and a failed write is journalled
        // but does not hold back the release.
        if (!WriteWordFile(m_szRequestPath, word))
            JOURNAL(JL_NOR, JS_ERRO, JC_SDCON,
                    "Failed creating shutdown request file '%s' containing '%s'", m_szRequestPath,
                    word);
    }
    if (!wasInit && !initHere) return false;
    const bool released = MgxSem_Release(m_hSemaphore.load(), 1);
    if (initHere) Close();
    return released;
}

// Reads the request word into a heap copy that the caller frees. Null means that there was no
// readable regular file or no memory. The file is left in place; the next server start removes it.
char* ShutdownController::RetrieveCrossProcess_ShutdownRequest() {
    FillPaths();
    FILE* file = nullptr;
    bool isDirectory = false;
    // MgxFile_Stat refuses devices and FIFOs, which could block the read.
    if (MgxFile_Stat(m_szRequestPath, nullptr, nullptr, &isDirectory, nullptr) && !isDirectory)
        file = MgxFile_Fopen(m_szRequestPath, "rb");
    if (!file) {
        JOURNAL(JL_NOR, JS_ERRO, JC_SDCON, "Failed opening '%s' file to read shutdown request",
                m_szRequestPath);
        return nullptr;
    }
    // Zero-filled and read one byte short of its size, so the text is always terminated; a longer
    // file is cut off there.
    char buffer[kShutdownRequestBufferSize] = {};
    size_t n = fread(buffer, 1, sizeof buffer - 1, file);
    (void)n;
    fclose(file);
    char* copy = strdup(buffer);
    if (!copy)
        JOURNAL(JL_NOR, JS_ERRO, JC_SDCON, "'malloc' failed for shutdown request string '%s'",
                buffer);
    return copy;
}

// Null stands for a reason that needs no answer, and an earlier response file is then left as it
// is.
void ShutdownController::GenerateCrossProcess_ShutdownResponse(const char* word) {
    if (!word) return;
    FillPaths();
    if (!WriteWordFile(m_szResponsePath, word))
        JOURNAL(JL_NOR, JS_ERRO, JC_SDCON,
                "Failed creating shutdown response file '%s' containing '%s'", m_szResponsePath,
                word);
}

// ---------------------------------------------------------------------------
// The reason table
// ---------------------------------------------------------------------------

namespace {

// Links a request word to the restart flag and the journal text. The word doubles as the response,
// so the sender reads back what it asked for.
struct RequestRow {
    const char* word;
    bool restart;
    const char* text;
};

// Compared whole and case-sensitively, so a word followed by a newline matches no row and is
// treated as an unrecognised request.
const RequestRow kRequestRows[] = {
    {kShutdownWordRestart, true,
     "TALLYVANE IS SHUTTING DOWN NORMALLY AND RESTARTING BECAUSE OF EXTERNAL REQUEST"},
    {kShutdownWordRestartByService, true,
     "TALLYVANE IS SHUTTING DOWN NORMALLY AND RESTARTING BECAUSE OF EXTERNAL REQUEST "
     "(SERVICE-INITIATED)"},
    {kShutdownWordRestartByWeb, true,
     "TALLYVANE IS SHUTTING DOWN NORMALLY AND RESTARTING BECAUSE OF EXTERNAL REQUEST "
     "(WEB-INITIATED)"},
    {kShutdownWordShutdown, false,
     "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF EXTERNAL REQUEST"},
    {kShutdownWordShutdownByService, false,
     "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF EXTERNAL REQUEST (SERVICE-INITIATED)"},
    {kShutdownWordShutdownByWeb, false,
     "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF EXTERNAL REQUEST (WEB-INITIATED)"},
};

constexpr const char* kTextUnrecognizedRequest =
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF EXTERNAL REQUEST (UNRECOGNIZED REASON)";
constexpr const char* kTextUnspecifiedRequest =
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF EXTERNAL REQUEST (UNSPECIFIED REASON)";
constexpr const char* kTextUnrecognizedReason =
    "TALLYVANE IS SHUTTING DOWN IMMEDIATELY BECAUSE OF AN UNRECOGNIZED CONDITION";

// Texts of reasons 1 to 14.
const char* const kReasonTexts[] = {
    nullptr,
    "TALLYVANE IS SHUTTING DOWN NORMALLY AND RESTARTING BECAUSE OF A WEB SERVER REQUEST",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A WEB SERVER REQUEST",
    "TALLYVANE IS SHUTTING DOWN IMMEDIATELY BECAUSE OF AN OUT-OF-MEMORY CONDITION",
    "TALLYVANE IS SHUTTING DOWN IMMEDIATELY BECAUSE OF SOME ABNORMAL INTERNAL CONDITION",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGBREAK' SIGNAL (CTRL+BREAK)",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGHUP' SIGNAL (HANGUP)",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGINT' SIGNAL (CTRL+C)",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGTERM' SIGNAL (TERMINATE)",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A 'SIGUSR1' SIGNAL (USER-SPECIFIC)",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_C_EVENT'",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_BREAK_EVENT'",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_CLOSE_EVENT'",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_LOGOFF_EVENT'",
    "TALLYVANE IS SHUTTING DOWN NORMALLY BECAUSE OF A CONSOLE 'CTRL_SHUTDOWN_EVENT'",
};

}  // namespace

// Maps a reason to its text, response word, restart flag, unrecognised flag and exit code, in that
// order, without side effects. webOrServiceContext matters only for the two web server reasons,
// where it decides whether a response is given.
ShutdownOutcome ShutdownController::Outcome(int reason, const char* request,
                                            bool webOrServiceContext) {
    if (reason == SR_CROSS_PROCESS) {
        if (!request) return {kTextUnspecifiedRequest, nullptr, false, false, VMT_EXIT_OK};
        for (const RequestRow& row : kRequestRows)
            if (strcmp(request, row.word) == 0)
                return {row.text, row.word, row.restart, false, VMT_EXIT_OK};
        // The response points into the caller's request text, so that text has to outlive the
        // outcome. An unknown word still stops the server, without a restart.
        return {kTextUnrecognizedRequest, request, false, true, VMT_EXIT_OK};
    }
    if (reason == SR_RESTART_BY_WEB)
        return {kReasonTexts[reason], webOrServiceContext ? kShutdownWordRestartByWebServer : nullptr,
                true, false, VMT_EXIT_OK};
    if (reason == SR_SHUTDOWN_BY_WEB)
        return {kReasonTexts[reason],
                webOrServiceContext ? kShutdownWordShutdownByWebServer : nullptr, false, false,
                VMT_EXIT_OK};
    // A stop for a failure must show as one to whoever supervises the
    // server: the reasons that shut down "IMMEDIATELY" end with a failure.
    if (reason == SR_OUT_OF_MEMORY)
        return {kReasonTexts[reason], nullptr, false, false, VMT_EXIT_OUT_OF_MEMORY};
    if (reason == SR_ABNORMAL)
        return {kReasonTexts[reason], nullptr, false, false, VMT_EXIT_ABNORMAL_SHUTDOWN};
    // The range check keeps the index inside kReasonTexts; a number outside it falls through to
    // the failure below.
    if (reason > 0 && reason <= SR_CTRL_SHUTDOWN_EVENT)
        return {kReasonTexts[reason], nullptr, false, false, VMT_EXIT_OK};
    return {kTextUnrecognizedReason, nullptr, false, false, VMT_EXIT_ABNORMAL_SHUTDOWN};
}

// Carries out what follows a wake-up: fetches the request word if the reason calls for one, writes
// the response, journals the text and passes the exit code on. Returns whether the server should
// start again.
bool ShutdownController::HandleShutdownReason(int reason, bool webOrServiceContext, int* exitCode) {
    char* request = reason == SR_CROSS_PROCESS ? RetrieveCrossProcess_ShutdownRequest() : nullptr;
    ShutdownOutcome outcome = Outcome(reason, request, webOrServiceContext);
    if (outcome.unrecognized)
        JOURNAL(JL_NOR, JS_WARN, JC_SHUTD, "Unrecognized shutdown request (%s)", request);
    GenerateCrossProcess_ShutdownResponse(outcome.response);
    JOURNAL(JL_ALW, JS_INFO, JC_SHUTD, "==> %s", outcome.text);
    // Freed last, since outcome.response may be this very text; for the other reasons it is null,
    // which free accepts.
    free(request);
    if (exitCode) *exitCode = outcome.exitCode;
    return outcome.restart;
}

// ---------------------------------------------------------------------------
// Signal and console-event handlers
// ---------------------------------------------------------------------------

namespace {

// Decides whether handled signals and console events are posted as requests; they are counted or
// journalled either way.
std::atomic<bool> g_bHandlersInstalled{false};
// When set, a log-off event does not stop the server.
std::atomic<bool> g_bServiceContext{false};

// What the signal handler leaves for the journal: a count per handled
// signal, the last unrecognised signal number and its count, and the reason
// of a post made before the controller was initialised.
struct SignalRow {
    // A row's position is also its index in g_nReceived, so adding a row needs no change elsewhere
    // in the handler.
    int signalNumber;
    int reason;
    const char* name;  // journalled as "Received <name> signal (<number>)"
};
const SignalRow kSignalRows[] = {
    {SIGINT, SR_SIGINT, "SIGINT"},
    {SIGTERM, SR_SIGTERM, "SIGTERM"},
    {SIGQUIT, SR_SIGBREAK, "SIGBREAK"},
    {SIGHUP, SR_SIGHUP, "SIGHUP"},
};
constexpr size_t kSignalRowCount = sizeof kSignalRows / sizeof kSignalRows[0];
std::atomic<unsigned> g_nReceived[kSignalRowCount];
std::atomic<unsigned> g_nUnrecognized{0};
std::atomic<int> g_nLastUnrecognized{0};
// Counts posts that did not get through. JournalPendingSignals writes one error for each, with the
// last lost reason.
std::atomic<unsigned> g_nLostPosts{0};
std::atomic<int> g_nLostReason{0};
// The reason of the last signal whose post found the controller not yet
// initialised, until PostSignalsOfStartUp posts it (0: none).
std::atomic<int> g_nStartUpReason{0};

static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

}  // namespace

void ShutdownSignalHandler::SetServiceContext(bool serviceContext) {
    g_bServiceContext.store(serviceContext);
}

bool ShutdownSignalHandler::HandlersInstalled() { return g_bHandlersInstalled.load(); }

// Installs SignalHandler for the signals in kSignalRows. A signal that cannot be set up is
// journalled and the others are still tried.
void ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler() {
    // Set before the first sigaction, so a signal that arrives the moment its handler is in place
    // is already posted.
    g_bHandlersInstalled.store(true);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = &ShutdownSignalHandler::SignalHandler;
    // While one of them is handled the others wait; the handler stays
    // installed (no one-shot reset), so a second Ctrl+C is handled too.
    sigemptyset(&action.sa_mask);
    sigset_t ours;
    sigemptyset(&ours);
    for (const SignalRow& row : kSignalRows) {
        // sa_mask blocks these signals while the handler runs; ours lists the same ones for
        // unblocking them in this thread at the end. Threads started later inherit that mask.
        sigaddset(&action.sa_mask, row.signalNumber);
        sigaddset(&ours, row.signalNumber);
    }
    // Lets many interrupted system calls resume by themselves instead of failing with EINTR in
    // code that does not expect it.
    action.sa_flags = SA_RESTART;
    for (const SignalRow& row : kSignalRows) {
        if (sigaction(row.signalNumber, &action, nullptr) != 0)
            JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
                    "Add ConsoleControlEventHandler failed; GetLastError = %u", unsigned(errno));
    }
    // A parent may have started us with these signals blocked (or ignored,
    // which installing the handler already undoes).
    pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
}

// Clears only the flag. The handler stays installed, so a later SIGTERM is counted for the journal
// but neither posts a request nor ends the process by its default action.
void ShutdownSignalHandler::RemoveConsoleControlEventHandler() {
    g_bHandlersInstalled.store(false);
}

// Counts the signal and posts its reason; a post that fails is noted for later. A number without a
// row is posted as SR_ABNORMAL whether or not the installed flag is set.
void ShutdownSignalHandler::SignalHandler(int signalNumber) {
    // Async-signal-safe only: atomics and sem_post. errno is kept for the
    // interrupted code.
    int savedErrno = errno;
    bool known = false;
    for (size_t i = 0; i < kSignalRowCount; ++i) {
        if (kSignalRows[i].signalNumber != signalNumber) continue;
        known = true;
        g_nReceived[i].fetch_add(1);
        if (g_bHandlersInstalled.load() &&
            !ShutdownController::sm_oController.PostFromSignalHandler(kSignalRows[i].reason)) {
            // The reason is stored before the count is raised, so a thread that sees the count
            // finds a reason to print.
            g_nLostReason.store(kSignalRows[i].reason);
            g_nLostPosts.fetch_add(1);
            // Kept apart from the journal's notes, because this one is still to be acted on: Init
            // posts it once the semaphore is ready. Two early signals leave only the later reason.
            g_nStartUpReason.store(kSignalRows[i].reason);
        }
        break;
    }
    if (!known) {
        g_nLastUnrecognized.store(signalNumber);
        g_nUnrecognized.fetch_add(1);
        if (!ShutdownController::sm_oController.PostFromSignalHandler(SR_ABNORMAL)) {
            g_nLostReason.store(SR_ABNORMAL);
            g_nLostPosts.fetch_add(1);
        }
    }
    errno = savedErrno;
}

// Called by Init after the controller is marked ready, since a post made sooner would be refused
// again.
void ShutdownSignalHandler::PostSignalsOfStartUp() {
    // Taken and cleared in one step, so the same early signal is not posted a second time by a
    // later Init.
    const int reason = g_nStartUpReason.exchange(0);
    if (reason == 0) return;
    JOURNAL(JL_NOR, JS_INFO, JC_SDCON,
            "A shutdown signal came during start-up (eReason=%d); the server stops once it has "
            "started",
            reason);
    ShutdownController::sm_oController.PostFromSignalHandler(reason);
}

// Writes out what the handler left, from an ordinary thread. Three SIGINTs since the last call
// give three lines.
void ShutdownSignalHandler::JournalPendingSignals() {
    for (size_t i = 0; i < kSignalRowCount; ++i) {
        // The exchange takes the count and zeroes it at once, so a signal that arrives during the
        // loop is kept for the next call.
        for (unsigned n = g_nReceived[i].exchange(0); n > 0; --n)
            JOURNAL(JL_DEB, JS_INFO, JC_SDCON, "Received %s signal (%d)", kSignalRows[i].name,
                    kSignalRows[i].signalNumber);
    }
    // Only the last number is stored, so two different unrecognised signals give two lines with
    // the later number.
    for (unsigned n = g_nUnrecognized.exchange(0); n > 0; --n)
        JOURNAL(JL_NOR, JS_WARN, JC_SDCON, "Received unrecognized signal (%d)",
                g_nLastUnrecognized.load());
    for (unsigned n = g_nLostPosts.exchange(0); n > 0; --n)
        JOURNAL(JL_ALW, JS_ERRO, JC_SDCON,
                "ShutdownController not yet initialized when asked to post semaphore (eReason=%d)",
                g_nLostReason.load());
}

// Journals a console event and, while the handlers are installed, posts its reason. True means the
// event was dealt with, also when nothing was posted; false is returned for an unknown event only.
bool ShutdownSignalHandler::ConsoleControlEventHandler(int event) {
    bool installed = g_bHandlersInstalled.load();
    // Stays at -1 when there is nothing to post, as for a log-off in service context.
    int reason = -1;
    bool waits = false;
    switch (event) {
        case CCE_CTRL_C_EVENT:
            JOURNAL(JL_DEB, JS_INFO, JC_SDCON, "Received CTRL_C_EVENT (%d)", event);
            reason = SR_CTRL_C_EVENT;
            break;
        case CCE_CTRL_BREAK_EVENT:
            JOURNAL(JL_DEB, JS_INFO, JC_SDCON, "Received CTRL_BREAK_EVENT (%d)", event);
            reason = SR_CTRL_BREAK_EVENT;
            break;
        case CCE_CTRL_CLOSE_EVENT:
            JOURNAL(JL_DEB, JS_INFO, JC_SDCON, "Received CTRL_CLOSE_EVENT (%d)", event);
            reason = SR_CTRL_CLOSE_EVENT;
            waits = true;
            break;
        case CCE_CTRL_LOGOFF_EVENT:
            JOURNAL(JL_DEB, JS_INFO, JC_SDCON, "Received CTRL_LOGOFF_EVENT (%d)", event);
            // A service outlives the log-off of whoever is logged on.
            if (!g_bServiceContext.load()) {
                reason = SR_CTRL_LOGOFF_EVENT;
                waits = true;
            }
            break;
        case CCE_CTRL_SHUTDOWN_EVENT:
            JOURNAL(JL_DEB, JS_INFO, JC_SDCON, "Received CTRL_SHUTDOWN_EVENT (%d)", event);
            reason = SR_CTRL_SHUTDOWN_EVENT;
            waits = true;
            break;
        default:
            JOURNAL(JL_NOR, JS_WARN, JC_SDCON, "Received unrecognized event (%d)", event);
            return false;
    }
    if (!installed || reason < 0) return true;
    // Posted before the wait below, because the shutdown that ends that wait has to be asked for
    // first. Ctrl+C and Ctrl+Break do not wait and return directly after the post.
    ShutdownController::sm_oController.GenerateIntraProcess_ShutdownRequest(reason);
    // The system ends the process when this handler returns; holding it until
    // the classes are finalised lets the settings be saved first.
    if (waits) ShutdownController::WaitForShutdownToComplete();
    return true;
}
