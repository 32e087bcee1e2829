// The master thread: class set-up, the singleton, start-up (settings, the
// wake-up descriptor, the listeners and the workers), the loop with its
// timer pass, the drain at shutdown, and the stop.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_handoff_pool.h"
#include "core/mg_reused_memory.h"
#include "core/mg_task_internal.h"
#include "core/mg_utility.h"

namespace task_internal {
// Descriptor that wakes the master thread out of its poll, or -1 while there is none. OpenWakeUp
// sets it, and the code that closes it swaps in -1 first, under the master mutex, so that a
// signaller holding the mutex cannot write to a closed descriptor.
std::atomic<int> g_wakeFd{-1};
// True only while Drain runs: set on entry and cleared once every task table is empty.
std::atomic<bool> g_draining{false};
// Event that WaitForAnEnd sleeps on, so that the drain and the stop of the workers can look again
// before their sleep is over.
MgxHandle g_endEvent = nullptr;
// Set at the start of Run_Init and cleared only when it succeeds, so it stays true after a failed
// start.
std::atomic<bool> g_startingUp{false};
}  // namespace task_internal

using task_internal::g_startingUp;
using task_internal::g_wakeFd;

namespace {

// Guards the life of the wake-up descriptor and the claiming of a free task slot. It is null until
// ClassInit has run.
MgxCritSec* g_masterMutex = nullptr;
// Guards g_masterThread alone. It needs no set-up call, unlike the master mutex, so the singleton
// can be asked for at any time.
std::mutex g_singletonLock;
MasterThread* g_masterThread = nullptr;  // sm_pMasterThread
// An MG link listener opened by the retry task, for the master thread to
// take over at its next pass.
std::atomic<int> g_pendingMGPListener{MGX_INVALID_SOCKET};
// Swapped from outside while the master thread may be running, hence atomic; Run loads it afresh
// each second.
std::atomic<MasterSecondHook> g_secondHook{nullptr};

// Asks the socket itself for its port rather than trusting the setting: after a bind to port 0 the
// system has picked the number, and only getsockname can tell it. Returns 0, which also stands for
// a closed listener, when the query fails.
uint16_t BoundPort(MgxSocket s) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

// Gives null before ClassInit, so callers must run after the class set-up.
MgxCritSec* TaskEngine_MasterMutex() { return g_masterMutex; }

// ---------------------------------------------------------------------------
// Class set-up, singleton, signal
// ---------------------------------------------------------------------------

bool MasterThread::ClassInit() {
    // Each object is created only when it is still null, so a second call does nothing for those
    // that exist, and a call after a failure goes on from the one that was missing.
    if (g_masterMutex == nullptr) {
        g_masterMutex = MgxCritSec_Create();
        if (g_masterMutex == nullptr) {
            JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "'sm_tMasterMutex' failed to create");
            return false;
        }
    }
    if (task_internal::g_workerEvent == nullptr) {
        task_internal::g_workerEvent = MgxEvent_Create();
        if (task_internal::g_workerEvent == nullptr) {
            JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "Failed to create the task worker event");
            return false;
        }
    }
    if (task_internal::g_endEvent == nullptr) {
        task_internal::g_endEvent = MgxEvent_Create();
        if (task_internal::g_endEvent == nullptr) {
            JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "Failed to create the task end event");
            return false;
        }
    }
    return true;
}

// Closes in the reverse order of ClassInit. No master or worker thread may still be running, since
// they wait on these events and enter this mutex.
void MasterThread::ClassFini() {
    MgxHandle_Close(&task_internal::g_endEvent);
    MgxHandle_Close(&task_internal::g_workerEvent);
    MgxCritSec_Destroy(&g_masterMutex);
}

// The lock is held across both the test and the construction, so two first callers cannot create
// two master threads. A new object is returned without Acquire: its initial reference is the
// caller's, while an existing one gains a reference here.
MasterThread* MasterThread::GetReferencedToMasterThread() {
    std::lock_guard<std::mutex> lock(g_singletonLock);
    if (g_masterThread == nullptr) return new MasterThread();
    g_masterThread->Acquire();
    return g_masterThread;
}

