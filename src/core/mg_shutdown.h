// The shutdown controller: the one place where a reason to stop the server is
// recorded and where the main thread waits for it; the signal and console
// handlers that post such reasons; and the shutdown callback list through
// which components wake their tasks when shutdown begins.
//
// Reasons reach the controller four ways: a second process started with
// "--restart" / "--shutdown" (request file plus a release of the named
// semaphore), the web server's restart and shutdown pages, the task engine
// when its master thread or a worker fails, and the operating system's
// signals (console events on systems that have them).
//
// The main thread's part, in order (the server frame calls these):
//   ShutdownController::sm_oController.SetProgramDirectory(dir)  (optional)
//   ShutdownController::sm_oController.Init(nullptr, false)
//   ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler()
//   ShutdownController::ClassInit()
//   ... serving ...
//   reason = ShutdownController::sm_oController.WaitForAnyShutdownRequest()
//   restart = ShutdownController::sm_oController.HandleShutdownReason(reason, webOrService)
//   (set the shutting-down flag) ShutdownController::sm_cblShutdown.RunAll() ...
//   ShutdownController::ClassFini()
//   ShutdownSignalHandler::RemoveConsoleControlEventHandler()
//   ShutdownController::sm_oController.Close()
// The shutting-down and restart flags themselves belong to the main thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/mg_xplat.h"

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Default name of the named semaphore the main thread waits on. The name the
// platform layer sees also carries a hash of the program directory, because
// the request and response files live there and several servers (tests
// among them) may run on one machine.
constexpr const char* kShutdownSemaphoreName = "ShutdownController";
// Request and response files, in the program directory.
constexpr const char* kShutdownRequestFileName = "shutdown.req";
constexpr const char* kShutdownResponseFileName = "shutdown.rsp";
// A word file is written under its name plus this suffix, then renamed.
inline constexpr char kShutdownTemporarySuffix[] = ".tmp-vmt";
// The file whose exclusive lock a server holds from its controller's Init to
// its Close: one server per program directory. It stays in place (removing
// it would let a second server lock a new file of the same name).
constexpr const char* kServerLockFileName = "vmtally.lock";
// Size of the request and response path buffers (terminator included).
constexpr size_t kShutdownPathSize = 512;
// The request file is read into a zeroed buffer of this size; at most one
// byte less is read, so the text always ends in a zero byte.
constexpr size_t kShutdownRequestBufferSize = 100;
// Mode of the semaphore and of both files: only the server's own user may
// post a shutdown or read the words.
constexpr mode_t kShutdownFileMode = 0600;

// Request words a requesting process writes; the server answers with the
// recognised word itself.
constexpr const char* kShutdownWordRestart = "restart";
constexpr const char* kShutdownWordRestartByService = "restart-by-service";
constexpr const char* kShutdownWordRestartByWeb = "restart-by-web";
constexpr const char* kShutdownWordShutdown = "shutdown";
constexpr const char* kShutdownWordShutdownByService = "shutdown-by-service";
constexpr const char* kShutdownWordShutdownByWeb = "shutdown-by-web";
// Response words for the web server's own restart and shutdown pages.
constexpr const char* kShutdownWordRestartByWebServer = "restart-by-web-server";
constexpr const char* kShutdownWordShutdownByWebServer = "shutdown-by-web-server";

// The value of the recorded reason when the main thread wakes.
enum ShutdownReason : int {
    SR_CROSS_PROCESS = 0,        // another process; the word is in the request file
    SR_RESTART_BY_WEB = 1,       // the web server's restart page
    SR_SHUTDOWN_BY_WEB = 2,      // the web server's shutdown page
    SR_OUT_OF_MEMORY = 3,
    SR_ABNORMAL = 4,             // master thread or worker failed; unexpected signal
    SR_SIGBREAK = 5,             // SIGQUIT here (Ctrl+Break on other systems)
    SR_SIGHUP = 6,
    SR_SIGINT = 7,
    SR_SIGTERM = 8,
    SR_SIGUSR1 = 9,
    SR_CTRL_C_EVENT = 10,        // console events: no source on this system,
    SR_CTRL_BREAK_EVENT = 11,    // the handler is kept and driven directly
    SR_CTRL_CLOSE_EVENT = 12,
    SR_CTRL_LOGOFF_EVENT = 13,
    SR_CTRL_SHUTDOWN_EVENT = 14,
};

// Console control events (the numbers other systems deliver them with).
enum ConsoleControlEvent : int {
    CCE_CTRL_C_EVENT = 0,
    CCE_CTRL_BREAK_EVENT = 1,
    CCE_CTRL_CLOSE_EVENT = 2,
    CCE_CTRL_LOGOFF_EVENT = 5,
    CCE_CTRL_SHUTDOWN_EVENT = 6,
};

// ---------------------------------------------------------------------------
// Shutdown callback list
// ---------------------------------------------------------------------------

