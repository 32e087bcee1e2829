// Small queries of the browser application around its report screens and
// administration pages: directory groups, field values, and three
// administrator actions (test e-mail, LDAP realm test, purge).
#pragma once

#include "web/mg_web_request.h"

class CfgNode;
class HttpResponse;

// The database use kind of web handlers.
constexpr int kWebDatabaseUseKind = 4;

// GET /ldapgroups (any signed-in user): groups of every LDAP realm matching
// `dn` ("*" when empty). The realm list is read under the settings lock, the
// directories are asked outside it.
void GetLDAPGroupList(WebRequest& request, HttpResponse& response);
// GET /fieldvaluelist: the values of `field` beginning with `label`, under
// the obscuring of the session's own role; a non-administrator is refused a
// field outside what the role may see (RoleMayUseField).
void GetFieldValueList(WebRequest& request, HttpResponse& response);
// GET /testalertemail (administrators): {"started": <clock>} when the alert
// processor took the test e-mail, else {"started": "false"}.
void TestAlertEmail(WebRequest& request, HttpResponse& response);
// POST /testldap (administrators): the realm in the body tested;
// {"status": <result>}, 0 success.
void TestLDAPSettings(WebRequest& request, HttpResponse& response);
// GET /purgeDatabase (administrators): expires `database` before
// `startDateAfterPurgin`; an empty reply whatever happens.
void PurgeDatabase(WebRequest& request, HttpResponse& response);

