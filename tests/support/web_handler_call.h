// Runs a web route handler in-process on a request made of a path and
// query, as an administrator or a user ("user_x"), and returns the status
// and body it answers: the error text for a refusal.
#pragma once

#include <cstdio>
#include <string>

#include "core/mg_json_builder.h"
#include "web/mg_http_response.h"
#include "web/mg_web_request.h"

struct HandlerReply {
    int status;
    std::string body;
};

inline HandlerReply CallHandler(WebHandler handler, const std::string& query, bool admin) {
    WebRequest request{};
    std::string text = query;
    request.m_pszPath = text.data();
    request.m_bAdmin = admin;
    snprintf(request.m_szUserNode, sizeof request.m_szUserNode, "user_x");
    SocketBuffer body;
    HttpResponse response(&request, &body);
    HandlerReply reply{200, ""};
    try {
        handler(request, response);
    } catch (const HttpException& e) {
        reply.status = e.GetStatus();
        reply.body = e.GetMessage();
    }
    if (reply.status == 200 && body.m_pData) reply.body.assign(body.m_pData, size_t(body.m_nLength));
    SBFree(&body);
    return reply;
}
