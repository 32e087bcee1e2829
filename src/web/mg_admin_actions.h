// The administration pages' actions on the server as a whole: restart and
// stop, the certificate and cloud account checks, the heartbeat data, the
// update check, the diagnostics upload, the journal level and files, the
// audit log and the test e-mail's result. Each is a route handler
// (mg_request_parse.h); each administrator-only one refuses others itself
// (mg_admin_check.h) before it does anything.
#pragma once

#include "web/mg_http_response.h"

// GET /restart_server, /shutdown_server: post the reason to the shutdown
// controller (the main thread carries it out), then audit SVR002 / SVR001.
void RestartServer(WebRequest& request, HttpResponse& response);
void ShutdownServer(WebRequest& request, HttpResponse& response);
// GET /sslvalidate: 102 no certfile, 106 no such file, 103 no keyfile, 107
// no such file, else ValidateSSLKeyPair's result; the number is the body.
void SSLValidate(WebRequest& request, HttpResponse& response);
// GET /testcloudauth: DatabaseManager::ValidateCloudAuth's result as the body.
void TestCloudAuth(WebRequest& request, HttpResponse& response);
// GET /heartbeatData: builds heartbeat.cfg without sending it and serves it.
void HeartBeat(WebRequest& request, HttpResponse& response);
// GET /updateCheck: the update check on this worker; the default reply.
void UpdateCheck(WebRequest& request, HttpResponse& response);
// GET /uploaddiags: starts the diagnostics tool for `srnumber`;
// {"token":"<sr>:<pid>"} or {"error":4}.
void UploadDiags(WebRequest& request, HttpResponse& response);
// GET /setjournallevel: an administrator's `level` becomes the journal
// level; every caller gets {"level":"<name in force>"}.
void SetJournalLevel(WebRequest& request, HttpResponse& response);
// GET /serveupjournal: the journal file of `journalDate` when `journalDir`
// is the journal root; anything else 404.
void ServeUpJournal(WebRequest& request, HttpResponse& response);
// GET /clearactionlog: empties the audit log, whose first entry is then ADM007.
void ClearActionLog(WebRequest& request, HttpResponse& response);
// GET /getalerttestresult: the test e-mail's progress and result.
void GetAlertTestResult(WebRequest& request, HttpResponse& response);
