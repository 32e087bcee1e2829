// The browser's poll under the load of a busy site (scripts/bench_poll.sh
// builds it and runs it on the release vmtally).
//
// Lays out a fresh program directory in <work dir>: plain HTTP on a free
// loopback port, a session limit raised above the sessions of the run, 50
// local users of whom 5 are administrators, and the shipped database
// "default" filled by a local directory source from a generated log of
// --lines lines (default 100,000). Starts the server, waits until the log
// is read, signs every user in (POST /auth, as the browser does) and runs
// a top-hosts report for each session, whose rows the session takes once.
//
// Each session then polls (POST /getpolldata) every 100 ms, 500 polls a
// second in all, for --seconds (default 30) after a 2 s warm-up, as an
// open overview page does: doAuth, changedPaths of four settings paths,
// reportData of its finished report (with the report's reportData-<id>
// path among the changed paths), systemOverview, databaseOverview and
// logsourceinfo, and for the administrators listreports and listusers.
// Every poll is timed from its connect to the reply's EOF; p50, p99 and the
// maximum are printed with the server's processor time (utime + stime of
// /proc/<pid>/stat over the measured time) per poll and in cores. Then all
// sessions poll back to back for --back-to-back-seconds (default 10) and
// the rate is printed the same way.
//
// Targets, printed as PASS or FAIL: p99 under 5 ms at 500 polls a second
// (at least 95% of them made) while the server uses under one core, no
// settings file written during the run (modification times unchanged;
// the alert task's periodic rewrite of its own figures is shown apart),
// and no error (every reply a whole 200 with every section asked for).
//
//   mg_poll_bench <work dir> [--lines N] [--seconds S] [--back-to-back-seconds S]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_http_load.h"
#include "core/mg_base64.h"
#include "core/mg_password.h"
#include "mg_log_generator.h"
#include "settings/mg_password_verifier.h"
#include "support/program_dir.h"
#include "support/spawn.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
using bench_http::Clock;
using bench_http::LoadClient;
using bench_http::LoadResult;

namespace {

constexpr int kSessions = 50;
constexpr int kAdministrators = 5;
constexpr auto kPollPeriod = std::chrono::milliseconds(100);
constexpr double kWarmupSeconds = 2;
// The server's own processor use without polls is taken over this long
// first, to tell it from what the polls cost.
constexpr auto kRestTime = std::chrono::seconds(3);
// The targets.
constexpr double kTargetRate = kSessions * 1000.0 / double(kPollPeriod.count());
constexpr double kTargetP99Ms = 5;
constexpr double kTargetCores = 1;
// A paced run counts when at least this share of its polls were made.
constexpr double kRateShareNeeded = 0.95;

// The local directory source that fills the database.
constexpr const char* kSourceHandle = "assigned_bench";
// The settings paths an overview page watches.
constexpr const char* kWatchedPaths = "preferences.server,preferences.alert_settings,schedule,databases";
// Cheap to check at login: the run is about polls, not about logins.
constexpr unsigned kVerifierRounds = 1000;

constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kIngestTimeout = std::chrono::minutes(10);
constexpr auto kStopTimeout = std::chrono::seconds(60);
constexpr int kSetupRequestTimeoutMs = 20000;
constexpr auto kReportTimeout = std::chrono::seconds(60);

struct Options {
    fs::path work;
    uint64_t lines = 100000;
    double seconds = 30;
    double backToBackSeconds = 10;
};

// A signed-in user, as the browser holds it.
struct Session {
    std::string name;
    bool administrator = false;
    std::string headers;  // Cookie and X-CSRF-TOKEN lines
    std::string reportId;  // the session's own finished report
};

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--lines" && hasValue) options->lines = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seconds" && hasValue) options->seconds = std::atof(argv[++i]);
        else if (arg == "--back-to-back-seconds" && hasValue) options->backToBackSeconds = std::atof(argv[++i]);
        else if (options->work.empty() && arg.rfind("--", 0) != 0) options->work = fs::absolute(arg);
        else return false;
    }
    return !options->work.empty() && options->lines > 0 && options->seconds > 0 &&
           options->backToBackSeconds > 0;
}

