// The table of started diagnostics tools.
#include "services/mg_diag_children.h"

#include <map>
#include <mutex>

#include "core/mg_xplat.h"

namespace {

std::mutex g_lock;
std::map<pid_t, bool> g_children;  // pid -> ended (reaped)

// Reaps the child when it has ended; true when it has. A child reaped
// elsewhere (the platform layer's sweep of its table) has ended too.
bool Reap(pid_t pid) { return MgxProcess_Reap(pid, nullptr, false) != 0; }

}  // namespace

void DiagChildren_Add(pid_t pid) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto& [child, ended] : g_children)
        if (!ended) ended = Reap(child);
    g_children[pid] = false;
}

DiagChildState DiagChildren_Poll(pid_t pid) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto found = g_children.find(pid);
    if (found == g_children.end()) return DIAG_CHILD_UNKNOWN;
    if (!found->second) found->second = Reap(pid);
    return found->second ? DIAG_CHILD_ENDED : DIAG_CHILD_RUNNING;
}

void DiagChildren_Forget(pid_t pid) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_children.erase(pid);
}
