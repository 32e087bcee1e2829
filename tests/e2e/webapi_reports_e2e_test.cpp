// Web API reports on the real vmtally, driven with curl as a script drives
// them: /api/create, /api/status, /api/download, /api/cancel and
// /api/__cancelAll over HTTPS, against a database filled from two generated
// logs (one two days old, one twenty days old) whose counts the test makes
// itself from the log text.
//
// Roles: Sales sees only cs_host of "default"; Open sees every field the
// reports here use. pete (user A) holds both, bea (user B) holds Open, admin
// is the administrator. At most three web API reports at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ingested_web_support.h"

using namespace web_e2e;

namespace {

// These fragments go into the query string as they stand, so they are already percent-encoded: %20
// is the space in the password that SetUp hands to User. A password changed there must be changed
// here too, or the requests for that user stop matching its stored checksum.
constexpr const char* kPete = "username=pete&password=pete%20pass";
constexpr const char* kBea = "username=bea&password=bea%20pass";
constexpr const char* kAdmin = "username=admin&password=Pass%20word1";
constexpr const char* kOpen = "role=Open&database=Default";
// One limit serves every long wait below: a report leaving "Running", the ingestion of the dropped
// logs and the disappearance of cancelled reports.
constexpr int kReportTimeoutMs = 120000;

// One generated log as it was dropped.
struct DroppedLog {
    // Holds the text after the methods and times were rewritten, header lines included. Counts
    // works from this copy, so the expected numbers come from the same bytes the server reads.
    std::string text;
    int64_t start = 0;  // time of its first line
};

// Settings and logs are written first and the server is started by each test itself, so a test can
// still edit settings_default or drop logs before StartServer. The helpers fall into three groups:
// those that make logs, those that count a log's lines independently of the server, and those that
// drive a report through create, status, download and cancel.
class WebApiReportsE2E : public IngestedWebE2E {
protected:
    void SetUp() override {
        // The base must run first, because the lines below edit the settings files it leaves in
        // dir_. A fatal assertion in it only returns from that function, hence the check before
        // going on.
        IngestedWebE2E::SetUp();
        if (HasFatalFailure()) return;
        const fs::path defaults = dir_ / "settings_default";
        // Builds one role node in the settings text form. databaseMap gives "default" the key "0",
        // which is the key of the node under databases that lists the visible fields, so the two
        // must agree. The fields are numbered from 0 in the order given.
        auto role = [](const std::string& name, const std::vector<std::string>& fields) {
            std::string text = "  " + name + " = {\n    label = \"" + name +
                               "\"\n    databaseMap = {\n      default = \"0\"\n    } # databaseMap\n"
                               "    databases = {\n      0 = {\n        database = \"default\"\n"
                               "        fields = {\n";
            for (size_t i = 0; i < fields.size(); ++i)
                text += "          " + std::to_string(i) + " = \"" + fields[i] + "\"\n";
            return text + "        } # fields\n      } # 0\n    } # databases\n  } # " + name + "\n";
        };
        WriteFile(defaults / "roles.cfg",
                  "roles = {\n" + role("Sales", {"cs_host"}) +
                      role("Open", {"c_ip", "cs_host", "cs_method", "cs_username"}) + "} # roles\n");
        WriteFile(defaults / "local_users.cfg", "local_users = {\n" +
                                                    User("pete", "cGV0ZQ==", "pete pass", {"Sales", "Open"}) +
                                                    User("bea", "YmVh", "bea pass", {"Open"}) +
                                                    "} # local_users\n");
        // Three is low enough to reach with a few requests. The refusal text and the burst count
        // in RepliesLimitsAndRights spell out the same number, and CreateFollowAndDownloadReports
        // cancels its reports as it goes to stay below it.
        Replace(defaults / "preferences.cfg", "maxConcurrentReports = \"10\"",
                "maxConcurrentReports = \"3\"");
        // The directory lies inside dir_, so a file written directly to dir_ is one "../" away
        // from it. The filter-file part of the first test relies on that.
        filters_ = dir_ / "filterfiles";
        fs::create_directories(filters_);
        Replace(defaults / "preferences.cfg", "filter_file_directory = \"\"",
                "filter_file_directory = \"" + filters_.string() + "/\"");
        // A second database, defined but never loaded.
        std::string other = ReadFile(defaults / "databases" / "default.cfg");
        // Each length is that of the text replaced, for example 11 for "default = {" and 17 for
        // the label. The closing remark is looked up from the end, as the last one belongs to the
        // root node. If default.cfg lacks one of these texts, the position is npos and replace
        // throws, so a changed template stops the test here.
        other.replace(other.find("default = {"), 11, "other = {");
        other.replace(other.find("label = \"Default\""), 17, "label = \"Other\"");
        other.replace(other.find("state = \"enable\""), 16, "state = \"disable\"");
        other.replace(other.rfind("} # default"), 11, "} # other");
        WriteFile(defaults / "databases" / "other.cfg", other);
    }

    static std::string User(const std::string& name, const std::string& b64, const char* password,
                            const std::vector<std::string>& roles) {
        // The node key "user_" plus name is also how the server refers to the user elsewhere: the
        // archive check expects "user_pete", and the saved reports of pete are written under that
        // key.
        std::string text = "  user_" + name + " = {\n    username = \"" + name +
                           "\"\n    b64username = \"" + b64 + "\"\n    password_checksum = \"" +
                           PasswordChecksum(password) + "\"\n    roles = {\n";
        for (size_t i = 0; i < roles.size(); ++i)
            text += "      " + std::to_string(i) + " = \"" + roles[i] + "\"\n";
        return text + "    } # roles\n  } # user_" + name + "\n";
    }

