// The data store's write handler for the server's own configuration below
// "preferences"; administrators only, a DataStoreHandler keeping the
// contract of mg_data_store.h.
//
// Most of "preferences" is stored as posted. Five sections are held by the
// running server outside the tree, or would stop it when wrong, and are
// checked and applied as a whole:
//  - "paths": every value ending in '/' (added when missing) and fitting
//    a running root's buffer, whether or not it moves one (FitsRootPath);
//    "databases", "journal" and "archive" move the running roots (audit
//    ADM011; the journal reopens there, the alert processor measures the
//    new disk). Roots come from the start-up options again at the next
//    start.
//  - "protocols": no two listeners on one port; with HTTPS on and no
//    default certificate the administrator's pair is checked by the key
//    script and installed as ssl/custom.cert and ssl/custom.key below the
//    utilities root (else those files go). Listeners are not reopened: the
//    ports and certificate take effect at the next start. A delete is
//    refused.
//  - "cloud_download": all of enable, username, password, directory and
//    frequency; an enabled account is checked with the portal; the
//    download task then rereads its settings.
//  - "system_event_log": enable_audit_log "true" or "false" (ADM008 /
//    ADM009), its directory (ADM011 "Audit Log").
//  - "log.processing.log_hours_in_memory": min count <= target <= max
//    (defaults 120/2/8/50 for values that are not numbers), pushed into
//    every loaded database.
// A post inside one of them (a loadpath or node below it) is checked as
// the whole section with that change in it; deletes of or inside the last
// four are refused.
//
// Every check runs before anything changes: a refused post leaves the
// tree, the files and the running server as they were. The slow checks
// (the key script, the portal round trip) run without the settings lock on
// copies; when the stored section changed meanwhile the post is refused.
// Secrets posted as the placeholder or empty keep their stored values.
#pragma once

#include "web/mg_data_store.h"

// loadpaths "preferences" and below.
int PreferencesHandler(WebRequest& request, const char* action, CfgNode** slot,
                       const char* loadpath);
