// Editing the schedule: adding and deleting events, the built-in events,
// the start-up repair of run states and the readable copies of the times.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "services/mg_schedule.h"
#include "settings/mg_cfg_node.h"

namespace {

// Null and empty text both count as not given, so a caller can leave an optional field out either
// way.
bool IsEmpty(const char* text) { return text == nullptr || *text == '\0'; }

// Returns null for a number outside 1 to 3. BuildEvent then leaves the priority node out and does
// not treat it as a failure.
const char* PriorityWord(int priority) {
    switch (priority) {
    case 1:
        return "low";
    case 2:
        return "medium";
    case 3:
        return "high";
    default:
        return nullptr;
    }
}

// Returns null for a type not listed here. AddFrequency then writes no type node but still goes on
// to the times.
const char* FrequencyTypeWord(int type) {
    switch (type) {
    case SFT_ONCE:
        return "once";
    case SFT_MINUTE:
        return "minute";
    case SFT_HOUR:
        return "hour";
    case SFT_DAY:
        return "day";
    case SFT_MONTH:
        return "month";
    case SFT_YEAR:
        return "year";
    default:
        return nullptr;
    }
}

// The event's frequency: a copy of the frequency node it was given, or one
// built from its frequency fields. False (journalled) on failure.
bool AddFrequency(CfgNode* event, const ScheduledEventSpec& spec, const char* type) {
    // A given frequency node wins outright: start, interval, every and the minute to month fields
    // of the spec are then not read. It is cloned, so the spec's own node stays where it is.
    if (spec.frequency != nullptr) {
        CfgNode* copy = spec.frequency->CloneNodeIntoTree(nullptr, nullptr);
        if (copy == nullptr) {
            JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                    "Scheduler failed cloning 'frequency' tree for '%s' (type:%s)", spec.name, type);
            return false;
        }
        if (event->AttachNode(copy) == nullptr) {
            JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                    "Scheduler failed adding cloned 'frequency' tree to '%s' (type:%s)", spec.name,
                    type);
            // The copy was not taken into the tree, so it still belongs to this function and has
            // to be freed here.
            CfgNode::DeleteNode(&copy);
            return false;
        }
        return true;
    }
    // From here on a failure only clears ok. The partly filled node stays under the event, and
    // AddScheduledEvent deletes it along with the event when false comes back.
    CfgNode* frequency = event->AddNode("frequency", "");
    bool ok = frequency != nullptr;
    if (ok && FrequencyTypeWord(spec.frequencyType))
        ok = frequency->AddNode("type", FrequencyTypeWord(spec.frequencyType)) != nullptr;
    if (ok && spec.frequencyType == SFT_ONCE) ok = frequency->AddNode("start", spec.start) != nullptr;
    // An interval is stored as a step and a starting point, and the calendar lists are then
    // skipped. Without one, the event is described by the lists below.
    if (ok && spec.interval) {
        ok = frequency->AddNode("every", spec.every) && frequency->AddNode("start", spec.start);
    } else if (ok) {
        const std::pair<const char*, int> lists[] = {
            {"minute", spec.minute}, {"hour", spec.hour}, {"day", spec.day}, {"month", spec.month}};
        for (const auto& [name, value] : lists) {
            // A negative value means the unit is not restricted, so no list is made for it. Hour 2
            // with minute 10 gives a minute list holding 10 and an hour list holding 2. Hour -1
            // with minute 30 gives no hour list. Zero is a real value and is written.
            if (value < 0) continue;
            CfgNode* list = frequency->AddNode(name, "");
            ok = ok && list != nullptr && list->AddNode("0", value) != nullptr;
        }
    }
    if (!ok)
        JOURNAL(JL_ALW, JS_ERRO, JC_SCHED,
                "Scheduler failed adding new 'frequency' tree to '%s' (type:%s)", spec.name, type);
    return ok;
}

// The node of a new event, its frequency included. False on failure.
bool BuildEvent(CfgNode* event, const ScheduledEventSpec& spec, const char* type) {
    // Each step runs only while ok holds, so the first failed AddNode ends the building. The nodes
    // already added are left for the caller to delete with the event.
    bool ok = event->AddNode("description", spec.description ? spec.description : "") &&
              event->AddNode("type", type);
    // Data and database are written only when given. DeleteScheduledEventsFor relies on this: an
    // event without a database node never matches a search by database.
    if (ok && !IsEmpty(spec.data)) ok = event->AddNode("data", spec.data) != nullptr;
    if (ok && !IsEmpty(spec.database)) ok = event->AddNode("database", spec.database) != nullptr;
    // A new event starts enabled and as not_run. InitRunStatus_NextRunTime later looks for a
    // status beginning with "running" in this same node.
    ok = ok && event->AddNode("deleteOnCompletion", spec.deleteOnCompletion ? "true" : "false") &&
         event->AddNode("enabled", "true") && event->AddNode("runStatus", "not_run");
    if (ok && PriorityWord(spec.priority))
        ok = event->AddNode("priority", PriorityWord(spec.priority)) != nullptr;
    return ok && AddFrequency(event, spec, type);
}

