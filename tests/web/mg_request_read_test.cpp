// The request reader over a receive buffer fed the way the engine feeds it.
#include <gtest/gtest.h>

#include <string>

#include "web/request_feed.h"

namespace {

// The length counts the request line and the X line with its line end, but not the blank line,
// which a case adds itself. The fixed text takes 20 bytes and the last line end 2, so 2048 gives
// 2026 pad bytes. A length under 22 would wrap the unsigned subtraction.
std::string GetHeader(size_t length) {
    // "GET /x HTTP/1.1\r\nX: <pad>\r\n" of exactly `length` bytes.
    std::string head = "GET /x HTTP/1.1\r\nX: ";
    return head + std::string(length - head.size() - 2, 'a') + "\r\n";
}

std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Each header passed in must bring its own line end, because the "\r\n" added here is the blank
// line that ends the head. With empty headers the request announces no body length at all.
std::string Post(const std::string& headers, const std::string& body) {
    return "POST /auth HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
}

}  // namespace

TEST(RequestRead, HeaderAndBodyLimits) {
    const std::string kMiB2(2097152, 'b');
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        const char* reply;  // the prepared reply
    };
    // The numbers sit on either side of a limit or a wrap. 18446744073709551617 is 2^64 + 1 and
    // would read as 1 if it wrapped. Two chunks of 0x100000 bytes make exactly 2097152, so the
    // one-byte chunk after them is what goes over. The trailer lines are 1000 bytes each,
    // 3,000,000 in all.
    const Case kCases[] = {
        {"GET header of 2048 bytes", GetHeader(2048) + "\r\n", 0, ""},
        {"GET header of 2049 bytes", GetHeader(2049) + "\r\n", -1, "HTTP/1.1 413\r\n"},
        {"GET header past its limit, still unfinished", GetHeader(3000), -1, "HTTP/1.1 413\r\n"},
        {"body of 2097152", Post("Content-Length: 2097152\r\n", kMiB2), 0, ""},
        {"body of 2097153", Post("Content-Length: 2097153\r\n", ""), -1, "HTTP/1.1 413\r\n"},
        {"4294967296 does not wrap to 0", Post("Content-Length: 4294967296\r\n", ""), -1,
         "HTTP/1.1 413\r\n"},
        {"digits beyond 64 bits do not wrap", Post("Content-Length: 18446744073709551617\r\n", ""),
         -1, "HTTP/1.1 413\r\n"},
        {"Content-Length inside a cookie is no header",
         Post("Cookie: a=b; Content-Length: 3\r\n", "abc"), -1, ""},
        {"Transfer-Encoding without a space", Post("Transfer-Encoding:chunked\r\n", "0\r\n\r\n"), -1, ""},
        {"chunk size 7fffffff", Post("Transfer-Encoding: chunked\r\n", "7fffffff\r\nab"), -1,
         "HTTP/1.1 413\r\n"},
        {"chunk size beyond 64 bits", Post("Transfer-Encoding: chunked\r\n", "1ffffffffffffffff0\r\n"),
         -1, "HTTP/1.1 413\r\n"},
        {"chunks summing past 2 MiB",
         Post("Transfer-Encoding: chunked\r\n", "100000\r\n" + std::string(0x100000, 'c') +
                                                    "\r\n100000\r\n" + std::string(0x100000, 'c') +
                                                    "\r\n1\r\nc\r\n0\r\n\r\n"),
         -1, "HTTP/1.1 413\r\n"},
        // The trailer shares the head's bound, however many short lines it has.
        {"an endless trailer",
         Post("Transfer-Encoding: chunked\r\n", "1\r\nx\r\n0\r\n" + Repeat("X-Pad: " + std::string(991, 'p') + "\r\n", 3000)),
         -1, "HTTP/1.1 413\r\n"},
        {"a non-GET header without its blank line",
         "POST /auth HTTP/1.1\r\nX: " + std::string(1 << 20, 'h'), -1, "HTTP/1.1 413\r\n"},
        {"no body length", Post("", ""), -1, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        RequestFeed feed;
        EXPECT_EQ(feed.Send(c.bytes, 65536), c.result);
        // An empty reply goes with both outcomes: an accepted request has none yet, and some
        // malformed ones are dropped without an answer. Only the result tells the two apart.
        EXPECT_EQ(feed.Reply(), c.reply);
        // Nothing a peer sends makes the buffer pass what a legal request needs.
        EXPECT_LE(feed.maxCapacity, 2097152 + 16384 + 2048);
    }
}

TEST(RequestRead, ChunkedBodyFedOneByteAtATime) {
    const std::string body = "name=value&x=" + std::string(5000, 'q');
    std::string chunked;
    // The 5013 bytes become seven chunks of 700 (size line "2bc") and a last one of 113 ("71").
    // Each size line carries an extension that must not end up in the body.
    for (size_t at = 0; at < body.size(); at += 700) {
        const std::string part = body.substr(at, 700);
        char size[16];
        snprintf(size, sizeof size, "%zx;ext=1\r\n", part.size());
        chunked += size + part + "\r\n";
    }
    chunked += "0\r\nTrailer: t\r\n\r\n";
    RequestFeed feed;
    // Pieces of one byte put a break inside every size line, line end and trailer, so the reader
    // has to resume from any point.
    ASSERT_EQ(feed.Send(Post("Transfer-Encoding: chunked\r\n", chunked), 1), 0);
    // The expected text ends in a single "\r\n" after the data. The line ends between the chunks
    // must be gone, or the comparison fails at byte 700.
    EXPECT_EQ(std::string(feed.request->m_pszBody), body + "\r\n");
    // Chunk lines do not pile up: the buffer holds the body and one chunk.
    EXPECT_LT(feed.maxCapacity, int(body.size()) + 4096);
}

TEST(RequestRead, FixedBodyEndsAtItsLength) {
    RequestFeed feed;
    // Eleven body bytes arrive but seven are announced, so "&c=3" must stay outside the terminated
    // body string.
    ASSERT_EQ(feed.Send(Post("Content-Length: 7\r\n", "a=1&b=2&c=3"), 4096), 0);
    EXPECT_STREQ(feed.request->m_pszBody, "a=1&b=2");
}

TEST(RequestRead, APeerThatStopsEarlyGetsNoReply) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Each case stops short of what it promised: no blank line, 3 of 10 bytes, and 3 bytes of a
    // chunk whose hex size "a" means 10.
    const Case kCases[] = {
        {"half a header", "GET /index.html HTTP/1.1\r\nHost: x"},
        {"half a body", Post("Content-Length: 10\r\n", "abc")},
        {"half a chunk", Post("Transfer-Encoding: chunked\r\n", "a\r\nabc")},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        RequestFeed feed;
        // The third argument makes the peer stop after the last byte. The reader must then fail
        // rather than go on waiting for the rest.
        EXPECT_EQ(feed.Send(c.bytes, 4096, true), -1);
        EXPECT_EQ(feed.Reply(), "");
        EXPECT_EQ(feed.request->m_nState, WRS_CLOSE);
    }
}