// A shutdown callback: called once with its context when shutdown begins.
// RunAll passes false as the flag.
typedef void (*ShutdownCallbackFn)(void* context, bool flag);

// A lock-guarded list of callbacks. Components Add during their ClassInit
// and Remove during their ClassFini; the main thread runs them all once at
// the start of shutdown. Nodes are owned by the list. Every call may come
// from any thread; callbacks run on the caller of RunAll with the list's
// (re-entrant) lock held, so a callback may Add or Remove, but must not wait
// for a thread that does.
class CallbackList {
public:
    CallbackList();   // creates the lock
    ~CallbackList();  // Destroy
    CallbackList(const CallbackList&) = delete;
    CallbackList& operator=(const CallbackList&) = delete;

    // Appends {fn, context}. False for a null function, a failed allocation
    // or a list whose lock does not exist (destroyed or never created).
    bool Add(ShutdownCallbackFn fn, void* context, bool removeAfterCall);
    // Unlinks and frees the first node with this function and context;
    // nothing when there is none.
    void Remove(ShutdownCallbackFn fn, void* context);
    // Calls every node once, in registration order, with (context, false),
    // and removes those added with removeAfterCall. A callback may remove
    // any node, itself included, or add new ones (which are called too).
    void RunAll();
    // Frees every node and destroys the lock; later calls do nothing.
    void Destroy();

    bool HasLock() const { return m_pLock != nullptr; }
    size_t Count();

private:
    struct Node;
    void Unlink(Node* node);  // lock held

    MgxCritSec* m_pLock = nullptr;
    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
};

// ---------------------------------------------------------------------------
// Shutdown controller
// ---------------------------------------------------------------------------

// What the main thread does for one reason (see HandleShutdownReason).
struct ShutdownOutcome {
    const char* text;      // journalled as "==> %s"
    const char* response;  // written to shutdown.rsp; null: no response file
    bool restart;          // the server restarts (its own or the wrapper's doing)
    bool unrecognized;     // a request text that is no known word
    int exitCode;          // the process's exit code (mg_exit.h): 0 for an orderly
                           // stop, non-zero when the server stops "IMMEDIATELY"
};

class ShutdownController {
public:
    ShutdownController() = default;
    ShutdownController(const ShutdownController&) = delete;
    ShutdownController& operator=(const ShutdownController&) = delete;

    // The process-wide controller (signal and console handlers post to it)
    // and the shutdown callback list.
    static ShutdownController sm_oController;
    static CallbackList sm_cblShutdown;

    // The directory (with or without a final "/") that holds the request and
    // response files and whose hash the semaphore name carries. Without it
    // the root path table's program directory is used, or, before that is
    // filled, the executable's directory. Call before Init, while nothing
    // else uses the controller. False when the paths would not fit.
    bool SetProgramDirectory(const char* directory);

    // The server: Init(nullptr, false) first locks kServerLockFileName in the
    // program directory; when another server holds it, Init journals that
    // and fails without touching that server's files or semaphore. Then it
    // deletes old request files (and response files, unless
    // KeepResponseOfPredecessor was called), creates (or opens) the
    // semaphore and takes every count a killed server left in it. A
    // requesting process: Init(nullptr, true) opens the existing semaphore
    // and locks nothing. name null means kShutdownSemaphoreName. A second
    // Init journals and returns true. False (journalled) when another server
    // runs, the callback list has no lock or the semaphore cannot be created
    // or opened.
    bool Init(const char* semaphoreName, bool openExisting);
    // A server started by its predecessor's restart keeps the response file
    // the predecessor wrote: whoever asked for the restart may not have read
    // it yet. Call before Init.
    void KeepResponseOfPredecessor() { m_bKeepResponse = true; }
    // Creates the handshake that keeps console-event threads waiting until
    // shutdown is complete. False (journalled) when it cannot be created.
    static bool ClassInit();
    // Releases every thread waiting for shutdown to complete, waits until
    // none is left (journalling every second while some remain) and frees
    // the handshake. Tolerates a class never initialised.
    static void ClassFini();
    // Closes the semaphore (when initialised), lets go of the program
    // directory's lock and resets the reason and the flags. Safe while a
    // signal handler may post: a post racing with Close is either completed
    // first or not made.
    void Close();

    // Blocks until a reason is posted and returns the reason recorded last.
    // Not initialised: journals and returns the reason at once. Only the
    // main thread waits. Entries for signals received so far are written
    // here, after the wake-up.
    ShutdownReason WaitForAnyShutdownRequest();
    // Records the reason and releases the semaphore once. Any thread may
    // call it; it takes no lock. Not initialised: journalled, and the post
    // is lost. Not for signal handlers (use PostFromSignalHandler).
    void GenerateIntraProcess_ShutdownRequest(int reason);
    // The async-signal-safe post: records the reason and releases the
    // semaphore; journals nothing (a lost post is journalled later by
    // ShutdownSignalHandler::JournalPendingSignals). True when posted.
    bool PostFromSignalHandler(int reason);

