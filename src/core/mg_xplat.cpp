// Platform layer: threads, events, semaphores, critical sections, system
// figures and string helpers. Files live in mg_xplat_file.cpp, sockets and
// processes in mg_xplat_socket.cpp.
#include "core/mg_xplat.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "core/mg_journal.h"

// ---------------------------------------------------------------------------
// Handle objects
// ---------------------------------------------------------------------------

namespace {

// Puts threads, auto-reset events and two sorts of semaphore behind one handle type, and adds
// futex calls, recursive locks, system figures and bounded string helpers. A create or open call
// returns a heap object derived from MgxObject; its kind tag tells MgxHandle_Wait and the
// kind-specific calls which type to cast to, so a new kind needs its own case there.
// MgxHandle_Close deletes the object, and the virtual destructor does the clean-up for that kind.
// Handles are not reference counted: close one only when no other call is still using it.
enum class Kind { Thread, Event, Semaphore, NamedSemaphore };

// Until the deadline given in milliseconds (MGX_INFINITE: none).
template <class Pred>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               Pred pred) {
    // MGX_INFINITE is a marker, not a duration, so it must be caught before the value is turned
    // into milliseconds.
    if (ms == MGX_INFINITE) {
        cv.wait(lock, pred);
        return true;
    }
    // Returns the predicate's last value, so a condition that comes true right at the deadline
    // still counts. With ms 0 this only tests the condition.
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

// State a running thread shares with its handle; the handle may be closed
// before the thread ends.
struct ThreadState {
    std::mutex mutex;
    std::condition_variable cv;
    // Lets MgxThread_Create wait until tid has been recorded.
    bool idKnown = false;
    bool ended = false;
    uint32_t tid = 0;
    unsigned exitCode = 0;
    MgxThreadFunc fn = nullptr;
    void* argument = nullptr;
};

}  // namespace

// Stands outside the unnamed namespace because MgxHandle, the type callers hold, points to it. The
// destructor must stay virtual: handles are deleted through this base.
struct MgxObject {
    explicit MgxObject(Kind k) : kind(k) {}
    virtual ~MgxObject() = default;
    const Kind kind;
};

