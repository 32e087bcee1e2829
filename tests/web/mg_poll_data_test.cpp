// The browser's poll and the administrators' lists, against a server of
// two loaded databases with the task engine running: report progress and
// results handed out once (also to two polls racing for one result),
// other users' reports, parameters checked before anything is delivered,
// the small status sections, and the session list by handle.
#include "core/mg_syslog.h"

#include "web/mg_poll_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/mg_json.h"
#include "ingest/mg_log_history.h"
#include "reports/mg_report_generation.h"
#include "reports/report_test_support.h"
#include "web/mg_http_response.h"
#include "web/mg_running_lists.h"
#include "web/mg_web_login.h"

namespace {

struct Reply {
    int status = 200;  // the HttpException's, else 200
    std::string body;
};

// The identity a request carries: the user name decides whose reports are visible, the flag opens
// the administrators' sections.
struct Caller {
    const char* user;
    bool admin;
};
constexpr Caller kAnn{"user_ann", false};
constexpr Caller kBob{"user_bob", false};
constexpr Caller kAdmin{"user_admin", true};

// Runs a handler on a request record built by hand.
Reply Call(WebHandler handler, const Caller& caller, const std::string& body) {
    WebRequest request{};
    // The record holds a writable pointer to the body, so the handler gets a copy that lives until
    // the call is over.
    std::string text = body;
    request.m_pszBody = text.data();
    snprintf(request.m_szUserNode, sizeof request.m_szUserNode, "%s", caller.user);
    request.m_bAdmin = caller.admin;
    request.m_bAuthenticated = true;
    SocketBuffer buffer{};
    HttpResponse response(&request, &buffer);
    Reply reply;
    // The handler is called directly and not through InvokeWebHandler, so a refusal arrives as an
    // exception. The body is then left empty and the status is all a test can check.
    try {
        handler(request, response);
        reply.body = buffer.m_pData ? buffer.m_pData : "";
    } catch (const HttpException& e) {
        reply.status = e.GetStatus();
    }
    SBFree(&buffer);
    return reply;
}

Reply Poll(const Caller& caller, const std::string& body) { return Call(GetPollData, caller, body); }

// The parsed reply; fails the test when the body is no JSON object.
std::unique_ptr<JSONObject> Parse(const std::string& body) {
    JSONObject* object = nullptr;
    // On a failed parse the pointer may still be null, so callers assert the result before they
    // use it. The returned pointer owns the object.
    EXPECT_EQ(ParseJSONObject(&object, body.c_str(), false), 0) << body;
    return std::unique_ptr<JSONObject>(object);
}

// Builds on the report server fixture and adds finished reports that never ran, together with the
// JSON fragments the polls are expected to return.
class PollTest : public ReportServer {
protected:
    // A browser report of `user` over alpha, finished with `result` (the
    // error keyword when `failed`), its lock given back.
    ReportData* Finished(const char* user, const char* result, bool failed = false) {
        // Claiming can fail, and then null is returned, so each test asserts the pointer before
        // using it.
        ReportData* report = Claim(alpha->Get(), RF_HTML, RA_SCREEN, RSRC_BROWSER, user);
        if (!report) return nullptr;
        // The text, the failure flag and the state change under one lock, so a poll that takes the
        // lock cannot see the finished state without its result.
        LockReportData(report);
        SBAppend(&report->resultText, result);
        report->failed = failed;
        SetReportState(report, RS_FINISHED);
        UnlockReportData(report);
        return report;
    }
    static std::string Id(const ReportData* report) { return std::to_string(report->reportId); }
    static std::string Member(const ReportData* report) { return "reportData_" + Id(report); }
    // The percentage is passed as text, because the reply prints it with a fixed six decimals
    // ("0.000000").
    static std::string Progress(const ReportData* report, const char* percent) {
        return "{\"report_id\":\"" + Id(report) + "\",\"percent_done\":" + percent + "}";
    }
};

constexpr const char kRows[] = "{\"items\":[{\"cs_host\":\"a\",\"requests\":3}]}";
constexpr const char kNotAvailable[] = "{\"error\":\"Report ID Not Available\"}";

TEST_F(PollTest, NoParametersGiveAnEmptyObject) {
    EXPECT_EQ(Poll(kAnn, "").body, "{}");
}

// A report run through the engine answers progress while it is set up,
// its rows to the first poll that finds it finished, then percent 0.
TEST_F(PollTest, RunningReportGivesProgressThenItsRowsOnce) {
    ReportData* report = SetUpTopHosts();
    ASSERT_NE(report, nullptr);
    // The name must be that of the report's owner, as another user would get "Report ID Not
    // Available".
    const Caller u1{"u1", false};
    EXPECT_EQ(Poll(u1, "reportData=" + Id(report)).body,
              "{\"" + Member(report) + "\":" + Progress(report, "0.000000") + "}");
    // The state and the init task are set up under one lock, so whoever takes it next does not
    // find one without the other.
    LockReportData(report);
    SetReportState(report, RS_RUNNING);
    ASSERT_TRUE(CreateReportInitTask("InitReportGeneration", &InitReportGeneration, report));
    UnlockReportData(report);
    ASSERT_TRUE(WaitFor([&] { return ReportStateOf(report) == RS_FINISHED; }, kManagerWaitMs));

    const Reply first = Poll(u1, "reportData=" + Id(report));
    auto parsed = Parse(first.body);
    ASSERT_TRUE(parsed);
    const JSONValue* rows = parsed->get(Member(report).c_str());
    ASSERT_NE(rows, nullptr) << first.body;
    EXPECT_EQ(rows->GetType(), JSON_OBJECT) << first.body;
    EXPECT_EQ(first.body.find("\"error\""), std::string::npos) << first.body;
    // Once the rows are handed out, the same id answers with plain progress at 0, neither with the
    // rows again nor with an error.
    EXPECT_EQ(Poll(u1, "reportData=" + Id(report)).body,
              "{\"" + Member(report) + "\":" + Progress(report, "0.000000") + "}");
}

// Of two polls racing for one finished result, exactly one gets it.
TEST_F(PollTest, ConcurrentPollsDeliverAResultExactlyOnce) {
    // A race may go well by chance, so it is repeated, with a new finished report in each round.
    for (int round = 0; round < 100; ++round) {
        ReportData* report = Finished("user_ann", kRows);
        ASSERT_NE(report, nullptr);
        Reply replies[2];
        // Each thread writes a slot of its own, and the slots are read only after the join, so the
        // test itself has no data race.
        std::thread other([&] { replies[0] = Poll(kAnn, "reportData=" + Id(report)); });
        replies[1] = Poll(kAnn, "reportData=" + Id(report));
        other.join();
        int delivered = 0;
        // Adds 1 for each reply holding the rows. A sum of 2 would mean a double delivery, 0 a
        // lost result.
        for (const Reply& reply : replies) delivered += reply.body.find(kRows) != std::string::npos;
        ASSERT_EQ(delivered, 1) << replies[0].body << " / " << replies[1].body;
        LockReportData(report);
        // Freed in each round, so that a hundred rounds do not pile up reports. The lock is held
        // across the call and given back on the same record afterwards.
        FreeReportData(report);
        UnlockReportData(report);
    }
}

TEST_F(PollTest, AnotherUsersReportIsNotAvailableAndStaysUntouched) {
    ReportData* report = Finished("user_ann", kRows);
    ASSERT_NE(report, nullptr);
    const int64_t touched = report->lastTouched;
    // Moves the test clock on by 30, so that a poll that touched the report would leave a
    // different time in lastTouched.
    Now().fetch_add(30);
    EXPECT_EQ(Poll(kBob, "reportData=" + Id(report)).body,
              "{\"" + Member(report) + "\":" + kNotAvailable + "}");
    EXPECT_EQ(ReportStateOf(report), RS_FINISHED);
    EXPECT_EQ(report->lastTouched, touched);
    // The owner still gets the rows, so the refused poll did not use up the one delivery.
    EXPECT_EQ(Poll(kAnn, "reportData=" + Id(report)).body,
              "{\"" + Member(report) + "\":" + kRows + "}");
}

// Every parameter is checked first: a malformed value anywhere refuses
// the poll before a result is handed out.
TEST_F(PollTest, MalformedParameterRefusesBeforeAnythingIsDelivered) {
    ReportData* report = Finished("user_ann", kRows);
    ASSERT_NE(report, nullptr);
    const std::string id = Id(report);
    // In each case the valid report id comes first, so a handler that delivered while still
    // reading its parameters would hand out the rows before meeting the bad value. The bad
    // characters are '!', '-', '.', an encoded blank, and a letter after digits.
    struct Case {
        std::string body;
    } const kCases[] = {
        {"reportData=" + id + ",bad!"},
        {"reportData=" + id + "&logsourceinfo=a-b"},
        {"reportData=" + id + "&percentageOptimizationCompleted=a.b"},
        {"reportData=" + id + "&changedPaths=a%20b"},
        {"reportData=" + id + "&changedPaths=preferences&changedSince=12x"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Poll(kAnn, c.body).status, 400) << c.body;
        // Still being finished shows that nothing was delivered; only the 400 would not prove
        // that.
        EXPECT_EQ(ReportStateOf(report), RS_FINISHED) << c.body;
    }
    // changedSince alone is not looked at.
    EXPECT_EQ(Poll(kAnn, "changedSince=12x").body, "{}");
}

TEST_F(PollTest, FailedReportDeadIdsAndExportIds) {
    ReportData* failed = Finished("user_ann", "reportFailed", true);
    ReportData* reaped = Finished("user_ann", kRows);
    ASSERT_TRUE(failed && reaped);
    // The id is read before the report is freed, because the record need not keep it afterwards.
    const std::string reapedId = Id(reaped);
    LockReportData(reaped);
    FreeReportData(reaped);
    UnlockReportData(reaped);
    // Empty items at the start, in the middle and at the end are skipped, which leaves three
    // members in the order asked. The failed report's text becomes its error, the freed one is not
    // available, and the export id nobody knows counts as progress at 0.
    const Reply reply = Poll(kAnn, "reportData=," + Id(failed) + ",," + reapedId + ",ovr_1_2,");
    EXPECT_EQ(reply.body, "{\"" + Member(failed) + "\":{\"error\":\"reportFailed\"},\"reportData_" +
                              reapedId + "\":" + kNotAvailable +
                              ",\"reportData_ovr_1_2\":{\"report_id\":\"ovr_1_2\",\"percent_done\":"
                              "0.000000}}");
    EXPECT_EQ(Poll(kAnn, "reportData=,,,").body, "{}");
}

// A finished download whose writer kept no archive record says so.
TEST_F(PollTest, DownloadWithoutArchiveRecordSaysNoData) {
    ReportData* report = Claim(alpha->Get(), RF_CSV, RA_DOWNLOAD, RSRC_BROWSER, "user_ann");
    ASSERT_NE(report, nullptr);
    SetReportState(report, RS_FINISHED);
    // The second section shows that the error object was closed and a comma written before the
    // next member.
    const Reply reply = Poll(kAnn, "reportData=" + Id(report) + "&systemResources=1");
    EXPECT_EQ(reply.body, "{\"" + Member(report) + "\":{\"error\":\"No Data\"},\"systemResources\":{}}");
}

// The stamp a changedPaths reply reports as "changedTime".
std::string ChangedTime(const std::string& body) {
    const std::string marker = "\"changedTime\":";
    const size_t at = body.find(marker);
    if (at == std::string::npos) return "";
    // The number ends at the first comma after the marker: "changedTime":57,"changedPaths" gives
    // "57".
    return body.substr(at + marker.size(), body.find(',', at) - at - marker.size());
}

// Other parts of the server may stamp the settings at any time, so the
// expectations hold for the stamps the replies name.
TEST_F(PollTest, ChangedPathsFollowTheSettingsStamps) {
    const std::string paths = "changedPaths=preferences.server.x,no.such.node";
    // Without changedSince the reply names the current stamp but no paths; a client starts with it
    // and sends the stamp back in its next poll.
    const Reply before = Poll(kAnn, paths);
    const std::string stamp = ChangedTime(before.body);
    EXPECT_EQ(before.body, "{\"changedPaths\":{\"changedTime\":" + stamp + ",\"changedPaths\":[]}}");
    {
        // The block gives the tree lock back before the next poll, so the handler does not run
        // while the test holds it.
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        CfgTree::sm_settingsTree->SetChildValue("preferences.server.x", "1");
    }
    const Reply after = Poll(kAnn, paths + "&changedSince=" + stamp);
    const std::string root = ChangedTime(after.body);
    // Compared as numbers, because as text "10" would come before "9".
    EXPECT_GT(std::stoull(root), std::stoull(stamp));
    EXPECT_EQ(after.body, "{\"changedPaths\":{\"changedTime\":" + root +
                              ",\"changedPaths\":[\"preferences.server.x\"]}}");
    const Reply again = Poll(kAnn, paths + "&changedSince=" + root);
    EXPECT_EQ(again.body, "{\"changedPaths\":{\"changedTime\":" + ChangedTime(again.body) +
                              ",\"changedPaths\":[]}}");
    // A path stamped exactly at changedSince is not newer than it, also when
    // a later change elsewhere makes the reply look at the paths.
    std::string xStamp;
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        // This path was set above, so the lookup without creation finds it and the pointer can be
        // used at once.
        xStamp = std::to_string(CfgTree::sm_settingsTree->FindPath("preferences.server.x", false)->GetVersion());
        CfgTree::sm_settingsTree->SetChildValue("preferences.server.y", "1");
    }
    // Changing y lifts the root's stamp above xStamp, so the paths are really compared. The
    // comparison is strict: x stands exactly at xStamp and is left out, y is newer and is listed.
    const Reply later = Poll(kAnn, "changedPaths=preferences.server.x,preferences.server.y&changedSince=" + xStamp);
    EXPECT_EQ(later.body, "{\"changedPaths\":{\"changedTime\":" + ChangedTime(later.body) +
                              ",\"changedPaths\":[\"preferences.server.y\"]}}");
}

