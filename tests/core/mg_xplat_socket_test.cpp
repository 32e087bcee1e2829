// Sockets, the wake-up descriptor and child processes of the platform layer,
// on real loopback sockets and real child programs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/mg_xplat.h"

namespace {

// Drives both ends of loopback connections from a single thread, then checks error mapping,
// address resolution, the wake-up descriptor and child processes. The fixture leaves a
// non-blocking listener whose real port is in address_; Connect completes against its backlog, and
// AcceptReady then takes the connection. Process tests collect every child they start, which
// matters because MgxProcess_ReapChildren counts whatever children have ended.
bool CloseOnExec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}
// O_NONBLOCK is a file status flag, read with F_GETFL, unlike the close-on-exec flag.
bool NonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// A listener on 127.0.0.1 with a port the system picks.
class XplatSocket : public ::testing::Test {
protected:
    void SetUp() override {
        listener_ = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listener_, MGX_INVALID_SOCKET);
        // Has to be set before bind, because that is when the address check takes place.
        ASSERT_EQ(MgxSocket_SetReuseAddr(listener_), 0);
        ASSERT_EQ(MgxSocket_SetNonBlocking(listener_, true), 0);
        // Port 0 asks the system for a free port, so parallel runs do not collide.
        ASSERT_TRUE(MgxSocket_ResolveIPv4("127.0.0.1", 0, &address_));
        ASSERT_EQ(
            MgxSocket_bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
        socklen_t length = sizeof address_;
        // Overwrites address_ with the bound address, port included, which Connect then uses as
        // its target.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length);
        ASSERT_EQ(MgxSocket_listen(listener_, 5), 0);
    }
    // Googletest runs this even after SetUp failed; closing MGX_INVALID_SOCKET then just returns
    // -1.
    void TearDown() override { MgxSocket_close(listener_); }

    // The system completes the handshake through the listen backlog, so this blocking connect
    // returns before anyone calls accept.
    MgxSocket Connect() {
        MgxSocket s = MgxSocket_socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(MgxSocket_connect(s, reinterpret_cast<sockaddr*>(&address_), sizeof address_), 0);
        return s;
    }
    MgxSocket AcceptReady() {
        // The listener is non-blocking, so the test waits up to five seconds for a pending
        // connection instead of racing it.
        pollfd p{listener_, POLLIN, 0};
        EXPECT_EQ(MgxSocket_poll(&p, 1, 5000), 1);
        return MgxSocket_accept(listener_, nullptr, nullptr);
    }

    MgxSocket listener_ = MGX_INVALID_SOCKET;
    sockaddr_in address_{};
};

}  // namespace

TEST_F(XplatSocket, LoopbackPairCarriesBytesBothWays) {
    EXPECT_TRUE(CloseOnExec(listener_));
    // Nothing pending: a non-blocking accept says "would block", which ends
    // the accept loop and is no error.
    EXPECT_EQ(MgxSocket_accept(listener_, nullptr, nullptr), MGX_INVALID_SOCKET);
    EXPECT_TRUE(MgxSocket_IsWouldBlock(MgxSocket_LastError()));
    EXPECT_TRUE(MgxSocket_IsTransientAcceptError(MgxSocket_LastError()));

    MgxSocket client = Connect();
    MgxSocket server = AcceptReady();
    ASSERT_NE(server, MGX_INVALID_SOCKET);
    EXPECT_TRUE(CloseOnExec(server));
    // On Linux accept does not pass O_NONBLOCK on to the new socket, so the layer has to set it.
    EXPECT_TRUE(NonBlocking(server)) << "inherits the listener's mode";
    EXPECT_FALSE(NonBlocking(client));

    EXPECT_EQ(MgxSocket_send(client, "hello", 5, 0), 5);
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(MgxSocket_poll(&p, 1, 5000), 1);
    char buffer[16] = {};
    EXPECT_EQ(MgxSocket_recv(server, buffer, sizeof buffer, 0), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(MgxSocket_recv(server, buffer, sizeof buffer, 0), -1) << "nothing more yet";
    EXPECT_TRUE(MgxSocket_IsWouldBlock(MgxSocket_LastError()));

    EXPECT_EQ(MgxSocket_send(server, "ok", 2, 0), 2);
    // The client is a blocking socket, so this waits for the two bytes and needs no poll first.
    EXPECT_EQ(MgxSocket_recv(client, buffer, sizeof buffer, 0), 2);

    MgxSocket_close(client);
    // p still watches the server for input; the peer's close makes it readable, and the read then
    // returns 0 instead of -1.
    ASSERT_EQ(MgxSocket_poll(&p, 1, 5000), 1);
    EXPECT_EQ(MgxSocket_recv(server, buffer, sizeof buffer, 0), 0) << "orderly close";
    MgxSocket_close(server);
    EXPECT_EQ(MgxSocket_close(MGX_INVALID_SOCKET), -1);
}

TEST_F(XplatSocket, SendToAClosedPeerFailsWithoutSignal) {
    // Even with SIGPIPE at its default (fatal) action, a send to a closed
    // peer only fails.
    struct sigaction previous {
    }, fatal{};
    fatal.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &fatal, &previous);
    MgxSocket client = Connect();
    MgxSocket server = AcceptReady();
    MgxSocket_close(server);
    char chunk[4096] = {};
    ssize_t n = 0;
    // The first sends may still succeed, until the peer's reset arrives, so the loop tries up to
    // 100 times and stops at the first failure.
    for (int i = 0; i < 100 && n >= 0; ++i) n = MgxSocket_send(client, chunk, sizeof chunk, 0);
    EXPECT_EQ(n, -1);
    // Either error is right, depending on whether the reset has already been reported to the
    // socket.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;
    MgxSocket_close(client);
    // Restores the earlier action before the next check, so the SIG_IGN found below comes from
    // MgxSocket_StartupNetworking or was there before.
    sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_TRUE(MgxSocket_StartupNetworking());
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    EXPECT_TRUE(MgxSocket_CleanupNetworking());
}

