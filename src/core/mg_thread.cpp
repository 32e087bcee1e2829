/*
 * Runs a Thread object through a fixed series of steps and keeps the flags by which other threads
 * follow it and end it. CreateAndStart resets the object, takes a reference for the run and hands
 * it to a new OS thread or to the caller; both paths end in RunSteps, which sets up the context,
 * calls the virtual steps and marks the object stopped. RequestStop, MarkStopped and the waiters
 * share m_xWaitLock and m_cvWait. The creator calls StopAndDelete before giving up its own
 * reference.
 */
#include "core/mg_thread.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/mg_journal.h"

namespace {

bool s_bThreadClassInitDone = false;
bool s_bContextClassInitDone = false;
thread_local ThreadContext* s_pContext = nullptr;

// The per-thread generator behind ThreadRand: a 64-bit linear congruential
// step with the high bits taken as output.
struct ThreadRandState {
    uint64_t state;
    bool seeded;
};
thread_local ThreadRandState s_rand = {0, false};

constexpr uint64_t kRandMultiplier = 6364136223846793005ull;
constexpr uint64_t kRandIncrement = 1442695040888963407ull;

uint64_t MixSeed(uint64_t x) {
    // splitmix64 finaliser: neighbouring seeds give unrelated sequences.
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace

uint32_t CurrentOsThreadId() { return MgxThread_CurrentId(); }

void ThreadRandSeed(uint32_t seed) {
    s_rand.state = MixSeed(seed);
    s_rand.seeded = true;
}

int ThreadRand() {
    if (!s_rand.seeded) {
        // An unseeded thread must not repeat another thread's sequence.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t seed = (uint64_t(CurrentOsThreadId()) << 32) ^ uint64_t(now.tv_nsec) ^
                        (uint64_t(now.tv_sec) << 20) ^ reinterpret_cast<uintptr_t>(&s_rand);
        s_rand.state = MixSeed(seed);
        s_rand.seeded = true;
    }
    s_rand.state = s_rand.state * kRandMultiplier + kRandIncrement;
    // The shift drops the 33 low bits, which repeat soonest in such a generator, and the mask
    // 32767 keeps 15 bits, numbers 33 to 47 of the state.
    return static_cast<int>((s_rand.state >> 33) & kThreadRandMax);
}

// ---------------------------------------------------------------- context

bool ThreadContext::ClassInit() {
    if (s_bContextClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_THREA, "'sm_bClassInitDone' is already true");
        return true;
    }
    s_bContextClassInitDone = true;
    return true;
}

void ThreadContext::ClassFini() {
    if (!s_bContextClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_THREA, "'sm_bClassInitDone' is already false");
        return;
    }
    s_bContextClassInitDone = false;
}

bool ThreadContext::IsInitialized() { return s_bContextClassInitDone; }

ThreadContext* ThreadContext::CreateLocalStorage() {
    if (s_pContext) {
        JOURNAL(JL_NOR, JS_WARN, JC_THREA, "'s_pContext' is already non-NULL");
        return s_pContext;
    }
    ThreadContext* context = new (std::nothrow) ThreadContext();
    if (!context) {
        JOURNAL(JL_ALW, JS_ERRO, JC_THREA, "'s_pContext' failed allocation using 'new'");
        return nullptr;
    }
    s_pContext = context;
    return context;
}

void ThreadContext::DeleteLocalStorage() {
    if (!s_pContext) {
        JOURNAL(JL_NOR, JS_WARN, JC_THREA, "'s_pContext' is already NULL");
        return;
    }
    delete s_pContext;
    s_pContext = nullptr;
}

ThreadContext* ThreadContext::GetLocalStorage() { return s_pContext; }

Thread* ThreadContext::GetCurrentThread() { return s_pContext ? s_pContext->m_pThread : nullptr; }

// ------------------------------------------------------------------ mutex

Mutex::Mutex() : m_pCritSec(MgxCritSec_Create()) {}

Mutex::~Mutex() { MgxCritSec_Destroy(&m_pCritSec); }

void Mutex::Lock() { MgxCritSec_Enter(m_pCritSec); }

void Mutex::Unlock() { MgxCritSec_Leave(m_pCritSec); }

// The flag is set even for a null mutex; Unlock and the destructor test the pointer too, so a null
// mutex makes the whole object do nothing.
ScopedMutexLock::ScopedMutexLock(Mutex* mutex) : m_pMutex(mutex), m_bHeld(false) {
    if (m_pMutex) m_pMutex->Lock();
    m_bHeld = true;
}

ScopedMutexLock::~ScopedMutexLock() {
    if (m_bHeld && m_pMutex) m_pMutex->Unlock();
}

void ScopedMutexLock::Unlock() {
    if (!m_bHeld) return;
    // Cleared first so that the destructor, or a second Unlock, does not leave the mutex again; on
    // a re-entrant lock that would give up an outer holder's entry.
    m_bHeld = false;
    if (m_pMutex) m_pMutex->Unlock();
}

// ----------------------------------------------------------------- thread

Mutex* Thread::sm_tThreadMutex = nullptr;

Thread::Thread() {
    SetBaseName(kThreadDefaultBaseName);
}