// The caller must know by other means that the object lives on, because the pointer may be freed
// by the last Release at any time after the lock is dropped.
MasterThread* MasterThread::Instance() {
    std::lock_guard<std::mutex> lock(g_singletonLock);
    return g_masterThread;
}

// Takes no lock itself: it reads and sets g_masterThread relying on GetReferencedToMasterThread to
// hold g_singletonLock. An object that finds the place taken leaves m_registered false, so its
// destructor will not touch the registered one.
MasterThread::MasterThread() : TaskWorker("master_thread") {
    for (VMTTask& slot : m_builtin) VMTTask_Clear(&slot);
    if (g_masterThread != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "'sm_pMasterThread' is already allocated");
        return;
    }
    m_builtin[BS_WAKE_UP].kind = TK_WAKE_UP;
    m_builtin[BS_WAKE_UP].phaseName = "SIG socket";
    for (int b = BS_HTTP; b < BS_COUNT; ++b) m_builtin[b].kind = TK_LISTENER;
    // Built-in slots rest in the readable wait; Run puts a listener back into it each time it
    // finds the slot ready.
    for (VMTTask& slot : m_builtin) slot.state.store(TS_WAIT_READABLE);
    g_masterThread = this;
    m_registered = true;
}

MasterThread::~MasterThread() {
    // Deleted by the last Release: after the thread has ended, or on the
    // thread itself at its very end.
    if (!m_registered) return;
    // A master thread that never ran its stop still owns the wake-up descriptor.
    if (m_builtin[BS_WAKE_UP].socket != MGX_INVALID_SOCKET) {
        // The mutex waits out a signaller that has already read the descriptor, and the exchange
        // ensures that only one caller ever gets the value to close.
        MgxCritSec_Enter(g_masterMutex);
        int fd = g_wakeFd.exchange(-1);
        if (fd >= 0) MgxSocket_close(fd);
        MgxCritSec_Leave(g_masterMutex);
    }
    std::lock_guard<std::mutex> lock(g_singletonLock);
    if (g_masterThread == nullptr)
        JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "'sm_pMasterThread' is already freed");
    g_masterThread = nullptr;
}

// Takes no lock, so the caller must hold the master mutex, as Signal does, or otherwise be sure
// that the descriptor stays open during the call.
void task_internal::SignalMaster() {
    int fd = g_wakeFd.load(std::memory_order_acquire);
    if (fd < 0) return;
    if (!MgxWake_Signal(fd)) {
        // Fetched before anything else is called, since a later call could overwrite the thread's
        // last error.
        int error = MgxSocket_LastError();
        // A failed wake during shutdown is ignored; at any other time the master thread could no
        // longer be reached, so the server is brought down.
        if (!TaskEngine_IsShuttingDown()) {
            JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "SIG socket (%d) send failure %d", fd, error);
            TaskEngine_PostShutdown(SR_ABNORMAL);
        }
    }
}

void MasterThread::Signal() {
    // The master mutex keeps the descriptor from being closed meanwhile.
    MgxCritSec* mutex = g_masterMutex;
    MgxCritSec_Enter(mutex);
    task_internal::SignalMaster();
    MgxCritSec_Leave(mutex);
}

void MasterThread::CloseSocket(MgxSocket socket) {
    if (socket == MGX_INVALID_SOCKET) return;
    // With lingering off, close returns at once and the system still tries to deliver unsent data
    // in the background. The master thread must not block here, because all timers and sockets
    // depend on it.
    linger off{};
    off.l_onoff = 0;
    off.l_linger = 0;
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off) != 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Set SO_LINGER before close failure %d",
                MgxSocket_LastError());
    MgxSocket_close(socket);
}

bool MasterThread::IsStartingUp() { return g_startingUp.load(); }

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

