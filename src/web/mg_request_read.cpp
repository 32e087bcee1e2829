// GetWebRequest: the request reader's sub-states (header, fixed body, chunk
// size, chunk data, trailer) over the connection's receive buffer.
#include <cstring>
#include <strings.h>

#include "core/mg_journal.h"
#include "web/mg_request_read.h"
#include "web/mg_web_request.h"

namespace {

enum ReadState : int32_t {
    RS_START = 0,
    RS_HEADER = 1,
    RS_FIXED_BODY = 2,
    RS_CHUNK_SIZE = 3,
    RS_CHUNK_DATA = 4,
    RS_TRAILER = 5,
};

#define PWR_JOURNAL(level, severity, request, format, ...)                                \
    JOURNAL(level, severity, JC_WEBSE, "    PWR (%d) => " format, int((request)->m_hSocket), \
            ##__VA_ARGS__)

int Fail(WebRequest* request) {
    request->m_nReadState = RS_START;
    request->m_nState = WRS_CLOSE;
    return -1;
}

// The bare status line, without reason, header lines or blank line.
int Reject413(WebRequest* request) {
    if (SBPrint(&request->m_sbHeader, "HTTP/1.1 %d\r\n", 413) != 0)
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "    SBPrint failed");
    return Fail(request);
}

// More bytes are needed: wait for them while the socket is open; once the
// peer has finished sending, what arrived is all there is.
int NeedMore(WebRequest* request, const char* message) {
    if (request->m_hSocket != MGX_INVALID_SOCKET) {
        request->m_hWaitRead = request->m_hSocket;
        return 1;
    }
    JOURNAL(JL_DEB, JS_ERRO, JC_WEBSE, "    PWR (%d) => %s", int(request->m_hSocket), message);
    return Fail(request);
}

int Complete(WebRequest* request) {
    request->m_nReadState = RS_START;
    request->m_pszBody = request->m_pRecvBuf + request->m_nHeaderLen;
    return 0;
}

bool BeginsWithGet(const WebRequest* request) {
    return request->m_nRecvLen >= 3 && memcmp(request->m_pRecvBuf, "GET", 3) == 0;
}

int HeaderLimit(const WebRequest* request) {
    return BeginsWithGet(request) ? kWebGetHeaderLimit : kWebOtherHeaderLimit;
}

// Offset of "\r\n" at or after `from`, or -1.
int FindLineEnd(const WebRequest* request, int from) {
    const char* found = strstr(request->m_pRecvBuf + from, "\r\n");
    return found ? int(found - request->m_pRecvBuf) : -1;
}

// Decimal digits into a 64-bit number that stops growing past `cap`, so no
// count of digits can wrap it. False without a digit.
bool ParseDecimal(const char* text, int64_t cap, int64_t* value) {
    while (*text == ' ' || *text == '\t') ++text;
    if (*text < '0' || *text > '9') return false;
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (v <= cap) v = v * 10 + (*text - '0');
    *value = v;
    return true;
}

// Hexadecimal digits, capped as ParseDecimal. False without a digit.
bool ParseHex(const char* text, int64_t cap, int64_t* value) {
    int64_t v = 0;
    bool any = false;
    for (;; ++text) {
        int digit;
        if (*text >= '0' && *text <= '9') digit = *text - '0';
        else if (*text >= 'a' && *text <= 'f') digit = *text - 'a' + 10;
        else if (*text >= 'A' && *text <= 'F') digit = *text - 'A' + 10;
        else break;
        any = true;
        if (v <= cap) v = v * 16 + digit;
    }
    *value = v;
    return any;
}

int ReadHeader(WebRequest* request) {
    const char* end = strstr(request->m_pRecvBuf, "\r\n\r\n");
    if (!end) {
        // A header that has not ended within its limit never will: cut it off
        // rather than keep reading.
        if (request->m_nRecvLen >= HeaderLimit(request) + 4) {
            PWR_JOURNAL(JL_NOR, JS_ERRO, request, "Invalid request header %d > %d limit",
                        request->m_nRecvLen, HeaderLimit(request));
            return Reject413(request);
        }
        return NeedMore(request, "Invalid request header missing double newlines");
    }
    const int textLen = int(end - request->m_pRecvBuf) + 2;
    request->m_pRecvBuf[textLen] = '\0';
    request->m_nHeaderLen = textLen + 2;
    if (BeginsWithGet(request)) {
        if (textLen > kWebGetHeaderLimit) {
            PWR_JOURNAL(JL_NOR, JS_ERRO, request, "Invalid GET request %d > %d limit", textLen,
                        kWebGetHeaderLimit);
            return Reject413(request);
        }
        // A GET has no body: bytes after its header never reach a parameter.
        request->m_pRecvBuf[request->m_nHeaderLen] = '\0';
        return Complete(request);
    }
    if (textLen > kWebOtherHeaderLimit) {
        PWR_JOURNAL(JL_NOR, JS_ERRO, request, "Invalid request header %d > %d limit", textLen,
                    kWebOtherHeaderLimit);
        return Reject413(request);
    }
    if (const char* value = FindHeaderValue(request->m_pRecvBuf, "Transfer-Encoding")) {
        // Exactly one separator after the colon, as browsers send it.
        if (value[0] == '\0' || strncasecmp(value + 1, "CHUNKED", 7) != 0) {
            PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Invalid transfer encoding header");
            return Fail(request);
        }
        request->m_nChunkNext = request->m_nBodyEnd = request->m_nHeaderLen;
        request->m_nReadState = RS_CHUNK_SIZE;
        return -2;
    }
    const char* value = FindHeaderValue(request->m_pRecvBuf, "Content-Length");
    if (!value) {
        PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Invalid request header missing body length identifier");
        return Fail(request);
    }
    int64_t length = 0;
    if (!ParseDecimal(value, kWebBodyLimit, &length)) {
        PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Invalid content length header");
        return Fail(request);
    }
    if (length > kWebBodyLimit) {
        PWR_JOURNAL(JL_NOR, JS_ERRO, request, "Invalid Content Length %lld > %d limit",
                    static_cast<long long>(length), int(kWebBodyLimit));
        return Reject413(request);
    }
    request->m_nContentLength = length;
    request->m_nReadState = RS_FIXED_BODY;
    return -2;
}

int ReadFixedBody(WebRequest* request) {
    const int64_t end = request->m_nHeaderLen + request->m_nContentLength;
    if (request->m_nRecvLen < end)
        return NeedMore(request, "Invalid request contains incomplete fixed body");
    // Bytes past the announced length never reach the last form value.
    request->m_pRecvBuf[end] = '\0';
    return Complete(request);
}

int ReadChunkSize(WebRequest* request) {
    const int lineEnd = FindLineEnd(request, request->m_nChunkNext);
    if (lineEnd < 0) {
        if (request->m_nRecvLen - request->m_nChunkNext > kWebChunkLineLimit) return Reject413(request);
        return NeedMore(request, "Invalid chunked request missing newline");
    }
    const int64_t room = kWebBodyLimit - (request->m_nBodyEnd - request->m_nHeaderLen);
    int64_t length = 0;
    if (!ParseHex(request->m_pRecvBuf + request->m_nChunkNext, room, &length)) {
        PWR_JOURNAL(JL_DEB, JS_ERRO, request, "Failed to obtain valid chunked request length (%d)", -1);
        return Fail(request);
    }
    if (length > room) {
        PWR_JOURNAL(JL_NOR, JS_ERRO, request, "Chunked request body exceeds %d limit",
                    int(kWebBodyLimit));
        return Reject413(request);
    }
    request->m_nChunkLen = length;
    request->m_nChunkData = lineEnd + 2;
    if (length == 0) {
        // The "0" line is at least three bytes ("0\r\n"): the CR LF NUL fit
        // below the trailer.
        memcpy(request->m_pRecvBuf + request->m_nBodyEnd, "\r\n", 3);
        request->m_nChunkNext = request->m_nChunkData;  // where the trailer begins
        request->m_nReadState = RS_TRAILER;
        return -2;
    }
    request->m_nChunkNext = request->m_nChunkData + int(length) + 2;
    request->m_nReadState = RS_CHUNK_DATA;
    return -2;
}

int ReadChunkData(WebRequest* request) {
    if (request->m_nRecvLen < request->m_nChunkNext)
        return NeedMore(request, "Invalid chunked request missing complete data");
    char* buffer = request->m_pRecvBuf;
    memmove(buffer + request->m_nBodyEnd, buffer + request->m_nChunkData, size_t(request->m_nChunkLen));
    request->m_nBodyEnd += int(request->m_nChunkLen);
    // What follows the chunk moves down too, so the buffer holds the body
    // and one pending chunk, not every chunk line the peer sent.
    const int rest = request->m_nRecvLen - request->m_nChunkNext;
    memmove(buffer + request->m_nBodyEnd, buffer + request->m_nChunkNext, size_t(rest) + 1);
    request->m_nRecvLen = request->m_nBodyEnd + rest;
    request->m_nChunkNext = request->m_nBodyEnd;
    request->m_nReadState = RS_CHUNK_SIZE;
    return -2;
}

// The trailer is header lines sent after the body: it counts toward the
// same bound as the head, which m_nChunkNext (the trailer's start) makes
// countable.
int TrailerRoom(const WebRequest* request) {
    return kWebOtherHeaderLimit - (request->m_nHeaderLen - 2);
}

int RejectTrailer(WebRequest* request, int length) {
    PWR_JOURNAL(JL_NOR, JS_ERRO, request, "Invalid request header and trailer %d > %d limit",
                request->m_nHeaderLen - 2 + length, kWebOtherHeaderLimit);
    return Reject413(request);
}

int ReadTrailer(WebRequest* request) {
    for (;;) {
        const int lineEnd = FindLineEnd(request, request->m_nChunkData);
        if (lineEnd < 0) {
            const int pending = request->m_nRecvLen - request->m_nChunkNext;
            // Room for the blank line that would end the trailer.
            if (pending > TrailerRoom(request) + 2) return RejectTrailer(request, pending);
            if (request->m_nRecvLen - request->m_nChunkData > kWebChunkLineLimit)
                return Reject413(request);
            return NeedMore(request, "Invalid chunked request missing newline");
        }
        if (lineEnd == request->m_nChunkData) return Complete(request);
        request->m_nChunkData = lineEnd + 2;
        const int length = request->m_nChunkData - request->m_nChunkNext;
        if (length > TrailerRoom(request)) return RejectTrailer(request, length);
    }
}

}  // namespace

