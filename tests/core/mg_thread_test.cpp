/*
 * Checks the life cycle of a thread object, the context kept per thread, the mutex with its scoped
 * holder and the random generator each thread owns. A probe subclass records what its init, run
 * and exit steps saw, and the tests compare that with what the calling thread sees. Each object is
 * made with new and ends through Release, since stopping a thread leaves the creator's reference
 * in place. Results of a running thread are read only after its run flag is set or it has been
 * stopped. Journal captures confirm the warnings for repeated or refused calls.
 */
#include "core/mg_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_journal.h"
#include "support/journal_capture.h"

namespace {

// A thread that records what ran and waits for a stop request.
class ProbeThread : public Thread {
public:
    explicit ProbeThread(const char* baseName, bool initResult = true,
                         std::atomic<int>* destroyed = nullptr)
        : m_bInitResult(initResult), m_pDestroyed(destroyed) {
        SetBaseName(baseName);
    }

    // Atomic because the test's thread polls or reads these while the probe's own thread may still
    // be setting them.
    std::atomic<bool> initRan{false}, runRan{false}, finiRan{false};
    std::atomic<bool> finiGotInitResult{false};
    // These three are plain fields: Run writes them before it sets runRan, so a reader must see
    // runRan true first or it races with the write.
    std::string nameSeen;
    uint32_t osIdSeen = 0;
    Thread* currentSeen = nullptr;
    // Misuse from the thread itself, tried once in Run.
    bool tryMisuse = false;
    // They start as true so that a later false proves the call was made and refused, not merely
    // skipped.
    bool startFromItself = true, deleteFromItself = true;

protected:
    // Protected, so a probe can't live on the stack or be deleted directly; Release is the way to
    // end it. The counter lies outside the object and can still be read once the object is gone.
    ~ProbeThread() override {
        if (m_pDestroyed) ++*m_pDestroyed;
    }
    bool Run_Init() override {
        initRan = true;
        return m_bInitResult;
    }
    void Run() override {
        nameSeen = GetFullName();
        osIdSeen = CurrentOsThreadId();
        currentSeen = ThreadContext::GetCurrentThread();
        // All three calls must return to this thread. If the wait on itself blocked, runRan would
        // never be set and the test would spin forever.
        if (tryMisuse) {
            startFromItself = Thread::CreateAndStart(this);
            deleteFromItself = Thread::StopAndDelete(this);
            Thread::WaitUntilStopped(this);
        }
        // Set last, to publish the fields above. The loop below then keeps the thread alive until
        // a stop request, but is skipped in the caller's thread, where nobody would be left to
        // make that request.
        runRan = true;
        while (!IsRunInCaller() && !IsStopRequested()) std::this_thread::yield();
    }
    void Run_Fini(bool initResult) override {
        finiGotInitResult = initResult;
        finiRan = true;
    }

private:
    bool m_bInitResult;
    // May be null when a test doesn't count; otherwise the counter must outlive the probe.
    std::atomic<int>* m_pDestroyed;
};

// A thread with the default Run_Init, Run and Run_Fini.
class DefaultThread : public Thread {};

// Pads to eight lowercase digits, so 0x1a2b becomes "00001a2b"; with its terminator that fits
// easily in the buffer.
std::string Hex8(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

}  // namespace

TEST(Thread, RunningThreadIsNamedAfterBaseNameAndOsThreadId) {
    auto* thread = new ProbeThread("worker_thread");
    EXPECT_STREQ(thread->GetFullName(), "worker_thread");
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    // The id must be there as soon as the start returns, even if Run has not been reached yet.
    EXPECT_NE(thread->GetThreadId(), 0u);
    while (!thread->runRan) std::this_thread::yield();
    EXPECT_EQ(thread->nameSeen, "worker_thread_" + Hex8(thread->osIdSeen));
    EXPECT_EQ(thread->GetThreadId(), thread->osIdSeen);
    EXPECT_EQ(thread->currentSeen, thread);
    // The test's own thread was not started through Thread, so it has no current thread object.
    EXPECT_EQ(ThreadContext::GetCurrentThread(), nullptr);

    // The object outlives this call, because the creator still holds a reference; the checks below
    // depend on that.
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    EXPECT_TRUE(thread->IsStopped());
    EXPECT_TRUE(thread->finiRan);
    EXPECT_EQ(thread->GetThreadId(), 0u);
    EXPECT_EQ(thread->GetContext(), nullptr);
    // The running thread has dropped its reference; the creator's remains.
    EXPECT_EQ(thread->GetReferenceCount(), 1);
    EXPECT_TRUE(thread->Release());
}

TEST(Thread, BaseNameIsCutToItsBuffer) {
    // The name is 80 characters long and its temporary string dies with this statement, so the
    // check below reads the thread's own shortened copy, one character less than the buffer to
    // leave room for the terminator.
    auto* thread = new ProbeThread(std::string(80, 'n').c_str());
    EXPECT_EQ(std::string(thread->GetBaseName()), std::string(kThreadBaseNameSize - 1, 'n'));
    EXPECT_TRUE(thread->Release());
}

TEST(Thread, ReferenceCountingDeletesAtZero) {
    std::atomic<int> destroyed{0};
    auto* thread = new ProbeThread("thread", true, &destroyed);
    EXPECT_EQ(thread->GetReferenceCount(), 1);
    thread->Acquire();
    EXPECT_EQ(thread->GetReferenceCount(), 2);
    // Release returns false while a reference remains and true when it drops the last one. After
    // the true the pointer is dead, so only the outside counter is checked.
    EXPECT_FALSE(thread->Release());
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(thread->Release());
    EXPECT_EQ(destroyed, 1);
}

TEST(Thread, NeverStartedThreadStopsAndDeletesAtOnce) {
    std::atomic<int> destroyed{0};
    auto* thread = new ProbeThread("thread", true, &destroyed);
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    {
        // Waiting for a thread that has no OS thread and never ran returns.
        JournalCapture capture;
        Thread::WaitUntilStopped(thread);
        EXPECT_EQ(capture.Count("'m_nHandle' is MGXTHREAD_NULL"), 1);
    }
    EXPECT_TRUE(thread->Release());
    EXPECT_EQ(destroyed, 1);
}

TEST(Thread, RunInCallerHasRunAllStepsWhenStartReturns) {
    auto* thread = new ProbeThread("main");
    // Has to be set before the start, which then runs init, run and exit in this thread before it
    // returns.
    thread->SetRunInCaller(true);
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    EXPECT_TRUE(thread->initRan);
    EXPECT_TRUE(thread->runRan);
    EXPECT_TRUE(thread->finiRan);
    EXPECT_TRUE(thread->finiGotInitResult);
    EXPECT_TRUE(thread->IsStopped());
    EXPECT_EQ(thread->osIdSeen, CurrentOsThreadId());
    EXPECT_EQ(thread->nameSeen, "main_" + Hex8(CurrentOsThreadId()));
    // The caller's thread has no context left behind.
    EXPECT_EQ(ThreadContext::GetLocalStorage(), nullptr);
    // Stopping a thread that has already ended by itself still succeeds.
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    EXPECT_TRUE(thread->Release());
}

TEST(Thread, FailedInitSkipsRunButRunsExit) {
    auto* thread = new ProbeThread("thread", false);
    thread->SetRunInCaller(true);
    // The start reports success even though Run_Init returns false; the failure is seen only in
    // the value handed to Run_Fini.
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    EXPECT_TRUE(thread->initRan);
    EXPECT_FALSE(thread->runRan);
    EXPECT_TRUE(thread->finiRan);
    EXPECT_FALSE(thread->finiGotInitResult);
    EXPECT_TRUE(thread->Release());
}

TEST(Thread, MisuseFromItsOwnThreadIsRefusedAndJournalled) {
    JournalCapture capture;
    auto* thread = new ProbeThread("thread");
    // A plain flag, so it must be set before the start, while no other thread can read it.
    thread->tryMisuse = true;
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    while (!thread->runRan) std::this_thread::yield();
    EXPECT_FALSE(thread->startFromItself);
    EXPECT_FALSE(thread->deleteFromItself);
    // The refused start changed nothing: the thread still runs under its id.
    EXPECT_NE(thread->GetThreadId(), 0u);
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    EXPECT_TRUE(thread->Release());

    for (const char* message : {"'Thread::CreateAndStart' invoked by its own execution thread",
                                "'Thread::StopAndDelete' invoked by its own execution thread",
                                "'Thread::WaitUntilStopped' invoked by its own execution thread"}) {
        std::optional<CapturedEntry> entry = capture.Find(message);
        // Ends the test when the entry is absent, so the empty optional is never dereferenced
        // below.
        ASSERT_TRUE(entry) << message;
        EXPECT_EQ(entry->level, JL_ALW);
        EXPECT_EQ(entry->severity, JS_ERRO);
        EXPECT_EQ(entry->component, JC_THREA);
    }
}

TEST(Thread, DefaultRunJournalsAndEndsOnStopRequest) {
    JournalCapture capture;
    auto* thread = new DefaultThread();
    EXPECT_STREQ(thread->GetBaseName(), "thread");
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    // The stop request may arrive before Run has begun, yet the default routine is still expected
    // to journal its line exactly once.
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    EXPECT_EQ(capture.Count(
                  "'Thread::Run' invoking virtual default routine and exiting after one second"),
              1);
    EXPECT_TRUE(thread->Release());
}

TEST(Thread, ClassInitAndFiniWarnWhenRepeated) {
    struct Case {
        bool (*init)();
        void (*fini)();
        bool (*initialised)();
    };
    const Case kCases[] = {
        {&Thread::ClassInit, &Thread::ClassFini, &Thread::IsInitialized},
        {&ThreadContext::ClassInit, &ThreadContext::ClassFini, &ThreadContext::IsInitialized},
    };
    for (const auto& c : kCases) {
        JournalCapture capture;
        // Both classes must be uninitialised on entry, so a test that initialises one has to undo
        // it before it ends.
        ASSERT_FALSE(c.initialised());
        EXPECT_TRUE(c.init());
        // A repeated init still returns true and only warns. Inits are not counted: after two of
        // them the first fini already clears the state, and the second one gives the other
        // warning.
        EXPECT_TRUE(c.init());
        EXPECT_TRUE(c.initialised());
        c.fini();
        c.fini();
        EXPECT_FALSE(c.initialised());
        EXPECT_EQ(capture.Count("'sm_bClassInitDone' is already true"), 1);
        EXPECT_EQ(capture.Count("'sm_bClassInitDone' is already false"), 1);
        // Covers every captured entry, so anything journalled here at another level or severity
        // fails the test too.
        for (auto& e : capture.Entries()) {
            EXPECT_EQ(e.level, JL_NOR);
            EXPECT_EQ(e.severity, JS_WARN);
        }
    }
}

TEST(ThreadContext, LocalStorageIsPerThreadAndWarnsOnRepeats) {
    JournalCapture capture;
    ThreadContext* context = ThreadContext::CreateLocalStorage();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->m_pThread, nullptr);
    // A repeated create hands back the existing context instead of replacing it, so pointers
    // already held stay valid.
    EXPECT_EQ(ThreadContext::CreateLocalStorage(), context);
    EXPECT_EQ(capture.Count("'s_pContext' is already non-NULL"), 1);
    // Runs while this thread still has its context, which shows that a new thread does not see it.
    std::thread other([] { EXPECT_EQ(ThreadContext::GetLocalStorage(), nullptr); });
    other.join();
    ThreadContext::DeleteLocalStorage();
    EXPECT_EQ(ThreadContext::GetLocalStorage(), nullptr);
    ThreadContext::DeleteLocalStorage();
    EXPECT_EQ(capture.Count("'s_pContext' is already NULL"), 1);
}