bool Replace(const fs::path& file, const std::string& from, const std::string& to) {
    std::string text = ReadFile(file);
    const size_t at = text.find(from);
    if (at == std::string::npos) {
        std::fprintf(stderr, "%s holds no '%s'\n", file.c_str(), from.c_str());
        return false;
    }
    text.replace(at, from.size(), to);
    WriteFile(file, text);
    return true;
}

std::string UserName(int index) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%02d", index < kAdministrators ? "admin" : "user", index + 1);
    return name;
}

std::string Password(int index) { return "poll bench " + std::to_string(index) + " " + std::to_string(getpid()); }

std::string TakeMalloced(char* text) {
    std::string copy = text ? text : "";
    std::free(text);
    return copy;
}

// The users, and the role "Bench" that lets the others see the database;
// taken by the server at its first start.
void WriteUsers(const fs::path& dir) {
    std::string users = "local_users = {\n";
    for (int i = 0; i < kSessions; ++i) {
        const std::string name = UserName(i);
        const std::string encoded = TakeMalloced(EncodePassword(Password(i).c_str()));
        users += "  user_" + name + " = {\n    username = \"" + name + "\"\n    b64username = \"" +
                 TakeMalloced(Base64Encode(name.data(), name.size())) + "\"\n    password_checksum = \"" +
                 TakeMalloced(MakePasswordChecksum(encoded.c_str(), kVerifierRounds)) + "\"\n";
        if (i < kAdministrators) users += "    administrator = \"true\"\n";
        else users += "    administrator = \"false\"\n    roles = {\n      0 = \"Bench\"\n    } # roles\n";
        users += "  } # user_" + name + "\n";
    }
    WriteFile(dir / "settings_default" / "local_users.cfg", users + "} # local_users\n");
    WriteFile(dir / "settings_default" / "roles.cfg",
              "roles = {\n  Bench = {\n    databaseMap = {\n      default = \"0\"\n    } # databaseMap\n"
              "    databases = {\n      0 = {\n        database = \"default\"\n        fields = {\n"
              "          0 = \"cs_host\"\n        } # fields\n      } # 0\n    } # databases\n"
              "  } # Bench\n} # roles\n");
}

// The program directory of the run: plain HTTP on `port` of loopback, the
// session limit above the sessions, the users, and the folder source of
// the database "default".
bool LayOut(const fs::path& dir, int port) {
    fs::create_directories(dir);
    if (!LayOutProgramDirectory(dir, port, 0)) return false;
    const fs::path preferences = dir / "settings_default" / "preferences.cfg";
    if (!Replace(preferences, "      ip = \"0.0.0.0\"\n      port = \"" + std::to_string(port) + "\"",
                 "      ip = \"127.0.0.1\"\n      port = \"" + std::to_string(port) + "\"") ||
        !Replace(preferences, "session_limit = \"50\"", "session_limit = \"" + std::to_string(2 * kSessions) + "\""))
        return false;
    fs::create_directories(dir / "databases" / "default" / "main");
    fs::create_directories(dir / "databases" / "default" / "video");
    fs::create_directories(dir / "logs");
    WriteFile(dir / "settings_default" / "log_sources.cfg",
              std::string("log_sources = {\n  assigned = {\n    ") + kSourceHandle + " = {\n"
              "      label = \"Benchmark folder\"\n      database = \"default\"\n"
              "      state = \"enable\"\n      type = \"hfp\"\n"
              "      dirname = \"" + (dir / "logs").string() + "\"\n      filename = \"*.log\"\n"
              "      process_subdirectories = \"false\"\n      post = \"rename\"\n"
              "    } # " + kSourceHandle + "\n  } # assigned\n} # log_sources\n");
    WriteUsers(dir);
    return true;
}

