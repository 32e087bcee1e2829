// The data store's write handlers for who may use the server and what they
// see: local users, LDAP users, each user's own user_info, external user
// sources (LDAP realms) and roles. Each is a DataStoreHandler and keeps the
// handler contract of mg_data_store.h.
//
// Administrators change all of them. Any other user changes only their own
// e-mail address and password checksum (an "update" posted to exactly
// "local_users", or their e-mail to exactly "ldap_users", naming their own
// existing entry) and their own user_info subtree (a loadpath that is
// "user_info.<own id>" or lies below it). Names that a posted node brings
// into a settings path (user, role, realm and report names) must be plain
// names (IsPlainNodeName).
//
// Deleting something also removes what refers to it, and every trunk that
// changed is committed, so a restart brings no dangling reference back:
//  - a user: user_info.<id>, the user's sessions (at once: their next
//    request fails the session check) and the user's scheduled reports;
//  - a role: the role in every user's and group's "roles" list and every
//    user_info.<user>.roles.<role>;
//  - a realm: every group whose "realm" is the realm;
//  - a saved report: its scheduled runs and its favourite entry.
//
// Audit entries ADM001 to ADM006 name the acting user's display name and
// user node, then the object's label or user name and its id.
//
// Locks: the settings-tree lock for the whole change; the volatile tree's
// lock only inside it (sessions).
#pragma once

#include <string>

#include "web/mg_data_store.h"

class CfgNode;

// loadpaths beginning with "local_users".
int LocalUserHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
// loadpaths beginning with "ldap_users"; LDAP users are never added here.
int LDAPUserHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
// loadpaths beginning with "user_info". A report ("_report..." node) whose
// "group" is "_shared_" goes to the shared list of the current database's
// type (dbtype_reports.<type>.reports), which only administrators change.
int UserInfoHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
// loadpaths beginning with "external_user_sources"; administrators only.
int EUSHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
// loadpaths beginning with "roles"; administrators only. Labels stay unique.
int RoleHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);

// Which scheduled events DeleteFromScheduler may touch: the non-empty
// fields must equal the event's "user", "role" and "database".
struct ScheduleOwner {
    std::string user;
    std::string role;
    std::string database;
};

// Destroys every event of "schedule" (last to first) that has a child `key`
// whose value is exactly `value`, whose "type" is `key` and that belongs to
// `owner`; an event without "type" is journalled
// "DeleteFromScheduler:Type not found %s %s" and kept. Commits "schedule"
// when an event went. The caller holds the settings-tree lock.
void DeleteFromScheduler(const char* value, const char* key, const ScheduleOwner& owner);

// Destroys the child `name` of the "favorite" node beside the node at
// `loadpath` and commits; nothing when a node on the way is missing. The
// caller holds the settings-tree lock.
void DeleteFromFavorite(const char* loadpath, const char* name);
