#include "services/mg_smtp.h"

#include <condition_variable>
#include <mutex>
#include <new>

#include "core/mg_journal.h"

namespace {
struct EmailQueue {
    std::mutex lock;
    std::condition_variable wake;
    bool signalled = false;
};
EmailQueue* g_queue = nullptr;
}  // namespace

EmailThread::EmailThread() { SetBaseName("email"); }

bool EmailThread::ClassInit() {
    if (g_queue) {
        JOURNAL(JL_NOR, JS_WARN, JC_EMAIL, "'sm_bClassInitDone' is already true");
        return true;
    }
    g_queue = new (std::nothrow) EmailQueue;
    return g_queue != nullptr;
}

void EmailThread::ClassFini() {
    if (!g_queue) {
        JOURNAL(JL_NOR, JS_WARN, JC_EMAIL, "'sm_bClassInitDone' is already false");
        return;
    }
    delete g_queue;
    g_queue = nullptr;
}

bool EmailThread::IsInitDone() { return g_queue != nullptr; }

void EmailThread::Wake() {
    if (!g_queue) return;
    std::lock_guard<std::mutex> guard(g_queue->lock);
    g_queue->signalled = true;
    g_queue->wake.notify_all();
}

void EmailThread::RequestStop() {
    Thread::RequestStop();
    Wake();
}

void EmailThread::Run() {
    if (!g_queue) return;
    std::unique_lock<std::mutex> guard(g_queue->lock);
    while (!IsStopRequested()) {
        // Nothing is queued yet: sleep until woken or asked to stop.
        g_queue->wake.wait(guard, [this] { return g_queue->signalled || IsStopRequested(); });
        g_queue->signalled = false;
    }
}
