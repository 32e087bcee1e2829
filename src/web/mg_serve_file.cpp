// ServeUpFile and DownloadFile.
#include "web/mg_serve_file.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_utility.h"
#include "web/mg_http_response.h"
#include "web/mg_web_file_access.h"
#include "web/mg_web_request.h"
#include "web/mg_webapp_zip.h"

namespace {

// Kept as a named array because ServeUpFile recognises a zip by comparing the address of this
// line, not its text. The table entry must go on using this same object.
const char kZipTypeLine[] = "Content-Type: application/octet-stream\r\n";

// A piece of text to look for in a file name, and the complete header line, CRLF included, that
// goes with it.
struct ContentType {
    const char* part;
    const char* line;
};

// Order matters, because ContentTypeLine takes the first entry found anywhere in the name: ".htm"
// also covers ".html", and "data.xml.zip" is sent as XML. An entry whose text contains another
// entry's text has to stand before it. The match is case-sensitive.
const ContentType kContentTypes[] = {
    {".gif", "Content-Type: image/gif\r\n"},
    {".png", "Content-Type: image/png\r\n"},
    {".css", "Content-Type: text/css\r\n"},
    {".js", "Content-Type: text/javascript; charset=UTF-8\r\n"},
    {".htm", "Content-Type: text/html; charset=UTF-8\r\n"},
    {".jpg", "Content-Type: image/jpeg\r\n"},
    {".ico", "Content-Type: image/ico\r\n"},
    {".wav", "Content-Type: audio/x-wav\r\n"},
    {".xml", "Content-Type: text/xml\r\n"},
    {".jar", "Content-Type: application/zip; charset=binary\r\n"},
    {".zip", kZipTypeLine},
    {".txt", "Content-Type: text/plain; charset=UTF-8\r\n"},
    {".cfg", "Content-Type: text/plain; charset=UTF-8\r\n"},
};

bool Authenticated(const WebRequest* request) { return request->m_bAuthenticated != 0; }

// Drops whatever part of a reply was already built, so the refusal is the only thing sent. If even
// the short header cannot be stored, it is freed too and the connection closes without a reply.
void Refuse(WebRequest* request) {
    SBFree(&request->m_sbHeader);
    SBFree(&request->m_sbBody);
    // An anonymous browser asking for a missing or forbidden file is told to log in.
    const char* reply = Authenticated(request)
                            ? "HTTP/1.1 404 Not Found\r\nConnection: close\r\nServer: Velmora Tallyvane\r\n\r\n"
                            : "HTTP/1.1 401 Authentication Required\r\nConnection: close\r\n"
                              "Server: Velmora Tallyvane\r\n\r\n";
    if (SBAppend(&request->m_sbHeader, reply) != 0) SBFree(&request->m_sbHeader);
    request->m_nState = WRS_CLOSE;
}

// Sends a reply that is complete in its header. It leaves the buffers as they are, so it is meant
// for use before anything has been put in them.
void ReplyShort(WebRequest* request, const char* reply) {
    if (SBAppend(&request->m_sbHeader, reply) != 0) SBFree(&request->m_sbHeader);
    request->m_nState = WRS_CLOSE;
}

// Fills the body buffer from the file, never past the announced length (a
// journal file may grow while it is sent). The state becomes close at the end.
void Stream(WebRequest* request) {
    SocketBuffer* body = &request->m_sbBody;
    // One byte of the capacity is kept back for the terminating NUL written after the loop.
    while (body->m_nLength < body->m_nCapacity - 1 && request->m_nFileLeft > 0) {
        // The read is the smaller of free room and remaining file: with capacity 1000 and 400
        // bytes held there is room for 599, but if only 250 bytes of the file are left, 250 are
        // read.
        int64_t want = body->m_nCapacity - 1 - body->m_nLength;
        if (want > request->m_nFileLeft) want = request->m_nFileLeft;
        size_t n = fread(body->m_pData + body->m_nLength, 1, size_t(want), request->m_pFile);
        if (n == 0) {
            request->m_nFileLeft = 0;  // the file shrank: the peer sees a short body
            break;
        }
        body->m_nLength += int(n);
        request->m_nFileLeft -= int64_t(n);
    }
    body->m_pData[body->m_nLength] = '\0';
    // While bytes remain the state is left alone, and a later call of ServeUpFile or DownloadFile
    // continues here because the request's file is still set.
    if (request->m_nFileLeft == 0) request->m_nState = WRS_CLOSE;
}

// Opens a regular file without blocking on a FIFO or device, with its size.
// 0 opened, 1 missing (or not a regular file), 2 a directory, 3 not opened.
int OpenRegularFile(const char* path, FILE** file, int64_t* size) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would stall the thread. O_CLOEXEC
    // keeps the descriptor out of programs the server starts.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 1 : 3;
    // Type and size are taken from the open descriptor and not from the path, so they describe the
    // file that will be read even if the path is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool directory = S_ISDIR(st.st_mode);
        close(fd);
        return directory ? 2 : 1;
    }
    // The flag was needed only for the open, so the descriptor goes back to blocking mode before
    // stdio reads from it.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *file = fdopen(fd, "rb");
    if (!*file) {
        // A failed fdopen does not take over the descriptor, so it is closed here. After success,
        // closing the FILE closes it as well.
        close(fd);
        return 3;
    }
    *size = int64_t(st.st_size);
    return 0;
}