namespace {

// Owns the pthread until it is joined or detached, which must happen exactly once. A successful
// MgxHandle_Wait joins it; closing the handle without such a wait detaches it, and the thread runs
// on.
struct ThreadObject final : MgxObject {
    ThreadObject() : MgxObject(Kind::Thread) {}
    std::shared_ptr<ThreadState> state;
    pthread_t thread{};
    // Separate from the state's mutex, so that a join never blocks the ending thread, which needs
    // that mutex to report its exit code.
    std::mutex joinMutex;
    // True when the destructor has nothing to detach: after the join, or when no thread was
    // started at all.
    bool joined = false;
    ~ThreadObject() override {
        std::lock_guard<std::mutex> guard(joinMutex);
        if (!joined) pthread_detach(thread);
    }
};

struct EventObject final : MgxObject {
    EventObject() : MgxObject(Kind::Event) {}
    std::mutex mutex;
    std::condition_variable cv;
    // A flag, not a counter: setting the event twice before anyone waits releases one waiter only.
    bool signalled = false;
};

struct SemaphoreObject final : MgxObject {
    SemaphoreObject() : MgxObject(Kind::Semaphore) {}
    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
};

// Wraps a POSIX named semaphore, which other processes can open by the same system name. The
// object closes its own reference, and removes the name only if this handle created it.
struct NamedSemaphoreObject final : MgxObject {
    NamedSemaphoreObject() : MgxObject(Kind::NamedSemaphore) {}
    sem_t* sem = SEM_FAILED;
    bool unlinkOnClose = false;
    // Kept for the whole life of the handle because the destructor needs it for sem_unlink.
    char systemName[NAME_MAX + 1] = {};
    ~NamedSemaphoreObject() override {
        if (sem != SEM_FAILED) sem_close(sem);
        // Unlinking removes only the name: processes that already have the semaphore open can go
        // on using it, but new opens by that name fail.
        if (unlinkOnClose) sem_unlink(systemName);
    }
};

// Runs on the new thread. It takes over the heap-allocated shared_ptr made by MgxThread_Create,
// and its local copy keeps the state alive even if the handle is closed while fn runs.
void* ThreadTrampoline(void* raw) {
    std::shared_ptr<ThreadState> state = *static_cast<std::shared_ptr<ThreadState>*>(raw);
    delete static_cast<std::shared_ptr<ThreadState>*>(raw);
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->tid = MgxThread_CurrentId();
        state->idKnown = true;
    }
    state->cv.notify_all();
    // Called without the lock, so MgxThread_GetExitCode and timed waits can look at the state
    // while the thread works.
    unsigned code = state->fn(state->argument);
    {
        std::lock_guard<std::mutex> guard(state->mutex);
        state->exitCode = code;
        state->ended = true;
    }
    // Notifying after the unlock is sound here, unlike in MgxEvent_Set, because the local
    // shared_ptr still holds the condition variable.
    state->cv.notify_all();
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

MgxHandle MgxThread_Create(MgxThreadFunc fn, void* argument, uint32_t* threadId) {
    if (!fn) return MGXTHREAD_NULL;
    auto* object = new (std::nothrow) ThreadObject;
    if (!object) return MGXTHREAD_NULL;
    object->state = std::make_shared<ThreadState>();
    object->state->fn = fn;
    object->state->argument = argument;
    // The thread gets its own shared_ptr on the heap. Once pthread_create succeeds the trampoline
    // deletes it; if it fails, that remains the job of this function.
    auto* pass = new (std::nothrow) std::shared_ptr<ThreadState>(object->state);
    if (!pass) {
        object->joined = true;
        delete object;
        return MGXTHREAD_NULL;
    }
    if (pthread_create(&object->thread, nullptr, ThreadTrampoline, pass) != 0) {
        delete pass;
        object->joined = true;  // nothing to detach
        delete object;
        return MGXTHREAD_NULL;
    }
    // The id is known to the new thread only: wait the moment it takes to
    // record it, so callers can journal it at once.
    std::unique_lock<std::mutex> lock(object->state->mutex);
    object->state->cv.wait(lock, [&] { return object->state->idKnown; });
    if (threadId) *threadId = object->state->tid;
    return object;
}

// Does not wait: returns false and leaves *code alone while the thread is still running. The exit
// code stays readable after the thread has been joined, until the handle is closed.
bool MgxThread_GetExitCode(MgxHandle thread, unsigned* code) {
    if (!thread || thread->kind != Kind::Thread) return false;
    auto* object = static_cast<ThreadObject*>(thread);
    std::lock_guard<std::mutex> guard(object->state->mutex);
    if (!object->state->ended) return false;
    if (code) *code = object->state->exitCode;
    return true;
}

uint32_t MgxThread_CurrentId() {
    return static_cast<uint32_t>(gettid());
}

void MgxThread_SetName(const char* name) {
    if (!name) return;
    // Linux allows 15 bytes plus the NUL and rejects a longer name outright, so the name is cut to
    // fit first.
    char shortName[16];
    MgxString_Copy(shortName, sizeof shortName, name);
    pthread_setname_np(pthread_self(), shortName);
}

// Sleeps only if *word still equals expected, which the kernel checks atomically against wakes. It
// can also return at once on a changed value, or early on a signal, and the result is not
// reported, so callers must test the word again in a loop.
void MgxFutex_Wait(std::atomic<uint32_t>* word, uint32_t expected) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr,
            nullptr, 0);
}

// Wakes at most count waiters. Wait and wake both use the private form, so the word works only
// between threads of one process.
void MgxFutex_Wake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
            nullptr, 0);
}

void MgxThread_Yield() {
    std::this_thread::yield();
}

void MgxSleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// ---------------------------------------------------------------------------
// Handles, events, semaphores
// ---------------------------------------------------------------------------

void MgxHandle_Close(MgxHandle* handle) {
    // Because the caller's variable is nulled below, closing the same variable a second time does
    // nothing.
    if (!handle || !*handle) return;
    delete *handle;
    *handle = nullptr;
}

