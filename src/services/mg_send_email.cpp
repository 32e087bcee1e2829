/*
 * Checks, builds and dispatches one e-mail. The texts that reach header lines are screened first,
 * then an Email is created from the arguments, and it is either sent on the calling thread or
 * handed to the queue. The mail belongs to this code until the queue accepts it, so every earlier
 * return frees it. Failures come back as result codes.
 */
#include "services/mg_send_email.h"

#include <memory>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "services/mg_smtp.h"

namespace {

// Recipients, the sender and the attachment name end up in header lines
// and SMTP commands, where a line break would start a header or a
// recipient of its own.
bool HasControlCharacter(const char* text) {
    // Null text passes as clean of control characters. The unsigned type matters: as a signed
    // char, a UTF-8 byte such as 0xC3 would be negative and fall below 0x20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}

}  // namespace

int SendEmail(const char* to, const char* cc, const char* bcc, const char* message, bool sendNow,
              const char* attachmentPath, const char* attachmentName, EmailDoneCallback done,
              void* context, const char* sender, const char* host, const char* user,
              const char* password) {
    // The name is there for the journal, which reports the field at fault but not its content.
    const struct {
        const char* name;
        const char* text;
    } kHeaderTexts[] = {{"to", to},
                        {"cc", cc},
                        {"bcc", bcc},
                        {"sender", sender},
                        {"attachment name", attachmentName}};
    for (const auto& field : kHeaderTexts) {
        if (HasControlCharacter(field.text)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                    "Refused to send an e-mail whose %s holds a control character", field.name);
            return RC_INVALID_ARGUMENT;
        }
    }
    std::unique_ptr<Email> email(new (std::nothrow) Email);
    if (!email) return RC_OUT_OF_MEMORY;
    try {
        const int created = email->Create(to, cc, bcc, message, attachmentPath, attachmentName,
                                          done, context, sender, host, user, password);
        if (created != RC_SUCCESS) return created;
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    // The mail is freed on return here, once Send has finished with it.
    if (sendNow) return email->Send();
    const int queued = QueueEmail(email.get());
    if (queued != RC_SUCCESS) return queued;
    // Released only after success, since a refused mail must still be freed here. release() just
    // drops the pointer and does not touch the mail, which the e-mail thread may already be
    // handling.
    email.release();  // the queue's now
    return RC_SUCCESS;
}

int SendReportEmail(const char* to, const char* cc, const char* bcc, const char* message,
                    bool sendNow, const char* attachmentPath, const char* attachmentName,
                    EmailDoneCallback done, void* context) {
    return SendEmail(to, cc, bcc, message, sendNow, attachmentPath, attachmentName, done, context,
                     nullptr, nullptr, nullptr, nullptr);
}
