// ParseWebRequest, the header reader and the session check.
#include "web/mg_request_parse.h"

#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_http_host.h"
#include "web/mg_http_response.h"
#include "web/mg_serve_file.h"

namespace {

#define PWR_JOURNAL(level, severity, request, format, ...)                                \
    JOURNAL(level, severity, JC_WEBSE, "    PWR (%d) => " format, int((request)->m_hSocket), \
            ##__VA_ARGS__)

char g_emptyText[1] = "";

// The close of a request the parser refuses: whatever m_sbHeader holds is
// sent, then the connection closes.
int Close(WebRequest* request) {
    request->m_nReadState = 0;
    request->m_hWaitWrite = request->m_hSocket;
    request->m_nState = WRS_CLOSE;
    return -1;
}

int CloseWithReply(WebRequest* request, const char* reply) {
    if (SBAppend(&request->m_sbHeader, reply) != 0) {
        SBFree(&request->m_sbHeader);
        SBFree(&request->m_sbBody);
    }
    return Close(request);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char* SkipBlanks(char* text) {
    while (IsBlank(*text)) ++text;
    return text;
}

// Splits the next blank-separated token off *cursor (NUL-terminating it).
char* NextToken(char** cursor) {
    char* start = SkipBlanks(*cursor);
    if (*start == '\0') return nullptr;
    char* end = start;
    while (*end && !IsBlank(*end)) ++end;
    if (*end) *end++ = '\0';
    *cursor = end;
    return start;
}

// Prefix match of a header line, case-insensitive, including the colon:
// the value after the colon, or null.
char* HeaderValue(char* line, const char* name) {
    const size_t length = strlen(name);
    return strncasecmp(line, name, length) == 0 ? line + length : nullptr;
}

// A cookie value too long for its field is refused whole and journalled: a
// cut session id or user name could name another one.
template <size_t N>
void CopyCookie(WebRequest* request, char (&field)[N], const char* name, const char* value,
                size_t length) {
    if (!CopyIntoField(field, std::string_view(value, length)))
        PWR_JOURNAL(JL_NOR, JS_WARN, request, "Refused %s cookie of %zu bytes (at most %zu)", name,
                    length, N - 1);
}

// Pairs separated by "; ", each name compared exactly and in full. The text
// ends at the line's end: nothing past it is read.
void ReadCookies(WebRequest* request, const char* text) {
    while (*text) {
        const char* next = strstr(text, "; ");
        const char* end = next ? next : text + strlen(text);
        const char* equals = static_cast<const char*>(memchr(text, '=', size_t(end - text)));
        if (equals) {
            const size_t nameLength = size_t(equals - text);
            const char* value = equals + 1;
            const size_t valueLength = size_t(end - value);
            auto is = [&](const char* name) {
                return strlen(name) == nameLength && memcmp(text, name, nameLength) == 0;
            };
            if (is("usernode")) {
                CopyCookie(request, request->m_szUserNode, "usernode", value, valueLength);
                request->m_bHaveUserCookie = true;
            } else if (is("usertype")) {
                CopyCookie(request, request->m_szUserType, "usertype", value, valueLength);
            } else if (is("sessionid")) {
                CopyCookie(request, request->m_szSessionId, "sessionid", value, valueLength);
                request->m_bHaveSessionCookie = true;
            } else if (is("vmLocale")) {
                CopyCookie(request, request->m_szLocale, "vmLocale", value, valueLength);
            }
        }
        if (!next) break;
        text = next + 2;
    }
}

void ReadHost(WebRequest* request, char* value) {
    value = SkipBlanks(value);
    if (*value == '\0') return;
    int port = 0;
    request->m_bHostValid = SplitHostHeader(value, &port);
    request->m_pszHost = value;
    request->m_nHostPort = port;
}

void ReadHeaderLines(WebRequest* request) {
    bool cookieSeen = false;
    char* line = request->m_pRecvBuf + request->m_nParsePos;
    while (*line) {
        char* end = strstr(line, "\r\n");
        if (!end) break;
        *end = '\0';
        char* value;
        if ((value = HeaderValue(line, "COOKIE:"))) {
            if (!cookieSeen) ReadCookies(request, SkipBlanks(value));
            cookieSeen = true;
        } else if ((value = HeaderValue(line, "HOST:"))) {
            ReadHost(request, value);
        } else if ((value = HeaderValue(line, "ACCEPT-ENCODING:"))) {
            if (strcasestr(value, "GZIP")) request->m_bAcceptGzip = true;
        } else if (HeaderValue(line, "IF-MODIFIED-SINCE:")) {
            request->m_bIfModifiedSince = true;
        } else if ((value = HeaderValue(line, "IF-NONE-MATCH:"))) {
            value = SkipBlanks(value);
            request->m_nETag = (*value >= '0' && *value <= '9') ? strtoull(value, nullptr, 10) : 0;
        } else if ((value = HeaderValue(line, "X-CSRF-TOKEN:"))) {
            value = SkipBlanks(value);
            if (*value) request->m_pszCsrfToken = value;
        }
        line = end + 2;
    }
    request->m_nParsePos = int(line - request->m_pRecvBuf);
}

// Compares every byte of the stored token whatever the first difference, so
// the reply time tells nothing about how much of a guess was right.
bool SameToken(const char* given, const std::string& stored) {
    const size_t length = strlen(given);
    unsigned char difference = length == stored.size() ? 0 : 1;
    for (size_t i = 0; i < stored.size(); ++i)
        difference |= static_cast<unsigned char>(stored[i] ^ (i < length ? given[i] : 0));
    return difference == 0;
}

const char* QueryString(const WebRequest* request) {
    return request->m_nQueryOffset ? request->m_pRecvBuf + request->m_nQueryOffset : "";
}

bool IsRouted(const WebRequest* request) { return request->m_pfnGet || request->m_pfnPost; }

// A routed request that carries a session or a password (the login) while
// HTTPS is on, on the plain port: it goes to HTTPS as the start page does,
// and its session is not even looked at. The web API keeps its own check.
bool SessionRouteOnPlainPort(const WebRequest* request) {
    const char* path = request->m_pszPath;
    return IsRouted(request) && (strcmp(path, "/auth") == 0 || !RouteNeedsNoSession(path)) &&
           MustMoveToHttps(request);
}

// The session check proper, under the volatile tree's lock. 0 valid or
// anonymous, 1 failed.
int CheckSession(WebRequest* request, CfgNode* root) {
    auto fail = [&](int level, int severity, const char* message) {
        JOURNAL(level, severity, JC_WEBSE, "    PWR (%d) => %s", int(request->m_hSocket), message);
        return 1;
    };
    if (!request->m_bHaveSessionCookie || request->m_szSessionId[0] == '\0') {
        if (request->m_bHaveUserCookie)
            return fail(JL_DEB, JS_INFO, " BROWSER: user cookie set BUT no session cookie");
        return 0;
    }
    if (request->m_szUserNode[0] == '\0')
        return fail(JL_DEB, JS_INFO, " BROWSER: browser missing User cookie");
    CfgNode* sessions = root ? root->FindChild("sessions") : nullptr;
    if (!sessions) return fail(JL_DEB, JS_INFO, " APPLICATION: No registered sessions");
    CfgNode* session = sessions->FindChild(request->m_szSessionId);
    if (!session) return fail(JL_DEB, JS_INFO, " BROWSER: session cookie is not registered");
    CfgNode* user = session->FindChild("usernode");
    if (!user) return fail(JL_NOR, JS_ERRO, " SECURITY: invalid registered session: missing user");
    if (user->Value() != request->m_szUserNode)
        return fail(JL_DEB, JS_INFO, " SECURITY: user cookie doesn't match session user");
    CfgNode* timeout = session->FindChild("sessionTimeout");
    if (!timeout) return fail(JL_DEB, JS_INFO, " SECURITY: user cookie doesn't have valid timeout");
    const int64_t clock = GlobalContext::GetMasterClock();
    if (strtoll(timeout->Value().c_str(), nullptr, 10) < clock) {
        CfgNode::DeleteNode(&session);
        return fail(JL_DEB, JS_INFO, " SECURITY: user session timeout expired");
    }
    if (CfgNode* ping = session->FindChild("sessionPing")) ping->SetNodeValue(clock);
    CfgNode* token = session->FindChild("sessionCSRFToken");
    if (!token) return fail(JL_DEB, JS_INFO, " SECURITY: user session does not have CSRF token");
    if (request->m_pszCsrfToken) {
        if (!SameToken(request->m_pszCsrfToken, token->Value()))
            return fail(JL_DEB, JS_INFO, " BROWSER: invalid CSRF token");
    } else {
        std::vector<char> given(kCsrfParamBufferSize, '\0');
        if (GetFormField(QueryString(request), "csrf", given.data(), given.size())) {
            if (!SameToken(given.data(), token->Value()))
                return fail(JL_DEB, JS_INFO, " BROWSER: invalid CSRF token");
        } else if (IsRouted(request)) {
            return fail(JL_DEB, JS_INFO, " BROWSER: missing CSRF token");
        }
    }
    request->m_bAuthenticated = 1;
    CfgNode* flag = session->FindChild("AdminFlag");
    request->m_bAdmin = flag && flag->Value() == "admin";
    return 0;
}

// A role and database named in the query string replace the stored ones
// only when the user may use them.
void ApplyRoleDatabaseOverride(WebRequest* request) {
    char role[kWebFieldSize];
    char database[kWebFieldSize];
    const char* query = QueryString(request);
    if (!GetFormField(query, "role", role) ||
        !GetFormField(query, "database", database))
        return;
    if (SetRequestedRoleDatabase(request, role, database) == 0)
        PWR_JOURNAL(JL_DEB, JS_INFO, request, "Overriding role and database with \"%s\" and \"%s\"",
                    role, database);
}

int Reply401(WebRequest* request) {
    PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Request failed required authentication");
    PWR_JOURNAL(JL_DEB, JS_INFO, request, "Reply with 401 Authentication Required error");
    std::string reply = "HTTP/1.1 401 Authentication Required\r\nConnection: close\r\n";
    reply += kServerLine;
    if (request->m_bHaveUserCookie) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE,
                "One of these two occurred (a) Session timeout or (b) client and server times are "
                "not in sync with each other");
        reply += "Set-Cookie: usernode=\r\nSet-Cookie: username=\r\nSet-Cookie: usertype=\r\n";
    }
    if (request->m_bHaveSessionCookie) reply += ExpiredSessionCookieLine();
    reply += "\r\n";
    return CloseWithReply(request, reply.c_str());
}

}  // namespace