namespace {

MgxWaitResult WaitNamed(NamedSemaphoreObject* object, uint32_t ms) {
    int rc;
    if (ms == MGX_INFINITE) {
        // A signal handler can interrupt the wait; that is not a result, so the wait starts again.
        do rc = sem_wait(object->sem);
        while (rc != 0 && errno == EINTR);
    } else if (ms == 0) {
        rc = sem_trywait(object->sem);
        if (rc != 0 && errno == EAGAIN) return MGX_WAIT_TIMEOUT;
    } else {
        // The deadline is absolute, so retries after a signal do not lengthen the wait, and
        // monotonic, so setting the system clock does not shift it.
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += long(ms % 1000) * 1000000L;
        // tv_nsec must stay below one second. With ms = 1500 and a clock at 10 s 700000000 ns, the
        // sum is 11 s 1200000000 ns, carried to 12 s 200000000 ns.
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        do rc = sem_clockwait(object->sem, CLOCK_MONOTONIC, &deadline);
        while (rc != 0 && errno == EINTR);
        if (rc != 0 && errno == ETIMEDOUT) return MGX_WAIT_TIMEOUT;
    }
    return rc == 0 ? MGX_WAIT_SIGNALED : MGX_WAIT_FAILED;
}

}  // namespace

// A successful wait consumes something for events (the signal) and semaphores (one unit), but not
// for threads: an ended thread satisfies every later wait too. A timeout consumes nothing.
MgxWaitResult MgxHandle_Wait(MgxHandle handle, uint32_t timeoutMs) {
    if (!handle) return MGX_WAIT_FAILED;
    switch (handle->kind) {
        case Kind::Event: {
            auto* e = static_cast<EventObject*>(handle);
            std::unique_lock<std::mutex> lock(e->mutex);
            // The flag is tested before sleeping, so a signal set before this call is not lost,
            // and a spurious wake-up goes back to waiting.
            if (!WaitUntil(e->cv, lock, timeoutMs, [&] { return e->signalled; }))
                return MGX_WAIT_TIMEOUT;
            e->signalled = false;  // auto-reset: this waiter takes the signal
            return MGX_WAIT_SIGNALED;
        }
        case Kind::Semaphore: {
            auto* s = static_cast<SemaphoreObject*>(handle);
            std::unique_lock<std::mutex> lock(s->mutex);
            if (!WaitUntil(s->cv, lock, timeoutMs, [&] { return s->count > 0; }))
                return MGX_WAIT_TIMEOUT;
            --s->count;
            return MGX_WAIT_SIGNALED;
        }
        case Kind::NamedSemaphore:
            return WaitNamed(static_cast<NamedSemaphoreObject*>(handle), timeoutMs);
        case Kind::Thread: {
            auto* t = static_cast<ThreadObject*>(handle);
            {
                // Released before the join below: the lock is needed only to see ended, while
                // pthread_join covers the thread's last steps after it set that flag.
                std::unique_lock<std::mutex> lock(t->state->mutex);
                if (!WaitUntil(t->state->cv, lock, timeoutMs, [&] { return t->state->ended; }))
                    return MGX_WAIT_TIMEOUT;
            }
            // The thread has left its function; reap it so it leaves nothing behind.
            std::lock_guard<std::mutex> guard(t->joinMutex);
            // Several threads may wait on one handle and all see ended; joining a pthread twice is
            // undefined, so only the first does it.
            if (!t->joined) {
                pthread_join(t->thread, nullptr);
                t->joined = true;
            }
            return MGX_WAIT_SIGNALED;
        }
    }
    return MGX_WAIT_FAILED;
}

MgxHandle MgxEvent_Create() {
    return new (std::nothrow) EventObject;
}

bool MgxEvent_Set(MgxHandle event) {
    if (!event || event->kind != Kind::Event) return false;
    auto* e = static_cast<EventObject*>(event);
    // Notify under the lock: the woken thread may close the event at once,
    // and must not find this call still inside it.
    std::lock_guard<std::mutex> guard(e->mutex);
    e->signalled = true;
    e->cv.notify_one();
    return true;
}

MgxHandle MgxSem_Create() {
    return new (std::nothrow) SemaphoreObject;
}

bool MgxSem_TryWait(MgxHandle semaphore) {
    if (!semaphore) return false;
    // Events and threads are refused here, since MgxHandle_Wait would accept them and even take an
    // event's signal.
    if (semaphore->kind != Kind::Semaphore && semaphore->kind != Kind::NamedSemaphore) return false;
    return MgxHandle_Wait(semaphore, 0) == MGX_WAIT_SIGNALED;
}

