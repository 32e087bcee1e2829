// A report delivered by e-mail reaches the outbox with its encoded subject
// and attachment; once the send attempt ends the requester learns the
// outcome and the attachment is gone.
#include "services/mg_send_email.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/mg_result.h"
#include "reports/archive_test_support.h"
#include "settings/mg_cfg_node.h"
#include "support/temp_dir.h"

namespace {

std::vector<int> g_codes;
void Completed(void**, int code) { g_codes.push_back(code); }

TEST(SendEmailTest, ReportDeliveryGoesThroughTheOutbox) {
    Services_RegisterReportEmail();
    ArchiveRoots roots;  // the writer's archive is set up at Init
    TempDir dir;
    for (int sendResult : {0, 7}) {
        g_codes.clear();
        const std::string file = dir.path() + "/r.pdf";
        std::ofstream(file) << "%PDF";
        CfgNode email("email", "");
        email.SetChildValue("to", "a@example.com");
        email.SetChildValue("subject", "Weekly");
        email.SetChildValue("body", "See attached");
        auto report = std::make_unique<ReportData>();
        report->action = RA_EMAIL;
        report->format = RF_PDF;
        strcpy(report->userName, "u1");
        report->completionCallback = Completed;
        report->completionContext = &email;
        cPDFoutput writer;
        ASSERT_EQ(writer.Init(report.get()), 0);
        writer.Archive()->directoryPath = file;
        writer.Archive()->fileLabel = "r.pdf";
        ASSERT_EQ(writer.Finalize(report.get()), 0);

        std::vector<QueuedEmail> queued = TakeQueuedEmails();
        ASSERT_EQ(queued.size(), 1u);
        EXPECT_EQ(queued[0].to, "a@example.com");
        EXPECT_EQ(queued[0].message, "Subject: =?utf-8?B?V2Vla2x5?=\n\nSee attached\n\n");
        EXPECT_EQ(queued[0].attachmentPath, file);
        EXPECT_EQ(queued[0].attachmentName, "r.pdf");
        EXPECT_FALSE(queued[0].sendNow);
        EXPECT_TRUE(std::filesystem::exists(file));
        queued[0].done(queued[0].context, sendResult);
        EXPECT_EQ(g_codes, std::vector<int>{sendResult == 0 ? 1 : 2});
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    Output_SetEmailSender(nullptr);
}

// A recipient list or attachment name with a line break (or any other
// control character) would add a header or a recipient to the message: the
// e-mail is refused, nothing is queued and the caller keeps its callback.
TEST(SendEmailTest, ControlCharactersInRecipientsOrAttachmentNameAreRefused) {
    struct Case {
        const char* what;
        const char* to;
        const char* cc;
        const char* bcc;
        const char* attachmentName;
        int expected;
    };
    const Case kCases[] = {
        {"plain", "a@example.com, b@example.com", "", "", "Web traffic_1.pdf", RC_SUCCESS},
        {"eight-bit name", "a@example.com", "", "", "Caf\xc3\xa9_1.pdf", RC_SUCCESS},
        {"header in to", "a@example.com\r\nBcc: evil@example.net", "", "", "r.pdf",
         RC_INVALID_ARGUMENT},
        {"recipient in cc", "a@example.com", "b@example.com\nevil@example.net", "", "r.pdf",
         RC_INVALID_ARGUMENT},
        {"bare CR in bcc", "a@example.com", "", "c@example.com\r", "r.pdf", RC_INVALID_ARGUMENT},
        {"header in attachment name", "a@example.com", "", "",
         "r.pdf\r\nContent-Type: text/html", RC_INVALID_ARGUMENT},
        {"tab in to", "a@example.com\tb@example.com", "", "", "r.pdf", RC_INVALID_ARGUMENT},
        {"DEL in attachment name", "a@example.com", "", "", "r\x7f.pdf", RC_INVALID_ARGUMENT},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        g_codes.clear();
        const std::string message = BuildEmailMessage("Weekly", "See attached");
        EXPECT_EQ(SendEmail(c.to, c.cc, c.bcc, message.c_str(), false, "/nonexistent/r.pdf",
                            c.attachmentName, [](void*, int code) { g_codes.push_back(code); },
                            nullptr),
                  c.expected);
        std::vector<QueuedEmail> queued = TakeQueuedEmails();
        ASSERT_EQ(queued.size(), c.expected == RC_SUCCESS ? 1u : 0u);
        if (!queued.empty()) {
            EXPECT_EQ(queued[0].to, c.to);
            EXPECT_EQ(queued[0].attachmentName, c.attachmentName);
        }
        EXPECT_TRUE(g_codes.empty());
    }
}

}  // namespace
