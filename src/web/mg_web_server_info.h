// The browser application's start-up script (/serverinfo.js) and single
// server values (/getservervalue).
#pragma once

#include <string>

#include "web/mg_web_request.h"

class HttpResponse;

// Below the web root: the locale scripts "tallyvane_<locale>.js" offered
// to the browser ("tallyvane_ROOT..." is the fallback, never offered).
constexpr const char* kLocaleDirectory = "js/nls";
constexpr const char* kLocalePrefix = "tallyvane_";
constexpr const char* kLocaleRootPrefix = "tallyvane_ROOT";
// Always first and last in the `hostip` list.
constexpr const char* kAnyAddress = "0.0.0.0";
constexpr const char* kLoopbackAddress = "127.0.0.1";

// GET /serverinfo.js (no session needed): one JavaScript statement with the
// locales, the version and what the update check found. `cb` makes it
// cacheable.
void ServeServerInfoJs(WebRequest& request, HttpResponse& response);
// GET /getservervalue: `value` "hostip", "version" or "ldapGroups"; any
// other value gives an empty reply.
void GetServerValue(WebRequest& request, HttpResponse& response);
// ["0.0.0.0", every non-loopback IPv4 address of the host, "127.0.0.1"].
void GetHostIPList(WebRequest& request, HttpResponse& response);
// {"version": ..., "build_number": ..., "platform": ...}.
void WriteServerVersionInfo(WebRequest& request, HttpResponse& response);

// `text` ready for the inside of a JavaScript string in single or double
// quotes, also inside an HTML script element: backslash, both quotes, '<',
// '>', CR, LF, U+2028 and U+2029 escaped; other bytes copied.
std::string JsStringEscape(const char* text);