int ParseHTTPRequestHeaders(WebRequest* request) {
    // Rights start cleared: only the session check below grants any.
    ClearRequestUser(request);
    request->m_bHaveUserCookie = request->m_bHaveSessionCookie = false;
    request->m_szSessionId[0] = request->m_szLocale[0] = '\0';
    CfgNode* root = CfgTree::sm_volatileTree;
    ScopedTreeLock lock(root);
    ReadHeaderLines(request);
    if (SessionRouteOnPlainPort(request)) return 0;
    PWR_JOURNAL(JL_DEB, JS_INFO, request, "Validate cookie information");
    return CheckSession(request, root);
}

int ParseWebRequest(WebRequest* request) {
    PWR_JOURNAL(JL_DEB, JS_INFO, request, "Parse HTTP header");
    char* line = request->m_pRecvBuf + request->m_nParsePos;
    char* end = strstr(line, "\r\n");
    if (!end) {
        PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Failed to locate complete header");
        return Close(request);
    }
    *end = '\0';
    request->m_nParsePos = int(end + 2 - request->m_pRecvBuf);

    PWR_JOURNAL(JL_DEB, JS_INFO, request, "Parse HTTP method");
    char* cursor = line;
    char* method = NextToken(&cursor);
    if (!method) {
        PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Failed to locate header method");
        return Close(request);
    }
    PWR_JOURNAL(JL_DEB, JS_INFO, request, "Identify URI and Query strings");
    char* uri = NextToken(&cursor);
    if (!uri) {
        PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Failed to locate header URI");
        return Close(request);
    }
    char* path = uri;
    // Only a URI that does not start with its path can be absolute: a query
    // may well hold "://" (the webapp zip's uri does).
    char* colon = uri[0] == '/' ? nullptr : strchr(uri, ':');
    if (colon && colon[1] == '/' && colon[2] == '/') {
        const size_t schemeLength = size_t(colon - uri);
        if (!((schemeLength == 4 && strncasecmp(uri, "HTTP", 4) == 0) ||
              (schemeLength == 5 && strncasecmp(uri, "HTTPS", 5) == 0))) {
            PWR_JOURNAL(JL_DEB, JS_INFO, request, "Unsupported scheme in URI '%s'",
                        MaskPasswords(uri).c_str());
            return Close(request);
        }
        static char rootPath[] = "/";
        path = strchr(colon + 3, '/');
        if (!path) path = rootPath;
    }
    if (char* question = strchr(path, '?')) {
        *question = '\0';
        request->m_nQueryOffset = int(question + 1 - request->m_pRecvBuf);
    }
    if (strcmp(path, "/downloadsavedreport") == 0 || strcmp(path, "/api/download") == 0)
        request->m_bLongTransfer = true;

    PWR_JOURNAL(JL_DEB, JS_INFO, request, "Identify HTTP method (%s)", method);
    if (strcasecmp(method, "GET") == 0) {
        request->m_pfnGet = LookupGetHandler(path);
        if (request->m_pfnGet) PWR_JOURNAL(JL_DEB, JS_INFO, request, "Handle GET method for '%s'", path);
    } else if (strcasecmp(method, "POST") == 0) {
        request->m_pfnPost = LookupPostHandler(path);
        if (request->m_pfnPost) PWR_JOURNAL(JL_DEB, JS_INFO, request, "Handle POST method for '%s'", path);
    } else {
        PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Invalid method (%s)", method);
        PWR_JOURNAL(JL_DEB, JS_INFO, request, "Reply with 405 Method Not Allowed error");
        return CloseWithReply(request,
                              "HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\n"
                              "Server: Velmora Tallyvane\r\n\r\n");
    }

    request->m_pszPath = path;
    ParseHTTPRequestHeaders(request);
    if (SessionRouteOnPlainPort(request)) {
        PWR_JOURNAL(JL_DEB, JS_INFO, request, "Sending '%s' on the plain port to HTTPS", path);
        SendToHttps(request);
        return Close(request);
    }
    if (request->m_bAuthenticated) {
        SetCurrentRoleDatabase(request);
        ApplyRoleDatabaseOverride(request);
    }
    if (IsRouted(request)) {
        if (!request->m_bAuthenticated && !RouteNeedsNoSession(path)) return Reply401(request);
        request->m_pszPath = request->m_nQueryOffset ? request->m_pRecvBuf + request->m_nQueryOffset
                                                     : g_emptyText;
    } else {
        request->m_pszPath = path[0] == '/' ? path + 1 : path;
        PWR_JOURNAL(JL_DEB, JS_INFO, request, "Serve up file for '%s'", request->m_pszPath);
    }
    request->m_nReadState = 0;
    return 0;
}

std::string MaskPasswords(const char* text) {
    static constexpr char kName[] = "password=";
    constexpr size_t kNameLength = sizeof kName - 1;
    std::string out = text ? text : "";
    for (size_t at = 0; at + kNameLength <= out.size(); ++at) {
        const bool starts = at == 0 || out[at - 1] == '&' || out[at - 1] == '?';
        if (!starts || strncasecmp(out.c_str() + at, kName, kNameLength) != 0) continue;
        const size_t value = at + kNameLength;
        const size_t end = out.find('&', value);
        out.replace(value, (end == std::string::npos ? out.size() : end) - value, "*****");
        at = value;
    }
    return out;
}

std::string GetRequestParam(const WebRequest& request, const char* name) {
    std::vector<char> value(kRequestParamBufferSize, '\0');
    if (GetFormField(request.m_pszPath, name, value.data(), value.size()) ||
        GetFormField(request.m_pszBody, name, value.data(), value.size()))
        return std::string(value.data());
    return std::string();
}
