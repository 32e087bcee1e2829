// HttpResponse, InvokeWebHandler, the error replies and SendHttpResponse.
#include "web/mg_http_response.h"

#include <strings.h>
#include <zlib.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"

namespace {

// The gzip member's fixed header: deflate, no flags, no time, OS 11.
const unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0x0b};

// The two date forms of the replies: HTTP dates and cookie expiries.
enum class DateForm { kHttp, kCookie };

// gmtime_r fills a local struct, so concurrent replies share no static buffer. Second 0 reads
// "Thu, 01 Jan 1970 00:00:00 GMT" as an HTTP date and "Thu, 01-Jan-1970 00:00:00 GMT" as a cookie
// expiry in the C locale; the day and month names and %X follow the process locale.
std::string FormatUtc(int64_t seconds, DateForm form) {
    time_t t = time_t(seconds);
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[64];
    if (form == DateForm::kHttp) strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    else strftime(text, sizeof text, "%a, %d-%b-%Y %X GMT", &tm);
    return text;
}

// Low byte first, as the gzip trailer demands on any host: 0x01020304 is stored as 04 03 02 01.
void PutLittleEndian(unsigned char* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The error body of a format; sets the content type.
std::string ErrorBody(int32_t format, int status, const char* reason, const std::string& message,
                      const char** contentType) {
    switch (format) {
        case HEF_PLAIN:
            *contentType = "text/plain";
            return FormatString("httpStatusCode: %d\nhttpMessage: %s\ndetailedMessage: %s", status,
                                reason, message.c_str());
        case HEF_HTML: {
            *contentType = "text/html";
            // Reason and message are escaped here because both land inside markup; the plain text
            // form above inserts them as they are.
            const std::string r = HtmlEscape(reason);
            return FormatString(
                "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>%d %s"
                "</title></head><body><h1>%d %s</h1><p>%s</p><hr><address>Velmora Tallyvane"
                "</address></body></html>",
                status, r.c_str(), status, r.c_str(), HtmlEscape(message.c_str()).c_str());
        }
        case HEF_XML:
            *contentType = "text/xml";
            return FormatString(
                "<result><httpStatusCode>%d</httpStatusCode><httpMessage>%s</httpMessage>"
                "<detailedMessage>%s</detailedMessage></result>",
                status, XmlEscape(reason).c_str(), XmlEscape(message.c_str()).c_str());
        case HEF_JSON:
            *contentType = "application/json";
            // A refusal inside a successful reply (status 200, the browser
            // handlers' own refusals) is read from this member alone: it
            // names the refusal, not the status.
            return "{\"error\":\"" + JsonEscapeString(status < 400 ? message.c_str() : reason) + "\"}";
        default:
            *contentType = "";
            return std::string();
    }
}

// Compresses the body into m_sbBody; false (m_sbBody empty) when it cannot.
bool CompressInto(WebRequest* request, const SocketBuffer* body) {
    // Room for text that hardly shrinks, plus some of the gzip framing: a body of 1000 bytes gets
    // 16 + 1100 = 1116, of which GzipCompressBody keeps 18 for header and trailer and leaves 1098
    // to deflate. The extra byte in the allocation is not offered to the compressor.
    const size_t room = 16 + size_t(body->m_nLength * 1.1);
    if (SBInit(&request->m_sbBody, int(room) + 1) != 0) return false;
    memset(request->m_sbBody.m_pData, 0, size_t(request->m_sbBody.m_nCapacity));
    size_t written = room;
    if (GzipCompressBody(reinterpret_cast<unsigned char*>(request->m_sbBody.m_pData), &written,
                         reinterpret_cast<const unsigned char*>(body->m_pData),
                         size_t(body->m_nLength)) != 0) {
        // Freed at once, so the caller can fall back to the uncompressed body with m_sbBody empty.
        SBFree(&request->m_sbBody);
        return false;
    }
    // The compressor wrote straight into the memory, so the buffer's length has to be set by hand.
    request->m_sbBody.m_nLength = int(written);
    return true;
}

// Moves the stored session expiry forward and builds the matching cookie from the same value, so
// server and browser agree on the end of the session. The look-up and the write share one hold of
// the tree lock. Without a volatile tree or a sessionTimeout node for this id it returns false,
// and the reply goes out without a cookie instead of reviving a session that is gone.
bool RenewSession(WebRequest* request, int64_t expiry, std::string* line) {
    CfgNode* root = CfgTree::sm_volatileTree;
    if (!root) return false;
    ScopedTreeLock lock(root);
    CfgNode* timeout = root->FindChildPath({"sessions", request->m_szSessionId, "sessionTimeout"});
    if (!timeout) return false;
    timeout->SetNodeValue(expiry);
    *line = SessionCookieLine(request->m_szSessionId, expiry, request->m_bTls);
    return true;
}

}  // namespace

std::string HttpDate(int64_t seconds) { return FormatUtc(seconds, DateForm::kHttp); }

