// HTTP load for the benchmarks that time a whole server over loopback
// (mg_web_bench, mg_poll_bench). Every client sends one request per
// connection ("Connection: close"), reads the reply to EOF, checks it and
// starts its next request: at once (back to back) or at its next period
// (paced). A few threads share the clients, each with its own epoll set.
// A request's latency runs from its connect to the reply's EOF.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench_http {

using Clock = std::chrono::steady_clock;

// "HOST:PORT" (an IPv4 address) into `address`.
inline bool ParseAddress(const std::string& hostPort, sockaddr_in* address) {
    const size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos) return false;
    *address = sockaddr_in{};
    address->sin_family = AF_INET;
    address->sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    return inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address->sin_addr) == 1;
}

// A GET of `path`, or a form POST when `post` is not empty; `headers` are
// extra header lines, each ending in CRLF.
inline std::string RequestText(const std::string& path, const std::string& headers,
                               const std::string& post) {
    std::string request = std::string(post.empty() ? "GET " : "POST ") + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers;
    if (!post.empty())
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(post.size()) + "\r\n";
    return request + "Connection: close\r\n\r\n" + post;
}

// The body of a whole 200 reply: one whose Content-Length, when sent, is the
// length of the body read to EOF. False for any other reply.
inline bool OkBody(const std::string& reply, std::string_view* body) {
    if (reply.compare(0, 13, "HTTP/1.1 200 ") != 0) return false;
    const size_t headerEnd = reply.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return false;
    const std::string_view rest = std::string_view(reply).substr(headerEnd + 4);
    const size_t field = reply.find("\r\nContent-Length:");
    if (field != std::string::npos && field < headerEnd &&
        std::atoll(reply.c_str() + field + 17) != static_cast<long long>(rest.size()))
        return false;
    *body = rest;
    return true;
}
// The body would view a temporary.
bool OkBody(std::string&& reply, std::string_view* body) = delete;

// One exchange, waited for: the whole reply, or "" when the server cannot
// be reached or does not finish within timeoutMs. For set-up requests
// (logins, a first look at a reply), not for timing.
inline std::string Exchange(const sockaddr_in& target, const std::string& request, int timeoutMs) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string reply;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        ssize_t got;
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(got));
        if (got < 0) reply.clear();
    }
    close(fd);
    return reply;
}

// One client of the load: what it sends and how its replies are judged.
struct LoadClient {
    std::string request;
    std::function<bool(const std::string& reply)> isGood;
    // Zero: the next request starts as a reply ends. Else one request
    // starts every period, the first `offset` after the load starts (a
    // late reply delays the next start, never bunches later ones).
    Clock::duration period{};
    Clock::duration offset{};
};

struct LoadResult {
    long long replies = 0;
    long long errors = 0;
    std::vector<double> latenciesMs;  // of the good replies, sorted by Wait()
    std::string firstBadReply;        // what the first counted error received

    double PercentileMs(double fraction) const {
        if (latenciesMs.empty()) return 0;
        return latenciesMs[std::min(latenciesMs.size() - 1, static_cast<size_t>(fraction * latenciesMs.size()))];
    }
    double MaxMs() const { return latenciesMs.empty() ? 0 : latenciesMs.back(); }
};

// One thread's share of the clients, driven through its own epoll set.
class LoadThread {
public:
    LoadThread(const sockaddr_in& target, std::vector<const LoadClient*> clients)
        : m_target(target), m_slots(clients.size()) {
        for (size_t i = 0; i < clients.size(); ++i) m_slots[i].client = clients[i];
    }

    void Run(Clock::time_point begin, Clock::time_point measureFrom, Clock::time_point stopAt) {
        m_measureFrom = measureFrom;
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        // epoll holds pointers to the slots: they never move.
        for (Slot& slot : m_slots) slot.due = begin + slot.client->offset;
        epoll_event events[64];
        for (Clock::time_point now = Clock::now(); now < stopAt; now = Clock::now()) {
            Clock::time_point wake = stopAt;
            for (Slot& slot : m_slots) {
                if (slot.fd >= 0) continue;
                if (slot.due <= now) Start(&slot);
                if (slot.fd < 0) wake = std::min(wake, slot.due);
            }
            // Rounded up: a wait never ends before the next start is due.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
            const int ready = epoll_wait(m_epoll, events, 64, static_cast<int>(std::clamp<long long>(wait, 0, 100)));
            for (int i = 0; i < ready; ++i) Advance(static_cast<Slot*>(events[i].data.ptr), events[i].events);
        }
        for (Slot& slot : m_slots)
            if (slot.fd >= 0) close(slot.fd);
        close(m_epoll);
    }

