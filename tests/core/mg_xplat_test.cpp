// Threads, events, semaphores, critical sections, system figures and string
// helpers of the platform layer, exercised across real threads.
#include "core/mg_xplat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_journal.h"
#include "support/journal_capture.h"

namespace {

// The fixture is built anew for each test, so captured journal lines and the semaphore name start
// fresh. The name stays the same within the process, and the unlinks around a test keep one test's
// semaphore from reaching the next.
class XplatSync : public ::testing::Test {
protected:
    void SetUp() override {
        // A name of its own per test process: tests run side by side.
        semName_ = "XplatTest." + std::to_string(getpid());
        // A semaphore name outlives a process that dies early, and process ids are reused. A
        // leftover would make the exclusive create fail, so it is removed before the test too.
        MgxNamedSem_Unlink(semName_.c_str());
    }
    void TearDown() override {
        // Covers a test that an ASSERT ends before its handles are closed.
        MgxNamedSem_Unlink(semName_.c_str());
    }
    std::string semName_;
    JournalCapture journal_;
};

// Turns ordinary arguments into the va_list that the tested function takes, and hands its result
// back unchanged.
int Format(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = MgxString_Vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Critical sections
// ---------------------------------------------------------------------------

TEST_F(XplatSync, CriticalSectionIsReentrantAndExcludesOtherThreads) {
    MgxCritSec* cs = MgxCritSec_Create();
    ASSERT_NE(cs, nullptr);
    MgxCritSec_Enter(cs);
    MgxCritSec_Enter(cs);  // re-entry on the owning thread must not block
    // The probe needs a second thread, since the owner's own TryEnter would count as re-entry and
    // succeed. It leaves the section at once when it gets in, so probing does not change the
    // lock's state, and the join makes reading got free of a race.
    auto otherTries = [&] {
        bool got = false;
        std::thread t([&] {
            got = MgxCritSec_TryEnter(cs);
            if (got) MgxCritSec_Leave(cs);
        });
        t.join();
        return got;
    };
    EXPECT_FALSE(otherTries());
    MgxCritSec_Leave(cs);
    EXPECT_FALSE(otherTries()) << "one Leave of two must keep the lock";
    MgxCritSec_Leave(cs);
    EXPECT_TRUE(otherTries());

    // Destroy takes the address of the pointer so that it can clear it, which is what makes the
    // repeated call below harmless.
    MgxCritSec_Destroy(&cs);
    EXPECT_EQ(cs, nullptr);
    MgxCritSec_Destroy(&cs);  // a cleared pointer: no effect
    MgxCritSec_Destroy(nullptr);
    EXPECT_FALSE(MgxCritSec_TryEnter(nullptr));
}

TEST_F(XplatSync, CriticalSectionSerialisesCounters) {
    MgxCritSec* cs = MgxCritSec_Create();
    // A plain long on purpose: only the critical section keeps two increments from overlapping. A
    // lost update would leave the total below 4 * 10000 = 40000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                MgxCritSec_Enter(cs);
                ++counter;
                MgxCritSec_Leave(cs);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    MgxCritSec_Destroy(&cs);
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

TEST_F(XplatSync, EventKeepsASignalGivenBeforeTheWaitAndResetsAfterOneWaiter) {
    MgxHandle event = MgxEvent_Create();
    ASSERT_NE(event, nullptr);
    // A timeout of 0 polls the state without sleeping.
    EXPECT_EQ(MgxHandle_Wait(event, 0), MGX_WAIT_TIMEOUT) << "created not signalled";
    EXPECT_TRUE(MgxEvent_Set(event));
    EXPECT_TRUE(MgxEvent_Set(event));  // two signals without a waiter: still one
    // The signal is already pending, so this returns at once; an event that dropped signals given
    // before the wait would hang here. The wait also uses the signal up, and the polls below then
    // time out although Set was called twice.
    EXPECT_EQ(MgxHandle_Wait(event, MGX_INFINITE), MGX_WAIT_SIGNALED);
    EXPECT_EQ(MgxHandle_Wait(event, 0), MGX_WAIT_TIMEOUT);
    EXPECT_EQ(MgxHandle_Wait(event, 5), MGX_WAIT_TIMEOUT);
    MgxHandle_Close(&event);
    EXPECT_EQ(event, nullptr);
    MgxHandle_Close(&event);
    EXPECT_EQ(MgxHandle_Wait(nullptr, 0), MGX_WAIT_FAILED);
    EXPECT_FALSE(MgxEvent_Set(nullptr));
}

TEST_F(XplatSync, EventReleasesOneSleepingWorkerPerSignal) {
    // The worker pool's pattern: workers sleep on one auto-reset event and
    // each signal must wake exactly one of them, never lose one.
    MgxHandle event = MgxEvent_Create();
    constexpr int kWorkers = 4, kRounds = 200;
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            while (true) {
                // The finite timeout lets idle workers come round to look at stop, since no signal
                // is sent for shutdown.
                MgxWaitResult r = MgxHandle_Wait(event, 20);
                if (stop) return;
                if (r == MGX_WAIT_SIGNALED) ++woken;
            }
        });
    for (int i = 0; i < kRounds; ++i) {
        // The count has to be read before the signal. Read afterwards, it could already include
        // the woken worker, and the loop below would wait for a further increment that never
        // comes.
        int before = woken;
        MgxEvent_Set(event);
        while (woken == before) MgxThread_Yield();  // every signal wakes someone
    }
    stop = true;
    for (auto& t : workers) t.join();
    // The loop above proves at least one wake-up per round, so a total above 200 could only come
    // from a signal that released two workers.
    EXPECT_EQ(woken, kRounds) << "no signal woke two workers";
    MgxHandle_Close(&event);
}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

TEST_F(XplatSync, SemaphoreCountsUpToItsMaximum) {
    MgxHandle sem = MgxSem_Create();
    ASSERT_NE(sem, nullptr);
    EXPECT_FALSE(MgxSem_TryWait(sem)) << "starts at 0";
    // One call raises the count from 0 to the maximum, so the next single release is refused and
    // exactly that many waits can succeed.
    EXPECT_TRUE(MgxSem_Release(sem, MGX_SEM_MAX_COUNT));
    EXPECT_FALSE(MgxSem_Release(sem)) << "past the maximum";
    for (long i = 0; i < MGX_SEM_MAX_COUNT; ++i) ASSERT_TRUE(MgxSem_TryWait(sem)) << i;
    EXPECT_FALSE(MgxSem_TryWait(sem));
    // A release of zero counts is refused, not treated as a successful no-op.
    EXPECT_FALSE(MgxSem_Release(sem, 0));
    EXPECT_FALSE(MgxSem_TryWait(nullptr));
    MgxHandle_Close(&sem);
}

TEST_F(XplatSync, SemaphoreHandsEveryCountToExactlyOneConsumer) {
    MgxHandle sem = MgxSem_Create();
    constexpr int kItems = 2000;
    // Each successful wait takes one count, so the sum over all consumers must equal the number of
    // releases. A consumer ends at its first timed-out wait, which is how the threads finish once
    // the producer has stopped and the count is drained.
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c)
        consumers.emplace_back([&] {
            while (MgxHandle_Wait(sem, 200) == MGX_WAIT_SIGNALED) ++taken;
        });
    // Release fails while the count is at its maximum; without the retry that item would be
    // missing from the total.
    for (int i = 0; i < kItems; ++i)
        while (!MgxSem_Release(sem)) MgxThread_Yield();  // full: let consumers drain
    for (auto& t : consumers) t.join();
    EXPECT_EQ(taken, kItems);
    MgxHandle_Close(&sem);
}

