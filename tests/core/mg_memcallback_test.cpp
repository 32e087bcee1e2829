/*
 * Grows and shrinks a private memory space past set limits and compares the callback calls
 * recorded in g_calls with the ones expected. The fixture gives each test a fresh space and clears
 * the process-wide callback afterwards, so no raised state leaks into the next test. Tests that
 * use up the emergency reserve or end the process run their body in a forked child. The parent
 * then judges the child by its exit status and captured output.
 */
#include "core/mg_memcallback.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MG_TEST_SANITIZED 1
#endif
// An allocation the system refuses must come back as null (and reach the
// new handler), not end the test program.
#include "support/allocator_may_return_null.h"

namespace {

// Decimal, while the blocks GrowTo takes are 1 << 20 = 1048576 bytes, so one block moves the
// footprint by slightly more than 1 MB.
constexpr uint64_t MB = 1000000;

struct Call {
    void* context;
    int kind;
    int raised;
    bool operator==(const Call&) const = default;
};
std::vector<Call> g_calls;
// What Record returns: 0 accepts a report, while 1 makes the same report come again at the next
// growth or trim.
int g_answer = 0;
int g_context = 0;

int Record(void* context, int kind, int raised) {
    g_calls.push_back({context, kind, raised});
    // A child's g_calls is its own copy, so the printed line is the only trace of a call the
    // parent can read once the child has exited. The flush gets it out before the process can end.
    printf("callback %d %d\n", kind, raised);
    fflush(stdout);
    return g_answer;
}

class MemWatcher : public testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_answer = 0;
        m_space = mscreate(0, 1);
    }
    void TearDown() override {
        // Clear whatever is still raised, then remove the callback.
        g_answer = 0;
        // A limit of 0 means none, and practically any footprint lies below a resume level this
        // high, so both raised states clear. g_answer must be 0 by now for Record to accept those
        // reports.
        SetMemoryLimitCallback(Record, &g_context, kMemoryNoLimit - 1, 0, kMemoryNoLimit - 1, 0);
        SetMemoryLimitCallback(nullptr, nullptr, 0, 0, 0, 0);
        for (void* block : m_blocks) msfree(m_space, block);
        msdestroy(m_space);
    }
    // Counts the emergency reserve as well as the space; in this file only child processes set one
    // up.
    uint64_t Footprint() { return GetAllocatorFootprint(m_space); }
    // Grows the test space in blocks of about 1 MB each.
    void GrowTo(uint64_t target) {
        while (Footprint() < target) {
            void* block = msmalloc(m_space, 1 << 20);
            // A failed ASSERT returns from GrowTo alone; the calling test goes on with a smaller
            // footprint.
            ASSERT_NE(block, nullptr);
            m_blocks.push_back(block);
        }
    }
    // Frees blocks until the footprint is at most `target`, then trims.
    void ShrinkTo(uint64_t target) {
        // The space keeps some memory of its own, so a target of 0 is met by running out of
        // blocks, not by the footprint.
        while (Footprint() > target && !m_blocks.empty()) {
            msfree(m_space, m_blocks.back());
            m_blocks.pop_back();
        }
        mstrim(m_space, kMsTrimPad);
    }

    mspace m_space = nullptr;
    std::vector<void*> m_blocks;
};

