// Tasks that sleep in a timed wait until what they wait for happens.
#include "core/mg_task_wait_list.h"

#include <algorithm>

#include "core/mg_task.h"

// Keeps a locked list of waiting tasks, with an atomic count beside it that lets Unlist and
// WakeAll skip the lock when empty.
void TaskWaitList::List(VMTTask* task) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (std::find(m_tasks.begin(), m_tasks.end(), task) != m_tasks.end()) return;
    m_tasks.push_back(task);
    m_count.fetch_add(1);
}

void TaskWaitList::Unlist(VMTTask* task) {
    if (m_count.load() == 0) return;
    std::lock_guard<std::mutex> hold(m_lock);
    auto listed = std::find(m_tasks.begin(), m_tasks.end(), task);
    if (listed == m_tasks.end()) return;
    m_tasks.erase(listed);
    m_count.fetch_sub(1);
}

void TaskWaitList::WakeAll() {
    if (m_count.load() == 0) return;
    std::lock_guard<std::mutex> hold(m_lock);
    // Woken tasks stay listed until they unlist themselves; the held lock makes Unlist wait until
    // this walk ends.
    for (VMTTask* task : m_tasks) TaskEngine_MakeReady(task);
}
