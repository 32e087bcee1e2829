// The threads of the task engine: the task workers, which claim ready slots
// and run their phases, and the master thread, which keeps the master clock,
// turns timed and socket waits into ready slots, accepts connections on the
// HTTP, HTTPS and MG link listeners into slots, and wakes sleeping workers.
//
// Both are server threads (Thread): started with Thread::CreateAndStart,
// stopped with Thread::StopAndDelete and freed by their last Release.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_shutdown.h"
#include "core/mg_task.h"
#include "core/mg_thread.h"

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

constexpr uint32_t kMaxTaskWorkers = 64;
// A worker goes to the worker event after this many passes without work,
// sleeping kIdlePassSleepMs between them.
constexpr int kWorkerIdlePasses = 50;
constexpr uint32_t kIdlePassSleepMs = 1;
// A sleeping worker wakes at the latest after this long and makes one pass,
// so that a slot left ready without a signal (a phase that returned "run
// again") never waits for an unrelated event. Report phases queued ready
// wake one sleeping worker themselves.
constexpr uint32_t kWorkerRunAgainWaitMs = 10;   // after it saw a "run again"
constexpr uint32_t kWorkerEventWaitMs = 1000;    // otherwise
// Entries of each of the read and write sets of one socket pass.
constexpr int kSocketSetSize = 64;
// Socket pass time-outs: normal, and while more sockets wait than fit.
constexpr int kSocketPassTimeoutMs = 500;
constexpr int kSocketPassBusyTimeoutMs = 250;
// Resume-marker table bits (or'ed with the slot index).
constexpr int32_t kMarkerWebRequest = 0x1000;
constexpr int32_t kMarkerMGLink = 0x2000;
constexpr int32_t kMarkerFTPSource = 0x4000;
constexpr int32_t kMarkerIndexMask = 0x0FFF;
// Web listeners: binds are tried 21 times, waiting 0, 1, ... 19 seconds.
constexpr int kListenerBindRetries = 20;
// The MG link listener keeps the design's small queue; the web listeners
// queue as many connections as the system allows, since a connection that
// finds every web request slot busy with a request (none left waiting for
// its head, whose slot it would take) waits there for one (a Linux listen
// queue that overflows drops the connection and the client tries again a
// second later).
constexpr int kListenBacklog = 5;
constexpr int kWebListenBacklog = SOMAXCONN;
// MG link listener retries: first after 5 seconds, then 1, 2 ... 19.
constexpr int64_t kMGPRetryFirstDelay = 5;
constexpr int32_t kMGPBindRetries = 20;
// The drain sleeps this long between its passes, and the stop of the
// workers between its looks; either ends its sleep early when a task or a
// worker ends.
constexpr uint32_t kDrainSleepMs = 100;
// The MG link receive buffer.
constexpr size_t kMGPReceiveBufferSize = 8192;
// Times new web connections were left waiting because every web request slot
// was busy are journalled at most once per this many seconds (with the count
// since the last entry).
constexpr int64_t kWebSlotWaitJournalSeconds = 60;
// A connection whose peer has sent nothing keeps its slot this long after
// accept: a client's first bytes follow its connection at once, while a
// silent peer that came back at once must not push it out before they do.
constexpr uint64_t kWebSilentGraceMs = 500;
// Built-in slots of the master thread.
enum BuiltinSlot : int { BS_WAKE_UP = 0, BS_HTTP = 1, BS_HTTPS = 2, BS_MGP = 3, BS_COUNT = 4 };

// ---------------------------------------------------------------------------
// Task workers
// ---------------------------------------------------------------------------

// A task worker: a Thread whose Run is the worker loop. Its base name is
// "worker_thread" (full name "worker_thread_%08x" once running). Reference
// counted as every Thread: the creator's reference is dropped with
// Release after StopAndDelete.
class TaskWorker : public Thread {
public:
    explicit TaskWorker(const char* baseName = "worker_thread");
    TaskWorker(const TaskWorker&) = delete;
    TaskWorker& operator=(const TaskWorker&) = delete;

    // The worker loop: returns only when asked to stop while idle.
    void Run() override;
    void Run_Fini(bool /*ok*/) override {}

    // Thread::CreateAndStart(this) and Thread::StopAndDelete(this), for
    // callers that hold the object.
    using Thread::CreateAndStart;
    using Thread::StopAndDelete;
    bool CreateAndStart() { return Thread::CreateAndStart(this); }
    bool StopAndDelete() { return Thread::StopAndDelete(this); }
    // The full thread name ("worker_thread_%08x" once started).
    const char* Name() const { return GetFullName(); }

protected:
    ~TaskWorker() override = default;
};

// Workers running and workers awake; running - awake are asleep on the
// worker event.
int32_t TaskEngine_WorkersRunning();
int32_t TaskEngine_WorkersAwake();
// Signals the worker event once for each of up to count sleeping workers.
void TaskEngine_WakeWorkers(int count);

// ---------------------------------------------------------------------------
// Master thread
// ---------------------------------------------------------------------------

// A function the master thread calls once a second, beside the trims of
// the core's own pools: the upper layers give back there what they keep
// for reuse and is idle. Null (the default) calls nothing; returns the
// previous one.
using MasterSecondHook = void (*)();
MasterSecondHook SetMasterSecondHook(MasterSecondHook hook);

