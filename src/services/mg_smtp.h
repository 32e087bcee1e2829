// The e-mail queue and the thread "email" that drains it.
//
// Queued mail is sent one at a time, in the order it was queued, outside
// the queue lock, so callers never wait for an SMTP server. The thread ends
// only with an empty queue: every mail queued before a stop request, or
// together with it, or before the thread first ran, is sent first. Once it
// has ended, the queue refuses mail until a thread runs again, so that no
// requester waits for a send that never comes.
//
// Class state lives between ClassInit and ClassFini; QueueEmail and
// SendEmail must not be called outside that span. While it lives, the
// report engine's e-mail deliveries go through SendEmail.
#pragma once

#include "core/mg_thread.h"

class Email;

class EmailThread : public Thread {
public:
    // Thread name "email".
    EmailThread();

    // Creates the queue lock and the wake event and installs the report
    // engine's e-mail sender; false when the lock or the event cannot be
    // created. A second call journals "'sm_bClassInitDone' is already
    // true" and returns true.
    static bool ClassInit();
    // Undoes ClassInit; journals "'sm_bClassInitDone' is already false"
    // when not set up. Mail still queued (no thread ever took it) is freed
    // unsent, journalled, its done callback called with 1 (failed).
    static void ClassFini();

    // Sets the stop-requested flag and wakes the thread.
    void RequestStop() override;

protected:
    ~EmailThread() override = default;
    bool Run_Init() override { return true; }
    // Sends queued mail until a stop is requested and the queue is empty.
    void Run() override;
    void Run_Fini(bool) override {}
};

// Appends `email` to the queue (which then owns it) and wakes the thread.
// 0, 2 when the queue cannot grow, 26 once a thread has ended (journalled;
// until the next one runs), 37 outside ClassInit .. ClassFini (not queued:
// the record stays the caller's).
int QueueEmail(Email* email);