bool MasterThread::OpenWakeUp() {
    MasterMutexLock lock;
    // A descriptor that already exists, for instance from an earlier call, is adopted instead of
    // being replaced, which would leak it and leave signallers writing to the wrong one.
    if (g_wakeFd.load() >= 0) {
        m_builtin[BS_WAKE_UP].socket = g_wakeFd.load();
        return true;
    }
    int fd = MgxWake_Create();
    if (fd < 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "SIG socket create failure %d", MgxSocket_LastError());
        return false;
    }
    m_builtin[BS_WAKE_UP].socket = fd;
    // Published last and with release order, pairing with the acquire load in SignalMaster: from
    // here on other threads can signal.
    g_wakeFd.store(fd, std::memory_order_release);
    return true;
}

// Runs on the master thread during Run_Init and may block it for minutes while the port is in use.
// Any false return makes the start fail.
bool MasterThread::OpenListener(int builtin, bool tls) {
    char address[kGlobalAddressSize];
    GlobalContext::GetWebAddress(address, sizeof address);
    const uint16_t port = uint16_t(tls ? GlobalContext::GetHttpsPort() : GlobalContext::GetHttpPort());
    MgxSocket s = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
    if (s == MGX_INVALID_SOCKET) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, 
                tls ? "Web server SSL socket create failure %d"
                    : "Web server CLR socket create failure %d", MgxSocket_LastError());
        return false;
    }
    m_builtin[builtin].socket = s;  // closed by Run_Fini when anything below fails
    MgxSocket_SetReuseAddr(s);
    // The accept loops run on the master thread, which would hang in accept if a client went away
    // between the poll and the call.
    if (MgxSocket_SetNonBlocking(s, true) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, 
                tls ? "Web server SSL socket FIONBIO failure %d"
                    : "Web server CLR socket FIONBIO failure %d", MgxSocket_LastError());
        return false;
    }
    sockaddr_in where{};
    // An address that cannot be resolved is journalled as a bind failure with EADDRNOTAVAIL, as no
    // system call has set an error to report.
    if (!MgxSocket_ResolveIPv4(address, port, &where)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, 
                tls ? "Web server SSL socket bind failure %d for port %s:%d"
                    : "Web server CLR socket bind failure %d for port %s:%d", EADDRNOTAVAIL, address, int(port));
        return false;
    }
    for (int attempt = 0;; ++attempt) {
        if (MgxSocket_bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) break;
        int error = MgxSocket_LastError();
        // Only a port in use is worth waiting for; any other error fails at once. Attempts count
        // from 0, so with 20 retries the bind at attempt 20 is the 21st and last.
        if (error != MGX_WSAEADDRINUSE || attempt >= kListenerBindRetries) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START, 
                tls ? "Web server SSL socket bind failure %d for port %s:%d"
                    : "Web server CLR socket bind failure %d for port %s:%d", error, address, int(port));
            return false;
        }
        // Journalled for the first collision only, so that a long wait does not fill the journal.
        if (attempt == 0) JOURNAL(JL_ALW, JS_WARN, JC_START, 
                tls ? "Web server SSL port %s:%d initialization failure EADDRINUSE temporarily delaying startup"
                    : "Web server port %s:%d initialization failure EADDRINUSE temporarily delaying startup", address, int(port));
        // The wait grows by a second with each attempt: none after attempt 0, 3 seconds after
        // attempt 3, 19 after attempt 19, 190 in all. It is slept in single seconds so that a stop
        // request is noticed within about one.
        for (int second = 0; second < attempt; ++second) {
            if (IsStopRequested()) return false;
            MgxSleep(1000);
        }
        if (IsStopRequested()) return false;
    }
    if (MgxSocket_listen(s, kWebListenBacklog) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, 
                tls ? "Web server SSL socket listen failure %d"
                    : "Web server CLR socket listen failure %d", MgxSocket_LastError());
        return false;
    }
    m_ports[builtin].store(BoundPort(s));
    JOURNAL(JL_ALW, JS_INFO, JC_START, 
                tls ? "Web server initialized SSL port %s:%d"
                    : "Web server initialized CLR port %s:%d", address, int(port));
    return true;
}

