// Alert e-mails: composed with the shipped language strings (the figures of
// a disk alert, a "%" in the host name, language lines that do not fit the
// figures, a text cut at its size), then through the real mail path to a
// real SMTP server (python3-aiosmtpd): a disk hard limit mails once, a
// database memory alert mails only as physical memory, and the test e-mail
// with its result words in the volatile tree.
#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "core/mg_build_info.h"
#include "core/mg_memcallback.h"
#include "services/alert_test_support.h"
#include "services/mg_alert_email.h"
#include "services/mg_smtp.h"
#include "services/mg_smtp_socket.h"
#include "support/smtp_sink.h"
#include "support/wait_for.h"

using namespace alert_test;

namespace {

constexpr int kWaitMs = 20000;
constexpr char kHostName[] = "mail%shost%n";

// The host name holds printf conversions; it resolves (as localhost does).
int FakeHostName(char* name, size_t size) {
    snprintf(name, size, "%s", kHostName);
    return 0;
}
int ResolveAsLocalhost(const char*, const char* service, const struct addrinfo* hints,
                       struct addrinfo** result) {
    return getaddrinfo("localhost", service, hints, result);
}
const HostInfoSource kHostSource = {&FakeHostName, &ResolveAsLocalhost, &freeaddrinfo,
                                    &getifaddrs, &freeifaddrs};

class AlertEmailTest : public AlertFixture {
protected:
    void SetUp() override {
        AlertFixture::SetUp();
        SetHostInfoSourceForTest(&kHostSource);
    }
    void TearDown() override {
        SetHostInfoSourceForTest(nullptr);
        AlertFixture::TearDown();
    }
    AlertEvent DiskHardRaise() {
        AlertEvent e{};
        e.kind = AEK_TRIGGER;
        e.type = ART_DISK_STORAGE;
        e.severity = ASV_HARD;
        e.action = AAC_RAISE;
        e.format = ADF_PERCENT;
        e.threshold = 90 * kGB;
        e.current = 91 * kGB;
        e.total = 100 * kGB;
        return e;
    }
};

// Mail through a real SMTP server: the e-mail thread runs, the SMTP
// settings name the sink, the alert recipients are stored and reloaded.
class AlertMailTest : public AlertEmailTest {
protected:
    void SetUp() override {
        AlertEmailTest::SetUp();
        MgxSocket_StartupNetworking();
        Socket::SetTimeoutsForTest(5000, 5000);
        ASSERT_TRUE(sink.Start("ann", "secret", false)) << sink.Error();
        CfgNode* s = root.Settings();
        s->SetChildValue("preferences.smtp_server.primary.hostname", sink.HostName().c_str());
        s->SetChildValue("preferences.smtp_server.from", "vmtally@example.com");
        s->SetChildValue("preferences.smtp_server.primary.username", "");
        s->SetChildValue("preferences.smtp_server.primary.password", "");
        // Stored settings are read back only when both of their nodes exist.
        AlertSettings_Save();
        s->SetChildValue("preferences.alert_settings.email.recipients.to", "admin@example.com");
        ASSERT_TRUE(EmailThread::ClassInit());
        thread = new EmailThread;
        ASSERT_TRUE(Thread::CreateAndStart(thread));
        AlertSettings_Reload();
    }
    void TearDown() override {
        if (thread) {
            EXPECT_TRUE(Thread::StopAndDelete(thread));
            thread->Release();
        }
        EmailThread::ClassFini();
        Socket::SetTimeoutsForTest(0, 0);
        AlertEmailTest::TearDown();
    }
    void Cycle() {
        AlertEventProcessor::ReceiveAlertEvent();
        while (AlertEventProcessor::ProcessAlertEvent()) {
        }
    }
    std::string TestState(const char* child) {
        std::string value;
        root.Volatile()->GetChildValue(value, (std::string(kAlertTestPath) + "." + child).c_str(),
                                       "");
        return value;
    }
    // Runs one test e-mail command for `to` and `cc`; the result word.
    std::string RunTest(const char* to, const char* cc = "") {
        CfgNode* node = new CfgNode("test_email_alerts_recipients", "");
        node->AddNode("to", to);
        node->AddNode("cc", cc);
        node->AddNode("bc", "");
        EXPECT_TRUE(QueueAlertCommand_TestEmail(node));
        Cycle();
        return TestState("result");
    }

