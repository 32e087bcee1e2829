// Dashboard export on the real vmtally: a database filled from a generated
// log; pete (role Sales) keeps a dashboard of three panes (a pie of
// actions, a column chart of the top hosts with its table, and a long
// table of hosts) and one whose panes are all closed. He exports it with
// /getreportdata?overview=..., polls until its end, and downloads the file,
// which qpdf, pdfinfo, pdftotext and pdftoppm read; bea, who holds the same
// role, neither sees his export in the poll nor downloads its file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "e2e/ingested_web_support.h"
#include "pdf/ppm_pixels.h"
#include "support/text_count.h"

using namespace web_e2e;

namespace {

// The first colour of the chart palette of ten entries: the pie's first
// slice.
constexpr Rgb kFirstSliceColour = {253, 208, 112};

// Hosts by the requests the database keeps for them (authentication
// challenges are not stored), most first; ties in name order.
std::vector<std::pair<std::string, uint64_t>> RankedHosts() {
    LogGenerator generator{LogGeneratorOptions()};
    std::istringstream lines(generator.Text(kLogLines));
    std::map<std::string, uint64_t> counts;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> f(14);
        for (std::string& field : f) fields >> field;
        if (f[7] == "407") continue;
        ++counts[f[13]];
    }
    std::vector<std::pair<std::string, uint64_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return ranked;
}

// The first rank at or after `from` whose count is below the one before it:
// a row limit there takes the same hosts whatever order ties get.
size_t CleanCut(const std::vector<std::pair<std::string, uint64_t>>& ranked, size_t from) {
    for (size_t n = std::max<size_t>(from, 1); n < ranked.size(); ++n)
        if (ranked[n - 1].second > ranked[n].second) return n;
    return 0;
}

// A JSON text as a settings value keeps it: quotes escaped.
std::string Escaped(const std::string& json) {
    std::string out;
    for (char c : json) out += c == '"' ? std::string("\\\"") : std::string(1, c);
    return out;
}

class DashboardE2E : public IngestedWebE2E {
protected:
    void SetUp() override {
        IngestedWebE2E::SetUp();
        if (HasFatalFailure()) return;
        ranked_ = RankedHosts();
        top_ = CleanCut(ranked_, 5);
        long_ = CleanCut(ranked_, 110);
        ASSERT_TRUE(top_ != 0 && long_ != 0 && long_ > top_ + 60);
        const fs::path defaults = dir_ / "settings_default";
        // Sales sees the pie's field too.
        Replace(defaults / "roles.cfg", "          0 = \"cs_host\"\n",
                "          0 = \"cs_host\"\n          1 = \"s_action\"\n");
        AddUserBea("Sales");
        const std::string panes =
            "{\"items\": ["
            "{\"base_field\": \"s_action\", \"calcBy\": \"requests\", \"chartType\": \"Pie\", "
            "\"showInPane\": \"chart\", \"colIdx\": 0, \"posIdx\": 0, \"limitRows\": 10, \"legend\": \"shown\", "
            "\"exportTitle\": \"Actions pie\", \"exportSubtitle\": \"All requests ${dateRange}\"}, "
            "{\"report_handle\": \"top_hosts\", \"chartType\": \"Column\", \"showInPane\": [\"chart\", \"grid\"], "
            "\"colIdx\": 1, \"posIdx\": 0, \"limitRows\": " + std::to_string(top_) + ", "
            "\"exportTitle\": \"Busiest hosts\", \"exportSubtitle\": \"Column chart\"}, "
            "{\"base_field\": \"cs_host\", \"calcBy\": \"requests\", \"showInPane\": \"grid\", \"colIdx\": 2, "
            "\"posIdx\": 0, \"limitRows\": " + std::to_string(long_) + ", "
            "\"exportTitle\": \"Every host\", \"exportSubtitle\": \"Long table\"}, "
            "{\"base_field\": \"cs_host\", \"dateRange\": {\"start\": \"short\"}, "
            "\"exportTitle\": \"Malformed pane\"}]}";
        const std::string closed =
            "{\"items\": [{\"base_field\": \"cs_host\", \"open\": false}, "
            "{\"report_handle\": \"top_hosts\", \"open\": false}]}";
        WriteFile(defaults / "user_info" / "user_pete.cfg",
                  "user_pete = {\n  preferences = {\n    current_role = \"Sales\"\n    current_databases = {\n"
                  "      Sales = \"default\"\n    } # current_databases\n  } # preferences\n  roles = {\n"
                  "    Sales = {\n      databases = {\n        default = {\n          overviews = {\n"
                  "            traffic = {\n              label = \"Traffic\"\n"
                  "              exportTitle = \"Traffic board\"\n              num_columns = \"3\"\n"
                  "              column_widths = \"[1, 1, 1]\"\n"
                  "              pane_config = \"" + Escaped(panes) + "\"\n            } # traffic\n"
                  "            quiet = {\n              label = \"Quiet\"\n"
                  "              pane_config = \"" + Escaped(closed) + "\"\n            } # quiet\n"
                  "            broken = {\n              column_widths = \"[1,\"\n"
                  "              pane_config = \"" + Escaped(closed) + "\"\n            } # broken\n"
                  "            odd = {\n              column_widths = \"5\"\n"
                  "              pane_config = \"" + Escaped(closed) + "\"\n            } # odd\n"
                  "          } # overviews\n        } # default\n      } # databases\n    } # Sales\n"
                  "  } # roles\n} # user_pete\n");
    }