// Called directly by Run_Init for the first try and afterwards as the phase of a retry task on a
// worker. It must therefore neither sleep nor touch m_builtin: it asks for a timed wait instead,
// and hands an open socket over through g_pendingMGPListener.
PhaseResult MasterThread::OpenMGPPort(VMTTask* task) {
    if (TaskEngine_IsShuttingDown()) return PR_DONE;
    char address[kGlobalAddressSize];
    GlobalContext::GetMgLinkAddress(address, sizeof address);
    const uint16_t port = uint16_t(GlobalContext::GetMgLinkPort());
    MgxSocket s = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
    if (s == MGX_INVALID_SOCKET) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "MGP server socket create failure %d",
                MgxSocket_LastError());
        return PR_DONE;
    }
    MgxSocket_SetReuseAddr(s);
    if (MgxSocket_SetNonBlocking(s, true) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "MGP server socket FIONBIO failure %d",
                MgxSocket_LastError());
        MgxSocket_close(s);
        return PR_DONE;
    }
    sockaddr_in where{};
    // Preset for the case that the address does not resolve; a failed bind replaces it with the
    // real error.
    int error = EADDRNOTAVAIL;
    bool bound = MgxSocket_ResolveIPv4(address, port, &where);
    if (bound) {
        bound = MgxSocket_bind(s, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        if (!bound) error = MgxSocket_LastError();
    }
    if (!bound) {
        // The socket is closed before each retry, and the next call creates a new one, so nothing
        // is held open while the task waits.
        MgxSocket_close(s);
        if (error == MGX_WSAEADDRINUSE && task->counter < kMGPBindRetries) {
            if (task->counter == 0)
                JOURNAL(JL_ALW, JS_WARN, JC_START,
                        "MGP server port %s:%d unavailable due to initialization failure "
                        "EADDRINUSE",
                        address, int(port));
            // Uses the counter before raising it. The call from Run_Init takes it from 0 to 1, and
            // Run_Init sets that first wait itself; the task then waits 1, 2, up to 19 seconds,
            // and gives up when it fails with the counter at 20.
            task->dueTime.store(GlobalContext::GetMasterClock() + task->counter);
            ++task->counter;
            return PR_TIMED_WAIT;
        }
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "MGP server socket bind failure %d for port %s:%d",
                error, address, int(port));
        return PR_DONE;
    }
    if (MgxSocket_listen(s, kListenBacklog) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "MGP server socket listen failure %d",
                MgxSocket_LastError());
        MgxSocket_close(s);
        return PR_DONE;
    }
    JOURNAL(JL_ALW, JS_INFO, JC_START, "MGP server initialized port %s:%d", address, int(port));
    // The master thread owns its built-in slots: it takes the listener over
    // at its next pass.
    int previous = g_pendingMGPListener.exchange(s);
    // A listener that nobody has taken over yet would be lost by the exchange, so it is closed
    // here.
    if (previous != MGX_INVALID_SOCKET) MgxSocket_close(previous);
    return PR_DONE;
}

// Having no settings at all counts as a value not found, so Run_Init then stops at its first
// required setting with the ordinary message.
static bool ReadSetting(TaskSettings* settings, const std::string& path, std::string* value) {
    return settings != nullptr && settings->FindValue(path.c_str(), value);
}