Thread::~Thread() = default;

bool Thread::ClassInit() {
    if (s_bThreadClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_THREA, "'sm_bClassInitDone' is already true");
        return true;
    }
    sm_tThreadMutex = new (std::nothrow) Mutex();
    if (!sm_tThreadMutex || !sm_tThreadMutex->IsValid()) {
        delete sm_tThreadMutex;
        sm_tThreadMutex = nullptr;
        JOURNAL(JL_ALW, JS_ERRO, JC_THREA, "'sm_tThreadMutex' failed to create");
        return false;
    }
    s_bThreadClassInitDone = true;
    return true;
}

void Thread::ClassFini() {
    if (!s_bThreadClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_THREA, "'sm_bClassInitDone' is already false");
        return;
    }
    delete sm_tThreadMutex;
    sm_tThreadMutex = nullptr;
    s_bThreadClassInitDone = false;
}

bool Thread::IsInitialized() { return s_bThreadClassInitDone; }

void Thread::SetBaseName(const char* name) {
    snprintf(m_szBaseName, sizeof m_szBaseName, "%s", name ? name : "");
    // Before the start the full name is the base name.
    memcpy(m_szFullName, m_szBaseName, sizeof m_szBaseName);
}

bool Thread::CreateAndStart(Thread* thread) {
    if (!thread) return false;
    // Checked before anything is reset: a refused start changes nothing.
    if (ThreadContext::GetCurrentThread() == thread) {
        JOURNAL(JL_ALW, JS_ERRO, JC_THREA,
                "'Thread::CreateAndStart' invoked by its own execution thread");
        return false;
    }
    thread->m_nThreadId.store(0, std::memory_order_release);
    thread->m_pContext = nullptr;
    thread->m_hHandle = MGXTHREAD_NULL;
    thread->m_nExitCode = 0;
    snprintf(thread->m_szFullName, sizeof thread->m_szFullName, "%s", thread->m_szBaseName);
    thread->m_bStopRequested.store(false);
    thread->m_bStopped.store(false);
    thread->m_bStarted.store(false);
    // Taken before the OS thread exists, because the new thread may finish and release it before
    // MgxThread_Create returns. With only the creator's reference the count goes from 1 to 2 here
    // and back to 1 at the end of RunSteps.
    thread->Acquire();  // the running thread's reference

    if (thread->m_bRunInCaller) {
        // All steps are over when this returns. m_hHandle stays MGXTHREAD_NULL on this path, which
        // is why the waiting methods test m_bRunInCaller beside it.
        InitAndRunInCaller(thread);
        return true;
    }

    uint32_t threadId = 0;
    MgxHandle handle = MgxThread_Create(&Thread::OsThreadEntry, thread, &threadId);
    if (handle == MGXTHREAD_NULL) {
        JOURNAL(JL_ALW, JS_ERRO, JC_THREA, "'MgxThread_Create' returned MGXTHREAD_NULL");
        // RunSteps will not run, so the marks it would leave are set here: waiters see a stopped
        // thread, the id of 0 makes StopAndDelete return true, and the run's reference is given
        // back.
        thread->m_bStopRequested.store(true);
        thread->MarkStopped();
        thread->m_nThreadId.store(0);
        thread->Release();
        return false;
    }
    thread->m_hHandle = handle;
    // Known when the call returns, so a StopAndDelete right after the start
    // never mistakes the thread for one that was never started.
    thread->m_nThreadId.store(threadId, std::memory_order_release);
    return true;
}

unsigned Thread::OsThreadEntry(void* arg) {
    Thread* thread = static_cast<Thread*>(arg);
    MgxThread_SetName(thread->m_szBaseName);
    return static_cast<unsigned>(InitAndRun(thread));
}

int Thread::InitAndRun(Thread* thread) { return RunSteps(thread, "Thread::InitAndRun"); }

void Thread::InitAndRunInCaller(Thread* thread) {
    // Its entries carry the name of the OS thread's entry on purpose.
    RunSteps(thread, "Thread::InitAndRun");
}

int Thread::RunSteps(Thread* thread, const char* function) {
    // Stored on the running thread too, since it may get here before CreateAndStart has stored the
    // id. Run in caller, this is the only place that sets it, to the caller's own id.
    thread->m_nThreadId.store(CurrentOsThreadId(), std::memory_order_release);

    ThreadContext* context = ThreadContext::CreateLocalStorage();
    // Without a context the virtual steps are skipped, but the code after this block still marks
    // the thread stopped and releases it, so nobody waits for good.
    if (!context) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_THREA,
                   "'ThreadContext::CreateLocalStorage' returned NULL");
    } else {
        context->m_pThread = thread;
        thread->m_pContext = context;
        // Eight hex digits, padded with zeros: base name "thread" and id 0x1a2b give
        // "thread_00001a2b". The name is written before m_bStarted is set with release order, so a
        // thread that sees IsStarted also sees the full name.
        snprintf(thread->m_szFullName, sizeof thread->m_szFullName, "%s_%08x",
                 thread->m_szBaseName, thread->GetThreadId());
        thread->m_bStarted.store(true, std::memory_order_release);
        bool initResult = thread->Run_Init();
        if (initResult) thread->Run();
        // Runs even when Run_Init failed and Run was skipped; a subclass can use the argument to
        // tell how much there is to undo.
        thread->Run_Fini(initResult);
        thread->m_pContext = nullptr;
        ThreadContext::DeleteLocalStorage();
    }
    int exitCode = thread->m_nExitCode;
    thread->m_bStopRequested.store(true, std::memory_order_release);
    thread->MarkStopped();
    thread->Release();  // may delete the object: touch nothing after it
    return exitCode;
}