// Adds count units, or none when the total would pass MGX_SEM_MAX_COUNT. Returns false for a null
// handle, a count below 1 or a handle that is no semaphore.
bool MgxSem_Release(MgxHandle semaphore, long count) {
    if (!semaphore || count < 1) return false;
    if (semaphore->kind == Kind::Semaphore) {
        auto* s = static_cast<SemaphoreObject*>(semaphore);
        std::lock_guard<std::mutex> guard(s->mutex);  // as for events
        if (s->count + count > MGX_SEM_MAX_COUNT) return false;
        s->count += count;
        // One unit can satisfy one waiter only. For more, all waiters wake and test the count
        // again, and those that find it at zero go back to sleep.
        if (count == 1)
            s->cv.notify_one();
        else
            s->cv.notify_all();
        return true;
    }
    if (semaphore->kind == Kind::NamedSemaphore) {
        // sem_getvalue and sem_post only: both safe in a signal handler.
        auto* n = static_cast<NamedSemaphoreObject*>(semaphore);
        int value = 0;
        if (sem_getvalue(n->sem, &value) != 0) return false;
        if (value + count > MGX_SEM_MAX_COUNT) return false;
        for (long i = 0; i < count; ++i)
            if (sem_post(n->sem) != 0) return false;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Named semaphores
// ---------------------------------------------------------------------------

namespace {

// FNV-1a over the program directory: servers installed in different
// directories get different semaphore names.
uint32_t ProgramDirectoryHash() {
    // Computed on the first call and kept; the initialisation of a local static is thread-safe.
    static const uint32_t hash = [] {
        char exe[PATH_MAX];
        if (!MgxProcess_GetExecutablePath(exe, sizeof exe)) exe[0] = '\0';
        char* slash = strrchr(exe, '/');
        // Cuts off the program's file name, so /opt/a/server and /opt/a/tool both hash "/opt/a"
        // and can reach each other's semaphores.
        if (slash) *slash = '\0';
        uint32_t h = 2166136261u;
        // The cast keeps bytes above 127 from being sign-extended, which would change the upper
        // bits of the hash.
        for (const char* p = exe; *p; ++p) h = (h ^ uint8_t(*p)) * 16777619u;
        return h;
    }();
    return hash;
}

// Builds the name shown in the failure messages only; the name the system sees comes from
// MgxNamedSem_SystemName.
void FullName(const char* name, char* buffer, size_t size) {
    MgxString_Snprintf(buffer, size, "%s%s", MGX_NAMED_SEM_PREFIX, name ? name : "");
}

// A named semaphore object for `name`, its semaphore opened by open(object)
// (which sets object->sem and leaves errno as sem_open left it). Null with
// *error set (ENOMEM, ENAMETOOLONG or the open's errno) when it failed.
template <class Open>
NamedSemaphoreObject* OpenNamedSemaphore(const char* name, int* error, Open open) {
    auto* object = new (std::nothrow) NamedSemaphoreObject;
    if (!object) {
        *error = ENOMEM;
        return nullptr;
    }
    if (!MgxNamedSem_SystemName(name, object->systemName, sizeof object->systemName)) {
        *error = ENAMETOOLONG;
    } else {
        open(object);
        *error = errno;
        if (object->sem != SEM_FAILED) return object;
    }
    // On these paths sem is still SEM_FAILED and unlinkOnClose false, so the destructor neither
    // closes anything nor removes a name that belongs to another handle.
    delete object;
    return nullptr;
}

}  // namespace

// Every process that wants to share a semaphore must get the same text from here, so a change to
// the format cuts it off from programs built with the old one. Returns false, with buffer
// untouched, when the name does not fit.
bool MgxNamedSem_SystemName(const char* name, char* buffer, size_t size) {
    if (!name || !buffer || size == 0) return false;
    // sem_open keeps "sem." + name in /dev/shm: the name must fit NAME_MAX.
    constexpr size_t kMaxName = NAME_MAX - 4;
    char temp[NAME_MAX + 1];
    int n = MgxString_Snprintf(temp, sizeof temp, "/vmt.%08x.%s", ProgramDirectoryHash(), name);
    // A negative n covers a text cut by temp. The fixed part takes 14 bytes, so with a full-size
    // buffer a name may have up to 237.
    if (n < 0 || size_t(n) > kMaxName || size_t(n) >= size) return false;
    // Starts after the leading slash, which sem_open needs; further slashes are not allowed in the
    // name. Names that differ only in "/", "\" and "_" therefore mean the same semaphore.
    for (char* p = temp + 1; *p; ++p)
        if (*p == '/' || *p == '\\') *p = '_';
    memcpy(buffer, temp, size_t(n) + 1);
    return true;
}

// Removes a name left in the system, for instance by a process that ended without closing its
// handle. False also when no such name exists.
bool MgxNamedSem_Unlink(const char* name) {
    char systemName[NAME_MAX + 1];
    if (!MgxNamedSem_SystemName(name, systemName, sizeof systemName)) return false;
    return sem_unlink(systemName) == 0;
}

// A new semaphore starts at zero, open to the same user only. If the name exists, exclusive makes
// the call fail; otherwise the existing semaphore is opened with whatever count it has.
MgxHandle MgxNamedSem_Create(const char* name, bool exclusive) {
    int error;
    NamedSemaphoreObject* object =
        OpenNamedSemaphore(name, &error, [exclusive](NamedSemaphoreObject* opening) {
            // O_EXCL first, so the handle knows whether it made the name:
            // only the maker removes it, so a second process that merely
            // shares the name cannot cut the first off from its requesters.
            opening->sem = sem_open(opening->systemName, O_CREAT | O_EXCL, 0600, 0);
            opening->unlinkOnClose = opening->sem != SEM_FAILED;
            if (opening->sem == SEM_FAILED && errno == EEXIST && !exclusive)
                opening->sem = sem_open(opening->systemName, 0);
        });
    if (object) return object;
    char full[NAME_MAX + 16];
    FullName(name, full, sizeof full);
    JOURNAL(JL_ALW, JS_ERRO, JC_XPLAT,
            "CreateSemaphore failed: name = '%s', exclusive = '%s', errno = %u", full,
            exclusive ? "true" : "false", unsigned(error));
    return nullptr;
}

// Never creates the semaphore, and closing the returned handle leaves the name in place.
MgxHandle MgxNamedSem_Open(const char* name) {
    int error;
    NamedSemaphoreObject* object = OpenNamedSemaphore(name, &error, [](NamedSemaphoreObject* opening) {
        opening->sem = sem_open(opening->systemName, 0);
    });
    if (object) return object;
    char full[NAME_MAX + 16];
    FullName(name, full, sizeof full);
    JOURNAL(JL_ALW, JS_ERRO, JC_XPLAT, "OpenSemaphore failed: name = '%s', errno = %u", full,
            unsigned(error));
    return nullptr;
}

// ---------------------------------------------------------------------------
// Critical sections
// ---------------------------------------------------------------------------

struct MgxCritSec {
    // Recursive: the owning thread may enter again, and must leave as many times as it entered
    // before another thread gets in.
    std::recursive_mutex mutex;
};

MgxCritSec* MgxCritSec_Create() {
    auto* critSec = new (std::nothrow) MgxCritSec;
    if (!critSec)
        JOURNAL(JL_ALW, JS_ERRO, JC_XPLAT, "Out of memory allocating a CRITICAL_SECTION structure");
    return critSec;
}

void MgxCritSec_Destroy(MgxCritSec** critSec) {
    if (!critSec || !*critSec) return;
    delete *critSec;
    *critSec = nullptr;
}

void MgxCritSec_Enter(MgxCritSec* critSec) {
    if (critSec) critSec->mutex.lock();
}

// False for a null section as well as for one held by another thread. After false, do not call
// MgxCritSec_Leave.
bool MgxCritSec_TryEnter(MgxCritSec* critSec) {
    return critSec && critSec->mutex.try_lock();
}

void MgxCritSec_Leave(MgxCritSec* critSec) {
    if (critSec) critSec->mutex.unlock();
}

// ---------------------------------------------------------------------------
// System figures
// ---------------------------------------------------------------------------

bool MgxSystem_GetPhysicalMemory(uint64_t* totalBytes, uint64_t* availableBytes) {
    // Cleared first, so that every failure leaves zeros in both results.
    if (totalBytes) *totalBytes = 0;
    if (availableBytes) *availableBytes = 0;
    // The "e" sets close-on-exec, so a program started meanwhile does not inherit the descriptor.
    FILE* f = fopen("/proc/meminfo", "re");
    if (!f) return false;
    // MemAvailable, not MemFree: the page cache is memory the system gives back.
    unsigned long long total = 0, available = 0;
    bool haveTotal = false, haveAvailable = false;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        unsigned long long kb;
        if (sscanf(line, "MemTotal: %llu kB", &kb) == 1) {
            total = kb;
            haveTotal = true;
        } else if (sscanf(line, "MemAvailable: %llu kB", &kb) == 1) {
            available = kb;
            haveAvailable = true;
        }
    }
    fclose(f);
    if (!haveTotal || !haveAvailable) return false;
    // The kernel's "kB" means 1024 bytes: a figure of 2048 gives 2097152.
    if (totalBytes) *totalBytes = total * 1024;
    if (availableBytes) *availableBytes = available * 1024;
    return true;
}

bool MgxSystem_GetProcessorCount(uint32_t* count) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; the count is then 1, so callers can divide by it or size a pool
    // with it.
    if (count) *count = n > 0 ? uint32_t(n) : 1u;
    return true;
}

