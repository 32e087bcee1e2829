// What the server is doing, for administrators: the running reports, the
// active sessions and the history of the files a database's log sources
// have read. The first two are also sections of the browser's poll.
//
// A session id is a bearer token, so the session list never shows it: each
// session is listed by its handle (SessionHandle), which GET /getusermgmt
// takes to end that session.
#pragma once

#include <string>

#include "web/mg_web_request.h"

class CfgNode;
class HttpResponse;
class JSONBuilder;

// Records of the history a /getlogsourcehistory without `count` lists.
constexpr uint32_t kLogSourceHistoryDefaultCount = 50;

// GET /listreports, /listusers, /getlogsourcehistory (database, start,
// count). A non-administrator gets the journal line "Non-admin attempted
// <handler>: <user node>" and an empty 200 reply.
void ListReports(WebRequest& request, HttpResponse& response);
void ListUsers(WebRequest& request, HttpResponse& response);
void GetLogSourceHistory(WebRequest& request, HttpResponse& response);

// The array of reports in states 1 to 3, slot by slot (one slot lock at a
// time, so the list is no snapshot). The caller holds no slot lock.
void PrintReports(JSONBuilder& json);
// The array of sessions after the expired ones are purged, under the
// volatile tree's lock; [] when there is no session table.
void PrintUsers(JSONBuilder& json);

// The handle a session is listed by: the lower-case hex SHA-256 of its id.
std::string SessionHandle(const std::string& sessionId);
// The id of the session whose id or handle is `idOrHandle`; empty when none.
// The caller holds the volatile tree's lock.
std::string FindSessionId(CfgNode* sessions, const std::string& idOrHandle);
