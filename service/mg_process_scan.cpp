/*
 * Finds running processes by walking the numeric entries of /proc and putting each through three
 * tests, from the name to the state to the executable link. Helpers return an empty string when a
 * process vanishes or may not be read, and such an entry then fails a test instead of ending the
 * scan. The result is a snapshot: a listed process may have ended by the time the caller uses its
 * pid.
 */
#include "service/mg_process_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The first line of a small /proc file ("" when it cannot be read).
std::string ReadProcLine(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return "";
    buffer[n] = '\0';
    return std::string(buffer, strcspn(buffer, "\n"));
}

// "pid (name) S ...": the name may hold ") ", so the state follows the last ")".
bool IsZombie(const std::string& stat) {
    size_t close = stat.rfind(')');
    // Empty or cut text counts as a zombie, so a process that ended after its name was read is
    // skipped.
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

std::string Executable(const std::string& directory) {
    char target[PATH_MAX + 16];
    // The 16 spare bytes leave room for the " (deleted)" suffix after a path of full length.
    ssize_t n = readlink((directory + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    return std::string(target, size_t(n));
}

}  // namespace

bool FindProgramProcesses(const std::string& imageName, const std::string& programPath,
                          std::vector<pid_t>* pids) {
    pids->clear();
    // /proc shows the program's real path: resolve the links of ours.
    std::string program = programPath;
    // realpath fails when the file is missing; the path is then compared as given.
    if (char* real = realpath(programPath.c_str(), nullptr)) {
        program = real;
        free(real);
    }
    const std::string replaced = program + " (deleted)";
    DIR* proc = opendir("/proc");
    if (!proc) return false;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        // Names such as "self" give 0 and are skipped, as is a number with trailing text.
        if (pid <= 0 || *end != '\0') continue;
        const std::string directory = std::string("/proc/") + entry->d_name;
        // The kernel keeps at most 15 characters in comm, so a longer imageName matches no
        // ordinary program.
        if (ReadProcLine(directory + "/comm") != imageName) continue;
        if (IsZombie(ReadProcLine(directory + "/stat"))) continue;
        const std::string executable = Executable(directory);
        if (executable == program || executable == replaced) pids->push_back(pid_t(pid));
    }
    closedir(proc);
    std::sort(pids->begin(), pids->end());
    return true;
}
