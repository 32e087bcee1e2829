// PDF reports from the running server: a log whose figures this test knows
// is ingested into the shipped default database, then scheduled runs of the
// administrator produce a summary, a one-level and a two-level group report
// and a long log detail report into the archive, and mail a PDF to a real
// SMTP server. The files are read as a user's tools read them: qpdf
// --check, pdfinfo (orientation, pages), pdftotext (title, rows in order,
// totals, role filter) and pdftoppm (the chart's first colour). A run whose
// archive directory cannot be made leaves no file and no entry and is
// marked failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pdf/ppm_pixels.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"
#include "support/program_dir.h"
#include "support/shell.h"
#include "support/smtp_sink.h"
#include "support/spawn.h"
#include "support/text_count.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;

namespace {

// Bounds the wait for the server's ready files and also the wait in IngestAndDefine for the log to
// be taken, so it has to cover one ingest as well as a start.
constexpr int kStartTimeoutMs = 60000;
constexpr int kExitTimeoutMs = 60000;
// Every-minute events run at the next minute's start.
constexpr int kRunTimeoutMs = 150000;
constexpr const char* kPassword = "Pa55word";
// Hosts of the log: host k has 3k requests of 100k bytes each.
constexpr int kHosts = 12;
// The role filter text shown at the end of every report.
constexpr const char* kRoleFilter = "where host is not blocked.example";
// The first colour of the 20-colour palette (a chart of 12 entries).
constexpr Rgb kFirstEntryColour = {253, 208, 112};

// Two digits with a leading zero give the hosts names of equal length: 1 becomes
// "h01.example.com", 12 becomes "h12.example.com".
std::string HostName(int k) {
    char name[32];
    snprintf(name, sizeof name, "h%02d.example.com", k);
    return name;
}
// Each host gets a different count, so sorting by requests has no ties and one expected order. The
// sum for 12 hosts is 3 * 78 = 234.
int RequestsOf(int k) { return 3 * k; }
// Bytes of one request, not of the host: host 12 has 36 requests of 1200 bytes.
uint64_t BytesOf(int k) { return 100 * uint64_t(k); }

// The log: one line per second from 2024-05-01 12:00:00 UTC, the hosts'
// lines interleaved.
std::string LogText(int* lines) {
    // The order of names in "#Fields:" is the order of the values in the snprintf format below;
    // change the two together.
    std::string text =
        "#Software: proxy appliance access log\n#Version: 1.0\n"
        "#Fields: date time time-taken c-ip cs-username cs-auth-group s-ip sc-status s-action sc-bytes "
        "cs-bytes cs-method cs-uri-scheme cs-host cs-uri-port cs-uri-path cs-uri-query cs-uri-extension "
        "sc-filter-result cs-categories rs(Content-Type) cs(Referer) cs(User-Agent) x-exception-id x-virus-id\n";
    int second = 0;
    // Host k drops out after 3k rounds: rounds 0 to 2 write 12 lines each, rounds 3 to 5 write 11,
    // and rounds 33 to 35 just host 12's. That makes 3 * (12 + 11 + ... + 1) = 234 lines.
    for (int round = 0; round < RequestsOf(kHosts); ++round) {
        for (int k = 1; k <= kHosts; ++k) {
            if (round >= RequestsOf(k)) continue;
            char line[512];
            // The time is built from the line's index: the last line, index 233, gets 12:03:53.
            // The hour is fixed, so the log must stay within 3600 lines.
            snprintf(line, sizeof line,
                     "2024-05-01 12:%02d:%02d 5 10.0.0.%d user%d staff 192.168.1.1 200 TCP_MISS %llu 300 GET "
                     "http %s 80 /page%d.html - html OBSERVED News text/html - \"Mozilla/5.0\" - -\n",
                     second / 60, second % 60, k, k, static_cast<unsigned long long>(BytesOf(k)),
                     HostName(k).c_str(), round);
            text += line;
            ++second;
        }
    }
    *lines = second;
    return text;
}

// Signal 0 probes the pid without touching the process. A process that has exited but is not yet
// waited for still answers the probe, so its state is read from /proc as well, where 'Z' marks a
// zombie.
bool ProcessGone(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')'. Searching for the
    // last ')' finds its real end, and the state letter follows one space later, as in "123
    // (vmtally) S 1".
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

// Replaces the one occurrence of `from` in the file by `to`.
bool EditFile(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = ReadFile(path);
    const size_t at = text.find(from);
    // Text that is absent or occurs twice leaves the file untouched and returns false, so a
    // settings file of an unexpected shape stops the test instead of being edited in the wrong
    // place.
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
    text.replace(at, from.size(), to);
    WriteFile(path, text);
    return true;
}

// The report definitions of the administrator's role "_admin" on the
// default database: labels "Top hosts" (type 1), "Sites" (4), "Sites by
// host" (5) and "Requests in detail" (6).
std::string Definitions() {
    const std::string firstHalf = "h01.example.com", secondHalf = "h07.example.com";
    // Both group reports embed the same two groups through this lambda, so they share one expected
    // split; `indent` only sets the nesting depth of the text.
    auto groupFilters = [&](const std::string& indent) {
        std::string text = indent + "filters = {\n";
        for (int g = 0; g < 2; ++g) {
            text += indent + "  g" + std::to_string(g) + " = {\n" + indent + "    label = \"Group " +
                    std::to_string(g) + "\"\n" + indent + "    fieldfilters = {\n" + indent +
                    "      0 = {\n" + indent + "        fieldname = \"cs_host\"\n" + indent +
                    "        matches = \"true\"\n" + indent + "        values = {\n";
            // Group 0 takes hosts 1 to 6 and group 1 takes hosts 7 to 12 (1 + 6 * 1 to 6 + 6 * 1).
            // The bounds assume kHosts is 12.
            for (int k = 1 + 6 * g; k <= 6 + 6 * g; ++k)
                text += indent + "          " + std::to_string(k) + " = \"" + HostName(k) + "\"\n";
            text += indent + "        }\n" + indent + "      }\n" + indent + "    }\n" + indent + "  }\n";
        }
        return text + indent + "}\n";
    };
    // Twelve rows are enough for the 12 hosts, so no host is cut off, and the descending sort
    // gives the order the test checks. Raising kHosts means raising this too.
    const std::string rows = "      first_level_rows = \"12\"\n      sort_field = \"requests\"\n"
                             "      sort_direction = \"descending\"\n";
    // The keys "top", "sites", "bysite" and "detail" are what a schedule event names as its
    // report, while the labels are what the archive entries are looked up by. The detail report's
    // 1000 rows exceed the log's 234 lines, so the limit does not shorten it.
    return "user_admin = {\n"
           "  preferences = {\n    roleStrings = {\n      _admin__default = \"" +
           std::string(kRoleFilter) +
           "\"\n    }\n  }\n"
           "  roles = {\n    _admin = {\n      databases = {\n        default = {\n          reports = {\n"
           "top = {\n      type = \"1_level_summary\"\n      label = \"Top hosts\"\n" +
           rows +
           "      columns = {\n        0 = {\n          dbfield = \"cs_host\"\n        }\n"
           "        1 = {\n          dbfield = \"requests\"\n        }\n"
           "        2 = {\n          dbfield = \"sc_bytes\"\n        }\n      }\n    }\n"
           "sites = {\n      type = \"1_level_group\"\n      label = \"Sites\"\n" +
           rows +
           "      columns = {\n        0 = {\n          group = {\n            label = \"Site groups\"\n" +
           groupFilters("            ") +
           "          }\n        }\n        1 = {\n          dbfield = \"requests\"\n        }\n      }\n    }\n"
           "bysite = {\n      type = \"2_level_group\"\n      label = \"Sites by host\"\n" +
           rows +
           "      columns = {\n        0 = {\n          dbfield = \"cs_host\"\n        }\n"
           "        1 = {\n          group = {\n            label = \"Site groups\"\n" +
           groupFilters("            ") +
           "          }\n        }\n        2 = {\n          dbfield = \"requests\"\n        }\n      }\n    }\n"
           "detail = {\n      type = \"log_detail\"\n      label = \"Requests in detail\"\n"
           "      first_level_rows = \"1000\"\n"
           "      columns = {\n        0 = {\n          dbfield = \"cs_host\"\n        }\n"
           "        1 = {\n          dbfield = \"cs_uri_path\"\n        }\n"
           "        2 = {\n          dbfield = \"sc_bytes\"\n        }\n      }\n    }\n"
           "          } # reports\n        } # default\n      } # databases\n    } # _admin\n  } # roles\n"
           "} # user_admin\n";
}

// Gives each test its own program directory, port and processes. The order matters:
// IngestAndDefine runs the server once to fill the database, events are added while it is stopped,
// a second run executes them, and the archive is read after StopServer.
class PdfReportE2E : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, but TearDown still runs, so it
    // must cope with a directory that is only partly laid out.
    void SetUp() override {
        char pattern[] = "/tmp/vmt_pdf_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        port_ = FreePort();
        ASSERT_NE(port_, 0);
        ASSERT_TRUE(LayOutProgramDirectory(dir_, port_));
        logs_ = dir_ / "logs";
        fs::create_directories(logs_);
        fs::create_directories(dir_ / "databases" / "default" / "main");
        fs::create_directories(dir_ / "databases" / "default" / "video");
    }
    void TearDown() override {
        // Covers processes left behind by a test that returned early. WNOHANG keeps the wait from
        // blocking, and for a pid already collected waitpid simply returns an error.
        for (pid_t pid : started_) {
            if (!ProcessGone(pid)) kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
        // After a failure the directory stays, since its settings, journal and program output are
        // the evidence; its path is printed.
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
        else fprintf(stderr, "program directory kept: %s\n", dir_.c_str());
    }

    // args[0] is both the program's file name inside the program directory and its first argument.
    // The pid is recorded so that TearDown can end the process if the test does not.
    pid_t Start(const std::vector<std::string>& args, const std::string& log) {
        const pid_t pid = SpawnProgram(dir_, dir_ / args[0], args, dir_ / log, [] {});
        started_.push_back(pid);
        return pid;
    }
    int Run(const std::vector<std::string>& args, const std::string& log) {
        return WaitForExit(Start(args, log), kExitTimeoutMs);
    }
    // Both the pid file and the running file named after this test's port must exist before the
    // server counts as ready.
    bool WaitReady() {
        const fs::path running = dir_ / ("server_running_" + std::to_string(port_) + ".txt");
        return WaitFor([&] { return fs::exists(dir_ / "vmtally.pid") && fs::exists(running); }, kStartTimeoutMs);
    }
    // Shutdown is requested by a second run of the same program; both processes must exit with 0.
    // These are EXPECTs, so a bad exit is reported and the caller carries on.
    void StopServer(pid_t server) {
        EXPECT_EQ(Run({"vmtally", "--shutdown"}, "shutdown.out"), 0) << ReadFile(dir_ / "shutdown.out");
        EXPECT_EQ(WaitForExit(server, kExitTimeoutMs), 0) << ReadFile(dir_ / "vmtally.out");
    }
    // Used as failure output. The files come in directory order, which is unspecified, so the text
    // need not be chronological.
    std::string Journal() const {
        std::string all;
        if (!fs::exists(dir_ / "journal")) return all;
        for (const auto& entry : fs::directory_iterator(dir_ / "journal"))
            if (entry.path().filename().string().rfind("journal_", 0) == 0) all += ReadFile(entry.path());
        return all;
    }
    // The value at a path below `root` of a settings file, "<missing>" when
    // there is none.
    std::string Setting(const char* file, const std::string& path) const {
        // The file is parsed anew at each call, which lets a polling caller see what the running
        // server has written since. An unreadable file gives "<missing>" just like an absent path,
        // so a poll simply tries again.
        CfgNode holder("holder", "");
        if (!ReadCfgTree_FromFile(&holder, (dir_ / "settings" / file).c_str())) return "<missing>";
        CfgNode* node = holder.FindPath(path.c_str(), false);
        return node ? node->Value() : "<missing>";
    }
    // Takes a path below the root node: "e2e_top.runStatus" reads "schedule.e2e_top.runStatus".
    std::string Scheduled(const std::string& path) const { return Setting("schedule.cfg", "schedule." + path); }

    // `more` must consist of whole lines ending in a newline, because the frequency block is
    // appended straight after it. A failed assertion ends just this helper, not the calling test.
    void AddEveryMinuteEvent(const std::string& name, const std::string& more) {
        const std::string event = "  " + name + " = {\n    type = \"report\"\n" + more +
                                  "    frequency = {\n      type = \"minute\"\n      every = \"1\"\n"
                                  "      start = \"1\"\n    }\n  }\n";
        // The replacement keeps the opening line, so the next call finds its anchor again. Later
        // events therefore stand before earlier ones in the file.
        ASSERT_TRUE(EditFile(dir_ / "settings" / "schedule.cfg", "schedule = {\n", "schedule = {\n" + event))
            << ReadFile(dir_ / "settings" / "schedule.cfg");
    }
    static std::string ReportEvent(const std::string& report, const std::string& action) {
        return "    database = \"default\"\n    role = \"_admin\"\n    user = \"user_admin\"\n"
               "    report = \"" + report + "\"\n    format = \"pdf\"\n    action = \"" + action + "\"\n";
    }

    // Ingests the log (the server's mail going to `smtp`), stops, and stores
    // the definitions.
    void IngestAndDefine(const std::string& smtp) {
        // The default settings are edited before vmtstartup runs, and the search strings include
        // the enclosing block's opening line to tell apart settings that share a name. The empty
        // "paths" value becomes a block holding the archive directory.
        const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
        ASSERT_TRUE(EditFile(preferences, "  smtp_server = {\n    from = \"\"",
                             "  smtp_server = {\n    from = \"vmtally@example.com\""));
        ASSERT_TRUE(EditFile(preferences, "    primary = {\n      hostname = \"\"",
                             "    primary = {\n      hostname = \"" + smtp + "\""));
        ASSERT_TRUE(EditFile(preferences, "  paths = \"\"\n",
                             "  paths = {\n    archive = \"" + Archive().string() + "\"\n  } # paths\n"));
        // The log is written outside the source folder, dated a minute back and then renamed into
        // it, so it appears there complete and does not look like a file still being written.
        const fs::path staged = dir_ / "staged.tmp";
        WriteFile(staged, LogText(&lines_));
        Shell("touch -d '-1 minute' '" + staged.string() + "'");
        fs::rename(staged, logs_ / "r_1.log");
        // The stream is a temporary that closes at the end of this statement, so the settings are
        // on disk before the next program starts. The "rename" setting matters here: the wait
        // below looks for the renamed log.
        std::ofstream(dir_ / "settings_default" / "log_sources.cfg", std::ios::trunc)
            << "log_sources = {\n  assigned = {\n    assigned_e2e = {\n"
            << "      label = \"Folder\"\n      database = \"default\"\n"
            << "      state = \"enable\"\n      type = \"hfp\"\n"
            << "      dirname = \"" << logs_.string() << "\"\n      filename = \"*.log\"\n"
            << "      process_subdirectories = \"false\"\n      post = \"rename\"\n"
            << "    } # assigned_e2e\n  } # assigned\n} # log_sources\n";
        ASSERT_EQ(Run({"vmtstartup", "startup.txt", "admin", kPassword, "--journal-level=normal"}, "vmtstartup.out"),
                  0);
        const pid_t server = Start({"vmtally"}, "vmtally.out");
        // The ".done" name is the sign that the server has finished with the log.
        ASSERT_TRUE(WaitFor([&] { return fs::exists(logs_ / "r_1.log.done"); }, kStartTimeoutMs)) << Journal();
        StopServer(server);
        // Written after the server has stopped, so no running process can overwrite the
        // definitions or read them half written; the next start picks them up.
        WriteFile(dir_ / "settings" / "user_info" / "user_admin.cfg", Definitions());
    }

    // Only names the path and creates nothing, which leaves the failure test free to prepare the
    // directory itself.
    fs::path Archive() const { return dir_ / "archive"; }

    // The archive entries by report label: the file's path.
    std::map<std::string, std::string> ArchivedFiles() const {
        // Events run each minute, so a report may be archived more than once. Entries with the
        // same label collapse into one, the last read winning, so a count of 1 means "at least
        // one". An unreadable file gives an empty map, the same as no entries.
        std::map<std::string, std::string> files;
        CfgNode holder("holder", "");
        if (!ReadCfgTree_FromFile(&holder, (dir_ / "settings" / "archives.cfg").c_str())) return files;
        CfgNode* guids = holder.FindPath("archives.guids", false);
        int index = 0;
        // `index` is the cursor that GetFirstChild and GetNextChild share, so the loop body must
        // not change it.
        for (CfgNode* entry = guids ? guids->GetFirstChild(index) : nullptr; entry; entry = guids->GetNextChild(index)) {
            CfgNode* report = entry->FindChild("report");
            CfgNode* location = entry->FindChild("location");
            if (report && location) files[report->Value()] = location->Value();
        }
        return files;
    }

    fs::path dir_, logs_;
    int port_ = 0;
    // Set by IngestAndDefine through LogText; the detail report's row count is checked against it.
    int lines_ = 0;
    std::vector<pid_t> started_;
};

// Page 0 means the whole document; real pages count from 1. The -layout option keeps a row's
// columns side by side, so a host's figures follow its name in the text. Error output is merged in
// and shows up in failure messages.
std::string PdfText(const std::string& path, int page = 0) {
    const std::string pages = page ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
    return Shell("pdftotext -layout" + pages + " '" + path + "' - 2>&1");
}
int PdfPages(const std::string& path) {
    const std::string info = Shell("pdfinfo '" + path + "' 2>&1");
    const size_t at = info.find("Pages:");
    // The 6 skips "Pages:", and atoi passes over the padding before the number. Without that label
    // the result is -1, which fails the page checks.
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 6);
}
std::string PdfPageSize(const std::string& path) {
    const std::string info = Shell("pdfinfo '" + path + "' 2>&1");
    const size_t at = info.find("Page size:");
    // Returns the line from "Page size:" up to its end, or the whole pdfinfo output when the label
    // is absent, so that a failure message shows the reason.
    return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
}
// The shell prints qpdf's exit status, and only 0 passes; a file that qpdf reads with warnings
// gives another status and fails too.
bool QpdfClean(const std::string& path) {
    return Shell("qpdf --check '" + path + "' >/dev/null 2>&1; echo $?") == "0\n";
}
// True when every text appears in `text`, each after the one before.
bool InOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos) return false;
        // Moving past the match keeps one piece of text from serving two parts. Other text may lie
        // between parts, so {"Totals", "234"} accepts further columns in between.
        at += part.size();
    }
    return true;
}
// Pixels of page 1 (rendered at 50 dpi) within 12 of `colour` in every
// channel, in the top `fraction` of the page.
int PixelsOfColour(const std::string& path, Rgb colour, double fraction) {
    const std::string prefix = path + ".page";
    // With -singlefile the image is named prefix plus ".ppm", without a page number, which is the
    // name read and removed below.
    Shell("pdftoppm -r 50 -f 1 -l 1 -singlefile '" + path + "' '" + prefix + "'");
    const std::string ppm = ReadFile(prefix + ".ppm");
    fs::remove(prefix + ".ppm");
    int width = 0, height = 0;
    // A page that could not be rendered gives -1, so it fails a minimum count instead of passing
    // for a page without the colour.
    if (sscanf(ppm.c_str(), "P6 %d %d", &width, &height) != 2) return -1;
    int found = 0;
    // At 50 dpi a 612 x 792 point page becomes about 425 x 550 pixels, so a fraction of 0.5 scans
    // the top 275 rows.
    for (int y = 0; y < int(height * fraction); ++y)
        for (int x = 0; x < width; ++x) {
            const Rgb p = PixelAt(ppm, x, y);
            // The comparison adds 1 or 0 per pixel. For the colour {253, 208, 112} it accepts
            // green from 196 to 220 and blue from 100 to 124, which leaves room for small
            // rendering differences.
            found += std::abs(p.r - colour.r) <= 12 && std::abs(p.g - colour.g) <= 12 &&
                     std::abs(p.b - colour.b) <= 12;
        }
    return found;
}

