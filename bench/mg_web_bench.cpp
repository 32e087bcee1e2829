// HTTP load driver for the web server benchmark (scripts/bench_web.sh).
//
// Keeps a fixed number of connections busy against each server named on the
// command line, one server after the other: every connection sends one GET
// with "Connection: close", reads the reply to EOF, checks its status line
// and that the body has the expected length, and starts over. Replies in the
// warm-up are not counted. For each server it prints requests per second,
// the p50 and p99 latency (connect to EOF) and the errors; with two servers
// it prints the ratio of the first one's rate to the second one's.
//
// Each --header line is sent with every request (a signed-in browser's
// Cookie and X-CSRF-TOKEN for a routed JSON request). With --post the
// request is a POST of that form body (the browser's poll); "--length any"
// accepts a 200 of any length, for replies whose figures change.
//
//   mg_web_bench [--connections N] [--threads N] [--warmup S] [--seconds S]
//                [--header 'Name: value']... [--post BODY] --path P
//                --length BYTES|any
//                NAME=HOST:PORT [NAME=HOST:PORT]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// --length any: a reply's length is not checked.
constexpr long long kAnyLength = -2;

struct Target {
    std::string name;
    sockaddr_in address{};
};

struct Options {
    int connections = 64;
    int threads = 4;
    double warmupSeconds = 2;
    double seconds = 10;
    std::string path;
    std::string headers;  // extra header lines, each with its CRLF
    std::string post;     // form body of a POST; empty: GET
    long long length = -1;  // kAnyLength: not checked
    std::vector<Target> targets;
};

struct Result {
    long long replies = 0;
    long long errors = 0;
    std::vector<double> latenciesMs;
};

struct Connection {
    int fd = -1;
    Clock::time_point started;
    std::string reply;
};

bool ParseTarget(const char* text, Target* target) {
    const char* equals = std::strchr(text, '=');
    const char* colon = equals ? std::strrchr(equals, ':') : nullptr;
    if (!equals || !colon) return false;
    target->name.assign(text, equals);
    std::string host(equals + 1, colon);
    target->address.sin_family = AF_INET;
    target->address.sin_port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
    return inet_pton(AF_INET, host.c_str(), &target->address.sin_addr) == 1;
}

// A reply is good when it is a 200 whose body is exactly the expected length
// (any length for kAnyLength) and whose Content-Length, when sent, says the
// same.
bool ReplyIsGood(const std::string& reply, long long length) {
    if (reply.compare(0, 13, "HTTP/1.1 200 ") != 0) return false;
    size_t headerEnd = reply.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return false;
    long long body = static_cast<long long>(reply.size() - headerEnd - 4);
    if (length == kAnyLength) length = body;
    if (body != length) return false;
    size_t field = reply.find("\r\nContent-Length:");
    if (field != std::string::npos && field < headerEnd &&
        std::atoll(reply.c_str() + field + 17) != length)
        return false;
    return true;
}

// One thread's share of the connections, driven through its own epoll set.
class Driver {
public:
    Driver(const Options& options, const Target& target, int connections)
        : m_options(options), m_target(target), m_connections(connections) {
        const bool post = !options.post.empty();
        m_request = std::string(post ? "POST " : "GET ") + options.path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + options.headers;
        if (post)
            m_request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(options.post.size()) + "\r\n";
        m_request += "Connection: close\r\n\r\n" + options.post;
    }

    void Run(Clock::time_point measureFrom, Clock::time_point stopAt) {
        m_epoll = epoll_create1(0);
        // epoll holds pointers to the slots: they never move.
        m_slots.resize(m_connections);
        for (Connection& slot : m_slots) Start(&slot);
        epoll_event events[64];
        while (Clock::now() < stopAt) {
            int ready = epoll_wait(m_epoll, events, 64, m_retry.empty() ? 100 : 1);
            for (int i = 0; i < ready; ++i) {
                auto* slot = static_cast<Connection*>(events[i].data.ptr);
                Advance(slot, events[i].events, measureFrom);
            }
            std::vector<Connection*> retry;
            retry.swap(m_retry);
            for (Connection* slot : retry) Start(slot);
        }
        for (Connection& slot : m_slots)
            if (slot.fd >= 0) close(slot.fd);
        close(m_epoll);
    }