    SmtpSink sink;
    EmailThread* thread = nullptr;
};

}  // namespace

TEST_F(AlertEmailTest, DiskHardLimitTextWithItsFiguresAndALiteralPercentHost) {
    char mail[kAlertEmailSize];
    const std::string text = ComposeMemoryAlertEmail(mail, sizeof mail, DiskHardRaise());
    EXPECT_EQ(text.rfind("Subject: Disk storage: hard limit\nImportance: High\n\n"
                         "Host name: mail%shost%n\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\n\nDisk storage hard limit: 90% (90.0 GiB).\n"
                        "Current usage: 91% (91.0 GiB of 100.0 GiB).\n"
                        "While a hard limit is raised, all log sources are unloaded and none can "
                        "be loaded.\n\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string(GetWindowsVersion()) + "\n"), std::string::npos);
    EXPECT_NE(text.find("http://mail%shost%n:"), std::string::npos) << text;
}

// A language line whose conversions do not fit the figures is never used
// as a format: the memory alert mails "[unknown format]".
TEST_F(AlertEmailTest, LanguageLinesThatDoNotFitTheFiguresCountAsMissing) {
    const char* kLine = "server.alerts.hard_limit.disk_storage.1";
    for (const char* bad : {"Usage %s", "Usage %d %d", "Usage %.1f %.1f %.1f %.1f %.1f %.1f",
                            "Usage %n", "Usage %"}) {
        SCOPED_TRACE(bad);
        language.overrides[kLine] = bad;
        char mail[kAlertEmailSize];
        EXPECT_STREQ(ComposeMemoryAlertEmail(mail, sizeof mail, DiskHardRaise()),
                     "[unknown format]");
    }
    language.overrides.erase(kLine);
    language.overrides["server.alerts.hard_limit.disk_storage.2"] = "";
    char mail[kAlertEmailSize];
    EXPECT_STRNE(ComposeMemoryAlertEmail(mail, sizeof mail, DiskHardRaise()), "[unknown format]");

    // Descriptor figures are unsigned: a line that asks for a double does
    // not fit them.
    language.overrides["server.alerts.soft_limit.file_descriptors.0"] = "%f";
    char out[kAlertEmailSize] = "journal text";
    EXPECT_EQ(ComposeAlertEmail(out, sizeof out, ART_FILE_DESCRIPTORS, ASV_SOFT, 2,
                                AlertMailArguments::Unsigned({1, 2, 3, 4, 5})),
              2);
    EXPECT_STREQ(out, "journal text");
}

// A text longer than its 2047 characters is cut before it is formatted;
// a cut through "%%" or a conversion leaves no half of it behind.
TEST_F(AlertEmailTest, LongTextIsCutBeforeFormatting) {
    for (size_t pad = 0; pad < 4; ++pad) {
        SCOPED_TRACE(pad);
        language.overrides["server.alerts.hard_limit.disk_storage.0"] =
            std::string(1900 + pad, 'x') + std::string(400, '%') + "%.0f";
        char mail[kAlertEmailSize];
        const std::string text = ComposeMemoryAlertEmail(mail, sizeof mail, DiskHardRaise());
        EXPECT_NE(text, "[unknown format]");
        EXPECT_LE(text.size(), kAlertEmailSize - 1);
    }
}

TEST_F(AlertMailTest, DiskHardLimitMailsOnceThroughTheMailPath) {
    DiskUsedPercent(91);
    Cycle();
    Advance(30);
    Cycle();  // still raised
    Advance(30);
    DiskUsedPercent(10);
    Cycle();  // cleared: not mailed by default
    // A mark queued after them: once it is in, nothing else is on its way.
    EXPECT_EQ(SendAlertMessage("Subject: mark\n\nmark\n"), 0);
    const std::vector<SinkMessage> mails = sink.WaitForMessages(2, kWaitMs);
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].fields.at("subject"), "mark");
    EXPECT_EQ(mails[0].fields.at("subject"), "Disk storage: hard limit");
    EXPECT_EQ(mails[0].fields.at("rcpt_tos"), "admin@example.com");
    ASSERT_FALSE(mails[0].parts.empty());
    const std::string& body = mails[0].parts[0].bytes;
    EXPECT_NE(body.find("Disk storage hard limit: 90% (90.0 GiB)."), std::string::npos) << body;
    EXPECT_NE(body.find("Current usage: 91% (91.0 GiB of 100.0 GiB)."), std::string::npos) << body;
    EXPECT_NE(body.find("Host name: mail%shost%n"), std::string::npos) << body;
}

