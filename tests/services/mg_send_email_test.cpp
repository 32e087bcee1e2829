// SendEmail and the e-mail thread: what is refused before anything is sent,
// mail sent at once, the queue drained in order (also what was queued
// before the thread ran or together with its stop), failures journalled and
// passed over. Then against a real SMTP server (python3-aiosmtpd): three
// mails through the queue read back by Python's email package, with
// STARTTLS before AUTH; no credentials without TLS; a certificate that
// does not verify.
#include "services/mg_send_email.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_password.h"
#include "core/mg_result.h"
#include "core/mg_xplat.h"
#include "services/mg_smtp.h"
#include "services/mg_smtp_socket.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"
#include "support/smtp_script_server.h"
#include "support/smtp_sink.h"
#include "support/wait_for.h"

namespace {

constexpr int kWaitMs = 20000;

// Results handed to done callbacks, in the order they came.
std::mutex g_lock;
std::vector<int> g_results;
void Record(void* context, int result) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_results.push_back(result * 100 + int(reinterpret_cast<intptr_t>(context)));
}
std::vector<int> Results() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_results;
}

// A server that accepts every mail but those whose text holds "refuse me".
std::string Accepting(const std::string& event, int) {
    if (event.empty()) return "220 ready\r\n";
    if (event.rfind("DATA:", 0) == 0)
        return event.find("refuse me") != std::string::npos ? "554 refused\r\n" : "250 queued\r\n";
    if (event == "DATA") return "354 go\r\n";
    if (event == "QUIT") return "221 bye\r\n";
    return "250 ok\r\n";
}

// The e-mail thread, told to stop before its first look at the queue.
class StoppedAtStart : public EmailThread {
protected:
    bool Run_Init() override {
        RequestStop();
        return EmailThread::Run_Init();
    }
};

class SendEmailTest : public ::testing::Test {
protected:
    void SetUp() override {
        MgxSocket_StartupNetworking();
        Socket::SetTimeoutsForTest(5000, 5000);
        ASSERT_TRUE(EmailThread::ClassInit());
        settings.Settings()->SetChildValue("preferences.smtp_server.from", "vmtally@example.com");
        settings.Settings()->SetChildValue("preferences.smtp_server.primary.username", "");
        settings.Settings()->SetChildValue("preferences.smtp_server.primary.password", "");
        std::lock_guard<std::mutex> hold(g_lock);
        g_results.clear();
    }
    void TearDown() override {
        EmailThread::ClassFini();
        Socket::SetTimeoutsForTest(0, 0);
    }
    void UseServer(const std::string& host) {
        settings.Settings()->SetChildValue("preferences.smtp_server.primary.hostname", host.c_str());
    }
    // Queues a mail with `text` whose done callback records `tag`.
    int Queue(const std::string& text, intptr_t tag, const char* path = nullptr,
              const char* name = nullptr, const char* to = "a@example.com") {
        return SendEmail(to, nullptr, nullptr, text.c_str(), false, path, name, &Record,
                         reinterpret_cast<void*>(tag), nullptr, nullptr, nullptr, nullptr);
    }
    // Starts `thread`, stops it and waits until it ended.
    static void RunAndStop(EmailThread* thread) {
        ASSERT_TRUE(Thread::CreateAndStart(thread));
        EXPECT_TRUE(Thread::StopAndDelete(thread));
        thread->Release();
    }
    static std::string Host(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

    SettingsRoot settings;
    JournalCapture journal;
};

TEST_F(SendEmailTest, RefusedBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        const char* to;
        const char* sender;
        const char* attachmentName;
        bool hostNode;
        int expected;
    };
    const Case kCases[] = {
        {"no host setting, no host", "a@example.com", nullptr, nullptr, false, RC_INVALID_SETTING},
        {"no recipient", "", nullptr, nullptr, true, RC_FAILURE},
        {"header in to", "a@example.com\r\nBcc: evil@example.net", nullptr, nullptr, true,
         RC_INVALID_ARGUMENT},
        {"tab in to", "a@example.com\tb@example.com", nullptr, nullptr, true, RC_INVALID_ARGUMENT},
        {"line break in the sender", "a@example.com", "s@example.com\nX: 1", nullptr, true,
         RC_INVALID_ARGUMENT},
        {"header in attachment name", "a@example.com", nullptr, "r.pdf\r\nContent-Type: text/html",
         true, RC_INVALID_ARGUMENT},
        {"DEL in attachment name", "a@example.com", nullptr, "r\x7f.pdf", true, RC_INVALID_ARGUMENT},
    };
    ScriptedSmtpServer server(Accepting);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        CfgNode* smtp = settings.Settings()->FindPath("preferences.smtp_server", true);
        if (c.hostNode) {
            UseServer(Host(server.Port()));
        } else {
            delete smtp->FindPath("primary.hostname", false);
        }
        for (bool now : {false, true}) {
            EXPECT_EQ(SendEmail(c.to, nullptr, nullptr, "text", now, nullptr, c.attachmentName,
                                &Record, nullptr, c.sender, nullptr, nullptr, nullptr),
                      c.expected);
        }
    }
    // Nothing was queued: a thread run now sends nothing.
    RunAndStop(new EmailThread);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_TRUE(Results().empty());
}

