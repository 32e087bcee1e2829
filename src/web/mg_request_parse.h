// Request parsing, the session check and routing: turns a complete request
// in a WebRequest into a routed request (m_pfnGet / m_pfnPost and the query
// in m_pszPath) or a file request (m_pszPath below the web root).
//
// Sessions live in the volatile settings root under `sessions.<id>` with
// `usernode`, `usertype`, `AdminFlag`, `sessionTimeout`, `sessionPing`,
// `sessionIP` and `sessionCSRFToken`. The check runs under the volatile
// tree's lock; it may delete an expired session.
#pragma once

#include <string>

#include "web/mg_web_request.h"

// Size of GetRequestParam's value buffer (values are cut one byte shorter).
constexpr size_t kRequestParamBufferSize = 20960;
// Size of the buffer the `csrf` query parameter is read into.
constexpr size_t kCsrfParamBufferSize = 1024;

// 0: routed or file chosen (the engine responds); -1: an error reply is
// prepared or the request line is unusable, and the state is close.
int ParseWebRequest(WebRequest* request);
// Reads Cookie, Host, Accept-Encoding, If-Modified-Since, If-None-Match and
// X-CSRF-TOKEN from m_nParsePos on and checks the session; the outcome is
// m_bAuthenticated (and m_bAdmin). 0 for a valid session or an anonymous
// request, 1 when a presented session or user cookie failed.
int ParseHTTPRequestHeaders(WebRequest* request);
// The decoded value of parameter `name`: the query string of a routed
// request first, then the form-encoded body; empty when missing or empty.
std::string GetRequestParam(const WebRequest& request, const char* name);

// `text` (a query string, or a URI with one) with the value of every
// `password` parameter (name in any case) replaced by "*****": the form in
// which a request's parameters may be journalled or shown. Null gives "".
std::string MaskPasswords(const char* text);

// Route look-up by exact, case-sensitive path; null when no row matches (or
// for a null path).
WebHandler LookupGetHandler(const char* path);
WebHandler LookupPostHandler(const char* path);
// True for the routed paths that need no session: "/auth",
// "/serverinfo.js" and everything below "/api/".
bool RouteNeedsNoSession(const char* path);

// The route tables, each ended by a row whose path is null.
struct RouteEntry {
    const char* path;
    WebHandler handler;
};
extern const RouteEntry GetRouteTable[];
extern const RouteEntry PostRouteTable[];
constexpr int kGetRouteCount = 44;
constexpr int kPostRouteCount = 5;
