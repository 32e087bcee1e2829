// Browser login and sessions: POST /auth logs a user in (a body with `user`
// and `password`) or out (no body); sessions are purged when idle or
// expired; an administrator logs another session out (GET /getusermgmt).
//
// A session is `sessions.<id>` in the volatile root (layout in
// mg_request_parse.h); every read or write of `sessions` happens under the
// volatile root's lock, and the settings lock is never taken while it is
// held here. Session ids and CSRF tokens are 32 hex digits from the
// system's secure random source (MgxRandomHexName). Session times are
// 64-bit seconds of the master clock.
#pragma once

#include <cstdint>
#include <string>

#include "web/mg_web_request.h"

class CfgNode;
class HttpResponse;

// A session that has made no request for this long after its last one is
// purged at the next login or session list.
constexpr int64_t kSessionIdleSeconds = 600;
// Login field buffers (at most one byte less is read).
constexpr size_t kLoginFieldSize = 256;
// The encoded login name in the `username` cookie.
constexpr size_t kLoginCookieNameSize = 768;
// The longest language tag part and the tag's form: letters, then parts of
// letters and digits after '-' or '_'. Anything else is stored as "".
constexpr size_t kLocalePartMax = 8;

// POST /auth. Writes its complete reply into m_sbHeader itself and sets the
// close state; throws nothing.
void PostAuth(WebRequest& request, HttpResponse& response);
// GET /getusermgmt (administrators): `action` "logout" ends `session_id`.
void GetUserMgmt(WebRequest& request, HttpResponse& response);

// Deletes, newest first, every session without `sessionTimeout`, past its
// timeout, or whose `sessionPing` + kSessionIdleSeconds has passed. The
// caller holds the volatile root's lock.
void PurgeExpiredSessions(CfgNode* sessions);
// Makes room in `sessions` for a login of the user (node and type), after
// the purge: ends the user's least recently used sessions while the user
// holds preferences.server.user_session_limit of them (at least one), then,
// at preferences.server.session_limit, for an administrator the least
// recently used session of an ordinary user. Each end is journalled. False
// when the session limit still refuses the login. The caller holds the
// volatile root's lock.
bool MakeRoomForLogin(CfgNode* sessions, const char* userNode, const char* userType, bool admin);
// Deletes `sessions.<id>` under the volatile root's lock. True when it
// existed; *userNode (when given) then holds its `usernode`.
bool RemoveSession(const char* sessionId, std::string* userNode = nullptr);
// True for a `vmLocale` value that may be stored as the user's language.
bool IsStorableLocale(const char* locale);
