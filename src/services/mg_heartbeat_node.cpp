// Building the heartbeat node.
#include "services/mg_heartbeat_node.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_result.h"
#include "core/mg_xplat.h"
#include "ingest/mg_log_history.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"

namespace {

// Length of the clock part of a new identifier, before 32 hex digits.
constexpr size_t kIdentifierClockDigits = 10;

// Declared apart from its definition to carry the printf attribute, which lets the compiler check
// each call's arguments against its format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 63 characters would be cut. The callers here format one number each, and even the
// largest 64-bit value takes only 20 digits.
std::string Format(const char* format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The value at `path`, or `def` when the node is missing.
std::string ValueOr(CfgNode* root, const char* path, const char* def) {
    // Only a missing node gives `def`: a node that exists with an empty value returns the empty
    // text.
    CfgNode* node = root->FindPath(path, false);
    return node ? node->Value() : def;
}

// The number of children of the node at `path`, or `def` when missing.
std::string ChildCountOr(CfgNode* root, const char* path, const char* def) {
    // A node that exists without children gives "0", whatever `def` is, so an empty `def` lets a
    // reader tell a missing node from an empty one.
    CfgNode* node = root->FindPath(path, false);
    return node ? std::to_string(node->GetChildCount()) : def;
}

// Walks the children with `index` as the cursor shared by both calls. A null node means no visits,
// so callers can pass the result of FindChild or FindPath unchecked.
template <typename Visit>
void ForEachChild(CfgNode* node, Visit visit) {
    if (node == nullptr) return;
    int index = 0;
    for (CfgNode* child = node->GetFirstChild(index); child; child = node->GetNextChild(index))
        visit(child);
}

// Returns the stored identifier, making one when the node exists but is empty. The new value goes
// into the settings tree, so later heartbeats repeat it; BuildHeartbeat commits it. Without the
// node the result is empty and none is made. The caller holds the tree lock, as this may write.
std::string Identifier(CfgNode* root) {
    CfgNode* node = root->FindPath(kHeartbeatIdentifierPath, false);
    if (node == nullptr) return "";
    if (node->Value().empty()) {
        std::string clock = std::to_string(GlobalContext::GetMasterClock());
        char hex[33];
        MgxRandomHexName(hex);
        // A clock of 1700000000 gives those ten digits followed by 32 hex digits, 42 characters in
        // all; a shorter clock is used whole.
        node->SetNodeValue((clock.substr(0, kIdentifierClockDigits) + hex).c_str(), true);
    }
    return node->Value();
}

void AddComputerInfo(CfgNode* group) {
    group->AddNode("operating_system", GetWindowsVersion());
    group->AddNode("cpu", Format("%u", GlobalContext::GetProcessorCount()).c_str());
    group->AddNode("platform", "64");
}

// lines ÷ milliseconds × 1000, "0" when not positive.
std::string LinesPerSecond(const HeartbeatDatabase& d) {
    // A time of 0 counts as 1 ms to avoid dividing by zero. 500 lines in 250 ms give
    // "2000.000000"; 5 lines in 0 ms give "5000.000000".
    const double ms = d.processingMs == 0 ? 1.0 : double(d.processingMs);
    const double rate = double(d.totalLines) / ms * 1000.0;
    return rate > 0 ? Format("%f", rate) : "0";
}

// The database(s) group; returns the sum of the databases' lines.
uint64_t AddDatabases(CfgNode* group, const HeartbeatFigures& figures, int64_t now) {
    uint64_t totalLines = 0;
    int sources = 0;
    for (const HeartbeatDatabase& d : figures.databases) {
        CfgNode* db = group->AddNode(d.handle.c_str(), "");
        if (db == nullptr) continue;
        // Counts every listed source, including those whose status could not be read, so ls_count
        // can be higher than the number of source nodes below.
        sources += d.logSourceCount;
        // Without database info the entry has no figures and adds nothing to the total, but its
        // log sources are still listed.
        if (d.hasInfo) {
            totalLines += d.totalLines;
            db->AddNode("disk_size", Format("%" PRIu64, d.diskBytes).c_str());
            db->AddNode("total_lines", Format("%" PRIu64, d.totalLines).c_str());
            // A first or last log time of 0 is reported as `now`, so a database without log times
            // starts and ends at the moment of the heartbeat.
            db->AddNode("start_time", Format("%" PRId64, d.firstLogTime ? d.firstLogTime : now).c_str());
            db->AddNode("end_time", Format("%" PRId64, d.lastLogTime ? d.lastLogTime : now).c_str());
            db->AddNode("memory_size", Format("%" PRIu64, d.memoryBytes).c_str());
            db->AddNode("lines_per_second", LinesPerSecond(d).c_str());
        }
        for (const HeartbeatLogSource& s : d.logSources)
            if (CfgNode* source = db->AddNode(s.handle.c_str(), ""))
                source->AddNode("ls_type", s.kind);
    }
    // When the database list could not be read both counts are left out, so a failure does not
    // look like a server with zero databases.
    if (figures.listRead) {
        group->AddNode("db_count", int(figures.databases.size()));
        group->AddNode("ls_count", sources);
    }
    return totalLines;
}

void AddTallyvaneInfo(CfgNode* group, CfgNode* root, const HeartbeatFigures& figures,
                      int64_t now) {
    group->AddNode("tallyvane_version", GetVersionString());
    for (const char* name : {"crash_count", "crash_time"}) {
        // A missing node and an empty value both end up as "0".
        std::string value = ValueOr(root, ("preferences.update." + std::string(name)).c_str(), "");
        group->AddNode(name, value.empty() ? "0" : value.c_str());
    }
    uint64_t totalLines = 0;
    if (CfgNode* databases = group->AddNode("database(s)", ""))
        totalLines = AddDatabases(databases, figures, now);
    group->AddNode("port", ValueOr(root, "preferences.protocols.http.port", "").c_str());
    // Without alert_resources neither node is written; with it both are, empty where the
    // particular resource is missing.
    if (root->FindPath("alert_resources", false)) {
        group->AddNode("memory",
                       ValueOr(root, "alert_resources.resource_5.actual.total", "").c_str());
        group->AddNode("disk_storage",
                       ValueOr(root, "alert_resources.resource_0.actual.total", "").c_str());
    }
    const int64_t start = GlobalContext::GetStartTime();
    group->AddNode("uptime", Format("%" PRId64, GlobalContext::GetMasterClock() - start).c_str());
    group->AddNode("startup_time", Format("%" PRId64, start ? start : now).c_str());
    // A total of 0 is written as empty text, not "0". The formatted string is a temporary that
    // lives until the AddNode call has finished, so its c_str() stays valid for it.
    group->AddNode("totallines", totalLines ? Format("%" PRIu64, totalLines).c_str() : "");
}

// "false" when no recipient is set, "true" when a notification is on, else
// nothing; only when all five settings exist.
void AddAlerts(CfgNode* group, CfgNode* root) {
    const char* kBase = "preferences.alert_settings.email.";
    CfgNode* soft = root->FindPath((std::string(kBase) + "notification.raise_soft_limit").c_str(), false);
    CfgNode* hard = root->FindPath((std::string(kBase) + "notification.raise_hard_limit").c_str(), false);
    CfgNode* to = root->FindPath((std::string(kBase) + "recipients.to").c_str(), false);
    CfgNode* cc = root->FindPath((std::string(kBase) + "recipients.cc").c_str(), false);
    CfgNode* bc = root->FindPath((std::string(kBase) + "recipients.bc").c_str(), false);
    // The recipients decide first: with none set the answer is "false" even if a limit
    // notification is on. With a recipient but both notifications off, no node is added.
    if (!soft || !hard || !to || !cc || !bc) return;
    if (to->Value().empty() && cc->Value().empty() && bc->Value().empty())
        group->AddNode("alerts", "false");
    else if (soft->Value() == "true" || hard->Value() == "true")
        group->AddNode("alerts", "true");
}

void AddFeatureUsage(CfgNode* group, CfgNode* root) {
    group->AddNode("ssl", ValueOr(root, "preferences.protocols.http.ssl.mode", "").c_str());
    CfgNode* realms = root->FindPath("external_user_sources.ldap.realms", false);
    // The realms node alone is not enough: LDAP counts as used once at least one realm is defined
    // below it.
    group->AddNode("ldap", realms && realms->HasChildren() ? "true" : "false");
    group->AddNode("ldap_groups", ChildCountOr(root, "groups", "0").c_str());
    group->AddNode("ldap_users", ChildCountOr(root, "ldap_users", "0").c_str());
    // Without the hostname node "email" is left out altogether; "false" means that the node exists
    // but is empty.
    if (CfgNode* host = root->FindPath("preferences.smtp_server.primary.hostname", false))
        group->AddNode("email", host->Value().empty() ? "false" : "true");
    // Unlike the LDAP counts above, a missing node gives empty text here rather than "0".
    group->AddNode("roles", ChildCountOr(root, "roles", "").c_str());
    group->AddNode("local_users", ChildCountOr(root, "local_users", "").c_str());
    AddAlerts(group, root);
}

// Tallies all events first, then writes the totals. Format and action are counted independently:
// an event without a format is no report, yet its action still counts.
void AddScheduleUsage(CfgNode* group, CfgNode* schedule) {
    int pdf = 0, csv = 0, archive = 0, email = 0, reports = 0;
    ForEachChild(schedule, [&](CfgNode* event) {
        CfgNode* format = event->FindChild("format");
        CfgNode* action = event->FindChild("action");
        if (format) {
            ++reports;
            // The comparison adds 1 or 0. Three events with formats "pdf", "csv" and some other
            // text give pdf 1, csv 1 and report_count 3.
            pdf += format->Value() == "pdf";
            csv += format->Value() == "csv";
        }
        if (action) {
            archive += action->Value() == "archive";
            email += action->Value() == "email";
        }
    });
    CfgNode* usage = group->AddNode("schedule", "");
    if (usage == nullptr) return;
    if (CfgNode* format = usage->AddNode("format", "")) {
        format->AddNode("pdf", pdf);
        format->AddNode("csv", csv);
    }
    if (CfgNode* action = usage->AddNode("action", "")) {
        action->AddNode("archive", archive);
        action->AddNode("email", email);
    }
    usage->AddNode("report_count", reports);
}

// A copy of a report definition without the texts a user wrote into it:
// label, group, export filter and the values of its field filters.
void AddScrubbedDefinition(CfgNode* entry, CfgNode* definition) {
    // The definition is cloned below "report_def" first and the texts are blanked in the clone, so
    // the user's own report in the settings tree stays as it is.
    CfgNode* holder = entry->AddNode("report_def", "");
    if (holder == nullptr || definition->CloneNodeIntoTree(holder, nullptr) == nullptr) return;
    CfgNode* copy = holder->FindChild(definition->Name());
    if (copy == nullptr) return;
    for (const char* name : {"label", "group", "exportFilterString"})
        if (CfgNode* text = copy->FindChild(name)) text->SetNodeValue("", false);
    // The field filters themselves stay, showing which ones a report uses; only the children of
    // their "values" nodes are removed.
    ForEachChild(copy->FindPath("filter.fieldfilters", false), [](CfgNode* filter) {
        if (CfgNode* values = filter->FindChild("values")) values->DeleteChildren();
    });
}

// The run counters of one role's database, into its heartbeat entry.
void AddRunCounters(CfgNode* entry, CfgNode* database) {
    // Report definitions are looked up by the counter's name, so a counter and its report share
    // one name within the database.
    CfgNode* definitions = database->FindChild("reports");
    ForEachChild(database->FindChild("run_counters"), [&](CfgNode* counter) {
        CfgNode* isBase = counter->FindChild("is_base");
        // A counter without "is_base" cannot be sorted into "base" or "custom" and is skipped.
        if (isBase == nullptr) return;
        CfgNode* runCount = counter->FindChild("run_count");
        const char* count = runCount ? runCount->Value().c_str() : "0";
        const bool base = isBase->Value() == "true";
        CfgNode* kind = entry->AddNode(base ? "base" : "custom", "");
        CfgNode* item = kind ? kind->AddNode(counter->Name().c_str(), "") : nullptr;
        if (item == nullptr) return;
        item->AddNode("count", count);
        // Base reports need only their count; a custom one also gets its scrubbed definition. If
        // that definition is not found, the count stands alone.
        if (base || definitions == nullptr) return;
        if (CfgNode* definition = definitions->FindChild(counter->Name()))
            AddScrubbedDefinition(item, definition);
    });
}

// reports.roles.<role>.databases.<database>, shared by all users: a later
// user's counts replace an earlier one's.
void AddReportUsage(CfgNode* group, CfgNode* userInfo) {
    CfgNode* reports = group->AddNode("reports", "");
    CfgNode* roles = reports ? reports->AddNode("roles", "") : nullptr;
    if (roles == nullptr) return;
    // Walks each user's roles and each role's databases. The user's name is not written to the
    // heartbeat, only the role and database names are.
    ForEachChild(userInfo, [&](CfgNode* user) {
        ForEachChild(user->FindChild("roles"), [&](CfgNode* role) {
            CfgNode* roleEntry = roles->AddNode(role->Name().c_str(), "");
            CfgNode* databases = roleEntry ? roleEntry->AddNode("databases", "") : nullptr;
            if (databases == nullptr) return;
            ForEachChild(role->FindChild("databases"), [&](CfgNode* database) {
                if (CfgNode* entry = databases->AddNode(database->Name().c_str(), ""))
                    AddRunCounters(entry, database);
            });
        });
    });
}

void AddTallyvaneUsage(CfgNode* group, CfgNode* root) {
    // Schedule and report usage appear only when their settings nodes exist, while the two report
    // limits are added regardless, empty when missing.
    if (CfgNode* schedule = root->FindChild("schedule")) AddScheduleUsage(group, schedule);
    group->AddNode("ui_max_reports", ValueOr(root, "preferences.update.ui_max_reports", "").c_str());
    group->AddNode("scheduled_max_reports",
                   ValueOr(root, "preferences.update.scheduled_max_reports", "").c_str());
    if (CfgNode* userInfo = root->FindChild("user_info")) AddReportUsage(group, userInfo);
}

// The manager's blocks are freed with free().
struct FreeBlock {
    // One free() releases the whole list; the handles in it are not freed one by one, and must be
    // copied before the holder goes.
    void operator()(char** block) const { free(block); }
};
using HandleList = std::unique_ptr<char*, FreeBlock>;

}  // namespace

HeartbeatFigures CollectHeartbeatFigures() {
    HeartbeatFigures figures;
    char** list = nullptr;
    if (DatabaseManager::GetDatabaseList(&list) != RC_SUCCESS) return figures;
    HandleList databases(list);
    // Set only after the list was read, which tells an empty list from a failed call; AddDatabases
    // relies on it for its counts.
    figures.listRead = true;
    // The list ends with a null pointer, not a count.
    for (char** handle = databases.get(); *handle; ++handle) {
        HeartbeatDatabase d;
        d.handle = *handle;
        DatabaseInfo info;
        // A database whose info cannot be read is still recorded with its handle and sources;
        // hasInfo stays false so that its figures are not reported.
        if (DatabaseManager::GetDatabaseInfo(*handle, &info) == RC_SUCCESS) {
            d.hasInfo = true;
            d.diskBytes = uint64_t(info.dbDisk);
            d.memoryBytes = uint64_t(info.dbMemory);
            d.totalLines = uint64_t(info.sessionCounters[LSS_LINES_READ]);
            d.processingMs = uint64_t(info.sessionCounters[LSS_PROCESSING_MS]);
            d.firstLogTime = info.firstLogHour;
            d.lastLogTime = info.lastLogHour;
        }
        char** sources = nullptr;
        if (DatabaseManager::GetLogSourceList(*handle, &sources) == RC_SUCCESS) {
            HandleList held(sources);
            for (char** source = held.get(); *source; ++source) {
                // Counted before the status is asked for, so a source whose status fails is
                // missing from logSources but not from the count.
                ++d.logSourceCount;
                LogSourceStatus status;
                if (DatabaseManager::GetLogSourceStatus(*source, &status) == RC_SUCCESS)
                    d.logSources.push_back({*source, status.kind});
            }
        }
        figures.databases.push_back(std::move(d));
    }
    return figures;
}

// Builds the node detached from the settings tree and hands it to the caller, who must attach or
// delete it. Null means that there is no settings tree or that a node could not be made.
CfgNode* MakeHeartbeatNode(const HeartbeatFigures& figures, int64_t now) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) return nullptr;
    CfgNode* heartbeat = CfgNode::CreateNode("heartbeat", "", nullptr, nullptr);
    if (heartbeat == nullptr) return nullptr;
    CfgNode* identifier = heartbeat->AddNode("identifier", "");
    CfgNode* computer = heartbeat->AddNode("computer_info", "");
    CfgNode* info = heartbeat->AddNode("tallyvane_info", "");
    CfgNode* features = heartbeat->AddNode("feature_usage", "");
    CfgNode* usage = heartbeat->AddNode("tallyvane_usage", "");
    // All five groups or nothing: deleting the top node on failure keeps a partly built heartbeat
    // from reaching the caller.
    if (!identifier || !computer || !info || !features || !usage) {
        CfgNode::DeleteNode(&heartbeat);
        return nullptr;
    }
    // Needed from here on, because the steps below read the live settings and Identifier may write
    // to them; the groups above belong to a node no one else can see yet. It is held until the
    // function returns.
    ScopedTreeLock lock(root);
    identifier->SetNodeValue(Identifier(root).c_str(), false);
    AddComputerInfo(computer);
    AddTallyvaneInfo(info, root, figures, now);
    AddFeatureUsage(features, root);
    AddTallyvaneUsage(usage, root);
    return heartbeat;
}
