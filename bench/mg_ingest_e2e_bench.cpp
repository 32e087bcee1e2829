// End to end ingestion: the server, run as a user runs it, ingests one
// generated proxy log, or several (a week of daily files), dropped into the
// folder of a local directory source (scripts/bench_ingest.sh prepares the
// program directory and the logs).
// Prints lines per second from the server's start until its last hour is
// flushed: the log is renamed ".done" only once the flush that its resume
// point waits for has written every hour and day it touched and forced them
// to disk. Then a requested shutdown ends the server; the time until it has
// exited, the requests stored in the hour files and the server's peak
// memory are printed too. With goaccess on the PATH and one log it runs
// goaccess on a copy of the same log in the same run and prints its rate
// and the ratios. `lines` counts the lines of every log given.
//   mg_ingest_e2e_bench <program dir> <log file below it> <lines> [more log files]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_xplat.h"
#include "support/spawn.h"

namespace fs = std::filesystem;

namespace {

// The server gets this long to ingest the log.
constexpr auto kIngestTimeout = std::chrono::minutes(30);
// W3C columns of mg_log_generator.h in goaccess's notation.
constexpr const char* kGoAccessFormat =
    "%d %t %L %h %e %^ %^ %s %^ %b %^ %m %^ %v %^ %U %q %^ %^ %^ %^ %R \"%u\" %^ %^";

using Clock = std::chrono::steady_clock;

pid_t Spawn(const fs::path& directory, const std::vector<std::string>& args,
            const fs::path& output) {
    return SpawnProgram(directory, args[0], args, output);
}

bool OnPath(const char* program) {
    const char* path = getenv("PATH");
    if (path == nullptr) return false;
    std::string list = path;
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        fs::path candidate = fs::path(list.substr(at, end - at)) / program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The requests of every hour: the first 8 bytes of each ".sum" file.
int64_t StoredRequests(const fs::path& databases) {
    int64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(databases, ec);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().extension() != ".sum") continue;
        std::ifstream in(it->path(), std::ios::binary);
        int64_t requests = 0;
        in.read(reinterpret_cast<char*>(&requests), sizeof requests);
        if (in) total += requests;
    }
    return total;
}

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s <program dir> <log file below it> <lines> [more log files]\n", argv[0]);
        return 2;
    }
    const fs::path dir = fs::absolute(argv[1]);
    const fs::path log = dir / argv[2];
    const double lines = strtod(argv[3], nullptr);
    // The server has read a log when it renames it ".done".
    std::vector<fs::path> done{log.string() + ".done"};
    for (int i = 4; i < argc; ++i) done.push_back((dir / argv[i]).string() + ".done");
    const auto allDone = [&done] {
        for (const fs::path& path : done)
            if (!fs::exists(path)) return false;
        return true;
    };
    const bool goaccess = done.size() == 1 && OnPath("goaccess");
    const fs::path copy = dir / "goaccess_input.log";
    if (goaccess) {
        fs::copy_file(log, copy, fs::copy_options::overwrite_existing);
        // On disk before the clock starts: written back while the server
        // runs, the copy would hold up the server's own syncs.
        if (!MgxFile_SyncPath(copy.c_str())) {
            fprintf(stderr, "cannot force the copy %s to disk\n", copy.c_str());
            return 1;
        }
    }

    const auto start = Clock::now();
    pid_t server = Spawn(dir, {(dir / "vmtally").string()}, dir / "vmtally.out");
    while (!allDone() && Clock::now() - start < kIngestTimeout) {
        int status = 0;
        if (waitpid(server, &status, WNOHANG) == server) {
            fprintf(stderr, "the server ended early; see %s\n", (dir / "vmtally.out").c_str());
            return 1;
        }
        // A short look interval: what it adds to the measured time is noise.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!allDone()) {
        fprintf(stderr, "the logs were not ingested in time\n");
        kill(server, SIGKILL);
        return 1;
    }
    const double doneSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    pid_t stop = Spawn(dir, {(dir / "vmtally").string(), "--shutdown"}, dir / "shutdown.out");
    waitpid(stop, nullptr, 0);
    int status = 0;
    struct rusage usage {};
    wait4(server, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = lines / doneSeconds;
    printf(
        "vmtally: %.0f lines, last hour flushed (log done) after %.2f s: %.0f lines/s; shut down "
        "after %.2f s (%.0f lines/s); peak memory %.1f MB, %lld requests stored, processor "
        "time %.2f s user + %.2f s system (%.2f + %.2f s per million lines)\n",
        lines, doneSeconds, rate, seconds, lines / seconds, double(usage.ru_maxrss) / 1024.0,
        static_cast<long long>(StoredRequests(dir / "databases")), Seconds(usage.ru_utime),
        Seconds(usage.ru_stime), Seconds(usage.ru_utime) * 1e6 / lines,
        Seconds(usage.ru_stime) * 1e6 / lines);
    if (!goaccess) {
        printf("goaccess: %s, no comparison\n", done.size() == 1 ? "not on the PATH" : "several logs");
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
    }
    const auto goStart = Clock::now();
    pid_t other = Spawn(dir,
                        {"goaccess", copy.string(), "--no-progress", "--log-format",
                         kGoAccessFormat, "--date-format", "%Y-%m-%d", "--time-format", "%T", "-o",
                         (dir / "goaccess.json").string()},
                        dir / "goaccess.out");
    int otherStatus = 0;
    waitpid(other, &otherStatus, 0);
    const double goSeconds = std::chrono::duration<double>(Clock::now() - goStart).count();
    const double goRate = lines / goSeconds;
    printf(
        "goaccess: %.0f lines in %.2f s: %.0f lines/s (exit %d); vmtally / goaccess = %.1f "
        "(%.1f through the shutdown)\n",
        lines, goSeconds, goRate, WIFEXITED(otherStatus) ? WEXITSTATUS(otherStatus) : -1,
        rate / goRate, lines / seconds / goRate);
    return 0;
}
