// Web API reports in-process, against loaded databases with the task engine
// running: e-mail delivery through a stand-in mail queue, the e-mail
// context's lifetime, status polls that must not fill the registry, and
// creates, polls, cancels and sweeps side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reports/mg_output.h"
#include "reports/report_test_support.h"
#include "settings/mg_cfg_node.h"
#include "support/password_checksum.h"
#include "web/mg_http_response.h"
#include "web/mg_webapi.h"
#include "web/mg_webapi_registry.h"

namespace {

constexpr const char* kBoss = "username=boss&password=boss%20pass";
constexpr const char* kU1 = "username=u1&password=u1%20pass";
constexpr const char* kTopHosts =
    "role=_admin&database=Alpha&summarizeBy=cs_host&columns=requests&label=Top&format=csv";

struct Reply {
    int status = 200;
    std::string body;  // the reply, or the refusal's message
};

// One call of a route handler as a script makes it: no session, the
// credentials in the query.
Reply Call(WebHandler handler, const std::string& query) {
    WebRequest request{};
    std::string text = query;
    request.m_pszPath = text.data();
    SocketBuffer body{};
    HttpResponse response(&request, &body);
    Reply reply;
    try {
        handler(request, response);
        reply.body = body.m_pData ? std::string(body.m_pData, size_t(body.m_nLength)) : "";
    } catch (const HttpException& e) {
        reply.status = e.GetStatus();
        reply.body = e.GetMessage();
    } catch (const std::exception& e) {
        reply.status = 500;
        reply.body = e.what();
    }
    if (request.m_pFile) fclose(request.m_pFile);
    SBFree(&request.m_sbHeader);
    SBFree(&request.m_sbBody);
    SBFree(&body);
    return reply;
}

// The id of a status reply's first line, or -1.
int64_t IdOf(const Reply& reply) {
    if (reply.status != 200 || reply.body.rfind("reportId:", 0) != 0) return -1;
    return strtoll(reply.body.c_str() + 9, nullptr, 10);
}

std::string StatusWord(const Reply& reply) {
    const size_t at = reply.body.find("\nstatus:");
    if (at == std::string::npos) return reply.body;
    return reply.body.substr(at + 8, reply.body.find('\n', at + 8) - at - 8);
}

// The mail queue's stand-in: keeps what it was given (the attachment's
// text read at once, as the queue's thread would) and reports delivery.
struct SentMail {
    std::string to, cc, bcc, message, attachmentName, attachment;
};
std::mutex g_mailLock;
std::vector<SentMail> g_mail;

int QueueStandIn(const char* to, const char* cc, const char* bcc, const char* message, bool,
                 const char* attachmentPath, const char* attachmentName, EmailDoneFn done,
                 void* context) {
    SentMail mail{to, cc, bcc, message, attachmentName ? attachmentName : "", ""};
    if (attachmentPath) {
        std::ifstream file(attachmentPath);
        std::stringstream text;
        text << file.rdbuf();
        mail.attachment = text.str();
    }
    {
        std::lock_guard<std::mutex> lock(g_mailLock);
        g_mail.push_back(mail);
    }
    done(context, 0);
    return 0;
}

class WebApiReports : public ReportServer {
protected:
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock hold(root);
        const std::vector<std::pair<std::string, std::string>> settings = {
            {"local_users.user_boss.username", "boss"},
            {"local_users.user_boss.b64username", "Ym9zcw=="},
            {"local_users.user_boss.password_checksum", PasswordChecksum("boss pass")},
            {"local_users.user_boss.administrator", "true"},
            {"local_users.user_u1.username", "u1"},
            {"local_users.user_u1.b64username", "dTE="},
            {"local_users.user_u1.password_checksum", PasswordChecksum("u1 pass")},
            {"local_users.user_u1.roles.0", "r1"},
            {"roles.r1.label", "R1"},
            {"roles.r1.databaseMap.alpha", "0"},
            {"roles.r1.databases.0.database", "alpha"},
            {"roles.r1.databases.0.fields.0", "cs_host"},
            {"databases.alpha.label", "Alpha"},
            {"dbfields.cs_host.filterable", "true"},
            {"preferences.webapi.requireHttps", "false"},
            {"preferences.webapi.maxConcurrentReports", "4"},
        };
        for (const auto& [path, value] : settings)
            ASSERT_TRUE(root->SetChildValue(path.c_str(), value.c_str())) << path;
        {
            std::lock_guard<std::mutex> lock(g_mailLock);
            g_mail.clear();
        }
        Output_SetEmailSender(QueueStandIn);
    }
    void TearDown() override {
        WaitForRunningReports();
        Output_SetEmailSender(nullptr);
        WebAPIRegistry::EraseAll();
        ReportServer::TearDown();
    }

