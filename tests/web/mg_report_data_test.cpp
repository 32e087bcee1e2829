// Browser reports against a server of loaded databases with the task engine
// running: /getreportdata starts, pages, re-sorts and refuses reports,
// /closereportdata and /getreportmgmt give slots back, and the saved-report
// routes hand an archived file to its owner or an administrator only.
#include "web/mg_report_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_json.h"
#include "core/mg_task.h"
#include "pdf/mg_pdf_dashboard.h"
#include "reports/report_test_support.h"
#include "web/mg_http_response.h"
#include "web/mg_poll_data.h"
#include "web/mg_report_mgmt.h"
#include "web/mg_request_parse.h"

namespace {

struct Caller {
    const char* user;
    bool admin;
    const char* role = "r1";
    const char* database = "alpha";
};
const Caller kU1{"u1", false};
const Caller kU2{"u2", false};
const Caller kBoss{"boss", true, "_admin"};

struct Reply {
    int status = 200;      // the HttpException's, else 200
    std::string message;   // the HttpException's
    std::string body;
    std::string header;    // a reply written whole into the request (downloads)
    std::string contentType;
    bool streaming = false;  // a file was opened for the reply
};

Reply Call(WebHandler handler, const Caller& caller, const std::string& query) {
    WebRequest request{};
    std::string text = query;
    request.m_pszPath = text.data();
    snprintf(request.m_szUserNode, sizeof request.m_szUserNode, "%s", caller.user);
    snprintf(request.m_szRole, sizeof request.m_szRole, "%s", caller.role);
    snprintf(request.m_szDatabase, sizeof request.m_szDatabase, "%s", caller.database);
    request.m_bAdmin = caller.admin;
    request.m_bAuthenticated = true;
    SocketBuffer body{};
    HttpResponse response(&request, &body);
    Reply reply;
    try {
        handler(request, response);
        reply.body = body.m_pData ? body.m_pData : "";
    } catch (const HttpException& e) {
        reply.status = e.GetStatus();
        reply.message = e.GetMessage();
    } catch (const std::exception& e) {
        // What the engine answers with 500 (a database not loaded).
        reply.status = 500;
        reply.message = e.what();
    }
    reply.contentType = response.m_strContentType;
    if (request.m_sbHeader.m_pData) reply.header = request.m_sbHeader.m_pData;
    if (request.m_pFile) {
        reply.streaming = true;
        fclose(request.m_pFile);
    }
    SBFree(&request.m_sbHeader);
    SBFree(&request.m_sbBody);
    SBFree(&body);
    return reply;
}

std::unique_ptr<JSONObject> Parse(const std::string& body) {
    JSONObject* object = nullptr;
    EXPECT_EQ(ParseJSONObject(&object, body.c_str(), false), 0) << body;
    return std::unique_ptr<JSONObject>(object);
}

// The reply's report_id, or -1.
int64_t ReportIdOf(const Reply& reply) {
    auto parsed = Parse(reply.body);
    const JSONValue* id = parsed ? parsed->get("report_id") : nullptr;
    return id ? int64_t(id->GetInt()) : -1;
}

int LiveSlots() {
    int live = 0;
    for (int32_t i = 0; i < kReportSlotCount; ++i) live += ReportStateOf(ReportSlot(i)) != RS_FREE;
    return live;
}

class ReportDataTest : public ReportServer {
protected:
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        const std::string mine = "user_info.u1.roles.r1.databases.alpha.";
        SetSettings({
            {"dbfields.cs_host.type", "string"},
            {"dbfields.cs_username.type", "string"},
            {"roles.r1.databaseMap.alpha", "0"},
            {"roles.r1.databases.0.fields.0", "cs_host"},
            {"roles.r3.databases.0.fields.0", "cs_host"},
            {"dbtype_reports.proxy.base_report_template.type", "1_level_summary"},
            {"dbtype_reports.proxy.base_report_template.columns.0.visible", "true"},
            {"dbtype_reports.proxy.base_report_template.columns.1.dbfield", "requests"},
            {"dbtype_reports.proxy.reports.shared.type", "log_detail"},
            {"dbtype_reports.proxy.reports.shared.label", "shared log detail"},
            {"dbtype_reports.proxy.reports.top.type", "1_level_summary"},
            {"dbtype_reports.proxy.reports.top.label", "Top hosts"},
            {"dbtype_reports.proxy.reports.top.columns.0.dbfield", "cs_host"},
            {"dbtype_reports.proxy.reports.top.columns.1.dbfield", "requests"},
            {mine + "reports.users.type", "1_level_summary"},
            {mine + "reports.users.columns.0.dbfield", "cs_username"},
            {mine + "reports.users.columns.1.dbfield", "requests"},
            {mine + "log_detail_report._log_detail.type", "log_detail"},
            {mine + "log_detail_report._log_detail.label", "Log detail"},
            {mine + "log_detail_report._log_detail.columns.0.dbfield", "date_time"},
            {mine + "log_detail_report._log_detail.columns.1.dbfield", "cs_host"},
        });
    }