// The generated log, written aside and moved in whole with a time past the
// source's quiet period, as a log shipper delivers it. Returns its path in
// the folder.
fs::path DropLog(const fs::path& dir, uint64_t lines) {
    LogGenerator generator{LogGeneratorOptions{}};
    const fs::path staged = dir / "proxy.tmp";
    {
        std::ofstream out(staged, std::ios::binary);
        std::string text = generator.Header();
        for (uint64_t i = 0; i < lines; ++i) generator.AppendLine(text);
        out << text;
    }
    fs::last_write_time(staged, fs::file_time_type::clock::now() - std::chrono::minutes(1));
    const fs::path log = dir / "logs" / "proxy_20240501.log";
    fs::rename(staged, log);
    return log;
}

// utime + stime of the process in seconds; negative when it cannot be read.
double ProcessorSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (number == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// What the settings directory holds at one moment: every settings file's
// modification time, and the text of the files the alert task rewrites.
// Files being committed (not ".cfg" yet) are left out: the ".cfg" file
// they become shows the write.
struct SettingsLook {
    std::map<fs::path, fs::file_time_type> times;
    std::map<fs::path, std::string> alertTaskFiles;
};

// The alert task rewrites its resource figures and polling interval at
// every cycle (30 s after the start, then at growing intervals), whatever
// the polls do: all of alert_resources.cfg and the alert_settings block of
// preferences.cfg. The text of those files outside that, by file.
std::string OutsideAlertTask(const fs::path& file, std::string text) {
    if (file.filename() == "alert_resources.cfg") return "";
    const size_t begin = text.find("  alert_settings = {\n");
    const size_t end = text.find("  } # alert_settings\n");
    if (begin != std::string::npos && end != std::string::npos && end > begin) text.erase(begin, end - begin);
    return text;
}

SettingsLook LookAtSettings(const fs::path& dir) {
    SettingsLook look;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "settings")) {
        if (!entry.is_regular_file() || entry.path().extension() != ".cfg") continue;
        look.times[entry.path()] = entry.last_write_time();
        const fs::path name = entry.path().filename();
        if (name == "alert_resources.cfg" || name == "preferences.cfg")
            look.alertTaskFiles[entry.path()] = OutsideAlertTask(entry.path(), ReadFile(entry.path()));
    }
    return look;
}

// The settings files written, added or removed between two looks; those
// the alert task alone changed go to `alertTask`.
std::vector<fs::path> Written(const SettingsLook& before, const SettingsLook& after,
                              std::vector<fs::path>* alertTask) {
    std::vector<fs::path> written;
    for (const auto& [path, time] : after.times) {
        auto it = before.times.find(path);
        if (it != before.times.end() && it->second == time) continue;
        auto was = before.alertTaskFiles.find(path);
        auto is = after.alertTaskFiles.find(path);
        if (was != before.alertTaskFiles.end() && is != after.alertTaskFiles.end() && was->second == is->second)
            alertTask->push_back(path);
        else
            written.push_back(path);
    }
    for (const auto& [path, time] : before.times)
        if (!after.times.count(path)) written.push_back(path);
    return written;
}

// The value of the reply's Set-Cookie `name`.
std::string Cookie(const std::string& reply, const std::string& name) {
    const std::string field = "\r\nSet-Cookie: " + name + "=";
    const size_t at = reply.find(field);
    if (at == std::string::npos) return "";
    const size_t begin = at + field.size();
    return reply.substr(begin, reply.find_first_of(";\r", begin) - begin);
}

