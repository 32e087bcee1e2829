// First: the audit log's flag names would meet the socket headers' AF_FILE
// macro if those came before.
#include "core/mg_syslog.h"

#include "web/mg_store_misc_handlers.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "services/mg_alert_event_processor.h"
#include "services/mg_schedule.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_roles.h"

namespace {

constexpr const char* kAdminRole = "_admin";
constexpr const char* kReportEventType = "report";

std::string ChildValue(const CfgNode* node, const char* name) {
    const CfgNode* child = node ? node->FindChild(name) : nullptr;
    return child ? child->Value() : std::string();
}

// The commit's own result is not the change's: a failed commit is
// journalled by the store, and the change stands in memory.
void Commit(CfgNode* node) {
    if (node) node->CommitNode();
}

bool Attach(CfgNode* parent, CfgNode** slot) {
    if (!parent->AttachNode(*slot)) return false;
    *slot = nullptr;
    return true;
}

// ---- schedule rights --------------------------------------------------------

bool CallerHoldsRole(const WebRequest& request, const std::string& role) {
    if (role.empty() || role == kAdminRole) return false;
    std::unique_ptr<CfgNode> roles(GetRolesNode(request.m_szUserNode));
    if (!roles) return false;
    int i;
    for (CfgNode* held = roles->GetFirstChild(i); held; held = roles->GetNextChild(i))
        if (held->Value() == role) return true;
    return false;
}

// A user who is not an administrator: what they may do with the posted
// event. Sets the event's "user" to the caller. The caller holds the lock.
bool UserMayChangeEvent(const WebRequest& request, StoreAction what, CfgNode* posted,
                        const char* loadpath, const CfgNode* stored) {
    if (strcmp(loadpath, "schedule") != 0) return false;
    if (stored && (ChildValue(stored, "type") != kReportEventType ||
                   ChildValue(stored, "user") != request.m_szUserNode))
        return false;
    if (what == StoreAction::kDelete) return true;
    if (ChildValue(posted, "type") != kReportEventType) return false;
    if (!CallerHoldsRole(request, ChildValue(posted, "role"))) return false;
    return posted->AddNode("user", request.m_szUserNode) != nullptr;
}

// A frequency.day value as the schedule stores it: "Last" -> "-1", else
// the leading decimal number ("05" -> "5", "x" -> "0").
std::string StoredScheduleDay(const std::string& value) {
    if (value == "Last") return "-1";
    long number = 0;
    for (char c : value) {
        if (!isdigit(static_cast<unsigned char>(c))) break;
        number = number * 10 + (c - '0');
        if (number > INT_MAX) break;
    }
    return std::to_string(number > INT_MAX ? INT_MAX : number);
}

void RewriteDays(CfgNode* posted) {
    CfgNode* days = posted->FindChildPath({"frequency", "day"});
    if (!days) return;
    int i;
    for (CfgNode* day = days->GetFirstChild(i); day; day = days->GetNextChild(i))
        day->SetNodeValue(StoredScheduleDay(day->Value()).c_str());
}

// The event a post below "schedule" changes, as it will stand after the
// post: a copy of the stored event (or a new one) with a copy of the
// posted node in its place. Null when memory runs out.
std::unique_ptr<CfgNode> EventAfterPost(CfgNode* root, const std::vector<std::string>& elements,
                                        const CfgNode* posted) {
    std::unique_ptr<CfgNode> copy(posted->CloneNodeIntoTree(nullptr, nullptr));
    if (!copy || elements.size() < 2) return copy;
    const CfgNode* schedule = root->FindChild(kScheduleNode);
    const CfgNode* stored = schedule ? schedule->FindChild(elements[1]) : nullptr;
    std::unique_ptr<CfgNode> event(
        stored ? stored->CloneNodeIntoTree(nullptr, nullptr)
               : CfgNode::CreateNode(elements[1].c_str(), "", nullptr, nullptr));
    CfgNode* at = event.get();
    for (size_t i = 2; at && i < elements.size(); ++i) at = at->FindChildPath({elements[i]}, true);
    if (!at || !at->AttachNode(copy.get())) return nullptr;
    copy.release();
    return event;
}

// A post that sets an event's frequency (the event, its frequency or one
// value of it) is refused when the calendar could not take the frequency
// as it would then stand. The caller holds the lock.
bool FrequencyStaysInRange(CfgNode* root, const char* loadpath, const CfgNode* posted) {
    const std::vector<std::string> elements = LoadpathElements(loadpath);
    if (elements.front() != kScheduleNode) return true;
    const bool setsFrequency = elements.size() == 1 ||
                               (elements.size() == 2 && posted->Name() == "frequency") ||
                               (elements.size() > 2 && elements[2] == "frequency");
    if (!setsFrequency) return true;
    std::unique_ptr<CfgNode> event = EventAfterPost(root, elements, posted);
    std::string problem;
    if (event && FrequencyInRange(event->FindChild("frequency"), &problem)) return true;
    JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Refused schedule event \"%s\": frequency.%s is out of range",
            event ? event->Name().c_str() : "", problem.c_str());
    return false;
}

}  // namespace

int AlertHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    if (!request.m_bAdmin) return 1;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return 1;
    ScopedTreeLock lock(root);
    CfgNode* parent = FindStoreNode(root, loadpath, true);
    if (!parent) return 1;
    const std::string name = (*slot)->Name();
    switch (ParseStoreAction(action)) {
        case StoreAction::kAdd:
            if (!Attach(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add alert node");
                return 1;
            }
            JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Added alert node");
            break;
        case StoreAction::kUpdate: {
            if (!Attach(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update alert node");
                return 1;
            }
            const std::string display = ActingUserDisplayName(request);
            AUDIT(AUDIT_ADM012, display.c_str(), request.m_szUserNode, name.c_str());
            JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Updated alert node");
            break;
        }
        case StoreAction::kDelete:
            if (CfgNode* child = parent->FindChild(name)) {
                delete child;
                JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Deleted alert node");
            }
            break;
        case StoreAction::kOther:
            return 1;
    }
    Commit(parent);
    if (!QueueAlertCommand_ReloadSettings())
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to queue alert update");
    return 0;
}

int ArchiveHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    CfgNode* posted = *slot;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return 1;
    const std::string parentName = LoadpathElements(loadpath).back();
    const StoreAction what = ParseStoreAction(action);
    if (what == StoreAction::kAdd || what == StoreAction::kUpdate) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Invalid action, attempting to add or update %s.%s node",
                parentName.c_str(), posted->Name().c_str());
        return 1;
    }
    if (what != StoreAction::kDelete) return 1;
    ScopedTreeLock lock(root);
    // A delete creates nothing: where no node is there is nothing to delete.
    CfgNode* parent = FindStoreNode(root, loadpath, false);
    if (!parent) return 0;
    // The posted node names the entries by its children; a posted leaf
    // names one entry itself, as a delete elsewhere in the store does.
    std::vector<const CfgNode*> named;
    int i;
    for (const CfgNode* child = posted->GetFirstChild(i); child; child = posted->GetNextChild(i))
        named.push_back(child);
    if (named.empty()) named.push_back(posted);
    // Every entry is checked before any goes: a refusal leaves all of them,
    // and their files, in place.
    std::vector<CfgNode*> entries;
    for (const CfgNode* name : named) {
        CfgNode* entry = parent->FindChild(name->Name());
        if (!entry) continue;
        if (!request.m_bAdmin && ChildValue(entry, "user") != request.m_szUserNode) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE,
                    "Illegal delete of archive attempted %s.%s node by user: %s",
                    parent->Name().c_str(), posted->Name().c_str(), request.m_szUserNode);
            return 1;
        }
        entries.push_back(entry);
    }
    for (CfgNode* entry : entries) {
        if (const CfgNode* location = entry->FindChild("location"))
            MgxFile_Remove(location->Value().c_str());
        else
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Missing location for %s.%s node",
                    parent->Name().c_str(), entry->Name().c_str());
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Deleted %s.%s node", parent->Name().c_str(),
                entry->Name().c_str());
        delete entry;
    }
    if (!entries.empty()) Commit(parent);
    return 0;
}

int ScheduleHandler(WebRequest& request, const char* action, CfgNode** slot, const char* loadpath) {
    CfgNode* posted = *slot;
    const StoreAction what = ParseStoreAction(action);
    if (what == StoreAction::kOther || !IsPlainNodeName(posted->Name())) return 1;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return 1;
    ScopedTreeLock lock(root);
    if (!request.m_bAdmin) {
        const CfgNode* schedule = root->FindChild("schedule");
        const CfgNode* stored = schedule ? schedule->FindChild(posted->Name()) : nullptr;
        if (!UserMayChangeEvent(request, what, posted, loadpath, stored)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "User action is not permitted: \"%s\" %s %s",
                    posted->Name().c_str(), action, loadpath);
            return 1;
        }
    }
    if (what != StoreAction::kDelete) {
        RewriteDays(posted);
        // Checked before the parent is made, so a refusal leaves nothing.
        if (!FrequencyStaysInRange(root, loadpath, posted)) return 1;
    }
    CfgNode* parent = FindStoreNode(root, loadpath, true);
    if (!parent) return 1;
    const std::string name = posted->Name();
    switch (what) {
        case StoreAction::kAdd:
            if (!Attach(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to add schedule node");
                return 1;
            }
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Added schedule: \"%s\"", name.c_str());
            break;
        case StoreAction::kUpdate:
            if (!Attach(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update schedule node");
                return 1;
            }
            JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Updated schedule node");
            break;
        case StoreAction::kDelete:
            if (CfgNode* child = parent->FindChild(name)) {
                delete child;
                JOURNAL(JL_NOR, JS_INFO, JC_WEBSE, "Deleted schedule node");
            }
            break;
        case StoreAction::kOther:
            return 1;
    }
    Commit(parent);
    Scheduler::WakeUp();
    return 0;
}

int GenericHandler(WebRequest&, const char* action, CfgNode** slot, const char* loadpath) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return 1;
    ScopedTreeLock lock(root);
    CfgNode* parent = FindStoreNode(root, loadpath, true);
    if (!parent) return 1;
    const std::string name = (*slot)->Name();
    switch (ParseStoreAction(action)) {
        case StoreAction::kAdd:
        case StoreAction::kUpdate:
            if (!Attach(parent, slot)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "Failed to update %s.%s node",
                        parent->Name().c_str(), name.c_str());
                return 1;
            }
            JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Added %s.%s node", parent->Name().c_str(),
                    name.c_str());
            break;
        case StoreAction::kDelete:
            if (CfgNode* child = parent->FindChild(name)) {
                JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Deleted %s.%s node", parent->Name().c_str(),
                        name.c_str());
                delete child;
            }
            break;
        case StoreAction::kOther:
            return 1;
    }
    Commit(parent);
    return 0;
}