TEST_F(SendEmailTest, SentAtOnceOnTheCallersThread) {
    ScriptedSmtpServer server(Accepting);
    UseServer(Host(server.Port()));
    EXPECT_EQ(SendEmail("a@example.com", nullptr, nullptr, "ok", true, nullptr, nullptr, &Record,
                        reinterpret_cast<void*>(1), nullptr, nullptr, nullptr, nullptr),
              RC_SUCCESS);
    EXPECT_EQ(Results(), std::vector<int>{1});
    EXPECT_EQ(SendEmail("a@example.com", nullptr, nullptr, "refuse me", true, nullptr, nullptr,
                        &Record, reinterpret_cast<void*>(2), nullptr, nullptr, nullptr, nullptr),
              RC_FAILURE);
    EXPECT_EQ(Results(), (std::vector<int>{1, 102}));
}

// Mail queued before the thread first looks at the queue, with the stop
// already requested, is all sent, in order; a refused one is journalled
// and the next one still goes.
TEST_F(SendEmailTest, QueueDrainsInOrderBeforeTheThreadStops) {
    ScriptedSmtpServer server(Accepting);
    UseServer(Host(server.Port()));
    for (intptr_t i = 1; i <= 5; ++i)
        ASSERT_EQ(Queue(i == 3 ? "refuse me" : "mail " + std::to_string(i), i), RC_SUCCESS);
    EXPECT_EQ(server.Connections(), 0);  // queued, not sent
    RunAndStop(new StoppedAtStart);
    EXPECT_EQ(Results(), (std::vector<int>{1, 2, 103, 4, 5}));
    std::vector<std::string> texts;
    for (const std::string& e : server.Events())
        if (e.rfind("DATA:", 0) == 0) texts.push_back(e.substr(e.rfind("\r\n\r\n", e.size() - 5) + 4));
    EXPECT_EQ(texts, (std::vector<std::string>{"mail 1\r\n\r\n", "mail 2\r\n\r\n", "refuse me\r\n\r\n",
                                               "mail 4\r\n\r\n", "mail 5\r\n\r\n"}));
    EXPECT_EQ(server.Connections(), 5);
    EXPECT_EQ(journal.Count("Sending email failed 1"), 1);
}

// Mail queued while the thread runs is sent without a stop; mail queued
// together with the stop request is sent before the thread ends.
TEST_F(SendEmailTest, RunningThreadSendsAsMailArrives) {
    ScriptedSmtpServer server(Accepting);
    UseServer(Host(server.Port()));
    EmailThread* thread = new EmailThread;
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    ASSERT_EQ(Queue("first", 1), RC_SUCCESS);
    EXPECT_TRUE(WaitFor([] { return Results().size() == 1; }, kWaitMs));
    for (intptr_t i = 2; i <= 4; ++i) ASSERT_EQ(Queue("more", i), RC_SUCCESS);
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    thread->Release();
    EXPECT_EQ(Results(), (std::vector<int>{1, 2, 3, 4}));
}

