// Platform layer: sockets, the wake-up descriptor and child processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/mg_xplat.h"

// Wraps the Linux calls for sockets, an eventfd used to wake a poller, and child processes behind
// one set of functions. Most socket functions are thin and leave the reason of a failure in errno,
// where MgxSocket_LastError reads it. Descriptors opened here are close-on-exec from the start.
// Spawned children go into a list guarded by a mutex; reaping takes them out again, so one sweep
// can collect those that have ended.
extern char** environ;

// ---------------------------------------------------------------------------
// Errors and start-up
// ---------------------------------------------------------------------------

int MgxSocket_ErrnoFromWinsock(int winsockCode) {
    struct Map {
        int winsock;
        int error;
    };
    static const Map kMap[] = {
        {10004, EINTR},        {10035, EWOULDBLOCK},  {10036, EINPROGRESS},   {10037, EALREADY},
        {10038, ENOTSOCK},     {10048, EADDRINUSE},   {10049, EADDRNOTAVAIL}, {10050, ENETDOWN},
        {10051, ENETUNREACH},  {10053, ECONNABORTED}, {10054, ECONNRESET},    {10055, ENOBUFS},
        {10056, EISCONN},      {10057, ENOTCONN},     {10060, ETIMEDOUT},     {10061, ECONNREFUSED},
        {10065, EHOSTUNREACH},
    };
    for (const Map& m : kMap)
        if (m.winsock == winsockCode) return m.error;
    // Codes outside the table come back unchanged, so a value that is already an errno passes
    // through.
    return winsockCode;
}

bool MgxSocket_IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

bool MgxSocket_IsTransientAcceptError(int error) {
    switch (error) {
        case ECONNABORTED:
        case EINTR:
        case EPROTO:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            // EAGAIN and EWOULDBLOCK are the same number on Linux; as two case labels they would
            // not compile, so the helper tests them.
            return MgxSocket_IsWouldBlock(error);
    }
}

bool MgxSocket_StartupNetworking() {
    // A peer that closes early must give EPIPE, not end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The disposition holds for the whole process, so writes to pipes are covered too, not only
    // sockets.
    return sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool MgxSocket_CleanupNetworking() {
    return true;
}

// ---------------------------------------------------------------------------
// Socket calls
// ---------------------------------------------------------------------------

MgxSocket MgxSocket_socket(int domain, int type, int protocol) {
    // The flag goes in with the creating call: a later fcntl would leave a moment in which a child
    // started by another thread inherits the socket.
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int MgxSocket_connect(MgxSocket s, const struct sockaddr* address, socklen_t length) {
    // Not repeated after EINTR: the attempt goes on in the background and a second call would
    // report EALREADY.
    return connect(s, address, length);
}

int MgxSocket_bind(MgxSocket s, const struct sockaddr* address, socklen_t length) {
    return bind(s, address, length);
}

int MgxSocket_listen(MgxSocket s, int backlog) {
    return listen(s, backlog);
}

namespace {
std::atomic<int> g_acceptFault{0};
}  // namespace

void MgxSocket_FailNextAcceptForTest(int error) { g_acceptFault.store(error); }

MgxSocket MgxSocket_accept(MgxSocket s, struct sockaddr* address, socklen_t* length) {
    // The exchange takes the fault and clears it in one step, so exactly one accept fails, on
    // whichever thread comes first, before the socket is touched.
    if (int fault = g_acceptFault.exchange(0)) {
        errno = fault;
        return MGX_INVALID_SOCKET;
    }
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) return MGX_INVALID_SOCKET;
    // Linux does not pass the listener's non-blocking mode on: set it here.
    int extra = SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    return accept4(s, address, length, extra);
}

ssize_t MgxSocket_send(MgxSocket s, const void* data, size_t length, int flags) {
    ssize_t n;
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even if MgxSocket_StartupNetworking
    // has not run. Only an interrupted call is repeated; a short count goes back to the caller,
    // who sends the rest.
    do n = send(s, data, length, flags | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t MgxSocket_recv(MgxSocket s, void* data, size_t length, int flags) {
    ssize_t n;
    do n = recv(s, data, length, flags);
    while (n < 0 && errno == EINTR);
    return n;
}

int MgxSocket_poll(struct pollfd* fds, size_t count, int timeoutMs) {
    // EINTR is passed on, since restarting with the full timeout would stretch the wait.
    return poll(fds, nfds_t(count), timeoutMs);
}

int MgxSocket_close(MgxSocket s) {
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    // No retry on EINTR: Linux has already released the descriptor, and its number may by then
    // belong to another thread's file.
    return close(s);
}

int MgxSocket_SetNonBlocking(MgxSocket s, bool nonBlocking) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0) return -1;
    // Changes just the one bit, so other status flags such as O_APPEND survive.
    flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) < 0 ? -1 : 0;
}

