// What every administrator-only handler begins with, and the user name its
// audit entries carry.
#pragma once

#include <string>

#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "web/mg_web_request.h"

// A request that is not an administrator's journals the handler's refusal
// line (component WEBSE; the format and its arguments follow the severity)
// and ends with 401. Nothing else of the handler runs.
#define WEB_REQUIRE_ADMIN(request, level, severity, ...)                              \
    do {                                                                              \
        if (!(request).m_bAdmin) {                                                    \
            JOURNAL(level, severity, JC_WEBSE, __VA_ARGS__);                          \
            throw HttpException(__FILE__, __LINE__, __func__).WithStatus(401);        \
        }                                                                             \
    } while (0)

// The usual form of the above: "Non-admin attempted <what>: <user node>"
// (always, INFO), then 401.
void RequireAdministrator(const WebRequest& request, const char* what);

// The display name of the request's user, read under the settings-tree lock
// (released on return); empty for an unknown user.
std::string RequestUserDisplayName(const WebRequest& request);
// databases.<handle>.label, empty when missing. Takes the settings-tree lock.
std::string DatabaseLabel(const char* handle);
