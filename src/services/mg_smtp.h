// The e-mail thread: drains the queue of outgoing e-mail (alerts, reports).
// (Stand-in: the SMTP client and the queue come with the services; the
// thread and its class set-up already keep their contract.)
#pragma once

#include "core/mg_thread.h"

class EmailThread : public Thread {
public:
    // Thread name "email".
    EmailThread();

    // Creates the queue lock and the wake event; false when either cannot be
    // created. A second call journals "'sm_bClassInitDone' is already true"
    // and returns true. ClassFini journals "'sm_bClassInitDone' is already
    // false" when not set up.
    static bool ClassInit();
    static void ClassFini();
    static bool IsInitDone();

    // Wakes the thread (new e-mail queued, or a stop).
    static void Wake();
    void RequestStop() override;

protected:
    ~EmailThread() override = default;
    // Drains the queue until a stop is requested.
    void Run() override;
};
