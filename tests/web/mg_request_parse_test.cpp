// The request line, the headers the server reads and request parameters,
// on complete requests without a session store (every request anonymous).
#include "web/mg_request_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "support/journal_capture.h"
#include "web/mg_http_response.h"
#include "web/request_feed.h"

namespace {

// A complete request read (sent at once) and parsed.
struct Parsed {
    RequestFeed feed;
    WebRequest* request = feed.request;
    int result = 0;

    // `before` runs on the fresh record, as whatever an earlier use of the
    // memory could have left there.
    explicit Parsed(const std::string& text, void (*before)(WebRequest*) = nullptr) {
        if (before) before(request);
        result = feed.Send(text, text.size());
        if (result == 0) result = ParseWebRequest(request);
    }
    std::string Reply() const { return feed.Reply(); }
};

}  // namespace

TEST(ParseWebRequest, RequestLines) {
    struct Case {
        const char* what;
        std::string text;
        int result;
        const char* path;  // m_pszPath afterwards (a route's query, a file's path)
        bool routed;
    };
    const Case kCases[] = {
        {"a file", "GET /js/app.js?v=1 HTTP/1.1\r\n\r\n", 0, "js/app.js", false},
        {"a route keeps its query", "GET /api/status?id=3 HTTP/1.1\r\n\r\n", 0, "id=3", true},
        {"a route without a query", "GET /api/status HTTP/1.1\r\n\r\n", 0, "", true},
        {"an absolute URI", "GET HTTP://host:80/api/status?id=4 HTTP/1.1\r\n\r\n", 0, "id=4", true},
        {"an absolute URI without a path", "GET https://host HTTP/1.1\r\n\r\n", 0, "", false},
        {"another scheme", "GET ftp://host/x HTTP/1.1\r\n\r\n", -1, nullptr, false},
        {"a query holding a URL is no absolute URI", "GET /a.zip?uri=https://h/ HTTP/1.1\r\n\r\n", 0,
         "a.zip", false},
        {"methods are case-insensitive", "post /auth HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, "", true},
        {"no URI", "GET\r\n\r\n", -1, nullptr, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Parsed p(c.text);
        EXPECT_EQ(p.result, c.result);
        if (c.path) {
            EXPECT_STREQ(p.request->m_pszPath, c.path);
        }
        EXPECT_EQ(p.request->m_pfnGet || p.request->m_pfnPost, c.routed);
        if (c.result != 0) {
            EXPECT_EQ(p.Reply(), "");
        }
    }
}

TEST(ParseWebRequest, HeadersAndCookies) {
    Parsed p("GET /index.html HTTP/1.1\r\nHost: example.org:8443\r\nAccept-Encoding: br, GZip\r\n"
             "If-Modified-Since: x\r\nIf-None-Match: 1234\r\nX-CSRF-TOKEN:  tok\r\n"
             "Cookie:usernode=u1;sessionid=s1; vmLocale=de\r\nCookie: usertype=second\r\n\r\n");
    ASSERT_EQ(p.result, 0);
    WebRequest* r = p.request;
    EXPECT_STREQ(r->m_pszHost, "example.org");
    EXPECT_EQ(r->m_nHostPort, 8443);
    EXPECT_TRUE(r->m_bHostValid);
    EXPECT_TRUE(r->m_bAcceptGzip);
    EXPECT_TRUE(r->m_bIfModifiedSince);
    EXPECT_EQ(r->m_nETag, 1234u);
    EXPECT_STREQ(r->m_pszCsrfToken, "tok");
    // Pairs are split at "; " only, and the second Cookie line is not read.
    EXPECT_STREQ(r->m_szUserNode, "u1;sessionid=s1");
    EXPECT_STREQ(r->m_szSessionId, "");
    EXPECT_STREQ(r->m_szLocale, "de");
    EXPECT_STREQ(r->m_szUserType, "");
    EXPECT_FALSE(r->m_bAuthenticated);
}

// Every cookie that fills a fixed field, at the field's size less one (kept
// whole), its size, one more and 4,000 bytes (refused whole, the field left
// empty, journalled): nothing reaches the rights stored beside the fields,
// so a routed request without a session stays anonymous. A POST carries the
// 4,000 bytes, which a GET's header could not.
TEST(ParseWebRequest, CookiesNeverSpillOutOfTheirFields) {
    struct Field {
        const char* name;
        size_t size;
        const char* (*value)(const WebRequest*);
    };
    const Field kFields[] = {
        {"usernode", sizeof(WebRequest::m_szUserNode), [](const WebRequest* r) -> const char* { return r->m_szUserNode; }},
        {"usertype", sizeof(WebRequest::m_szUserType), [](const WebRequest* r) -> const char* { return r->m_szUserType; }},
        {"sessionid", sizeof(WebRequest::m_szSessionId), [](const WebRequest* r) -> const char* { return r->m_szSessionId; }},
        {"vmLocale", sizeof(WebRequest::m_szLocale), [](const WebRequest* r) -> const char* { return r->m_szLocale; }},
    };
    for (const Field& field : kFields) {
        for (size_t length : {field.size - 1, field.size, field.size + 1, size_t(4000)}) {
            SCOPED_TRACE(std::string(field.name) + " of " + std::to_string(length) + " bytes");
            JournalCapture journal(JL_NOR);
            // '1' bytes: any that spilt would read as a true flag.
            const std::string value(length, '1');
            Parsed p("POST /mydatastore?loadpath=local_users HTTP/1.1\r\nContent-Length: 0\r\nCookie: " +
                     std::string(field.name) + "=" + value + "\r\n\r\n");
            const bool fits = length < field.size;
            EXPECT_EQ(field.value(p.request), fits ? value : "");
            EXPECT_EQ(journal.Has(std::string("Refused ") + field.name + " cookie"), !fits);
            EXPECT_FALSE(p.request->m_bAuthenticated);
            EXPECT_FALSE(p.request->m_bAdmin);
            EXPECT_STREQ(p.request->m_szRole, "");
            EXPECT_EQ(p.result, -1);
            EXPECT_EQ(p.Reply().rfind("HTTP/1.1 401 ", 0), 0u) << p.Reply();
        }
    }
}

// Rights start cleared at every parse: whatever the record held before
// (rights, a role, cookies of an earlier use), a request without a session
// is anonymous.
TEST(ParseWebRequest, RightsStartClearedAtEveryParse) {
    Parsed p("GET /listusers HTTP/1.1\r\nCookie: usertype=aaaaaaaaaaaaaaaa11\r\n\r\n", [](WebRequest* r) {
        r->m_bAuthenticated = 1;
        r->m_bAdmin = true;
        strcpy(r->m_szRole, "_admin");
        strcpy(r->m_szUserNode, "user_admin");
        strcpy(r->m_szSessionId, "0123456789abcdef0123456789abcdef");
        r->m_bHaveSessionCookie = true;
    });
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.Reply().rfind("HTTP/1.1 401 ", 0), 0u) << p.Reply();
    EXPECT_FALSE(p.request->m_bAuthenticated);
    EXPECT_FALSE(p.request->m_bAdmin);
    EXPECT_STREQ(p.request->m_szRole, "");
    EXPECT_STREQ(p.request->m_szUserNode, "");
    EXPECT_STREQ(p.request->m_szSessionId, "");
    // The 18 bytes do not fit the 16-byte field: refused, not copied.
    EXPECT_STREQ(p.request->m_szUserType, "");
}

TEST(ParseWebRequest, UnknownMethodGets405) {
    Parsed p("DELETE /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.Reply(), "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nServer: Velmora Tallyvane\r\n\r\n");
    EXPECT_EQ(p.request->m_nState, WRS_CLOSE);
}

TEST(GetRequestParam, QueryFirstThenBody) {
    Parsed p("POST /auth?a=query&c=%41+b HTTP/1.1\r\nContent-Length: 15\r\n\r\na=body&b=2&d=4X");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(GetRequestParam(*p.request, "a"), "query");
    EXPECT_EQ(GetRequestParam(*p.request, "B"), "2");
    EXPECT_EQ(GetRequestParam(*p.request, "c"), "A b");
    EXPECT_EQ(GetRequestParam(*p.request, "d"), "4X");
    EXPECT_EQ(GetRequestParam(*p.request, "missing"), "");
}

TEST(GetRequestParam, AGetHasNoBody) {
    Parsed p("GET /api/status?a=1 HTTP/1.1\r\n\r\nb=2");
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(GetRequestParam(*p.request, "a"), "1");
    EXPECT_EQ(GetRequestParam(*p.request, "b"), "");
}

TEST(MaskPasswords, EveryPasswordValueIsHidden) {
    struct Case {
        const char* text;
        const char* masked;
    };
    const Case kCases[] = {
        {"username=a&password=s3cret&role=r", "username=a&password=*****&role=r"},
        {"password=s3cret", "password=*****"},
        {"PassWord=s3cret&password=two", "PassWord=*****&password=*****"},
        {"http://h/api/create?password=a%20b", "http://h/api/create?password=*****"},
        {"password=&x=1", "password=*****&x=1"},
        // Only the parameter of that name, not one that ends in it.
        {"oldpassword=keep&x=password=keep", "oldpassword=keep&x=password=keep"},
        {"", ""},
    };
    for (const Case& c : kCases) EXPECT_EQ(MaskPasswords(c.text), c.masked) << c.text;
    EXPECT_EQ(MaskPasswords(nullptr), "");
}
