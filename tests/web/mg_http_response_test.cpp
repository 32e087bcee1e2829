// Replies: handlers and their exceptions, the four error formats, gzip
// encoding of text bodies, the session renewal line and the escapers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>

#include "core/mg_global_context.h"
#include "support/shell.h"
#include "web/mg_http_response.h"

namespace {

// Owns a request record without a connection and frees it at the end of the scope, so a test can
// read the header and body that were queued for sending.
struct Request {
    WebRequest* request = CreateWebRequest(MGX_INVALID_SOCKET, false);
    // The buffers hang off the record, so they go first and the record last. The record is
    // released with free and not with delete, as its allocation requires.
    ~Request() {
        SBFree(&request->m_sbHeader);
        SBFree(&request->m_sbBody);
        free(request->m_pRecvBuf);
        free(request);
    }
    std::string Header() const { return request->m_sbHeader.m_pData ? request->m_sbHeader.m_pData : ""; }
    // Uses the stored length and not the terminator, because a gzip body may contain zero bytes.
    std::string Body() const {
        const SocketBuffer& b = request->m_sbBody;
        return b.m_pData ? std::string(b.m_pData, size_t(b.m_nLength)) : "";
    }
    std::string Reply() const { return Header() + Body(); }
};

std::string Gunzip(const std::string& data) {
    z_stream stream{};
    // 15 is the largest window size, and adding 16 makes zlib accept the gzip format only, so a
    // bare zlib stream would fail here.
    EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);  // gzip member: header and trailer checked
    // One call with Z_FINISH must be able to write the whole text, so the room is set far above
    // what the tests send.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    int rc = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    // Only Z_STREAM_END means that the stream was complete and its checksum matched. Otherwise the
    // marker is returned, which equals none of the test texts.
    return rc == Z_STREAM_END ? out : "<corrupt>";
}

}  // namespace