void MgxSystem_PinLocalTimeZone() {
    // A TZ already set by the user wins. setenv is not thread-safe against getenv elsewhere, so
    // this belongs before other threads start.
    if (getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 1);
    tzset();
}

// Milliseconds from an arbitrary start, useful for intervals only and unaffected by clock changes.
// A clock at 5 s 250999999 ns gives 5250.
uint64_t MgxSystem_GetTickCount64() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

uint32_t MgxSystem_GetTickCount() {
    // Keeps the low 32 bits, which wrap after about 49.7 days. An unsigned difference of two
    // values stays right across the wrap for shorter intervals.
    return static_cast<uint32_t>(MgxSystem_GetTickCount64());
}

long MgxSystem_GetMaxOpenFiles() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : long(limit.rlim_cur);
}

// Only ever raises the soft limit, and no further than the hard one. With soft 1024 and hard 4096,
// asking for 65536 gives 4096, while asking for 512 leaves 1024. Returns the limit now in force,
// or -1.
long MgxSystem_SetMaxOpenFiles(long wanted) {
    rlimit limit;
    if (wanted < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    rlim_t target = rlim_t(wanted);
    if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
    if (target > limit.rlim_cur) {
        limit.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    }
    return MgxSystem_GetMaxOpenFiles();
}

long MgxSystem_SetOpenFilesLimit(long wanted) {
    rlimit limit;
    if (wanted < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    rlim_t target = rlim_t(wanted);
    if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
    // Unlike MgxSystem_SetMaxOpenFiles this also lowers the limit: with soft 1024, asking for 512
    // sets 512. The hard limit stays as it is, so the soft one can be raised again later.
    if (target != limit.rlim_cur) {
        limit.rlim_cur = target;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    }
    return MgxSystem_GetMaxOpenFiles();
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

void MgxRandomHexName(char* buffer) {
    // The buffer must hold 33 bytes: two hex digits for each of 16 random bytes, plus the NUL.
    if (!buffer) return;
    // Session ids and tokens are drawn from here: the kernel's secure source,
    // never a guessable per-thread generator.
    unsigned char bytes[16];
    size_t have = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until
    // all 16 are there.
    while (have < sizeof bytes) {
        ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        if (n > 0) {
            have += size_t(n);
        } else if (n < 0 && errno != EINTR) {
            int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            ssize_t r = fd >= 0 ? read(fd, bytes + have, sizeof bytes - have) : -1;
            if (fd >= 0) close(fd);
            if (r <= 0) abort();  // no secure randomness: never hand out a predictable id
            have += size_t(r);
        }
    }
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof bytes; ++i) {
        buffer[2 * i] = kHex[bytes[i] >> 4];
        buffer[2 * i + 1] = kHex[bytes[i] & 0xF];
    }
    buffer[32] = '\0';
}

// Returns the length written, -1 for bad arguments or a format error, and -2 when the text was
// cut. A cut text is still NUL-terminated, so callers that only display it may ignore the result.
int MgxString_Vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    if (!buffer || size == 0) {
        errno = 0;
        return -1;
    }
    if (!format) {
        buffer[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    int n = vsnprintf(buffer, size, format, args);
    if (n < 0) return -1;
    // vsnprintf returns the length the whole text needs without the NUL, so n equal to size is
    // already a cut: 8 characters need a size of 9.
    if (size_t(n) >= size) return -2;
    return n;
}

int MgxString_Snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = MgxString_Vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

// Copies what fits and always terminates when there is a buffer; false means the text was cut or
// there was no room at all. A null source counts as empty. The two areas must not overlap, as
// memcpy is used.
bool MgxString_Copy(char* buffer, size_t size, const char* source) {
    if (!buffer || size == 0) return false;
    if (!source) source = "";
    size_t n = strlen(source);
    bool whole = n < size;
    if (!whole) n = size - 1;
    memcpy(buffer, source, n);
    buffer[n] = '\0';
    return whole;
}
