// A log detail report of many records to PDF, end to end: the server (run
// as a user runs it) ingests a generated log whose URLs are 20 to 400
// characters long, then a scheduled run of the administrator archives the
// detail report as a PDF; the time from the report's set-up (the moment its
// archive file is reserved, just before the run is queued) to the finished
// file is printed with the file's pages and bytes.
//
// Reference, in the same run: the same rows with the same columns written
// as a tbl table (landscape, the header repeated on every page) and
// rendered by groff -t -ms -Tpdf, once with the URLs in text blocks that
// wrap, once as a plain table (URLs unwrapped); both times and the ratios
// are printed. scripts/bench_pdf.sh prepares the program directory.
//   mg_pdf_report_bench <program dir> <rows>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The server gets this long to ingest the log and to make the report.
constexpr auto kStepTimeout = std::chrono::minutes(10);
// 2024-05-01 12:00:00 UTC; the log has one record a second from there.
constexpr int64_t kLogStart = 1714564800;
// URL lengths.
constexpr size_t kMinUrl = 20;
constexpr size_t kMaxUrl = 400;
// tbl's column separator (no generated text holds it).
constexpr char kTab = ';';

// One record of the log and of the report's row.
struct Record {
    std::string date, time, client, host, path, status, bytes;
    std::string Url() const { return "http://" + host + path; }
};

