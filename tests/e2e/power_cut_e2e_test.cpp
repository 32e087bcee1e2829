// A power cut anywhere in an ingestion, end to end: the server runs in a
// fresh program directory with a power-cut recorder (vmtally_power_cut), is
// cut at a chosen file event, the directory is taken back to what the disk
// would hold after a power cut there (support/power_cut.h), and the plain
// server started on it must end with the hour sums of a clean run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Generated proxy logs, shared with the ingestion benchmarks.
#include "mg_log_generator.h"
#include "support/wait_for.h"
#include "support/temp_dir.h"
#include "support/power_cut.h"
#include "support/program_dir.h"
#include "support/shell.h"
#include "support/text_count.h"

namespace fs = std::filesystem;

namespace {

constexpr int kTimeoutMs = 120000;

uint64_t U64At(const std::string& bytes, size_t at) {
    if (at + 8 > bytes.size()) return 0;
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | uint8_t(bytes[at + size_t(i)]);
    return value;
}

// Proxy log text of `lines` lines, one line a second from `start`; *requests
// grows by the lines the database stores (all but the 407 challenges).
std::string LogText(uint64_t lines, uint64_t seed, int64_t start, int64_t* requests) {
    LogGeneratorOptions options;
    options.seed = seed;
    options.startTime = start;
    options.linesPerSecond = 1;
    LogGenerator generator(options);
    const std::string text = generator.Text(lines);
    *requests += StoredLineCount(text);
    return text;
}

// The three logs, in reading order, each starting where the one before
// ends, one line a second from 12:00: the second crosses into 13:00 and the
// third goes on past 13:10, so hour 12 is saved ahead of the flush while
// the third is read.
struct DroppedLog {
    const char* name;
    uint64_t lines;
};
constexpr DroppedLog kLogs[] = {{"a_1.log", 1500}, {"b_2.log", 2400}, {"c_3.log", 1200}};
constexpr int64_t kLogStart = 1714564800;  // 2024-05-01 12:00:00 UTC
constexpr const char* kPrograms[] = {VMTALLY_PATH, VMTALLY_POWER_CUT_PATH, VMTSTARTUP_PATH};
// Where a restart is cut: once its first resume point is on disk (the
// rename of the point, then its directory's sync).
const PowerCutPoint kRestartCut{1, "logresume.tmp\t/", 1};

class PowerCutE2E : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vmt_cut_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        dir_ = base_ / "program";
        fs::create_directories(base_ / "bin");
        for (const char* program : kPrograms)
            fs::copy(program, base_ / "bin" / fs::path(program).filename());
        fs::create_directories(dir_);
        LinkPrograms();
        fs::copy(fs::path(MG_SOURCE_DIR) / "data", dir_, fs::copy_options::recursive);
        ASSERT_TRUE(TurnOffMachineAlertLimits(dir_));
        for (const char* sub :
             {"updates", "utilities", "logs", "databases/default/main", "databases/default/video"})
            fs::create_directories(dir_ / sub);
        SetPort();
        std::ofstream(dir_ / "settings_default" / "log_sources.cfg", std::ios::trunc)
            << "log_sources = {\n  assigned = {\n    assigned_cut = {\n"
            << "      label = \"Folder\"\n      database = \"default\"\n"
            << "      state = \"enable\"\n      type = \"hfp\"\n"
            << "      dirname = \"" << (dir_ / "logs").string() << "\"\n"
            << "      filename = \"*.log\"\n      process_subdirectories = \"false\"\n"
            << "      post = \"rename\"\n    } # assigned_cut\n  } # assigned\n} # log_sources\n";
        ASSERT_EQ(
            Wait(Start("vmtstartup", {"startup.txt", "admin", "Pa ss1", "--journal-level=normal"})),
            0)
            << ReadFile(dir_ / "vmtally.out");
        // A first start without logs makes the settings and the database:
        // each run then starts as a server that has run before.
        ASSERT_EQ(RunToTheEnd("vmtally"), 0) << Journal();
        fs::remove_all(dir_ / "journal");
        int64_t start = kLogStart;
        for (const DroppedLog& log : kLogs) {
            const fs::path staged = base_ / "staged.tmp";
            std::ofstream(staged, std::ios::binary)
                << LogText(log.lines, uint64_t(start), start, &requests_);
            start += int64_t(log.lines);
            // Aged past the quiet time of a file still being written.
            Shell("touch -d '-1 minute' '" + staged.string() + "'");
            fs::rename(staged, dir_ / "logs" / log.name);
        }
        for (const char* program : kPrograms) fs::remove(dir_ / fs::path(program).filename());
        Shell("cp -a '" + dir_.string() + "' '" + (base_ / "pristine").string() + "'");
    }

    void TearDown() override {
        for (pid_t pid : started_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (!HasFailure())
            fs::remove_all(base_);
        else
            fprintf(stderr, "directories kept: %s\n", base_.c_str());
    }

    void SetPort() {
        // A loopback port nothing listens on: the kernel's pick, let go.
        const std::string port = Shell(
            "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\", 0)); "
            "print(s.getsockname()[1])'");
        const fs::path preferences = dir_ / "settings_default" / "preferences.cfg";
        std::string text = ReadFile(preferences);
        const size_t at = text.find("port = \"8080\"");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, strlen("port = \"8080\""),
                     "port = \"" + port.substr(0, port.find('\n')) + "\"");
        // No HTTPS: the cut points are the ingestion's, and 8443 is shared.
        const size_t https = text.find("mode = \"enable\"");
        ASSERT_NE(https, std::string::npos);
        text.replace(https, strlen("mode = \"enable\""), "mode = \"disable\"");
        std::ofstream(preferences, std::ios::binary | std::ios::trunc) << text;
    }

    // The programs, linked (never written): each run's copy of the program
    // directory costs no copy of them.
    void LinkPrograms() {
        for (const char* program : kPrograms) {
            const fs::path name = fs::path(program).filename();
            std::error_code error;
            fs::create_hard_link(base_ / "bin" / name, dir_ / name, error);
            if (error) fs::copy(base_ / "bin" / name, dir_ / name);
        }
    }

    // The program directory as it was before the logs were read. The one
    // before goes aside until the test ends: deleting files fresh from
    // their syncs waits for the disk.
    void Reset() {
        fs::create_directories(base_ / "trash");
        fs::rename(dir_, base_ / "trash" / std::to_string(++resets_));
        Shell("cp -a '" + (base_ / "pristine").string() + "' '" + dir_.string() + "'");
        LinkPrograms();
    }

    pid_t Start(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env = {}) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            for (const std::string& e : env) putenv(strdup(e.c_str()));
            FILE* out = freopen("vmtally.out", "a", stdout);
            if (out) dup2(fileno(out), 2);
            std::vector<char*> argv{strdup(program.c_str())};
            for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
            argv.push_back(nullptr);
            execv((dir_ / program).c_str(), argv.data());
            _exit(127);
        }
        started_.push_back(pid);
        return pid;
    }

    // The exit code (128 + signal for a signal), or -1 when it did not end
    // in time (it is killed then).
    int Wait(pid_t pid, int timeoutMs = kTimeoutMs) { return WaitForExit(pid, timeoutMs); }

    bool Ended(pid_t pid, int* code) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    // No log waits to be read (each is renamed ".done", or none was dropped).
    bool AllDone() const {
        for (const DroppedLog& log : kLogs)
            if (fs::exists(dir_ / "logs" / log.name)) return false;
        return true;
    }

    // Runs the server until every log is done (or, recorded, until its cut)
    // and stops it: its exit code, kPowerCutExitCode when it was cut.
    int RunToTheEnd(const std::string& program, const std::vector<std::string>& env = {}) {
        const pid_t server = Start(program, {}, env);
        int code = 0;
        bool ended = false;
        // A stop is asked for only once the server has loaded the source: a
        // request before its start-up ends might not be heard.
        auto finished = [&] {
            return AllDone() && Journal().find("Loaded log source") != std::string::npos;
        };
        if (!WaitFor([&] { return (ended = Ended(server, &code)) || finished(); }, kTimeoutMs))
            return -1;
        if (ended) return code;
        kill(server, SIGTERM);  // as a service manager stops it
        return Wait(server);
    }

    // Every hour's sums (".sum" bytes: requests, page views, bytes and the
    // other counters), by path below the database.
    std::map<std::string, std::string> HourSums() const {
        std::map<std::string, std::string> files;
        const fs::path root = dir_ / "databases" / "default";
        for (const auto& entry : fs::recursive_directory_iterator(root))
            if (entry.path().extension() == ".sum")
                files[fs::relative(entry.path(), root).string()] = ReadFile(entry.path());
        return files;
    }

    int64_t StoredRequests() const {
        int64_t total = 0;
        for (const auto& [path, bytes] : HourSums()) total += int64_t(U64At(bytes, 0));
        return total;
    }

    std::string Journal() const {
        std::string all;
        if (!fs::exists(dir_ / "journal")) return all;
        for (const auto& entry : fs::directory_iterator(dir_ / "journal"))
            if (entry.path().filename().string().rfind("journal_", 0) == 0)
                all += ReadFile(entry.path());
        return all;
    }

    std::vector<std::string> RecordedEvents() const {
        std::vector<std::string> lines;
        std::ifstream in(Events());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Runs the recorded server until `point` (or its end) and cuts the
    // power there: kPowerCutExitCode, or the exit code of a run that ended
    // first; -1 when the cut could not be made. *report tells what the cut
    // changed.
    int RunAndCut(const PowerCutPoint& point, std::string* report) {
        fs::remove(Events());
        fs::remove_all(Keep());
        fs::create_directories(Keep());
        const PowerCutSnapshot before = TakePowerCutSnapshot(dir_);
        const int code = RunToTheEnd("vmtally_power_cut", RecorderEnvironment(point));
        return ApplyPowerCut(dir_, before, Events(), Keep(), report) ? code : -1;
    }

    std::vector<std::string> RecorderEnvironment(const PowerCutPoint& cut) const {
        return {"VMT_POWER_CUT_ROOT=" + dir_.string(), "VMT_POWER_CUT_LOG=" + Events().string(),
                "VMT_POWER_CUT_KEEP=" + Keep().string(), "VMT_POWER_CUT_AT=" + cut.Text()};
    }

    fs::path Events() const { return base_ / "events.log"; }
    fs::path Keep() const { return base_ / "keep"; }

    fs::path base_, dir_;
    int64_t requests_ = 0;
    int resets_ = 0;
    std::vector<pid_t> started_;
};

