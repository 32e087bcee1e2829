#include "core/mg_spin_word.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The scheduler state letter of one of this process's threads ('S' while
// it sleeps in the kernel).
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() ? text[paren + 2] : '?';
}

// Threads that add under the word never lose an addition.
TEST(SpinWord, KeepsOutEveryOtherHolder) {
    SpinWord word;
    uint64_t counter = 0;
    constexpr int kThreads = 8;
    constexpr int kAdds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kAdds; ++i) {
                word.Lock();
                ++counter;
                word.Unlock();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, uint64_t(kThreads) * kAdds);
    EXPECT_FALSE(word.IsHeld());
}

// Waiters for a word held long go to sleep in the kernel instead of
// spinning or yielding, and each is woken in turn once it is given back.
TEST(SpinWord, WaitersSleepUntilTheWordIsGivenBack) {
    SpinWord word;
    word.Lock();
    EXPECT_FALSE(word.TryLock());
    constexpr int kWaiters = 4;
    std::atomic<pid_t> tids[kWaiters] = {};
    std::atomic<int> holders{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t)
        waiters.emplace_back([&, t] {
            tids[t].store(pid_t(syscall(SYS_gettid)));
            word.Lock();
            holders.fetch_add(1);
            word.Unlock();
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool asleep = false;
    while (!asleep && std::chrono::steady_clock::now() < deadline) {
        asleep = true;
        for (auto& tid : tids) asleep = asleep && tid.load() != 0 && ThreadState(tid.load()) == 'S';
        if (!asleep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(asleep) << "waiters still running while the word is held";
    EXPECT_EQ(holders.load(), 0);
    word.Unlock();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(holders.load(), kWaiters);
    EXPECT_FALSE(word.IsHeld());
}

}  // namespace