TEST_F(XplatSync, NamedSemaphoreExclusiveCreateRefusesAnExistingName) {
    MgxHandle first = MgxNamedSem_Create(semName_.c_str(), true);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(journal_.Empty());

    MgxHandle second = MgxNamedSem_Create(semName_.c_str(), true);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(journal_.Size(), 1u);
    std::string expected = "CreateSemaphore failed: name = 'Global\\" + semName_ +
                           "', exclusive = 'true', errno = " + std::to_string(EEXIST);
    EXPECT_EQ(journal_.Messages()[0], expected);

    // Without the exclusive flag the existing semaphore is shared.
    MgxHandle shared = MgxNamedSem_Create(semName_.c_str(), false);
    ASSERT_NE(shared, nullptr);
    MgxHandle opened = MgxNamedSem_Open(semName_.c_str());
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(MgxSem_Release(opened));
    // The post went in through one handle and is taken through another, which shows that both
    // refer to the same count. It also brings the count back to 0, so the full maximum fits in the
    // next release.
    EXPECT_EQ(MgxHandle_Wait(first, 1000), MGX_WAIT_SIGNALED);
    EXPECT_TRUE(MgxSem_Release(first, MGX_SEM_MAX_COUNT));
    EXPECT_FALSE(MgxSem_Release(shared)) << "one count, one maximum for every handle";
    long drained = 0;
    while (MgxSem_TryWait(shared)) ++drained;  // a leftover count is drained this way
    EXPECT_EQ(drained, MGX_SEM_MAX_COUNT);

    // A handle that only shared the name leaves it to its maker.
    MgxHandle_Close(&shared);
    // Opening by name again is the proof: had closing the shared handle unlinked the semaphore,
    // this would return null.
    MgxHandle stillThere = MgxNamedSem_Open(semName_.c_str());
    EXPECT_NE(stillThere, nullptr);
    MgxHandle_Close(&stillThere);

    MgxHandle_Close(&opened);
    MgxHandle_Close(&first);
}