int MgxSocket_SetReuseAddr(MgxSocket s) {
    int on = 1;
    // Has to be set before bind to let a port with connections in TIME_WAIT be bound again.
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int MgxSocket_LastError() {
    return errno;
}

bool MgxSocket_ResolveIPv4(const char* host, uint16_t port, struct sockaddr_in* address) {
    if (!address) return false;
    memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    if (!host || !*host) {
        address->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    // A dotted address is settled here without a lookup; other names go to getaddrinfo, which may
    // block on the network.
    if (inet_pton(AF_INET, host, &address->sin_addr) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || !result) return false;
    // Takes the first result only, and copies it out before the list is freed. The port was set
    // above and stays.
    address->sin_addr = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    freeaddrinfo(result);
    return true;
}

// ---------------------------------------------------------------------------
// Wake-up descriptor
// ---------------------------------------------------------------------------

int MgxWake_Create() {
    // Non-blocking, so that reading a counter of zero returns at once instead of hanging the
    // poller.
    return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

bool MgxWake_Signal(int wakeFd) {
    uint64_t one = 1;
    ssize_t n;
    do n = write(wakeFd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
    // A full counter still wakes the poller: nothing is lost.
    return n == sizeof one || (n < 0 && errno == EAGAIN);
}

uint64_t MgxWake_Consume(int wakeFd) {
    uint64_t value = 0;
    ssize_t n;
    do n = read(wakeFd, &value, sizeof value);
    while (n < 0 && errno == EINTR);
    // One read returns the sum and resets the counter: three signals since the last read give 3,
    // and the next read gives 0.
    return n == sizeof value ? value : 0;
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

namespace {

std::mutex g_childrenMutex;
std::vector<pid_t>& Children() {
    // Built on first use, so it also works when called during the start-up of other static
    // objects.
    static std::vector<pid_t> children;
    return children;
}

void ForgetChild(pid_t pid) {
    std::lock_guard<std::mutex> guard(g_childrenMutex);
    auto& children = Children();
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
}

}  // namespace

bool MgxProcess_Spawn(const char* path, char* const argv[], pid_t* pid) {
    return MgxProcess_SpawnWith(path, argv, environ, -1, pid);
}

bool MgxProcess_SpawnWith(const char* path, char* const argv[], char* const envp[], int outputFd,
                          pid_t* pid) {
    if (!path || !argv || !argv[0] || !envp) {
        errno = EINVAL;
        return false;
    }
    pid_t child = 0;
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    // Close-on-exec is the rule, but a descriptor some library opened
    // without it must not reach a child either.
    if (outputFd >= 0) {
        // The copies must be made before the close step. With outputFd 7, 7 is copied to 1 and 2,
        // then everything from 3 up is closed, 7 included.
        rc = posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
        if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, outputFd, STDERR_FILENO);
    }
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0) rc = posix_spawn(&child, path, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // The posix_spawn family returns its error code rather than setting errno, so it is copied
        // there for the caller.
        errno = rc;
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(g_childrenMutex);
        Children().push_back(child);
    }
    if (pid) *pid = child;
    return true;
}

// Returns 1 when the child was collected, 0 when it still runs (only without wait), -1 on error.
// exitStatus gets the raw wait status: exit code 3 arrives as 768 and needs WEXITSTATUS.
int MgxProcess_Reap(pid_t pid, int* exitStatus, bool wait) {
    int status = 0;
    pid_t rc;
    do rc = waitpid(pid, &status, wait ? 0 : WNOHANG);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return 0;
    if (rc < 0) {
        // No such child is left to wait for, so keeping the entry would make each later sweep try
        // it again.
        if (errno == ECHILD) ForgetChild(pid);
        return -1;
    }
    ForgetChild(pid);
    if (exitStatus) *exitStatus = status;
    return 1;
}

int MgxProcess_ReapChildren() {
    std::vector<pid_t> snapshot;
    {
        std::lock_guard<std::mutex> guard(g_childrenMutex);
        // Works on a copy because MgxProcess_Reap locks the same non-recursive mutex through
        // ForgetChild and erases from the list. Waiting by pid leaves children started elsewhere
        // to their owners.
        snapshot = Children();
    }
    int reaped = 0;
    for (pid_t pid : snapshot)
        if (MgxProcess_Reap(pid, nullptr, false) == 1) ++reaped;
    return reaped;
}

bool MgxProcess_IsAlive(pid_t pid) {
    // Zero and negative values address process groups in kill().
    if (pid <= 0) return false;
    // Signal 0 only checks; EPERM means the process exists but belongs to someone else.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie still answers kill(): read its state from /proc.
    char path[64];
    MgxString_Snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = fopen(path, "re");
    if (!f) return true;
    char buffer[512];
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    buffer[n] = '\0';
    // "pid (name) S ...": the name may hold ") ", so take the last one.
    const char* close = strrchr(buffer, ')');
    if (!close || close[1] != ' ') return true;
    // For "12 (a) b) S 1" the last parenthesis is followed by a space and then S, so the process
    // counts as alive.
    return close[2] != 'Z' && close[2] != 'X';
}

pid_t MgxProcess_GetId() {
    return getpid();
}

bool MgxProcess_GetExecutablePath(char* buffer, size_t size) {
    if (!buffer || size == 0) return false;
    ssize_t n = readlink("/proc/self/exe", buffer, size);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer is refused:
    // size 16 holds at most 15 characters.
    if (n <= 0 || size_t(n) >= size) {
        buffer[0] = '\0';
        return false;
    }
    buffer[n] = '\0';
    return true;
}