int64_t WebSessionTimeout() {
    unsigned seconds = GlobalContext::GetSessionTimeout();
    // A setting of 0 means the default, not a session that ends at once; the widening to int64_t
    // lets callers add the value to the clock or subtract it.
    return seconds != 0 ? int64_t(seconds) : int64_t(kDefaultSessionTimeout);
}

std::string SessionCookieLine(const char* sessionId, int64_t expiry, bool secure) {
    return FormatString("Set-Cookie: %s=%s; expires=%s; %s%s\r\n", "sessionid", sessionId,
                        FormatUtc(expiry, DateForm::kCookie).c_str(), kSessionCookieAttributes,
                        secure ? "; Secure" : "");
}

std::string ExpiredSessionCookieLine() {
    return SessionCookieLine("", GlobalContext::GetMasterClock() - WebSessionTimeout());
}

std::string HtmlEscape(const char* text) {
    std::string out;
    if (!text) return out;
    // A single pass over the input, so the '&' of an entity just written is not escaped again:
    // "<a/b>" becomes "&lt;a&#x2F;b&gt;". Bytes of multi-byte UTF-8 characters match no case and
    // pass through unchanged.
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '\'': out += "&#x27;"; break;
            case '/': out += "&#x2F;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += *p;
        }
    }
    return out;
}

std::string XmlEscape(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += *p;
        }
    }
    return out;
}

int GzipCompressBody(unsigned char* output, size_t* outputSize, const unsigned char* input,
                     size_t inputLength) {
    const size_t room = *outputSize;
    *outputSize = 0;
    // Header and trailer need 18 bytes; with less, the subtraction for avail_out below would wrap
    // around to a huge size. *outputSize is already 0 here, so a failed call reports no output.
    if (room < sizeof kGzipHeader + 8) return Z_BUF_ERROR;
    z_stream stream{};
    // Negative window bits make zlib write raw deflate data with no header or checksum of its own,
    // which is why the gzip header and trailer are written by hand around it.
    int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return rc;
    memcpy(output, kGzipHeader, sizeof kGzipHeader);
    stream.next_in = const_cast<unsigned char*>(input);
    stream.avail_in = uInt(inputLength);
    stream.next_out = output + sizeof kGzipHeader;
    stream.avail_out = uInt(room - sizeof kGzipHeader - 8);
    // The whole input is given in one call, so Z_FINISH must reach Z_STREAM_END here; there is no
    // loop to supply more output room.
    rc = deflate(&stream, Z_FINISH);
    const size_t deflated = stream.total_out;
    deflateEnd(&stream);
    // Out of room, deflate says Z_OK: that must not read as success.
    if (rc != Z_STREAM_END) return rc == Z_OK ? Z_BUF_ERROR : rc;
    unsigned char* trailer = output + sizeof kGzipHeader + deflated;
    // Checksum and length both describe the uncompressed input, not the deflated bytes; the
    // checksum comes first.
    PutLittleEndian(trailer, uint32_t(crc32(0L, input, uInt(inputLength))));
    PutLittleEndian(trailer + 4, uint32_t(inputLength));
    *outputSize = sizeof kGzipHeader + deflated + 8;
    return 0;
}

void SendHttpResponse(WebRequest* request, const char* contentType, SocketBuffer* body,
                      bool cacheable, int status, const char* reason) {
    // Read once, so the Date line and a renewed session's expiry count from the same moment.
    const int64_t clock = GlobalContext::GetMasterClock();
    SocketBuffer* header = &request->m_sbHeader;
    // From here on `ok` carries the first failure forward: later steps are skipped and the end of
    // the function drops the whole reply.
    bool ok = SBPrint(header, "HTTP/1.1 %d %s\r\nConnection: close\r\nDate: %s\r\nContent-Type: %s\r\n",
                      status, reason, HttpDate(clock).c_str(), contentType) == 0;
    if (ok && cacheable)
        ok = SBPrint(header, "%sCache-control: private\r\n", kCacheableLines) == 0;
    else if (ok)
        ok = SBAppend(header, "Expires: 0\r\nCache-control: must-revalidate\r\n") == 0;
    if (ok && request->m_nETag != 0)
        ok = SBPrint(header, "Last-Modified: %s\r\nETag: %" PRIu64 "\r\n",
                     HttpDate(request->m_tLastModified).c_str(), request->m_nETag) == 0;
    bool compressed = false;
    // A text body of 512 bytes goes out plain, one of 513 is compressed. The type test ignores
    // case and looks at "text/" alone, so the default JSON type is not compressed. This runs
    // before Content-Length is printed, since that line needs the final size; a failed compression
    // just leaves the plain path.
    if (ok && request->m_bAcceptGzip && body->m_nLength > kGzipMinBodyLength &&
        strncasecmp(contentType, "TEXT/", 5) == 0)
        compressed = CompressInto(request, body);
    std::string cookie;
    if (ok && request->m_bRenewSession && RenewSession(request, clock + WebSessionTimeout(), &cookie))
        ok = SBAppend(header, cookie.c_str()) == 0;
    if (ok && compressed) {
        ok = SBPrint(header, "Content-Length: %d\r\nContent-Encoding: gzip\r\n",
                     request->m_sbBody.m_nLength) == 0;
    } else if (ok) {
        // Ownership moves by copying the struct and then resetting the caller's buffer; without
        // the reset, the caller's later SBFree would release memory the request still has to send.
        SBFree(&request->m_sbBody);
        request->m_sbBody = *body;
        *body = SocketBuffer();
        ok = SBPrint(header, "Content-Length: %d\r\n", request->m_sbBody.m_nLength) == 0;
    }
    // kServerLine brings its own line end, so the one added here is the empty line that closes the
    // headers. No header may be printed after it.
    if (ok) ok = SBPrint(header, "%s\r\n", kServerLine) == 0;
    if (!ok) {
        // A header cut off halfway must not reach the client, so both buffers go, including a body
        // already handed over.
        SBFree(&request->m_sbHeader);
        SBFree(&request->m_sbBody);
    }
}

