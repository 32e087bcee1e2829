// Who may do what on the web server: every route against every kind of
// caller on the real vmtally, the reply's status and that nothing changed
// that the caller had no right to change (settings files, audit log, the
// callers' own sessions).
//
// Every route has rows of its own; one added without them is still checked
// for an anonymous caller (401, or the web API's own checks for routes that
// need no session).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "e2e/web_session_support.h"
#include "web/mg_request_parse.h"

using namespace web_e2e;

namespace {

// The callers of a row.
enum Caller { kAnonymous, kUser, kAdmin, kForged, kCallerCount };
const char* const kCallerNames[kCallerCount] = {"anonymous", "user", "administrator",
                                               "user naming the administrator's role"};
// Not checked for this caller (yet).
constexpr int kSkip = 0;

struct Row {
    const char* method;
    const char* target;  // path and query
    const char* body;    // POST body
    int status[kCallerCount];
};

// The rows of the routes served so far. A forged caller adds
// "role=_admin&database=default" to the query, which the server must
// refuse for a user who does not hold that role.
const Row kRows[] = {
    {"GET", "/serverinfo.js", "", {200, 200, 200, 200}},
    {"GET", "/getservervalue?value=version", "", {401, 200, 200, 200}},
    {"GET", "/getservervalue?value=hostip", "", {401, 200, 200, 200}},
    // No realm is configured: the handler's own answer.
    {"GET", "/ldapgroups", "", {401, 200, 200, 200}},
    // No current database for any caller: refused before any value is read.
    {"GET", "/fieldvaluelist?field=cs_username&label=a", "", {401, 400, 400, 400}},
    {"GET", "/getusermgmt?action=none", "", {401, 401, 200, 401}},
    {"GET", "/testalertemail?to=a@example.test", "", {401, 401, 200, 401}},
    {"GET", "/purgeDatabase?database=nosuch&startDateAfterPurgin=1", "", {401, 401, 200, 401}},
    {"POST", "/testldap", "corp = {\n} # corp\n", {401, 401, 200, 401}},
    // The poll: every section, the lists left out for a non-administrator,
    // a malformed list refused.
    {"POST", "/getpolldata", "", {401, 200, 200, 200}},
    {"POST", "/getpolldata",
     "doAuth=1&changedPaths=preferences.server,reportData-1&changedSince=0&getalerttestresult=1"
     "&databaseRepairStatus=1&reportData=1,ovr_1_2&systemOverview=1&databaseOverview=1"
     "&systemResources=1&percentageOptimizationCompleted=default&logsourceinfo=nosuch",
     {401, 200, 200, 200}},
    {"POST", "/getpolldata", "listreports=1&listusers=1&uploaddiags=1-2:0", {401, 200, 200, 200}},
    {"POST", "/getpolldata", "reportData=1,bad!", {401, 400, 400, 400}},
    {"POST", "/getpolldata", "logsourceinfo=a-b", {401, 400, 400, 400}},
    // The administrators' lists: an empty 200 for anyone else.
    {"GET", "/listreports", "", {401, 200, 200, 200}},
    {"GET", "/listusers", "", {401, 200, 200, 200}},
    {"GET", "/getlogsourcehistory?database=default", "", {401, 200, 200, 200}},
    {"GET", "/getlogsourcehistory", "", {401, 200, 400, 200}},
    // Browser reports. No caller has a current database here: a report is
    // refused with the handler's own 200 error; ids and guids that name
    // nothing of the caller's change nothing; cancelling is an
    // administrator's.
    {"GET", "/myroledatabases", "", {401, 200, 200, 200}},
    {"GET", "/getreportdata?report_name=top_hosts", "", {401, 200, 200, 200}},
    {"GET", "/getreportdata?report_name=top_hosts&report_id=65537&start=0", "", {401, 200, 200, 200}},
    {"GET", "/closereportdata?report_id=65537", "", {401, 200, 200, 200}},
    {"GET", "/closereportdata?report_id=ovr_1_2", "", {401, 200, 200, 200}},
    {"GET", "/getreportmgmt?action=cancel&report_id=65537", "", {401, 401, 200, 401}},
    {"GET", "/viewsavedreport?guid=nosuch", "", {401, 200, 200, 200}},
    {"GET", "/downloadsavedreport?guid=a.b", "", {401, 200, 200, 200}},
    // The data store: read by anyone signed in; a user's writes beyond
    // their own entries, and anyone's to a read-only place, answer 200 with
    // an error object and change nothing.
    {"GET", "/mydatastore?loadpath=roles", "", {401, 200, 200, 200}},
    {"GET", "/mydatastore?loadpath=external_user_sources", "", {401, 200, 200, 200}},
    {"POST", "/mydatastore?loadpath=roles&action=delete", "Sales = \"\"\n", {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=local_users&action=delete", "user_pete = \"\"\n", {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=audit&action=update", "x = \"1\"\n", {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=pdf&action=update", "x = \"1\"\n", {401, 200, 200, 200}},
    // Databases, log sources, preferences and alerts are administrators';
    // schedules and archives a user's own only.
    {"POST", "/mydatastore?loadpath=databases&action=delete", "default = \"\"\n", {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=databases&action=add", "mine = {\n  label = \"Mine\"\n} # mine\n",
     {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=log_sources.assigned&action=delete", "assigned_x = \"\"\n",
     {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=log_sources.templates&action=add", "t = {\n} # t\n", {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=preferences&action=update",
     "server = {\n  session_limit = \"1\"\n} # server\n", {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=preferences&action=delete", "protocols = \"\"\n", {401, 200, 200, 200}},
    {"POST", "/mydatastore?loadpath=alert_resources&action=update", "disk = {\n  type = \"x\"\n} # disk\n",
     {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=schedule&action=add",
     "mine = {\n  type = \"report\"\n  role = \"_admin\"\n} # mine\n", {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=schedule&action=delete", "schedule_cleanup_webapi = \"\"\n",
     {401, 200, kSkip, 200}},
    {"POST", "/mydatastore?loadpath=archives.guids&action=add", "g = {\n  user = \"user_pete\"\n} # g\n",
     {401, 200, 200, 200}},
    // Loadpaths match whole elements: nothing is made by a delete.
    {"POST", "/mydatastore?loadpath=archivesJUNK.a.b&action=delete", "x = \"\"\n", {401, 200, 200, 200}},
    {"POST", "/mydatastore?loadpath=archives.nosuch.a&action=delete", "x = \"\"\n", {401, 200, 200, 200}},
    // A user's own entry: only the password and e-mail address; a post
    // asking for more changes (and audits) nothing.
    {"POST", "/mydatastore?loadpath=local_users&action=update",
     "user_pete = {\n  administrator = \"true\"\n} # user_pete\n", {401, 200, kSkip, 200}},
    // The web API's listings answer to the credentials in the query alone:
    // a session grants nothing, and none is needed.
    {"GET", "/api/listDatabases?role=_admin", "", {401, 401, 401, 401}},
    {"GET", "/api/listDatabases?username=pete&password=pete%20pass&role=_admin", "", {401, 401, 401, 401}},
    {"GET", "/api/listDatabases?username=admin&password=Pass%20word1&role=_admin", "", {200, 200, 200, 200}},
    {"GET", "/api/listFields?role=_admin&database=Default", "", {401, 401, 401, 401}},
    {"GET", "/api/listFields?username=pete&password=pete%20pass&role=_admin&database=Default", "",
     {400, 400, 400, 400}},
    {"GET", "/api/listFields?username=admin&password=Pass%20word1&role=_admin&database=Default", "",
     {200, 200, 200, 200}},
    // The web API's report routes: the credentials in the query decide and a
    // session grants nothing, except that a download may ride on the
    // browser's own session. No report is started here.
    {"GET", "/api/create?role=_admin&database=Default&summarizeBy=c_ip&label=T", "", {401, 401, 401, 401}},
    {"GET", "/api/create?username=pete&password=pete%20pass&role=_admin&database=Default&summarizeBy=c_ip&label=T",
     "", {400, 400, 400, 400}},
    {"GET", "/api/status?reportId=65537", "", {401, 401, 401, 401}},
    {"GET", "/api/status?username=pete&password=pete%20pass&reportId=x", "", {400, 400, 400, 400}},
    {"GET", "/api/status?username=admin&password=Pass%20word1&reportId=-1", "", {500, 500, 500, 500}},
    {"GET", "/api/cancel?reportId=65537", "", {401, 401, 401, 401}},
    {"GET", "/api/cancel?username=pete&password=pete%20pass&reportId=", "", {400, 400, 400, 400}},
    {"GET", "/api/__cancelAll", "", {401, 401, 401, 401}},
    {"GET", "/api/__cancelAll?username=pete&password=pete%20pass", "", {400, 400, 400, 400}},
    {"GET", "/api/__cancelAll?username=admin&password=Pass%20word1", "", {200, 200, 200, 200}},
    {"GET", "/api/download?reportId=65537", "", {401, 500, 500, 500}},
    {"GET", "/api/download?username=pete&password=pete%20pass&reportId=x", "", {400, 400, 400, 400}},
    // Administration: refused to anyone else. The administrator's own calls
    // name nothing that exists, or are left out where they would stop,
    // restart or reload what the other rows need.
    {"GET", "/getalerttestresult", "", {401, 401, 200, 401}},
    {"GET", "/getfilemgmt?action=list", "", {401, 401, kSkip, 401}},
    {"POST", "/filemgmt", "", {401, 401, kSkip, 401}},
    {"GET", "/uploaddiags", "", {401, 401, kSkip, 401}},
    {"GET", "/updateCheck", "", {401, 401, kSkip, 401}},
    {"GET", "/heartbeatData", "", {401, 401, kSkip, 401}},
    {"GET", "/loadlogsource?logsource=nosuch", "", {401, 401, 200, 401}},
    {"GET", "/unloadlogsource?logsource=nosuch", "", {401, 401, 200, 401}},
    {"GET", "/loaddatabase?database=nosuch", "", {401, 401, 200, 401}},
    {"GET", "/unloaddatabase?database=nosuch", "", {401, 401, kSkip, 401}},
    {"GET", "/optimizedatabase?database=nosuch", "", {401, 401, kSkip, 401}},
    {"GET", "/getPurgeDatabaseInfo?database=nosuch&purgeDBPercentage=10", "", {401, 401, kSkip, 401}},
    {"GET", "/changedbdirectory?sourcePath=/nosuch&destPath=/nosuch&database=nosuch", "", {401, 401, kSkip, 401}},
    {"GET", "/cancelmovedatabase?database=nosuch", "", {401, 401, 200, 401}},
    {"GET", "/restart_server", "", {401, 401, kSkip, 401}},
    {"GET", "/shutdown_server", "", {401, 401, kSkip, 401}},
    {"GET", "/sslvalidate", "", {401, 401, kSkip, 401}},
    {"GET", "/testcloudauth", "", {401, 401, kSkip, 401}},
    // Anyone signed in reads the journal level; only an administrator's
    // request changes it.
    {"GET", "/setjournallevel?level=normal", "", {401, 200, kSkip, 200}},
    {"GET", "/serveupjournal", "", {401, 401, kSkip, 401}},
    {"GET", "/clearactionlog", "", {401, 401, kSkip, 401}},
    // A logout without a session: nothing to end, nothing audited.
    {"POST", "/auth", "", {200, kSkip, kSkip, kSkip}},
};

// Cookies a caller without a session or credentials may forge: a usertype
// one past its field (its last bytes once landed on the rights beside it),
// with and without an administrator's user name and session-shaped ids,
// one of them longer than any field. Each caller is anonymous.
const char* const kForgedCookies[] = {
    "usertype=aaaaaaaaaaaaaaaa11",
    "usernode=user_admin; usertype=aaaaaaaaaaaaaaaa11; sessionid=0123456789abcdef0123456789abcdef",
    "usernode=user_admin; usertype=local11111111111111111111; sessionid="
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
};

bool IsRowOf(const Row& row, const char* method, const char* path) {
    const size_t length = strcspn(row.target, "?");
    return strcmp(row.method, method) == 0 && strlen(path) == length &&
           strncmp(row.target, path, length) == 0;
}

class AccessMatrix : public WebSessionE2E {
protected:
    // `cookies` (forged, with any token) stand in for a session's.
    Reply Call(const Row& row, Caller caller, const Session* session, const char* cookies = nullptr) {
        std::string target = row.target;
        if (caller == kForged)
            target += std::string(strchr(row.target, '?') ? "&" : "?") + "role=_admin&database=default";
        std::string args;
        if (session)
            args += "-H 'Cookie: " + session->cookies + "' -H 'X-CSRF-TOKEN: " + session->token + "' ";
        if (cookies) args += "-H 'Cookie: " + std::string(cookies) + "' -H 'X-CSRF-TOKEN: forged' ";
        if (strcmp(row.method, "POST") == 0) {
            const fs::path body = dir_ / "request.body";
            WriteFile(body, row.body);
            args += "--data-binary '@" + body.string() + "' ";
        }
        return Fetch(args + "'" + Https(target.substr(1)) + "'");
    }
};

}  // namespace

TEST_F(AccessMatrix, EveryRouteAgainstEveryCaller) {
    StartServer();
    const Session user = LoginPete();
    const Session admin = LoginAdmin();
    ASSERT_EQ(user.status, "200");
    ASSERT_EQ(admin.status, "200");
    const Session* sessions[kCallerCount] = {nullptr, &user, &admin, &user};
    // Each user's report view is built at its first asking; after that a
    // call finds it unchanged and writes nothing.
    for (const Session* session : {&user, &admin}) ASSERT_EQ(Get("myroledatabases", *session).status, "200");

    auto check = [&](const Row& row) {
        for (int caller = 0; caller < kCallerCount; ++caller) {
            if (row.status[caller] == kSkip) continue;
            SCOPED_TRACE(std::string(row.method) + " " + row.target + " as " + kCallerNames[caller]);
            const auto settings = SettingsFiles();
            const std::string audit = AuditLog();
            const Reply reply = Call(row, Caller(caller), sessions[caller]);
            EXPECT_EQ(reply.status, std::to_string(row.status[caller])) << reply.headers << reply.body;
            EXPECT_TRUE(SettingsFiles() == settings) << "settings changed";
            EXPECT_EQ(AuditLog(), audit);
            // Both sessions live on.
            for (const Session* session : {&user, &admin})
                EXPECT_EQ(Get("getservervalue?value=version", *session).status, "200");
        }
        // Forged cookies reach no further than no cookies at all.
        for (const char* cookies : kForgedCookies) {
            SCOPED_TRACE(std::string(row.method) + " " + row.target + " with cookies " + cookies);
            const auto settings = SettingsFiles();
            const std::string audit = AuditLog();
            const Reply reply = Call(row, kAnonymous, nullptr, cookies);
            EXPECT_EQ(reply.status, std::to_string(row.status[kAnonymous])) << reply.headers << reply.body;
            EXPECT_TRUE(SettingsFiles() == settings) << "settings changed";
            EXPECT_EQ(AuditLog(), audit);
        }
    };
    int routes = 0;
    auto visit = [&](const char* method, const RouteEntry* table) {
        for (const RouteEntry* route = table; route->path; ++route, ++routes) {
            bool hasRows = false;
            for (const Row& row : kRows)
                if (IsRowOf(row, method, route->path)) {
                    check(row);
                    hasRows = true;
                }
            if (hasRows) continue;
            // Not served yet: only an anonymous caller is checked, and
            // routes that need no session do their own checks.
            if (RouteNeedsNoSession(route->path)) continue;
            const std::string target = route->path;
            const Row anonymous{method, target.c_str(), "", {401, kSkip, kSkip, kSkip}};
            check(anonymous);
        }
    };
    visit("GET", GetRouteTable);
    visit("POST", PostRouteTable);
    EXPECT_EQ(routes, kGetRouteCount + kPostRouteCount);
}

// A restricted role on every route that names fields: Sales sees only the
// hosts and statuses of "default", through a filter on the status. Ad-hoc
// filters and sorts of browser reports, the web API's columns, summaries,
// sorts and filters, its field list and the browser's value lists refuse
// every other text field (the user name, the client, the path and query,
// the URL made of them); what the role may see still runs.
TEST_F(AccessMatrix, ARestrictedRoleNamesOnlyItsFields) {
    WriteFile(dir_ / "settings_default" / "roles.cfg",
              "roles = {\n  Sales = {\n    label = \"Sales\"\n    databaseMap = {\n      default = \"0\"\n"
              "    } # databaseMap\n    databases = {\n      0 = {\n        database = \"default\"\n"
              "        fields = {\n          0 = \"cs_host\"\n          1 = \"sc_status\"\n        } # fields\n"
              "        filter = {\n          fieldfilters = {\n            0 = {\n"
              "              fieldname = \"sc_status\"\n              matches = \"true\"\n"
              "              values = {\n                0 = \"200\"\n              } # values\n"
              "            } # 0\n          } # fieldfilters\n        } # filter\n      } # 0\n"
              "    } # databases\n  } # Sales\n} # roles\n");
    fs::create_directories(dir_ / "databases" / "default" / "main");
    fs::create_directories(dir_ / "databases" / "default" / "video");
    StartServer();
    const Session pete = LoginPete();
    ASSERT_EQ(pete.status, "200");
    const std::string browser = "getreportdata?role=Sales&database=default&report_name=top_hosts";
    // The role's own fields run (once the database is loaded).
    ASSERT_TRUE(WaitFor([&] { return Get(browser + "&filter=cs_host:YQ==&sort=-sc_status", pete).body.find(
                                             "\"report_id\"") != std::string::npos; },
                        kStartTimeoutMs));
    const std::string api = "api/create?username=pete&password=pete%20pass&role=Sales&database=Default"
                            "&action=download&format=csv&label=T";
    struct Case {
        std::string target;
        const char* field;  // the field refused
    };
    const Case kCases[] = {
        // "pete" and "127.0.0.1" in base64.
        {browser + "&filter=cs_username:cGV0ZQ==", "cs_username"},
        {browser + "&filter=cs_host:YQ==,c_ip|MTI3LjAuMC4x", "c_ip"},
        {browser + "&sort=-cs_username", "cs_username"},
        {browser + "&sort=cs_uri_path&report_id=65537&start=0", "cs_uri_path"},
        {api + "&columns=date_time|cs_host|cs_uri_path|cs_uri_query", "cs_uri_path"},
        {api + "&columns=date_time|cs_host|cs_uri_query", "cs_uri_query"},
        {api + "&columns=date_time|url", "url"},
        {api + "&summarizeBy=cs_username", "cs_username"},
        {api + "&summarizeBy=cs_host&sort=cs_username:desc", "cs_username"},
        {api + "&summarizeBy=cs_host&filter0=c_ip|IS|127.0.0.1", "c_ip"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.target);
        const Reply reply = Get(c.target, pete);
        EXPECT_NE(reply.body.find(std::string("Role does not have access to field ") + c.field), std::string::npos)
            << reply.status << " " << reply.body;
    }
    // What the role may see is what the web API lists, and all a value list
    // shows.
    const Reply fields =
        Get("api/listFields?username=pete&password=pete%20pass&role=Sales&database=Default", pete);
    EXPECT_EQ(fields.status, "200") << fields.body;
    EXPECT_NE(fields.body.find("cs_host"), std::string::npos) << fields.body;
    for (const char* hidden : {"cs_username", "c_ip", "cs_uri_path", "cs_uri_query", "\nurl\n"})
        EXPECT_EQ(fields.body.find(hidden), std::string::npos) << hidden << "\n" << fields.body;
    EXPECT_EQ(Get("fieldvaluelist?role=Sales&database=default&field=cs_uri_path&label=a", pete).status, "401");
    EXPECT_EQ(Get(api + "&columns=date_time|cs_host|sc_status", pete).status, "200");
}
