// A generator of realistic proxy access logs for the ingestion benchmarks:
// W3C extended text with the 25 columns a proxy appliance writes, hosts,
// users and clients drawn from Zipf distributions (a few are very common, a
// long tail is rare), quoted user agents, search-engine requests with query
// terms, a mix of statuses (some 407 authentication challenges), cache hits
// and denials. Entry times advance by a fixed number of lines per second,
// so a given line count spans a known number of hours.
//
// Deterministic: the same options give the same text on every machine (own
// PRNG, no std distributions). Header-only so every benchmark program can
// use it; not thread-safe (one generator per thread).
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

struct LogGeneratorOptions {
    uint64_t seed = 1;
    int64_t startTime = 1714564800;  // 2024-05-01 12:00:00 UTC
    uint32_t linesPerSecond = 100;   // 360000 lines per hour
    uint32_t hosts = 50000;
    uint32_t users = 5000;
    uint32_t clients = 10000;
    double hostSkew = 1.1;  // Zipf exponents
    double userSkew = 0.9;
    double clientSkew = 0.9;
    bool crlf = false;
};

class LogGenerator {
public:
    // The 25 columns, in the order of every line.
    static constexpr const char* kFields =
        "date time time-taken c-ip cs-username cs-auth-group s-ip sc-status s-action sc-bytes "
        "cs-bytes cs-method cs-uri-scheme cs-host cs-uri-port cs-uri-path cs-uri-query "
        "cs-uri-extension sc-filter-result cs-categories rs(Content-Type) cs(Referer) "
        "cs(User-Agent) x-exception-id x-virus-id";
    static constexpr int kColumns = 25;

    explicit LogGenerator(const LogGeneratorOptions& options = LogGeneratorOptions())
        : m_options(options),
          m_state(options.seed * 0x9E3779B97F4A7C15ull + 1),
          m_hosts(options.hosts, options.hostSkew),
          m_users(options.users, options.userSkew),
          m_clients(options.clients, options.clientSkew),
          m_agents(uint32_t(std::size(kAgents)), 1.2) {}

    // The comment lines a file starts with, "#Fields: " last.
    std::string Header() const {
        const char* eol = m_options.crlf ? "\r\n" : "\n";
        return std::string("#Software: proxy appliance access log") + eol + "#Version: 1.0" + eol +
               "#Fields: " + kFields + eol;
    }

