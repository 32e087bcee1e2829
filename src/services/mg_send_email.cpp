#include "services/mg_send_email.h"

#include <mutex>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "services/mg_smtp.h"

namespace {
std::mutex g_outboxLock;
std::vector<QueuedEmail>* g_outbox = nullptr;  // created at the first message

// Recipients and the attachment name end up in header lines and SMTP
// commands, where a line break would start a header or a recipient of its own.
bool HasControlCharacter(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return true;
    return false;
}
}  // namespace

int SendEmail(const char* to, const char* cc, const char* bcc, const char* message,
              bool sendNow, const char* attachmentPath, const char* attachmentName,
              EmailDoneFn done, void* context) {
    const struct {
        const char* name;
        const char* text;
    } kHeaderTexts[] = {{"to", to}, {"cc", cc}, {"bcc", bcc}, {"attachment name", attachmentName}};
    for (const auto& field : kHeaderTexts) {
        if (HasControlCharacter(field.text)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_EMAIL,
                    "Refused to queue an e-mail whose %s holds a control character", field.name);
            return RC_INVALID_ARGUMENT;
        }
    }
    try {
        QueuedEmail email{to ? to : "",
                          cc ? cc : "",
                          bcc ? bcc : "",
                          message ? message : "",
                          sendNow,
                          attachmentPath ? attachmentPath : "",
                          attachmentName ? attachmentName : "",
                          done,
                          context};
        std::lock_guard<std::mutex> guard(g_outboxLock);
        if (!g_outbox) g_outbox = new std::vector<QueuedEmail>();
        g_outbox->push_back(std::move(email));
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    EmailThread::Wake();
    return RC_SUCCESS;
}

std::vector<QueuedEmail> TakeQueuedEmails() {
    std::lock_guard<std::mutex> guard(g_outboxLock);
    std::vector<QueuedEmail> taken;
    if (g_outbox) taken.swap(*g_outbox);
    return taken;
}

void Services_RegisterReportEmail() { Output_SetEmailSender(SendEmail); }
