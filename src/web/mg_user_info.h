// Each user's view below user_info: for every role the user holds and every
// database the role maps, the saved reports the role may run, the log detail
// column templates cut to the role's fields, and the per-report lists. The
// browser's /myroledatabases and every admitted web API call rebuild it.
#pragma once

#include <string>

#include "web/mg_web_request.h"

class CfgNode;

// GET /myroledatabases: {items:[{role, database, user}, ...]}.
void GetMyRoleDatabases(WebRequest& request, HttpResponse& response);

// Rebuilds user_info.<user>.roles for one user from the roles, databases and
// field permissions, and saves it when it changed; false when nothing could
// be built (nothing is saved then).
bool PopulateUserInfo(const std::string& userNode, bool administrator);

// Deletes from `reports` the reports that the role's field list (null: no
// field limit) or the database cannot run, together with their run counter,
// favourite and hidden entries beside `reports`. Takes the settings-tree lock
// (re-entrant: callers may hold it).
void RemoveInvalidReports(CfgNode* reports, CfgNode* fieldList, const std::string& database);
