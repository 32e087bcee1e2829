// A report delivered by e-mail, end to end: a CSV summary over a fixture
// database run by the report engine, handed to the real e-mail thread and
// received by a real SMTP server (python3-aiosmtpd). Its UTF-8 subject
// and its CSV arrive, the requester learns it was delivered, and the
// temporary file is gone, also when the thread is stopped right after the
// report queued its mail, or before the report ended. The UTF-8 of the
// mail's HTML part travels 7-bit clean, quoted-printable.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/mg_xplat.h"
#include "reports/summary_test_support.h"
#include "services/mg_smtp.h"
#include "support/smtp_sink.h"

namespace {

namespace fs = std::filesystem;

std::mutex g_lock;
std::vector<int> g_codes;
void Completed(void**, int code) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_codes.push_back(code);
}
std::vector<int> Codes() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_codes;
}

class ReportEmail : public SummaryData {
protected:
    void SetUp() override {
        MgxSocket_StartupNetworking();
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_codes.clear();
        }
        SummaryData::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(EmailThread::ClassInit());
        ASSERT_TRUE(sink.Start("ann", "secret", false)) << sink.Error();
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        CfgNode* settings = CfgTree::sm_settingsTree;
        settings->SetChildValue("preferences.smtp_server.primary.hostname", sink.HostName().c_str());
        settings->SetChildValue("preferences.smtp_server.primary.username", "");
        settings->SetChildValue("preferences.smtp_server.primary.password", "");
        settings->SetChildValue("preferences.smtp_server.from", "vmtally@example.com");
    }
    void TearDown() override {
        EmailThread::ClassFini();
        SummaryData::TearDown();
    }

    // Runs a CSV summary of the day's hosts, e-mailed with `email`'s
    // settings, to its end.
    void RunEmailedReport(CfgNode* email) {
        std::unique_ptr<CfgNode> definition = Definition("1_level_summary", {"cs_host"});
        definition->AddNode("first_level_rows", "1000");
        std::unique_ptr<CfgNode> filter = Filter(kDay0, kDay0 + 86400 - 3600);
        ReportData* report =
            InitNewReport(alpha->Get(), RF_CSV, RA_EMAIL, RSRC_BROWSER, "u1", "r1", false);
        ASSERT_NE(report, nullptr);
        ASSERT_EQ(SetUpReport(report, definition.get(), nullptr, nullptr, nullptr, filter.get()), 0);
        report->completionCallback = &Completed;
        report->completionContext = email;
        SetReportState(report, RS_RUNNING);
        ASSERT_TRUE(CreateReportInitTask("InitReportGeneration", &InitReportGeneration, report));
        UnlockReportData(report);
        ASSERT_TRUE(WaitForEnd(report));
    }

    // Files left below the user's temporary directory.
    size_t FilesLeft() const {
        size_t left = 0;
        if (fs::exists(systemRoot + "u1"))
            for (auto it = fs::recursive_directory_iterator(systemRoot + "u1");
                 it != fs::recursive_directory_iterator(); ++it)
                left += it->is_regular_file();
        return left;
    }

    SmtpSink sink;
};

TEST_F(ReportEmail, CsvReportArrivesAndItsFileGoes) {
    Ingest(90);
    Flush();
    CloseTables();
    EmailThread* thread = new EmailThread;
    ASSERT_TRUE(Thread::CreateAndStart(thread));

    CfgNode email("email", "");
    email.SetChildValue("to", "boss@example.com");
    email.SetChildValue("subject", "Rapport hebdomadaire \xe2\x80\x94 h\xc3\xb4tes");
    email.SetChildValue("body", "<p>Voir la pi\xc3\xa8" "ce jointe.</p>");
    RunEmailedReport(&email);
    if (HasFatalFailure()) return;
    // The mail is queued by now: the stop must still let it go.
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    thread->Release();
    EXPECT_EQ(Codes(), std::vector<int>{1});

    const std::vector<SinkMessage> mails = sink.WaitForMessages(1, kManagerWaitMs);
    ASSERT_EQ(mails.size(), 1u);
    const SinkMessage& mail = mails[0];
    EXPECT_EQ(mail.fields.at("subject"), "Rapport hebdomadaire \xe2\x80\x94 h\xc3\xb4tes");
    EXPECT_EQ(mail.fields.at("rcpt_tos"), "boss@example.com");
    EXPECT_EQ(mail.fields.at("crlf_only"), "1");
    EXPECT_EQ(mail.fields.at("defects"), "0") << mail.raw;
    ASSERT_EQ(mail.parts.size(), 2u) << mail.raw;
    EXPECT_EQ(mail.parts[0].type, "text/html");
    EXPECT_NE(mail.parts[0].bytes.find("<p>Voir la pi\xc3\xa8" "ce jointe.</p>"), std::string::npos);
    // Its UTF-8 travels as 7bit allows, whatever the server offers.
    EXPECT_EQ(mail.parts[0].encoding, "quoted-printable");
    EXPECT_EQ(mail.fields.at("eight_bit"), "0") << mail.raw;
    EXPECT_EQ(mail.parts[1].type, "application/csv");
    EXPECT_EQ(mail.parts[1].filename.substr(mail.parts[1].filename.size() - 4), ".csv");
    // Its rows ("host","requests","bytes") are the busiest hosts of the
    // day's lines, each with its own sums.
    const Aggregate hosts = AggregateLines(kDay0, kDay0 + 86400 - 3600, [](const LogLine& line) {
        return std::vector<RowTexts>{{line.Text("cs_host")}};
    });
    std::istringstream rows(mail.parts[1].bytes);
    std::string row;
    std::getline(rows, row);  // the column labels
    int seen = 0;
    for (; std::getline(rows, row); ++seen) {
        if (!row.empty() && row.back() == '\r') row.pop_back();  // the last row has no line end
        const size_t split = row.find("\",\"");
        ASSERT_NE(split, std::string::npos) << row;
        const std::string host = row.substr(1, split - 1);
        ASSERT_EQ(hosts.count({host}), 1u) << row;
        const Sums& sums = hosts.at({host});
        EXPECT_EQ(row, "\"" + host + "\",\"" + std::to_string(sums.requests) + "\",\"" +
                           std::to_string(sums.bytes) + "\"")
            << row;
    }
    EXPECT_EQ(size_t(seen), hosts.size());
    // The report file was only the attachment.
    EXPECT_EQ(FilesLeft(), 0u);
}

// A report that ends after the e-mail thread stopped (as at shutdown) is
// told at once that its mail failed, and its file goes all the same.
TEST_F(ReportEmail, AReportEndingAfterTheThreadStoppedFailsAndItsFileGoes) {
    Ingest(10);
    Flush();
    CloseTables();
    EmailThread* thread = new EmailThread;
    ASSERT_TRUE(Thread::CreateAndStart(thread));
    EXPECT_TRUE(Thread::StopAndDelete(thread));
    thread->Release();

    CfgNode email("email", "");
    email.SetChildValue("to", "boss@example.com");
    email.SetChildValue("subject", "Too late");
    RunEmailedReport(&email);
    if (HasFatalFailure()) return;
    EXPECT_EQ(Codes(), std::vector<int>{2});
    EXPECT_TRUE(fs::exists(systemRoot + "u1")) << "the report wrote its file there";
    EXPECT_EQ(FilesLeft(), 0u);
    EmailThread::ClassFini();
    EXPECT_EQ(Codes(), std::vector<int>{2}) << "told once";
    EXPECT_TRUE(sink.WaitForMessages(0, 0).empty());
    ASSERT_TRUE(EmailThread::ClassInit());  // for TearDown
}

}  // namespace
