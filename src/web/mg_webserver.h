// The web server as the task engine and the server frame see it: the
// request record and phase of an accepted connection (mg_web_request.h),
// handed to the task engine, and the web root's allow-list filler.
#pragma once

#include "web/mg_web_request.h"

// Hands CreateWebRequest and PhasedWebRequest to the task engine, and the
// web API registry's sweep to the scheduler.
void WebServer_RegisterTaskHooks();
