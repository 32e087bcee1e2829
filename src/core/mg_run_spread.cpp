// The helper threads of RunSpread and the hand-over of one spread's work.
#include "core/mg_run_spread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "core/mg_xplat.h"

// One spread: its calls and the helpers working on it.
struct SpreadInProgress {
    void (*call)(void*, size_t);
    void* context;
    size_t count;
    std::atomic<size_t> next{0};
    size_t working = 0;  // helpers inside Work(); under the pool's lock
    bool offered = false;
};

namespace {

// How long a helper that finished a spread looks for the next one before it
// sleeps: a report's merge spreads one table after another, and a helper
// still awake takes the next at once instead of waiting to be woken.
constexpr auto kSpreadSpin = std::chrono::microseconds(200);

void Work(SpreadInProgress* spread) {
    for (size_t i = spread->next++; i < spread->count; i = spread->next++)
        spread->call(spread->context, i);
}

class SpreadPool {
public:
    void Offer(SpreadInProgress* spread, size_t helpers) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            Start(helpers);
            for (size_t h = 0; h < helpers; ++h) m_offers.push_back(spread);
            m_offerCount.store(m_offers.size(), std::memory_order_relaxed);
        }
        m_offered.notify_all();
    }

    void Finish(SpreadInProgress* spread) {
        Work(spread);
        // Offers no helper took are withdrawn; then the spread ends when the
        // last helper on it has left.
        std::unique_lock<std::mutex> hold(m_lock);
        std::erase(m_offers, spread);
        m_offerCount.store(m_offers.size(), std::memory_order_relaxed);
        m_left.wait(hold, [spread] { return spread->working == 0; });
    }

private:
    // Starts helpers up to `wanted` in all (under the lock); fewer when no
    // more can be started.
    void Start(size_t wanted) {
        for (; m_started < std::min(wanted, kSpreadHelpersMax); ++m_started) {
            try {
                // Never joined: helpers wait for work as long as the process
                // lives, and the pool is never destroyed.
                std::thread([this] { Help(); }).detach();
            } catch (const std::exception&) {
                return;
            }
        }
    }

    void Help() {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            if (m_offers.empty()) {
                hold.unlock();
                const auto end = std::chrono::steady_clock::now() + kSpreadSpin;
                while (m_offerCount.load(std::memory_order_relaxed) == 0 &&
                       std::chrono::steady_clock::now() < end)
                    CpuRelax();
                hold.lock();
            }
            m_offered.wait(hold, [this] { return !m_offers.empty(); });
            SpreadInProgress* spread = m_offers.front();
            m_offers.pop_front();
            m_offerCount.store(m_offers.size(), std::memory_order_relaxed);
            ++spread->working;
            hold.unlock();
            Work(spread);
            hold.lock();
            if (--spread->working == 0) m_left.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_offered;  // an offer was made
    std::condition_variable m_left;     // a helper left a spread
    std::deque<SpreadInProgress*> m_offers;  // one entry per helper a spread asks for
    std::atomic<size_t> m_offerCount{0};  // its length, for helpers that look without the lock
    size_t m_started = 0;
};

SpreadPool& Pool() {
    // Made once and kept for the process's life: its helpers outlive every
    // static destructor.
    static SpreadPool* pool = new SpreadPool();
    return *pool;
}

void Begin(SpreadInProgress* spread, size_t count, size_t threads, void (*call)(void*, size_t),
           void* context) {
    spread->call = call;
    spread->context = context;
    spread->count = count;
    const size_t helpers = std::min(count, threads) > 1 ? std::min(count, threads) - 1 : 0;
    spread->offered = helpers > 0;
    if (spread->offered) Pool().Offer(spread, helpers);
}

void Finish(SpreadInProgress* spread) {
    if (spread->offered)
        Pool().Finish(spread);
    else
        Work(spread);
}

}  // namespace

void RunSpreadCalls(size_t count, size_t threads, void (*call)(void*, size_t), void* context) {
    SpreadInProgress spread;
    Begin(&spread, count, threads, call, context);
    Finish(&spread);
}

SpreadInProgress* OfferSpreadCalls(size_t count, size_t threads, void (*call)(void*, size_t),
                                   void* context) {
    auto* spread = new SpreadInProgress();
    Begin(spread, count, threads, call, context);
    return spread;
}

void EndSpread(SpreadInProgress* spread) {
    Finish(spread);
    delete spread;
}
