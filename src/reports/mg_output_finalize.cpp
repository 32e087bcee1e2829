// Delivery of a finished report by its action: on screen the result text
// stays for the browser (the writer gets a fresh JSON builder), e-mail
// queues the report file as an attachment, archive keeps the file and tells
// the requester at once, download leaves the file for the web layer.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_base64.h"
#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_result.h"
#include "settings/mg_cfg_node.h"
#include "reports/mg_output.h"

namespace {

std::atomic<EmailSendFn> g_emailSender{nullptr};

// The completion callback's code for a delivery status.
constexpr int kCallbackDelivered = 1;
constexpr int kCallbackFailed = 2;

std::string ChildText(CfgNode* node, const char* name) {
    std::string value;
    node->GetChildValue(value, name, "");
    return value;
}

void DeliveryDone(void* context, int status) {
    ActionCompleteCallBack(static_cast<ReportDelivery*>(context), status);
}

// Queues the e-mail of `delivery`; false when nothing was queued (no
// context, no recipient, no sender, no memory, or the queue refused it):
// the caller then reports the failure itself.
bool QueueEmail(ReportDelivery* delivery, const cArchive* archive) {
    CfgNode* node = static_cast<CfgNode*>(delivery->context);
    const EmailSendFn sender = g_emailSender.load();
    if (!node || !sender) return false;
    node->LockTree();
    const std::string to = ChildText(node, "to");
    const std::string cc = ChildText(node, "cc");
    const std::string bcc = ChildText(node, "bcc");
    std::string subject = ChildText(node, "subject");
    // The subject comes from the report's settings and becomes a header
    // line: a line end in it would end the header.
    std::erase_if(subject, [](char c) { return c == '\r' || c == '\n'; });
    const std::string body = ChildText(node, "body");
    node->UnlockTree();
    if (to.empty() && cc.empty() && bcc.empty()) return false;
    const std::string message = BuildEmailMessage(subject.c_str(), body.c_str());
    if (message.empty()) return false;
    const char* name = archive ? archive->fileLabel.c_str() : "";
    return sender(to.c_str(), cc.c_str(), bcc.c_str(), message.c_str(), false,
                  delivery->filePath, name, DeliveryDone, delivery) == 0;
}

}  // namespace

void Output_SetEmailSender(EmailSendFn sender) { g_emailSender.store(sender); }

std::string BuildEmailMessage(const char* subject, const char* body) {
    try {
        std::string message = "Subject: ";
        if (subject && *subject) {
            char* encoded = Base64Encode(subject, strlen(subject));
            if (!encoded) return std::string();
            message += "=?utf-8?B?";
            message += encoded;
            message += "?=";
            free(encoded);
        }
        message += "\n\n";
        message += body ? body : "";
        message += "\n\n";
        return message;
    } catch (const std::bad_alloc&) {
        return std::string();
    }
}

void ActionCompleteCallBack(ReportDelivery* delivery, int status) {
    if (!delivery) return;
    // An e-mailed report's file was only the attachment. It goes before the
    // requester hears the outcome, so whoever sees the run ended (a
    // schedule's "completed" or "failed") finds nothing left behind.
    if (delivery->action == RA_EMAIL && delivery->filePath && remove(delivery->filePath) != 0 &&
        errno != ENOENT)
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Delete temp file %s FAILED", delivery->filePath);
    if (delivery->callback)
        delivery->callback(&delivery->context,
                           status == 0 ? kCallbackDelivered : kCallbackFailed);
    free(delivery->filePath);
    delete delivery;
}

int cOutput::Finalize(ReportData* report) {
    int result = RC_SUCCESS;
    if (report->action == RA_SCREEN) {
        // The text stays for the browser; a later paging run starts a new
        // document in a fresh builder.
        delete m_pBuilder;
        m_pResult = &report->resultText;
        m_pBuilder = new (std::nothrow) JSONBuilder(m_pResult);
        if (!m_pBuilder) result = RC_OUT_OF_MEMORY;
    } else if (report->action == RA_EMAIL || report->action == RA_ARCHIVE) {
        ReportDelivery* delivery = new (std::nothrow) ReportDelivery();
        if (!delivery) {
            if (report->completionCallback)
                report->completionCallback(&report->completionContext, kCallbackFailed);
            result = RC_OUT_OF_MEMORY;
        } else {
            delivery->action = int32_t(report->action);
            delivery->callback = report->completionCallback;
            delivery->context = report->completionContext;
            if (m_pArchive && !(delivery->filePath = strdup(m_pArchive->directoryPath.c_str()))) {
                ActionCompleteCallBack(delivery, RC_OUT_OF_MEMORY);
                result = RC_OUT_OF_MEMORY;
            } else if (m_bFileFailed) {
                // The writer removed what it could not finish: neither sent
                // nor kept, and the requester learns of the failure.
                ActionCompleteCallBack(delivery, RC_OPEN_FAILED);
                result = RC_OUT_OF_MEMORY;
            } else if (report->action == RA_EMAIL) {
                // Whatever keeps the message from the queue is told to the
                // requester now, and the attachment goes.
                if (!QueueEmail(delivery, m_pArchive)) {
                    ActionCompleteCallBack(delivery, kOutputNoTarget);
                    result = RC_OUT_OF_MEMORY;
                }
            } else {
                ActionCompleteCallBack(delivery, RC_SUCCESS);
            }
        }
    } else {
        JOURNAL(JL_DEB, JS_WARN, JC_REPOR, "cOutput::Finalize unexpected action %d",
                int(report->action));
    }
    // Handed on or not used: freeing the slot must not call it again.
    report->completionCallback = nullptr;
    if (result == RC_SUCCESS)
        JOURNAL(JL_DEB, JS_WARN, JC_REPOR, "cOutput::Finalize success reportid: %u",
                report->reportId);
    else
        JOURNAL(JL_DEB, JS_WARN, JC_REPOR, "cOutput::Finalize error reportid: %u",
                report->reportId);
    return result;
}
