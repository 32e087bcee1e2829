// Test helper: a real slapd on loopback ports; see slapd_server.h.
#include "support/slapd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

const char* kSlapd = "/usr/sbin/slapd";
const char* kSlapadd = "/usr/sbin/slapadd";
const char* kOpenssl = "/usr/bin/openssl";
// Tries at starting slapd (a picked port may be taken meanwhile).
constexpr int kStartAttempts = 5;
// How long slapd may take to accept connections.
constexpr auto kReadyWait = std::chrono::seconds(10);

std::string FixtureDir() {
    return MG_SOURCE_DIR "/tests/settings/fixtures/ldap";
}

// True when every thread of `pid` is in the stopped state.
bool AllThreadsStopped(pid_t pid) {
    // Linux keeps one directory per thread here, each with its own "stat" line.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // With an error code the iterator does not throw when the process is gone; the loop then has
    // nothing to visit and the result is false.
    std::error_code error;
    bool any = false;
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // the thread ended
        // The state follows the command name, which is in parentheses.
        const size_t close = line.rfind(')');
        // In "17 (slapd) T 1" the state stands two characters after the parenthesis. The last ')'
        // is searched for because the command name may contain one itself.
        if (close == std::string::npos || close + 2 >= line.size()) return false;
        const char state = line[close + 2];
        // 'T' is stopped by a signal, 't' stopped by a tracer.
        if (state != 'T' && state != 't') return false;
        any = true;
    }
    // Having read no thread at all does not count as stopped.
    return any && !error;
}

// The search goes on behind the inserted text, so a `to` that contains `from` does not loop: "a"
// to "aa" turns "aba" into "aabaa". `from` must not be empty.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Starts a program without waiting for it, its input empty and both outputs appended to the log,
// or dropped when no log is named. The first argument must be a path, since posix_spawn does not
// search PATH. The caller has to reap the returned process.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile) {
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which therefore have to outlive the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* out = logFile.empty() ? "/dev/null" : logFile.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

// Uses fork rather than posix_spawn because the child has to ask for its death signal before it
// becomes the server. A program that cannot be executed is not reported as -1: the child exits
// with 127, which the caller sees as a server that ended.
pid_t SpawnServer(const std::vector<std::string>& args, const std::string& logFile) {
    // Built before the fork, as the child may not allocate memory.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The close-on-exec flag keeps these two descriptors out of the server; the copies dup2 makes
    // on 0, 1 and 2 do not carry it and stay open.
    int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0) {
        if (log >= 0) close(log);
        if (null >= 0) close(null);
        return -1;
    }
    // Taken before the fork so the child can notice a parent that died before the death signal was
    // set up: getppid() then gives another number. Linux ties that signal to the thread that
    // forked, so this thread must live as long as the server is needed.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        if (dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(127);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    close(log);
    close(null);
    return pid;
}

// Polls about every 10 ms until the process ends, `ready` holds or the time is up. After kEnded
// the process is already reaped and its pid must not be used again; after kTimedOut it still runs
// and the caller has to stop it.
ServerWait WaitForServer(pid_t pid, std::chrono::milliseconds wait,
                         const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Asked before `ready`, so a process that has already ended is not reported ready because
        // of a sign it left behind.
        if (waitpid(pid, &status, WNOHANG) == pid) return ServerWait::kEnded;
        if (ready()) return ServerWait::kReady;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ServerWait::kTimedOut;
}

bool CanConnect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

namespace {

// A socket bound to a loopback port the system chooses, not listening, and
// its port; -1 and 0 on failure.
int BindLoopbackPort(uint16_t* port) {
    *port = 0;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    // The port stays 0, which lets the system choose; getsockname then tells which one it took.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        *port = ntohs(a.sin_port);
        return s;
    }
    close(s);
    return -1;
}

}  // namespace

// The socket is closed before the port is used, so another process can take the port in between;
// that is why callers retry. 0 when no port could be bound.
uint16_t PickFreeLoopbackPort() {
    uint16_t port = 0;
    const int s = BindLoopbackPort(&port);
    if (s >= 0) close(s);
    return port;
}

// Keeps the socket open for the object's life, so the port stays occupied. With `listening` false,
// connections to it are refused.
BoundLoopbackPort::BoundLoopbackPort(bool listening) {
    m_socket = BindLoopbackPort(&m_port);
    // A failed listen shows only as port 0; the socket stays open until the destructor closes it.
    if (listening && m_socket >= 0 && listen(m_socket, 8) != 0) m_port = 0;
}

