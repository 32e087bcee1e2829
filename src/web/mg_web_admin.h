// The administrator check of the administrator-only handlers.
#pragma once

#include "web/mg_web_request.h"

// Returns for an administrator's request; otherwise journals "Non-admin
// attempted <what>: <user node>" (always, INFO) and throws HttpException 401.
void RequireAdministrator(const WebRequest& request, const char* what);