TEST_F(PollTest, AlertTestResult) {
    // Before any test has been recorded the answer is -1, which a client can tell from 0 percent.
    EXPECT_EQ(Poll(kAnn, "getalerttestresult=1").body, "{\"getalerttestresult\":{\"percent_done\":-1}}");
    {
        ScopedTreeLock lock(CfgTree::sm_volatileTree);
        CfgNode* test = CfgTree::sm_volatileTree->FindPath("preferences.alert_settings.email.test", true);
        // A start, a stop and a result together make a finished test at 100 percent. The quotes in
        // the result check that it is escaped.
        test->SetChildValue("start_time", "1/2/2025 10:00:00");
        test->SetChildValue("stop_time", "1/2/2025 10:00:05");
        test->SetChildValue("result", "sent \"ok\"");
    }
    EXPECT_EQ(Poll(kAnn, "getalerttestresult=1").body,
              "{\"getalerttestresult\":{\"percent_done\":100,\"result\":\"sent \\\"ok\\\"\"}}");
}

// The upload section is for administrators, never starts an upload and
// always closes its value.
TEST_F(PollTest, DiagnosticsUploadStatus) {
    // For a user who is no administrator the section is left out without an error, even though the
    // value is well formed.
    EXPECT_EQ(Poll(kAnn, "uploaddiags=123-4:77").body, "{}");
    struct Case {
        const char* value;
        const char* member;
    } const kCases[] = {
        {"nocolon", "{\"error\":\"unable to find ':'\"}"},
        {":::", "{\"error\":\"unable to find ':'\"}"},
        {"123-4:0", "{\"percent_done\":100,\"result\":1}"},
        {"123-4:", "{\"percent_done\":100,\"result\":1}"},
        {"123-4:99999", "{\"percent_done\":100,\"result\":1}"},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(Poll(kAdmin, std::string("uploaddiags=") + c.value + "&systemResources=1").body,
                  std::string("{\"uploaddiags\":") + c.member + ",\"systemResources\":{}}")
            << c.value;
}

TEST_F(PollTest, RepairStatusEndIsReportedOnce) {
    // The repair state is static and shared by the whole process, so the test clears it before and
    // after.
    GlobalContext::ClearRepairState();
    EXPECT_EQ(Poll(kAnn, "databaseRepairStatus=1").body, "{}");
    GlobalContext::sm_bRepairNeeded = true;
    // The percentage is cut to a whole number, not rounded: 42.7 is reported as 42.
    GlobalContext::sm_fRepairPercentDone = 42.7f;
    EXPECT_EQ(Poll(kAnn, "databaseRepairStatus=1").body,
              "{\"databaseRepairStatus\":{\"message\":\"databaseRepairInProgress\","
              "\"percentComplete\":42}}");
    // Needed is still set at this point, so the finished state must win over the one in progress.
    GlobalContext::sm_bRepairDone = true;
    EXPECT_EQ(Poll(kAnn, "databaseRepairStatus=1").body,
              "{\"databaseRepairStatus\":{\"message\":\"databaseRepairComplete\"}}");
    // The end is reported once in all and not once per user: the first poll took it, so another
    // caller gets nothing.
    EXPECT_EQ(Poll(kAdmin, "databaseRepairStatus=1").body, "{}");
    GlobalContext::ClearRepairState();
}

TEST_F(PollTest, StatusSections) {
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        // The memory entry has a use but no total and adds nothing to the reply. The disk's total
        // is "x", which is no number and comes out as 0.
        CfgNode* resources = CfgTree::sm_settingsTree->FindPath("alert_resources", true);
        CfgNode* memory = resources->FindPath("m", true);
        memory->SetChildValue("type", "physical_memory");
        memory->SetChildValue("actual.used", "12.5");
        CfgNode* disk = resources->FindPath("d", true);
        disk->SetChildValue("type", "disk_storage");
        disk->SetChildValue("actual.used", "3");
        disk->SetChildValue("actual.total", "x");
    }
    EXPECT_EQ(Poll(kAnn, "systemResources=1").body,
              "{\"systemResources\":{\"disk_used\":3.000000,\"disk_total\":0.000000}}");
    // The empty item between the commas is skipped, while an unknown database still gets a member
    // with zeros. The log source section below differs: there an unknown name adds nothing.
    EXPECT_EQ(Poll(kAnn, "percentageOptimizationCompleted=alpha,,nosuch").body,
              "{\"percentageOptimizationCompleted_alpha\":{\"percentageDone\":0,\"timeElapsed\":\"\"},"
              "\"percentageOptimizationCompleted_nosuch\":{\"percentageDone\":0,\"timeElapsed\":\"\"}}");
    EXPECT_EQ(Poll(kAnn, "logsourceinfo=nosuch").body, "{}");
    const Reply overview = Poll(kAnn, "systemOverview=1&databaseOverview=1");
    auto parsed = Parse(overview.body);
    ASSERT_TRUE(parsed);
    // Only fragments are compared, because the other figures depend on the machine; the parse
    // above covers the form of the whole.
    EXPECT_NE(overview.body.find("\"items\":[{\"name\":\"alpha\""), std::string::npos) << overview.body;
    EXPECT_NE(overview.body.find("{\"name\":\"beta\""), std::string::npos) << overview.body;
    EXPECT_NE(overview.body.find("\"bytes_per_second\":0.000000"), std::string::npos) << overview.body;
}

