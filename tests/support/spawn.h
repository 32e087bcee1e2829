// Starting a program as a child of a test or benchmark, the way a user
// starts it from a shell: in a directory of its own, with its standard
// output and error in a file.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Starts the program at `path` with `args` (args[0] included) in
// `directory` (a bare name is looked up on the PATH), its standard output
// and error written to `output` (a path,
// or a name inside `directory`). `prepare`, when given, runs in the child
// first (limits, environment). The child ends with 126 when it cannot enter
// the directory and 127 when the program cannot be started.
inline pid_t SpawnProgram(const std::string& directory, const std::string& path,
                          const std::vector<std::string>& args, const std::string& output,
                          const std::function<void()>& prepare = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        if (prepare) prepare();
        int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(path.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// The resident memory of process `pid` in KiB (VmRSS); -1 when unknown.
inline long ProcessRssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// For SpawnProgram's `prepare`: adds `options` (when any) to the child's
// ASAN_OPTIONS, for the program of a sanitizer build.
inline void AddAsanOptions(const std::string& options) {
    if (options.empty()) return;
    const char* given = getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", ((given ? std::string(given) + ":" : "") + options).c_str(), 1);
}