// Reads the settings, opens the wake-up descriptor and the listeners, then creates the workers.
// Web server settings that are missing fail the start, while trouble with the MG link only
// switches the link off.
bool MasterThread::Run_Init() {
    g_startingUp.store(true);
    const bool tls = GlobalContext::GetTlsContext() != nullptr;
    const int httpsPort = GlobalContext::GetHttpsPort();
    TaskSettings* settings = TaskEngine_Settings();
    std::string value;
    // The tree stays locked over all reads, so the values belong together. Every return before the
    // unlock below must call unlock() itself.
    if (settings != nullptr) settings->LockTree();
    auto unlock = [&] {
        if (settings != nullptr) settings->UnlockTree();
    };
    // Web server address and port.
    const std::string http = "preferences.protocols.http";
    if (!ReadSetting(settings, http, &value)) {
        unlock();
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed to find web server protocol configuration");
        return false;
    }
    if (!ReadSetting(settings, http + ".ip", &value)) {
        unlock();
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed to find web server IP configuration");
        return false;
    }
    // The length must stay below kGlobalAddressSize to leave room for the terminating null in the
    // fixed buffers that the address is later copied into.
    if (value.empty() || value.size() >= kGlobalAddressSize) {
        unlock();
        JOURNAL(JL_ALW, JS_ERRO, JC_START,
                "Invalid configuration specification 'preferences.protocols.http.ip=%s'",
                value.c_str());
        return false;
    }
    GlobalContext::SetWebAddress(value.c_str());
    if (!ReadSetting(settings, http + ".port", &value)) {
        unlock();
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed to find web server port configuration");
        return false;
    }
    unsigned httpPort = 0;
    if (!ParsePortNumber(value.c_str(), &httpPort) || httpPort == 0) {
        // Journalled as written; no listener goes on a port nobody asked for
        // (0 would let the system pick one).
        JOURNAL(JL_ALW, JS_ERRO, JC_START,
                "Invalid configuration specification 'preferences.protocols.http.port=%s'",
                value.c_str());
        httpPort = 0;
    }
    GlobalContext::SetHttpPort(int(httpPort));
    // With TLS the HTTPS port is the primary one, even if the HTTP port was refused above.
    GlobalContext::SetPrimaryPort(tls ? httpsPort : int(httpPort));
    // MG link address and port; problems here only disable the MG link.
    const std::string mgp = "preferences.protocols.mgp";
    if (ReadSetting(settings, mgp, &value)) {
        if (!ReadSetting(settings, mgp + ".ip", &value)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed to find MGP server IP configuration");
        } else if (value.empty() || value.size() >= kGlobalAddressSize) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START,
                    "Invalid configuration specification 'preferences.protocols.mgp.ip=%s'",
                    value.c_str());
        } else {
            GlobalContext::SetMgLinkAddress(value.c_str());
            if (ReadSetting(settings, mgp + ".port", &value)) {
                unsigned mgpPort = 0;
                if (!ParsePortNumber(value.c_str(), &mgpPort))
                    JOURNAL(JL_ALW, JS_ERRO, JC_START,
                            "Invalid configuration specification 'preferences.protocols.mgp.port=%s'",
                            value.c_str());
                GlobalContext::SetMgLinkPort(int(mgpPort));
            } else
                JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed to find MGP server port configuration");
        }
    }
    // Port 0 means that there is no MG link. The address is cleared with it so that the two agree.
    if (GlobalContext::GetMgLinkPort() == 0) {
        JOURNAL(JL_ALW, JS_INFO, JC_START, "MGP listener disabled by configuration");
        GlobalContext::SetMgLinkAddress("");
    }
    unlock();

    // The clock must be current before OpenMGPPort and the retry slot below derive due times from
    // it.
    GlobalContext::TickMasterClock();
    if (!OpenWakeUp()) return false;

    if (httpPort == 0) {
        // Refused above: the server runs without the plain HTTP listener.
    } else if (tls && int(httpPort) == httpsPort) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START,
                "Disabled HTTP port redirection due to invalid duplicate configuration of HTTP "
                "and HTTPS port number %d",
                int(httpPort));
    } else if (!OpenListener(BS_HTTP, false)) {
        return false;
    }
    if (tls && !OpenListener(BS_HTTPS, true)) return false;

    const int mgpPort = GlobalContext::GetMgLinkPort();
    if (mgpPort != 0) {
        if (mgpPort == int(httpPort)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START,
                    "Disabled MG link port due to invalid duplicate configuration of HTTP and MGP "
                    "port number %d",
                    mgpPort);
        } else if (mgpPort == httpsPort) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START,
                    "Disabled MG link port due to invalid duplicate configuration of HTTPS and MGP "
                    "port number %d",
                    mgpPort);
        } else {
            VMTTask& slot = m_builtin[BS_MGP];
            slot.counter = 0;
            // The built-in slot serves here only to carry the retry counter in and out; the first
            // try is made on this thread, before any worker exists.
            PhaseResult result = OpenMGPPort(&slot);
            // The loop is not running yet, so the listener is collected here at once instead of at
            // the next pass.
            int listener = g_pendingMGPListener.exchange(MGX_INVALID_SOCKET);
            if (listener != MGX_INVALID_SOCKET) {
                slot.socket = listener;
                m_ports[BS_MGP].store(BoundPort(listener));
            } else if (result == PR_TIMED_WAIT) {
                // The mutex is held from the search until the state is stored, so that no other
                // thread can claim the same free slot in between.
                MasterMutexLock lock;
                VMTTask* retry = task_internal::FindFreeSlot(TT_MPW);
                if (retry == nullptr) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "Could not locate available MPW Task");
                    GlobalContext::SetMgLinkPort(0);
                } else {
                    VMTTask_Clear(retry);
                    // Carries on the count, so the try just made is included in the limit and the
                    // port warning is not journalled again.
                    retry->counter = slot.counter;
                    retry->socket = MGX_INVALID_SOCKET;
                    retry->phaseName = "OpenMGPPort";
                    retry->phase = &MasterThread::OpenMGPPort;
                    retry->data = &slot;
                    retry->dueTime.store(GlobalContext::GetMasterClock() + kMGPRetryFirstDelay);
                    retry->kind = TK_MEDIUM_PRIORITY;
                    // Counted before the slot leaves the free state: TimerPass stops looking after
                    // as many slots as this count, and Drain takes a count of 0 as an empty table.
                    TaskTable_Get(TT_MPW).inUse->fetch_add(1);
                    // Stored last, with release order: a thread that reads this state with acquire
                    // order also sees all the fields set above.
                    retry->state.store(TS_TIMED_WAIT, std::memory_order_release);
                }
            } else {
                GlobalContext::SetMgLinkPort(0);
            }
            if (GlobalContext::GetMgLinkPort() == 0) {
                JOURNAL(JL_NOR, JS_INFO, JC_START,
                        "MGP listener disabled due to initialization failure");
                GlobalContext::SetMgLinkAddress("");
            }
        }
    }

    const unsigned workers = GlobalContext::GetWorkerCount();
    // The configured number is taken out first and the count restarted from 0, because Run_Fini
    // reads it back as the number of workers created, which is smaller if a creation fails.
    GlobalContext::SetWorkerCount(0);
    for (unsigned index = 0; index < workers; ++index)
        if (!CreateTaskWorkerThread(index)) return false;
    g_startingUp.store(false);
    m_serving.store(true);
    return true;
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