    // A generated log starting at `start`, in which every 7th line asks
    // with POST and every 11th with HEAD instead of GET.
    DroppedLog DropLogAt(const std::string& name, int64_t start, uint64_t seed) {
        // The seed distinguishes the two logs of a test. The final 0 keeps the times the generator
        // gives its lines.
        LogGeneratorOptions options;
        options.startTime = start;
        options.seed = seed;
        return DropGenerated(name, options, kLogLines, 0);
    }
    // `lines` generated lines as DropLogAt writes them; with
    // `secondsPerLine`, line i is dated options.startTime + i x
    // secondsPerLine (UTC) instead of the generator's time.
    DroppedLog DropGenerated(const std::string& name, const LogGeneratorOptions& options, uint64_t lines,
                             int64_t secondsPerLine) {
        LogGenerator generator(options);
        std::istringstream in(generator.Text(lines));
        DroppedLog log{"", options.startTime};
        // Counts data lines only. Header lines are copied without advancing it, so neither the
        // dates nor the every-7th and every-11th rule depends on how many header lines there are.
        uint64_t n = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#') {
                log.text += line + "\n";
                continue;
            }
            if (secondsPerLine > 0) {
                const time_t time = time_t(options.startTime + int64_t(n) * secondsPerLine);
                struct tm utc;
                gmtime_r(&time, &utc);
                char stamp[32];
                strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
                // The inner find gives the first space and the outer one the second, so the date
                // and time fields are replaced together and the space before the third field
                // stays.
                line.replace(0, line.find(' ', line.find(' ') + 1), stamp);
            }
            if (++n % 7 == 0 && line.find(" GET ") != std::string::npos)
                line.replace(line.find(" GET "), 5, " POST ");
            else if (n % 11 == 0 && line.find(" GET ") != std::string::npos)
                line.replace(line.find(" GET "), 5, " HEAD ");
            log.text += line + "\n";
        }
        const fs::path staged = dir_ / "staged.tmp";
        WriteFile(staged, log.text);
        // The text and the older modification time are set while the file is still outside logs_.
        // The rename then makes it appear there complete and keeps that time, so the server cannot
        // meet a half-written log. It also frees the staging name for the next log.
        Shell("touch -d '-1 minute' '" + staged.string() + "'");
        fs::rename(staged, logs_ / name);
        return log;
    }

    // Stored lines of the logs (authentication challenges are not stored)
    // counted by the values of fields `columns` (joined by '|'), of the
    // lines `keep` accepts.
    static std::map<std::string, uint64_t> Counts(
        const std::vector<const DroppedLog*>& logs, std::initializer_list<int> columns,
        const std::function<bool(const std::vector<std::string>&)>& keep = nullptr) {
        std::map<std::string, uint64_t> counts;
        for (const DroppedLog* log : logs) {
            std::istringstream lines(log->text);
            for (std::string line; std::getline(lines, line);) {
                if (line.empty() || line[0] == '#') continue;
                std::istringstream fields(line);
                // Fourteen fields reach up to the host, so a column index must be 0 to 13. Used
                // here are 0 and 1 for date and time, 4 for cs_username, 7 for the status, 11 for
                // cs_method and 13 for cs_host. A shorter line leaves the remaining fields empty.
                std::vector<std::string> f(14);
                for (std::string& field : f) fields >> field;
                if (f[7] == "407" || (keep && !keep(f))) continue;
                std::string key;
                // Columns {4, 13} give a key such as "user1|host1", the same form the Python
                // expressions of the whole-day test build from a reply's rows.
                for (int column : columns) key += (key.empty() ? "" : "|") + f[size_t(column)];
                ++counts[key];
            }
        }
        return counts;
    }
    // The UTC time of a line's fields.
    static int64_t LineTime(const std::vector<std::string>& f) {
        // Zeroed first, because strptime sets only what its format names. timegm reads the result
        // as UTC, so the machine's time zone has no effect. A line that does not parse gives -1.
        struct tm utc {};
        if (!strptime((f[0] + " " + f[1]).c_str(), "%Y-%m-%d %H:%M:%S", &utc)) return -1;
        return int64_t(timegm(&utc));
    }
    // The n largest counts as python prints a list.
    static std::string Top(const std::map<std::string, uint64_t>& counts, size_t n) {
        std::vector<uint64_t> values;
        for (const auto& [key, count] : counts) values.push_back(count);
        // Sorting through reverse iterators puts the largest first. Counts 3, 9 and 5 with n = 2
        // give "[9, 5]" and a line break, exactly what Csv returns for a list of numbers; no
        // counts give "[]".
        std::sort(values.rbegin(), values.rend());
        std::string list = "[";
        for (size_t i = 0; i < values.size() && i < n; ++i)
            list += (i ? ", " : "") + std::to_string(values[i]);
        return list + "]\n";
    }

    Reply Api(const std::string& route, const std::string& query) {
        // The single quotes keep the shell from acting on the & and | in the query. The query
        // itself must therefore hold no single quote, and anything else special must already be
        // percent-encoded.
        return Fetch("'" + Https("api/" + route + "?" + query) + "'");
    }
    // A "key:value" line of a plain reply.
    static std::string Line(const Reply& reply, const std::string& key) {
        // The line break put in front lets the first line match like the others, so a key is found
        // only at the start of a line and not inside a value. The 2 added below skips that break
        // and the colon. A last line without a break runs to the end of the text.
        const std::string text = "\n" + reply.body;
        size_t at = text.find("\n" + key + ":");
        if (at == std::string::npos) return "<none>";
        at += key.size() + 2;
        return text.substr(at, text.find('\n', at) - at);
    }
    // Creates a report; its id ("" with a failure when refused).
    std::string Create(const std::string& who, const std::string& rest) {
        const Reply reply = Api("create", who + "&" + rest);
        EXPECT_EQ(reply.status, "200") << rest << "\n" << reply.body;
        if (reply.status != "200") return "";
        // Both words are right: a small report can be complete before its reply is written. The
        // reply must be in the plain form, so callers that ask for another responseFormat use Api
        // directly.
        const std::string word = Line(reply, "status");
        EXPECT_TRUE(word == "Running" || word == "Complete") << reply.body;
        return Line(reply, "reportId");
    }
    // The status word once the report has left "Running".
    std::string Finished(const std::string& who, const std::string& id) {
        std::string word;
        // The lambda stores each polled word, so the last one is returned. Any word but "Running"
        // ends the wait, including "Failed" and the placeholder Line gives for a reply without a
        // status line; callers compare the result with the word they expect. After a timeout it is
        // still "Running".
        EXPECT_TRUE(WaitFor([&] {
            word = Line(Api("status", who + "&reportId=" + id), "status");
            return word != "Running";
        }, kReportTimeoutMs)) << id;
        return word;
    }
    // Cancelling also gives back the report's place among the concurrent ones, so the tests cancel
    // each report they are done with, finished or failed.
    void Cancel(const std::string& who, const std::string& id) {
        const Reply reply = Api("cancel", who + "&reportId=" + id);
        EXPECT_EQ(reply.body, "status:success\nmessage:Successfully canceled report " + id + "\n");
    }
    // The finished file of a report, checked to come as an attachment.
    std::string Download(const std::string& who, const std::string& id) {
        // A refused download is recorded as a failure but its body is still returned, so the
        // comparison that follows fails as well and shows the server's message.
        const Reply reply = Api("download", who + "&reportId=" + id);
        EXPECT_EQ(reply.status, "200") << reply.body;
        EXPECT_NE(reply.headers.find("Content-Type: application/octet-stream"), std::string::npos)
            << reply.headers;
        EXPECT_NE(reply.headers.find("attachment"), std::string::npos) << reply.headers;
        return reply.body;
    }
    // `expression` over the CSV's rows (`rows`, header first) by python3.
    std::string Csv(const std::string& text, const std::string& expression) {
        // Both files are rewritten on each call. The expression goes into the script file rather
        // than the command line, so its quotes need no shell escaping. num drops thousands
        // separators, turning "1,234" into 1234. The result is JSON plus the line break of print,
        // which is why expected values end in one; a Python error comes back as text and fails the
        // comparison.
        const fs::path file = dir_ / "report.csv";
        const fs::path script = dir_ / "csv_read.py";
        WriteFile(file, text);
        WriteFile(script, "import csv, json, sys\nrows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                          "num = lambda t: int(t.replace(',', ''))\nprint(json.dumps(" + expression + "))\n");
        return Shell("python3 '" + script.string() + "' '" + file.string() + "' 2>&1");
    }
    // The top-hosts rows of a CSV checked against the counts: the ten
    // largest, each host with its own count.
    void ExpectTopHosts(const std::string& csv, const std::map<std::string, uint64_t>& counts) {
        // Only the numbers are compared with the ten largest, because hosts with equal counts may
        // change places or compete for the tenth row. The second check then looks up each listed
        // host; one that is not in the log yields None and is reported as a difference.
        EXPECT_EQ(Csv(csv, "[num(r[1]) for r in rows[1:]]"), Top(counts, 10)) << csv;
        std::string pairs = "{";
        for (const auto& [host, count] : counts) pairs += "'" + host + "': " + std::to_string(count) + ", ";
        EXPECT_EQ(Csv(csv, "[r[0] for r in rows[1:] if " + pairs + "}.get(r[0]) != num(r[1])]"), "[]\n")
            << csv;
    }
    void WaitUntilIngested(uint64_t lines) {
        // The count is taken over an administrator's session, so the server must already be
        // running. The lines meant are all those of the files, headers included.
        const Session admin = LoginAdmin();
        ASSERT_EQ(admin.status, "200");
        ASSERT_TRUE(WaitForLines(admin, lines, kReportTimeoutMs));
    }

    fs::path filters_;
};