TEST(InvokeWebHandler, ExceptionsBecomeErrorReplies) {
    struct Case {
        const char* what;
        WebHandler handler;
        const char* statusLine;
        const char* body;
    };
    // Without a chosen format the error is JSON. For error statuses it holds only the reason
    // phrase, so the "boom" of the runtime_error does not reach the client. A thrown value that is
    // no std::exception, here the int 7, becomes 501.
    const Case kCases[] = {
        {"HttpException with its reason",
         [](WebRequest&, HttpResponse&) { throw HttpException("f.cpp", 1, "F::g").WithStatus(401); },
         "HTTP/1.1 401 Unauthorized\r\n", "{\"error\":\"Unauthorized\"}"},
        {"plain text",
         [](WebRequest&, HttpResponse& r) {
             // The format has to be set before the throw, because the error reply is built
             // afterwards from what the response object holds.
             r.m_nFormat = HEF_PLAIN;
             // The message is a printf-style format: "No %s" with "SR" arrives as "No SR".
             throw HttpException("f.cpp", 1, "F::g").WithMessage(400, "No %s", "SR");
         },
         "HTTP/1.1 400 Bad Request\r\n", "httpStatusCode: 400\nhttpMessage: Bad Request\ndetailedMessage: No SR"},
        {"HTML escapes the message",
         [](WebRequest&, HttpResponse& r) {
             r.m_nFormat = HEF_HTML;
             throw HttpException("f.cpp", 1, "F::g").WithMessage(404, "<a href=\"x\">");
         },
         "HTTP/1.1 404 Not Found\r\n",
         "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>404 Not Found</title>"
         "</head><body><h1>404 Not Found</h1><p>&lt;a href=&quot;x&quot;&gt;</p><hr><address>Velmora "
         "Tallyvane</address></body></html>"},
        {"XML escapes the message",
         [](WebRequest&, HttpResponse& r) {
             r.m_nFormat = HEF_XML;
             throw HttpException("f.cpp", 1, "F::g").WithMessage(500, "a<b & \"c\"");
         },
         "HTTP/1.1 500 Internal Server Error\r\n",
         "<result><httpStatusCode>500</httpStatusCode><httpMessage>Internal Server Error</httpMessage>"
         "<detailedMessage>a&lt;b &amp; &quot;c&quot;</detailedMessage></result>"},
        {"out of memory",
         [](WebRequest&, HttpResponse& r) {
             r.m_nFormat = HEF_PLAIN;
             // The plain format set before this throw makes the detail text visible; the JSON form
             // would show only the reason phrase.
             throw std::bad_alloc();
         },
         "HTTP/1.1 500 Internal Server Error\r\n",
         "httpStatusCode: 500\nhttpMessage: Internal Server Error\ndetailedMessage: Server Out Of Memory"},
        {"another std::exception", [](WebRequest&, HttpResponse&) { throw std::runtime_error("boom"); },
         "HTTP/1.1 500 Internal Server Error\r\n", "{\"error\":\"Internal Server Error\"}"},
        // A handler's own refusal inside a successful reply names itself.
        {"a refusal with status 200",
         [](WebRequest&, HttpResponse&) {
             // With status 200 the reason phrase would be a meaningless "OK", so the JSON error
             // carries the message itself, with its quotes escaped.
             throw HttpException("f.cpp", 1, "F::g").WithMessage(200, "invalid \"report\" definition");
         },
         "HTTP/1.1 200 OK\r\n", "{\"error\":\"invalid \\\"report\\\" definition\"}"},
        {"anything else", [](WebRequest&, HttpResponse&) { throw 7; }, "HTTP/1.1 501 Unknown Error\r\n",
         "{\"error\":\"Unknown Error\"}"},
        {"nothing written", [](WebRequest&, HttpResponse&) {}, "HTTP/1.1 200 OK\r\n", ""},
        {"a partial reply stays",
         [](WebRequest& q, HttpResponse&) {
             // Once header bytes are queued, a later exception must not add a second status line.
             // The header stays as the handler left it, so the checks for the closing lines below
             // leave this case out.
             SBAppend(&q.m_sbHeader, "HTTP/1.1 200 OK\r\n");
             throw std::runtime_error("late");
         },
         "HTTP/1.1 200 OK\r\n", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Request r;
        InvokeWebHandler(*r.request, c.handler);
        const std::string header = r.Header();
        EXPECT_EQ(header.substr(0, strlen(c.statusLine)), c.statusLine);
        EXPECT_EQ(r.Body(), c.body);
        if (std::string(c.what) != "a partial reply stays") {
            EXPECT_NE(header.find("Connection: close\r\n"), std::string::npos);
            // The length counts the body only: {"error":"Unknown Error"} gives 25, and a handler
            // that writes nothing gives 0.
            EXPECT_NE(header.find("Content-Length: " + std::to_string(strlen(c.body)) + "\r\n"),
                      std::string::npos);
            // 29 is the length of the expected text: 25 characters and two line ends of two bytes
            // each. The blank line must be the very end of the header.
            EXPECT_EQ(header.substr(header.size() - 29), "Server: Velmora Tallyvane\r\n\r\n");
            EXPECT_EQ(r.request->m_nState, WRS_CLOSE);
        }
    }
}

TEST(SendHttpResponse, GzipOnlyForTextBodiesOver512Bytes) {
    struct Case {
        size_t length;
        const char* type;
        bool accept;
        bool compressed;
    };
    // Compression needs all three conditions: a client that accepts gzip, a type starting with
    // "text/" in either case, and more than 512 bytes. 513 is therefore the smallest body
    // compressed, and 4000 bytes of JSON go out as they are.
    const Case kCases[] = {
        {513, "text/html", true, true},   {512, "text/html", true, false},
        {513, "TEXT/plain", true, true},  {513, "text/html", false, false},
        {4000, "application/json; charset=UTF-8", true, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.length) + " " + c.type);
        Request r;
        r.request->m_bAcceptGzip = c.accept;
        std::string text;
        // Repeats "abcdefg" up to the wanted length, which compresses well and holds no zero byte
        // that would end the SBAppend early.
        for (size_t i = 0; text.size() < c.length; ++i) text += char('a' + i % 7);
        SocketBuffer body;
        SBAppend(&body, text.c_str());
        SendHttpResponse(r.request, c.type, &body, false, 200, "OK");
        const std::string header = r.Header();
        EXPECT_EQ(header.find("Content-Encoding: gzip\r\n") != std::string::npos, c.compressed);
        // The length announced must be that of the bytes sent, so for a compressed reply it is the
        // gzip size and not the size of the text.
        EXPECT_NE(header.find("Content-Length: " + std::to_string(r.Body().size()) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(c.compressed ? Gunzip(r.Body()) : r.Body(), text);
        SBFree(&body);
    }
}

TEST(SendHttpResponse, HeaderOrderCachingAndETag) {
    Request r;
    r.request->m_nETag = 42;
    // Zero is a valid time, not a missing one: it gives the Last-Modified line of 1 January 1970.
    r.request->m_tLastModified = 0;
    SocketBuffer body;
    SBAppend(&body, "{}");
    SendHttpResponse(r.request, "application/json; charset=UTF-8", &body, true, 200, "OK");
    const std::string header = r.Header();
    const char* kOrder[] = {"HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "Date: ",
                            "Content-Type: application/json; charset=UTF-8\r\n",
                            "Expires: Wed, 15 Apr 2020 20:00:00 GMT\r\n", "Cache-control: private\r\n",
                            "Last-Modified: Thu, 01 Jan 1970 00:00:00 GMT\r\nETag: 42\r\n",
                            "Content-Length: 2\r\n", "Server: Velmora Tallyvane\r\n\r\n"};
    size_t at = 0;
    for (const char* part : kOrder) {
        // Each search starts where the last part was found, so a part that stands too early is not
        // found and fails the test. Other lines may stand in between.
        size_t found = header.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << header;
        at = found;
    }
    EXPECT_EQ(body.m_pData, nullptr);  // the body moved into the request
    EXPECT_EQ(r.Body(), "{}");
}

TEST(JsonReply, NamesAndValuesAreEscapedOnce) {
    Request r;
    InvokeWebHandler(*r.request, [](WebRequest&, HttpResponse& response) {
        ResponseJSONBuilder json(response);
        // The text holds a backslash followed by the letter n as well as a real line feed. They
        // must come out as \\n and \n, so that a parser can tell them apart; escaping twice would
        // double every backslash again.
        json.object().key("q\"b\\n\nc\x01").append("q\"b\\n\nc\x01", true).endObject();
    });
    EXPECT_EQ(r.Body(), "{\"q\\\"b\\\\n\\nc\\u0001\":\"q\\\"b\\\\n\\nc\\u0001\"}");
}

TEST(GzipCompressBody, TooLittleRoomIsAnError) {
    std::string text;
    uint32_t state = 12345;
    for (int i = 0; i < 1000; ++i) {
        // The unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run and
        // the test is repeatable.
        state = state * 1103515245u + 12345u;
        // Gives characters from '!' (33) to 'z' (122). With 90 almost evenly spread values a
        // character carries about 6.5 bits, so 1000 of them need some 800 bytes however they are
        // packed, and the 200 bytes below cannot hold them.
        text += char('!' + (state >> 16) % 90);
    }
    unsigned char out[200];
    size_t size = sizeof out;
    EXPECT_NE(GzipCompressBody(out, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size()), 0);
}

TEST(Escaping, HtmlAndCookieLines) {
    // Besides the usual four characters and the single quote, the slash is escaped too.
    EXPECT_EQ(HtmlEscape("<a href='/x'>&\"</a>"),
              "&lt;a href=&#x27;&#x2F;x&#x27;&gt;&amp;&quot;&lt;&#x2F;a&gt;");
    EXPECT_EQ(HtmlEscape(nullptr), "");
    // The second argument is the expiry as seconds since 1970, so 0 gives the epoch. Secure is
    // added only when the third argument asks for it.
    EXPECT_EQ(SessionCookieLine("abc", 0),
              "Set-Cookie: sessionid=abc; expires=Thu, 01-Jan-1970 00:00:00 GMT; Path=/; HttpOnly; "
              "SameSite=Strict\r\n");
    EXPECT_EQ(SessionCookieLine("abc", 0, true),
              "Set-Cookie: sessionid=abc; expires=Thu, 01-Jan-1970 00:00:00 GMT; Path=/; HttpOnly; "
              "SameSite=Strict; Secure\r\n");
    // The client's id is never echoed into the clearing line.
    EXPECT_EQ(ExpiredSessionCookieLine().rfind("Set-Cookie: sessionid=; expires=", 0), 0u);
}

// What real parsers make of the replies: python3's json and minidom, gzip.
TEST(Replies, WellFormedForRealParsers) {
    // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/mg_replies_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    auto save = [&](const std::string& name, const std::string& bytes) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a shell command reads it.
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        return dir + "/" + name;
    };
    // Handler and parser are paired by index: the first of each is JSON, the second XML.
    const WebHandler kFailing[] = {
        [](WebRequest&, HttpResponse& r) {
            r.m_nFormat = HEF_JSON;
            throw HttpException("f.cpp", 1, "F::g").WithMessage(500, "a \"quoted\" \\ line\nbreak\x01");
        },
        [](WebRequest&, HttpResponse& r) {
            r.m_nFormat = HEF_XML;
            throw HttpException("f.cpp", 1, "F::g").WithMessage(500, "a <tag> & \"quote\"");
        },
    };
    const char* kCheck[] = {
        "python3 -c 'import json,sys; json.load(sys.stdin)' < ",
        "python3 -c 'import xml.dom.minidom,sys; xml.dom.minidom.parse(sys.stdin)' < ",
    };
    for (int i = 0; i < 2; ++i) {
        Request r;
        InvokeWebHandler(*r.request, kFailing[i]);
        EXPECT_EQ(r.Header().rfind("HTTP/1.1 500 ", 0), 0u);
        const std::string file = save("error" + std::to_string(i), r.Body());
        // The parsers print nothing themselves. A parse error ends python3 with a non-zero status,
        // the echo is skipped and "ok" is missing from the output.
        EXPECT_EQ(Shell(kCheck[i] + file + " && echo ok"), "ok\n") << r.Body();
    }

    // A JSON reply named and valued with a quote, a backslash, a LF and 0x01
    // parses and gives the texts back.
    Request json;
    InvokeWebHandler(*json.request, [](WebRequest&, HttpResponse& response) {
        ResponseJSONBuilder builder(response);
        builder.object().key("n\"\\\n\x01").append("v\"\\\n\x01", true).endObject();
    });
    const std::string file = save("reply.json", json.Body());
    // The comparison runs in Python on the parsed object. The C++ literal loses one level of
    // backslashes, the single quotes keep the shell from touching the rest, and Python reads the
    // remaining escapes.
    EXPECT_EQ(Shell("python3 -c 'import json,sys; d=json.load(sys.stdin); "
                    "print(d == {\"n\\\"\\\\\\n\\x01\": \"v\\\"\\\\\\n\\x01\"})' < " + file),
              "True\n") << json.Body();

    // 513 bytes of text go out as a gzip member gzip accepts.
    Request gz;
    gz.request->m_bAcceptGzip = true;
    SocketBuffer body;
    const std::string text(513, 't');
    SBAppend(&body, text.c_str());
    SendHttpResponse(gz.request, "text/html", &body, false, 200, "OK");
    SBFree(&body);
    const std::string member = save("reply.gz", gz.Body());
    // The -t run checks the member's checksum and length before the second command unpacks it for
    // the comparison.
    EXPECT_EQ(Shell("gzip -t " + member + " && gzip -dc " + member), text);
    // The checks above are EXPECTs, which do not leave the test, so the directory is removed after
    // a failed check too.
    std::filesystem::remove_all(dir);
}
