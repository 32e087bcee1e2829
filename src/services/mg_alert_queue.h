// The alert processor's two queues of AlertEvent records (mg_alert_event.h).
//
// AlertQueue_Simple is a ring of preallocated slots used by the alert task
// alone, without a lock. AlertQueue_Protected is the same ring behind a
// lock, filled by any thread and emptied by the alert task; a producer never
// waits: when no slot is free its event is refused at once.
//
// Slots are copied in and out by value; a queue never looks inside an event
// (a test e-mail node in a queued event stays the event's).
#pragma once

#include <cstdint>
#include <mutex>

#include "services/mg_alert_event.h"

// Slots of the external queue: the most events a cycle takes from other
// threads.
constexpr uint32_t kAlertExternalQueueSlots = 11;
// Slots of the internal queue: the external events of a cycle, its
// every-cycle commands, and the triggers its limit checks add.
constexpr uint32_t kAlertInternalQueueSlots = 22;

struct AlertQueue_Simple {
    AlertEvent* slots = nullptr;
    uint32_t capacity = 0;
    uint32_t count = 0;
    uint32_t head = 0;  // next to take
    uint32_t tail = 0;  // next to fill

    // Allocates `capacity` zeroed slots; false when out of memory.
    bool Setup(uint32_t capacity);
    // Frees the slots (events still queued are dropped as they are).
    void Finalize();
    bool Full() const { return count == capacity; }
    bool Empty() const { return count == 0; }
    // Copies the event into the tail slot; false when full.
    bool Push(const AlertEvent& event);
    // Copies the head event out; false when empty.
    bool Pop(AlertEvent* event);
    // The event `index` places after the head (index < count).
    const AlertEvent& At(uint32_t index) const { return slots[(head + index) % capacity]; }
};

struct AlertQueue_Protected {
    // The ring is touched only under the lock.
    std::mutex lock;
    AlertQueue_Simple ring;
};