    void TearDown() override {
        WaitForRunningReports();
        ReportServer::TearDown();
    }

    static bool WaitState(int64_t id, int32_t state) {
        ReportData* slot = ReportSlot(ReportSlotIndexOfId(int32_t(id)));
        return slot && WaitFor([&] { return ReportStateOf(slot) == state; }, kManagerWaitMs);
    }
    // The result of a finished report, delivered through the poll.
    static std::string Delivered(const Caller& caller, int64_t id) {
        const Reply reply = Call(GetPollData, caller, "reportData=" + std::to_string(id));
        return reply.body;
    }

    JournalCapture journal;
};

// Refusals leave no slot behind, and the texts are those the browser knows.
TEST_F(ReportDataTest, RefusedRequests) {
    struct Case {
        Caller caller;
        std::string query;
        int status;
        const char* message;
    } const kCases[] = {
        {{"u1", false, "r1", ""}, "report_name=top", 200, kMissingUserOrDatabase},
        {kU1, "", 200, kMissingReportDefinition},
        {kU1, "report_name=nosuch", 200, kMissingReportDefinition},
        {kU1, "report_name=x.y", 200, kMissingReportDefinition},
        {kU1, "report_name=a%3Db", 200, kMissingReportDefinition},
        {kU1, "base_report=a%5B0%5D", 200, kMissingReportDefinition},
        {{"u1", false, "r1.x", "alpha"}, "report_name=top", 200, kMissingReportDefinition},
        // A column outside the role's fields; a database the role does not map.
        {kU1, "report_name=users", 200, kInvalidReportDefinition},
        {kU1, "base_report=cs_username", 200, kInvalidReportDefinition},
        {{"u1", false, "r3", "alpha"}, "report_name=top", 200, kInvalidReportDefinition},
        // Ad-hoc filters and sorts on a field outside the role's fields
        // (the user "u" in base64), also on a page of an existing report.
        {kU1, "report_name=top&filter=cs_username:dQ==", 200, "Role does not have access to field cs_username"},
        {kU1, "report_name=top&filter=cs_host:YQ==,cs_username|dQ==", 200,
         "Role does not have access to field cs_username"},
        {kU1, "report_name=top&sort=-cs_username", 200, "Role does not have access to field cs_username"},
        {kU1, "report_name=top&sort=cs_username&report_id=65537", 200,
         "Role does not have access to field cs_username"},
        {kU1, "report_name=top&filter=cs_host", 200, kInvalidFilter},
        {kU1, "report_name=top&filter=cs_host:", 200, kInvalidFilter},
        {kU1, "report_name=top&filter=cs_host:YQ==,", 200, kInvalidFilter},
        {kU1, "report_name=top&filter=" + std::string(600, 'f') + ":YQ==", 200, kInvalidFilter},
        {kU1, "report_name=top&filter=cs_host:" + std::string(520, 'Y'), 200, kInvalidFilter},
        // A dashboard export of a dashboard the user does not have.
        {kU1, "report_name=top&overview=dash", 500, "GetExportDashboard could not find dashboard node."},
        {{"u1", false, "r1", "nosuchdb"}, "report_name=top", 500, ProfileContextException::kText},
    };
    ASSERT_TRUE(PDFDashboardManager::ClassInit());
    for (const Case& c : kCases) {
        const Reply reply = Call(GetReportData, c.caller, c.query);
        EXPECT_EQ(reply.status, c.status) << c.query;
        EXPECT_EQ(reply.message, c.message) << c.query;
        EXPECT_EQ(LiveSlots(), 0) << c.query;
    }
    // The refused export is gone with its request.
    EXPECT_EQ(PDFDashboardManager::instanceCount(), 0u);
    PDFDashboardManager::ClassFini();
}