    // Appends one data line.
    void AppendLine(std::string& out) {
        const int64_t time = m_options.startTime + int64_t(m_lines / m_options.linesPerSecond);
        ++m_lines;
        struct tm utc;
        const time_t t = time_t(time);
        gmtime_r(&t, &utc);
        const uint32_t host = m_hosts.Next(*this);
        const uint32_t user = m_users.Next(*this);
        const uint32_t client = m_clients.Next(*this);
        const Site& site = SiteOf(host);
        const uint32_t roll = uint32_t(Next() % 1000);
        // 1% authentication challenges, 2% denials, 1% upstream failures,
        // a third of the rest cache hits.
        const bool challenge = roll < 10;
        const bool denied = roll >= 10 && roll < 30;
        const bool failed = roll >= 30 && roll < 40;
        const bool hit = roll >= 40 && roll % 3 == 0;
        const int status = challenge        ? 407
                           : denied         ? 403
                           : failed         ? 503
                           : roll % 10 == 1 ? 304
                                            : 200;
        const char* action = challenge || denied ? "TCP_DENIED"
                             : failed            ? "TCP_ERR_MISS"
                             : hit               ? "TCP_HIT"
                                                 : "TCP_MISS";
        const uint64_t bytes = challenge || denied ? 300 + Next() % 500 : 200 + Next() % 80000;
        const bool tunnel = std::string(site.scheme) == "tcp";
        char hostName[64], userName[24], path[96], query[96], referer[128];
        site.Name(host, hostName, sizeof hostName);
        if (user == 0)
            snprintf(userName, sizeof userName, "-");
        else
            snprintf(userName, sizeof userName, "user%u", user);
        const char* extension = tunnel ? "" : kExtensions[Next() % std::size(kExtensions)];
        if (tunnel)
            snprintf(path, sizeof path, "/");
        else
            snprintf(path, sizeof path, "/%s/%" PRIu64 "%s%s", site.section, Next() % 5000,
                     extension[0] != '\0' ? "." : "", extension);
        if (site.searchKey != nullptr)
            snprintf(query, sizeof query, "?%s=%s&ie=UTF-8", site.searchKey,
                     kTerms[Next() % std::size(kTerms)]);
        else if (!tunnel && Next() % 4 == 0)
            snprintf(query, sizeof query, "?id=%" PRIu64, Next() % 100000);
        else
            snprintf(query, sizeof query, "-");
        if (!tunnel && Next() % 3 == 0)
            snprintf(referer, sizeof referer, "http://%s/", hostName);
        else
            snprintf(referer, sizeof referer, "-");
        char line[1024];
        int length = snprintf(
            line, sizeof line,
            "%04d-%02d-%02d %02d:%02d:%02d %" PRIu64
            " 10.%u.%u.%u %s %s 192.168.1.%u %d %s "
            "%" PRIu64 " %" PRIu64 " %s %s %s %d %s %s %s %s %s %s %s \"%s\" %s -%s",
            utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
            1 + Next() % 2000, client >> 16 & 255, client >> 8 & 255, client & 255, userName,
            kGroups[user % std::size(kGroups)], 1 + unsigned(Next() % 8), status, action, bytes,
            150 + Next() % 1500, tunnel ? "CONNECT" : "GET", site.scheme, hostName, site.port, path,
            query, extension[0] != '\0' ? extension : "-",
            denied || challenge ? "DENIED" : "OBSERVED", site.category,
            kContentTypes[Next() % std::size(kContentTypes)], referer,
            kAgents[m_agents.Next(*this)], denied ? "policy_denied" : "-",
            m_options.crlf ? "\r\n" : "\n");
        if (length >= int(sizeof line)) length = int(sizeof line) - 1;
        out.append(line, size_t(length));
    }

    // The header and `lines` data lines.
    std::string Text(uint64_t lines) {
        std::string out = Header();
        out.reserve(out.size() + lines * 360);
        for (uint64_t i = 0; i < lines; ++i) AppendLine(out);
        return out;
    }