// Moving the time by the offset and formatting it as UTC gives the wall clock of that zone: 10:00
// UTC at offset 2 becomes 12:00 with +02:00. The plus is written as %2B, since a bare one in a
// query stands for a space. The sign is fixed, so offsets must be whole hours and not negative.
std::string IsoTime(int64_t seconds, int offsetHours) {
    const time_t shifted = time_t(seconds + offsetHours * 3600);
    struct tm utc;
    gmtime_r(&shifted, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char zone[16];
    snprintf(zone, sizeof zone, "%%2B%02d:00", offsetHours);
    return std::string(text) + zone;
}

}  // namespace

TEST_F(WebApiReportsE2E, CreateFollowAndDownloadReports) {
    const int64_t now = time(nullptr);
    // Integer division rounds down to the full hour: 1000000 less two days is 827200, which
    // becomes 824400. The log starts a minute later and must end within that hour, because the
    // hour report further down is expected to hold all of it.
    const int64_t recentHour = (now - 2 * 86400) / 3600 * 3600;
    const DroppedLog recent = DropLogAt("recent.log", recentHour + 60, 1);
    const DroppedLog old = DropLogAt("old.log", (now - 20 * 86400) / 3600 * 3600 + 60, 2);
    StartServer();
    // Every line break counts, so headers and authentication challenges are included here although
    // Counts leaves them out of the expected rows.
    WaitUntilIngested(uint64_t(std::count(recent.text.begin(), recent.text.end(), '\n') +
                               std::count(old.text.begin(), old.text.end(), '\n')));
    const auto allHosts = Counts({&recent, &old}, {13});
    const auto recentHosts = Counts({&recent}, {13});

    SCOPED_TRACE("create, status, download");
    const std::string top =
        std::string(kOpen) + "&summarizeBy=cs_host&columns=requests&rows=10&sort=requests:desc";
    const std::string id = Create(kPete, top + "&label=Top%20hosts&format=csv&action=download");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(Finished(kPete, id), "Complete");
    const Reply status = Api("status", std::string(kPete) + "&reportId=" + id);
    // The whole body is compared, with the percentage taken from the reply itself, so the four
    // lines and their order are fixed but that number is not.
    EXPECT_EQ(status.body, "reportId:" + id + "\nreportName:Top hosts\nstatus:Complete\npercent_done:" +
                               Line(status, "percent_done") + "\n");
    EXPECT_NE(status.headers.find("Content-Type: text/plain"), std::string::npos);
    const std::string csv = Download(kPete, id);
    ExpectTopHosts(csv, allHosts);
    // Downloading changes nothing: the same file again, for the
    // administrator too.
    EXPECT_EQ(Download(kAdmin, id), csv);
    // The owner's browser session needs no credentials.
    const Session browser = LoginPete();
    ASSERT_EQ(browser.status, "200");
    EXPECT_EQ(Get("api/download?reportId=" + id, browser).body, csv);

    SCOPED_TRACE("another user's report");
    // bea holds the Open role the report was made with, so the refusal rests on who owns the
    // report and not on rights to its data.
    for (const char* route : {"status", "cancel", "download"}) {
        const Reply refused = Api(route, std::string(kBea) + "&reportId=" + id + "&responseFormat=plain");
        EXPECT_EQ(refused.status, "401") << route;
        EXPECT_EQ(refused.body, "httpStatusCode: 401\nhttpMessage: Unauthorized\ndetailedMessage: User bea "
                                "does not have access to report " + id)
            << route;
    }
    // The refused cancel must have left the report in place. After the owner's own cancel the id
    // is no longer known, which shows as 500 instead of the 401 above.
    EXPECT_EQ(Finished(kPete, id), "Complete");
    Cancel(kPete, id);
    EXPECT_EQ(Api("status", std::string(kPete) + "&reportId=" + id).status, "500");

    SCOPED_TRACE("archive");
    const std::string archived = Create(kPete, top + "&label=Archived%20hosts&format=csv&action=archive");
    ASSERT_FALSE(archived.empty());
    EXPECT_EQ(Finished(kPete, archived), "Complete");
    ExpectTopHosts(Download(kPete, archived), allHosts);
    // This is the settings directory the running server writes to, not the defaults edited in
    // SetUp. The record is cut out from the "= {" before the report name to the "} #" after it, so
    // the user and temp checks cannot be met by another record's lines.
    const std::string archives = ReadFile(dir_ / "settings" / "archives.cfg");
    const size_t entry = archives.find("report = \"Archived hosts\"");
    ASSERT_NE(entry, std::string::npos) << archives;
    const size_t begin = archives.rfind("= {", entry);
    const std::string record = archives.substr(begin, archives.find("} #", entry) - begin);
    EXPECT_NE(record.find("user = \"user_pete\""), std::string::npos) << record;
    EXPECT_NE(record.find("temp = \"false\""), std::string::npos) << record;
    Cancel(kPete, archived);

    SCOPED_TRACE("filters and dates");
    // Two methods in the last seven days: the old log's rows stay out, and
    // the detail rows name only hosts the recent log asked with them.
    const std::string methodFilter =
        "&filter0=cs_method%7CIS%7CPOST%7CHEAD&dateRelativeUnit=day&dateStart=7";
    // Without summarizeBy the report lists detail rows. The order of columns makes the method r[0]
    // and the host r[1] in the expressions below. In the filter %7C is the | that separates field,
    // operator and values.
    const std::string detail =
        Create(kPete, std::string(kOpen) + "&columns=cs_method|cs_host&rows=25000&label=Methods"
                                           "&format=csv&action=download" + methodFilter);
    ASSERT_FALSE(detail.empty());
    EXPECT_EQ(Finished(kPete, detail), "Complete");
    const std::string methods = Download(kPete, detail);
    EXPECT_EQ(Csv(methods, "sorted(set(r[0] for r in rows[1:]))"), "[\"HEAD\", \"POST\"]\n");
    std::string pairs = "{";
    const auto recentPairs = Counts({&recent}, {13}, [](const std::vector<std::string>& f) {
        return f[11] == "POST" || f[11] == "HEAD";
    });
    for (const auto& [host, count] : recentPairs) pairs += "'" + host + "', ";
    EXPECT_EQ(Csv(methods, "[r for r in rows[1:] if r[1] not in " + pairs + "}]"), "[]\n");
    // By method: the range alone holds exactly the recent log's lines, and
    // the filter keeps exactly its HEAD and POST rows.
    std::vector<std::string> byMethod;
    // The order matters: byMethod[0] is the filtered summary and byMethod[1] the one with the date
    // range alone. Sorting by method fixes the row order, so the two can be compared row by row.
    for (const std::string& filter : {methodFilter, std::string("&dateRelativeUnit=day&dateStart=7")}) {
        const std::string summary = Create(
            kPete, std::string(kOpen) + "&summarizeBy=cs_method&columns=requests&label=By%20method"
                                        "&sort=cs_method:asc&format=csv&action=download" + filter);
        ASSERT_FALSE(summary.empty());
        EXPECT_EQ(Finished(kPete, summary), "Complete");
        byMethod.push_back(Download(kPete, summary));
        Cancel(kPete, summary);
    }
    uint64_t recentLines = 0;
    for (const auto& [method, count] : Counts({&recent}, {11})) recentLines += count;
    EXPECT_EQ(Csv(byMethod[1], "sum(num(r[1]) for r in rows[1:])"), std::to_string(recentLines) + "\n");
    EXPECT_EQ(Csv(byMethod[0], "rows[1:]"),
              Csv(byMethod[1], "[r for r in rows[1:] if r[0] in ('HEAD', 'POST')]"));
    EXPECT_EQ(Csv(byMethod[0], "[r[0] for r in rows[1:]]"), "[\"HEAD\", \"POST\"]\n");
    Cancel(kPete, detail);
    // The recent log's hour by epoch seconds and by ISO 8601 at +02:00.
    std::vector<std::string> byHour;
    // Both forms name the same first and last second. The end is part of the range, hence 3599 and
    // not 3600.
    for (const std::string& range :
         {"dateStart=" + std::to_string(recentHour) + "&dateEnd=" + std::to_string(recentHour + 3599),
          "dateStart=" + IsoTime(recentHour, 2) + "&dateEnd=" + IsoTime(recentHour + 3599, 2)}) {
        const std::string hour = Create(kPete, top + "&label=Hour&format=csv&action=download&" + range);
        ASSERT_FALSE(hour.empty()) << range;
        EXPECT_EQ(Finished(kPete, hour), "Complete");
        byHour.push_back(Download(kPete, hour));
        Cancel(kPete, hour);
    }
    EXPECT_EQ(byHour[0], byHour[1]);
    ExpectTopHosts(byHour[0], recentHosts);

    SCOPED_TRACE("filter files");
    // A file in the filter-file directory selects its hosts; a name that
    // leads out of it fails the report, and nothing is read.
    std::string quoted = Csv(csv, "rows[1][0]");
    quoted.pop_back();
    const std::string host = quoted.substr(1, quoted.size() - 2);
    WriteFile(filters_ / "hosts.txt", host + "\n");
    // The file outside holds a host that does occur in the data, so reading it would produce a
    // normal report. A "Failed" status therefore shows that it was not used. The link has a
    // harmless-looking name inside the directory but leads to this same file.
    WriteFile(dir_ / "outside.txt", host + "\n");
    fs::create_symlink(dir_ / "outside.txt", filters_ / "link.txt");
    const std::string listed = Create(kPete, top + "&label=Listed&format=csv&action=download"
                                                   "&filter0=cs_host%7CIS%7Cfilter_file:hosts.txt");
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(Finished(kPete, listed), "Complete");
    EXPECT_EQ(Csv(Download(kPete, listed), "[r[0] for r in rows[1:]]"), "[" + quoted + "]\n");
    Cancel(kPete, listed);
    // An absolute path, a step up and a symbolic link are each accepted by create; the failure
    // shows only in the status, the download and the journal, which repeats the name as it was
    // given.
    for (const std::string& name : {std::string("/etc/passwd"), std::string("../outside.txt"),
                                    std::string("link.txt")}) {
        const std::string refused = Create(kPete, top + "&label=Refused&format=csv&action=download"
                                                        "&filter0=cs_host%7CIS%7Cfilter_file:" + name);
        ASSERT_FALSE(refused.empty()) << name;
        EXPECT_EQ(Finished(kPete, refused), "Failed") << name;
        EXPECT_EQ(Api("download", std::string(kPete) + "&reportId=" + refused).status, "500") << name;
        EXPECT_NE(Journal().find("Unable to open file '" + name + "'"), std::string::npos) << name;
        Cancel(kPete, refused);
    }

    SCOPED_TRACE("PDF");
    // No format is given here, and the result is a PDF. "ok" is printed only when qpdf exits with
    // 0, so a file it merely warns about fails too.
    const std::string pdf = Create(kPete, top + "&label=Top%20hosts%20PDF&action=download");
    ASSERT_FALSE(pdf.empty());
    EXPECT_EQ(Finished(kPete, pdf), "Complete");
    WriteFile(dir_ / "report.pdf", Download(kPete, pdf));
    EXPECT_EQ(Shell("qpdf --check '" + (dir_ / "report.pdf").string() + "' >/dev/null 2>&1 && echo ok"),
              "ok\n");
    Cancel(kPete, pdf);
}