void MasterThread::Run() {
    // Each pass ticks the clock, looks for a stop, does the once-a-second work, takes over a
    // listener opened by the retry task, polls, and accepts. The poll in CheckSockets is what
    // keeps the loop from spinning.
    for (;;) {
        const int64_t clock = GlobalContext::TickMasterClock();
        if (TaskEngine_IsShuttingDown() || IsStopRequested()) {
            m_nExitCode = Drain();
            m_serving.store(false);
            return;
        }
        // Passes are far more frequent than seconds when sockets are busy; comparing with the last
        // second seen keeps the timer pass and the trims to one run per clock value. m_lastSecond
        // starts at -1, so the first pass runs them.
        if (clock != m_lastSecond) {
            m_lastSecond = clock;
            TaskEngine_WakeWorkers(TimerPass());
            TrimReusedBlocks();
            TrimHandoffPool();
            if (MasterSecondHook hook = g_secondHook.load(std::memory_order_acquire)) hook();
        }
        int listener = g_pendingMGPListener.exchange(MGX_INVALID_SOCKET);
        if (listener != MGX_INVALID_SOCKET) {
            // Does nothing when the slot has no socket, which is the usual case after a failed
            // first try.
            CloseSocket(m_builtin[BS_MGP].socket);
            m_builtin[BS_MGP].socket = listener;
            m_ports[BS_MGP].store(BoundPort(listener));
        }
        CheckSockets();
        for (int b = BS_HTTP; b <= BS_HTTPS; ++b) {
            if (m_builtin[b].state.load() == TS_READY) {
                // Set back to waiting before the accept, so that the next poll includes this
                // listener again.
                m_builtin[b].state.store(TS_WAIT_READABLE);
                TaskEngine_WakeWorkers(AcceptWebConnections(b));
            }
        }
        if (m_builtin[BS_MGP].state.load() == TS_READY) {
            m_builtin[BS_MGP].state.store(TS_WAIT_READABLE);
            TaskEngine_WakeWorkers(AcceptMGPConnections());
        }
    }
}

