// SendEmail: the one way the server sends mail (alerts, test e-mails,
// reports delivered by e-mail).
#pragma once

#include "services/mg_email.h"

// Builds an Email (Email::Create with the arguments; sender, host, user
// and the encoded password replace the SMTP settings when given) and
// either queues it for the e-mail thread (sendNow false) or sends it on
// the caller's thread. Returns 0 queued, or sent and accepted; 1 refused
// by Email::Create or failed to send; 2 out of memory (or an undecodable
// password when sent at once); 27 no host given and no primary host name
// setting; 28 a recipient list, the sender or the attachment name holds a
// control character (a line break would add a header or a recipient;
// journalled); 26 the e-mail thread has stopped; 37 outside EmailThread's
// ClassInit .. ClassFini.
// The done callback is called exactly once: with the send's result when
// the mail reaches Email::Send, or with 1 when EmailThread::ClassFini frees
// it unsent; never when SendEmail returns before queueing (1 from Create,
// 2 before sending, 26, 27, 28, 37), so the caller then frees its context
// itself. Thread-safe.
int SendEmail(const char* to, const char* cc, const char* bcc, const char* message, bool sendNow,
              const char* attachmentPath, const char* attachmentName, EmailDoneCallback done,
              void* context, const char* sender, const char* host, const char* user,
              const char* password);

// The report engine's e-mail sender (EmailSendFn): SendEmail with the SMTP
// settings. Installed by EmailThread::ClassInit.
int SendReportEmail(const char* to, const char* cc, const char* bcc, const char* message,
                    bool sendNow, const char* attachmentPath, const char* attachmentName,
                    EmailDoneCallback done, void* context);