// Class set-up twice, or taken down twice, is journalled and harmless;
// mail that no thread took is freed unsent at take-down, its requester told
// it failed, and outside the set-up nothing can be queued.
TEST_F(SendEmailTest, ClassSetUpAndMailLeftAtTakeDown) {
    EXPECT_TRUE(EmailThread::ClassInit());
    EXPECT_EQ(journal.Count("'sm_bClassInitDone' is already true"), 1);
    UseServer("127.0.0.1:1");
    ASSERT_EQ(Queue("never sent", 1), RC_SUCCESS);
    EmailThread::ClassFini();
    EXPECT_EQ(journal.Count("1 email(s) queued after the email thread stopped were not sent"), 1);
    EXPECT_EQ(Results(), std::vector<int>{101});
    EXPECT_EQ(Queue("too late", 2), RC_NOT_INITIALISED);
    EmailThread::ClassFini();
    EXPECT_EQ(journal.Count("'sm_bClassInitDone' is already false"), 1);
    ASSERT_TRUE(EmailThread::ClassInit());  // for TearDown
}

// Once the thread has ended nothing would send queued mail: the queue
// refuses it (the requester keeps its context and is not called) until a
// thread runs again, which takes mail as before.
TEST_F(SendEmailTest, QueueRefusesMailAfterTheThreadEnded) {
    ScriptedSmtpServer server(Accepting);
    UseServer(Host(server.Port()));
    RunAndStop(new EmailThread);
    EXPECT_EQ(Queue("too late", 1), RC_WRONG_STATE);
    EXPECT_EQ(journal.Count("Email not queued: the email thread has stopped"), 1);
    EmailThread* thread = new EmailThread;
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    ASSERT_TRUE(WaitFor([&] { return Queue("in time", 2) == RC_SUCCESS; }, kWaitMs));
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    thread->Release();
    EXPECT_EQ(Results(), std::vector<int>{2});
    EXPECT_EQ(server.Connections(), 1);
}

// Three mails through the queue to a real server that offers STARTTLS:
// credentials only after TLS, every mail complete and in order.
TEST_F(SendEmailTest, RealServerWithStartTls) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Start("ann", "secret", true)) << sink.Error();
    TempDir dir;
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < 3000; ++i) pdf += char(i * 7 % 256);
    WriteFile(dir.file("report.pdf"), pdf);
    const std::string csv = "host,requests\n.\n..hidden,2\nlast,3\n";
    WriteFile(dir.file("report.csv"), csv);
    char* password = EncodePassword("secret");
    UseServer(sink.HostName());
    settings.Settings()->SetChildValue("preferences.smtp_server.primary.username", "ann");
    settings.Settings()->SetChildValue("preferences.smtp_server.primary.password", password);
    settings.Settings()->SetChildValue("preferences.smtp_server.ca_file", sink.CaFile().c_str());
    free(password);

    const std::string plain = "Subject: =?utf-8?B?" "Q2Fmw6kgcmVwb3J0" "?=\n\nline one\n.\n..two\n.\n";
    ASSERT_EQ(Queue("Subject: pdf\n\nthe PDF\n", 1, dir.file("report.pdf").c_str(), "Report \"1\".pdf"),
              RC_SUCCESS);
    ASSERT_EQ(Queue("Subject: csv\n\nthe CSV\n", 2, dir.file("report.csv").c_str(), "report.csv"),
              RC_SUCCESS);
    ASSERT_EQ(Queue(plain, 3), RC_SUCCESS);
    RunAndStop(new EmailThread);
    EXPECT_EQ(Results(), (std::vector<int>{1, 2, 3})) << journal.All();

    const std::vector<SinkMessage> mails = sink.WaitForMessages(3, kWaitMs);
    ASSERT_EQ(mails.size(), 3u);
    std::set<std::string> ids;
    for (const SinkMessage& m : mails) {
        EXPECT_EQ(m.fields.at("crlf_only"), "1") << m.raw;
        EXPECT_EQ(m.fields.at("tls"), "1");
        EXPECT_EQ(m.fields.at("authenticated"), "1");
        EXPECT_EQ(m.fields.at("defects"), "0") << m.raw;
        EXPECT_EQ(m.fields.at("mail_from"), "vmtally@example.com");
        EXPECT_EQ(m.fields.at("rcpt_tos"), "a@example.com");
        ids.insert(m.fields.at("message_id"));
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(mails[0].fields.at("subject"), "pdf");
    ASSERT_EQ(mails[0].parts.size(), 2u);
    EXPECT_EQ(mails[0].parts[0].type, "text/html");
    EXPECT_EQ(mails[0].parts[0].charset, "utf-8");
    EXPECT_EQ(mails[0].parts[1].type, "application/pdf");
    EXPECT_EQ(mails[0].parts[1].filename, "Report \"1\".pdf");
    EXPECT_TRUE(mails[0].parts[1].bytes == pdf);
    EXPECT_EQ(mails[1].fields.at("subject"), "csv");
    ASSERT_EQ(mails[1].parts.size(), 2u);
    EXPECT_EQ(mails[1].parts[1].type, "application/csv");
    EXPECT_EQ(mails[1].parts[1].bytes, "host,requests\r\n.\r\n..hidden,2\r\nlast,3\r\n");
    EXPECT_EQ(mails[2].fields.at("subject"), "Caf\xc3\xa9 report");
    ASSERT_EQ(mails[2].parts.size(), 1u);
    EXPECT_EQ(mails[2].parts[0].bytes, "\r\nline one\r\n.\r\n..two\r\n.\r\n\r\n\r\n");
    // Each mail authenticated once, always under TLS.
    EXPECT_EQ(sink.AuthLog(), "AUTH PLAIN tls=1 ok=1\nAUTH PLAIN tls=1 ok=1\nAUTH PLAIN tls=1 ok=1\n");
}