// Walks the tables whose tasks may wait on time. It returns the number of slots it made ready,
// which Run uses to wake that many workers.
int MasterThread::TimerPass() {
    static const int kTimerTables[] = {
        TT_HIGH_PRIORITY, TT_REPORT_OUTPUT, TT_REPORT_SORT, TT_REPORT_FILTER,
        TT_UI_REPORT,     TT_SCHEDULED_REPORT, TT_MPW,     TT_LOG_ENTRY,
        TT_MG_LINK,       TT_FTP_SOURCE,    TT_DIRECTORY_SOURCE, TT_LOW_PRIORITY,
    };
    const int64_t clock = GlobalContext::GetMasterClock();
    int madeReady = 0;
    for (int table : kTimerTables) {
        const TaskTableInfo& info = TaskTable_Get(table);
        const int32_t inUse = info.inUse->load(std::memory_order_acquire);
        int seen = 0;
        // Stops once as many occupied slots were seen as the table has in use: with 3 in use, the
        // scan ends at the third slot that is not free. A slot taken during the scan may be missed
        // and is found a second later.
        for (int i = 0; i < info.size && seen < inUse; ++i) {
            VMTTask& task = info.slots[i];
            int32_t state = task.state.load(std::memory_order_acquire);
            if (state == TS_FREE) continue;
            ++seen;
            if (state != TS_TIMED_WAIT) continue;
            int64_t due = task.dueTime.load(std::memory_order_relaxed);
            // Another thread may wake the task meanwhile (VMTEvent::Wake), a
            // worker run it and even free its slot: only the move out of
            // this very wait is ours to make.
            if ((due <= clock || (task.wakeEarly && due > clock + kWakeEarlySeconds)) &&
                task.state.compare_exchange_strong(state, TS_READY, std::memory_order_acq_rel))
                ++madeReady;
        }
    }
    return madeReady;
}

// Called by Run once a stop is seen. Tasks are not cancelled: each waiting one is made ready early
// so that its phase can run and end, and the passes repeat until every table's count is 0.
int MasterThread::Drain() {
    task_internal::g_draining.store(true);
    for (;;) {
        const int64_t clock = GlobalContext::TickMasterClock();
        bool empty = true;
        for (int t = 0; t < kTaskTableCount; ++t)
            if (TaskTable_Get(t).inUse->load(std::memory_order_acquire) != 0) empty = false;
        if (empty) {
            // Only reached with all tables empty; the 0 becomes the thread's exit code.
            task_internal::g_draining.store(false);
            return 0;
        }
        int madeReady = 0;
        for (int t = 0; t < kTaskTableCount; ++t) {
            const TaskTableInfo& info = TaskTable_Get(t);
            for (int i = 0; i < info.size; ++i) {
                VMTTask& task = info.slots[i];
                int32_t state = task.state.load(std::memory_order_acquire);
                if (state == TS_WAIT_READABLE || state == TS_WAIT_WRITABLE) {
                    // Keep the waiting count true: nothing polls these any more.
                    if (info.waiting != nullptr) info.waiting->fetch_sub(1);
                    task.dueTime.store(clock, std::memory_order_relaxed);
                    task.state.store(TS_READY, std::memory_order_release);
                    ++madeReady;
                } else if (state == TS_TIMED_WAIT) {
                    // A task already due is made ready now. One due later than kWakeEarlySeconds
                    // from now has its wait cut to that, and one due sooner is left alone. As a
                    // shortened due time is no longer beyond the limit, later passes do not push
                    // it back, and it comes due as the clock advances.
                    int64_t due = task.dueTime.load(std::memory_order_relaxed);
                    if (due <= clock) {
                        task.dueTime.store(clock, std::memory_order_relaxed);
                        // The exchange fails if another thread has moved the task out of its wait
                        // meanwhile, and then it is not counted.
                        if (task.state.compare_exchange_strong(state, TS_READY,
                                                               std::memory_order_acq_rel))
                            ++madeReady;
                    } else if (due > clock + kWakeEarlySeconds) {
                        task.dueTime.store(clock + kWakeEarlySeconds, std::memory_order_relaxed);
                    }
                }
            }
        }
        TaskEngine_WakeWorkers(madeReady);
        // The last task to end ends the drain: its end is looked at now,
        // not a sleep later.
        WaitForAnEnd();
    }
}

