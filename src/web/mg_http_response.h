// The reply side of the web server: the response a route handler fills,
// the call that runs a handler and turns its exceptions into error replies,
// and the writer of a complete reply into a request's reply buffers.
//
// Every reply carries "Connection: close" and "Server: Velmora Tallyvane".
// HttpException, HttpStatusReason and JSONBuilder live in the core
// (core/mg_json_builder.h); ResponseJSONBuilder binds a builder to a
// response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/mg_json_builder.h"
#include "core/mg_socket_buffer.h"
#include "web/mg_web_request.h"

// Text bodies longer than this are gzip-encoded for a client that accepts it.
constexpr int kGzipMinBodyLength = 512;
// The fixed far-future caching lines of cacheable replies.
constexpr const char* kCacheableLines =
    "Expires: Wed, 15 Apr 2020 20:00:00 GMT\r\n"
    "Last-Modified: Sat, 15 Apr 2000 20:00:00 GMT\r\n";
constexpr const char* kServerLine = "Server: Velmora Tallyvane\r\n";
constexpr const char* kDefaultContentType = "application/json; charset=UTF-8";

// Error reply formats (m_nFormat).
enum HttpErrorFormat : int32_t {
    HEF_PLAIN = 0,
    HEF_HTML = 1,
    HEF_XML = 2,
    HEF_JSON = 3,
};

// Built by InvokeWebHandler for one handler call. The body buffer belongs
// to InvokeWebHandler; the handler writes into it (ResponsePrintf, a
// ResponseJSONBuilder).
class HttpResponse {
public:
    HttpResponse(WebRequest* request, SocketBuffer* body) : m_pRequest(request), m_pBody(body) {}

    void SetContentType(const char* type) { m_strContentType = type ? type : ""; }
    // The error reply in m_nFormat, unless the request already holds reply
    // bytes: sets m_bSent and the close state. In JSON the reply's `error`
    // is the status's reason, or for a status below 400 (a refusal inside a
    // successful reply) the message itself.
    void SendError(int status, const char* format, ...) __attribute__((format(printf, 3, 4)));

    WebRequest* m_pRequest;
    SocketBuffer* m_pBody;
    bool m_bSent = false;
    std::string m_strContentType;  // empty: kDefaultContentType
    int32_t m_nFormat = HEF_JSON;
    bool m_bCacheable = false;
};

// A JSONBuilder over a response's body; error replies of the handler are
// then JSON too.
class ResponseJSONBuilder : public JSONBuilder {
public:
    explicit ResponseJSONBuilder(HttpResponse& response) : JSONBuilder(response.m_pBody) {
        response.m_nFormat = HEF_JSON;
    }
};

// Prints into the response body; throws std::bad_alloc when it cannot grow.
void ResponsePrintf(HttpResponse& response, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Runs one handler: HttpException becomes its error reply (journalled with
// the throw site), std::bad_alloc 500 "Server Out Of Memory", another
// std::exception 500, anything else 501. Without reply bytes afterwards the
// normal 200 reply is sent unless m_bSent; the state is then close.
void InvokeWebHandler(WebRequest& request, WebHandler handler);

// Writes status line and headers into m_sbHeader and the body into m_sbBody.
// The body buffer's memory passes to the request (the caller's buffer is
// left empty) unless the body was compressed, when the caller keeps it. On a
// failed print both reply buffers are freed: nothing is sent.
void SendHttpResponse(WebRequest* request, const char* contentType, SocketBuffer* body,
                      bool cacheable, int status, const char* reason);

// One gzip member (10-byte header, raw deflate, CRC-32 and length) of
// input into output; *outputSize is the room in and the bytes written out.
// 0, or zlib's error code (for instance when the room was too small).
int GzipCompressBody(unsigned char* output, size_t* outputSize, const unsigned char* input,
                     size_t inputLength);

// '&', '\'', '/', '<', '>' and '"' as entities; null gives "".
std::string HtmlEscape(const char* text);
// '&', '<', '>', '"' and '\'' as XML entities; null gives "".
std::string XmlEscape(const char* text);

// "%a, %d %b %Y %H:%M:%S GMT" of `seconds` (UTC).
std::string HttpDate(int64_t seconds);
// What the session cookie carries besides its expiry: scripts never read
// it, and no other site's page makes the browser send it.
constexpr const char* kSessionCookieAttributes = "Path=/; HttpOnly; SameSite=Strict";
// "Set-Cookie: sessionid=<id>; expires=<expiry>; <attributes>\r\n" with the
// expiry as "%a, %d-%b-%Y %X GMT", and "; Secure" for a connection over TLS.
std::string SessionCookieLine(const char* sessionId, int64_t expiry, bool secure = false);
// The line that makes a browser drop its session cookie: an empty value
// that expired a session timeout ago. The client's own id is never echoed.
std::string ExpiredSessionCookieLine();
// The session timeout added to the clock when a session is renewed.
int64_t WebSessionTimeout();