// Deterministic records: xorshift64*, URLs of kMinUrl..kMaxUrl characters.
class Records {
public:
    Record Next(int64_t second) {
        Record r;
        const time_t t = time_t(kLogStart + second);
        struct tm utc;
        gmtime_r(&t, &utc);
        char text[64];
        strftime(text, sizeof text, "%Y-%m-%d", &utc);
        r.date = text;
        strftime(text, sizeof text, "%H:%M:%S", &utc);
        r.time = text;
        r.client = "10.1." + std::to_string(Draw() % 200) + "." + std::to_string(1 + Draw() % 250);
        r.host = "site" + std::to_string(Draw() % 500) + ".example.com";
        const size_t length = kMinUrl + Draw() % (kMaxUrl - kMinUrl + 1);
        const std::string base = "http://" + r.host;
        r.path = "/";
        while (base.size() + r.path.size() < length) {
            r.path += "section" + std::to_string(Draw() % 1000);
            r.path += Draw() % 4 == 0 ? "-" : "/";
        }
        r.path.resize(length > base.size() + 1 ? length - base.size() : 1);
        static const char* kStatuses[] = {"200", "200", "200", "304", "404", "503"};
        r.status = kStatuses[Draw() % 6];
        r.bytes = std::to_string(200 + Draw() % 90000);
        return r;
    }

private:
    uint64_t Draw() {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

std::string LogLine(const Record& r) {
    return r.date + " " + r.time + " 5 " + r.client + " - staff 192.168.1.1 " + r.status + " TCP_MISS " + r.bytes +
           " 300 GET http " + r.host + " 80 " + r.path + " - - OBSERVED News text/html - \"Mozilla/5.0\" - -\n";
}

// A tbl cell text: groff reads "\" as an escape and a leading "." or "'"
// as a request.
std::string Troff(const std::string& text) {
    std::string out = "\\&";
    for (char c : text) out += c == '\\' ? std::string("\\e") : std::string(1, c);
    return out;
}

// A URL that may break after "/" and "-", and every 30 characters.
std::string Breakable(const std::string& url) {
    std::string out;
    size_t run = 0;
    for (char c : url) {
        out += c;
        if (c == '/' || c == '-' || ++run == 30) {
            out += "\\:";
            run = 0;
        }
    }
    return out;
}

std::string TblHeader(bool wrapped) {
    // Landscape US Letter with half-inch margins, as the report.
    return std::string(".pl 8.5i\n.nr PO 0.5i\n.nr LL 10i\n.nr HM 0.5i\n.nr FM 0.5i\n.LP\n.ll 10i\n.ps 7\n.vs 9\n"
                       ".TS H\ntab(") +
           kTab + ") box;\nlb lb lb lb lb lb lb\nl l l l " + (wrapped ? "lw(4.5i)" : "l") +
           " l n.\nDate" + kTab + "Time" + kTab + "Client" + kTab + "Host" + kTab + "URL" + kTab + "Status" +
           kTab + "Bytes\n.TH\n";
}

std::string TblRow(const Record& r, bool wrapped) {
    const std::string url = wrapped ? "T{\n" + Troff(Breakable(r.Url())) + "\nT}" : Troff(r.Url());
    return r.date + kTab + r.time + kTab + r.client + kTab + r.host + kTab + url + kTab + r.status + kTab +
           r.bytes + "\n";
}

bool Wait(const std::function<bool()>& done, pid_t server) {
    const auto start = Clock::now();
    while (!done()) {
        int status = 0;
        if (server > 0 && waitpid(server, &status, WNOHANG) == server) return false;
        if (Clock::now() - start > kStepTimeout) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

pid_t StartServer(const fs::path& dir, const char* log) {
    return SpawnProgram(dir, (dir / "vmtally").string(), {(dir / "vmtally").string()}, dir / log);
}

void StopServer(const fs::path& dir, pid_t server) {
    const pid_t stop =
        SpawnProgram(dir, (dir / "vmtally").string(), {(dir / "vmtally").string(), "--shutdown"}, dir / "shutdown.out");
    waitpid(stop, nullptr, 0);
    waitpid(server, nullptr, 0);
}

// Seconds a command (through the shell, which the benchmark writes itself)
// takes; -1 when it fails.
double TimeCommand(const std::string& command) {
    const auto start = Clock::now();
    const int status = system(command.c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return status == 0 ? seconds : -1;
}

std::string CommandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The report file in the user's archive directory, or empty.
fs::path ReportFile(const fs::path& directory) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error))
        if (entry.path().extension() == ".pdf") return entry.path();
    return fs::path();
}

bool Finished(const fs::path& file) {
    std::error_code error;
    const uintmax_t size = fs::file_size(file, error);
    if (error || size < 8) return false;
    std::ifstream in(file, std::ios::binary);
    in.seekg(-7, std::ios::end);
    std::string tail(7, '\0');
    in.read(tail.data(), 7);
    return tail.find("%%EOF") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <program dir> <rows>\n", argv[0]);
        return 2;
    }
    const fs::path dir = fs::absolute(argv[1]);
    const int rows = atoi(argv[2]);

    // The log, and the same rows for groff.
    Records records;
    std::string log =
        "#Software: proxy appliance access log\n#Version: 1.0\n"
        "#Fields: date time time-taken c-ip cs-username cs-auth-group s-ip sc-status s-action sc-bytes "
        "cs-bytes cs-method cs-uri-scheme cs-host cs-uri-port cs-uri-path cs-uri-query cs-uri-extension "
        "sc-filter-result cs-categories rs(Content-Type) cs(Referer) cs(User-Agent) x-exception-id x-virus-id\n";
    std::string wrapped = TblHeader(true), plain = TblHeader(false);
    for (int i = 0; i < rows; ++i) {
        const Record r = records.Next(i);
        log += LogLine(r);
        wrapped += TblRow(r, true);
        plain += TblRow(r, false);
    }
    wrapped += ".TE\n";
    plain += ".TE\n";
    WriteFile(dir / "groff_wrapped.tr", wrapped);
    WriteFile(dir / "groff_plain.tr", plain);
    WriteFile(dir / "log.tmp", log);
    system(("touch -d '-1 minute' '" + (dir / "log.tmp").string() + "'").c_str());
    fs::rename(dir / "log.tmp", dir / "logs" / "detail.log");

    pid_t server = StartServer(dir, "vmtally.out");
    if (!Wait([&] { return fs::exists(dir / "logs" / "detail.log.done"); }, server)) {
        fprintf(stderr, "the log was not ingested; see %s\n", (dir / "vmtally.out").c_str());
        kill(server, SIGKILL);
        return 1;
    }
    StopServer(dir, server);

    // The detail report, archived by a run due at the next minute.
    WriteFile(dir / "settings" / "user_info" / "user_admin.cfg",
              "user_admin = {\n  roles = {\n    _admin = {\n      databases = {\n        default = {\n"
              "          reports = {\n            detail = {\n              type = \"log_detail\"\n"
              "              label = \"Requests in detail\"\n              first_level_rows = \"" +
                  std::to_string(rows) +
                  "\"\n              columns = {\n"
                  "                0 = {\n                  dbfield = \"date_time\"\n                }\n"
                  "                1 = {\n                  dbfield = \"c_ip\"\n                }\n"
                  "                2 = {\n                  dbfield = \"cs_host\"\n                }\n"
                  "                3 = {\n                  dbfield = \"url\"\n                }\n"
                  "                4 = {\n                  dbfield = \"sc_status\"\n                }\n"
                  "                5 = {\n                  dbfield = \"sc_bytes\"\n                }\n"
                  "              }\n            }\n          }\n        }\n      }\n    }\n  }\n}\n");
    const fs::path schedule = dir / "settings" / "schedule.cfg";
    std::string events = ReadFile(schedule);
    const size_t at = events.find("schedule = {\n");
    if (at == std::string::npos) {
        fprintf(stderr, "no schedule in %s\n", schedule.c_str());
        return 1;
    }
    events.insert(at + 13,
                  "  bench_detail = {\n    type = \"report\"\n    database = \"default\"\n    role = \"_admin\"\n"
                  "    user = \"user_admin\"\n    report = \"detail\"\n    format = \"pdf\"\n"
                  "    action = \"archive\"\n    frequency = {\n      type = \"minute\"\n      every = \"1\"\n"
                  "      start = \"1\"\n    }\n  }\n");
    WriteFile(schedule, events);
    const fs::path archive = dir / "archive" / "user_admin";
    fs::create_directories(archive);

    server = StartServer(dir, "vmtally2.out");
    fs::path file;
    if (!Wait([&] { return !(file = ReportFile(archive)).empty(); }, server)) {
        fprintf(stderr, "no report was set up; see %s\n", (dir / "journal").c_str());
        kill(server, SIGKILL);
        return 1;
    }
    const auto queued = Clock::now();
    if (!Wait([&] { return Finished(file); }, server)) {
        fprintf(stderr, "the report was not finished; see %s\n", (dir / "journal").c_str());
        kill(server, SIGKILL);
        return 1;
    }
    const double ours = std::chrono::duration<double>(Clock::now() - queued).count();
    StopServer(dir, server);
    const std::string info = CommandOutput("pdfinfo '" + file.string() + "'");
    const size_t pagesAt = info.find("Pages:");
    const int pages = pagesAt == std::string::npos ? -1 : atoi(info.c_str() + pagesAt + 6);
    printf("vmtally: %d records, detail report queued to finished PDF in %.2f s: %d pages, %ju bytes\n", rows,
           ours, pages, uintmax_t(fs::file_size(file)));

    const std::string groff = "groff -t -ms -Tpdf -P-l -P-pletter ";
    const double wrappedSeconds = TimeCommand(groff + "'" + (dir / "groff_wrapped.tr").string() + "' > '" +
                                              (dir / "groff_wrapped.pdf").string() + "' 2>/dev/null");
    const double plainSeconds = TimeCommand(groff + "'" + (dir / "groff_plain.tr").string() + "' > '" +
                                            (dir / "groff_plain.pdf").string() + "' 2>/dev/null");
    if (wrappedSeconds < 0 || plainSeconds < 0) {
        printf("groff: failed or not installed, no comparison\n");
        return 0;
    }
    printf("groff: wrapped URLs %.2f s (vmtally / groff = %.2f), plain table %.2f s (vmtally / groff = %.2f)\n",
           wrappedSeconds, ours / wrappedSeconds, plainSeconds, ours / plainSeconds);
    return 0;
}
