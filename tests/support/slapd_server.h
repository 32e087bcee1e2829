// Test helper: a real slapd on a loopback port, with its own configuration
// and database in a fresh temporary directory, started by the test and
// stopped (and its directory removed) when the object goes away. Nothing
// is left running: the destructor sends SIGTERM, waits, and kills if it
// must; a test program that dies first takes slapd with it (parent-death
// signal).
//
// Also here: a fresh temporary directory, a free loopback port, starting a
// server program that dies with the test, and a test certificate authority
// made with the openssl tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

// A loopback TCP port that was free a moment ago (0 on failure).
uint16_t PickFreeLoopbackPort();

// A socket bound to a loopback TCP port of its own for as long as the
// object lives (a port merely free a moment ago may meanwhile be taken by a
// server of a test running beside). The two kinds below.
class BoundLoopbackPort {
public:
    ~BoundLoopbackPort();
    BoundLoopbackPort(const BoundLoopbackPort&) = delete;
    BoundLoopbackPort& operator=(const BoundLoopbackPort&) = delete;
    // The port, 0 when the socket could not be set up.
    uint16_t Port() const { return m_port; }

protected:
    explicit BoundLoopbackPort(bool listening);

private:
    int m_socket = -1;
    uint16_t m_port = 0;
};

// A port that refuses connections: its socket never listens.
class RefusingLoopbackPort : public BoundLoopbackPort {
public:
    RefusingLoopbackPort() : BoundLoopbackPort(false) {}
};

// A port that accepts connections (the kernel completes them) and never
// answers.
class SilentListener : public BoundLoopbackPort {
public:
    SilentListener() : BoundLoopbackPort(true) {}
};

// Runs a program (argument vector, no shell) and waits; stdout and stderr
// go to `logFile` (appended) when given. The exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, const std::string& logFile = "");

// Starts a server program in the foreground as a child that gets SIGKILL
// when the thread that started it (the test's main thread) goes, so that a
// test program that crashes or is killed by a time-out leaves no server
// behind. Its output goes to logFile; -1 when it cannot be started.
pid_t SpawnServer(const std::vector<std::string>& args, const std::string& logFile);
// How waiting for a started server ended.
enum class ServerWait { kReady, kEnded, kTimedOut };
// Polls `ready()` every 10 ms for up to `wait` while the child `pid` (from
// SpawnServer) runs; a child that ends first is reaped (kEnded).
ServerWait WaitForServer(pid_t pid, std::chrono::milliseconds wait,
                         const std::function<bool()>& ready);
// True when a TCP connection to the loopback port succeeds now.
bool CanConnect(uint16_t port);

// Reads a whole file; empty when it cannot.
std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& text);

// A certificate authority and one server certificate it signed, made in
// `dir` with the openssl tool (EC keys). The server certificate names the
// given IP address in its subjectAltName (and nothing else).
struct TestCertificates {
    std::string caFile;
    std::string certFile;
    std::string keyFile;
};
bool MakeTestCertificates(const std::string& dir, const std::string& name,
                          const std::string& ipAddress, TestCertificates* out);

struct SlapdOptions {
    std::string suffix;           // naming context, "dc=a,dc=test"
    std::string ldifFile;         // loaded with slapadd before the start
    std::vector<std::pair<std::string, std::string>> ldifReplacements;  // "@PORT_B@" -> "38211"
    int sizeLimit = 0;            // server size limit, 0: slapd's default
    std::string defaultReferral;  // "ldap://127.0.0.1:PORT/" or empty
    uint16_t port = 0;            // 0: pick one
    const TestCertificates* tls = nullptr;  // also listen on LDAPS with this certificate
};

class SlapdServer {
public:
    SlapdServer() = default;
    ~SlapdServer() { Stop(); }
    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;

    // Writes the configuration, loads the LDIF and starts slapd; waits
    // until it accepts connections. False with Error() on failure.
    bool Start(const SlapdOptions& options);
    void Stop();
    // Stops / continues the process (SIGSTOP / SIGCONT): while paused, the
    // kernel still accepts connections on its ports but nothing answers.
    // Pause returns once every thread has stopped.
    void Pause();
    void Resume();

    uint16_t Port() const { return m_port; }
    uint16_t TlsPort() const { return m_tlsPort; }
    const std::string& Error() const { return m_error; }
    // slapd's log (connection and operation lines, "BIND dn=...").
    std::string Log() const { return ReadWholeFile(m_logFile); }

private:
    bool StartOnce(const SlapdOptions& options);

    TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
    uint16_t m_tlsPort = 0;
    std::string m_logFile;
    std::string m_error;
};

// The two test directories of tests/settings/fixtures/ldap: "child"
// (dc=b,dc=test, started first) and "main" (dc=a,dc=test, size limit 3),
// whose entry ou=child,dc=a,dc=test is a search reference into child's
// ou=people and whose default referral names child. With tls, main also
// listens on LDAPS with a certificate for 127.0.0.1 from certs. With
// referralLoop, child's default referral names main again.
struct TestDirectories {
    TempDir certDir;
    TestCertificates certs;
    SlapdServer child;
    SlapdServer main;
    bool Start(bool tls, bool referralLoop, std::string* error);
};
