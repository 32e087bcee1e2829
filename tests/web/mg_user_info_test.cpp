// Each user's report lists below user_info, rebuilt against a server whose
// databases "alpha" and "beta" are loaded and "gamma" is defined but off:
// what a role keeps, trims and loses, what an administrator sees, that an
// unloaded database costs nobody their saved reports, and that an
// unchanged view is not written again.
#include "web/mg_user_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "reports/report_test_support.h"
#include "web/mg_http_response.h"

namespace {

class UserInfoTest : public ReportServer {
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
            {"roles.r2.databaseMap.alpha", "0"},  // no field list: the role fails
            {"local_users.u1.roles.0", "r1"},
            {"local_users.boss.administrator", "true"},
            {"dbtype_reports.proxy.log_detail_template.type", "log_detail"},
            {"dbtype_reports.proxy.log_detail_template.columns.0.dbfield", "date_time"},
            {"dbtype_reports.proxy.log_detail_template.columns.1.dbfield", "cs_host"},
            {"dbtype_reports.proxy.log_detail_template.columns.2.dbfield", "cs_username"},
            {"dbtype_reports.proxy.reports.top.type", "1_level_summary"},
            {"dbtype_reports.proxy.reports.top.columns.0.dbfield", "cs_host"},
            {mine + "reports.good.type", "1_level_summary"},
            {mine + "reports.good.columns.0.dbfield", "cs_host"},
            {mine + "reports.good.columns.1.dbfield", "requests"},
            {mine + "reports.users.type", "1_level_summary"},
            {mine + "reports.users.columns.0.dbfield", "cs_username"},
            {mine + "reports.unknown.type", "1_level_summary"},
            {mine + "reports.unknown.columns.0.dbfield", "cs_host"},
            {mine + "reports.unknown.filter.fieldfilters.0.fieldname", "gone_field"},
            {mine + "reports._log_detail.type", "log_detail"},
            {mine + "reports._log_detail.columns.0.dbfield", "cs_host"},
            {mine + "reports.bare.label", "takes the log detail columns"},
            {mine + "run_counters.good", "3"},
            {mine + "run_counters.users", "2"},
            {mine + "run_counters.top", "1"},
            {mine + "run_counters.forgotten", "9"},
            {mine + "favorite.users", "true"},
            {mine + "hidden.unknown", "true"},
            {mine + "overviews.dash.label", "my dashboard"},
            {"user_info.u1.roles.gone.databases.alpha.reports.x.type", "1_level_summary"},
        });
    }

    static std::string Children(const char* path) {
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        CfgNode* node = CfgTree::sm_settingsTree->FindPath(path, false);
        if (!node) return "<missing>";
        std::string names;
        int i = 0;
        for (CfgNode* child = node->GetFirstChild(i); child; child = node->GetNextChild(i))
            names += (names.empty() ? "" : ",") + child->Name();
        return names;
    }

    // Every settings file's text.
    std::string OnDisk() const {
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(settings)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".cfg") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            all += text.str();
        }
        return all;
    }

    JournalCapture journal;
};

TEST_F(UserInfoTest, HeldRoleKeepsWhatItMayRunAndTrimsLogDetailColumns) {
    ASSERT_TRUE(PopulateUserInfo("u1", false));
    const std::string alpha = "user_info.u1.roles.r1.databases.alpha";
    EXPECT_EQ(Children("user_info.u1.roles"), "r1");
    EXPECT_EQ(Children("user_info.u1.roles.r1.databases"), "alpha");
    // A string field outside the role, a filter on a field the database
    // lacks, and a saved "_log_detail" go; so do their per-report entries.
    EXPECT_EQ(Children((alpha + ".reports").c_str()), "good,bare");
    EXPECT_EQ(Children((alpha + ".run_counters").c_str()), "good,top");
    EXPECT_EQ(Children((alpha + ".favorite").c_str()), "");
    EXPECT_EQ(Children((alpha + ".hidden").c_str()), "");
    EXPECT_EQ(Children((alpha + ".overviews").c_str()), "dash");
    EXPECT_EQ(Children((alpha + ".log_detail_report").c_str()), "_log_detail");
    EXPECT_EQ(Children((alpha + ".log_detail_report._log_detail.columns").c_str()), "0,1");
    const std::string disk = OnDisk();
    EXPECT_NE(disk.find("takes the log detail columns"), std::string::npos);
    EXPECT_NE(disk.find("my dashboard"), std::string::npos);
    EXPECT_EQ(disk.find("gone_field"), std::string::npos);

    // A role lost is a role's view lost.
    {
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        CfgNode* held = CfgTree::sm_settingsTree->FindPath("local_users.u1.roles.0", false);
        CfgNode::DeleteNode(&held);
    }
    ASSERT_TRUE(PopulateUserInfo("u1", false));
    EXPECT_EQ(Children("user_info.u1.roles"), "");
}

