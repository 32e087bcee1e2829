// The table of started diagnostics tools.
#include "services/mg_diag_children.h"

#include <sys/wait.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace {

std::mutex g_lock;
std::map<pid_t, bool> g_children;  // pid -> ended (reaped)

// Reaps the child when it has ended; true when it has.
bool Reap(pid_t pid) {
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    // ECHILD: gone already (reaped elsewhere): it has ended all the same.
    return done == pid || (done < 0 && errno == ECHILD);
}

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
