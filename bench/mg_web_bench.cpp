// HTTP load driver for the web server benchmark (scripts/bench_web.sh).
//
// Keeps a fixed number of connections busy against each server named on the
// command line, one server after the other: every connection sends one GET
// with "Connection: close", reads the reply to EOF, checks its status line
// and that the body has the expected length, and starts over. Replies in the
// warm-up are not counted. For each server it prints requests per second,
// the p50 and p99 latency (connect to EOF) and the errors; with two servers
// it prints the ratio of the first one's rate to the second one's. The
// connections are back-to-back clients of bench_http_load.h.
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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_http_load.h"

namespace {

using bench_http::LoadClient;
using bench_http::LoadResult;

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

bool ParseTarget(const char* text, Target* target) {
    const char* equals = std::strchr(text, '=');
    if (!equals) return false;
    target->name.assign(text, equals);
    return bench_http::ParseAddress(equals + 1, &target->address);
}

// A reply is good when it is a whole 200 whose body is exactly the expected
// length (any length for kAnyLength).
bool ReplyIsGood(const std::string& reply, long long length) {
    std::string_view body;
    return bench_http::OkBody(reply, &body) &&
           (length == kAnyLength || static_cast<long long>(body.size()) == length);
}

LoadResult Measure(const Options& options, const Target& target) {
    LoadClient client;
    client.request = bench_http::RequestText(options.path, options.headers, options.post);
    const long long length = options.length;
    client.isGood = [length](const std::string& reply) { return ReplyIsGood(reply, length); };
    const std::vector<LoadClient> clients(static_cast<size_t>(options.connections), client);
    return bench_http::RunLoad(target.address, clients, options.threads, options.warmupSeconds,
                               options.seconds);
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
        LoadResult result = Measure(options, target);
        double rate = static_cast<double>(result.replies) / options.seconds;
        rates.push_back(rate);
        errors += result.errors;
        std::printf("%-10s %10.0f req/s  p50 %7.3f ms  p99 %7.3f ms  errors %lld\n",
                    target.name.c_str(), rate, result.PercentileMs(0.50), result.PercentileMs(0.99),
                    result.errors);
        std::fflush(stdout);
    }
    if (rates.size() == 2 && rates[1] > 0)
        std::printf("ratio %s/%s: %.2f\n", options.targets[0].name.c_str(),
                    options.targets[1].name.c_str(), rates[0] / rates[1]);
    return errors == 0 ? 0 : 1;
}