bool OpenForSending(WebRequest* request, const char* filePath, const char* function, int64_t* size) {
    // On success the open file is stored in the request, which is what turns the next ServeUpFile
    // or DownloadFile call into a continuation. Failures are journalled under the caller's name,
    // and the caller sends the refusal.
    switch (OpenRegularFile(filePath, &request->m_pFile, size)) {
        case 0: return true;
        case 1:
            JOURNAL_AT(function, JL_DEB, JS_ERRO, JC_WEBSE, "ServeUpFile failed to find file '%s'", filePath);
            return false;
        case 2:
            JOURNAL_AT(function, JL_DEB, JS_ERRO, JC_WEBSE, "ServeUpFile given non-file '%s'", filePath);
            return false;
        default:
            JOURNAL_AT(function, JL_DEB, JS_ERRO, JC_WEBSE, "ServeUpFile failed to open file '%s'", filePath);
            return false;
    }
}

// The cookie lines of a reply to a request without a valid session that
// still carries the user's cookies: forget them.
std::string ClearingCookies(const WebRequest* request) {
    std::string lines;
    // The two flags are independent, and with neither set the result is empty, so callers can
    // append it without a test.
    if (request->m_bHaveUserCookie)
        lines += "Set-Cookie: usernode=\r\nSet-Cookie: username=\r\nSet-Cookie: usertype=\r\n";
    if (request->m_bHaveSessionCookie) lines += ExpiredSessionCookieLine();
    return lines;
}

// Starts the body buffer and the stream; false (both buffers freed) when
// memory is short.
bool StartBody(WebRequest* request, int64_t size) {
    // A small file gets a buffer that holds it whole plus the NUL, so 100 bytes need 101 and an
    // empty file 1. A larger one gets the fixed buffer and is sent in pieces. The comparison is
    // made in 64 bits, before the size is narrowed to int.
    const int capacity = size + 1 < kServeBodyBuffer ? int(size + 1) : kServeBodyBuffer;
    if (SBInit(&request->m_sbBody, capacity) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "SBInit failed to initialize body socket buffer");
        SBFree(&request->m_sbHeader);
        SBFree(&request->m_sbBody);
        return false;
    }
    // Stream counts down from this value, so it must be set before the first call. With a size of
    // 0 that call reads nothing and sets the state to close.
    request->m_nFileLeft = size;
    Stream(request);
    return true;
}

// The 301 to HTTPS for the start page. Only a well-formed Host header is
// echoed (HTML-escaped in the body); any other goes to the server's address.
void RedirectToHttps(WebRequest* request) {
    char own[kGlobalAddressSize];
    GlobalContext::GetWebAddress(own, sizeof own);
    const std::string host = request->m_bHostValid ? request->m_pszHost : own;
    const int port = GlobalContext::GetHttpsPort();
    // The escaped form is for the HTML body only. The Location header below takes the plain host,
    // where HTML escapes would be wrong.
    const std::string shown = HtmlEscape(host.c_str());
    const std::string body = FormatString(
        "<html> <head> <title>Moved</title> </head> <body> <h1>Moved</h1> <p>This page has moved to "
        "<a href=\"https://%s:%d\">https://%s:%d</a>.</p> </body> </html>",
        shown.c_str(), port, shown.c_str(), port);
    // Header and body stand or fall together: if either cannot be stored both are freed, so no
    // header announces a length without its body.
    if (SBAppend(&request->m_sbBody, body.c_str()) != 0 ||
        SBPrint(&request->m_sbHeader,
                "HTTP/1.1 301 Moved Permanently\r\nLocation: https://%s:%d\r\nConnection: close\r\n"
                "Content-Type: text/html; charset=UTF-8\r\nContent-Length: %d\r\n"
                "Cache-control: no-cache\r\n%s\r\n",
                host.c_str(), port, int(body.size()), kServerLine) != 0) {
        SBFree(&request->m_sbHeader);
        SBFree(&request->m_sbBody);
    }
    request->m_nState = WRS_CLOSE;
}

