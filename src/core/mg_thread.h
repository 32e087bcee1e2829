// Thread classes and the per-thread context.
//
// Every long-lived thread of the server is an object of a class derived
// from Thread. Thread fixes the life cycle (Run_Init, Run, Run_Fini on the
// thread itself), reference counting, stop requests and names. The
// ThreadContext of a running Thread lets any code (the journal above all)
// find the Thread object of the thread it runs on.
//
// Also here: Mutex / ScopedMutexLock (a re-entrant lock and its scoped
// holder) and a per-thread pseudo-random generator.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/mg_xplat.h"

// Size of the base name buffer, terminator included.
constexpr size_t kThreadBaseNameSize = 50;
// Size of the full name buffer ("%s_%08x" of base name and thread id).
constexpr size_t kThreadFullNameSize = 100;
// Base name of a Thread whose subclass sets none.
inline constexpr char kThreadDefaultBaseName[] = "thread";
// Longest wait between two looks at the stopped flag while waiting for a
// thread to stop, and the pause of the default Run.
constexpr int kThreadStopPollMilliseconds = 1000;
// Largest value ThreadRand returns (the C library's RAND_MAX on Windows).
constexpr int kThreadRandMax = 32767;

class Thread;

// Per-thread record; the one field in use names the thread's Thread.
struct ThreadContext {
    Thread* m_pThread = nullptr;

    static bool ClassInit();
    static void ClassFini();
    static bool IsInitialized();

    // Returns the calling thread's context, creating a zeroed one when it
    // has none (an existing one is returned with a warning). Null when it
    // cannot be allocated. The context belongs to the thread until
    // DeleteLocalStorage.
    static ThreadContext* CreateLocalStorage();
    // Frees the calling thread's context and clears it.
    static void DeleteLocalStorage();
    // The calling thread's context; null on a thread not run through Thread.
    static ThreadContext* GetLocalStorage();
    // The Thread of the calling thread's context, or null.
    static Thread* GetCurrentThread();
};

// A re-entrant lock: the owning thread may enter it again.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Both are no-ops when the lock could not be created.
    void Lock();
    void Unlock();
    bool IsValid() const { return m_pCritSec != nullptr; }

private:
    MgxCritSec* m_pCritSec;
};

// Holds `mutex` from construction until Unlock or destruction.
// `*mutex` must outlive this object.
class ScopedMutexLock {
public:
    explicit ScopedMutexLock(Mutex* mutex);
    ~ScopedMutexLock();
    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

    // Leaves the mutex early; the destructor then leaves nothing.
    void Unlock();

private:
    Mutex* m_pMutex;
    bool m_bHeld;
};

// Base of every server thread.
//
// Ownership: the constructor's reference belongs to the creator, who
// releases it after StopAndDelete. A started thread holds one more
// reference and releases it at its very end. The object is deleted by the
// last Release, never directly.
class Thread {
public:
    Thread();

    static bool ClassInit();
    static void ClassFini();
    static bool IsInitialized();

    // Created by ClassInit; nothing in the thread classes takes it.
    static Mutex* sm_tThreadMutex;

    // Starts `thread` (a new OS thread, or the calling thread when run in
    // caller). True when it runs or, run in caller, has run. Refused when
    // called from the thread itself.
    static bool CreateAndStart(Thread* thread);
    // The steps of a started thread: context, Run_Init, Run, Run_Fini,
    // release. Returns the exit code. Public as the OS thread's entry.
    static int InitAndRun(Thread* thread);
    // The same steps on the caller's thread.
    static void InitAndRunInCaller(Thread* thread);
    // Requests a stop (unless requested already) and waits until the
    // thread's steps have ended. Refused from the thread itself.
    static void WaitUntilStopped(Thread* thread);
    // True when the thread is gone (never started, already deleted, or
    // stopped now and its OS thread joined). Does not free the object.
    static bool StopAndDelete(Thread* thread);

    // Reference counting; Release returns true when it deleted the object.
    virtual void Acquire();
    virtual bool Release();
    // Sets the stop-requested flag (and wakes waiters). Subclasses that
    // replace it call this one too.
    virtual void RequestStop();

    const char* GetBaseName() const { return m_szBaseName; }
    // The base name before the start, "<base>_%08x" once running. Read it
    // from the thread itself or after it has started.
    const char* GetFullName() const { return m_szFullName; }
    uint32_t GetThreadId() const { return m_nThreadId.load(std::memory_order_acquire); }
    int32_t GetReferenceCount() const { return m_nRefCount.load(); }
    int GetExitCode() const { return m_nExitCode; }
    bool IsStopRequested() const { return m_bStopRequested.load(std::memory_order_acquire); }
    bool IsStopped() const { return m_bStopped.load(std::memory_order_acquire); }
    bool IsStarted() const { return m_bStarted.load(std::memory_order_acquire); }
    bool IsRunInCaller() const { return m_bRunInCaller; }
    ThreadContext* GetContext() const { return m_pContext; }

    // Makes CreateAndStart run the steps on the calling thread. Set before
    // the start.
    void SetRunInCaller(bool runInCaller) { m_bRunInCaller = runInCaller; }

protected:
    virtual ~Thread();

    // Default: seeds the thread's own ThreadRand generator with the low 32
    // bits of the object's address and returns true.
    virtual bool Run_Init();
    // Default: journals that it runs the default routine, then waits until
    // a stop is requested, requesting one itself after a second.
    virtual void Run();
    // Default: nothing. `initResult` is what Run_Init returned.
    virtual void Run_Fini(bool initResult);

    // Copies `name` (cut to kThreadBaseNameSize - 1) as the base name; for
    // subclass constructors.
    void SetBaseName(const char* name);

    int m_nExitCode = 0;

private:
    static unsigned OsThreadEntry(void* arg);
    static int RunSteps(Thread* thread, const char* function);
    void MarkStopped();

    std::atomic<int32_t> m_nRefCount{1};
    ThreadContext* m_pContext = nullptr;
    MgxHandle m_hHandle = MGXTHREAD_NULL;  // set and cleared by the creator
    bool m_bRunInCaller = false;
    std::atomic<uint32_t> m_nThreadId{0};
    char m_szBaseName[kThreadBaseNameSize];
    char m_szFullName[kThreadFullNameSize];
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bStopped{false};
    std::atomic<bool> m_bStarted{false};
    // Wakes WaitUntilStopped and the default Run at once instead of at the
    // next poll.
    std::mutex m_xWaitLock;
    std::condition_variable m_cvWait;
};

// The operating system's id of the calling thread.
uint32_t CurrentOsThreadId();

// The calling thread's own pseudo-random generator (the C library's rand
// shares one state between all threads). ThreadRandSeed sets its seed;
// a thread that never seeded gets a seed from its thread id and the clock
// on first use. ThreadRand returns 0 .. kThreadRandMax.
void ThreadRandSeed(uint32_t seed);
int ThreadRand();