TEST_F(MemWatcher, SoftLimitReportsOnceEachWayWithHysteresis) {
    EXPECT_EQ(SetMemoryLimitCallback(Record, &g_context, 90 * MB, 100 * MB, 0, 0), nullptr);
    EXPECT_EQ(GetMemorySoftLimit(), 100 * MB);
    EXPECT_EQ(GetMemorySoftResume(), 90 * MB);
    EXPECT_EQ(GetMemoryHardLimit(), kMemoryNoLimit);
    // 95 MB is past the resume level but under the limit, so nothing is raised yet. On the way
    // down, 92 MB is under the limit but above the resume level, so nothing is cleared either.
    GrowTo(95 * MB);
    EXPECT_TRUE(g_calls.empty());
    GrowTo(105 * MB);
    EXPECT_EQ(g_calls, (std::vector<Call>{{&g_context, MEK_SOFT_LIMIT, 1}}));
    ShrinkTo(92 * MB);
    EXPECT_EQ(g_calls.size(), 1u);
    ShrinkTo(89 * MB);
    EXPECT_EQ(g_calls, (std::vector<Call>{{&g_context, MEK_SOFT_LIMIT, 1},
                                          {&g_context, MEK_SOFT_LIMIT, 0}}));
    mstrim(m_space, kMsTrimPad);
    EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(MemWatcher, HardLimitAloneReportsOnlyHardAndHoldsResultTwo) {
    SetMemoryLimitCallback(Record, &g_context, 0, 0, 30 * MB, 40 * MB);
    EXPECT_EQ(GetMemorySoftLimit(), kMemoryNoLimit);
    GrowTo(45 * MB);
    EXPECT_EQ(g_calls, (std::vector<Call>{{&g_context, MEK_HARD_LIMIT, 1}}));
    EXPECT_EQ(CheckMemoryLimits(m_space, nullptr, false), 2);
    // 35 MB lies between resume (30) and limit (40): the check already answers 0, but the callback
    // hears of the clearing only below 30 MB.
    ShrinkTo(35 * MB);
    EXPECT_EQ(CheckMemoryLimits(m_space, nullptr, false), 0);
    EXPECT_EQ(g_calls.size(), 1u);
    ShrinkTo(29 * MB);
    EXPECT_EQ(g_calls, (std::vector<Call>{{&g_context, MEK_HARD_LIMIT, 1},
                                          {&g_context, MEK_HARD_LIMIT, 0}}));
}

TEST_F(MemWatcher, CallbackThatDeclinesIsAskedAgain) {
    SetMemoryLimitCallback(Record, &g_context, 5 * MB, 10 * MB, 0, 0);
    g_answer = 1;
    GrowTo(10 * MB + 1);  // the growth that crosses the limit
    ASSERT_EQ(g_calls.size(), 1u);
    // One byte over the present footprint makes the loop take another block, and so causes one
    // more growth.
    GrowTo(Footprint() + 1);  // the next growth
    EXPECT_EQ(g_calls.size(), 2u);
    mstrim(m_space, kMsTrimPad);  // and the next trim
    EXPECT_EQ(g_calls.size(), 3u);
    g_answer = 0;
    // The first trim delivers the fourth report, now accepted; the second must stay silent.
    mstrim(m_space, kMsTrimPad);
    mstrim(m_space, kMsTrimPad);
    EXPECT_EQ(g_calls.size(), 4u);
    for (const Call& call : g_calls) EXPECT_EQ(call, (Call{&g_context, MEK_SOFT_LIMIT, 1}));
}

TEST_F(MemWatcher, ZeroLimitsNeverRaise) {
    SetMemoryLimitCallback(Record, &g_context, 0, 0, 0, 0);
    EXPECT_EQ(GetMemorySoftLimit(), kMemoryNoLimit);
    EXPECT_EQ(GetMemoryHardLimit(), kMemoryNoLimit);
    GrowTo(20 * MB);
    ShrinkTo(0);
    EXPECT_TRUE(g_calls.empty());
}

TEST_F(MemWatcher, RemovingTheCallbackEvaluatesOnceMoreAndUnhooks) {
    SetMemoryLimitCallback(Record, &g_context, 5 * MB, 10 * MB, 0, 0);
    GrowTo(11 * MB);
    ASSERT_EQ(g_calls.size(), 1u);
    // New limits, no callback: the old one hears that the limit is gone.
    EXPECT_EQ(SetMemoryLimitCallback(nullptr, nullptr, 20 * MB, 0, 0, 0), Record);
    // About 11 MB is in use, below the new 20 MB resume level, hence a report with raised 0.
    EXPECT_EQ(g_calls.back(), (Call{&g_context, MEK_SOFT_LIMIT, 0}));
    // The setter returns the hook it replaces, so null shows that removing the callback had
    // already unhooked it.
    EXPECT_EQ(msSetGrowHook(nullptr), nullptr);
    EXPECT_EQ(msSetTrimHook(nullptr), nullptr);
    GrowTo(15 * MB);
    EXPECT_EQ(g_calls.size(), 2u);
}

// Runs `body` in a child process with its standard output in a file;
// returns the wait status and that output.
struct ChildRun {
    int status;
    std::string out;
};
ChildRun RunChild(const std::function<int()>& body) {
    char path[] = "/tmp/mg_memcallback_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // Text still buffered at the fork would be written twice, once by each process.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        printf("child started\n");
        fflush(stdout);
        int rc = body();
        // _exit skips both the stdio flush and the exit handlers, so the output has to be flushed
        // by hand.
        fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    unlink(path);
    return {status, text.str()};
}

// A gtest failure in the child would stay in the child's memory, so a failed check is printed and
// becomes exit code 1. Conditions with commas inside braces need extra parentheses, or the
// preprocessor splits them into several arguments.
#define CHILD_CHECK(cond)                                       \
    do {                                                        \
        if (!(cond)) {                                          \
            printf("check failed at line %d: %s\n", __LINE__, #cond); \
            return 1;                                           \
        }                                                       \
    } while (0)

// False for a child killed by a signal, whatever code is asked for.
bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Giving up the reserve is once per process, so these run in children.
TEST_F(MemWatcher, ReserveIsGivenUpOnceWhenASpaceCannotGrow) {
    ChildRun run = RunChild([this] {
        CHILD_CHECK(InitMemoryReserve(8 << 20) == 0);
        uint64_t reserve = GetMemoryReserveFootprint();
        CHILD_CHECK(reserve >= (8 << 20));
        // A second call succeeds but leaves the first reserve as it is, even though it asks for
        // more.
        CHILD_CHECK(InitMemoryReserve(16 << 20) == 0);
        CHILD_CHECK(GetMemoryReserveFootprint() == reserve);
        CHILD_CHECK(GetAllocatorFootprint(nullptr) == reserve);
        CHILD_CHECK(GetAllocatorFootprint(m_space) == reserve + msfootprint(m_space));
        SetMemoryLimitCallback(Record, &g_context, 0, 0, 0, 0);
        // The space's request for more memory is refused by the system.
        CHILD_CHECK(msmalloc(m_space, size_t(1) << 60) == nullptr);
        CHILD_CHECK((g_calls == std::vector<Call>{{&g_context, MEK_OUT_OF_MEMORY, 1}}));
        CHILD_CHECK(GetMemoryReserveFootprint() == 0);
        CHILD_CHECK(GetAllocatorFootprint(m_space) == msfootprint(m_space));
        CHILD_CHECK(CheckMemoryLimits(m_space, nullptr, true) == 0);
        CHILD_CHECK(g_calls.size() == 1);
        FiniMemoryReserve();
        return 0;
    });
    EXPECT_TRUE(ExitedWith(run.status, 0)) << run.out;
}

TEST_F(MemWatcher, SecondCallOfNewHandlerExitsWith71) {
    ChildRun run = RunChild([] {
        CHILD_CHECK(InitMemoryReserve(4 << 20) == 0);
        CHILD_CHECK(std::get_new_handler() == NewHandler);
        SetMemoryLimitCallback(Record, &g_context, 0, 0, 0, 0);
        // The first call gives up the reserve and returns. The second must end the process, since
        // reaching the return below would give exit code 0 and fail the test.
        NewHandler();
        CHILD_CHECK(GetMemoryReserveFootprint() == 0);
        CHILD_CHECK(g_calls.size() == 1);
        NewHandler();
        return 0;
    });
    EXPECT_TRUE(ExitedWith(run.status, kOutOfMemoryExitCode)) << run.out;
    EXPECT_NE(run.out.find("callback 2 1\ncallback 2 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Exiting process -- exit code: 71"), std::string::npos) << run.out;
}

// What operator new does: retry after the new handler until it succeeds.
// The sanitizers' own operator new never calls the handler, so their
// builds take the same path through malloc.
void* Allocate(size_t size) {
#ifdef MG_TEST_SANITIZED
    for (;;) {
        // The loop ends when malloc succeeds, when no handler is set, or when the handler itself
        // ends the process.
        if (void* block = malloc(size)) return block;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
#else
    return ::operator new(size);
#endif
}

uint64_t AddressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    // The first field of statm is the total mapped size in pages, the quantity RLIMIT_AS limits.
    uint64_t pages = 0;
    statm >> pages;
    return pages * uint64_t(sysconf(_SC_PAGESIZE));
}

TEST_F(MemWatcher, ProcessOutOfMemoryExitsWith71) {
    ChildRun run = RunChild([] {
        msUseSystemHeap(false);  // a reserve that really holds address space
        CHILD_CHECK(InitMemoryReserve(32 << 20) == 0);
        rlimit limit{};
        CHILD_CHECK(getrlimit(RLIMIT_AS, &limit) == 0);
        // The 32 MiB reserve is already counted in the current use. Roughly 64 blocks of 1 MiB fit
        // before the first refusal, and giving up the reserve makes room for about 32 more, so the
        // second refusal comes long before 1000. Only the soft limit is lowered, which lets the
        // exit handler raise it again.
        limit.rlim_cur = AddressSpaceInUse() + (64 << 20);
        CHILD_CHECK(setrlimit(RLIMIT_AS, &limit) == 0);
        // Lift the limit again for the exit handlers (the leak checker maps
        // memory of its own); handlers registered later run first.
        atexit([] {
            rlimit none{};
            getrlimit(RLIMIT_AS, &none);
            none.rlim_cur = none.rlim_max;
            setrlimit(RLIMIT_AS, &none);
        });
        std::vector<void*> kept;
        // Room for every pointer is taken up front, so push_back needs no memory of its own while
        // the limit is being reached.
        kept.reserve(1000);
        for (int i = 0; i < 1000; ++i) kept.push_back(Allocate(1 << 20));
        printf("never ran out of memory\n");
        return 1;
    });
    EXPECT_TRUE(ExitedWith(run.status, kOutOfMemoryExitCode)) << run.out;
    EXPECT_NE(run.out.find("released the emergency memory reserve"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Exiting process -- exit code: 71"), std::string::npos) << run.out;
}

}  // namespace