const char* QueryOf(const WebRequest* request) {
    // An offset of 0 means the request has no query. The pointer is worked out afresh on each
    // call, since an offset stays right when the receive buffer is reallocated and a kept pointer
    // would not.
    return request->m_nQueryOffset ? request->m_pRecvBuf + request->m_nQueryOffset : "";
}

}  // namespace

bool MustMoveToHttps(const WebRequest* request) {
    // Without a TLS context there is no HTTPS to move to, so plain requests are then served as
    // they are.
    return GlobalContext::GetTlsContext() && !request->m_bTls;
}

void SendToHttps(WebRequest* request) {
    // A request with no Host header is refused, while one whose Host is malformed is still
    // redirected, to the server's own address.
    if (!request->m_pszHost) {
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE,
                "Unable to redirect request to SSL port due to missing host.");
        return Refuse(request);
    }
    RedirectToHttps(request);
}

// Returns the table's own pointer, which ServeUpFile relies on to recognise a zip. A name that
// matches no entry is sent as HTML.
const char* ContentTypeLine(const char* name) {
    for (const ContentType& type : kContentTypes)
        if (strstr(name, type.part)) return type.line;
    return "Content-Type: text/html; charset=UTF-8\r\n";
}

std::string DispositionFileName(const char* name) {
    std::string out;
    for (const char* p = name; *p; ++p)
        if (*p != '"' && *p != '\\' && *p != '\r' && *p != '\n') out += *p;
    return out;
}