BoundLoopbackPort::~BoundLoopbackPort() {
    if (m_socket >= 0) close(m_socket);
}

// Returns the exit code, 0 to 255, so -1 is free to mean that the program could not be started or
// waited for, or was ended by a signal.
int RunProgram(const std::vector<std::string>& argv, const std::string& logFile) {
    pid_t pid = Spawn(argv, logFile);
    if (pid < 0) return -1;
    int status = 0;
    // A signal may interrupt the wait; only other errors give up.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives "", the same as an empty one; StartOnce treats both as a
// failure.
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

bool MakeTestCertificates(const std::string& dir, const std::string& name,
                          const std::string& ipAddress, TestCertificates* out) {
    std::string base = dir + "/" + name;
    std::string log = base + "-openssl.log";
    TestCertificates c{base + "-ca.crt", base + "-server.crt", base + "-server.key"};
    std::string caKey = base + "-ca.key", csr = base + "-server.csr", ext = base + "-ext.cnf";
    // The address goes into subjectAltName because the server is reached by IP address, not by a
    // host name.
    if (!WriteWholeFile(ext, "subjectAltName=IP:" + ipAddress +
                                 "\nbasicConstraints=CA:FALSE\n"
                                 "keyUsage=digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage=serverAuth\n"))
        return false;
    // The order matters: the first step makes the CA's key and certificate, the second the
    // server's key and signing request, and the third signs that request with the CA.
    const std::vector<std::vector<std::string>> steps = {
        {kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", caKey, "-out", c.caFile, "-days", "2", "-subj",
         "/CN=vmtally test CA " + name},
        {kOpenssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", c.keyFile, "-out", csr, "-subj", "/CN=" + ipAddress},
        {kOpenssl, "x509", "-req", "-in", csr, "-CA", c.caFile, "-CAkey", caKey,
         "-CAcreateserial", "-out", c.certFile, "-days", "2", "-extfile", ext},
    };
    // `*out` is set only after all steps have succeeded; openssl's own messages are in the log.
    for (const auto& step : steps)
        if (RunProgram(step, log) != 0) return false;
    *out = c;
    return true;
}

// Any failed attempt is tried again, with newly picked ports, and m_error keeps the reason of the
// last one.
bool SlapdServer::Start(const SlapdOptions& options) {
    if (m_dir.path().empty()) {
        m_error = "no temporary directory";
        return false;
    }
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (StartOnce(options)) return true;
        if (options.port) break;  // a given port is not replaced
    }
    return false;
}

bool SlapdServer::StartOnce(const SlapdOptions& options) {
    // The old server has to be gone before its database directory is removed below.
    Stop();
    const std::string dir = m_dir.path();
    // Each attempt loads into an empty database, so entries of an earlier one cannot clash with
    // those slapadd adds.
    std::filesystem::remove_all(dir + "/db");
    std::filesystem::create_directories(dir + "/db");
    m_logFile = dir + "/slapd.log";

    // Holds only the directives whose options are set; with none set, the placeholder is replaced
    // by nothing.
    std::string global;
    if (options.sizeLimit > 0) global += "sizelimit " + std::to_string(options.sizeLimit) + "\n";
    if (!options.defaultReferral.empty()) global += "referral " + options.defaultReferral + "\n";
    if (options.tls) {
        global += "TLSCertificateFile " + options.tls->certFile + "\n";
        global += "TLSCertificateKeyFile " + options.tls->keyFile + "\n";
    }
    std::string conf = ReadWholeFile(FixtureDir() + "/slapd.conf.in");
    ReplaceAll(conf, "@FIXTURES@", FixtureDir());
    ReplaceAll(conf, "@DIR@", dir);
    ReplaceAll(conf, "@SUFFIX@", options.suffix);
    ReplaceAll(conf, "@GLOBAL@", global);
    std::string confFile = dir + "/slapd.conf";
    std::string ldif = ReadWholeFile(options.ldifFile);
    for (const auto& r : options.ldifReplacements) ReplaceAll(ldif, r.first, r.second);
    std::string ldifFile = dir + "/data.ldif";
    if (conf.empty() || ldif.empty() || !WriteWholeFile(confFile, conf) ||
        !WriteWholeFile(ldifFile, ldif)) {
        m_error = "cannot write the configuration";
        return false;
    }
    // Loads the data straight into the database files, which has to be finished before slapd opens
    // them.
    if (RunProgram({kSlapadd, "-q", "-f", confFile, "-l", ldifFile}, dir + "/slapadd.log") != 0) {
        m_error = "slapadd failed: " + ReadWholeFile(dir + "/slapadd.log");
        return false;
    }

    // A port given by the caller is used as it is; otherwise each attempt picks another.
    m_port = options.port ? options.port : PickFreeLoopbackPort();
    m_tlsPort = options.tls ? PickFreeLoopbackPort() : 0;
    std::string urls = "ldap://127.0.0.1:" + std::to_string(m_port) + "/";
    if (m_tlsPort) urls += " ldaps://127.0.0.1:" + std::to_string(m_tlsPort) + "/";
    // The log is appended to across starts: this start's lines follow.
    const size_t logStart = Log().size();
    // "-d 256" keeps slapd in the foreground and logs every operation.
    m_pid = SpawnServer({kSlapd, "-f", confFile, "-h", urls, "-d", "256"}, m_logFile);
    if (m_pid < 0) {
        m_error = "cannot start slapd";
        return false;
    }
    // slapd logs "slapd starting" once it holds its ports. A connection alone
    // proves nothing: another test's server may have taken a picked port
    // first, and slapd then ends on its failed bind a moment later.
    auto listening = [&] {
        // Searching from `logStart` skips the same line left by an earlier start. The log is
        // checked first, so no connection is tried before this server has reported itself.
        return Log().find("slapd starting", logStart) != std::string::npos && CanConnect(m_port) &&
               (!m_tlsPort || CanConnect(m_tlsPort));
    };
    switch (WaitForServer(m_pid, kReadyWait, listening)) {
        case ServerWait::kReady:
            return true;
        case ServerWait::kEnded:
            // WaitForServer has reaped the process; keeping the pid would let Stop signal a
            // process that later got the same number.
            m_pid = -1;
            m_error = "slapd ended: " + Log();
            return false;
        case ServerWait::kTimedOut:
            break;
    }
    m_error = "slapd did not start listening";
    Stop();
    return false;
}

// Asks the server to end, waits up to five seconds, then kills it. It returns with m_pid at -1, so
// a second call does nothing.
void SlapdServer::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGCONT);  // a paused server could not act on SIGTERM
    kill(m_pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // 0 means the process is still running; any other result ends the wait.
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
}