// Signs user `index` in as the browser does: the name and the password in
// the stored-password codec's form.
bool Login(const sockaddr_in& server, int index, Session* session) {
    session->name = UserName(index);
    session->administrator = index < kAdministrators;
    const std::string password = TakeMalloced(EncodePassword(Password(index).c_str()));
    const std::string reply = bench_http::Exchange(
        server, bench_http::RequestText("/auth", "", "user=" + session->name + "&password=" + password),
        kSetupRequestTimeoutMs);
    std::string_view body;
    const std::string marker = "{\"CSRFToken\": \"";
    const std::string id = Cookie(reply, "sessionid");
    if (!bench_http::OkBody(reply, &body) || body.substr(0, marker.size()) != marker || id.empty()) {
        std::fprintf(stderr, "login of %s failed:\n%s\n", session->name.c_str(), reply.c_str());
        return false;
    }
    session->headers = "Cookie: usernode=" + Cookie(reply, "usernode") + "; usertype=" +
                       Cookie(reply, "usertype") + "; sessionid=" + id + "\r\nX-CSRF-TOKEN: " +
                       std::string(body.substr(marker.size(), 32)) + "\r\n";
    return true;
}

// Runs the top-hosts report for the session, as a page does, and takes its
// rows through the poll once: the session then holds a finished report
// whose member every later poll carries.
bool StartReport(const sockaddr_in& server, Session* session) {
    const std::string role = session->administrator ? "_admin" : "Bench";
    const std::string started = bench_http::Exchange(
        server,
        bench_http::RequestText("/getreportdata?report_name=top_hosts&database=default&role=" + role,
                                session->headers, ""),
        kSetupRequestTimeoutMs);
    std::string_view body;
    const std::string marker = "\"report_id\":";
    const size_t at = bench_http::OkBody(started, &body) ? body.find(marker) : std::string_view::npos;
    if (at == std::string_view::npos) {
        std::fprintf(stderr, "the report of %s did not start:\n%s\n", session->name.c_str(), started.c_str());
        return false;
    }
    size_t digits = at + marker.size();
    while (digits < body.size() && (body[digits] == ' ' || body[digits] == '"')) ++digits;
    session->reportId.clear();
    while (digits < body.size() && std::isdigit(static_cast<unsigned char>(body[digits])))
        session->reportId += body[digits++];
    const std::string poll = bench_http::RequestText("/getpolldata", session->headers,
                                                     "reportData=" + session->reportId);
    const auto deadline = Clock::now() + kReportTimeout;
    while (Clock::now() < deadline) {
        const std::string reply = bench_http::Exchange(server, poll, kSetupRequestTimeoutMs);
        if (!bench_http::OkBody(reply, &body)) break;
        if (body.find("\"items\"") != std::string_view::npos) return true;
        if (body.find("percent_done") == std::string_view::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "the report %s of %s gave no rows\n", session->reportId.c_str(), session->name.c_str());
    return false;
}

// The poll of an open overview page of session `index`, and the members
// its reply must hold. changedSince is left out, so every poll looks all
// four paths up, as a page's first poll does.
LoadClient PollClient(const Session& session, int index, std::chrono::nanoseconds period) {
    std::vector<std::string> members = {"changedPaths", "systemOverview", "databaseOverview",
                                        std::string("logsourceinfo_") + kSourceHandle};
    members.push_back("reportData_" + session.reportId);
    std::string body = std::string("doAuth=1&changedPaths=") + kWatchedPaths + ",reportData-" +
                       session.reportId + "&reportData=" + session.reportId +
                       "&systemOverview=1&databaseOverview=1&logsourceinfo=" + kSourceHandle;
    if (session.administrator) {
        body += "&listreports=1&listusers=1";
        members.insert(members.end(), {"listreports", "listusers"});
    }
    LoadClient client;
    client.request = bench_http::RequestText("/getpolldata", session.headers, body);
    client.isGood = [members](const std::string& reply) {
        std::string_view json;
        if (!bench_http::OkBody(reply, &json) || json.empty() || json.front() != '{' || json.back() != '}')
            return false;
        for (const std::string& member : members)
            if (json.find("\"" + member + "\":") == std::string_view::npos) return false;
        return true;
    };
    client.period = period;
    // Spread over the period, as pages opened at different times poll.
    client.offset = period * index / kSessions;
    return client;
}

// One timed load with the server's processor time over its measured part.
struct Phase {
    LoadResult result;
    double seconds = 0;
    double processorSeconds = 0;
    double Rate() const { return double(result.replies) / seconds; }
    double Cores() const { return processorSeconds / seconds; }
};

Phase Measure(pid_t server, const sockaddr_in& address, const std::vector<LoadClient>& clients, double seconds) {
    Phase phase;
    phase.seconds = seconds;
    bench_http::HttpLoad load(address, clients, 2);
    const Clock::time_point measureFrom =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kWarmupSeconds));
    const Clock::time_point stopAt =
        measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    load.Start(measureFrom, stopAt);
    std::this_thread::sleep_until(measureFrom);
    const double before = ProcessorSeconds(server);
    std::this_thread::sleep_until(stopAt);
    phase.processorSeconds = ProcessorSeconds(server) - before;
    phase.result = load.Wait();
    return phase;
}

