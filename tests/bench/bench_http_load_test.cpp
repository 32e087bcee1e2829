// The HTTP load of the server benchmarks: how replies are judged, and
// paced and failing clients against a loopback server of the test's own.
#include "bench_http_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace {

using bench_http::Clock;
using bench_http::LoadClient;
using bench_http::LoadResult;

TEST(BenchHttpLoad, OkBodyTakesOnlyWhole200Replies) {
    struct Case {
        const char* reply;
        bool ok;
        const char* body;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, "{}"},
        {"HTTP/1.1 200 OK\r\n\r\nread to EOF", true, "read to EOF"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{}", false, ""},  // cut short
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", false, ""},        // no header end
        {"HTTP/1.1 401 Authentication Required\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"HTTP/1.0 200 OK\r\n\r\n{}", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        const std::string reply = c.reply;
        std::string_view body;
        EXPECT_EQ(bench_http::OkBody(reply, &body), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(body, c.body) << c.reply;
        }
    }
}

// Answers every request with `reply` and closes, one connection at a time,
// and keeps what each request brought.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string reply) : m_reply(std::move(reply)) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(m_listen, 64) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&m_address), &size) != 0)
            ADD_FAILURE() << "no loopback listener";
        m_thread = std::thread([this] { Serve(); });
    }
    ~LoopbackServer() {
        // Wakes the accept with an error: the thread ends.
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }

    const sockaddr_in& address() const { return m_address; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_requests;
    }

private:
    void Serve() {
        for (;;) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            timeval limit{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::string request;
            char buffer[4096];
            ssize_t got;
            while (!Whole(request) && (got = recv(fd, buffer, sizeof buffer, 0)) > 0)
                request.append(buffer, static_cast<size_t>(got));
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_requests.push_back(request);
            }
            send(fd, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }

    // The header and as much body as its Content-Length says.
    static bool Whole(const std::string& request) {
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) return false;
        const size_t field = request.find("Content-Length: ");
        const size_t length = field < end ? std::strtoul(request.c_str() + field + 16, nullptr, 10) : 0;
        return request.size() >= end + 4 + length;
    }

    std::string m_reply;
    int m_listen = -1;
    sockaddr_in m_address{};
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_requests;
};

LoadClient Client(const std::string& request, Clock::duration period) {
    LoadClient client;
    client.request = request;
    client.isGood = [](const std::string& reply) {
        std::string_view body;
        return bench_http::OkBody(reply, &body) && body == "{}";
    };
    client.period = period;
    return client;
}

// Paced clients send whole requests, never more than one a period each,
// and every good reply is counted with its latency.
TEST(BenchHttpLoad, PacedClientsKeepTheirPeriod) {
    LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    const std::string request =
        bench_http::RequestText("/getpolldata", "Cookie: sessionid=abc\r\n", "doAuth=1&systemOverview=1");
    constexpr auto kPeriod = std::chrono::milliseconds(100);
    std::vector<LoadClient> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(Client(request, kPeriod));
        clients.back().offset = kPeriod * i / 3;
    }
    const LoadResult result = bench_http::RunLoad(server.address(), clients, 2, 0, 1.5);
    EXPECT_EQ(result.errors, 0) << result.firstBadReply;
    EXPECT_GE(result.replies, 1);
    // At most one start a period per client, the first at its offset.
    EXPECT_LE(result.replies, 3 * (1500 / 100 + 1));
    EXPECT_EQ(result.latenciesMs.size(), static_cast<size_t>(result.replies));
    EXPECT_TRUE(std::is_sorted(result.latenciesMs.begin(), result.latenciesMs.end()));
    const std::vector<std::string> seen = server.Requests();
    ASSERT_FALSE(seen.empty());
    // A connection the end of the run closed before it sent brought nothing.
    for (const std::string& got : seen)
        if (!got.empty()) {
            EXPECT_EQ(got, request);
        }
    EXPECT_NE(request.find("POST /getpolldata HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(request.find("Content-Length: 25\r\nConnection: close\r\n\r\ndoAuth=1&systemOverview=1"),
              std::string::npos);
}

// A reply the client does not take is an error, and the first one is kept
// to be shown; none of them counts as a reply.
TEST(BenchHttpLoad, RefusedRepliesAreErrors) {
    LoopbackServer server("HTTP/1.1 401 Authentication Required\r\nConnection: close\r\n\r\n");
    const std::vector<LoadClient> clients(2, Client(bench_http::RequestText("/getpolldata", "", "a=1"), {}));
    const LoadResult result = bench_http::RunLoad(server.address(), clients, 1, 0, 1);
    EXPECT_EQ(result.replies, 0);
    EXPECT_GE(result.errors, 1);
    EXPECT_EQ(result.firstBadReply.rfind("HTTP/1.1 401 ", 0), 0u) << result.firstBadReply;
}

}  // namespace