void Thread::MarkStopped() {
    // The lock closes the gap between a waiter's test of the flag and its sleep; without it the
    // notification could fall in between and the waiter would sleep until the next poll.
    std::lock_guard<std::mutex> hold(m_xWaitLock);
    m_bStopped.store(true, std::memory_order_release);
    m_cvWait.notify_all();
}

void Thread::Acquire() {
    int32_t count = ++m_nRefCount;
    if (count <= 1)
        JOURNAL(JL_ALW, JS_ERRO, JC_THREA,
                "'Thread::Acquire' produced invalid reference count (%d <= 1)", count);
}

bool Thread::Release() {
    int32_t count = --m_nRefCount;
    if (count == 0) {
        delete this;
        return true;
    }
    if (count < 0)
        JOURNAL(JL_ALW, JS_ERRO, JC_THREA,
                "'Thread::Release' produced invalid reference count (%d < 0)", count);
    return false;
}

void Thread::RequestStop() {
    // Holds the lock for the same reason as MarkStopped. std::mutex is not re-entrant, so callers
    // must not hold m_xWaitLock.
    std::lock_guard<std::mutex> hold(m_xWaitLock);
    m_bStopRequested.store(true, std::memory_order_release);
    m_cvWait.notify_all();
}

void Thread::WaitUntilStopped(Thread* thread) {
    if (!thread) return;
    if (ThreadContext::GetCurrentThread() == thread) {
        JOURNAL(JL_ALW, JS_ERRO, JC_THREA,
                "'Thread::WaitUntilStopped' invoked by its own execution thread");
        return;
    }
    bool noHandle = !thread->m_bRunInCaller && thread->m_hHandle == MGXTHREAD_NULL;
    if (noHandle) JOURNAL(JL_ALW, JS_ERRO, JC_THREA, "'m_nHandle' is MGXTHREAD_NULL");
    if (!thread->IsStopRequested()) thread->RequestStop();
    // A thread that has no OS thread and never started would never set its
    // stopped flag: waiting for it would hang the caller for good.
    if (noHandle && !thread->IsStarted() && !thread->IsStopped()) return;
    std::unique_lock<std::mutex> hold(thread->m_xWaitLock);
    // RequestStop wakes the same condition variable, so a wake-up alone proves nothing and the
    // flag is tested again each time.
    while (!thread->IsStopped())
        thread->m_cvWait.wait_for(hold, std::chrono::milliseconds(kThreadStopPollMilliseconds));
}

bool Thread::StopAndDelete(Thread* thread) {
    // An id of 0 stands for a thread that was never started, failed to start or was already
    // cleaned up here, so a second call just returns true.
    if (!thread || thread->GetThreadId() == 0) return true;
    if (ThreadContext::GetCurrentThread() == thread) {
        JOURNAL(JL_ALW, JS_ERRO, JC_THREA,
                "'Thread::StopAndDelete' invoked by its own execution thread");
        return false;
    }
    if (thread->m_bRunInCaller || thread->m_hHandle != MGXTHREAD_NULL) {
        WaitUntilStopped(thread);
        if (!thread->m_bRunInCaller && thread->m_hHandle != MGXTHREAD_NULL) {
            // The OS thread ends right after its stopped flag; let it finish
            // before its handle is closed.
            MgxHandle_Wait(thread->m_hHandle, MGX_INFINITE);
            MgxHandle_Close(&thread->m_hHandle);
        }
        thread->m_nThreadId.store(0, std::memory_order_release);
        return true;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_THREA, "'m_nHandle' is MGXTHREAD_NULL");
    thread->m_nThreadId.store(0, std::memory_order_release);
    return false;
}

bool Thread::Run_Init() {
    // RunSteps calls this on the running thread, so that thread's generator gets the seed. A
    // subclass that replaces it without seeding leaves the seed to ThreadRand's first call.
    ThreadRandSeed(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    return true;
}

void Thread::Run() {
    JOURNAL(JL_ALW, JS_ERRO, JC_THREA,
            "'Thread::Run' invoking virtual default routine and exiting after one second");
    while (!IsStopRequested()) {
        {
            std::unique_lock<std::mutex> hold(m_xWaitLock);
            m_cvWait.wait_for(hold, std::chrono::milliseconds(kThreadStopPollMilliseconds),
                              [this] { return IsStopRequested(); });
        }
        // Made after the inner block has let go of m_xWaitLock, which RequestStop takes itself;
        // inside the block this would deadlock. It also ends the loop after one pass.
        RequestStop();
    }
}

void Thread::Run_Fini(bool) {}