TEST_F(XplatSocket, PollWatchesManySocketsAtOnce) {
    // poll has no descriptor ceiling; here several clients at once, one ready.
    constexpr int kClients = 8;
    MgxSocket clients[kClients], servers[kClients];
    // Connecting and accepting in turn keeps clients[i] and servers[i] a pair, and the backlog of
    // 5 never has to hold all 8.
    for (int i = 0; i < kClients; ++i) {
        clients[i] = Connect();
        servers[i] = AcceptReady();
    }
    MgxSocket_send(clients[5], "x", 1, 0);
    pollfd fds[kClients];
    for (int i = 0; i < kClients; ++i) fds[i] = {servers[i], POLLIN, 0};
    ASSERT_EQ(MgxSocket_poll(fds, kClients, 5000), 1);
    // Only index 5 was sent a byte, so just that entry may report an event.
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(fds[i].revents != 0, i == 5) << i;
    for (int i = 0; i < kClients; ++i) MgxSocket_close(clients[i]), MgxSocket_close(servers[i]);
}

TEST(XplatSocketErrors, WinsockCodesMapToErrno) {
    struct Case {
        int winsock;
        int error;
    };
    // Known Winsock numbers become their errno counterparts; a number without one passes through
    // unchanged, as 42 does.
    static const Case kCases[] = {
        {10035, EWOULDBLOCK}, {10036, EINPROGRESS}, {10057, ENOTCONN},     {10048, EADDRINUSE},
        {10004, EINTR},       {10054, ECONNRESET},  {10061, ECONNREFUSED}, {42, 42},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(MgxSocket_ErrnoFromWinsock(c.winsock), c.error) << c.winsock;
    // These constants carry errno values, not Winsock numbers, so they compare directly with
    // MgxSocket_LastError.
    EXPECT_EQ(MGX_WSAEWOULDBLOCK, EWOULDBLOCK);
    EXPECT_EQ(MGX_WSAEADDRINUSE, EADDRINUSE);
}

TEST(XplatSocketErrors, TransientAcceptErrors) {
    struct Case {
        int error;
        bool transient;
    };
    // Transient errors concern one connection or a passing shortage, so an accept loop may go on.
    // EBADF, EINVAL and ENOTSOCK point at the listener itself, where retrying would fail forever.
    static const Case kCases[] = {
        {ECONNABORTED, true}, {EINTR, true},   {EPROTO, true},    {EMFILE, true},
        {ENFILE, true},       {ENOBUFS, true}, {ENOMEM, true},    {EAGAIN, true},
        {EBADF, false},       {EINVAL, false}, {ENOTSOCK, false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(MgxSocket_IsTransientAcceptError(c.error), c.transient) << c.error;
}

TEST(XplatSocketAddress, ResolveIPv4) {
    sockaddr_in a{};
    ASSERT_TRUE(MgxSocket_ResolveIPv4("127.0.0.1", 8080, &a));
    // The port goes in as a host-order number and is stored in network order, hence the conversion
    // back.
    EXPECT_EQ(ntohs(a.sin_port), 8080);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7F000001u);
    ASSERT_TRUE(MgxSocket_ResolveIPv4("localhost", 1, &a));
    // Only the top byte is compared, because any 127.x.x.x address is loopback.
    EXPECT_EQ(ntohl(a.sin_addr.s_addr) >> 24, 127u);
    ASSERT_TRUE(MgxSocket_ResolveIPv4("", 2, &a));
    EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_FALSE(MgxSocket_ResolveIPv4("1.2.3.4", 1, nullptr));
}

TEST(XplatWake, SignalsAreCountedAndConsumed) {
    int wake = MgxWake_Create();
    ASSERT_GE(wake, 0);
    EXPECT_TRUE(CloseOnExec(wake));
    EXPECT_EQ(MgxWake_Consume(wake), 0u) << "nothing pending never blocks";
    pollfd p{wake, POLLIN, 0};
    // A timeout of 0 only looks: no signal is pending, so the descriptor is not readable.
    EXPECT_EQ(MgxSocket_poll(&p, 1, 0), 0);
    EXPECT_TRUE(MgxWake_Signal(wake));
    EXPECT_TRUE(MgxWake_Signal(wake));
    EXPECT_EQ(MgxSocket_poll(&p, 1, 5000), 1);
    // Signals add up until they are consumed: two signals give 2, and the count returns to zero,
    // so the next poll finds nothing.
    EXPECT_EQ(MgxWake_Consume(wake), 2u);
    EXPECT_EQ(MgxSocket_poll(&p, 1, 0), 0);
    MgxSocket_close(wake);
}

// ---------------------------------------------------------------------------
// Processes
// ---------------------------------------------------------------------------

TEST(XplatProcess, SpawnWithAnArgumentVectorAndReap) {
    // The argument reaches the program as one word: no shell splits or expands it.
    const char* script = "test \"$1\" = 'a b;$(x)' && exit 3; exit 4";
    // After the -c script, "sh" becomes $0 and the last word becomes $1. The script exits with 3
    // if $1 arrived intact and with 4 otherwise.
    char* argv[] = {const_cast<char*>("sh"),       const_cast<char*>("-c"),
                    const_cast<char*>(script),     const_cast<char*>("sh"),
                    const_cast<char*>("a b;$(x)"), nullptr};
    pid_t pid = 0;
    ASSERT_TRUE(MgxProcess_Spawn("/bin/sh", argv, &pid));
    int status = 0;
    // True waits for the child to end and 1 means it was collected; a later call for the same pid
    // gives -1.
    ASSERT_EQ(MgxProcess_Reap(pid, &status, true), 1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(MgxProcess_Reap(pid, &status, false), -1) << "already reaped";

    char* none[] = {const_cast<char*>("x"), nullptr};
    // A program that cannot be started is reported by Spawn itself, not through the exit status of
    // a child.
    EXPECT_FALSE(MgxProcess_Spawn("/no/such/program", none, &pid));
    EXPECT_FALSE(MgxProcess_Spawn("/bin/true", nullptr, &pid));
}

TEST(XplatProcess, AZombieIsNotAliveAndTheTableReapsIt) {
    char* argv[] = {const_cast<char*>("true"), nullptr};
    pid_t pid = 0;
    ASSERT_TRUE(MgxProcess_Spawn("/bin/true", argv, &pid));
    // Wait for the end without reaping: the child stays a zombie.
    siginfo_t info{};
    // WNOWAIT leaves the child collectable, so the checks below meet a real zombie without any
    // timing risk.
    ASSERT_EQ(waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(kill(pid, 0), 0) << "a zombie still answers kill";
    EXPECT_FALSE(MgxProcess_IsAlive(pid));
    // Collects ended children without being given a pid and returns how many there were, so the
    // second call finds 0.
    EXPECT_EQ(MgxProcess_ReapChildren(), 1);
    EXPECT_EQ(MgxProcess_ReapChildren(), 0);
    EXPECT_FALSE(MgxProcess_IsAlive(pid));

    EXPECT_TRUE(MgxProcess_IsAlive(MgxProcess_GetId()));
    // For an ordinary user, signalling process 1 fails with EPERM, which still proves that it
    // exists.
    EXPECT_TRUE(MgxProcess_IsAlive(1)) << "another user's process is alive too";
    // To kill, 0 and negative numbers mean process groups, so they must be refused before they are
    // taken for a process.
    EXPECT_FALSE(MgxProcess_IsAlive(0));
    EXPECT_FALSE(MgxProcess_IsAlive(-5));
}

TEST(XplatProcess, ExecutablePath) {
    char path[4096];
    ASSERT_TRUE(MgxProcess_GetExecutablePath(path, sizeof path));
    std::string text(path);
    // rfind with position 0 can match only at the start, so this is a prefix test that allows a
    // suffix on the program name.
    EXPECT_EQ(text.substr(text.rfind('/') + 1).rfind("mg_xplat_socket_test", 0), 0u) << text;
    char tiny[4];
    // A path that does not fit is refused, and the buffer is left as an empty string instead of a
    // shortened path.
    EXPECT_FALSE(MgxProcess_GetExecutablePath(tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "");
}