    static Reply Status(int64_t id, const char* who = kBoss) {
        return Call(WebAPI::Status, std::string(who) + "&reportId=" + std::to_string(id));
    }
    // Waits until the report has left "Running"; its last status reply.
    static Reply Finished(int64_t id) {
        Reply last;
        EXPECT_TRUE(WaitFor([&] {
            last = Status(id);
            return StatusWord(last) != "Running";
        }, 60000)) << last.body;
        return last;
    }
};

TEST_F(WebApiReports, AnEmailReportPutsOneMessageIntoTheQueue) {
    const Reply created = Call(
        WebAPI::Create, std::string(kBoss) + "&" + kTopHosts +
                            "&action=email&emailTo=ops@example.test&emailCC=cc@example.test"
                            "&emailBCC=bcc@example.test&emailSubject=Top&emailBody=Attached");
    const int64_t id = IdOf(created);
    ASSERT_GE(id, 0) << created.body;
    EXPECT_EQ(StatusWord(Finished(id)), "Complete");
    std::lock_guard<std::mutex> lock(g_mailLock);
    ASSERT_EQ(g_mail.size(), 1u);
    const SentMail& mail = g_mail[0];
    EXPECT_EQ(mail.to, "ops@example.test");
    EXPECT_EQ(mail.cc, "cc@example.test");
    EXPECT_EQ(mail.bcc, "bcc@example.test");
    EXPECT_EQ(mail.message, "Subject: =?utf-8?B?VG9w?=\n\nAttached\n\n");
    EXPECT_NE(mail.attachmentName.find(".csv"), std::string::npos) << mail.attachmentName;
    // The report's CSV file: the fixture databases hold no records, so its
    // header line of two quoted cells alone.
    EXPECT_EQ(std::count(mail.attachment.begin(), mail.attachment.end(), '"'), 4) << mail.attachment;
    EXPECT_EQ(std::count(mail.attachment.begin(), mail.attachment.end(), ','), 1) << mail.attachment;
}

TEST_F(WebApiReports, TheEmailContextIsFreedWhateverEndsTheReport) {
    // Released while set up: the slot's free hands the context to the
    // callback, which deletes it (LeakSanitizer checks it at exit).
    ReportData* report = InitNewReport(alpha->Get(), RF_CSV, RA_EMAIL, RSRC_WEB_API, "user_boss",
                                       "_admin", false);
    ASSERT_NE(report, nullptr);
    report->completionCallback = &WebAPIReportDone;
    report->completionContext = CfgNode::CreateNode("EventContext", "", nullptr, nullptr);
    ReleaseReportData(report);
    EXPECT_EQ(report->completionContext, nullptr);
    UnlockReportData(report);

    // Cancelled at once after its start: released before or after its
    // delivery, its context goes either way.
    const Reply created =
        Call(WebAPI::Create, std::string(kBoss) + "&" + kTopHosts + "&action=email&emailTo=a@x.test");
    const int64_t id = IdOf(created);
    ASSERT_GE(id, 0) << created.body;
    EXPECT_EQ(Call(WebAPI::Cancel, std::string(kBoss) + "&reportId=" + std::to_string(id)).body,
              "status:success\nmessage:Successfully canceled report " + std::to_string(id) + "\n");
    EXPECT_TRUE(WaitFor([&] { return Status(id).status == 500; }, 60000));
    EXPECT_EQ(WebAPIRegistry::Count(), 0u);
}

