#include "services/mg_smtp.h"

#include <deque>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "reports/mg_output.h"
#include "services/mg_email.h"
#include "services/mg_send_email.h"

namespace {

bool sm_bClassInitDone = false;
MgxCritSec* g_queueLock = nullptr;
MgxHandle g_wakeEvent = nullptr;
std::deque<Email*>* g_queue = nullptr;
// Set, under the queue lock, when a thread has drained the queue and ended:
// nothing would send mail queued now, so the queue refuses it and the
// requester hears the failure at once. Cleared when a thread starts.
bool g_closed = false;

// The head of the queue, taken out of it; null when the queue is empty.
Email* TakeHead() {
    MgxCritSec_Enter(g_queueLock);
    Email* email = nullptr;
    if (!g_queue->empty()) {
        email = g_queue->front();
        g_queue->pop_front();
    }
    MgxCritSec_Leave(g_queueLock);
    return email;
}

// Closes the queue when it is empty; false when mail is waiting.
bool CloseIfEmpty() {
    MgxCritSec_Enter(g_queueLock);
    const bool empty = g_queue->empty();
    if (empty) g_closed = true;
    MgxCritSec_Leave(g_queueLock);
    return empty;
}

void SetClosed(bool closed) {
    MgxCritSec_Enter(g_queueLock);
    g_closed = closed;
    MgxCritSec_Leave(g_queueLock);
}

}  // namespace

EmailThread::EmailThread() { SetBaseName("email"); }

bool EmailThread::ClassInit() {
    if (sm_bClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_EMAIL, "'sm_bClassInitDone' is already true");
        return true;
    }
    sm_bClassInitDone = true;
    g_queueLock = MgxCritSec_Create();
    if (!g_queueLock) return false;
    g_wakeEvent = MgxEvent_Create();
    if (!g_wakeEvent) return false;
    g_queue = new (std::nothrow) std::deque<Email*>();
    if (!g_queue) return false;
    g_closed = false;
    Output_SetEmailSender(&SendReportEmail);
    return true;
}

void EmailThread::ClassFini() {
    if (!sm_bClassInitDone) {
        JOURNAL(JL_NOR, JS_WARN, JC_EMAIL, "'sm_bClassInitDone' is already false");
        return;
    }
    Output_SetEmailSender(nullptr);
    if (g_queue) {
        if (!g_queue->empty())
            JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                    "%u email(s) queued after the email thread stopped were not sent",
                    unsigned(g_queue->size()));
        // Mail that no thread ever took: its requester hears the failure,
        // so that a report delivery still ends (its file deleted, its
        // scheduled event marked failed).
        for (Email* email : *g_queue) {
            if (email->done) email->done(email->context, RC_FAILURE);
            delete email;
        }
        delete g_queue;
        g_queue = nullptr;
    }
    MgxCritSec_Destroy(&g_queueLock);
    MgxHandle_Close(&g_wakeEvent);
    sm_bClassInitDone = false;
}

void EmailThread::RequestStop() {
    Thread::RequestStop();
    MgxEvent_Set(g_wakeEvent);
}

void EmailThread::Run() {
    if (!g_queue) return;
    SetClosed(false);
    for (;;) {
        while (Email* email = TakeHead()) {
            const int result = email->Send();
            if (result != RC_SUCCESS)
                JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Sending email failed %d", result);
            delete email;
        }
        // The stop counts only once the queue is empty, so mail queued
        // before or with the request (or while draining) still goes.
        if (IsStopRequested()) {
            if (CloseIfEmpty()) return;
            continue;
        }
        MgxHandle_Wait(g_wakeEvent, MGX_INFINITE);
    }
}

int QueueEmail(Email* email) {
    if (!g_queue) {
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Email queue used outside 'EmailThread::ClassInit'");
        return RC_NOT_INITIALISED;
    }
    MgxCritSec_Enter(g_queueLock);
    int result = RC_SUCCESS;
    if (g_closed) {
        result = RC_WRONG_STATE;
    } else {
        try {
            g_queue->push_back(email);
        } catch (const std::bad_alloc&) {
            result = RC_OUT_OF_MEMORY;
        }
    }
    MgxCritSec_Leave(g_queueLock);
    if (result == RC_WRONG_STATE)
        JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL, "Email not queued: the email thread has stopped");
    if (result == RC_SUCCESS) MgxEvent_Set(g_wakeEvent);
    return result;
}