    LoadResult& result() { return m_result; }

private:
    struct Slot {
        const LoadClient* client = nullptr;
        int fd = -1;
        Clock::time_point due;      // when the next request is to start
        Clock::time_point started;  // the connect of the one in flight
        std::string reply;
    };

    void Start(Slot* slot) {
        slot->reply.clear();
        slot->started = Clock::now();
        slot->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(slot->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int rc = connect(slot->fd, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target);
        if (rc != 0 && errno != EINPROGRESS) {
            ++m_result.errors;
            close(slot->fd);
            slot->fd = -1;
            // Tried again a little later: a refused connect must not spin.
            slot->due = slot->started + std::chrono::milliseconds(1);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.ptr = slot;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, slot->fd, &event);
    }

    void Advance(Slot* slot, uint32_t events) {
        const std::string& request = slot->client->request;
        if (events & EPOLLOUT) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0 ||
                send(slot->fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                Finish(slot, false);
                return;
            }
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = slot;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, slot->fd, &event);
            return;
        }
        char buffer[16384];
        for (;;) {
            const ssize_t got = recv(slot->fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                slot->reply.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) Finish(slot, slot->client->isGood(slot->reply));
            else if (errno != EAGAIN && errno != EINTR) Finish(slot, false);
            return;
        }
    }

    void Finish(Slot* slot, bool good) {
        const Clock::time_point now = Clock::now();
        close(slot->fd);
        slot->fd = -1;
        if (now >= m_measureFrom) {
            if (good) {
                ++m_result.replies;
                m_result.latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - slot->started).count());
            } else {
                if (m_result.errors == 0) m_result.firstBadReply = slot->reply;
                ++m_result.errors;
            }
        }
        const Clock::duration period = slot->client->period;
        slot->due = period == Clock::duration::zero() ? now : std::max(slot->due + period, now);
        if (slot->due <= now) Start(slot);
    }

    const sockaddr_in m_target;
    std::vector<Slot> m_slots;
    Clock::time_point m_measureFrom;
    int m_epoll = -1;
    LoadResult m_result;
};

// The clients spread over `threads` threads. Replies that end before
// measureFrom (the warm-up) are not counted; no request starts after
// stopAt, and the ones still in flight then are dropped.
class HttpLoad {
public:
    HttpLoad(const sockaddr_in& target, const std::vector<LoadClient>& clients, int threads) {
        std::vector<std::vector<const LoadClient*>> shares(static_cast<size_t>(std::max(1, threads)));
        for (size_t i = 0; i < clients.size(); ++i) shares[i % shares.size()].push_back(&clients[i]);
        m_threads.reserve(shares.size());
        for (auto& share : shares) m_threads.emplace_back(target, std::move(share));
    }

    void Start(Clock::time_point measureFrom, Clock::time_point stopAt) {
        const Clock::time_point begin = Clock::now();
        for (LoadThread& thread : m_threads)
            m_running.emplace_back([&thread, begin, measureFrom, stopAt] { thread.Run(begin, measureFrom, stopAt); });
    }

    LoadResult Wait() {
        for (std::thread& thread : m_running) thread.join();
        m_running.clear();
        LoadResult total;
        for (LoadThread& thread : m_threads) {
            LoadResult& part = thread.result();
            total.replies += part.replies;
            if (total.errors == 0) total.firstBadReply = part.firstBadReply;
            total.errors += part.errors;
            total.latenciesMs.insert(total.latenciesMs.end(), part.latenciesMs.begin(), part.latenciesMs.end());
        }
        std::sort(total.latenciesMs.begin(), total.latenciesMs.end());
        return total;
    }

private:
    std::vector<LoadThread> m_threads;
    std::vector<std::thread> m_running;
};

// Runs the load for warmup + seconds and returns what the measured part saw.
inline LoadResult RunLoad(const sockaddr_in& target, const std::vector<LoadClient>& clients, int threads,
                          double warmupSeconds, double seconds) {
    HttpLoad load(target, clients, threads);
    const auto measureFrom = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(warmupSeconds));
    load.Start(measureFrom, measureFrom + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds)));
    return load.Wait();
}

}  // namespace bench_http
