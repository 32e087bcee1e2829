// The memory watcher: see mg_memcallback.h for the contract.
#include "core/mg_memcallback.h"

#include "core/mg_exit.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <mutex>
#include <new>

#include "core/mg_db_spaces.h"
#include "core/mg_journal.h"

namespace {

// The watcher's process-wide state. The lock guards only the reserve's
// creation and destruction; the rest are single values read by every
// thread, kept atomic so that readers never see a torn value.
struct MemoryMonitor {
    std::atomic<std::mutex*> lock{nullptr};
    std::atomic<mspace> reserve{nullptr};
    std::atomic<uint64_t> reserveSize{0};
    std::atomic<MemoryLimitCallback> callback{nullptr};
    std::atomic<void*> context{nullptr};
    std::atomic<uint64_t> softResume{0};
    std::atomic<uint64_t> hardResume{0};
    std::atomic<bool> outOfMemory{false};
    std::atomic<bool> softRaised{false};
    std::atomic<bool> hardRaised{false};
};

MemoryMonitor g_monitor;
std::atomic<uint64_t> g_softLimit{kMemoryNoLimit};
std::atomic<uint64_t> g_hardLimit{kMemoryNoLimit};
// The reserve's footprint, kept here so that readers never touch the
// reserve's state while another thread gives it up.
std::atomic<uint64_t> g_reserveFootprint{0};
// Set by the first run of NewHandler: a later run ends the process even
// when the callback did not take note of the first report.
std::atomic<bool> g_newHandlerGaveUp{false};

// Serialises limit evaluations, so that two threads growing two spaces at
// once cannot report the same crossing twice. Recursive: a callback may
// trim a space, which evaluates again on the same thread.
std::recursive_mutex& EvaluationLock() {
    static auto* lock = new std::recursive_mutex;
    return *lock;
}

constexpr auto kRelaxed = std::memory_order_relaxed;

// Gives the reserve back to the system; does nothing when it is gone.
void GiveUpReserve() {
    std::mutex* lock = g_monitor.lock.load();
    if (!lock) return;
    std::lock_guard<std::mutex> guard(*lock);
    mspace reserve = g_monitor.reserve.load();
    if (!reserve) return;
    g_monitor.reserve.store(nullptr);
    g_reserveFootprint.store(0);
    g_monitor.reserveSize.store(0);
    size_t released = msdestroy(reserve);
    JOURNAL(JL_ALW, JS_CRIT, JC_UNDEF,
            "Out of memory: released the emergency memory reserve (%zu bytes)", released);
}

// Reports out of memory after the reserve was given up; sets the flags
// unless a callback declined to take note.
void ReportOutOfMemory() {
    MemoryLimitCallback callback = g_monitor.callback.load();
    if (!callback || callback(g_monitor.context.load(), MEK_OUT_OF_MEMORY, 1) == 0) {
        g_monitor.outOfMemory.store(true);
        g_monitor.hardRaised.store(true);
    }
}

int EvaluateLimits(mspace space, MemoryLimitCallback callback) {
    if (!callback) return 0;
    std::lock_guard<std::recursive_mutex> guard(EvaluationLock());
    uint64_t total = GetAllocatorFootprint(space);
    void* context = g_monitor.context.load();

    uint64_t soft = g_softLimit.load(kRelaxed);
    if (soft != kMemoryNoLimit && total > soft) {
        if (!g_monitor.softRaised.load() && callback(context, MEK_SOFT_LIMIT, 1) == 0)
            g_monitor.softRaised.store(true);
    } else if (g_monitor.softRaised.load() && total < g_monitor.softResume.load(kRelaxed)) {
        if (callback(context, MEK_SOFT_LIMIT, 0) == 0) g_monitor.softRaised.store(false);
    }

    uint64_t hard = g_hardLimit.load(kRelaxed);
    if (hard != kMemoryNoLimit && total > hard) {
        if (!g_monitor.hardRaised.load() && callback(context, MEK_HARD_LIMIT, 1) == 0)
            g_monitor.hardRaised.store(true);
        return 2;
    }
    if (g_monitor.hardRaised.load() && total < g_monitor.hardResume.load(kRelaxed)) {
        if (callback(context, MEK_HARD_LIMIT, 0) == 0) g_monitor.hardRaised.store(false);
    }
    return 0;
}

}  // namespace