    Result& result() { return m_result; }

private:
    void Start(Connection* slot) {
        slot->reply.clear();
        slot->started = Clock::now();
        slot->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(slot->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int rc = connect(slot->fd, reinterpret_cast<const sockaddr*>(&m_target.address),
                         sizeof m_target.address);
        if (rc != 0 && errno != EINPROGRESS) {
            ++m_result.errors;
            close(slot->fd);
            slot->fd = -1;
            // Tried again after the next wait: a refused connect must not
            // spin here.
            m_retry.push_back(slot);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT;
        event.data.ptr = slot;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, slot->fd, &event);
    }

    void Advance(Connection* slot, uint32_t events, Clock::time_point measureFrom) {
        if (events & EPOLLOUT) {
            int error = 0;
            socklen_t size = sizeof error;
            getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0 || send(slot->fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) !=
                                  static_cast<ssize_t>(m_request.size())) {
                Finish(slot, false, measureFrom);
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
            ssize_t got = recv(slot->fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                slot->reply.append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) Finish(slot, ReplyIsGood(slot->reply, m_options.length), measureFrom);
            else if (errno != EAGAIN && errno != EINTR) Finish(slot, false, measureFrom);
            return;
        }
    }

    void Finish(Connection* slot, bool good, Clock::time_point measureFrom) {
        Clock::time_point now = Clock::now();
        close(slot->fd);
        slot->fd = -1;
        if (now >= measureFrom) {
            if (good) {
                ++m_result.replies;
                m_result.latenciesMs.push_back(
                    std::chrono::duration<double, std::milli>(now - slot->started).count());
            } else {
                ++m_result.errors;
            }
        }
        Start(slot);
    }

    const Options& m_options;
    const Target& m_target;
    int m_connections;
    std::string m_request;
    int m_epoll = -1;
    std::vector<Connection> m_slots;
    std::vector<Connection*> m_retry;
    Result m_result;
};

Result Measure(const Options& options, const Target& target) {
    std::vector<Driver> drivers;
    drivers.reserve(options.threads);
    for (int i = 0; i < options.threads; ++i) {
        int share = options.connections / options.threads + (i < options.connections % options.threads);
        drivers.emplace_back(options, target, share);
    }
    auto start = Clock::now();
    auto measureFrom = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(options.warmupSeconds));
    auto stopAt = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> threads;
    for (Driver& driver : drivers)
        threads.emplace_back([&driver, measureFrom, stopAt] { driver.Run(measureFrom, stopAt); });
    for (std::thread& thread : threads) thread.join();

    Result total;
    for (Driver& driver : drivers) {
        total.replies += driver.result().replies;
        total.errors += driver.result().errors;
        auto& part = driver.result().latenciesMs;
        total.latenciesMs.insert(total.latenciesMs.end(), part.begin(), part.end());
    }
    std::sort(total.latenciesMs.begin(), total.latenciesMs.end());
    return total;
}

double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * sorted.size()))];
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--connections" && hasValue) options->connections = std::atoi(argv[++i]);
        else if (arg == "--threads" && hasValue) options->threads = std::atoi(argv[++i]);
        else if (arg == "--warmup" && hasValue) options->warmupSeconds = std::atof(argv[++i]);
        else if (arg == "--seconds" && hasValue) options->seconds = std::atof(argv[++i]);
        else if (arg == "--path" && hasValue) options->path = argv[++i];
        else if (arg == "--length" && hasValue) {
            ++i;
            options->length = strcmp(argv[i], "any") == 0 ? kAnyLength : std::atoll(argv[i]);
        }
        else if (arg == "--post" && hasValue) options->post = argv[++i];
        else if (arg == "--header" && hasValue) options->headers += std::string(argv[++i]) + "\r\n";
        else {
            Target target;
            if (!ParseTarget(argv[i], &target)) return false;
            options->targets.push_back(target);
        }
    }
    return !options->path.empty() && (options->length >= 0 || options->length == kAnyLength) && !options->targets.empty() &&
           options->connections > 0 && options->threads > 0 &&
           options->threads <= options->connections && options->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: %s [--connections N] [--threads N] [--warmup S] [--seconds S] "
                     "[--header 'Name: value']... [--post BODY] --path P --length BYTES|any "
                     "NAME=HOST:PORT [NAME=HOST:PORT]\n",
                     argv[0]);
        return 2;
    }
    const std::string length =
        options.length == kAnyLength ? "any length" : std::to_string(options.length) + " bytes";
    std::printf("%s %s (%s), %d connections, Connection: close, %.0f s after %.0f s warm-up\n",
                options.post.empty() ? "GET" : "POST", options.path.c_str(), length.c_str(),
                options.connections, options.seconds, options.warmupSeconds);
    std::vector<double> rates;
    long long errors = 0;
    for (const Target& target : options.targets) {
        Result result = Measure(options, target);
        double rate = static_cast<double>(result.replies) / options.seconds;
        rates.push_back(rate);
        errors += result.errors;
        std::printf("%-10s %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  errors %lld\n",
                    target.name.c_str(), rate, Percentile(result.latenciesMs, 0.50),
                    Percentile(result.latenciesMs, 0.99), result.errors);
        std::fflush(stdout);
    }
    if (rates.size() == 2 && rates[1] > 0)
        std::printf("ratio %s/%s: %.2f\n", options.targets[0].name.c_str(),
                    options.targets[1].name.c_str(), rates[0] / rates[1]);
    return errors == 0 ? 0 : 1;
}