TEST(Mutex, ScopedLockIsReentrantAndUnlocksOnce) {
    Mutex mutex;
    ASSERT_TRUE(mutex.IsValid());
    std::atomic<bool> otherGotIt{false};
    {
        ScopedMutexLock outer(&mutex);
        {
            ScopedMutexLock inner(&mutex);  // same thread enters again
        }
        // The mutex was entered twice; the inner holder's end gave back one level and this gives
        // back the other. Were a level left over, the join below would hang.
        outer.Unlock();
        // Released for good: another thread can take it now.
        std::thread other([&] {
            ScopedMutexLock hold(&mutex);
            otherGotIt = true;
        });
        other.join();
    }  // the destructor of an unlocked holder leaves nothing
    EXPECT_TRUE(otherGotIt);
    // Tries once more after the outer holder's destructor has run, from another thread, since this
    // one could re-enter a mutex it still held.
    std::thread again([&] { ScopedMutexLock hold(&mutex); });
    again.join();
}

TEST(ThreadRand, EachThreadHasItsOwnGenerator) {
    auto draw = [](int n) {
        std::vector<int> values;
        for (int i = 0; i < n; ++i) values.push_back(ThreadRand());
        return values;
    };
    ThreadRandSeed(42);
    // The reference sequence of 200 values; below it is compared with 100 drawn before and 100
    // drawn after another thread has used its own generator.
    std::vector<int> expected = draw(200);
    for (int v : expected) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, kThreadRandMax);
    }

    // Another thread drawing in between does not disturb this thread's
    // sequence, and the same seed gives the same sequence there.
    ThreadRandSeed(42);
    std::vector<int> first = draw(100);
    std::vector<int> otherSequence;
    std::thread other([&] {
        ThreadRandSeed(42);
        otherSequence = draw(200);
    });
    other.join();
    std::vector<int> rest = draw(100);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, expected);
    EXPECT_EQ(otherSequence, expected);

    // Unseeded threads do not repeat each other.
    std::vector<int> a, b;
    std::thread ta([&] { a = draw(8); });
    std::thread tb([&] { b = draw(8); });
    ta.join();
    tb.join();
    EXPECT_NE(a, b);
}

TEST(ThreadRand, DefaultInitSeedsFromTheObjectAddress) {
    // Leaves Run_Init at its default, which is the step that seeds the generator before Run draws.
    struct Drawing : Thread {
        std::vector<int> values;
        void Run() override {
            for (int i = 0; i < 4; ++i) values.push_back(ThreadRand());
        }
    };
    auto* thread = new Drawing();
    thread->SetRunInCaller(true);
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    // The seed is the low 32 bits of the address, so an object at 0x7f0012345678 gives 0x12345678.
    // The object must still exist here, as its values are compared below.
    ThreadRandSeed(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(thread)));
    std::vector<int> expected;
    for (int i = 0; i < 4; ++i) expected.push_back(ThreadRand());
    EXPECT_EQ(thread->values, expected);
    EXPECT_TRUE(thread->Release());
}
