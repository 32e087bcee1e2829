// Test helper: starts a server program that writes a ready file once every
// port it listens on is bound, and stops it. Waiting for that file rather
// than for a connection matters: a port picked as free may be taken by
// another test run's server meanwhile, and a connection would reach that
// one. The program dies with the test program (see SpawnServer).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

class ReadyFileServer {
public:
    ReadyFileServer() = default;
    ~ReadyFileServer() { Stop(); }
    ReadyFileServer(const ReadyFileServer&) = delete;
    ReadyFileServer& operator=(const ReadyFileServer&) = delete;

    // Runs the argument vector `command()` returns, its output appended to
    // `outputFile`, until `readyFile` appears. A program that ends first
    // (a picked port was taken) is started again with a fresh command, so
    // `command` picks its ports anew on each call. False with `*error` set
    // ("cannot start <program>", or "the <name> did not start: " and the
    // output) when it could not be started or never got ready.
    bool Start(const std::function<std::vector<std::string>()>& command,
               const std::string& readyFile, const std::string& outputFile,
               const std::string& name, std::string* error);
    // Kills the program and reaps it; nothing when none runs.
    void Stop();
    // True when the program has ended by itself (reaped then); false while
    // it runs or when none was started.
    bool Ended();

private:
    pid_t m_pid = -1;
};