// The files of `a` and `b` that are not the same, by name.
std::string Differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
    std::string names;
    for (const auto& [name, bytes] : a)
        if (!b.count(name) || b.at(name) != bytes) names += name + " ";
    for (const auto& [name, bytes] : b)
        if (!a.count(name)) names += name + " (missing) ";
    return names;
}

// The cut points, each where a kill would lose nothing:
//   - after a write of the resume point (its rename not yet synced, so the
//     point before it counts, and the restart cuts back what was written
//     after that): every point but the first, at the database's open, which
//     names no data; the restart is cut too (kRestartCut);
//   - after the event that follows the last point's write (the rename's
//     sync: that point counts);
//   - after the rename of the first and of the last log to ".done";
//   - at events spread over the run.
std::vector<std::pair<PowerCutPoint, bool>> CutPoints(const std::vector<std::string>& events) {
    auto count = [&](const char* match) {
        uint64_t n = 0;
        for (const std::string& line : events) n += line.find(match) != std::string::npos;
        return n;
    };
    const char* const point = "logresume.tmp\t/";
    const char* const done = ".log.done\t";
    std::vector<std::pair<PowerCutPoint, bool>> points;
    for (uint64_t k = 2; k <= count(point); ++k) points.push_back({{k, point, 0}, true});
    points.push_back({{count(point), point, 1}, false});
    points.push_back({{1, done, 0}, false});
    points.push_back({{count(done), done, 0}, false});
    constexpr uint64_t kSpread = 3;
    for (uint64_t k = 1; k <= kSpread; ++k)
        points.push_back({{events.size() * k / (kSpread + 1), "", 0}, false});
    return points;
}