void ServeUpFile(WebRequest* request, const char* path, const char* root) {
    // An open file means the header has gone out with an earlier call. Only the next piece is
    // needed then, and path and root are not looked at again.
    if (request->m_pFile) {
        Stream(request);
        return;
    }
    if (!path || strlen(path) >= kServePathLimit) {
        JOURNAL(JL_DEB, JS_WARN, JC_WEBSE, "ServeUpFile given illegal file name");
        return Refuse(request);
    }
    // An empty path is the start page, the only one this function redirects to HTTPS. The redirect
    // has to come before the name is replaced.
    if (path[0] == '\0') {
        if (MustMoveToHttps(request)) return SendToHttps(request);
        path = "index.html";
    }
    std::string name = path;
    for (char& c : name)
        if (c == '\\') c = '/';
    bool cacheable = false;
    if (name.compare(0, 4, "rep-") == 0) {
        // The presence of If-Modified-Since is enough for a 304. Neither the date sent nor the
        // file itself is looked at.
        if (request->m_bIfModifiedSince)
            return ReplyShort(request,
                              "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nContent-Length: 0\r\n"
                              "Expires: Wed, 15 Apr 2020 20:00:00 GMT\r\n"
                              "Last-Modified: Sat, 15 Apr 2000 20:00:00 GMT\r\n"
                              "Server: Velmora Tallyvane\r\n\r\n");
        // A name shorter than the prefix cannot hold a file name after it.
        if (name.size() < kVersionedPrefixLength) {
            JOURNAL(JL_DEB, JS_WARN, JC_WEBSE, "ServeUpFile given illegal file name");
            return Refuse(request);
        }
        name.erase(0, kVersionedPrefixLength);
        cacheable = true;
    } else if (strcasecmp(name.c_str(), "FAVICON.ICO") == 0) {
        cacheable = true;
    }
    // Decoding never lengthens the text, so the encoded size plus a NUL is enough. "a%20b" shrinks
    // from 5 characters to 3, and the string is then cut back to its real length.
    std::string decoded(name.size() + 1, '\0');
    UrlDecode(name.c_str(), decoded.data(), false);
    decoded.resize(strlen(decoded.c_str()));

    const size_t rootLength = strlen(root);
    std::string filePath;
    // A path that already begins with the root is taken as it is. Otherwise the root goes in
    // front, so root "/srv/web" and "a/b.css" give "/srv/web/a/b.css".
    if (rootLength == 0 || decoded.compare(0, rootLength, root) == 0) {
        filePath = decoded;
    } else {
        std::string joined = root;
        if (joined.back() != '/') joined += '/';
        joined += decoded;
        // A joined path that is too long leaves filePath empty, and the empty check further down
        // turns that into a refusal.
        if (joined.size() < kServeFilePathLimit) filePath = joined;
    }
    const bool webapp = filePath.find("vmt_webapp") != std::string::npos &&
                        filePath.find(".zip") != std::string::npos;
    char uri[kWebappUriMax + 1] = "";
    if (webapp) {
        // The uri comes from the query and is written into the zip later, so it is fetched and
        // checked before any file is touched.
        if (!GetFormField(QueryOf(request), "uri", uri)) {
            JOURNAL(JL_DEB, JS_WARN, JC_WEBSE, "Webapp requires a uri");
            return Refuse(request);
        }
        if (!IsWebappUri(uri)) {
            JOURNAL(JL_DEB, JS_WARN, JC_WEBSE, "Webapp uri refused: not an http or https URL");
            return Refuse(request);
        }
        // Keeps the lookup below from switching to a ".gz" file, because ReplaceWebappData has to
        // work on the zip itself.
        request->m_bAcceptGzip = false;
    }
    bool gzipped = false;
    // The empty test matters: ".gz" added to an empty path would no longer be empty and could slip
    // past the refusal below.
    if (request->m_bAcceptGzip && !filePath.empty()) {
        struct stat st;
        const std::string gz = filePath + ".gz";
        if (stat(gz.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            filePath = gz;
            gzipped = true;
        }
    }
    if (filePath.empty()) {
        JOURNAL(JL_DEB, JS_WARN, JC_WEBSE, "ServeUpFile given illegal file name");
        return Refuse(request);
    }
    // Checked on the decoded and joined path, so dots written as %2e are seen too. A harmless name
    // with two dots in a row, such as "a..b.css", is refused as well.
    if (filePath.find("..") != std::string::npos) {
        JOURNAL(JL_DEB, JS_WARN, JC_WEBSE, "ServeUpFile given traversal hack");
        return Refuse(request);
    }
    const bool adminFile = filePath.find("vmadmin_") != std::string::npos;
    if (adminFile) {
        // A non-administrator gets the same reply as for a missing file. Clearing cacheable
        // afterwards overrides what a "rep-" name set earlier.
        if (!request->m_bAdmin) return Refuse(request);
        cacheable = false;
    }
    const char* webRoot = GetRootPath(RPT_WEBCLIENT);
    // The list of known web files applies only when serving from the web client root. For other
    // roots the caller's choice of root decides.
    if (webRoot && strcmp(root, webRoot) == 0) {
        const char* relative = filePath.c_str();
        if (filePath.compare(0, rootLength, root) == 0) relative += rootLength;
        if (!WebFileAccess::Contains(GlobalContext::GetWebFiles(), relative)) {
            // A miss under "help" is refused like any other but not journalled.
            if (strncmp(relative, "help", 4) != 0)
                JOURNAL(JL_ALW, JS_WARN, JC_WEBSE, "ServeUpFile invalid file access '%s' by '%s' user",
                        filePath.c_str(), request->m_szUserNode[0] ? request->m_szUserNode : "anonymous");
            return Refuse(request);
        }
    }
    // ReplaceWebappData gets a writable copy, so filePath keeps the original name for the menu
    // tests further down.
    char servedPath[kRootPathBufferSize];
    snprintf(servedPath, sizeof servedPath, "%s", filePath.c_str());
    if (webapp && !ReplaceWebappData(request, servedPath, uri)) return Refuse(request);

    int64_t size = 0;
    if (!OpenForSending(request, servedPath, "ServeUpFile", &size)) return Refuse(request);

    // Chosen by the requested name and not the opened path, so a file sent from its ".gz" form
    // still carries the type of its uncompressed content.
    const char* typeLine = ContentTypeLine(name.c_str());
    std::string header = "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: " +
                         HttpDate(GlobalContext::GetMasterClock()) + "\r\n" + typeLine;
    // Compares addresses, not text. It works because the table and this test use the same array.
    if (typeLine == kZipTypeLine)
        header += "Content-Disposition:attachment; filename=\"" + DispositionFileName(decoded.c_str()) + "\"\r\n";
    if (cacheable) {
        header += kCacheableLines;
        // A compressed reply is marked private so that shared caches do not hand it to clients
        // that cannot read gzip.
        header += gzipped ? "Cache-control: private\r\n" : "Cache-control: public\r\n";
    } else {
        header += "Expires: 0\r\n";
        header += filePath.find("vmadmin_settings_menu.json") != std::string::npos ||
                          filePath.find("vmadmin_system_menu.json") != std::string::npos
                      ? "Cache-control: no-cache\r\n"
                      : "Cache-control: must-revalidate\r\n";
    }
    // The size measured at opening, which is the compressed size for a ".gz" file. Stream never
    // sends more than this.
    header += FormatString("Content-Length: %" PRId64 "\r\n", size);
    if (gzipped) header += "Content-Encoding: gzip\r\n";
    // A request without a valid session has its old cookies cleared. For a logged-in user, loading
    // the start page sends the session cookie again with a full timeout from now, and other files
    // leave it alone.
    if (!Authenticated(request))
        header += ClearingCookies(request);
    else if (decoded == "index.html")
        header += SessionCookieLine(request->m_szSessionId,
                                    GlobalContext::GetMasterClock() + WebSessionTimeout(),
                                    request->m_bTls);
    header += kServerLine;
    header += "\r\n";
    if (SBAppend(&request->m_sbHeader, header.c_str()) != 0) {
        SBFree(&request->m_sbHeader);
        return;
    }
    StartBody(request, size);
}

void DownloadFile(WebRequest* request, const char* filePath, const char* downloadName,
                  bool attachment) {
    // Later calls only continue the stream, as in ServeUpFile. On the first call the path is
    // opened as given, with no decoding, root or file list applied, so the caller must have
    // settled which file may be sent.
    if (request->m_pFile) {
        Stream(request);
        return;
    }
    if (!filePath || !*filePath) {
        JOURNAL_AT("DownloadFile", JL_DEB, JS_ERRO, JC_WEBSE, "ServeUpFile given illegal file name");
        return Refuse(request);
    }
    int64_t size = 0;
    if (!OpenForSending(request, filePath, "DownloadFile", &size)) return Refuse(request);
    const std::string name = DispositionFileName(downloadName ? downloadName : "");
    std::string header = "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: " +
                         HttpDate(GlobalContext::GetMasterClock()) + "\r\n";
    if (attachment) {
        // A name outside ASCII before its first '_' is announced by the rest.
        const size_t underscore = name.find('_');
        // With no underscore the prefix is the whole name, so the ASCII test then covers all of
        // it.
        const std::string prefix = name.substr(0, underscore);
        const std::string rest = underscore == std::string::npos ? "" : name.substr(underscore + 1);
        bool ascii = true;
        // The unsigned type is needed: where plain char is signed, bytes from 0x80 up would be
        // negative and the test would miss them.
        for (unsigned char c : prefix)
            if (c >= 0x80) ascii = false;
        // For "Umsätze_2024.csv" the prefix holds non-ASCII bytes, so the file is announced as
        // "Report_2024.csv", while "Sales_2024.csv" keeps its name.
        header += "Content-Type: application/octet-stream\r\nContent-Disposition:attachment; filename=\"" +
                  (ascii ? name : "Report_" + rest) + "\"\r\n";
    } else {
        // The type is taken from the file on disk and not from the download name. Any other kind
        // of file is sent without a Content-Type line.
        if (strstr(filePath, ".pdf")) header += "Content-Type: application/pdf\r\n";
        else if (strstr(filePath, ".csv")) header += "Content-Type: text/csv;charset=UTF-8\r\n";
        header += "Content-Disposition:inline; filename=\"" + name + "\"\r\n";
    }
    header += "Expires: 0\r\nCache-control: must-revalidate\r\n";
    header += FormatString("Content-Length: %" PRId64 "\r\n", size);
    // Only the clearing of stale cookies is done here. Unlike the start page, a download does not
    // renew the session cookie.
    if (!Authenticated(request)) header += ClearingCookies(request);
    header += kServerLine;
    header += "\r\n";
    if (SBAppend(&request->m_sbHeader, header.c_str()) != 0) {
        SBFree(&request->m_sbHeader);
        return;
    }
    StartBody(request, size);
}
