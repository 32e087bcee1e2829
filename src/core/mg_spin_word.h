// Spin words: 32-bit locks held for short stretches (a processing step, a
// tree's page table, a memory space, a report slot).
//
// A waiter spins briefly, as the holder is usually about to let go, then
// sleeps on the word until the holder's Unlock wakes it. It never yields in
// a loop: on a machine whose other work keeps every core busy, a thread
// that yields again and again spends its time in the kernel while the
// holder waits for a core.
//
// The word is 0 when free, 1 when held and 2 when held with a waiter that
// may sleep; only an Unlock that finds 2 pays for the wake-up call.
#pragma once

#include <atomic>
#include <cstdint>

// Attempts a waiter spins before it sleeps (each a pause, a few tens of
// nanoseconds): a step, page-table or allocator stretch is about that long.
constexpr uint32_t kSpinWordSpins = 128;

class SpinWord {
public:
    bool TryLock() {
        // A look before the compare-and-swap: waiters do not take the
        // word's cache line from its holder.
        if (m_word.load(std::memory_order_relaxed) != kFree) return false;
        uint32_t expected = kFree;
        return m_word.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void Lock() {
        if (!TryLock()) LockSlowly();
    }
    void Unlock() {
        if (m_word.exchange(kFree, std::memory_order_release) == kHeldWithWaiters) WakeOne();
    }
    // A look without ordering, for callers that pass over a busy word.
    bool IsHeld() const { return m_word.load(std::memory_order_relaxed) != kFree; }

private:
    static constexpr uint32_t kFree = 0;
    static constexpr uint32_t kHeld = 1;
    static constexpr uint32_t kHeldWithWaiters = 2;

    void LockSlowly();
    void WakeOne();

    std::atomic<uint32_t> m_word{kFree};
};
static_assert(sizeof(SpinWord) == 4, "a spin word is one 32-bit word");
