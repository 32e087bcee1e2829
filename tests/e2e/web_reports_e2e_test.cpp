// Browser reports on the real vmtally: a database filled from a generated
// log by a local directory source; pete holds the role Sales (only the
// field cs_host, and a role filter that keeps the CONNECT tunnels, scheme
// "tcp"), bea the role Ops, and admin is the administrator. Every reply is
// read back by python3; the rows are checked against the test's own count
// of the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/ingested_web_support.h"

using namespace web_e2e;

namespace {

class ReportsE2E : public IngestedWebE2E {
protected:
    void SetUp() override {
        IngestedWebE2E::SetUp();
        if (HasFatalFailure()) return;
        const fs::path defaults = dir_ / "settings_default";
        // Sales: every field of the log detail but cs_username, tunnels
        // alone. Ops: every field.
        WriteFile(defaults / "roles.cfg",
                  "roles = {\n  Sales = {\n    databaseMap = {\n      default = \"0\"\n    } # databaseMap\n"
                  "    databases = {\n      0 = {\n        database = \"default\"\n        fields = {\n"
                  "          0 = \"c_ip\"\n"
                  "          1 = \"cs_method\"\n"
                  "          2 = \"cs_host\"\n"
                  "          3 = \"cs_uri_path\"\n"
                  "          4 = \"sc_status\"\n"
                  "          5 = \"s_action\"\n"
                  "        } # fields\n        filter = {\n"
                  "          fieldfilters = {\n            0 = {\n              fieldname = \"cs_uri_scheme\"\n"
                  "              matches = \"true\"\n              values = {\n                0 = \"tcp\"\n"
                  "              } # values\n            } # 0\n          } # fieldfilters\n"
                  "        } # filter\n      } # 0\n    } # databases\n  } # Sales\n"
                  "  Ops = {\n    databaseMap = {\n      default = \"0\"\n    } # databaseMap\n"
                  "    databases = {\n      0 = {\n        database = \"default\"\n        fields = {\n"
                  "          0 = \"c_ip\"\n"
                  "          1 = \"cs_method\"\n"
                  "          2 = \"cs_host\"\n"
                  "          3 = \"cs_uri_path\"\n"
                  "          4 = \"sc_status\"\n"
                  "          5 = \"s_action\"\n"
                  "          6 = \"cs_username\"\n"
                  "        } # fields\n"
                  "      } # 0\n    } # databases\n  } # Ops\n} # roles\n");
        AddUserBea("Ops");
        // pete works in Sales on "default", and keeps a saved report and a
        // dashboard there.
        WriteFile(defaults / "user_info" / "user_pete.cfg",
                  "user_pete = {\n  preferences = {\n    current_role = \"Sales\"\n    current_databases = {\n"
                  "      Sales = \"default\"\n    } # current_databases\n  } # preferences\n  roles = {\n"
                  "    Sales = {\n      databases = {\n        default = {\n          reports = {\n"
                  "            my_hosts = {\n              label = \"My hosts\"\n"
                  "              type = \"1_level_summary\"\n              columns = {\n"
                  "                0 = {\n                  dbfield = \"cs_host\"\n                } # 0\n"
                  "                1 = {\n                  dbfield = \"requests\"\n                } # 1\n"
                  "              } # columns\n            } # my_hosts\n          } # reports\n"
                  "          overviews = {\n            my_dashboard = {\n              label = \"Dash\"\n"
                  "            } # my_dashboard\n          } # overviews\n        } # default\n"
                  "      } # databases\n    } # Sales\n  } # roles\n} # user_pete\n");
        // A shared definition without columns: it shows each user's own
        // log detail columns.
        Replace(defaults / "dbtype_reports.cfg", "    reports = {\n",
                "    reports = {\n      recent_requests = {\n        label = \"Recent requests\"\n"
                "        type = \"log_detail\"\n      } # recent_requests\n");
    }