TEST_F(PdfReportE2E, ReportsOfEveryKindAreArchivedAndAPdfIsMailed) {
    SmtpSink sink;
    ASSERT_TRUE(sink.Start("ann", "secret", false)) << sink.Error();
    // The sink must already be running, because its address goes into the preferences before the
    // server first starts.
    IngestAndDefine(sink.HostName());
    // A fatal failure inside a helper returns from that helper alone, so the test has to check for
    // it and stop here.
    if (HasFatalFailure()) return;
    const std::vector<std::string> reports = {"top", "sites", "bysite", "detail"};
    // Events are added while the server is down, so the start below reads a complete schedule.
    for (const std::string& r : reports) AddEveryMinuteEvent("e2e_" + r, ReportEvent(r, "archive"));
    // The mail event renders the same "top" report as the archive event; the action and the mail
    // fields are what differ.
    AddEveryMinuteEvent("e2e_mail", ReportEvent("top", "email") +
                                         "    to = \"boss@example.com\"\n    subject = \"Top hosts\"\n"
                                         "    body = \"Attached\"\n");
    const pid_t server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally2.out");
    // Returns after the first mail or the timeout; an empty result is reported further down, once
    // the server has stopped.
    const std::vector<SinkMessage> mails = sink.WaitForMessages(1, kRunTimeoutMs);
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const std::string& r : reports)
                if (Scheduled("e2e_" + r + ".runStatus") != "completed") return false;
            return Scheduled("e2e_mail.runStatus") == "completed";
        },
        kRunTimeoutMs))
        << Journal();
    // Stopping first keeps another minute's run from changing the archive while its files are
    // read.
    StopServer(server);

    // The mail carries the PDF; its temporary file is gone.
    ASSERT_GE(mails.size(), 1u) << Journal();
    // Part 0 is the message text and part 1 the attached PDF.
    ASSERT_EQ(mails[0].parts.size(), 2u) << mails[0].raw;
    EXPECT_EQ(mails[0].parts[1].type, "application/pdf");
    const fs::path attachment = dir_ / "attachment.pdf";
    WriteFile(attachment, mails[0].parts[1].bytes);
    EXPECT_TRUE(QpdfClean(attachment));
    // The search covers the "system" directory alone, so the attachment saved above and the
    // archived files do not count.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "system"))
        EXPECT_NE(entry.path().extension(), ".pdf") << entry.path();

    const std::map<std::string, std::string> files = ArchivedFiles();
    int totalRequests = 0;
    for (int k = 1; k <= kHosts; ++k) totalRequests += RequestsOf(k);
    // The hosts by requests, most first.
    std::vector<std::string> byRequests;
    // Host k has 3k requests, so descending host numbers are descending counts: h12 with 36 down
    // to h01 with 3.
    for (int k = kHosts; k >= 1; --k) byRequests.push_back(HostName(k));

    for (const char* label : {"Top hosts", "Sites", "Sites by host", "Requests in detail"}) {
        SCOPED_TRACE(label);
        ASSERT_EQ(files.count(label), 1u) << ReadFile(dir_ / "settings" / "archives.cfg");
        const std::string path = files.at(label);
        ASSERT_TRUE(fs::exists(path));
        EXPECT_TRUE(QpdfClean(path));
        const bool detail = std::string(label) == "Requests in detail";
        // Sizes are in points: the detail report is Letter in landscape, the others Letter in
        // portrait.
        EXPECT_NE(PdfPageSize(path).find(detail ? "792 x 612" : "612 x 792"), std::string::npos)
            << PdfPageSize(path);
        const std::string text = PdfText(path);
        EXPECT_NE(text.find(label), std::string::npos) << text;
        EXPECT_NE(text.find(kRoleFilter), std::string::npos) << text;
        // The detail report lists single requests and is not checked for a totals row; the others
        // must show 234 after "Totals".
        if (!detail) {
            EXPECT_TRUE(InOrder(text, {"Totals", std::to_string(totalRequests)})) << text;
        }
    }

    // The summary: rows by requests, the pie's first slice in the palette's
    // first colour near the top of the page.
    const std::string top = PdfText(files.at("Top hosts"));
    EXPECT_TRUE(InOrder(top, byRequests)) << top;
    for (int k = 1; k <= kHosts; ++k)
        EXPECT_TRUE(InOrder(top, {HostName(k), std::to_string(RequestsOf(k))})) << k;
    EXPECT_GT(PixelsOfColour(files.at("Top hosts"), kFirstEntryColour, 0.5), 20);

    // The group reports: each group's label and its hosts by requests.
    const std::string sites = PdfText(files.at("Sites"));
    // Within a group the hosts also run by requests: group 0 from h06 (18) down to h01 (3), group
    // 1 from h12 (36) down to h07 (21).
    EXPECT_TRUE(InOrder(sites, {"Group 0", HostName(6), HostName(1)})) << sites;
    EXPECT_TRUE(InOrder(sites, {"Group 1", HostName(12), HostName(7)})) << sites;
    // Here the nesting is reversed: the host comes first and the group it belongs to follows it.
    const std::string bySite = PdfText(files.at("Sites by host"));
    EXPECT_TRUE(InOrder(bySite, {HostName(12), "Group 1"})) << bySite;
    EXPECT_TRUE(InOrder(bySite, {HostName(1), "Group 0"})) << bySite;

    // The detail report: every line once, over the pages a full page's
    // rows make.
    const std::string detail = files.at("Requests in detail");
    const std::string all = PdfText(detail);
    int rows = 0;
    for (int k = 1; k <= kHosts; ++k) {
        // Each row holds its host name once, so counting names counts rows: 3 for h01, 36 for h12.
        // The role filter text contains none of these names and adds nothing.
        EXPECT_EQ(CountOf(all, HostName(k)), RequestsOf(k)) << HostName(k);
        rows += CountOf(all, HostName(k));
    }
    EXPECT_EQ(rows, lines_);
    const int pages = PdfPages(detail);
    // With at least three pages, page 2 is neither the first nor the last, so it can serve as the
    // measure of a full page.
    ASSERT_GT(pages, 2);
    auto rowsOn = [&](int page) {
        int count = 0;
        for (int k = 1; k <= kHosts; ++k) count += CountOf(PdfText(detail, page), HostName(k));
        return count;
    };
    const int first = rowsOn(1), full = rowsOn(2);
    // `full` is the divisor below, which rounds up so that a partly filled last page counts. With
    // 40 rows on page 1 and 45 on page 2, the other 194 rows need (194 + 44) / 45 = 5 pages, 6 in
    // all.
    ASSERT_GT(full, 0);
    // The role filter takes a page of its own when the last rows filled theirs.
    const int expected = 1 + (lines_ - first + full - 1) / full;
    // A last page without any host name holds just the closing text and adds one page to the
    // expected number.
    const bool filterAlone = rowsOn(pages) == 0;
    EXPECT_EQ(pages, expected + (filterAlone ? 1 : 0)) << "first " << first << " full " << full;
}