    // In a requesting process: opens the server's semaphore (when this
    // controller is not initialised), writes word to the request file (null:
    // no file is written; "": an empty file), releases the semaphore and
    // closes what it opened. Without a running server the request file stays
    // behind and nothing else happens: false then (a server still starting
    // has no semaphore yet and removes the file when it makes one, so the
    // requester must ask again).
    bool GenerateCrossProcess_ShutdownRequest(const char* word);
    // In the server: the request file's text (at most 99 bytes, up to the
    // first zero byte) as a malloc'ed string the caller frees; null
    // (journalled) when the file cannot be read. The file is kept.
    char* RetrieveCrossProcess_ShutdownRequest();
    // Writes word to the response file (mode 0600), in full under a
    // temporary name first and then renamed over it, so a reader never sees
    // it half written. Null writes nothing.
    void GenerateCrossProcess_ShutdownResponse(const char* word);

    // The decision table for a reason: for SR_CROSS_PROCESS, request is the
    // request text (null when it could not be read); webOrServiceContext
    // says whether the server runs under "--web" or "--service". The
    // returned response may point into request.
    static ShutdownOutcome Outcome(int reason, const char* request, bool webOrServiceContext);
    // The main thread's handling of the reason it woke with: reads the
    // request (reason 0), journals "Unrecognized shutdown request (%s)" when
    // it applies, writes the response file, journals "==> %s" with the
    // reason's text (component SHUTD). Returns the restart flag; *exitCode
    // (may be null) receives the outcome's exit code.
    bool HandleShutdownReason(int reason, bool webOrServiceContext, int* exitCode = nullptr);

    // Threads waiting in WaitForShutdownToComplete, and the wait itself
    // (returns at once when ClassInit has not run or ClassFini has).
    static int WaitingThreadCount();
    static void WaitForShutdownToComplete();

    int Reason() const { return m_eReason.load(); }
    bool IsInitDone() const { return m_bInitDone.load(); }
    bool Created() const { return m_bCreated; }
    const char* RequestPath();
    const char* ResponsePath();
    // The name passed to the platform layer: the semaphore name, "." and an
    // 8-digit hash of the program directory. False when it does not fit.
    bool EffectiveSemaphoreName(const char* semaphoreName, char* buffer, size_t size);

private:
    void FillPaths();
    bool WriteWordFile(const char* path, const char* word);
    // Locks kServerLockFileName; false (journalled) when another server
    // holds it.
    bool ClaimProgramDirectory();

    std::atomic<int> m_eReason{0};
    std::atomic<MgxHandle> m_hSemaphore{nullptr};
    std::atomic<bool> m_bInitDone{false};
    std::atomic<int> m_nPostsInFlight{0};
    bool m_bCreated = false;
    bool m_bKeepResponse = false;
    int m_nDirectoryLock = -1;
    char m_szProgramDirectory[kShutdownPathSize] = {};
    char m_szRequestPath[kShutdownPathSize] = {};
    char m_szResponsePath[kShutdownPathSize] = {};
};

// ---------------------------------------------------------------------------
// Signal and console-event handlers
// ---------------------------------------------------------------------------

class ShutdownSignalHandler {
public:
    // Installs SignalHandler for SIGINT, SIGTERM, SIGQUIT and SIGHUP (and
    // unblocks them on the calling thread) and lets the handlers post.
    static void AddOurOwnConsoleControlEventHandler();
    // Posts, once the controller is initialised, the reason of a signal
    // whose post found it not yet initialised, so that a stop asked during
    // start-up is not lost (called by ShutdownController::Init).
    static void PostSignalsOfStartUp();
    // From now on the handlers post nothing; the dispositions stay.
    static void RemoveConsoleControlEventHandler();
    static bool HandlersInstalled();

    // Under the service context a log-off event posts nothing. Set by the
    // server frame from the command line.
    static void SetServiceContext(bool serviceContext);

    // The signal handler: async-signal-safe. SIGINT posts SR_SIGINT, SIGTERM
    // SR_SIGTERM, SIGQUIT SR_SIGBREAK, SIGHUP SR_SIGHUP (while the handlers
    // are installed); any other signal number posts SR_ABNORMAL. It only
    // records the signal for the journal and wakes the main thread.
    static void SignalHandler(int signalNumber);
    // The console-control handler (runs on an ordinary thread). Returns
    // whether the event was handled; close, log-off and shutdown events wait
    // until ShutdownController::ClassFini when they posted a reason.
    static bool ConsoleControlEventHandler(int event);

    // Writes the entries for signals received since the last call (the
    // handler itself journals nothing). Called after the main thread wakes;
    // any thread may call it.
    static void JournalPendingSignals();
};
