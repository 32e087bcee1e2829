// The browser's poll and the administrators' lists on the real vmtally: a
// database filled from a generated log by a local directory source, curl
// with the browser's cookies, every JSON body read back by python3.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "e2e/ingested_web_support.h"
#include "core/mg_utility.h"
#include "web/mg_running_lists.h"

using namespace web_e2e;

namespace {

using PollE2E = IngestedWebE2E;

TEST_F(PollE2E, SectionsListsAndSessionsOnTheRealServer) {
    const uint64_t lines = DropLog("poll.log");
    StartServer();
    const Session admin = LoginAdmin();
    const Session pete = LoginPete();
    ASSERT_EQ(admin.status, "200");
    ASSERT_EQ(pete.status, "200");

    // The database fills from the log; the source's history then names it.
    ASSERT_TRUE(WaitForLines(pete, lines, kStartTimeoutMs)) << LinesOf(pete);
    const Reply history = Get("getlogsourcehistory?database=default", admin);
    EXPECT_EQ(Json(history.body, "[(i['id'], i['total_log_lines'], i['close_reason']) for i in j['items']]"),
              "[[\"" + (logs_ / "poll.log").string() + "\", " + std::to_string(lines) + ", \"end_of_file\"]]\n")
        << history.body;
    const std::string info = Poll(pete, "logsourceinfo=assigned_folder,nosuch").body;
    EXPECT_EQ(Json(info, "[sorted(j.keys()), j['logsourceinfo_assigned_folder']['logsourceinfo']['total_lines']]"),
              "[[\"logsourceinfo_assigned_folder\"], " + std::to_string(lines) + "]\n")
        << info;

    // Settings paths: listed once changed (a login stamps the user), and
    // since the last changedTime nothing is.
    const std::string paths = "changedPaths=local_users.user_pete,no.such.node";
    const std::string first = Poll(pete, paths).body;
    std::string since = Json(first, "j['changedPaths']['changedTime']");
    since.pop_back();
    ASSERT_TRUE(!since.empty() && IsAllDigits(since)) << first;
    EXPECT_EQ(Json(Poll(pete, paths + "&changedSince=" + since).body, "j['changedPaths']['changedPaths']"),
              "[]\n");
    ASSERT_EQ(LoginPete().status, "200");
    const std::string after = Poll(pete, paths + "&changedSince=" + since).body;
    EXPECT_EQ(Json(after, "j['changedPaths']['changedPaths']"), "[\"local_users.user_pete\"]\n") << after;

    const std::string status =
        Poll(pete, "systemOverview=1&percentageOptimizationCompleted=nosuch&listreports=1&listusers=1").body;
    EXPECT_EQ(Json(status, "[sorted(j.keys()), j['systemOverview']['web_server_port'], "
                           "'ssl_mode' in j['systemOverview'], j['percentageOptimizationCompleted_nosuch']]"),
              "[[\"percentageOptimizationCompleted_nosuch\", \"systemOverview\"], \"" +
                  std::to_string(httpsPort_) + "\", true, {\"percentageDone\": 0, \"timeElapsed\": \"\"}]\n")
        << status;

    // The lists: empty 200 for pete, journalled; handles, never ids, for
    // the administrator, and a handle ends its session.
    for (const char* list : {"listreports", "listusers", "getlogsourcehistory?database=default"}) {
        const Reply refused = Get(list, pete);
        EXPECT_EQ(refused.status, "200") << list;
        EXPECT_EQ(refused.body, "") << list;
    }
    EXPECT_NE(Journal().find("Non-admin attempted ListUsers: user_pete"), std::string::npos);
    const std::string lists = Poll(admin, "listreports=1&listusers=1").body;
    EXPECT_EQ(Json(lists, "[j['listreports'], sorted(s['user'] for s in j['listusers'])]"),
              "[[], [\"user_admin\", \"user_pete\", \"user_pete\"]]\n")
        << lists;
    EXPECT_EQ(lists.find(pete.id), std::string::npos) << lists;
    const std::string handle = SessionHandle(pete.id);
    EXPECT_NE(lists.find("\"session\":\"" + handle + "\""), std::string::npos) << lists;
    EXPECT_EQ(Get("getusermgmt?action=logout&session_id=" + handle, admin).status, "200");
    EXPECT_EQ(Get("getservervalue?value=version", pete).status, "401");
    EXPECT_NE(Journal().find("Logging off session " + handle), std::string::npos);
    EXPECT_EQ(Journal().find("Logging off session " + pete.id), std::string::npos);
}

// After an unclean stop the repair is reported while it runs and its end
// once, to the first poll that asks.
TEST_F(PollE2E, RepairAfterAKilledServerIsReportedOnce) {
    DropLog("poll.log");
    StartServer();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(logs_ / "poll.log.done"); }, kStartTimeoutMs));
    const Session before = LoginAdmin();
    EXPECT_EQ(Json(Poll(before, "databaseRepairStatus=1").body, "j"), "{}\n");
    ASSERT_EQ(kill(server_, SIGKILL), 0);
    WaitForExit(server_, kExitTimeoutMs);
    server_ = -1;
    StartServer();
    const Session admin = LoginAdmin();
    ASSERT_EQ(admin.status, "200");
    std::string reply;
    ASSERT_TRUE(WaitFor([&] {
        const Reply polled = Poll(admin, "databaseRepairStatus=1");
        EXPECT_EQ(polled.status, "200") << polled.headers;
        reply = polled.body;
        const std::string message = Json(reply, "j['databaseRepairStatus']['message']");
        EXPECT_TRUE(message == "\"databaseRepairInProgress\"\n" || message == "\"databaseRepairComplete\"\n")
            << reply;
        return message == "\"databaseRepairComplete\"\n";
    }, kStartTimeoutMs)) << reply;
    EXPECT_EQ(Poll(admin, "databaseRepairStatus=1").body, "{}");
}

}  // namespace
