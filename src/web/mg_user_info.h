// Each user's view below user_info: for every role the user holds and every
// database the role maps, the saved reports the role may run, the log detail
// column templates cut to the role's fields, and the per-report lists. The
// browser's /myroledatabases and every admitted web API call rebuild it.
//
// user_info.<user>.roles.<role>.databases.<database> holds `reports`,
// `log_detail_report` (`_log_detail`, `_video_log_detail`), `run_counters`,
// `favorite`, `hidden`, and whatever else the browser keeps there (the
// dashboards, `overviews`), which the rebuild leaves alone. The role
// "_admin" is an administrator's and spans every database.
//
// What a role's field list lets through is the rule of mg_role_fields.h.
#pragma once

#include <string>

#include "web/mg_web_request.h"

class CfgNode;

// The administrator's role below user_info.
constexpr const char* kAdminUserInfoRole = "_admin";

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

// The steps of the rebuild, on detached working copies (no lock held by
// the caller; each takes the settings-tree lock for its look-ups).
//
// The "_admin" role: every database with its log detail templates whole.
// 0, or 1 when the database list cannot be had.
int AdminUserInfoRole(CfgNode* role, CfgNode* databases);
// One role the user holds: the databases its `databaseMap` names, their
// saved reports checked, their log detail templates cut to the role's
// fields (copyAll: taken whole), run counters of unknown reports dropped.
// 0, or 1 when a mapped database has no field list or the database list
// cannot be had.
int ValidateUserInfoRole(CfgNode* role, CfgNode* definition, CfgNode* databases, bool copyAll);
// Copies the report definitions of `source` that the field list allows into
// `destination` (log detail definitions, and those from a "categories_text"
// column on, lose the columns it does not allow instead). 0, or 1 when the
// source or dbfields is missing.
int AddValidReports(CfgNode* source, CfgNode* destination, CfgNode* fieldList, bool copyAll);

// True when some child of `node` has exactly `text` as its value (false for
// a null node).
bool NodeHasChildValue(const CfgNode* node, const std::string& text);
// The fields every check lets pass: the time fields ("date", "time",
// "week", "month", "year", "hour_of_day", "day_of_week", "date_time").
bool IsTimeFieldName(const std::string& name);