TEST_F(XplatSync, NamedSemaphoreIsPrivateToItsOwnerAndGoesWithItsCreator) {
    journal_.Clear();
    // Open never creates: a missing name gives null and one journal entry with ENOENT.
    EXPECT_EQ(MgxNamedSem_Open(semName_.c_str()), nullptr);
    ASSERT_EQ(journal_.Size(), 1u);
    EXPECT_EQ(journal_.Messages()[0], "OpenSemaphore failed: name = 'Global\\" + semName_ +
                                "', errno = " + std::to_string(ENOENT));

    MgxHandle created = MgxNamedSem_Create(semName_.c_str(), false);
    ASSERT_NE(created, nullptr);
    char systemName[300];
    ASSERT_TRUE(MgxNamedSem_SystemName(semName_.c_str(), systemName, sizeof systemName));
    struct stat st;
    // On Linux glibc keeps a POSIX semaphore named "/x" in the file /dev/shm/sem.x, so the leading
    // slash is skipped with systemName + 1.
    ASSERT_EQ(stat((std::string("/dev/shm/sem.") + (systemName + 1)).c_str(), &st), 0);
    // The mask drops the file type bits; 0600 means that only the owning user can read or write
    // the semaphore.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another thread waits on its own handle and is released by a post.
    MgxHandle opened = MgxNamedSem_Open(semName_.c_str());
    ASSERT_NE(opened, nullptr);
    std::thread waiter([&] { EXPECT_EQ(MgxHandle_Wait(opened, MGX_INFINITE), MGX_WAIT_SIGNALED); });
    EXPECT_TRUE(MgxSem_Release(created));
    waiter.join();

    MgxHandle_Close(&created);  // the creator's close removes the name
    // The name is gone although another handle is still open; that handle is closed separately
    // afterwards.
    EXPECT_EQ(MgxNamedSem_Open(semName_.c_str()), nullptr);
    MgxHandle_Close(&opened);
}

