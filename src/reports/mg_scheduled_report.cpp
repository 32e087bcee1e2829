// The start of a scheduled report run (mg_scheduled_report.h).
#include "reports/mg_scheduled_report.h"

#include <atomic>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_task.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_setup.h"
#include "reports/mg_reports.h"
#include "settings/mg_authenticate.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_roles.h"

namespace {

constexpr const char kAdminRole[] = "_admin";
constexpr const char kLogDetail[] = "_log_detail";

// The scheduler's completion callback, for the slots' callback below (one
// scheduler per process; every record carries the same function).
std::atomic<ScheduledEventDoneFn> g_eventDone{nullptr};

// The completion callback of a scheduled run's slot: the event copy goes to
// the scheduler, and whatever copy it leaves is destroyed here, so that the
// copy is freed once whichever way the run ends.
void ScheduledReportDone(void** context, int code) {
    CfgNode* copy = static_cast<CfgNode*>(*context);
    *context = nullptr;
    if (ScheduledEventDoneFn done = g_eventDone.load()) done(&copy, code);
    if (copy) CfgNode::DeleteNode(&copy);
}

enum class Outcome { kFailed, kFailedLoaded, kDelete, kMarkFailed };

struct Run {
    explicit Run(ScheduledEventData* r) : record(r) {}
    ScheduledEventData* record;
    std::string name, database, role, user, report;
    uint32_t format = 0, action = 0;
    bool video = false, field = false;
    ProfileContext* context = nullptr;  // this run's own use, until the slot has one
    bool statusRead = false;
    DatabaseStatus status{};
    bool deleteEvent = false;  // the database is being deleted
    ReportData* slot = nullptr;
};

// Reads a required text of the event; false when it is missing.
bool Required(CfgNode* event, const char* key, std::string* out) {
    CfgNode* child = event->FindChild(key);
    if (child == nullptr) return false;
    *out = child->Value();
    return true;
}

bool OptionalFlag(CfgNode* event, const char* key) {
    bool value = false;
    if (CfgNode* child = event->FindChild(key)) child->GetNodeValue(value);
    return value;
}

uint32_t FormatCode(const std::string& format) {
    if (format == "html") return RF_HTML;
    if (format == "csv") return RF_CSV;
    if (format == "pdf") return RF_PDF;
    return 0;
}

uint32_t ActionCode(const std::string& action) {
    if (action == "email") return RA_EMAIL;
    if (action == "download") return RA_DOWNLOAD;
    if (action == "archive" || action == "file") return RA_ARCHIVE;
    return 0;
}

// Whether the event's user may run reports in the event's role: an
// administrator may use any role, anyone else only a role of their own;
// "_admin" is an administrator's alone. The event's user and role are
// whatever was written into the schedule, so they are checked at run time.
bool UserHoldsRole(const std::string& user, const std::string& role) {
    CfgNode* roles = GetRolesNode(user.c_str());
    if (roles == nullptr) return false;
    bool administrator = roles->FindChildByValue(kAdminRole) != nullptr;
    bool held = roles->FindChildByValue(role) != nullptr;
    CfgNode::DeleteNode(&roles);
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        ScopedTreeLock lock(root);
        if (CfgNode* local = root->FindChildPath({kLocalUsersNode, user})) {
            bool flag = false;
            if (CfgNode* a = local->FindChild("administrator"); a && a->GetNodeValue(flag) && flag)
                administrator = true;
        }
    }
    if (administrator) return true;
    return role != kAdminRole && held;
}

void ReleaseOwnUse(Run& run) {
    if (run.context) DatabaseManager::ReleaseDatabaseContext(run.context, kReportDatabaseUseKind);
    run.context = nullptr;
}

// Outcome R: the claimed slot goes.
void ReleaseSlot(Run& run) {
    if (run.slot == nullptr) return;
    ReleaseReportData(run.slot);
    UnlockReportData(run.slot);
    run.slot = nullptr;
}

// The stored event, for D and M, under the settings-tree lock.
void EditStoredEvent(const Run& run, bool markFailed) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) return;
    ScopedTreeLock lock(root);
    CfgNode* schedule = root->FindChild("schedule");
    if (schedule == nullptr) return;
    if (CfgNode* stored = schedule->FindChild(run.name)) {
        if (markFailed) {
            stored->SetChildValue("next_run_time", Ingest_GetNextRunTime(stored, ReportNow()));
            stored->SetChildValue("runStatus", "failed");
        } else {
            CfgNode::DeleteNode(&stored);
        }
    }
    schedule->CommitNode();
}