// The lists are administrators' only; sessions are listed by handle, with
// 64-bit login times, and a handle ends its session.
TEST_F(PollTest, RunningReportsAndSessionsForAdministrators) {
    ReportData* report = Finished("user_ann", kRows);
    ASSERT_NE(report, nullptr);
    const std::string id = "0123456789abcdef0123456789abcdef";
    const int64_t login = int64_t(1) << 32;  // past 2038
    {
        ScopedTreeLock lock(CfgTree::sm_volatileTree);
        CfgNode* session = CfgTree::sm_volatileTree->FindChildPath({"sessions", id.c_str()}, true);
        // The login time is not stored but worked out as the session's end less the timeout, so
        // the timeout is added here to get exactly `login` back.
        session->SetChildValue("sessionTimeout",
                               std::to_string(login + GlobalContext::GetSessionTimeout()).c_str());
        session->SetChildValue("usernode", "user_ann");
        session->SetChildValue("AdminFlag", "admin");
        session->SetChildValue("sessionIP", "10.1.2.3");
    }
    // The user's reply leaves both lists out without an error, and the section after them still
    // follows correctly.
    EXPECT_EQ(Poll(kAnn, "listreports=1&listusers=1&systemResources=1").body, "{\"systemResources\":{}}");
    const Reply lists = Poll(kAdmin, "listreports=1&listusers=1");
    ASSERT_TRUE(Parse(lists.body));
    // In this list the id is a bare number, unlike the quoted one in progress replies, and the
    // finished state is written as 3.
    EXPECT_NE(lists.body.find("{\"report_id\":" + Id(report) + ",\"state\":3,"), std::string::npos)
        << lists.body;
    // The session id itself must appear nowhere in the reply; only the handle derived from it is
    // listed.
    EXPECT_EQ(lists.body.find(id), std::string::npos) << lists.body;
    const std::string handle = SessionHandle(id);
    // The login time is given in milliseconds: 4294967296 seconds become 4294967296000, which
    // would not survive 32-bit arithmetic.
    EXPECT_NE(lists.body.find("\"listusers\":[{\"session\":\"" + handle +
                              "\",\"user\":\"user_ann\",\"admin\":true,\"last_login\":" +
                              std::to_string(login * 1000) + ",\"client_ip\":\"10.1.2.3\"}]"),
              std::string::npos)
        << lists.body;
    // Called on their own, the list handlers answer a user with an empty body and not with an
    // empty list.
    EXPECT_EQ(Call(ListUsers, kAnn, "").body, "");
    EXPECT_EQ(Call(ListReports, kBob, "").body, "");
    EXPECT_EQ(Call(GetLogSourceHistory, kBob, "database=alpha").body, "");
    // An unknown database gives an empty page, whereas a missing database parameter is refused
    // with 400.
    EXPECT_EQ(Call(GetLogSourceHistory, kAdmin, "database=nosuch").body,
              "{\"numRows\":0,\"identity\":\"id\",\"items\":[]}");
    EXPECT_EQ(Call(GetLogSourceHistory, kAdmin, "").status, 400);

    Call(GetUserMgmt, kAdmin, "action=logout&session_id=" + handle);
    // The session made above was the only one, so the empty list shows that the handle was traced
    // back to it.
    EXPECT_EQ(Call(ListUsers, kAdmin, "").body, "{\"identifier\":\"session\",\"items\":[]}");
}