// The host report opens with the hosts' categories: a role that may not
// see categories gets it without that column rather than not at all.
TEST_F(ReportDataTest, AHostReportLeavesOutCategoriesTheRoleMayNotSee) {
    const Reply started = Call(GetReportData, kU1, "base_report=cs_host");
    ASSERT_EQ(started.status, 200) << started.message;
    EXPECT_NE(started.body.find(R"("columns":[{"dbfield":"cs_host",)"), std::string::npos) << started.body;
    ASSERT_TRUE(WaitState(ReportIdOf(started), RS_FINISHED));
}

// A new report replies at once with its description; its rows come through
// the poll; a page and a sort of the complete report run again; the report
// is busy until its new rows were delivered.
TEST_F(ReportDataTest, NewReportThenPageAndSort) {
    const Reply started = Call(GetReportData, kU1, "report_name=top&count=5");
    ASSERT_EQ(started.status, 200) << started.message;
    auto parsed = Parse(started.body);
    ASSERT_TRUE(parsed);
    const int64_t id = ReportIdOf(started);
    ASSERT_GT(id, 0) << started.body;
    const std::string description =
        R"("reportDefinition":{"columns":[{"dbfield":"cs_host","visible":true,"display_row":0,"display":"value"},)"
        R"({"dbfield":"requests","visible":true,"display_row":0,"display":"value"}],"type":"1_level_summary",)"
        R"("first_level_rows":5,)";
    EXPECT_NE(started.body.find(description), std::string::npos) << started.body;
    EXPECT_NE(started.body.find("\"inflated_totals\":false}"), std::string::npos) << started.body;

    ASSERT_TRUE(WaitState(id, RS_FINISHED));
    // Not delivered yet: the report is busy.
    EXPECT_EQ(Call(GetReportData, kU1, "report_name=top&report_id=" + std::to_string(id)).body,
              R"({"error":"report busy"})");
    EXPECT_EQ(Delivered(kU1, id).find("error"), std::string::npos);
    ReportData* slot = ReportSlot(ReportSlotIndexOfId(int32_t(id)));
    ASSERT_EQ(ReportStateOf(slot), RS_COMPLETE);

    const Reply page = Call(GetReportData, kU1, "report_name=top&start=2&count=3&report_id=" + std::to_string(id));
    EXPECT_EQ(ReportIdOf(page), id) << page.body;
    EXPECT_EQ(page.body.find("reportDefinition"), std::string::npos) << page.body;
    ASSERT_TRUE(WaitState(id, RS_FINISHED));
    EXPECT_EQ(slot->startRow, 2);
    EXPECT_EQ(slot->firstLevelRows, 3);
    Delivered(kU1, id);

    const Reply sorted = Call(GetReportData, kU1, "report_name=top&sort=-requests&report_id=" + std::to_string(id));
    EXPECT_EQ(ReportIdOf(sorted), id) << sorted.body;
    ASSERT_TRUE(WaitState(id, RS_FINISHED));
    EXPECT_EQ(slot->sortDirection, 0);
    Delivered(kU1, id);

    // Closed: the id is gone, and a request naming it builds a new report.
    Call(CloseReportData, kU1, "report_id=" + std::to_string(id));
    EXPECT_EQ(ReportStateOf(slot), RS_FREE);
    const Reply again = Call(GetReportData, kU1, "report_name=top&report_id=" + std::to_string(id));
    EXPECT_GT(ReportIdOf(again), 0);
    EXPECT_NE(ReportIdOf(again), id);
}