    // Starts the export of `overview` and polls it to its end: the guid of
    // its file.
    std::string Export(const Session& session, const std::string& overview, std::string* id) {
        const Reply started = Get("getreportdata?overview=" + overview, session);
        *id = Json(started.body, "j['report_id']");
        if (id->size() < 3) return "";
        *id = id->substr(1, id->size() - 3);
        EXPECT_EQ(id->rfind("ovr_", 0), 0u) << started.body;
        std::string member;
        EXPECT_TRUE(WaitFor([&] {
            member = Json(Poll(session, "reportData=" + *id).body, "j['reportData_" + *id + "']");
            return member.find("percent_done") == std::string::npos;
        }, kStartTimeoutMs)) << member;
        std::string guid = Json(member, "j['guid']");
        return guid.size() > 3 ? guid.substr(1, guid.size() - 3) : "";
    }
    // The file behind `guid`, downloaded as the browser does; "" when refused.
    std::string Download(const Session& session, const std::string& guid, const std::string& name) {
        const Reply reply = Get("downloadsavedreport?guid=" + guid, session);
        if (reply.body.empty()) return "";
        const fs::path file = dir_ / name;
        WriteFile(file, reply.body);
        return file.string();
    }
    // Pixels of the pie's colour in the left third of page 1 (50 dpi).
    int SliceColourPixels(const std::string& path) {
        Shell("pdftoppm -r 50 -f 1 -l 1 -singlefile '" + path + "' '" + path + ".page'");
        const std::string ppm = ReadFile(path + ".page.ppm");
        int width = 0, height = 0, found = 0;
        if (sscanf(ppm.c_str(), "P6 %d %d", &width, &height) != 2) return -1;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width / 3; ++x) {
                const Rgb p = PixelAt(ppm, x, y);
                found += std::abs(p.r - kFirstSliceColour.r) <= 12 && std::abs(p.g - kFirstSliceColour.g) <= 12 &&
                         std::abs(p.b - kFirstSliceColour.b) <= 12;
            }
        return found;
    }

    std::vector<std::pair<std::string, uint64_t>> ranked_;
    size_t top_ = 0;
    size_t long_ = 0;
};