// What one socket pass did (for the loop and for tests).
struct SocketPassResult {
    int readEntries = 0;     // entries of the read set, fixed ones included
    int writeEntries = 0;
    int timeoutMs = 0;
    int madeReady = 0;       // task slots made ready (deadline or socket)
    std::vector<const VMTTask*> polled;  // task slots placed in the sets (not built-ins)
};

class MasterThread : public TaskWorker {
public:
    // Creates the master mutex and the worker event; false (journalled) on failure.
    static bool ClassInit();
    static void ClassFini();
    // The singleton with one more reference, created on first use.
    static MasterThread* GetReferencedToMasterThread();
    // The singleton or null (no reference taken).
    static MasterThread* Instance();

    // Wakes the master thread out of its socket wait. Any thread; does
    // nothing while the wake-up descriptor does not exist. A failed wake
    // posts shutdown reason 4 unless the server is shutting down.
    static void Signal();
    // Lingering off, then close; every socket the master thread closes but
    // the wake-up descriptor goes through here.
    static void CloseSocket(MgxSocket socket);
    // Phase function that opens the MG link listener (retry task).
    static PhaseResult OpenMGPPort(VMTTask* task);
    // True from the start of Run_Init until it succeeds.
    static bool IsStartingUp();

    // The worker pool, under the master mutex.
    static bool CreateTaskWorkerThread(uint32_t index);
    static bool StopTaskWorkerThread(uint32_t index);
    static bool DeleteTaskWorkerThread(uint32_t index);

    // System tasks: bind a free slot through the component, then timed wait due now.
    static bool CreateAlertEventProcessorTask();
    static bool CreateLogEntryProcessorTask(uint32_t processorIndex);
    static bool CreateSchedulerTask();
    static bool CreateExpireDatabaseJobTask(void* profileContext);
    static bool DeleteAlertEventProcessorTask();
    static bool DeleteLogEntryProcessorTask(uint32_t processorIndex);
    static bool DeleteSchedulerTask();
    static bool DeleteExpireDatabaseJobTask(void* profileContext);

    bool Run_Init() override;
    // Ends when the drain has emptied every table (exit code 0).
    void Run() override;
    void Run_Fini(bool ok) override;

    // One poll over the wake-up descriptor, the listeners and the waiting
    // sockets (master thread, or a test that owns the engine).
    SocketPassResult CheckSockets();
    // The timer pass: slots in timed wait that are due become ready.
    int TimerPass();
    // The accept loops; each returns the slots it filled.
    int AcceptWebConnections(int builtin);
    void NoteWebSlotsBusy();
    // The web slot in a socket wait whose connection gives it up to a new
    // one: of those without a whole request head, the silent one accepted
    // first (past kWebSilentGraceMs), else, when no slot may yet turn out
    // silent, the one accepted first; null when none.
    VMTTask* OldestAwaitingHead() const;
    int AcceptMGPConnections();

    // Creates the wake-up descriptor (Run_Init does this; tests may too).
    bool OpenWakeUp();
    // The port a listener is bound to (0 when closed): tests bind to port 0.
    uint16_t ListenerPort(int builtin) const { return m_ports[builtin].load(); }
    // True once Run_Init has succeeded (until Run ends).
    bool IsServing() const { return m_serving.load(); }
    int32_t ReadMarker() const { return m_readMarker; }
    int32_t WriteMarker() const { return m_writeMarker; }

private:
    MasterThread();
    ~MasterThread() override;

    bool OpenListener(int builtin, bool tls);
    void CloseListener(int builtin);
    int Drain();
    // Sleeps kDrainSleepMs at most, less when a task or a worker ends.
    static void WaitForAnEnd();
    void WatchTable(int table, int32_t bit, int pass, int32_t* R, int32_t* W,
                    std::vector<pollfd>& reads, std::vector<VMTTask*>& readSlots,
                    std::vector<pollfd>& writes, std::vector<VMTTask*>& writeSlots,
                    int* readCandidates, int* writeCandidates, int* deadlines,
                    SocketPassResult& result);

    VMTTask m_builtin[BS_COUNT];
    int32_t m_readMarker = 0;
    int32_t m_writeMarker = 0;
    int64_t m_lastSecond = -1;
    int64_t m_listenerPausedUntil[BS_COUNT] = {0, 0, 0, 0};
    // Times web connections were left waiting for a slot.
    JournalThrottle m_webSlotWaits{kWebSlotWaitJournalSeconds};
    // A connection waits in a web listener's queue for a slot: every slot is
    // busy and none can be taken.
    bool m_webSlotsFull = false;
    // Accept order of the connection in each web slot (only this thread
    // fills web slots), to find the one that has waited longest.
    uint64_t m_webAcceptOrder[kWebRequestSlots] = {};
    uint64_t m_webAcceptTick[kWebRequestSlots] = {};  // MgxSystem_GetTickCount64 at accept
    uint64_t m_webAccepted = 0;
    bool m_registered = false;
    std::atomic<uint16_t> m_ports[BS_COUNT] = {0, 0, 0, 0};
    std::atomic<bool> m_serving{false};
};