// Reply forms, the registry's limit, other users' reports and cancelling
// everything, on the empty database.
TEST_F(WebApiReportsE2E, RepliesLimitsAndRights) {
    StartServer();
    const std::string top = std::string(kOpen) + "&summarizeBy=cs_host&format=csv&action=download";

    SCOPED_TRACE("reply forms");
    // The label decodes to a<b&"c", which must be escaped to survive in XML. The parser below
    // rejects the reply otherwise, and reading the same text back shows it was escaped once, not
    // twice.
    const Reply xml = Api("create", std::string(kPete) + "&" + top +
                                        "&label=a%3Cb%26%22c%22&responseFormat=xml");
    ASSERT_EQ(xml.status, "200") << xml.body;
    EXPECT_NE(xml.headers.find("Content-Type: text/xml"), std::string::npos);
    const fs::path file = dir_ / "status.xml";
    WriteFile(file, xml.body);
    const std::string parsed = Shell(
        "python3 -c 'import sys, xml.etree.ElementTree as E\nr = E.parse(sys.argv[1]).getroot()\n"
        "print(r.find(\"reportName\").text, r.find(\"status\").text)' '" + file.string() + "' 2>&1");
    EXPECT_TRUE(parsed == "a<b&\"c\" Running\n" || parsed == "a<b&\"c\" Complete\n") << parsed;
    const std::string xmlId = Shell("python3 -c 'import sys, xml.etree.ElementTree as E\n"
                                    "print(E.parse(sys.argv[1]).getroot().find(\"reportId\").text, end=\"\")' '" +
                                    file.string() + "'");
    Cancel(kPete, xmlId);
    // A line break in the name cannot forge a line of the plain form.
    const std::string forged = Create(kPete, top + "&label=x%0D%0Astatus:Complete");
    const Reply plain = Api("status", std::string(kPete) + "&reportId=" + forged);
    // The four lines are reportId, reportName, status and percent_done. A line break carried over
    // from the label would make a fifth.
    EXPECT_EQ(std::count(plain.body.begin(), plain.body.end(), '\n'), 4) << plain.body;
    EXPECT_EQ(plain.body.rfind("reportId:" + forged + "\nreportName:x", 0), 0u) << plain.body;
    // One status line, the server's own (the empty database's report may
    // have completed already).
    const std::string status = Line(plain, "status");
    EXPECT_TRUE(status == "Running" || status == "Complete") << plain.body;
    // The first and the last occurrence being the same position means there is just one such line.
    EXPECT_EQ(plain.body.find("\nstatus:"), plain.body.rfind("\nstatus:")) << plain.body;
    Cancel(kPete, forged);
    // debug: the definition first, in the settings text form, then the
    // status; the server's console shows the same definition.
    const Reply debug = Api("create", std::string(kPete) + "&" + top + "&label=Debugged&debug=true");
    ASSERT_EQ(debug.status, "200") << debug.body;
    // The definition's root key is 32 lower-case hexadecimal digits, followed at once by " = {".
    // The same key is then searched in vmtally.out, which ties the console's copy to this request.
    const std::string root = debug.body.substr(0, 32);
    EXPECT_EQ(root.find_first_not_of("0123456789abcdef"), std::string::npos) << debug.body;
    EXPECT_EQ(debug.body.compare(32, 4, " = {"), 0) << debug.body;
    for (const char* child : {"columns = {", "label = \"Debugged\"", "is_webapi_report = \"true\"",
                              "exportFilterString = \"Date is All Dates ${dateRange}\""})
        EXPECT_NE(debug.body.find(child), std::string::npos) << child;
    const size_t reply = debug.body.find("reportId:");
    ASSERT_NE(reply, std::string::npos);
    EXPECT_NE(ReadFile(dir_ / "vmtally.out").find(root + " = {"), std::string::npos);
    // Only the part after the definition has the plain form, so it is wrapped in a Reply of its
    // own for Line to read the id from.
    Cancel(kPete, Line(Reply{"", "", debug.body.substr(reply)}, "reportId"));
    // Only the lower-case "true" of the request before switches the definition on; with "TRUE" the
    // reply starts directly with the report id.
    const Reply other = Api("create", std::string(kPete) + "&" + top + "&label=Plain&debug=TRUE");
    EXPECT_EQ(other.body.rfind("reportId:", 0), 0u) << other.body;
    Cancel(kPete, Line(other, "reportId"));

    SCOPED_TRACE("status polls of a browser report make no entry");
    const Session admin = LoginAdmin();
    ASSERT_EQ(admin.status, "200");
    const Reply browser = Get("getreportdata?role=_admin&database=default&report_name=top_hosts", admin);
    std::string browserId = Json(browser.body, "j['report_id']");
    ASSERT_NE(browserId, "INVALID\n") << browser.body;
    browserId.pop_back();
    // The three creates that follow must all succeed under a limit of three, so even one place
    // taken by these polls would make one of them fail.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(Api("status", std::string(kAdmin) + "&reportId=" + browserId).status, "200");
    std::vector<std::string> ids;
    // These fill the limit. The next create must be refused whether they are still running or
    // already complete, so there is no need to wait; cancelling one then makes room again.
    for (int i = 0; i < 3; ++i) ids.push_back(Create(kPete, top + "&label=Fill"));
    const std::string full =
        "httpStatusCode: 400\nhttpMessage: Bad Request\ndetailedMessage: Too many concurrent webapi "
        "reports.  Tallyvane restricts to 3 concurrent webapi reports.";
    EXPECT_EQ(Api("create", std::string(kPete) + "&" + top + "&label=Fourth&responseFormat=plain").body, full);
    Cancel(kPete, ids[0]);
    ids[0] = Create(kPete, top + "&label=Fourth");
    EXPECT_FALSE(ids[0].empty());

    SCOPED_TRACE("cancel all");
    const Reply byUser = Api("__cancelAll", std::string(kPete) + "&responseFormat=plain");
    EXPECT_EQ(byUser.status, "400");
    EXPECT_EQ(byUser.body,
              "httpStatusCode: 400\nhttpMessage: Bad Request\ndetailedMessage: Only an admin can cancel all reports.");
    // The report is still known and complete, so the refused request removed nothing.
    EXPECT_EQ(Finished(kPete, ids[1]), "Complete");
    // "Other" is not loaded: skipped, and every other report goes.
    const Reply all = Api("__cancelAll", kAdmin);
    EXPECT_EQ(all.status, "200");
    EXPECT_EQ(all.body, "Successfully canceled all reports");
    // The status is polled instead of being read once, so the test allows the reports to go
    // shortly after the reply. The administrator's browser report is checked afterwards, as it
    // must go along with the web API ones.
    for (const std::string& id : ids)
        EXPECT_TRUE(WaitFor([&] { return Api("status", std::string(kPete) + "&reportId=" + id).status == "500"; },
                            kReportTimeoutMs))
            << id;
    EXPECT_EQ(Api("status", std::string(kAdmin) + "&reportId=" + browserId).status, "500");

    SCOPED_TRACE("twenty at once");
    const fs::path urls = dir_ / "urls.txt";
    std::string list;
    // One URL per line, each handed to its own curl by xargs. They hold no blanks or quotes, which
    // xargs would interpret.
    for (int i = 0; i < 20; ++i) list += Https("api/create?" + std::string(kPete) + "&" + top + "&label=Burst") + "\n";
    WriteFile(urls, list);
    const std::string codes = Shell("xargs -P 20 -n 1 curl -s --max-time 60 --cacert '" +
                                    (Ssl() / "default.cert").string() +
                                    "' -o /dev/null -w '%{http_code}\\n' < '" + urls.string() + "'");
    EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 20) << codes;
    size_t created = 0;
    for (size_t at = 0; (at = codes.find("200", at)) != std::string::npos; ++at) ++created;
    // Requests that arrive together must not all see a free place: checking the limit and taking a
    // place have to act as one step, or more than three would succeed.
    EXPECT_EQ(created, 3u) << codes;
    // The registry holds those three: a fourth is refused.
    EXPECT_EQ(Api("create", std::string(kPete) + "&" + top + "&label=More&responseFormat=plain").body, full);
    EXPECT_EQ(Api("__cancelAll", kAdmin).status, "200");
    EXPECT_FALSE(Create(kPete, top + "&label=Again").empty());
}