TEST_F(DashboardE2E, ADashboardBecomesOneLandscapePdfForItsOwnerOnly) {
    const uint64_t lines = DropLog("dashboard.log");
    StartServer();
    const Session pete = LoginPete();
    const Session bea = Login("bea", kBeaPassword);
    ASSERT_EQ(pete.status, "200");
    ASSERT_EQ(bea.status, "200");
    ASSERT_TRUE(WaitForLines(pete, lines, kStartTimeoutMs));

    // bea polls pete's export while it runs: to her it names nothing.
    const Reply started = Get("getreportdata?overview=traffic", pete);
    std::string id = Json(started.body, "j['report_id']");
    ASSERT_GT(id.size(), 3u) << started.body;
    id = id.substr(1, id.size() - 3);
    EXPECT_EQ(Json(started.body, "j['percent_done']"), "0\n");
    EXPECT_EQ(Json(Poll(bea, "reportData=" + id).body, "j['reportData_" + id + "']"),
              "{\"report_id\": \"" + id + "\", \"percent_done\": 0.0}\n");
    std::string member;
    ASSERT_TRUE(WaitFor([&] {
        member = Json(Poll(pete, "reportData=" + id).body, "j['reportData_" + id + "']");
        return member.find("percent_done") == std::string::npos;
    }, kStartTimeoutMs)) << member;
    std::string guid = Json(member, "j['guid']");
    ASSERT_GT(guid.size(), 3u) << member << Journal();
    guid = guid.substr(1, guid.size() - 3);
    // Reported once: the next poll finds nothing.
    EXPECT_EQ(Json(Poll(pete, "reportData=" + id).body, "j['reportData_" + id + "']['percent_done']"), "0.0\n");

    EXPECT_EQ(Download(bea, guid, "bea.pdf"), "");
    const std::string file = Download(pete, guid, "traffic.pdf");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(Shell("qpdf --check '" + file + "' >/dev/null 2>&1; echo $?"), "0\n");
    const std::string info = Shell("pdfinfo '" + file + "' 2>&1");
    EXPECT_NE(info.find(" 792 x 612 pts"), std::string::npos) << info;
    const std::string text = Shell("pdftotext -layout '" + file + "' - 2>&1");
    EXPECT_GE(CountOf(text, "\f"), 2) << info;
    for (const char* title : {"Actions pie", "Busiest hosts", "Every host"})
        EXPECT_NE(text.find(title), std::string::npos) << title << "\n" << text;
    // The long table's rows past the top hosts (which the column pane shows
    // too): each once, more requests before fewer, over several pages.
    size_t lastAt = 0;
    uint64_t lastCount = 0;
    for (size_t rank = top_; rank < long_; ++rank) {
        const auto& [host, count] = ranked_[rank];
        const std::string cell = " " + host + " ";
        ASSERT_EQ(CountOf(text, cell), 1) << host << "\n" << text;
        const size_t at = text.find(cell);
        if (count < lastCount) {
            EXPECT_GT(at, lastAt) << host;
        }
        if (count != lastCount) {
            lastAt = at;
            lastCount = count;
        }
    }
    EXPECT_EQ(text.find(" " + ranked_[long_].first + " "), std::string::npos);
    EXPECT_GT(text.rfind(" " + ranked_[long_ - 1].first + " "), text.find('\f'));

    // A dashboard whose panes are all closed: one page with the notice.
    std::string quietId;
    const std::string quietGuid = Export(pete, "quiet", &quietId);
    ASSERT_FALSE(quietGuid.empty()) << Journal();
    const std::string quiet = Download(pete, quietGuid, "quiet.pdf");
    ASSERT_FALSE(quiet.empty());
    EXPECT_EQ(Shell("pdfinfo '" + quiet + "' | sed -n 's/^Pages: *//p'"), "1\n");
    EXPECT_NE(Shell("pdftotext '" + quiet + "' -").find("No reports to show"), std::string::npos);

    // A pane whose date range cannot be read is left out.
    EXPECT_EQ(text.find("Malformed pane"), std::string::npos);
    // Dashboards that are not there or cannot be read.
    EXPECT_EQ(Get("getreportdata?overview=nosuch", pete).status, "500");
    EXPECT_EQ(Get("getreportdata?overview=broken", pete).status, "400");
    EXPECT_EQ(Get("getreportdata?overview=odd", pete).status, "400");
    const std::string journal = Journal();
    for (const char* text : {"GetExportDashboard could not find dashboard node.",
                             "parsing data in dashboard_config node.",
                             "Invalid syntax in column_widths entry in dashboard_config node.",
                             "has a malformed dateRange; skipped."})
        EXPECT_NE(journal.find(text), std::string::npos) << text;

    // The pie's first slice in its colour, beyond what the page frame has.
    EXPECT_GT(SliceColourPixels(file), SliceColourPixels(quiet) + 500);
}

}  // namespace
