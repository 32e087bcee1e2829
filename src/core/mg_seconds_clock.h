// Whole seconds of the steady clock, read through a function that a test
// may put in its place. Each user of idle times (a pool, a cache) keeps a
// clock of its own, so that a test moves one user's time alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

class SecondsClock {
public:
    int64_t Now() const { return m_read.load(std::memory_order_relaxed)(); }
    // Reads `read` from now on; null goes back to the steady clock.
    void Set(int64_t (*read)()) { m_read.store(read ? read : Steady, std::memory_order_relaxed); }

private:
    static int64_t Steady() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::atomic<int64_t (*)()> m_read{Steady};
};