    // Columns of a generated line.
    static constexpr size_t kStatusColumn = 7, kSchemeColumn = 12, kHostColumn = 13;
    // The requests of each host in the generated log as the database keeps
    // them (authentication challenges are not stored); with a `value`, of
    // the lines whose column `column` holds it.
    static std::map<std::string, uint64_t> HostCounts(size_t column = 0, const std::string& value = "") {
        LogGenerator generator{LogGeneratorOptions()};
        std::istringstream lines(generator.Text(kLogLines));
        std::map<std::string, uint64_t> counts;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::vector<std::string> f(kHostColumn + 1);
            for (std::string& field : f) fields >> field;
            if (f[kStatusColumn] == "407" || (!value.empty() && f[column] != value)) continue;
            ++counts[f[kHostColumn]];
        }
        return counts;
    }
    // The n largest counts, as python prints a list of numbers.
    static std::string TopCounts(const std::map<std::string, uint64_t>& counts, size_t from, size_t n) {
        std::vector<uint64_t> values;
        for (const auto& [host, count] : counts) values.push_back(count);
        std::sort(values.rbegin(), values.rend());
        std::string list = "[";
        for (size_t i = from; i < values.size() && i < from + n; ++i)
            list += (i > from ? ", " : "") + std::to_string(values[i]);
        return list + "]\n";
    }

    Reply Report(const Session& session, const std::string& query) {
        return Get("getreportdata?" + query, session);
    }
    // The rows' hosts and counts, each host's count checked against the log.
    void ExpectRows(const std::string& member, const std::map<std::string, uint64_t>& counts,
                    const std::string& expectedCounts) {
        EXPECT_EQ(Json(member, "[int(r[1]) for r in j['items']]"), expectedCounts) << member;
        std::string pairs = "[";
        for (const auto& [host, count] : counts)
            pairs += "[\"" + host + "\", " + std::to_string(count) + "], ";
        pairs += "]";
        EXPECT_EQ(Json(member, "[r[0] for r in j['items'] if [r[0], int(r[1])] not in " + pairs + "]"), "[]\n")
            << member;
    }
    std::string Settings(const std::string& name) const { return ReadFile(dir_ / "settings" / name); }
};