TEST_F(PowerCutE2E, ARestartAfterAPowerCutAnywhereInAnIngestionGivesTheHourSumsOfACleanRun) {
    // The clean run, recorded to the end (its events give the cut points),
    // and a power cut after its stop, which must take nothing away.
    Reset();
    std::string cleanReport;
    ASSERT_EQ(RunAndCut({}, &cleanReport), 0) << cleanReport << Journal();
    ASSERT_EQ(StoredRequests(), requests_) << cleanReport << Journal();
    const std::map<std::string, std::string> clean = HourSums();
    const std::vector<std::string> events = RecordedEvents();
    ASSERT_GT(events.size(), 100u);
    int cuts = 0;
    for (const auto& [point, again] : CutPoints(events)) {
        SCOPED_TRACE("cut after event " + point.Text() + (again ? " and again" : ""));
        Reset();
        std::string report;
        const int code = RunAndCut(point, &report);
        ASSERT_TRUE(code == kPowerCutExitCode || code == 0) << code << "\n" << report << Journal();
        cuts += code == kPowerCutExitCode;
        // The restart itself cut once its first resume point is on disk:
        // what its restore cut away and rebuilt must be on disk by then.
        if (again) {
            ASSERT_EQ(RunAndCut(kRestartCut, &report), kPowerCutExitCode) << report << Journal();
        }
        ASSERT_EQ(RunToTheEnd("vmtally"), 0) << report << Journal();
        EXPECT_EQ(StoredRequests(), requests_) << report;
        EXPECT_EQ(Differences(HourSums(), clean), "") << report << Journal();
        EXPECT_FALSE(fs::exists(dir_ / "databases" / "default" / "logresume.dat"));
        if (HasFailure()) break;
    }
    // Every point lies within the run (the run before counted them).
    EXPECT_GE(cuts, 8);
}

}  // namespace