// The built-in events, made at start-up when missing.
struct StaticEvent {
    const char* name;
    // InitializeStaticEvents compares this text with literals to pick the seeding step and the
    // journal wording, so a renamed type has to be changed there too.
    const char* type;
    const char* description;
    int frequencyType;
    int hour;    // -1 none, -2 drawn at random
    int minute;  // -1 none, -2 drawn at random
};
constexpr int kRandom = -2;
// Rows are matched to the tree by name alone. Changing the time or description in a row has no
// effect where an event of that name already exists.
const StaticEvent kStaticEvents[] = {
    {"schedule_delete_expired_mgps", "delete_expired_mgps", "_shared.mgpScheduleLbl", SFT_DAY, 2, 10},
    {"schedule_backup_settings", "backup_settings", "_shared.configNodeScheduleLbl", SFT_HOUR, -1, 30},
    {"schedule_cleanup_webapi", "cleanup_webapi", "_shared.webapiScheduleLbl", SFT_HOUR, -1, 45},
    {"schedule_update_version_check", "update_version_check", "_shared.updateVerChkLbl", SFT_DAY,
     kRandom, kRandom},
    {"schedule_heart_beat_upload", "heart_beat_upload", "_shared.heartBeatUploadLbl", SFT_DAY,
     kRandom, kRandom},
};

}  // namespace

// Adds the event or replaces the one of the same name. The old node goes first, together with its
// run state such as last_run_time, so a replaced event starts afresh. A null or empty name, or a
// tree without a schedule node, gives false.
bool Scheduler::AddScheduledEvent(const ScheduledEventSpec& spec) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr || IsEmpty(spec.name)) return false;
    bool result = false;
    {
        ScopedTreeLock lock(root);
        CfgNode* schedule = root->FindChild(kScheduleNode);
        if (schedule == nullptr) return false;
        if (CfgNode* old = schedule->FindChild(spec.name)) CfgNode::DeleteNode(&old);
        const char* type = spec.type ? spec.type : "";
        // The data of this type is a number of days. With "0", or text that atoi reads as 0, no
        // event is added, yet the old one is already gone and the removal is still committed, so
        // the result is that of the commit. With "1" the event is added. Empty data is not tested
        // here.
        if (strcmp(type, kExpireDatabaseEventType) == 0 && !IsEmpty(spec.data) &&
            atoi(spec.data) < 1) {
            JOURNAL(JL_DEB, JS_WARN, JC_SCHED,
                    "Scheduler is suppressing an 'expire_database' event that would keep less "
                    "than one day (%d) of log lines in the database (%s)",
                    atoi(spec.data), spec.name);
        } else {
            CfgNode* event = schedule->AddNode(spec.name, "");
            if (event == nullptr || !BuildEvent(event, spec, type)) {
                // A half-made event would run with whatever it lacks.
                if (event) CfgNode::DeleteNode(&event);
                return false;
            }
        }
        result = schedule->CommitNode();
    }
    // The inner block has ended, so the lock taken by this call is released before the scheduler
    // is woken. The early returns above skip the wake-up.
    WakeUp();
    return result;
}

// The given criteria must all match, and empty ones are ignored. With database "sales", no role
// and user "ann", only events carrying both of those values are deleted. With nothing given, no
// event is touched and the result is true.
bool DeleteScheduledEventsFor(const char* database, const char* role, const char* user) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) return false;
    bool result = false;
    {
        ScopedTreeLock lock(root);
        CfgNode* schedule = root->FindChild(kScheduleNode);
        if (schedule == nullptr) return false;
        const std::pair<const char*, const char*> wanted[] = {
            {"database", database}, {"role", role}, {"user", user}};
        bool deleted = false;
        if (!IsEmpty(database) || !IsEmpty(role) || !IsEmpty(user)) {
            // From the last event to the first: deleting one leaves the
            // positions before it as they were.
            for (int i = schedule->GetChildCount() - 1; i >= 0; --i) {
                CfgNode* event = schedule->GetChildByIndex(i);
                bool matches = true;
                for (const auto& [name, value] : wanted) {
                    if (IsEmpty(value)) continue;
                    CfgNode* child = event->FindChild(name);
                    // An event that lacks a wanted node does not match, so events that are not
                    // tied to a database, role or user survive.
                    if (child == nullptr || child->Value() != value) matches = false;
                }
                if (matches) {
                    CfgNode::DeleteNode(&event);
                    deleted = true;
                }
            }
        }
        // Finding nothing to delete counts as success and needs no commit.
        result = !deleted || schedule->CommitNode();
    }
    Scheduler::WakeUp();
    return result;
}