// A page of the history is `count` records from `start`, cut at the end of
// the file; numRows is always the whole file.
TEST_F(PollTest, LogSourceHistoryPages) {
    for (int i = 0; i < 5; ++i) {
        LogHistoryRecord record;
        snprintf(record.handle, sizeof record.handle, "assigned_%d", i);
        snprintf(record.fileName, sizeof record.fileName, "/logs/%d.log", i);
        ASSERT_TRUE(AppendLogHistoryRecord(Root("alpha").c_str(), record));
    }
    // Collects the ids of a page in order, each followed by a blank. The 6 is the length of the
    // marker "id":" itself; "identity":"id" does not contain the marker, as no colon follows its
    // "id". The ids turn out to be file names, not the assigned handles.
    auto ids = [](const std::string& body) {
        std::string found;
        for (size_t at = body.find("\"id\":\""); at != std::string::npos; at = body.find("\"id\":\"", at + 1))
            found += body.substr(at + 6, body.find('"', at + 6) - at - 6) + " ";
        return found;
    };
    struct Case {
        const char* query;
        const char* ids;
    };
    // Records count from 0, so start=1 with count=2 gives records 1 and 2. From 3 only two are
    // left, however many are asked for, and without either parameter all five come.
    const Case kCases[] = {
        {"database=alpha&start=1&count=2", "/logs/1.log /logs/2.log "},
        {"database=alpha&start=3&count=10", "/logs/3.log /logs/4.log "},
        {"database=alpha", "/logs/0.log /logs/1.log /logs/2.log /logs/3.log /logs/4.log "},
    };
    for (const Case& c : kCases) {
        const Reply reply = Call(GetLogSourceHistory, kAdmin, c.query);
        EXPECT_EQ(ids(reply.body), c.ids) << c.query;
        EXPECT_EQ(reply.body.rfind("{\"numRows\":5,", 0), 0u) << reply.body;
    }
}

}  // namespace