TEST_F(WebApiReports, StatusPollsKeepOnlyEntriesTheApiMade) {
    // A browser report of the administrator: answered, but not entered.
    ReportData* browser = Claim(alpha->Get(), RF_HTML, RA_SCREEN, RSRC_BROWSER, "user_boss");
    ASSERT_NE(browser, nullptr);
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Status(browser->reportId).status, 200);
    EXPECT_EQ(WebAPIRegistry::Count(), 0u);
    // Not another user's: 401, and the report goes on.
    EXPECT_EQ(Status(browser->reportId, kU1).body,
              "User u1 does not have access to report " + std::to_string(browser->reportId));
    EXPECT_EQ(Call(WebAPI::Cancel, std::string(kU1) + "&reportId=" + std::to_string(browser->reportId))
                  .status,
              401);
    EXPECT_EQ(Status(browser->reportId).status, 200);

    // An API report's entry is stamped by every poll and marked once done.
    const int64_t id = IdOf(Call(WebAPI::Create, std::string(kBoss) + "&" + kTopHosts + "&action=download"));
    ASSERT_GE(id, 0);
    EXPECT_EQ(WebAPIRegistry::Count(), 1u);
    // A complete report is all done, whatever the engine's last step left.
    const Reply done = Finished(id);
    EXPECT_NE(done.body.find("\nstatus:Complete\npercent_done:100\n"), std::string::npos) << done.body;
    WebAPIReportEntry entry;
    ASSERT_TRUE(WebAPIRegistry::Get(int32_t(id), &entry));
    EXPECT_NE(entry.completedAt, kWebAPINotCompleted);
    EXPECT_EQ(entry.reportId, uint32_t(id));
}

// Creates, polls, cancels and sweeps at once for a while: every reply is
// one the routes give, nothing deadlocks, and at the end every report can
// be cancelled and the registry emptied.
TEST_F(WebApiReports, CreatesPollsCancelsAndSweepsSideBySide) {
    std::mutex idsLock;
    std::vector<int64_t> ids;
    std::atomic<bool> stop{false};
    std::atomic<int> created{0}, unexpected{0};
    std::string firstUnexpected;
    std::mutex unexpectedLock;
    auto note = [&](const char* what, const Reply& reply) {
        if (unexpected++ == 0) {
            std::lock_guard<std::mutex> lock(unexpectedLock);
            firstUnexpected = std::string(what) + ": " + std::to_string(reply.status) + " " + reply.body;
        }
    };
    std::atomic<size_t> turn{0};
    auto pick = [&](bool take) -> int64_t {
        std::lock_guard<std::mutex> lock(idsLock);
        if (ids.empty()) return -1;
        const size_t at = turn++ % ids.size();
        const int64_t id = ids[at];
        if (take) ids.erase(ids.begin() + long(at));
        return id;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                const Reply reply = Call(WebAPI::Create, std::string(kBoss) + "&" + kTopHosts + "&action=download");
                if (const int64_t id = IdOf(reply); id >= 0) {
                    ++created;
                    std::lock_guard<std::mutex> lock(idsLock);
                    ids.push_back(id);
                } else if (reply.status != 400 ||
                           reply.body.find("Too many concurrent webapi reports.") != 0) {
                    note("create", reply);
                }
            }
        });
    threads.emplace_back([&] {
        while (!stop) {
            const int64_t id = pick(false);
            if (id < 0) continue;
            const Reply reply = Status(id);
            // A report cancelled meanwhile is gone.
            if (reply.status != 200 && reply.status != 500) note("status", reply);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            const int64_t id = pick(true);
            if (id < 0) continue;
            const Reply reply = Call(WebAPI::Cancel, std::string(kBoss) + "&reportId=" + std::to_string(id));
            if (reply.status != 200) note("cancel", reply);
        }
    });
    threads.emplace_back([&] {
        while (!stop) CleanupWebAPI();
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && unexpected == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0) << firstUnexpected;
    EXPECT_GT(created.load(), 0);
    EXPECT_EQ(Call(WebAPI::CancelAll, kBoss).body, "Successfully canceled all reports");
    EXPECT_EQ(WebAPIRegistry::Count(), 0u);
}

}  // namespace
