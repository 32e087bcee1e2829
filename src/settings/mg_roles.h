// Roles: which databases a user may report on. Role definitions are the
// children of `roles` (the name is the role's name), each with a
// `databaseMap` (database handle -> decimal index) and `databases` (one
// child per index, "0", "1", ..., holding the role's settings for that
// database). The administrator role "_admin" is built in and has no node.
//
// A user's roles node (local_users.<handle>.roles or
// ldap_users.<handle>.roles) holds one child per role: a decimal name whose
// value is the role's name; "admin" = "_admin" stands for the administrator
// role.
//
// Both operations hold the settings tree's lock for their whole run.
#pragma once

class CfgNode;

// The top-level nodes read here.
constexpr const char* kRolesNode = "roles";
constexpr const char* kGroupsNode = "groups";
constexpr const char* kLocalUsersNode = "local_users";
constexpr const char* kLdapUsersNode = "ldap_users";
// The roles-node child that stands for the administrator role.
constexpr const char* kAdminRoleChild = "admin";

// A detached deep copy of a roles node, owned by the caller (CfgNode::
// DeleteNode), or null when the node cannot be found or created:
//   - null handle: the top node `roles` (created when missing);
//   - a local user: local_users.<handle>.roles (created when missing);
//   - otherwise a cached LDAP user: ldap_users.<handle>.roles, first
//     completed from the configured `groups` whose `group` DN is one of the
//     user's direct `groups` (administrator groups add "admin" = "_admin";
//     their roles are added once each, under unused decimal names; these
//     additions are saved with the next commit). An unknown handle, or one
//     without groups, gives an empty detached node "roles".
CfgNode* GetRolesNode(const char* handle);

// Removes the database from every role whose `databaseMap` names it (with
// remove set; with it clear nothing changes): its `databases` entry is
// deleted, the entries after it are renamed one lower, its map entry is
// deleted and the map indexes above it lowered by one. `roles` is then
// committed. Always 0.
int RemoveDatabaseFromRoles(bool remove, const char* database);