TEST_F(XplatSync, NamedSemaphoreNamesAreSafeForTheSystem) {
    char name[300];
    ASSERT_TRUE(MgxNamedSem_SystemName("a/b\\c", name, sizeof name));
    EXPECT_EQ(name[0], '/');
    EXPECT_EQ(std::string(name + 1).find_first_of("/\\"), std::string::npos);
    // 300 characters plus a slash and a terminator cannot fit in 300 bytes. The name is refused,
    // not cut, as two long names could otherwise end up the same.
    EXPECT_FALSE(MgxNamedSem_SystemName(std::string(300, 'x').c_str(), name, sizeof name));
    EXPECT_EQ(MgxNamedSem_Create(std::string(300, 'x').c_str(), false), nullptr);
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

namespace {
// Runs on the created thread. It passes its id back through the argument and its return value
// becomes the exit code that the test reads.
unsigned ThreadBody(void* argument) {
    auto* seen = static_cast<std::atomic<uint32_t>*>(argument);
    MgxThread_SetName("xplat_worker_with_a_long_name");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Linux holds at most 15 characters of a thread name plus the terminator, and
    // pthread_setname_np rejects longer ones outright. Seeing the first 15 here shows that the
    // name is cut before it is set.
    EXPECT_STREQ(name, "xplat_worker_wi");
    *seen = MgxThread_CurrentId();
    return 42;
}
}  // namespace

TEST_F(XplatSync, ThreadRunsAtOnceAndReportsItsIdAndExitCode) {
    std::atomic<uint32_t> seen{0};
    uint32_t id = 0;
    MgxHandle thread = MgxThread_Create(ThreadBody, &seen, &id);
    ASSERT_NE(thread, MGXTHREAD_NULL);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, MgxThread_CurrentId());
    EXPECT_EQ(MgxHandle_Wait(thread, MGX_INFINITE), MGX_WAIT_SIGNALED);
    // Read only after the wait on the thread, when the body has certainly stored its id.
    EXPECT_EQ(seen.load(), id);
    unsigned code = 0;
    EXPECT_TRUE(MgxThread_GetExitCode(thread, &code));
    EXPECT_EQ(code, 42u);
    // Unlike the auto-reset event, a thread handle is not used up by a successful wait.
    EXPECT_EQ(MgxHandle_Wait(thread, 0), MGX_WAIT_SIGNALED) << "an ended thread stays signalled";
    MgxHandle_Close(&thread);
    EXPECT_EQ(MgxThread_Create(nullptr, nullptr, nullptr), MGXTHREAD_NULL);
}

TEST_F(XplatSync, ClosingAThreadHandleLetsTheThreadGoOn) {
    MgxHandle release = MgxEvent_Create();
    MgxHandle done = MgxEvent_Create();
    // Lives on the test's stack while the thread reads it, so the test must not return before done
    // has been signalled.
    struct Pair {
        MgxHandle release, done;
    } pair{release, done};
    MgxHandle thread = MgxThread_Create(
        [](void* p) -> unsigned {
            auto* handles = static_cast<Pair*>(p);
            MgxHandle_Wait(handles->release, MGX_INFINITE);
            MgxEvent_Set(handles->done);
            return 0;
        },
        &pair, nullptr);
    ASSERT_NE(thread, MGXTHREAD_NULL);
    // The thread is held back by the release event, so finding it unfinished does not depend on
    // timing.
    EXPECT_EQ(MgxHandle_Wait(thread, 0), MGX_WAIT_TIMEOUT);
    unsigned code;
    EXPECT_FALSE(MgxThread_GetExitCode(thread, &code)) << "still running";
    MgxHandle_Close(&thread);
    MgxEvent_Set(release);
    // The handle was closed before the thread was released, so this signal can only come from a
    // thread that kept running without it.
    EXPECT_EQ(MgxHandle_Wait(done, MGX_INFINITE), MGX_WAIT_SIGNALED);
    MgxHandle_Close(&release);
    MgxHandle_Close(&done);
}

// ---------------------------------------------------------------------------
// String helpers and figures
// ---------------------------------------------------------------------------

