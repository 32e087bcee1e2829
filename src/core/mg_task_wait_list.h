// Tasks that sleep in a timed wait until what they wait for happens.
//
// A task lists itself before it looks at what it waits for and, finding it
// not there yet, returns its timed wait; whoever brings it about wakes the
// listed tasks (TaskEngine_MakeReady). A wake that comes between the look
// and the wait ends the wait at once, so none is lost, and the timed wait's
// due time only bounds a wait that no one ends. A task is unlisted once it
// goes on, and before its slot is freed. Any thread may use a list.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

struct VMTTask;

class TaskWaitList {
public:
    // Lists `task` (once, however often it is called).
    void List(VMTTask* task);
    void Unlist(VMTTask* task);
    // Makes every listed task that is in its timed wait ready; takes no
    // lock while the list is empty.
    void WakeAll();

private:
    std::mutex m_lock;
    std::vector<VMTTask*> m_tasks;  // under m_lock
    std::atomic<uint32_t> m_count{0};
};