// A server without STARTTLS gets no credentials unless plain AUTH is
// allowed; a certificate that does not verify ends the mail before AUTH.
TEST_F(SendEmailTest, CredentialsNeverInTheClearByDefault) {
    char* password = EncodePassword("secret");
    settings.Settings()->SetChildValue("preferences.smtp_server.primary.username", "ann");
    settings.Settings()->SetChildValue("preferences.smtp_server.primary.password", password);
    free(password);
    struct Case {
        const char* what;
        bool tls;
        const char* caFile;  // "sink": the sink's CA
        const char* allowPlain;
        int result;
        const char* authLog;
        const char* journalled;
    };
    const Case kCases[] = {
        {"no STARTTLS, plain AUTH not allowed", false, "", "false", RC_SUCCESS, "",
         "Email: credentials for '127.0.0.1' not sent: the server offers no STARTTLS and "
         "preferences.smtp_server.allow_plain_auth is not \"true\""},
        {"no STARTTLS, plain AUTH allowed", false, "", "true", RC_SUCCESS, "AUTH PLAIN tls=0 ok=1\n",
         "Email: sending credentials to '127.0.0.1' without TLS "
         "(preferences.smtp_server.allow_plain_auth is \"true\")"},
        {"certificate from an unknown CA", true, "", "true", RC_FAILURE, "",
         "Email: certificate of '127.0.0.1' refused (unable to get local issuer certificate)"},
        {"CA file missing", true, "/nonexistent/ca.pem", "true", RC_FAILURE, "",
         "Email: CA certificates '/nonexistent/ca.pem' could not be loaded"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        journal.Clear();
        SmtpSink sink;
        ASSERT_TRUE(sink.Start("ann", "secret", c.tls)) << sink.Error();
        UseServer(sink.HostName());
        settings.Settings()->SetChildValue("preferences.smtp_server.ca_file", c.caFile);
        settings.Settings()->SetChildValue("preferences.smtp_server.allow_plain_auth", c.allowPlain);
        EXPECT_EQ(SendEmail("a@example.com", nullptr, nullptr, "text", true, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr),
                  c.result);
        EXPECT_EQ(sink.WaitForMessages(c.result == RC_SUCCESS ? 1 : 0, kWaitMs).size(),
                  c.result == RC_SUCCESS ? 1u : 0u);
        EXPECT_EQ(sink.AuthLog(), c.authLog);
        EXPECT_TRUE(journal.Has(c.journalled)) << journal.All();
    }
}

}  // namespace