TEST_F(XplatSync, VsnprintfReportsWhatFits) {
    // The result is the number of characters written, or -2 when the text was cut; held is what
    // the buffer contains afterwards, terminated in both cases.
    struct Case {
        size_t size;
        const char* text;
        int result;
        const char* held;
    };
    static const Case kCases[] = {
        {8, "1234567", 7, "1234567"},    // text and terminator fit exactly
        {8, "12345678", -2, "1234567"},  // one too many: the start is kept
        {8, "", 0, ""},
        {1, "x", -2, ""},
        {64, "a longer text", 13, "a longer text"},
    };
    for (const Case& c : kCases) {
        char buffer[64];
        EXPECT_EQ(Format(buffer, c.size, "%s", c.text), c.result) << c.text;
        EXPECT_STREQ(buffer, c.held) << c.text;
    }
    char buffer[8];
    // A nonzero value set beforehand shows that the call itself resets errno, even when it rejects
    // its arguments.
    errno = 5;
    EXPECT_EQ(Format(nullptr, 8, "%d", 1), -1);
    EXPECT_EQ(errno, 0);
    errno = 5;
    EXPECT_EQ(Format(buffer, 0, "%d", 1), -1);
    EXPECT_EQ(errno, 0);
    // "-1234567" has 8 characters and needs 9 bytes with its terminator, one more than the buffer
    // has.
    EXPECT_EQ(MgxString_Snprintf(buffer, sizeof buffer, "%" PRId64, int64_t(-1234567)), -2);
}

TEST_F(XplatSync, StringCopyCutsAndTerminates) {
    char buffer[4];
    EXPECT_TRUE(MgxString_Copy(buffer, sizeof buffer, "abc"));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_FALSE(MgxString_Copy(buffer, sizeof buffer, "abcd"));
    EXPECT_STREQ(buffer, "abc");
    // A null source counts as an empty string and as success, whereas a destination of size 0
    // fails because not even the terminator fits.
    EXPECT_TRUE(MgxString_Copy(buffer, sizeof buffer, nullptr));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(MgxString_Copy(buffer, 0, "a"));
}

TEST_F(XplatSync, RandomHexNamesAreLowerHexAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        char buffer[MGX_RANDOM_HEX_NAME_SIZE + 1];
        // A guard byte just behind the space the function may use: 32 digits and the terminator
        // make 33 bytes.
        buffer[MGX_RANDOM_HEX_NAME_SIZE] = '#';
        MgxRandomHexName(buffer);
        ASSERT_EQ(strlen(buffer), 32u);
        EXPECT_EQ(buffer[MGX_RANDOM_HEX_NAME_SIZE], '#') << "wrote past 33 bytes";
        for (const char* p = buffer; *p; ++p)
            ASSERT_TRUE(isdigit(*p) || (*p >= 'a' && *p <= 'f')) << buffer;
        seen.insert(buffer);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST_F(XplatSync, SystemFigures) {
    uint64_t total = 1, available = 1;
    ASSERT_TRUE(MgxSystem_GetPhysicalMemory(&total, &available));
    EXPECT_GT(total, 0u);
    EXPECT_GT(available, 0u);
    EXPECT_LE(available, total);

    uint32_t processors = 0;
    EXPECT_TRUE(MgxSystem_GetProcessorCount(&processors));
    EXPECT_GE(processors, 1u);

    uint32_t before = MgxSystem_GetTickCount();
    uint64_t wide = MgxSystem_GetTickCount64();
    uint32_t after = MgxSystem_GetTickCount();
    // Unsigned subtraction stays right when the 32-bit counter wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 0x20, 32 ticks.
    EXPECT_LE(uint32_t(after - before), 1000u) << "durations by unsigned subtraction";
    // The low half of the 64-bit count must run on the same time base as the 32-bit one.
    EXPECT_LE(uint32_t(uint32_t(wide) - before), 1000u);

    long limit = MgxSystem_GetMaxOpenFiles();
    ASSERT_GT(limit, 0);
    EXPECT_GE(MgxSystem_SetMaxOpenFiles(limit), limit);
    EXPECT_GE(MgxSystem_SetMaxOpenFiles(10), limit) << "never lowers the limit";
    EXPECT_EQ(MgxSystem_SetMaxOpenFiles(-1), -1);
    // The exact setter lowers as well as raises, never past the hard limit.
    EXPECT_EQ(MgxSystem_SetOpenFilesLimit(limit - 1), limit - 1);
    // Puts the limit back, so that later tests in this process do not run with one descriptor
    // fewer.
    EXPECT_EQ(MgxSystem_SetOpenFilesLimit(limit), limit);
    EXPECT_EQ(MgxSystem_SetOpenFilesLimit(-1), -1);
}