void Finish(Run& run, Outcome outcome) {
    ReleaseOwnUse(run);
    ReleaseSlot(run);
    if (run.deleteEvent) outcome = Outcome::kDelete;
    switch (outcome) {
    case Outcome::kFailedLoaded:
        if (run.statusRead && run.status.runState == int32_t(PRS_LOADED))
            JOURNAL(JL_NOR, JS_WARN, JC_SCHED, "Scheduled report failed against loaded DB");
        [[fallthrough]];
    case Outcome::kFailed:
        run.record->done(&run.record->eventCopy, 2);
        break;
    case Outcome::kDelete:
        EditStoredEvent(run, false);
        break;
    case Outcome::kMarkFailed:
        EditStoredEvent(run, true);
        break;
    }
}

// Steps 1 and 2: the event's keys. False when one is missing or unknown.
bool ReadEvent(Run& run) {
    CfgNode* event = run.record->eventCopy;
    if (event == nullptr) return false;
    run.name = event->Name();
    std::string format, action;
    if (!Required(event, "database", &run.database) || !Required(event, "role", &run.role) ||
        !Required(event, "user", &run.user) || !Required(event, "format", &format) ||
        !Required(event, "action", &action) || !Required(event, "report", &run.report))
        return false;
    run.video = OptionalFlag(event, "video_report");
    run.field = OptionalFlag(event, "field_report");
    run.format = FormatCode(format);
    run.action = ActionCode(action);
    return run.format != 0 && run.action != 0;
}

// The report definition (step 12); *built owns a definition made here.
// Null, journalled with the last path looked at, when there is none.
CfgNode* FindDefinition(CfgNode* root, const Run& run, CfgNode** built) {
    CfgNode* databaseEntry =
        root->FindChildPath({"user_info", run.user, "roles", run.role, "databases", run.database});
    std::string looked = "user_info." + run.user + ".roles." + run.role + ".databases." + run.database;
    CfgNode* definition = nullptr;
    CfgNode* type = root->FindChildPath({"databases", run.database, "type"});
    const std::string databaseType = type ? type->Value() : "";
    if (run.field && run.report == kLogDetail) {
        looked += ".log_detail_report." + run.report;
        if (databaseEntry) definition = databaseEntry->FindChildPath({"log_detail_report", run.report});
    } else if (run.field) {
        looked = "databases." + run.database + ".type";
        definition = *built = BuildFieldReportDefinition(run.report.c_str(), databaseType.c_str());
    } else {
        looked += ".reports." + run.report;
        if (databaseEntry) definition = databaseEntry->FindChildPath({"reports", run.report});
        if (definition == nullptr) {
            looked = "dbtype_reports." + databaseType + ".reports." + run.report;
            definition = root->FindChildPath({"dbtype_reports", databaseType, "reports", run.report});
        }
    }
    if (definition == nullptr)
        JOURNAL(JL_DEB, JS_WARN, JC_REPOR, "Scheduled report:Missing report: %s", looked.c_str());
    return definition;
}

// Steps 9 to 16, under the settings-tree lock: role, role map, definition,
// set-up and the row options. False with the outcome in *outcome.
bool SetUpFromSettings(Run& run, Outcome* outcome) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) {
        *outcome = Outcome::kFailedLoaded;
        return false;
    }
    ScopedTreeLock lock(root);
    const bool admin = run.role == kAdminRole;
    CfgNode* role = root->FindChildPath({kRolesNode, run.role});
    if (!admin && role == nullptr) {
        JOURNAL(JL_DEB, JS_WARN, JC_REPOR, "Scheduled report:Missing role: %s", run.role.c_str());
        *outcome = Outcome::kDelete;
        return false;
    }
    CfgNode* roleFilter = nullptr;
    if (CfgNode* entry = role ? role->FindChildPath({"databaseMap", run.database}) : nullptr) {
        roleFilter = role->FindChildPath({"databases", entry->Value(), "filter"});
    } else if (!admin) {
        JOURNAL(JL_DEB, JS_WARN, JC_REPOR, "Scheduled report:Missing role2db map: %s %s",
                run.role.c_str(), run.database.c_str());
        *outcome = Outcome::kDelete;
        return false;
    }
    CfgNode* built = nullptr;
    CfgNode* definition = FindDefinition(root, run, &built);
    if (definition == nullptr) {
        *outcome = Outcome::kDelete;
        return false;
    }
    if (!run.field && definition->FindChild("columns") == nullptr) {
        definition = root->FindChildPath({"user_info", run.user, "roles", run.role, "databases",
                                          run.database, "log_detail_report", kLogDetail});
        if (definition == nullptr) {
            *outcome = Outcome::kFailedLoaded;
            return false;
        }
    }
    CfgNode* event = run.record->eventCopy;
    CfgNode* filter = nullptr;
    if (CfgNode* stored = event->FindChild("filter")) {
        filter = stored->CloneNodeIntoTree(nullptr, nullptr);
        if (CfgNode* text = event->FindChild("filterString"); filter && text)
            filter->AddNode("scheduleFilterString", text->Value().c_str());
    }
    CfgNode* database = root->FindChildPath({"databases", run.database});
    CfgNode* cost = database ? database->FindChild("cost") : nullptr;
    CfgNode* statistics = database ? database->FindChildPath({"statistics", "miscellaneous"}) : nullptr;
    const int setUp = SetUpReport(run.slot, definition, cost, statistics, roleFilter, filter);
    if (built) CfgNode::DeleteNode(&built);
    if (filter) CfgNode::DeleteNode(&filter);
    if (setUp != 0) {
        *outcome = Outcome::kFailedLoaded;
        return false;
    }
    if (CfgNode* start = event->FindChild("start")) run.slot->startRow = start->GetNodeIntValue(run.slot->startRow);
    if (CfgNode* rows = event->FindChild("first_level_rows"))
        run.slot->firstLevelRows = rows->GetNodeIntValue(run.slot->firstLevelRows);
    return true;
}