TEST_F(ReportsE2E, BrowserReportsFromLoginToSavedFiles) {
    const uint64_t lines = DropLog("reports.log");
    StartServer();
    const Session pete = LoginPete();
    const Session bea = Login("bea", kBeaPassword);
    const Session admin = LoginAdmin();
    ASSERT_EQ(pete.status, "200");
    ASSERT_EQ(bea.status, "200");
    ASSERT_EQ(admin.status, "200");
    ASSERT_TRUE(WaitForLines(pete, lines, kStartTimeoutMs));
    // The source renames the log once the hour tables holding its entries
    // are saved: from then on the reports that read the records (log
    // detail, and summaries whose filter no stored data set covers) see
    // every entry, as those that read the counters do.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(logs_ / "reports.log.done"); }, kStartTimeoutMs));
    const auto tunnels = HostCounts(kSchemeColumn, "tcp");
    const auto all = HostCounts();
    // A status filter counts the requests of the records of that status.
    // The page-view merge adds a client's further successful requests to a
    // host (a 304 among them) to the record of its pending page (a 200), so
    // those statuses do not count as the log's lines do; denials stand
    // alone, one record per line.
    const auto denied = HostCounts(kStatusColumn, "403");
    ASSERT_FALSE(tunnels.empty());
    ASSERT_FALSE(denied.empty());

    SCOPED_TRACE("role and database lists");
    EXPECT_EQ(Json(Get("myroledatabases", pete).body, "j"),
              "{\"items\": [{\"role\": \"Sales\", \"database\": \"default\", \"user\": \"user_pete\"}]}\n");
    // The administrator holds neither Ops nor Sales: a request could not
    // name them, so they are not offered.
    EXPECT_EQ(Json(Get("myroledatabases", admin).body, "sorted(i['role'] for i in j['items'])"),
              "[\"_admin\"]\n");

    // pete's top hosts: the ten largest counts of tunnels, through the poll
    // once.
    const Reply started = Report(pete, "report_name=top_hosts");
    const std::string id = IdOf(started);
    ASSERT_NE(id, "none") << started.body;
    EXPECT_EQ(Json(started.body, "[c['dbfield'] for c in j['reportDefinition']['columns']]"),
              "[\"cs_host\", \"requests\", \"sc_bytes\"]\n");
    ExpectRows(Delivered(pete, id), tunnels, TopCounts(tunnels, 0, 10));
    EXPECT_EQ(Json(Poll(pete, "reportData=" + id).body, "j['reportData_" + id + "']['percent_done']"), "0.0\n");

    // A page, then while it is not delivered the report is busy, and
    // bea's close, page and poll of pete's id change nothing.
    EXPECT_EQ(IdOf(Report(pete, "report_name=top_hosts&start=2&count=3&report_id=" + id)), id);
    EXPECT_EQ(Json(Report(pete, "report_name=top_hosts&report_id=" + id).body, "j"), "{\"error\": \"report busy\"}\n");
    EXPECT_EQ(Get("closereportdata?report_id=" + id, bea).status, "200");
    EXPECT_NE(IdOf(Report(bea, "report_name=top_hosts&start=0&report_id=" + id)), id);
    EXPECT_EQ(Json(Poll(bea, "reportData=" + id).body, "j['reportData_" + id + "']"),
              "{\"error\": \"Report ID Not Available\"}\n");
    ExpectRows(Delivered(pete, id), tunnels, TopCounts(tunnels, 2, 3));
    // Sorted the other way round: the smallest counts first.
    EXPECT_EQ(IdOf(Report(pete, "report_name=top_hosts&start=0&count=10&sort=requests&report_id=" + id)), id);
    const std::string ascending = Delivered(pete, id);
    EXPECT_EQ(Json(ascending, "[int(r[1]) for r in j['items']] == sorted(int(r[1]) for r in j['items'])"), "true\n")
        << ascending;
    // Closed, the id is gone.
    EXPECT_EQ(Get("closereportdata?report_id=" + id, pete).status, "200");
    EXPECT_EQ(Json(Poll(pete, "reportData=" + id).body, "j['reportData_" + id + "']"),
              "{\"error\": \"Report ID Not Available\"}\n");

    SCOPED_TRACE("restrictions");
    // Naming a role pete does not hold, the administrator's role or an
    // unknown database keeps pete in Sales on "default".
    for (const char* other : {"role=_admin&database=default", "role=Ops&database=default",
                              "role=Sales&database=nosuch"}) {
        const std::string otherId = IdOf(Report(pete, std::string(other) + "&report_name=top_hosts"));
        ASSERT_NE(otherId, "none") << other;
        ExpectRows(Delivered(pete, otherId), tunnels, TopCounts(tunnels, 0, 10));
    }
    // bea has no current role: naming pete's role gets her nothing.
    EXPECT_EQ(IdOf(Report(bea, "role=Sales&database=default&report_name=top_hosts")), "none");
    // Outside Sales's fields, and names that are no plain names.
    for (const char* refused : {"report_name=top_users", "base_report=cs_username", "report_name=x.y",
                                "report_name=a%3Db", "base_report=_log_detail%5B0%5D"}) {
        const Reply reply = Report(pete, refused);
        EXPECT_EQ(reply.status, "200") << refused;
        EXPECT_EQ(Json(reply.body, "list(j.keys())"), "[\"error\"]\n") << refused << reply.body;
    }
    // bea's role sees every host.
    const std::string beaId = IdOf(Report(bea, "role=Ops&database=default&report_name=top_hosts"));
    ASSERT_NE(beaId, "none");
    ExpectRows(Delivered(bea, beaId), all, TopCounts(all, 0, 10));
    // An ad-hoc filter on the denials' status (403, in base64 "NDAz").
    const std::string deniedId =
        IdOf(Report(bea, "role=Ops&database=default&report_name=top_hosts&filter=sc_status:NDAz"));
    ASSERT_NE(deniedId, "none");
    ExpectRows(Delivered(bea, deniedId), denied, TopCounts(denied, 0, 10));

    SCOPED_TRACE("log detail");
    const std::string dbtypeBefore = Settings("dbtype_reports.cfg");
    // pete's log detail columns lose the field Sales may not see.
    const Reply trimmed = Report(pete, "base_report=_log_detail&count=20");
    ASSERT_NE(IdOf(trimmed), "none") << trimmed.body;
    EXPECT_EQ(Json(trimmed.body, "[c['dbfield'] for c in j['reportDefinition']['columns']]"),
              "[\"date_time\", \"c_ip\", \"cs_method\", \"cs_host\", \"cs_uri_path\", \"sc_status\", "
              "\"s_action\", \"sc_bytes\"]\n");
    // The shared definition without columns runs with those columns and
    // stays as it was.
    const Reply recent = Report(pete, "report_name=recent_requests&count=5");
    ASSERT_NE(IdOf(recent), "none") << recent.body;
    EXPECT_EQ(Json(recent.body, "len(j['reportDefinition']['columns'])"), "8\n");
    // Both list tunnels only, as the role's filter asks.
    for (const Reply* reply : {&trimmed, &recent}) {
        const std::string rows = Delivered(pete, IdOf(*reply));
        EXPECT_EQ(Json(rows, "[len(j['items']), sorted(set(r[2] for r in j['items']))]"),
                  std::string(reply == &trimmed ? "[20" : "[5") + ", [\"CONNECT\"]]\n")
            << rows;
    }
    // A page past the first goes on scanning; an earlier one starts over.
    Get("myroledatabases", bea);
    const std::string ops = "role=Ops&database=default&base_report=_log_detail";
    const std::string detailId = IdOf(Report(bea, ops + "&count=20"));
    ASSERT_NE(detailId, "none");
    const std::string first = Delivered(bea, detailId);
    EXPECT_EQ(Json(first, "len(j['items'])"), "20\n") << first;
    EXPECT_EQ(IdOf(Report(bea, ops + "&start=20&count=20&report_id=" + detailId)), detailId);
    const std::string second = Delivered(bea, detailId);
    EXPECT_EQ(Json(second, "len(j['items'])"), "20\n") << second;
    EXPECT_NE(first, second);
    const Reply restarted = Report(bea, ops + "&start=0&count=20&report_id=" + detailId);
    EXPECT_NE(IdOf(restarted), detailId);
    EXPECT_EQ(Json(restarted.body, "'reportDefinition' in j"), "true\n");
    EXPECT_EQ(Json(Delivered(bea, IdOf(restarted)), "j['items']"), Json(first, "j['items']"));

    SCOPED_TRACE("saved reports");
    const std::string archiveId = IdOf(Report(pete, "report_name=top_hosts&action=archive&format=csv"));
    ASSERT_NE(archiveId, "none");
    const std::string record = Delivered(pete, archiveId);
    std::string guid = Json(record, "j['guid']");
    ASSERT_GT(guid.size(), 3u) << record;
    guid = guid.substr(1, guid.size() - 3);
    std::string archived;
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        if (entry.path().extension() == ".csv") archived = ReadFile(entry.path());
    ASSERT_FALSE(archived.empty());
    const Reply inlined = Get("viewsavedreport?guid=" + guid, pete);
    EXPECT_NE(inlined.headers.find("Content-Type: text/csv"), std::string::npos) << inlined.headers;
    EXPECT_EQ(inlined.body, archived);
    const Reply attached = Get("downloadsavedreport?guid=" + guid, pete);
    EXPECT_NE(attached.headers.find("Content-Disposition:attachment; filename=\""), std::string::npos)
        << attached.headers;
    EXPECT_EQ(attached.body, archived);
    EXPECT_EQ(Get("downloadsavedreport?guid=" + guid, admin).body, archived);
    for (const std::string& path : {"viewsavedreport?guid=" + guid, "downloadsavedreport?guid=" + guid}) {
        const Reply refused = Get(path, bea);
        EXPECT_EQ(refused.status, "200");
        EXPECT_EQ(refused.body, "");
    }

    SCOPED_TRACE("cancel");
    const std::string running = IdOf(Report(admin, "role=_admin&database=default&base_report=_log_detail&count=0"));
    ASSERT_NE(running, "none");
    EXPECT_EQ(Get("getreportmgmt?action=cancel&report_id=" + running, pete).status, "401");
    EXPECT_EQ(Get("getreportmgmt?action=cancel&report_id=" + running, admin).status, "200");
    EXPECT_TRUE(WaitFor([&] {
        return Json(Poll(admin, "reportData=" + running).body, "j['reportData_" + running + "']") ==
               "{\"error\": \"Report ID Not Available\"}\n";
    }, kStartTimeoutMs));

    SCOPED_TRACE("persistence");
    // An unloaded database costs pete neither saved reports nor dashboards.
    EXPECT_EQ(Get("unloaddatabase?database=default", admin).status, "200");
    // Unloaded, the database serves no report (500).
    ASSERT_TRUE(WaitFor([&] { return Report(pete, "report_name=top_hosts").status == "500"; }, kStartTimeoutMs));
    EXPECT_EQ(Get("myroledatabases", pete).status, "200");
    const std::string saved = Settings("user_info/user_pete.cfg");
    EXPECT_NE(saved.find("my_hosts = {"), std::string::npos) << saved;
    EXPECT_NE(saved.find("my_dashboard = {"), std::string::npos) << saved;
    StopServer();
    StartServer();
    const Session again = LoginPete();
    EXPECT_EQ(Get("myroledatabases", again).status, "200");
    const std::string kept = Settings("user_info/user_pete.cfg");
    EXPECT_NE(kept.find("my_hosts = {"), std::string::npos) << kept;
    EXPECT_NE(kept.find("my_dashboard = {"), std::string::npos) << kept;
    EXPECT_EQ(Settings("dbtype_reports.cfg"), dbtypeBefore);
}

}  // namespace