void HttpResponse::SendError(int status, const char* format, ...) {
    WebRequest* request = m_pRequest;
    // A reply already begun must not get a second one mixed into it; the body is also checked for
    // bare memory, which can exist before any length is set.
    if (request->m_sbHeader.m_nLength || request->m_sbBody.m_nLength ||
        request->m_sbBody.m_nCapacity || request->m_sbBody.m_pData)
        return;
    const char* reason = HttpStatusReason(status);
    std::string message;
    const char* contentType = "";
    std::string body;
    try {
        va_list args;
        va_start(args, format);
        message = FormatStringV(format, args);
        va_end(args);
        body = ErrorBody(m_nFormat, status, reason, message, &contentType);
    } catch (const std::bad_alloc&) {
        return;
    }
    // Failures of the server (500 to 599) are journalled at JL_NOR, refusals such as 404 at the
    // debug level JL_DEB.
    JOURNAL_AT("HttpResponse::SendError", status >= 500 && status <= 599 ? JL_NOR : JL_DEB,
               JS_WARN, JC_WEBSE, "%s", message.c_str());
    // Set before the reply is written: if printing fails and the buffers end up empty,
    // InvokeWebHandler still sees the error as handled and does not send a 200 in its place.
    m_bSent = true;
    // A buffer apart from m_pBody, so whatever the handler had written before it failed stays out
    // of the error reply.
    SocketBuffer buffer;
    if (SBAppend(&buffer, body.c_str()) == 0)
        SendHttpResponse(request, contentType, &buffer, false, status, reason);
    SBFree(&buffer);
    request->m_nState = WRS_CLOSE;
}

void ResponsePrintf(HttpResponse& response, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = SBPrintV(response.m_pBody, format, args);
    va_end(args);
    // The exception leaves the handler and becomes the 500 reply in InvokeWebHandler, so handlers
    // need not check each print.
    if (rc != 0) throw std::bad_alloc();
}

void InvokeWebHandler(WebRequest& request, WebHandler handler) {
    SocketBuffer body;
    HttpResponse response(&request, &body);
    try {
        handler(request, response);
    } catch (const HttpException& e) {
        // Journalled with the place of the throw, and only when the exception names file, line and
        // function.
        if (e.GetLine() >= 0 && e.GetFile() && e.GetFunction() && JournalWants(JL_DEB))
            JournalSink()(e.GetFile(), e.GetLine(), e.GetFunction(), 0u, JL_DEB, JS_ERRO, JC_WEBSE,
                          "%s", e.GetMessage().c_str());
        // The message travels as an argument of "%s", since a percent sign in it would otherwise
        // be read as a conversion.
        response.SendError(e.GetStatus(), "%s", e.GetMessage().c_str());
    } catch (const std::bad_alloc&) {
        // This handler has to stand before the one for std::exception, the base of std::bad_alloc,
        // which would otherwise take the case.
        response.SendError(500, "Server Out Of Memory");
    } catch (const std::exception& e) {
        const char* what = e.what();
        response.SendError(500, "%s", what && *what ? what : "Internal Server Error");
    } catch (...) {
        response.SendError(501, "Unknown Error");
    }
    // Measured on the request's buffers, not on m_bSent, so a handler that filled them itself is
    // recognised too; its reply and the state it chose are then left alone.
    const bool replied = request.m_sbHeader.m_nLength != 0 || request.m_sbBody.m_nLength != 0;
    if (!replied) {
        if (!response.m_bSent) {
            const char* type = response.m_strContentType.empty() ? kDefaultContentType
                                                                 : response.m_strContentType.c_str();
            SendHttpResponse(&request, type, &body, response.m_bCacheable, 200, "OK");
        }
        request.m_nState = WRS_CLOSE;
    }
    // Still holds memory when the reply was compressed or an error replaced the handler's output;
    // after a hand-over it is empty.
    SBFree(&body);
}