void MasterThread::WaitForAnEnd() {
    // Without an event, or when the wait fails, it sleeps the full time instead, so that the loops
    // calling it never spin.
    if (task_internal::g_endEvent == nullptr ||
        MgxHandle_Wait(task_internal::g_endEvent, kDrainSleepMs) == MGX_WAIT_FAILED)
        MgxSleep(kDrainSleepMs);
}

// ---------------------------------------------------------------------------
// Stop
// ---------------------------------------------------------------------------

void MasterThread::CloseListener(int builtin) {
    CloseSocket(m_builtin[builtin].socket);
    m_builtin[builtin].socket = MGX_INVALID_SOCKET;
    m_ports[builtin].store(0);
}

// Order matters: listeners go first so that no new connection comes in, then the workers are asked
// to stop, waited for and deleted, and the wake-up descriptor goes last, as a worker may still
// signal the master thread while it finishes. It also cleans up after a Run_Init that failed
// half-way.
void MasterThread::Run_Fini(bool /*ok*/) {
    RequestStop();
    CloseListener(BS_MGP);
    CloseListener(BS_HTTP);
    CloseListener(BS_HTTPS);
    // A retry may have opened a listener that the loop never took over; it is owned by nobody
    // else.
    CloseSocket(g_pendingMGPListener.exchange(MGX_INVALID_SOCKET));
    // Every worker created, not only those already counted as running: a
    // worker that has not reached its loop yet must be stopped too.
    const uint32_t created = GlobalContext::GetWorkerCount();
    for (uint32_t index = 0; index < created; ++index)
        if (!StopTaskWorkerThread(index)) break;
    // A worker asleep on the event would notice the stop request only at its time-out, so the
    // event is set again in each round until none is running. Only then are the worker objects
    // deleted.
    while (TaskEngine_WorkersRunning() > 0) {
        MgxEvent_Set(task_internal::g_workerEvent);
        WaitForAnEnd();
    }
    for (uint32_t index = 0; index < created; ++index)
        if (!DeleteTaskWorkerThread(index)) break;
    {
        MasterMutexLock lock;
        // Under the mutex, -1 goes in before the close, so later signals find no descriptor and
        // return. Clearing the slot tells the destructor that there is nothing left to close.
        int fd = g_wakeFd.exchange(-1);
        if (fd >= 0) MgxSocket_close(fd);
        m_builtin[BS_WAKE_UP].socket = MGX_INVALID_SOCKET;
    }
    m_serving.store(false);
    TaskEngine_PostShutdown(SR_ABNORMAL);
}

// Safe to call while the loop runs: release order pairs with the acquire load in Run. A call of
// the previous hook that has already begun may still be running when this returns.
MasterSecondHook SetMasterSecondHook(MasterSecondHook hook) {
    return g_secondHook.exchange(hook, std::memory_order_acq_rel);
}