// Step 17: the slot takes the event copy and its first phase is queued.
bool Queue(Run& run) {
    ReportData* slot = run.slot;
    g_eventDone.store(run.record->done);
    slot->completionCallback = &ScheduledReportDone;
    slot->completionContext = run.record->eventCopy;
    run.record->eventCopy = nullptr;
    SetReportState(slot, RS_RUNNING);
    if (CreateScheduledReportInitTask("InitReportGeneration", &InitReportGeneration, slot)) {
        UnlockReportData(slot);
        run.slot = nullptr;
        return true;
    }
    // Not queued: the copy goes back to the record, and the slot is released
    // without telling anyone, so the scheduler hears once, from the record.
    run.record->eventCopy = static_cast<CfgNode*>(slot->completionContext);
    slot->completionCallback = nullptr;
    slot->completionContext = nullptr;
    SetReportState(slot, RS_FINISHED);
    return false;
}

}  // namespace

void InitiateScheduledReport(ScheduledEventData* record) {
    Run run(record);
    if (!ReadEvent(run)) return Finish(run, Outcome::kFailed);
    if (!UserHoldsRole(run.user, run.role)) {
        JOURNAL(JL_NOR, JS_WARN, JC_REPOR,
                "Scheduled report %s refused: user %s does not hold role %s", run.name.c_str(),
                run.user.c_str(), run.role.c_str());
        return Finish(run, Outcome::kFailed);
    }
    const int acquired = DatabaseManager::AcquireDatabaseContext(
        run.database.c_str(), kReportDatabaseUseKind, &run.context);
    if (acquired == RC_NOT_FOUND) {
        RemoveDatabaseFromRoles(true, run.database.c_str());
        return Finish(run, Outcome::kDelete);
    }
    if (DatabaseManager::GetDatabaseStatus(run.database.c_str(), &run.status) != RC_SUCCESS)
        return Finish(run, Outcome::kFailed);
    run.statusRead = true;
    if (run.status.runState == int32_t(PRS_DELETING)) {
        RemoveDatabaseFromRoles(true, run.database.c_str());
        run.deleteEvent = true;
    } else if (run.status.configState == int32_t(PCS_CORRUPT)) {
        // A corrupt database may still be repaired: its roles stay.
        return Finish(run, Outcome::kFailed);
    } else if (run.status.runState == int32_t(PRS_UNLOADED)) {
        return Finish(run, Outcome::kMarkFailed);
    }
    if (run.status.runState != int32_t(PRS_LOADED)) return Finish(run, Outcome::kFailed);
    // Loaded by now, but without this run's use: never a slot without one.
    if (run.context == nullptr) return Finish(run, Outcome::kFailed);
    run.slot = InitNewReport(run.context, run.format, run.action, RSRC_SCHEDULE, run.user.c_str(),
                             run.role.c_str(), run.video);
    if (run.slot == nullptr) return Finish(run, Outcome::kFailedLoaded);
    ReleaseOwnUse(run);
    Outcome outcome = Outcome::kFailedLoaded;
    if (!SetUpFromSettings(run, &outcome)) return Finish(run, outcome);
    if (!Queue(run)) return Finish(run, Outcome::kFailedLoaded);
}
