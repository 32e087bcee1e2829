/*
 * Holds one replaceable callback in an atomic; a run loads it once, then tests and calls it.
 */
#include "services/mg_webapi_cleanup_hook.h"

#include <atomic>

namespace {
std::atomic<WebAPICleanupFn> g_sweep{nullptr};
}  // namespace

void SetWebAPICleanup(WebAPICleanupFn sweep) {
    g_sweep.store(sweep);
}

void RunWebAPICleanup() {
    if (WebAPICleanupFn sweep = g_sweep.load()) sweep();
}