void Scheduler::InitializeStaticEvents() {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) return;
    {
        // Held over the whole loop, while AddScheduledEvent takes the same tree's lock again on
        // this thread. The lock therefore has to allow nested locking.
        ScopedTreeLock lock(root);
        CfgNode* schedule = root->FindChild(kScheduleNode);
        if (schedule == nullptr) return;
        for (const StaticEvent& e : kStaticEvents) {
            // An event that is already there is kept as it is, which preserves its times and run
            // state across restarts.
            if (schedule->FindChild(e.name) != nullptr) continue;
            ScheduledEventSpec spec;
            spec.name = e.name;
            spec.description = e.description;
            spec.type = e.type;
            spec.frequencyType = e.frequencyType;
            spec.hour = e.hour;
            spec.minute = e.minute;
            // Only the hour is tested, and the minute is drawn along with it. A row with a random
            // minute but a fixed hour would pass -2 on, which AddFrequency treats as no minute.
            if (e.hour == kRandom) {
                if (strcmp(e.type, "update_version_check") == 0) srand(unsigned(time(nullptr)));
                // The remainders give hours 0 to 23 and minutes 0 to 59: a draw of 1000 would be
                // hour 16, or minute 40. The drawn time is stored in the tree, so it stays the
                // same for as long as the event exists.
                spec.hour = rand() % 24;
                spec.minute = rand() % 60;
            }
            // A failure is journalled and the loop moves on, so one bad event does not keep the
            // later ones from being added.
            if (AddScheduledEvent(spec)) continue;
            if (strcmp(e.type, "cleanup_webapi") == 0)
                JOURNAL(JL_ALW, JS_ERRO, JC_SCHED, "Unable to schedule %s", e.name);
            else
                JOURNAL(JL_ALW, JS_ERRO, JC_SCHED, "Unable to schedule %s:%s", e.name,
                        e.description);
        }
    }
    WakeUp();
}

// Repairs what the previous run left behind: next run times that no longer fit the clock, and
// events still marked as running. The lock is held from the walk through the commit.
void Scheduler::InitRunStatus_NextRunTime() {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) return;
    ScopedTreeLock lock(root);
    CfgNode* schedule = root->FindChild(kScheduleNode);
    if (schedule == nullptr) return;
    // The scans' clock: a stored time is judged against the time they run
    // by (read afresh when nothing has set it yet).
    const int64_t clock = GlobalContext::GetMasterClock();
    const int64_t now = clock != 0 ? clock : GlobalContext::ReadClockSource();
    int index = 0;
    for (CfgNode* event = schedule->GetFirstChild(index); event;
         event = schedule->GetNextChild(index)) {
        // Only a child of the event is deleted, never the event itself, so the index that drives
        // the walk stays valid. A time equal to now, or exactly at the far limit, is kept.
        if (CfgNode* next = event->FindChild("next_run_time")) {
            int64_t value = 0;
            // Recomputed by the first scan; slots already run stay skipped
            // through last_run_time.
            if (next->GetNodeValue(value) && value != 0 &&
                (value < now || value > now + kSchedulerStartupAheadSeconds))
                CfgNode::DeleteNode(&next);
        }
        // Nothing can still be running at start-up, so such an event was cut off and is marked
        // failed. Only the first seven letters are compared, in any case, so "Running" matches
        // too.
        if (CfgNode* status = event->FindChild("runStatus");
            status && strncasecmp(status->Value().c_str(), "running", 7) == 0) {
            JOURNAL(JL_NOR, JS_ERRO, JC_SCHED, "Scheduled event failed %s", event->Name().c_str());
            status->SetNodeValue("failed");
        }
    }
    schedule->CommitNode();
}

// Copies the event's times into its diagnosticInfo node in formatted form. A time that is missing
// or unreadable is skipped, which leaves any earlier copy in place. The tree is changed but not
// committed here.
void Scheduler::WriteEventDiagnosticInfo(CfgNode* event) {
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    CfgNode* diagnostics = event->FindChild("diagnosticInfo");
    if (diagnostics == nullptr) diagnostics = event->AddNode("diagnosticInfo", "");
    if (diagnostics == nullptr) return;
    int64_t value = 0;
    if (CfgNode* next = event->FindChild("next_run_time"); next && next->GetNodeValue(value) && value != 0)
        diagnostics->SetChildValue_time_Formatted("next_run_time", value);
    // The start is read through the formatted-time getter, while the two run times are read as
    // plain integers in which 0 means not set.
    if (CfgNode* start = event->FindPath("frequency.start", false);
        start && start->GetNodeValue_time_Formatted(value))
        diagnostics->SetChildValue_time_Formatted("start_time", value);
    value = 0;
    if (CfgNode* last = event->FindChild("last_run_time"); last && last->GetNodeValue(value) && value != 0)
        diagnostics->SetChildValue_time_Formatted("last_run_time", value);
}