void SlapdServer::Pause() {
    if (m_pid <= 0 || kill(m_pid, SIGSTOP) != 0) return;
    // The stop reaches slapd's threads one by one; until the last one has
    // stopped, a thread still running may answer a request.
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    // The wait is bounded: after kReadyWait this returns even if a thread still runs.
    while (!AllThreadsStopped(m_pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void SlapdServer::Resume() {
    if (m_pid > 0) kill(m_pid, SIGCONT);
}

// Starts two servers that refer to each other. The child comes first because the main server's
// data and referral need its port, while the main port is picked even earlier because the child's
// referral may have to name it.
bool TestDirectories::Start(bool tls, bool referralLoop, std::string* error) {
    if (tls && !MakeTestCertificates(certDir.path(), "main", "127.0.0.1", &certs)) {
        *error = "openssl failed";
        return false;
    }
    uint16_t mainPort = PickFreeLoopbackPort();
    SlapdOptions c;
    c.suffix = "dc=b,dc=test";
    c.ldifFile = FixtureDir() + "/child.ldif";
    if (referralLoop) c.defaultReferral = "ldap://127.0.0.1:" + std::to_string(mainPort) + "/";
    if (!child.Start(c)) {
        *error = "child: " + child.Error();
        return false;
    }
    SlapdOptions m;
    m.suffix = "dc=a,dc=test";
    m.ldifFile = FixtureDir() + "/main.ldif";
    // With the child on port 40001, each "@PORT_B@" in the data becomes "40001".
    m.ldifReplacements = {{"@PORT_B@", std::to_string(child.Port())}};
    m.sizeLimit = 3;
    m.defaultReferral = "ldap://127.0.0.1:" + std::to_string(child.Port()) + "/";
    // The child may already refer to this port, so it is passed as fixed; Start then makes a
    // single attempt instead of moving to another port.
    m.port = mainPort;
    m.tls = tls ? &certs : nullptr;
    if (!main.Start(m)) {
        *error = "main: " + main.Error();
        return false;
    }
    return true;
}