TEST_F(AlertMailTest, DatabaseMemoryIsMailedOnlyAsPhysicalMemory) {
    Cycle();
    AlertMemoryLimitCallback(nullptr, MEK_HARD_LIMIT, 1);
    Cycle();
    // A mark queued after the alert: once it is in, nothing else is on its
    // way.
    EXPECT_EQ(SendAlertMessage("Subject: mark\n\nmark\n"), 0);
    const std::vector<SinkMessage> mails = sink.WaitForMessages(2, kWaitMs);
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].fields.at("subject"), "Physical memory: hard limit");
    EXPECT_EQ(mails[1].fields.at("subject"), "mark");
    SetMemoryLimitCallback(nullptr, nullptr, 0, 0, 0, 0);
}

TEST_F(AlertMailTest, TestEmailResultWords) {
    EXPECT_EQ(RunTest("admin@example.com"), kAlertTestSendSucceeded);
    int64_t start = 0, stop = 0;
    EXPECT_TRUE(root.Volatile()->GetChildValue_time_Formatted(
        start, (std::string(kAlertTestPath) + ".start_time").c_str(), 0));
    EXPECT_TRUE(root.Volatile()->GetChildValue_time_Formatted(
        stop, (std::string(kAlertTestPath) + ".stop_time").c_str(), 0));
    EXPECT_EQ(start, kStart);
    EXPECT_EQ(stop, kStart);
    std::vector<SinkMessage> mails = sink.WaitForMessages(1, kWaitMs);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].fields.at("subject"), "Test of the alert e-mail settings");
    const std::string& body = mails[0].parts.at(0).bytes;
    EXPECT_NE(body.find("Hard limit notifications are enabled."), std::string::npos) << body;
    EXPECT_NE(body.find("Disk storage\r\n\tHard limit: 90.0% (90.00 GiB)\r\n\tSoft limit: 80.0% "
                        "(80.00 GiB)\r\n\tCurrent usage: 60.0% (60.00 GiB of 100.00 GiB)"),
              std::string::npos)
        << body;

    // Addresses that would add commands or recipients: nothing is sent.
    EXPECT_EQ(RunTest("admin@example.com\r\nRCPT TO:<evil@example.net>"), kAlertTestSendFailed);
    EXPECT_TRUE(journal.Has("Refused to send the test alert e-mail"));
    EXPECT_EQ(RunTest("<evil@example.net>"), kAlertTestSendFailed);
    // Only a cc: sent to it alone, not to the stored recipients.
    EXPECT_EQ(RunTest("", "cc@example.com"), kAlertTestSendSucceeded);
    mails = sink.WaitForMessages(2, kWaitMs);
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1].fields.at("rcpt_tos"), "cc@example.com");

    EXPECT_EQ(RunTest(""), kAlertTestNoRecipients);
    root.Settings()->SetChildValue("preferences.smtp_server.from", "");
    EXPECT_EQ(RunTest("admin@example.com"), kAlertTestNoFromAddress);
    root.Settings()->SetChildValue("preferences.smtp_server.primary.hostname", "");
    EXPECT_EQ(RunTest("admin@example.com"), kAlertTestNoHostname);
    EXPECT_EQ(sink.WaitForMessages(2, kWaitMs).size(), 2u);
}
