// The slow paths of spin words: the brief spin, then the sleep on the word.
#include "core/mg_spin_word.h"

#include "core/mg_xplat.h"

void SpinWord::LockSlowly() {
    for (uint32_t spins = 0; spins < kSpinWordSpins; ++spins) {
        CpuRelax();
        if (TryLock()) return;
    }
    // From here the word says a waiter may sleep, so that the holder's
    // Unlock wakes one; a waiter that takes it over keeps the mark, as
    // others may still sleep.
    while (m_word.exchange(kHeldWithWaiters, std::memory_order_acquire) != kFree)
        MgxFutex_Wait(&m_word, kHeldWithWaiters);
}

void SpinWord::WakeOne() { MgxFutex_Wake(&m_word, 1); }