// What a request sets on a new report, as its description shows it.
TEST_F(ReportDataTest, RequestOptionsOfANewReport) {
    struct Case {
        const char* query;
        const char* part;
    } const kCases[] = {
        // A row count of 0 or less is no row count: the definition's stays.
        {"report_name=top&count=0", R"("first_level_rows":10,)"},
        {"report_name=top&count=-3", R"("first_level_rows":10,)"},
        {"report_name=top&sort=-requests", R"("sort_field":"requests","sort_direction":"descending"})"},
        // A lone "-" names no field: only the direction changes.
        {"report_name=top&sort=-", R"("sort_field":"cs_host","sort_direction":"descending"})"},
        {"report_name=top&sort=requests", R"("sort_field":"requests","sort_direction":"ascending"})"},
        // A dashboard report is always new.
        {"report_name=top&dashboard=1&report_id=1", R"("reportDefinition")"},
    };
    for (const Case& c : kCases) {
        const Reply reply = Call(GetReportData, kU1, c.query);
        EXPECT_NE(reply.body.find(c.part), std::string::npos) << c.query << " " << reply.body << reply.message;
    }
}

// Another user's id is no report of theirs: closing, paging or cancelling
// it as a user changes nothing, and a page request builds the caller a
// report of their own.
TEST_F(ReportDataTest, AnotherUsersReportIsLeftAlone) {
    const int64_t id = ReportIdOf(Call(GetReportData, kU1, "report_name=top"));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitState(id, RS_FINISHED));
    Delivered(kU1, id);
    ReportData* slot = ReportSlot(ReportSlotIndexOfId(int32_t(id)));
    const std::string ids = std::to_string(id);

    Call(CloseReportData, kU2, "report_id=" + ids);
    EXPECT_EQ(Call(GetReportMgmt, kU2, "action=cancel&report_id=" + ids).status, 401);
    const Reply paged = Call(GetReportData, {"u2", false, "r1", "alpha"}, "report_name=top&start=4&report_id=" + ids);
    EXPECT_NE(ReportIdOf(paged), id) << paged.body;
    EXPECT_EQ(slot->reportId, uint32_t(id));
    EXPECT_EQ(ReportStateOf(slot), RS_COMPLETE);
    EXPECT_EQ(slot->startRow, 0);

    // Ids of dashboard exports and a capitalised action release nothing.
    Call(CloseReportData, kU1, "report_id=ovr_" + ids);
    const Reply other = Call(GetReportMgmt, kBoss, "action=Cancel&report_id=" + ids);
    EXPECT_EQ(other.contentType, "text/plain; charset=UTF-8");
    EXPECT_EQ(other.body, "");
    EXPECT_EQ(ReportStateOf(slot), RS_COMPLETE);
    EXPECT_EQ(Call(GetReportMgmt, kBoss, "action=cancel&report_id=" + ids).body, "");
    EXPECT_EQ(ReportStateOf(slot), RS_FREE);
}

// A log detail report with a start behind what it has scanned starts over
// in a new report (one that scanned nothing is always behind).
TEST_F(ReportDataTest, LogDetailRestartsForAnEarlierStart) {
    const Reply started = Call(GetReportData, kU1, "base_report=_log_detail&count=10");
    const int64_t id = ReportIdOf(started);
    ASSERT_GT(id, 0) << started.body << started.message;
    EXPECT_NE(started.body.find(R"("type":"log_detail","first_level_rows":10})"), std::string::npos)
        << started.body;
    EXPECT_EQ(started.body.find("inflated_totals"), std::string::npos);
    ASSERT_TRUE(WaitState(id, RS_FINISHED));
    Delivered(kU1, id);
    ASSERT_NE(ReportSlot(ReportSlotIndexOfId(int32_t(id)))->matchedRows, 1u);
    const Reply again = Call(GetReportData, kU1, "base_report=_log_detail&start=0&report_id=" + std::to_string(id));
    EXPECT_GT(ReportIdOf(again), 0) << again.body;
    EXPECT_NE(ReportIdOf(again), id);
    EXPECT_NE(again.body.find("reportDefinition"), std::string::npos);
}