const char* FindHeaderValue(const char* header, const char* name) {
    const size_t length = strlen(name);
    // The request line is never a header line.
    for (const char* line = strstr(header, "\r\n"); line; line = strstr(line, "\r\n")) {
        line += 2;
        if (strncasecmp(line, name, length) == 0 && line[length] == ':') return line + length + 1;
    }
    return nullptr;
}

int WebReceiveCapacityWanted(const WebRequest* request) {
    switch (request->m_nReadState) {
        case RS_FIXED_BODY:
            return int(request->m_nHeaderLen + request->m_nContentLength);
        case RS_CHUNK_SIZE:
        case RS_CHUNK_DATA:
            return request->m_nChunkNext + kWebChunkLineLimit + 2;
        case RS_TRAILER: {
            const int line = request->m_nChunkData + kWebChunkLineLimit + 2;
            const int bound = int(WebReceiveCapacityBound(request));
            return line < bound ? line : bound;
        }
        default: {
            const int step = request->m_nRecvCap + kWebReceiveGrowStep;
            const int bound = HeaderLimit(request) + 4;
            return step < bound ? step : bound;
        }
    }
}

int64_t WebReceiveCapacityBound(const WebRequest* request) {
    if (request->m_nReadState <= RS_HEADER) return HeaderLimit(request) + 4;
    if (request->m_nReadState == RS_FIXED_BODY) return request->m_nHeaderLen + request->m_nContentLength;
    if (request->m_nReadState == RS_TRAILER)
        return request->m_nChunkNext + TrailerRoom(request) + 4;
    return request->m_nHeaderLen + kWebBodyLimit + kWebChunkLineLimit + 4;
}

int GetWebRequest(WebRequest* request) {
    for (;;) {
        int result;
        switch (request->m_nReadState) {
            case RS_START: request->m_nReadState = RS_HEADER; continue;
            case RS_HEADER: result = ReadHeader(request); break;
            case RS_FIXED_BODY: result = ReadFixedBody(request); break;
            case RS_CHUNK_SIZE: result = ReadChunkSize(request); break;
            case RS_CHUNK_DATA: result = ReadChunkData(request); break;
            case RS_TRAILER: result = ReadTrailer(request); break;
            default: request->m_hWaitRead = request->m_hSocket; return 1;
        }
        if (result != -2) return result;
    }
}
