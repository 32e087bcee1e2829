// The data store's write handlers for database and log source definitions.
// Both are DataStoreHandlers for administrators only, and both leave the
// parent, the settings change and the commit to the database manager,
// which validates the definition and loads, reloads or removes what runs.
// What they add: the rights check, the label named in the audit entries
// (the posted "label", else the stored one), the audit entries DBM001 to
// DBM003 and DBM006 to DBM008, and for a deleted database its removal from
// every role.
//
// A posted database or log source name becomes a settings name and, for a
// database, a directory below the databases root: it must be a plain node
// name without '/' or "..", and at most kStoreIdMax characters (a longer
// name is refused rather than cut, so a delete never names another entry).
// Secrets that come back as the placeholder or empty keep their stored
// values (KeepStoredSecrets).
#pragma once

#include <cstddef>

#include "web/mg_data_store.h"

// The longest database or log source name the handlers accept.
constexpr size_t kStoreIdMax = 47;

// loadpaths beginning with "database" (first 8 characters of "databases").
int DatabaseHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
// loadpaths exactly "log_sources.assigned", "log_sources.templates" or
// "log_sources.unassigned"; any other loadpath fails.
int LogSourceHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);

// True for a name the handlers may take as a database or log source name.
bool IsStoreIdName(const char* name);
