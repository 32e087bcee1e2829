// The request reader over a receive buffer fed the way the engine feeds it:
// grown only to what the reader asks for, then filled with the next bytes.
// Shared by the reader's tests and its fuzz harness.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/mg_request_read.h"
#include "web/mg_web_request.h"

// Stands for an open socket: the reader only copies it into m_hWaitRead.
constexpr MgxSocket kFeedOpenSocket = 1000;

struct RequestFeed {
    // What Send returns when the reader asked for no more room while the
    // buffer was full: the engine would spin, a reader fault.
    static constexpr int kWouldSpin = 99;

    WebRequest* request = CreateWebRequest(kFeedOpenSocket, false);
    int maxCapacity = 0;

    ~RequestFeed() {
        SBFree(&request->m_sbHeader);
        SBFree(&request->m_sbBody);
        free(request->m_pRecvBuf);
        free(request);
    }
    RequestFeed() = default;
    RequestFeed(const RequestFeed&) = delete;
    RequestFeed& operator=(const RequestFeed&) = delete;

    // Appends up to `chunk` bytes at a time as the engine would, running the
    // reader after each; the reader's last result, or 1 when bytes were left
    // over because the buffer stayed full (the reader must have decided).
    int Send(const std::string& bytes, size_t chunk, bool closeAfter = false) {
        int result = 1;
        size_t at = 0;
        while (at < bytes.size()) {
            if (request->m_nRecvLen >= request->m_nRecvCap) {
                int wanted = WebReceiveCapacityWanted(request);
                if (wanted <= request->m_nRecvCap) return kWouldSpin;
                request->m_pRecvBuf = static_cast<char*>(realloc(request->m_pRecvBuf, size_t(wanted) + 1));
                request->m_nRecvCap = wanted;
                if (wanted > maxCapacity) maxCapacity = wanted;
            }
            size_t n = std::min(chunk, bytes.size() - at);
            n = std::min(n, size_t(request->m_nRecvCap - request->m_nRecvLen));
            memcpy(request->m_pRecvBuf + request->m_nRecvLen, bytes.data() + at, n);
            request->m_nRecvLen += int(n);
            request->m_pRecvBuf[request->m_nRecvLen] = '\0';
            at += n;
            result = GetWebRequest(request);
            if (result != 1) return result;
        }
        if (closeAfter) {
            request->m_hSocket = MGX_INVALID_SOCKET;
            result = GetWebRequest(request);
        }
        return result;
    }
    std::string Reply() const {
        return request->m_sbHeader.m_pData ? request->m_sbHeader.m_pData : "";
    }
};