    uint64_t LinesWritten() const { return m_lines; }

private:
    // xorshift64*: fast, deterministic, good enough for test data.
    uint64_t Next() {
        m_state ^= m_state >> 12;
        m_state ^= m_state << 25;
        m_state ^= m_state >> 27;
        return m_state * 0x2545F4914F6CDD1Dull;
    }
    double Uniform() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }

    // Ranks 0..n-1 with probability proportional to 1 / (rank + 1)^skew.
    class Zipf {
    public:
        Zipf(uint32_t n, double skew) : m_cdf(std::max<uint32_t>(n, 1)) {
            double sum = 0;
            for (size_t i = 0; i < m_cdf.size(); ++i) {
                sum += 1.0 / std::pow(double(i + 1), skew);
                m_cdf[i] = sum;
            }
            for (double& c : m_cdf) c /= sum;
        }
        uint32_t Next(LogGenerator& g) const {
            const double u = g.Uniform();
            auto it = std::lower_bound(m_cdf.begin(), m_cdf.end(), u);
            return uint32_t(std::min<size_t>(size_t(it - m_cdf.begin()), m_cdf.size() - 1));
        }

    private:
        std::vector<double> m_cdf;
    };

    struct Site {
        const char* pattern;   // "%u" takes the host rank
        const char* category;  // as written (quoted when it has blanks)
        const char* section;
        const char* searchKey;  // query key of a search engine, else null
        const char* scheme;     // "tcp": a CONNECT tunnel
        int port;
        void Name(uint32_t rank, char* out, size_t size) const {
            std::string name = pattern;
            const size_t at = name.find("%u");
            if (at != std::string::npos) name.replace(at, 2, std::to_string(rank));
            snprintf(out, size, "%s", name.c_str());
        }
    };

    // The most common hosts are well-known sites; the tail is generated.
    static const Site& SiteOf(uint32_t rank) {
        static const Site kTop[] = {
            {"www.google.com", "\"Search Engines/Portals\"", "search", "q", "http", 80},
            {"www.youtube.com", "\"Audio/Video Clips\"", "watch", nullptr, "tcp", 443},
            {"www.bing.com", "\"Search Engines/Portals\"", "search", "q", "http", 80},
            {"mail.google.com", "\"Web Email\"", "mail", nullptr, "tcp", 443},
            {"www.wikipedia.org", "Reference", "wiki", "search", "http", 80},
            {"cdn.example-media.net", "\"Content Servers\"", "static", nullptr, "http", 80},
            {"news.example.com", "News", "articles", nullptr, "http", 80},
            {"search.yahoo.com", "\"Search Engines/Portals\"", "search", "p", "http", 80},
        };
        static const Site kTail[] = {
            {"www.site%u.com", "Business/Economy", "page", nullptr, "http", 80},
            {"shop%u.example.net", "Shopping", "item", nullptr, "tcp", 443},
            {"blog%u.example.org", "\"Personal Sites\"", "post", nullptr, "http", 80},
            {"media%u.example.tv", "\"Audio/Video Clips\"", "video", nullptr, "http", 80},
            {"games%u.example.io", "Games;unlicensed", "play", nullptr, "http", 80},
            {"ads%u.example.com", "\"Web Ads/Analytics\"", "ad", nullptr, "http", 80},
            {"ftp%u.example.com", "none", "files", nullptr, "ftp", 21},
        };
        if (rank < std::size(kTop)) return kTop[rank];
        return kTail[rank % std::size(kTail)];
    }

    static constexpr const char* kGroups[] = {"staff", "students", "guests", "admins", "-"};
    static constexpr const char* kExtensions[] = {"html", "js", "css", "png", "jpg", "", "json"};
    static constexpr const char* kContentTypes[] = {"text/html;%20charset=utf-8",
                                                    "application/javascript",
                                                    "text/css",
                                                    "image/png",
                                                    "image/jpeg",
                                                    "application/json",
                                                    "video/mp4",
                                                    "-"};
    static constexpr const char* kTerms[] = {"weather",
                                             "caf%C3%A9+near+me",
                                             "news+today",
                                             "c%2B%2B+tutorial",
                                             "%E6%97%A5%E6%9C%AC",
                                             "Football+Scores",
                                             "%FF%FE",
                                             "recipes"};
    static constexpr const char* kAgents[] = {
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/124.0.0.0 Safari/537.36",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
        "Gecko) Version/17.4 Safari/605.1.15",
        "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0",
        "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, "
        "like Gecko) Version/17.4 Mobile/15E148 Safari/604.1",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/124.0.0.0 Safari/537.36 Edg/124.0.0.0",
        "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/124.0.0.0 Mobile Safari/537.36",
        "Microsoft-CryptoAPI/10.0",
        "curl/8.5.0",
        "Windows-Update-Agent/10.0.10011.16384 Client-Protocol/2.50",
        "Java/17.0.10",
    };

    LogGeneratorOptions m_options;
    uint64_t m_state;
    uint64_t m_lines = 0;
    Zipf m_hosts, m_users, m_clients, m_agents;
};

// The data lines of a generated log that a database stores: all but the
// proxy's authentication challenges (status 407, the eighth field), which
// it filters.
inline int64_t StoredLineCount(const std::string& text) {
    int64_t stored = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream tokens(line);
        std::string token;
        for (int i = 0; i < 8; ++i) tokens >> token;
        if (token != "407") ++stored;
    }
    return stored;
}
