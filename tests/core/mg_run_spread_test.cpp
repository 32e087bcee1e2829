// Work spread over helper threads: every call made once, by the caller and
// the helpers, for any count and thread number, also while several threads
// spread at once and the helpers are shared between them.
#include "core/mg_run_spread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Runs a spread of `count` calls over `threads` threads; every i must be
// called exactly once. Returns the threads that made calls.
std::set<std::thread::id> SpreadOnce(size_t count, size_t threads) {
    std::vector<std::atomic<int>> calls(count);
    std::mutex lock;
    std::set<std::thread::id> workers;
    RunSpread(count, threads, [&](size_t i) {
        calls[i].fetch_add(1);
        std::lock_guard<std::mutex> hold(lock);
        workers.insert(std::this_thread::get_id());
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << "call " << i;
    return workers;
}

TEST(RunSpread, EveryCallIsMadeOnceForAnyCountAndThreads) {
    struct Case {
        size_t count;
        size_t threads;
    };
    const Case kCases[] = {{0, 4}, {1, 8}, {2, 1}, {7, 2}, {100, 8}, {5000, 20}, {3, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.count << " calls on " << c.threads << " threads");
        const std::set<std::thread::id> workers = SpreadOnce(c.count, c.threads);
        EXPECT_LE(workers.size(), std::max<size_t>(1, std::min(c.count, c.threads)));
        if (c.threads <= 1 && c.count > 0) {
            EXPECT_EQ(workers, std::set<std::thread::id>{std::this_thread::get_id()});
        }
    }
}

// Helpers join the work: with two calls that wait for each other, both
// are inside at once only when a second thread took one of them.
TEST(RunSpread, ASecondThreadTakesPartOfTheWork) {
    std::atomic<int> arrived{0};
    std::atomic<bool> met{false};
    RunSpread(2, 2, [&](size_t) {
        arrived.fetch_add(1);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
        if (arrived.load() == 2) met = true;
    });
    EXPECT_TRUE(met.load());
}

// An offered spread: the caller goes on at once while a helper makes calls,
// and the end of the spread makes the rest, each once.
TEST(RunSpread, AnOfferedSpreadGoesOnWhileItsCallerDoes) {
    struct Calls {
        std::atomic<bool> callerOn{false};
        std::atomic<int> made[3] = {};
        static void Call(void* context, size_t i) {
            auto* calls = static_cast<Calls*>(context);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!calls->callerOn.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            calls->made[i].fetch_add(1);
        }
        int Total() const { return made[0].load() + made[1].load() + made[2].load(); }
    } calls;
    SpreadInProgress* spread = OfferSpreadCalls(3, 2, &Calls::Call, &calls);
    calls.callerOn = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (calls.Total() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_GT(calls.Total(), 0);
    EndSpread(spread);
    for (const std::atomic<int>& made : calls.made) EXPECT_EQ(made.load(), 1);
}

TEST(RunSpread, SeveralCallersShareTheHelpers) {
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c)
        callers.emplace_back([] {
            for (int round = 0; round < 50; ++round) SpreadOnce(size_t(200 + round), 8);
        });
    for (std::thread& caller : callers) caller.join();
}

}  // namespace