// A shared definition without columns runs with the user's log detail
// columns on a copy: the shared one stays as it was.
TEST_F(ReportDataTest, SharedDefinitionIsNotChanged) {
    const Reply started = Call(GetReportData, kU1, "report_name=shared");
    const int64_t id = ReportIdOf(started);
    ASSERT_GT(id, 0) << started.body << started.message;
    EXPECT_NE(started.body.find(R"({"dbfield":"date_time")"), std::string::npos) << started.body;
    ASSERT_TRUE(WaitState(id, RS_FINISHED));
    ScopedTreeLock hold(CfgTree::sm_settingsTree);
    CfgNode* shared = CfgTree::sm_settingsTree->FindPath("dbtype_reports.proxy.reports.shared", false);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->GetChildCount(), 2);
}

TEST_F(ReportDataTest, FilterTextBecomesTheAdHocFilter) {
    CfgNode filter("filter", "");
    // "a" and "b" in Base64; one empty value between them.
    ParseFilterParameter("cs_host:YQ==&&Yg==,c_ip|MTA=", &filter);
    struct Case {
        const char* path;
        const char* value;
    } const kCases[] = {
        {"type", "and"},
        {"fieldfilters.0.fieldname", "cs_host"},
        {"fieldfilters.0.matches", "true"},
        {"fieldfilters.0.values.0", "a"},
        {"fieldfilters.0.values.1", ""},
        {"fieldfilters.0.values.2", "b"},
        {"fieldfilters.1.fieldname", "c_ip"},
        {"fieldfilters.1.matches", "false"},
        {"fieldfilters.1.values.0", "10"},
    };
    for (const Case& c : kCases) {
        CfgNode* node = filter.FindPath(c.path, false);
        ASSERT_NE(node, nullptr) << c.path;
        EXPECT_EQ(node->Value(), c.value) << c.path;
    }
    CfgNode single("filter", "");
    ParseFilterParameter("cs_host:YQ==", &single);
    EXPECT_EQ(single.FindChild("type"), nullptr);
}

// Archived reports: inline or as an attachment to the owner and to
// administrators; nothing for anyone else or for an unusable record.
TEST_F(ReportDataTest, SavedReportsOpenForOwnerAndAdministrator) {
    const std::string file = dir.file("saved.csv");
    WriteFile(file, "host,requests\r\na,1\r\n");
    {
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        CfgNode* root = CfgTree::sm_settingsTree;
        for (const char* guid : {"g1", "g2"}) {
            const std::string base = std::string("archives.guids.") + guid + ".";
            root->SetChildValue((base + "user").c_str(), "u1");
            root->SetChildValue((base + "location").c_str(), file.c_str());
            root->SetChildValue((base + "report").c_str(), "Top hosts");
            root->SetChildValue((base + "format").c_str(), "csv");
        }
        root->SetChildValue("archives.guids.g1.filelabel", "Top \"hosts\".csv");
    }
    struct Case {
        WebHandler handler;
        Caller caller;
        const char* guid;
        const char* expect;  // in the header; null: no reply at all
    } const kCases[] = {
        {ServeSavedReport, kU1, "g1", "Content-Type: text/csv;charset=UTF-8"},
        {DownloadSavedReport, kU1, "g1", "Content-Disposition:attachment; filename=\"Top hosts.csv\""},
        {DownloadSavedReport, kBoss, "g1", "Content-Disposition:attachment"},
        {ServeSavedReport, kU2, "g1", nullptr},
        {DownloadSavedReport, kU2, "g1", nullptr},
        {ServeSavedReport, kU1, "g2", nullptr},  // no file label
        {ServeSavedReport, kU1, "nosuch", nullptr},
        {ServeSavedReport, kU1, "g1.user", nullptr},
        {ServeSavedReport, kU1, "", nullptr},
    };
    for (const Case& c : kCases) {
        const Reply reply = Call(c.handler, c.caller, std::string("guid=") + c.guid);
        EXPECT_EQ(reply.status, 200) << c.guid;
        if (c.expect) {
            EXPECT_NE(reply.header.find(c.expect), std::string::npos) << c.guid << reply.header;
            EXPECT_TRUE(reply.streaming) << c.guid;
        } else {
            EXPECT_EQ(reply.header, "") << c.guid;
            EXPECT_EQ(reply.body, "") << c.guid;
            EXPECT_FALSE(reply.streaming) << c.guid;
        }
    }
    EXPECT_TRUE(journal.Has("User cannot access this archive: g1"));
}

}  // namespace