// A log over three whole UTC days and the morning of a fourth, its streams
// kept in the video part: summaries over whole days (from the day tables)
// and over part of a day give each host, and each user's hosts, exactly
// the log's lines, through the web API's CSV and the browser's rows and
// totals; again after a restart, when every day table is read from its
// file.
TEST_F(WebApiReportsE2E, WholeDaysCountEachLineOnce) {
    const fs::path defaults = dir_ / "settings_default";
    // Page views merge a client's further requests into an earlier record,
    // of another hour or day perhaps: without them each line is a record
    // of its own time.
    Replace(defaults / "databases" / "default.cfg", "use_pvc = \"true\"", "use_pvc = \"false\"");
    // The 1000 rows per level lie well above the 60 hosts and 12 users configured below, so no row
    // is cut off and a missing one is a real difference.
    auto report = [](const char* name, const char* type, const std::vector<std::string>& fields) {
        std::string text = "            " + std::string(name) + " = {\n              label = \"" + name +
                           "\"\n              type = \"" + type +
                           "\"\n              first_level_rows = \"1000\"\n              second_level_rows = \"1000\"\n"
                           "              columns = {\n";
        for (size_t i = 0; i < fields.size(); ++i)
            text += "                " + std::to_string(i) + " = {\n                  dbfield = \"" + fields[i] +
                    "\"\n                } # " + std::to_string(i) + "\n";
        return text + "              } # columns\n            } # " + name + "\n";
    };
    // Saved definitions belong to a user, a role and a database. The browser requests below
    // therefore log in as pete with role=Open and database=default to find by_host and
    // by_user_host.
    WriteFile(defaults / "user_info" / "user_pete.cfg",
              "user_pete = {\n  roles = {\n    Open = {\n      databases = {\n        default = {\n"
              "          reports = {\n" +
                  report("by_host", "1_level_summary", {"cs_host", "requests"}) +
                  report("by_user_host", "2_level_summary", {"cs_username", "cs_host", "requests"}) +
                  "          } # reports\n        } # default\n      } # databases\n    } # Open\n  } # roles\n"
                  "} # user_pete\n");
    constexpr int64_t kSecondsPerLine = 60;
    // Whole multiples of 86400 are UTC midnights, so this is the start of the day six days back.
    // The three and a half days of log end well before now.
    const int64_t day0 = (time(nullptr) / 86400 - 6) * 86400;
    LogGeneratorOptions options;
    options.startTime = day0;
    options.seed = 3;
    options.hosts = 60;
    options.users = 12;
    options.clients = 25;
    // 84 hours at one line a minute make 5040 lines: 1440 for each whole day and 720 for the last
    // morning.
    const DroppedLog log = DropGenerated("days.log", options, (3 * 24 + 12) * 3600 / kSecondsPerLine, kSecondsPerLine);
    StartServer();
    WaitUntilIngested(uint64_t(std::count(log.text.begin(), log.text.end(), '\n')));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(logs_ / "days.log.done"); }, kReportTimeoutMs));

    // Both ends belong to the range, in the requests as in inRange, so a whole day ends at its
    // last second, 86399 after its start. The partial range runs from 03:00:00 to 08:59:59 of the
    // fourth day.
    struct Range {
        const char* what;
        int64_t start, end;  // end -1: no range given
    };
    const Range kRanges[] = {
        {"the whole database", 0, -1},
        {"one whole day", day0 + 86400, day0 + 2 * 86400 - 1},
        {"two whole days", day0, day0 + 2 * 86400 - 1},
        {"a part of a day", day0 + 3 * 86400 + 3 * 3600, day0 + 3 * 86400 + 9 * 3600 - 1},
    };
    // The pairs that differ between `actual` (a Python dict over the reply)
    // and the counts: "[]" when every row is right.
    auto differences = [](const std::string& actual, const std::map<std::string, uint64_t>& counts) {
        std::string expected = "{";
        for (const auto& [key, count] : counts) expected += "'" + key + "': " + std::to_string(count) + ", ";
        return "sorted(set((" + actual + ").items()) ^ set(" + expected + "}.items()))";
    };
    // Each entry asks for the same summary by both routes. The CSV repeats the user in every row,
    // while the browser nests the host rows under their user, so two expressions bring them to the
    // same keys.
    struct Summary {
        const char* api;      // summarizeBy
        const char* browser;  // the saved definition
        std::initializer_list<int> columns;
        const char* csvRows;   // the rows as a dict over the CSV
        const char* jsonRows;  // ... and over the browser's rows
    };
    const Summary kSummaries[] = {
        {"cs_host", "by_host", {13}, "{r[0]: num(r[1]) for r in rows[1:]}", "{r[0]: int(r[1]) for r in j['items']}"},
        {"cs_username|cs_host", "by_user_host", {4, 13}, "{r[0] + '|' + r[1]: num(r[2]) for r in rows[1:]}",
         "{g[0] + '|' + r[0]: int(r[1]) for g in j['items'] for r in g[1]}"},
    };
    auto expectRangesEqualTheLog = [&] {
        // Each call logs in anew, so the second one does not depend on a session from before the
        // restart.
        const Session pete = LoginPete();
        ASSERT_EQ(pete.status, "200");
        for (const Range& range : kRanges) {
            SCOPED_TRACE(range.what);
            auto inRange = [&](const std::vector<std::string>& f) {
                const int64_t time = LineTime(f);
                return range.end < 0 || (time >= range.start && time <= range.end);
            };
            for (const Summary& summary : kSummaries) {
                SCOPED_TRACE(summary.api);
                const auto counts = Counts({&log}, summary.columns, inRange);
                uint64_t total = 0;
                for (const auto& [key, count] : counts) total += count;
                // Without lines in the range, empty replies would match empty counts and prove
                // nothing.
                ASSERT_GT(total, 0u);
                const std::string apiRange = range.end < 0 ? "" : "&dateStart=" + std::to_string(range.start) +
                                                                      "&dateEnd=" + std::to_string(range.end);
                const std::string id = Create(kPete, std::string(kOpen) + "&summarizeBy=" + summary.api +
                                                         "&columns=requests&rows=1000|1000&label=Days&format=csv"
                                                         "&action=download" + apiRange);
                ASSERT_FALSE(id.empty());
                EXPECT_EQ(Finished(kPete, id), "Complete");
                const std::string csv = Download(kPete, id);
                EXPECT_EQ(Csv(csv, differences(summary.csvRows, counts)), "[]\n") << csv;
                Cancel(kPete, id);

                const std::string browserRange = range.end < 0 ? "" : "&flt_start=" + std::to_string(range.start) +
                                                                          "&flt_end=" + std::to_string(range.end);
                const Reply started = Get("getreportdata?role=Open&database=default&count=1000&report_name=" +
                                              std::string(summary.browser) + browserRange,
                                          pete);
                const std::string browserId = IdOf(started);
                ASSERT_NE(browserId, "none") << started.body;
                const std::string member = Delivered(pete, browserId);
                // The last total is checked next to the rows, since a total could count a line
                // twice while every row is right.
                EXPECT_EQ(Json(member, "[" + differences(summary.jsonRows, counts) + ", j['totals'][-1]]"),
                          "[[], " + std::to_string(total) + "]\n")
                    << member;
                EXPECT_EQ(Get("closereportdata?report_id=" + browserId, pete).status, "200");
            }
        }
    };
    {
        SCOPED_TRACE("as read");
        expectRangesEqualTheLog();
    }
    StopServer();
    // Closed, every whole day has its day tables on disk, in both parts.
    for (int64_t day = 0; day < 3; ++day)
        for (const char* part : {"main", "video"}) {
            // Day directories are named by hours since the epoch, so day number 20000 would be
            // 480000. Only the three whole days are looked at, as the fourth is incomplete. A
            // missing directory makes the iterator throw, which fails the test too.
            const fs::path directory = dir_ / "databases" / "default" / part / std::to_string((day0 / 86400 + day) * 24);
            bool dayTable = false;
            for (const auto& entry : fs::directory_iterator(directory))
                dayTable = dayTable || entry.path().extension() == ".dct";
            EXPECT_TRUE(dayTable) << directory;
        }
    StartServer();
    SCOPED_TRACE("after a restart");
    // The log was taken in before the stop, so the same counts are expected: lines read a second
    // time or lost on closing would show up as differences.
    expectRangesEqualTheLog();
}
