// SendEmail: queues an outgoing e-mail for the e-mail thread.
// (Stand-in: the SMTP client comes with the services. Until then a queued
// message waits in an outbox that the caller of TakeQueuedEmails drains;
// whoever drains it plays the e-mail thread and calls each done callback
// with the send result.)
#pragma once

#include <string>
#include <vector>

#include "reports/mg_output.h"

struct QueuedEmail {
    std::string to, cc, bcc, message;
    bool sendNow = false;
    std::string attachmentPath, attachmentName;
    EmailDoneFn done = nullptr;
    void* context = nullptr;
};

// The EmailSendFn of the report delivery: 0 when the message is queued, 2
// out of memory, 28 when a recipient list or the attachment name holds a
// control character (CR, LF and the like would add a header or a recipient
// to the message; journalled). Nothing is queued and done is not called
// unless 0 is returned. Thread-safe.
int SendEmail(const char* to, const char* cc, const char* bcc, const char* message,
              bool sendNow, const char* attachmentPath, const char* attachmentName,
              EmailDoneFn done, void* context);
// Empties the outbox and returns what it held, oldest first.
std::vector<QueuedEmail> TakeQueuedEmails();
// Installs SendEmail as the report delivery's e-mail sender (start-up).
void Services_RegisterReportEmail();
