// The data store's remaining write handlers: alert definitions, the report
// archive, scheduled events and two plain subtrees. Each is a
// DataStoreHandler and keeps the handler contract of mg_data_store.h.
//
//  - AlertHandler ("alert_resources"): administrators only; an update
//    audits ADM012; every change makes the alert processor reread its
//    settings (a queueing failure is journalled, the change stands).
//  - ArchiveHandler ("archives"): delete only. The posted node's children
//    name the entries. Every entry is checked first (a user who is not an
//    administrator may delete only entries whose "user" is theirs); then
//    all of them go, each with its report file ("location"), or none.
//  - ScheduleHandler ("schedule"): frequency.day values "Last" become -1,
//    others their leading number (0 without one); every change wakes the
//    scheduler. Administrators change any event. Any other user changes
//    only events of type "report" directly below "schedule": the event's
//    "user" is set to the caller, its "role" must be one the caller holds
//    (never "_admin"), and an update or delete of a stored event needs that
//    event to be the caller's own report event.
//  - GenericHandler ("audit", "groups"): stored as posted; the dispatcher
//    lets only administrators reach it.
#pragma once

#include "web/mg_data_store.h"

int AlertHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
int ArchiveHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
int ScheduleHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
int GenericHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath);
