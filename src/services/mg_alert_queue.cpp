// The rings behind the alert processor's queues.
#include "services/mg_alert_queue.h"

#include <new>

// Implements the ring: head and tail advance modulo capacity, and count tells full from empty,
// since head equals tail in both. Setup frees an earlier ring first; without slots Push and Pop
// refuse, as after a failed allocation.
bool AlertQueue_Simple::Setup(uint32_t size) {
    Finalize();
    slots = new (std::nothrow) AlertEvent[size]();
    if (!slots) return false;
    capacity = size;
    return true;
}

void AlertQueue_Simple::Finalize() {
    delete[] slots;
    slots = nullptr;
    capacity = count = head = tail = 0;
}

bool AlertQueue_Simple::Push(const AlertEvent& event) {
    if (!slots || count == capacity) return false;
    slots[tail] = event;
    tail = (tail + 1) % capacity;
    ++count;
    return true;
}

bool AlertQueue_Simple::Pop(AlertEvent* event) {
    if (!slots || count == 0) return false;
    *event = slots[head];
    head = (head + 1) % capacity;
    --count;
    return true;
}
