// The master thread's sockets: one poll per pass over the wake-up
// descriptor, the listeners and the sockets of waiting tasks (at most 64
// read and 64 write entries, with resume markers for fairness), and the
// accept loops of the HTTP, HTTPS and MG link listeners.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_task_internal.h"

namespace {

struct WatchedTable {
    int table;
    int32_t bit;
};
const WatchedTable kWatched[] = {
    {TT_WEB_REQUEST, kMarkerWebRequest},
    {TT_MG_LINK, kMarkerMGLink},
    {TT_FTP_SOURCE, kMarkerFTPSource},
};

int32_t WaitingTotal() {
    int32_t total = 0;
    for (const WatchedTable& w : kWatched)
        total += TaskTable_Get(w.table).waiting->load(std::memory_order_acquire);
    return total;
}

// Errors after which accepting at once again would only fail again: the
// listener rests until the next second.
bool NeedsRest(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

enum class AcceptOutcome { Accepted, PassOver, Broken };

// One accept on a listener. Would-block ends the pass; a transient error
// ends it too, since the listener is sound and is tried again at a later
// pass (after a rest for resource errors). Anything else means a broken
// listener, reported with its error in *error.
AcceptOutcome AcceptOne(MgxSocket listener, const char* server, int64_t* pausedUntil,
                        MgxSocket* accepted, sockaddr_in* peer, int* error) {
    socklen_t length = sizeof *peer;
    *accepted = MgxSocket_accept(listener, reinterpret_cast<sockaddr*>(peer), &length);
    if (*accepted != MGX_INVALID_SOCKET) return AcceptOutcome::Accepted;
    *error = MgxSocket_LastError();
    if (MgxSocket_IsWouldBlock(*error)) return AcceptOutcome::PassOver;
    if (MgxSocket_IsTransientAcceptError(*error)) {
        JOURNAL(JL_DEB, JS_WARN, JC_TASK, "%s accept deferred by error %d", server, *error);
        if (NeedsRest(*error)) *pausedUntil = GlobalContext::GetMasterClock() + 1;
        return AcceptOutcome::PassOver;
    }
    return AcceptOutcome::Broken;
}

// Moves a slot the poll reported out of its wait. Only a slot still in that
// wait moves, so a slot can never be made ready twice (and run twice).
bool MakeReady(VMTTask* task, int32_t waitState) {
    // The kind is read while the slot is still this thread's: once it is
    // ready a worker may run and free it.
    std::atomic<int32_t>* waiting = TaskTable_Get(TaskTable_ForKind(task->kind)).waiting;
    int32_t expected = waitState;
    if (!task->state.compare_exchange_strong(expected, TS_READY, std::memory_order_acq_rel))
        return false;
    waiting->fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

}  // namespace

// Visits one watched table (one pass of CheckSockets). R and W are the
// working positions; the markers are the members.
void MasterThread::WatchTable(int table, int32_t bit, int pass, int32_t* R, int32_t* W,
                              std::vector<pollfd>& reads, std::vector<VMTTask*>& readSlots,
                              std::vector<pollfd>& writes, std::vector<VMTTask*>& writeSlots,
                              int* readCandidates, int* writeCandidates, int* deadlines,
                              SocketPassResult& result) {
    const TaskTableInfo& info = TaskTable_Get(table);
    const int32_t waiting = info.waiting->load(std::memory_order_acquire);
    if (waiting == 0) return;
    const int64_t clock = GlobalContext::GetMasterClock();
    if ((m_readMarker & ~kMarkerIndexMask) == bit) *R = m_readMarker & kMarkerIndexMask;
    if ((m_writeMarker & ~kMarkerIndexMask) == bit) *W = m_writeMarker & kMarkerIndexMask;
    int seen = 0;
    for (int i = 0; i < info.size && seen < waiting; ++i) {
        VMTTask& task = info.slots[i];
        int32_t state = task.state.load(std::memory_order_acquire);
        if (state != TS_WAIT_READABLE && state != TS_WAIT_WRITABLE) continue;
        ++seen;
        if (task.dueTime.load(std::memory_order_relaxed) <= clock) {
            // The deadline has come: the phase finds out for itself that
            // nothing arrived.
            info.waiting->fetch_sub(1, std::memory_order_acq_rel);
            task.state.store(TS_READY, std::memory_order_release);
            ++*deadlines;
            ++result.madeReady;
            continue;
        }
        const bool isRead = state == TS_WAIT_READABLE;
        int32_t& marker = isRead ? m_readMarker : m_writeMarker;
        int32_t& otherMarker = isRead ? m_writeMarker : m_readMarker;
        const int32_t position = isRead ? *R : *W;
        std::vector<pollfd>& set = isRead ? reads : writes;
        std::vector<VMTTask*>& slots = isRead ? readSlots : writeSlots;
        const std::vector<pollfd>& otherSet = isRead ? writes : reads;
        ++*(isRead ? readCandidates : writeCandidates);
        if (int(set.size()) >= kSocketSetSize) continue;
        // Pass 2 only wraps around for a set whose marker is set: the other
        // set took every candidate it could in pass 1.
        bool joins = (pass == 1 && (marker == 0 || i > position)) ||
                     (pass == 2 && marker != 0 && i < position);
        if (!joins) continue;
        set.push_back(pollfd{task.socket, short(isRead ? POLLIN : POLLOUT), 0});
        slots.push_back(&task);
        result.polled.push_back(&task);
        if (int(set.size()) == kSocketSetSize) {
            marker = bit | i;
            if (pass == 2 && (otherMarker == 0 || int(otherSet.size()) >= kSocketSetSize)) return;
        }
    }
    if ((m_readMarker & ~kMarkerIndexMask) == bit) *R = -1;
    if ((m_writeMarker & ~kMarkerIndexMask) == bit) *W = -1;
}

SocketPassResult MasterThread::CheckSockets() {
    SocketPassResult result;
    std::vector<pollfd> reads, writes;
    std::vector<VMTTask*> readSlots, writeSlots;
    reads.reserve(kSocketSetSize);
    writes.reserve(kSocketSetSize);
    const int64_t clock = GlobalContext::GetMasterClock();

    // The fixed entries: the wake-up descriptor and the open listeners.
    for (int b = 0; b < BS_COUNT; ++b) {
        VMTTask& slot = m_builtin[b];
        if (slot.socket == MGX_INVALID_SOCKET || slot.state.load() != TS_WAIT_READABLE) continue;
        if (b != BS_WAKE_UP && m_listenerPausedUntil[b] > clock) continue;
        // Once a connection has found every web request slot busy and none
        // to take, the web listeners rest until a slot is free or one can be
        // taken; the end of a web request and every wait on a socket wake
        // this thread.
        if ((b == BS_HTTP || b == BS_HTTPS) && m_webSlotsFull) {
            m_webSlotsFull = TaskTable_Get(TT_WEB_REQUEST).inUse->load(std::memory_order_acquire) >=
                                 kWebRequestSlots &&
                             OldestAwaitingHead() == nullptr;
            if (m_webSlotsFull) continue;
        }
        reads.push_back(pollfd{slot.socket, POLLIN, 0});
        readSlots.push_back(&slot);
    }
    const int fixed = int(reads.size());

    // Markers are only needed while the waiting sockets do not all fit.
    if ((m_readMarker != 0 || m_writeMarker != 0) && WaitingTotal() + fixed <= kSocketSetSize) {
        m_readMarker = 0;
        m_writeMarker = 0;
    }
    int readCandidates = 0, writeCandidates = 0, deadlines = 0;
    for (int pass = 1; pass <= 2; ++pass) {
        int32_t R = m_readMarker, W = m_writeMarker;
        for (const WatchedTable& w : kWatched)
            WatchTable(w.table, w.bit, pass, &R, &W, reads, readSlots, writes, writeSlots,
                       &readCandidates, &writeCandidates, &deadlines, result);
        if (pass == 2) break;
        bool readRoom = int(reads.size()) < kSocketSetSize &&
                        int(reads.size()) - fixed < readCandidates;
        bool writeRoom = int(writes.size()) < kSocketSetSize &&
                         int(writes.size()) < writeCandidates;
        if (!((m_readMarker != 0 || m_writeMarker != 0) && (readRoom || writeRoom))) break;
        readCandidates = writeCandidates = 0;
    }
    TaskEngine_WakeWorkers(deadlines);

    result.readEntries = int(reads.size());
    result.writeEntries = int(writes.size());
    result.timeoutMs = (m_readMarker != 0 || m_writeMarker != 0) ? kSocketPassBusyTimeoutMs
                                                                  : kSocketPassTimeoutMs;
    std::vector<pollfd> fds(reads);
    fds.insert(fds.end(), writes.begin(), writes.end());
    int ready = MgxSocket_poll(fds.data(), fds.size(), result.timeoutMs);
    if (ready < 0) {
        int error = MgxSocket_LastError();
        if (error != MGX_WSAEINTR)
            JOURNAL(JL_DEB, JS_ERRO, JC_TASK, "'MgxSocket_select' error %d", error);
        return result;
    }
    if (ready == 0) return result;

    int counted = 0;
    const short kReadable = POLLIN | POLLERR | POLLHUP | POLLNVAL;
    const short kWritable = POLLOUT | POLLERR | POLLHUP | POLLNVAL;
    for (size_t k = 0; k < writes.size(); ++k) {
        if (!(fds[reads.size() + k].revents & kWritable)) continue;
        if (MakeReady(writeSlots[k], TS_WAIT_WRITABLE)) ++counted;
    }
    for (size_t k = 0; k < reads.size(); ++k) {
        if (!(fds[k].revents & kReadable)) continue;
        VMTTask* task = readSlots[k];
        if (task->kind == TK_WAKE_UP) {
            // Only this process can write the wake-up descriptor; a wake-up
            // that is not one is journalled and otherwise ignored.
            if (MgxWake_Consume(task->socket) == 0 && !TaskEngine_IsShuttingDown())
                JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "SIG socket (%d) recv failure %d", task->socket,
                        MgxSocket_LastError());
            continue;
        }
        if (task->kind == TK_LISTENER) {
            task->state.store(TS_READY);
            continue;
        }
        if (MakeReady(task, TS_WAIT_READABLE)) ++counted;
    }
    result.madeReady += counted;
    TaskEngine_WakeWorkers(counted);
    return result;
}

// ---------------------------------------------------------------------------
// Accept loops
// ---------------------------------------------------------------------------

static void PeerText(const sockaddr_in& peer, char* text) {
    if (inet_ntop(AF_INET, &peer.sin_addr, text, kPeerAddressSize) == nullptr) text[0] = '\0';
}

// Held or half-sent requests can fill every slot: an operator learns of it at
// the default level, without an entry each time the listener waits.
void MasterThread::NoteWebSlotsBusy() {
    JOURNAL(JL_DEB, JS_INFO, JC_TASK, "Web server leaves new connections waiting: all %d web request slots are busy",
            kWebRequestSlots);
    if (unsigned count = m_webSlotWaits.Note(GlobalContext::GetMasterClock()))
        JOURNAL(JL_NOR, JS_WARN, JC_TASK,
                "Web server left new connections waiting %u time(s) because all %d web request slots are busy",
                count, kWebRequestSlots);
}

VMTTask* MasterThread::OldestAwaitingHead() const {
    const TaskWebHooks& hooks = TaskEngine_WebHooks();
    if (hooks.webRequestSlotYield == nullptr || hooks.evictWebRequest == nullptr) return nullptr;
    const TaskTableInfo& web = TaskTable_Get(TT_WEB_REQUEST);
    const uint64_t now = MgxSystem_GetTickCount64();
    VMTTask* silent = nullptr;   // the oldest silent one past its grace
    VMTTask* talking = nullptr;  // the oldest that has sent a part of its head
    uint64_t silentOrder = 0, talkingOrder = 0;
    // Slots that may yet turn out silent: just accepted and not run yet, or
    // silent within their grace. While there are any, a connection that is
    // talking keeps its slot (the new one waits in the listen queue; every
    // wait on a socket wakes this thread to look again).
    bool silentSoon = false;
    for (int i = 0; i < web.size; ++i) {
        VMTTask& task = web.slots[i];
        const int32_t state = task.state.load(std::memory_order_acquire);
        if (state != TS_WAIT_READABLE && state != TS_WAIT_WRITABLE) {
            silentSoon = silentSoon || state == TS_READY || state == TS_RUNNING;
            continue;
        }
        const int yield = hooks.webRequestSlotYield(task.data);
        if (yield == WSY_SILENT) {
            if (now - m_webAcceptTick[i] < kWebSilentGraceMs) {
                silentSoon = true;
            } else if (silent == nullptr || m_webAcceptOrder[i] < silentOrder) {
                silent = &task;
                silentOrder = m_webAcceptOrder[i];
            }
        } else if (yield == WSY_HEAD_PENDING && (talking == nullptr || m_webAcceptOrder[i] < talkingOrder)) {
            talking = &task;
            talkingOrder = m_webAcceptOrder[i];
        }
    }
    if (silent != nullptr) return silent;
    return silentSoon ? nullptr : talking;
}

// Takes a slot in a socket wait (as OldestAwaitingHead found it) from its
// connection, which is closed. The slot is this thread's while it waits, so
// no worker can be running it; out of the wait, no worker will claim it.
static void EvictWebSlot(VMTTask* task, const TaskWebHooks& hooks) {
    task->state.store(TS_RUNNING, std::memory_order_relaxed);
    TaskTable_Get(TT_WEB_REQUEST).waiting->fetch_sub(1, std::memory_order_acq_rel);
    hooks.evictWebRequest(task->data);
    task->data = nullptr;
    task->socket = MGX_INVALID_SOCKET;
}

int MasterThread::AcceptWebConnections(int builtin) {
    const bool tls = builtin == BS_HTTPS;
    const TaskTableInfo& web = TaskTable_Get(TT_WEB_REQUEST);
    const TaskWebHooks& hooks = TaskEngine_WebHooks();
    int accepted = 0;
    while (m_builtin[builtin].socket != MGX_INVALID_SOCKET) {
        // Without a free slot the connection takes the slot of the one that
        // has waited longest for its request head: a peer that connects and
        // sends nothing, or a byte now and then, cannot keep others out.
        // When every busy slot has its request, the connection stays in the
        // listen queue until a web request ends.
        VMTTask* task = web.inUse->load(std::memory_order_acquire) < kWebRequestSlots
                            ? task_internal::FindFreeSlot(TT_WEB_REQUEST)
                            : nullptr;
        VMTTask* victim = task == nullptr ? OldestAwaitingHead() : nullptr;
        if (task == nullptr && victim == nullptr) {
            NoteWebSlotsBusy();
            m_webSlotsFull = true;
            break;
        }
        sockaddr_in peer{};
        MgxSocket s;
        int error = 0;
        AcceptOutcome outcome =
            AcceptOne(m_builtin[builtin].socket, tls ? "Web server SSL" : "Web server CLR",
                      &m_listenerPausedUntil[builtin], &s, &peer, &error);
        if (outcome == AcceptOutcome::PassOver) break;
        if (outcome == AcceptOutcome::Broken) {
            if (!TaskEngine_IsShuttingDown()) {
                JOURNAL(JL_ALW, JS_ERRO, JC_TASK,
                        tls ? "Stopping web server due to SSL 'MgxSocket_accept' error %d"
                            : "Stopping web server due to CLR 'MgxSocket_accept' error %d",
                        error);
                TaskEngine_PostShutdown(SR_ABNORMAL);
            }
            CloseListener(builtin);
            break;
        }
        MgxSocket_SetNonBlocking(s, true);
        void* request = hooks.createWebRequest != nullptr ? hooks.createWebRequest(s, tls) : nullptr;
        if (request == nullptr) {
            JOURNAL(JL_NOR, JS_ERRO, JC_TASK,
                    tls ? "Web server failed to create browser request, closing new SSL connection"
                        : "Web server failed to create browser request, closing new CLR connection");
            CloseSocket(s);
            continue;
        }
        if (victim != nullptr) {
            EvictWebSlot(victim, hooks);
            task = victim;
        }
        VMTTask_Clear(task);
        m_webAcceptOrder[task - web.slots] = ++m_webAccepted;
        m_webAcceptTick[task - web.slots] = MgxSystem_GetTickCount64();
        task->dueTime.store(GlobalContext::GetMasterClock(), std::memory_order_relaxed);
        task->socket = s;
        PeerText(peer, task->peerAddress);
        if (hooks.setWebRequestPeer != nullptr) hooks.setWebRequestPeer(request, task->peerAddress);
        task->data = request;
        task->kind = TK_WEB_REQUEST;
        task->phaseName = "PhasedWebRequest";
        task->phase = hooks.phasedWebRequest;
        if (victim == nullptr) web.inUse->fetch_add(1, std::memory_order_acq_rel);
        task->state.store(TS_READY, std::memory_order_release);
        ++accepted;
    }
    return accepted;
}

int MasterThread::AcceptMGPConnections() {
    const TaskTableInfo& mgLink = TaskTable_Get(TT_MG_LINK);
    const TaskIngestHooks& hooks = TaskEngine_IngestHooks();
    std::atomic<int32_t>& shared = TaskTable_SharedLogSourceCount();
    int accepted = 0;
    while (m_builtin[BS_MGP].socket != MGX_INVALID_SOCKET) {
        sockaddr_in peer{};
        MgxSocket s;
        int error = 0;
        AcceptOutcome outcome = AcceptOne(m_builtin[BS_MGP].socket, "MGP server",
                                          &m_listenerPausedUntil[BS_MGP], &s, &peer, &error);
        if (outcome == AcceptOutcome::PassOver) break;
        if (outcome == AcceptOutcome::Broken) {
            if (!IsStopRequested())
                JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "Stopping MGP server due to 'MgxSocket_accept' error %d",
                        error);
            CloseListener(BS_MGP);
            break;
        }
        MgxSocket_SetNonBlocking(s, true);
        bool refused = false;
        {
            MasterMutexLock lock;
            if (shared.load(std::memory_order_acquire) >= kLogSourceSharedLimit)
                refused = true;
            else
                shared.fetch_add(1, std::memory_order_acq_rel);
        }
        if (refused) {
            CloseSocket(s);
            continue;
        }
        // Only this thread fills MG link slots; a slot always exists while
        // the shared count is below the limit, unless one is being freed.
        VMTTask* task = task_internal::FindFreeSlot(TT_MG_LINK);
        void* record = nullptr;
        if (task != nullptr && hooks.createMgpConfig != nullptr) record = hooks.createMgpConfig();
        if (record == nullptr) {
            shared.fetch_sub(1, std::memory_order_acq_rel);
            if (task != nullptr)
                JOURNAL(JL_ALW, JS_ERRO, JC_TASK, "'malloc:%d' failed to allocate MGP_CONFIG",
                        int(hooks.mgpConfigSize));
            CloseSocket(s);
            continue;
        }
        VMTTask_Clear(task);
        task->dueTime.store(GlobalContext::GetMasterClock(), std::memory_order_relaxed);
        task->socket = s;
        PeerText(peer, task->peerAddress);
        task->data = record;
        task->kind = TK_MG_LINK;
        task->phaseName = "PhasedMGPInit";
        task->phase = hooks.phasedMGPInit;
        mgLink.inUse->fetch_add(1, std::memory_order_acq_rel);
        task->state.store(TS_READY, std::memory_order_release);
        ++accepted;
    }
    return accepted;
}