int InitMemoryReserve(uint64_t size) {
    if (g_monitor.lock.load()) return 0;
    auto* lock = new (std::nothrow) std::mutex;
    if (!lock) return 2;
    std::mutex* expected = nullptr;
    if (!g_monitor.lock.compare_exchange_strong(expected, lock)) {
        delete lock;
        return 0;
    }
    int result = 0;
    {
        std::lock_guard<std::mutex> guard(*lock);
        if (g_monitor.reserve.load()) {
            result = 1;
        } else if (size > SIZE_MAX) {
            result = 2;
        } else if (mspace reserve = mscreate(size_t(size), 1)) {
            g_reserveFootprint.store(msfootprint(reserve));
            g_monitor.reserveSize.store(size);
            g_monitor.reserve.store(reserve);
        } else {
            JOURNAL(JL_ALW, JS_ERRO, JC_UNDEF,
                    "Cannot create the emergency memory reserve of %" PRIu64 " bytes", size);
            result = 2;
        }
    }
    std::set_new_handler(NewHandler);
    return result;
}

void FiniMemoryReserve() {
    std::mutex* lock = g_monitor.lock.load();
    if (!lock) return;
    {
        std::lock_guard<std::mutex> guard(*lock);
        if (mspace reserve = g_monitor.reserve.load()) {
            g_monitor.reserve.store(nullptr);
            g_reserveFootprint.store(0);
            msdestroy(reserve);
        }
        g_monitor.reserveSize.store(0);
    }
    g_monitor.lock.store(nullptr);
    delete lock;
}

uint64_t GetMemoryReserveFootprint() { return g_reserveFootprint.load(); }

uint64_t GetAllocatorFootprint(mspace space) {
    uint64_t total = g_reserveFootprint.load();
    bool counted = space == nullptr || space == g_monitor.reserve.load();
    for (int i = 0; i < DBS_COUNT; ++i) {
        mspace db = DbSpace(DbSpaceId(i));
        if (!db) continue;
        total += msfootprint(db);
        if (db == space) counted = true;
    }
    if (!counted) total += msfootprint(space);
    return total;
}

uint64_t GetMemorySoftResume() { return g_monitor.softResume.load(kRelaxed); }
uint64_t GetMemorySoftLimit() { return g_softLimit.load(kRelaxed); }
uint64_t GetMemoryHardResume() { return g_monitor.hardResume.load(kRelaxed); }
uint64_t GetMemoryHardLimit() { return g_hardLimit.load(kRelaxed); }

MemoryLimitCallback SetMemoryLimitCallback(MemoryLimitCallback callback, void* context,
                                           uint64_t softResume, uint64_t softLimit,
                                           uint64_t hardResume, uint64_t hardLimit) {
    MemoryLimitCallback old = g_monitor.callback.load();
    g_softLimit.store(softLimit ? softLimit : kMemoryNoLimit, kRelaxed);
    g_hardLimit.store(hardLimit ? hardLimit : kMemoryNoLimit, kRelaxed);
    g_monitor.softResume.store(softResume, kRelaxed);
    g_monitor.hardResume.store(hardResume, kRelaxed);
    if (callback) {
        g_monitor.context.store(context);
        g_monitor.callback.store(callback);
        EvaluateLimits(nullptr, callback);
        msSetTrimHook(OnMemorySpaceTrimmed);
        msSetGrowHook(OnMemorySpaceGrown);
    } else {
        msSetTrimHook(nullptr);
        msSetGrowHook(nullptr);
        if (old) EvaluateLimits(nullptr, old);
        g_monitor.callback.store(nullptr);
        g_monitor.context.store(context);
    }
    return old;
}

int OnMemorySpaceGrown(mspace space, void* block) { return CheckMemoryLimits(space, block, true); }

int OnMemorySpaceTrimmed(mspace space) {
    return EvaluateLimits(space, g_monitor.callback.load());
}

int CheckMemoryLimits(mspace space, void* block, bool grown) {
    if (grown && !block) {
        if (g_monitor.outOfMemory.load()) return 0;
        GiveUpReserve();
        ReportOutOfMemory();
        return 0;
    }
    return EvaluateLimits(space, g_monitor.callback.load());
}

void NewHandler() {
    if (!g_monitor.outOfMemory.load() && !g_newHandlerGaveUp.exchange(true)) {
        GiveUpReserve();
        ReportOutOfMemory();
        return;
    }
    if (MemoryLimitCallback callback = g_monitor.callback.load())
        callback(g_monitor.context.load(), MEK_OUT_OF_MEMORY, 1);
    VmtExit(kOutOfMemoryExitCode, "mg_memcallback", __LINE__, "NewHandler", false);
}