// An administrator works in "_admin", over every database, or in a role he
// holds: a role he does not hold would be offered and then refused.
TEST_F(UserInfoTest, AdministratorSeesEveryDatabaseAndTheRolesHeHolds) {
    SetSettings({{"local_users.boss.roles.0", "r2"}});
    ASSERT_TRUE(PopulateUserInfo("boss", true));
    EXPECT_EQ(Children("user_info.boss.roles"), "_admin,r2");
    EXPECT_EQ(Children("user_info.boss.roles._admin.databases"), "alpha,beta,gamma");
    EXPECT_EQ(Children("user_info.boss.roles._admin.databases.alpha.log_detail_report._log_detail.columns"),
              "0,1,2");
    EXPECT_TRUE(journal.Has("Unable to add role: r2"));
    // The view of a user who is no administrator any more loses "_admin".
    ASSERT_TRUE(PopulateUserInfo("boss", false));
    EXPECT_EQ(Children("user_info.boss.roles"), "r2");
}

// Saved reports stay while their database is not loaded: only a database
// that no longer exists takes them along.
TEST_F(UserInfoTest, UnloadedDatabaseKeepsSavedReports) {
    alpha.reset();
    ASSERT_EQ(DatabaseManager::UnloadDatabase("alpha", 29), 0);
    ASSERT_TRUE(WaitForRunState("alpha", PRS_UNLOADED));
    ASSERT_TRUE(PopulateUserInfo("u1", false));
    EXPECT_EQ(Children("user_info.u1.roles.r1.databases.alpha.reports"), "good,bare");
    EXPECT_NE(OnDisk().find("takes the log detail columns"), std::string::npos);
}

// A rebuild that changes nothing leaves the stored view alone: no new
// node, no new stamp, nothing written.
TEST_F(UserInfoTest, UnchangedViewIsNotReplaced) {
    ASSERT_TRUE(PopulateUserInfo("u1", false));
    CfgNode* before;
    uint32_t version;
    {
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        before = CfgTree::sm_settingsTree->FindPath("user_info.u1.roles", false);
        version = before->GetVersion();
    }
    ASSERT_TRUE(PopulateUserInfo("u1", false));
    ScopedTreeLock hold(CfgTree::sm_settingsTree);
    CfgNode* after = CfgTree::sm_settingsTree->FindPath("user_info.u1.roles", false);
    EXPECT_EQ(after, before);
    EXPECT_EQ(after->GetVersion(), version);
}

TEST_F(UserInfoTest, MyRoleDatabasesListsRoleAndDatabasePairs) {
    struct Case {
        const char* user;
        bool admin;
        const char* body;
    } const kCases[] = {
        {"u1", false, R"({"items":[{"role":"r1","database":"alpha","user":"u1"}]})"},
        // Only what a request may name: no role he does not hold ("gamma",
        // defined though off, may be named).
        {"boss", true,
         R"({"items":[{"role":"_admin","database":"alpha","user":"boss"},)"
         R"({"role":"_admin","database":"beta","user":"boss"},)"
         R"({"role":"_admin","database":"gamma","user":"boss"}]})"},
        {"nobody", false, R"({"items":[]})"},
        {"bad.name", false, R"({"items":[]})"},
    };
    for (const Case& c : kCases) {
        WebRequest request{};
        snprintf(request.m_szUserNode, sizeof request.m_szUserNode, "%s", c.user);
        request.m_bAdmin = c.admin;
        SocketBuffer body{};
        HttpResponse response(&request, &body);
        GetMyRoleDatabases(request, response);
        EXPECT_EQ(std::string(body.m_pData ? body.m_pData : ""), c.body) << c.user;
        SBFree(&body);
    }
}

}  // namespace