void PrintPhase(const char* title, const Phase& phase) {
    const LoadResult& r = phase.result;
    std::printf("%s: %.1f polls/s  p50 %.3f ms  p99 %.3f ms  max %.3f ms  errors %lld\n", title, phase.Rate(),
                r.PercentileMs(0.50), r.PercentileMs(0.99), r.MaxMs(), r.errors);
    std::printf("  server processor time %.2f s: %.3f ms per poll, %.3f cores\n", phase.processorSeconds,
                r.replies > 0 ? phase.processorSeconds * 1000 / double(r.replies) : 0.0, phase.Cores());
    if (r.errors > 0) std::printf("  first failed reply:\n%.2000s\n", r.firstBadReply.c_str());
    std::fflush(stdout);
}

bool Exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

// SIGTERM, then SIGKILL when the server does not end in time.
void StopProcess(pid_t server) {
    kill(server, SIGTERM);
    const Clock::time_point end = Clock::now() + kStopTimeout;
    while (Clock::now() < end) {
        if (Exited(server)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "the server did not stop in time: killed\n");
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
}

// The running server, stopped when the run ends however it ends. Its pid
// file lets the script end it should this program be cut short; it goes
// once the server is stopped, so no later process is taken for it.
class ServerProcess {
public:
    ServerProcess(const fs::path& dir, const fs::path& pidFile)
        : m_pid(SpawnProgram(dir, dir / "vmtally", {"vmtally"}, dir / "vmtally.out")), m_pidFile(pidFile) {
        WriteFile(m_pidFile, std::to_string(m_pid) + "\n");
    }
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // False once the server has ended.
    bool Running() {
        if (m_pid > 0 && Exited(m_pid)) Forget();
        return m_pid > 0;
    }
    void Stop() {
        if (m_pid <= 0) return;
        StopProcess(m_pid);
        Forget();
    }

private:
    void Forget() {
        m_pid = -1;
        std::error_code ec;
        fs::remove(m_pidFile, ec);
    }

    pid_t m_pid;
    fs::path m_pidFile;
};

// True once `condition` holds; false when the server ends first or the
// time runs out.
bool WaitUntil(const std::function<bool()>& condition, ServerProcess& server, Clock::duration timeout) {
    const Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (condition()) return true;
        if (!server.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

int Run(const Options& options) {
    const fs::path dir = options.work / "vmtally";
    const int port = FreePort();
    if (port == 0 || !LayOut(dir, port)) {
        std::fprintf(stderr, "cannot lay out the program directory %s\n", dir.c_str());
        return 1;
    }
    const fs::path log = DropLog(dir, options.lines);
    sockaddr_in address{};
    bench_http::ParseAddress("127.0.0.1:" + std::to_string(port), &address);

    ServerProcess server(dir, options.work / "vmtally.pid");
    const fs::path done = log.string() + ".done";
    const std::string index = bench_http::RequestText("/", "", "");
    if (!WaitUntil([&] { return !bench_http::Exchange(address, index, 1000).empty(); }, server, kStartTimeout) ||
        !WaitUntil([&] { return fs::exists(done); }, server, kIngestTimeout)) {
        std::fprintf(stderr, "the server did not start or read the log in time; see %s\n",
                     (dir / "vmtally.out").c_str());
        return 1;
    }

    std::vector<Session> sessions(kSessions);
    for (int i = 0; i < kSessions; ++i)
        if (!Login(address, i, &sessions[i]) || !StartReport(address, &sessions[i])) return 1;
    std::vector<LoadClient> paced, backToBack;
    for (int i = 0; i < kSessions; ++i) {
        paced.push_back(PollClient(sessions[i], i, kPollPeriod));
        backToBack.push_back(PollClient(sessions[i], i, {}));
    }
    // Every session's poll is looked at once before the clock runs.
    for (const LoadClient& client : paced) {
        const std::string reply = bench_http::Exchange(address, client.request, kSetupRequestTimeoutMs);
        if (!client.isGood(reply)) {
            std::fprintf(stderr, "a first poll failed:\n%s\n", reply.c_str());
            return 1;
        }
    }

    std::printf("vmtally: %d sessions (%d administrators) on database \"default\" of %llu generated lines\n",
                kSessions, kAdministrators, static_cast<unsigned long long>(options.lines));
    std::printf("poll: doAuth, changedPaths (%s and the report's reportData-<id>), reportData of the "
                "session's own finished top-hosts report, systemOverview, databaseOverview, logsourceinfo; "
                "listreports and listusers for administrators\n",
                kWatchedPaths);
    std::fflush(stdout);
    const SettingsLook settingsBefore = LookAtSettings(dir);
    const double restBefore = ProcessorSeconds(server.pid());
    std::this_thread::sleep_for(kRestTime);
    std::printf("server at rest (no polls, %lld s): %.3f cores\n", static_cast<long long>(kRestTime.count()),
                (ProcessorSeconds(server.pid()) - restBefore) / double(kRestTime.count()));
    const Phase pacedPhase = Measure(server.pid(), address, paced, options.seconds);
    PrintPhase(("every session every 100 ms, " + std::to_string(int(options.seconds)) + " s").c_str(), pacedPhase);
    const Phase burst = Measure(server.pid(), address, backToBack, options.backToBackSeconds);
    PrintPhase(("back to back, " + std::to_string(kSessions) + " sessions, " +
                std::to_string(int(options.backToBackSeconds)) + " s").c_str(),
               burst);
    std::vector<fs::path> alertTask;
    const std::vector<fs::path> written = Written(settingsBefore, LookAtSettings(dir), &alertTask);
    const bool alive = server.Running();
    server.Stop();

    std::printf("settings files written during the run: %s\n", written.empty() ? "none" : "");
    for (const fs::path& path : written) std::printf("  %s\n", path.c_str());
    for (const fs::path& path : alertTask)
        std::printf("  (the alert task's own figures, not counted: %s)\n", path.filename().c_str());
    std::vector<std::string> failures;
    if (!alive) failures.push_back("the server ended during the run");
    if (pacedPhase.Rate() < kRateShareNeeded * kTargetRate) failures.push_back("fewer than 500 polls/s made");
    if (pacedPhase.result.PercentileMs(0.99) >= kTargetP99Ms) failures.push_back("p99 not under 5 ms");
    if (pacedPhase.Cores() >= kTargetCores) failures.push_back("server not under one core");
    if (!written.empty()) failures.push_back("settings files written");
    if (pacedPhase.result.errors + burst.result.errors > 0) failures.push_back("errors");
    std::printf("targets (p99 < %.0f ms at %.0f polls/s with < %.0f core, no settings file written, no "
                "error): %s",
                kTargetP99Ms, kTargetRate, kTargetCores, failures.empty() ? "PASS\n" : "FAIL:");
    for (size_t i = 0; i < failures.size(); ++i)
        std::printf(" %s%s", failures[i].c_str(), i + 1 < failures.size() ? ";" : "\n");
    return failures.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: %s <work dir> [--lines N] [--seconds S] [--back-to-back-seconds S]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    return Run(options);
}