// The user's archive directory cannot be made: the run fails, no file is
// left anywhere and no archive entry is recorded.
TEST_F(PdfReportE2E, AFailedBuildLeavesNoFileNoEntryAndFailsTheRun) {
    // This test schedules no mail, so the address merely fills the setting.
    IngestAndDefine("127.0.0.1:1");
    if (HasFatalFailure()) return;
    AddEveryMinuteEvent("e2e_top", ReportEvent("top", "archive"));
    // Where the user's archive directory would go lies a file.
    fs::create_directories(Archive());
    // The file bears the name of the event's user. The archive directory itself exists, so it is
    // the user's own directory below it that cannot be created.
    WriteFile(Archive() / "user_admin", "not a directory");
    const pid_t server = Start({"vmtally"}, "vmtally2.out");
    ASSERT_TRUE(WaitReady()) << ReadFile(dir_ / "vmtally2.out");
    ASSERT_TRUE(WaitFor([&] { return Scheduled("e2e_top.runStatus") == "failed"; }, kRunTimeoutMs)) << Journal();
    StopServer(server);
    EXPECT_TRUE(ArchivedFiles().empty()) << ReadFile(dir_ / "settings" / "archives.cfg");
    // The whole program directory is searched, unlike in the test above, because nothing here
    // saves a PDF of its own; a partial or temporary file left anywhere would show.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        EXPECT_NE(entry.path().extension(), ".pdf") << entry.path();
}

}  // namespace
