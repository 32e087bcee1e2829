// Which source an MG link connection feeds: the appliance's own source (by
// serial and facility), a new source from the first matching template, or
// none (an unassigned record remembers the attempt for a day); and the
// scheduled removal of expired unassigned records.
#include <algorithm>
#include <climits>
#include <new>
#include <string>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_utility.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_mgp.h"
#include "ingest/mg_profile.h"
#include "ingest/mg_scheduled_event.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

namespace {


// The two MG link settings of the decision, read under the settings-tree
// lock (which the caller holds).
struct MGPPolicy {
    // These initial values count only when there is no settings tree, because ReadPolicy then
    // returns the struct as it was built.
    bool checkPeerAddress = kDefaultMGPCheckPeerAddress;
    int maxUnassigned = kDefaultMGPMaxUnassigned;
};
MGPPolicy ReadPolicy(CfgNode* root) {
    MGPPolicy policy;
    if (!root) return policy;
    root->GetChildValue(policy.checkPeerAddress, kSettingMGPCheckPeerAddress,
                        kDefaultMGPCheckPeerAddress);
    root->GetChildValue(policy.maxUnassigned, kSettingMGPMaxUnassigned, kDefaultMGPMaxUnassigned);
    // A negative cap becomes 0. Step 5 of CheckMGPConfig compares the record count with >=, so a
    // cap of 0 means that no unassigned record is added.
    if (policy.maxUnassigned < 0) policy.maxUnassigned = 0;
    return policy;
}

// A missing node, a missing child and an empty value all read as an empty string, so callers need
// one test for the three cases.
std::string ChildText(CfgNode* node, const char* name) {
    CfgNode* child = node ? node->FindChild(name) : nullptr;
    return child ? child->Value() : std::string();
}

// True when the address pattern (an address, or `*`/`?` wildcards) takes
// the TCP peer. An empty pattern takes nobody.
bool PeerMatches(const std::string& pattern, const char* peer) {
    return !pattern.empty() && WildcardMatch(pattern.c_str(), peer, false);
}

// The expiry time of an unassigned record; false when it has none or it
// does not read.
bool RecordTtl(CfgNode* record, int64_t* ttl) {
    CfgNode* node = record->FindChild("ttl");
    return node && node->GetNodeValue_time_Formatted(*ttl);
}

// Writes the record's ttl: now + kMGPUnassignedTtlSeconds, UTC text.
bool RefreshTtl(CfgNode* record, int64_t now) {
    // With now = 1000000 the record expires at 1086400. Each further attempt by the same appliance
    // moves that time forward.
    CfgNode* node = record->AddNode("ttl", "");
    return node && node->SetNodeValue_time_Formatted(now + kMGPUnassignedTtlSeconds);
}

// The templates by ascending match_order; false (journalled) when two share
// one. The caller holds the settings-tree lock.
bool OrderedTemplates(CfgNode* templates, std::vector<std::pair<int, CfgNode*>>* out) {
    int i;
    for (CfgNode* t = templates->GetFirstChild(i); t; t = templates->GetNextChild(i)) {
        // A template without match_order sorts as -1, ahead of those with orders from 0 up. Two
        // such templates share -1 and therefore count as a duplicate.
        int order = -1;
        t->GetChildValue(order, "match_order", -1);
        out->push_back({order, t});
    }
    std::stable_sort(out->begin(), out->end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // After the sort equal orders are neighbours, so comparing each entry with the one before
    // finds every duplicate. With 10, 20, 20 the test 20 > 20 fails at k = 2 and the whole list is
    // rejected, since the first match would otherwise depend on the order of the nodes.
    for (size_t k = 1; k < out->size(); ++k) {
        if ((*out)[k].first > (*out)[k - 1].first) continue;
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Found invalid node 'match_order=%d' in log source templates", (*out)[k].first);
        return false;
    }
    return true;
}

bool TemplateMatches(CfgNode* t, const MGP_CONFIG* c, const MGPPolicy& policy) {
    auto matches = [&](const char* key, const char* value) {
        const std::string pattern = ChildText(t, key);
        return WildcardMatch(pattern.c_str(), value, false);
    };
    if (!matches("serial", c->serial) || !matches("ipaddr", c->applianceAddress) ||
        !matches("proxy", c->applianceName) || !matches("facility", c->facility))
        return false;
    return !policy.checkPeerAddress || PeerMatches(ChildText(t, "ipaddr"), c->task->peerAddress);
}

// The node of a source made from template `t` under `handle`; null when it
// cannot be made.
CfgNode* NewSourceNode(const std::string& handle, CfgNode* t, const MGP_CONFIG* c) {
    auto* node = new (std::nothrow) CfgNode(handle.c_str(), "");
    if (!node) return nullptr;
    // `ipaddr` takes the declared address and not the template's pattern. With the peer check on,
    // later connections to this source are therefore held to that one address, even if the
    // template admits a whole range.
    const std::pair<const char*, std::string> keys[] = {
        {"facility", c->facility},     {"ipaddr", c->applianceAddress},
        {"label", c->sourceName},      {"database", ChildText(t, "database")},
        {"proxy", c->applianceName},   {"serial", c->serial},
        {"state", "enable"},           {"template", t->Name()},
        {"template_label", ChildText(t, "label")}, {"type", "mgp"}};
    for (const auto& [key, value] : keys) {
        if (node->AddNode(key, value.c_str())) continue;
        // One failed key discards the whole node, so the caller gets either a complete source node
        // or null.
        delete node;
        return nullptr;
    }
    return node;
}

}  // namespace

// The caller holds the manager lock, which covers the walk over the source list. RC_SUCCESS has
// two forms: *out set means an existing source takes the connection, *out null means
// c->newSourceNode holds a node that the caller must still add. RC_DISABLED means the source was
// still in use and has been asked to unload. With any result but RC_SUCCESS the caller refuses the
// connection.
int DatabaseManager::CheckMGPConfig(MGP_CONFIG* c, LogReader** out) {
    *out = nullptr;
    const char* name = c->sourceName;
    const char* peer = c->task ? c->task->peerAddress : "";
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock tree(root);
    const MGPPolicy policy = ReadPolicy(root);

    // 1. The appliance's own source.
    std::string handle;
    bool drawn = false;
    // One walk does two jobs: it looks for the appliance's own source and checks that the drawn
    // handle is unused. On a collision the walk starts again from the head, because the sources
    // already passed were compared only with the old handle.
    while (!drawn) {
        drawn = true;
        handle = NewLogSourceHandle(kAssignedHandlePrefix);
        for (LogReader* r = State().logSources; r; r = r->next) {
            if (r->handle == handle) {
                drawn = false;
                break;
            }
            if (r->kind != TK_MG_LINK || r->serial != c->serial || r->facility != c->facility)
                continue;
            // An appliance that names another's serial must not knock it off.
            if (policy.checkPeerAddress) {
                CfgNode* assigned = root ? root->FindPath(kLogSourcesAssignedPath, false) : nullptr;
                CfgNode* node = assigned ? assigned->FindChild(r->handle) : nullptr;
                // The address comes from the source's node in the settings tree. If that node or
                // its `ipaddr` is missing, the pattern is empty and the connection is denied.
                if (!PeerMatches(ChildText(node, "ipaddr"), peer)) {
                    JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                            "Denied connection request from address '%s' not matching MGP log "
                            "source '%s'",
                            peer, name);
                    return RC_AUTH_FAILED;
                }
            }
            // A source that is not yet unloaded cannot take a second connection. It is asked to
            // unload and this attempt is refused; an attempt made once the source has reached
            // LRS_UNLOADED gets it.
            if (r->runState != LRS_UNLOADED) {
                LogReader::RequestUnload(r, 0);
                return RC_DISABLED;
            }
            *out = r;
            return RC_SUCCESS;
        }
    }

    // 2. The settings.
    CfgNode* sources = root ? root->FindChild(kLogSourcesNode) : nullptr;
    if (!sources) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find root node for MGP log source '%s'", name);
        return RC_INVALID_SETTING;
    }

    // 3. The first matching template.
    bool templateMatched = false;
    CfgNode* templates = sources->FindChild(kTemplatesNodeName);
    if (templates && templates->HasChildren()) {
        std::vector<std::pair<int, CfgNode*>> ordered;
        // A duplicate match_order stops the making of new sources and of unassigned records alike.
        // Appliances that already have a source were served in step 1 and are not affected.
        if (!OrderedTemplates(templates, &ordered)) return RC_INVALID_SETTING;
        for (const auto& [order, t] : ordered) {
            if (!TemplateMatches(t, c, policy)) continue;
            // The first matching template decides, even when disabled. If orders 10 (disabled) and
            // 20 (enabled) both match, the search ends at 10 and the appliance is handled as
            // unassigned.
            if (ChildText(t, "state") != "enable") {
                JOURNAL(JL_DEB, JS_INFO, JC_DBMGR,
                        "Disabled template state denied connection for MGP log source '%s'", name);
                break;
            }
            if (t->Name().empty() || ChildText(t, "label").empty() ||
                ChildText(t, "database").empty()) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                        "Failed to get all handle nodes for MGP log source '%s'", name);
                return RC_FAILURE;
            }
            // The record owns the node from here on, so ReleaseMGPConfig frees it if the source is
            // never added.
            c->newSourceNode = NewSourceNode(handle, t, c);
            if (!c->newSourceNode) {
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to create node for MGP log source '%s'",
                        name);
                return RC_FAILURE;
            }
            templateMatched = true;
            break;
        }
    }

    // 4. Unassigned records: this appliance's is refreshed (or dropped when
    // a template took it), expired ones go.
    CfgNode* unassigned = sources->FindChildPath({kUnassignedNodeName}, true);
    if (!unassigned) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to create node for MGP log source '%s'", name);
        // Failing to keep unassigned records does not cost an appliance the source that a template
        // has just given it.
        return templateMatched ? RC_SUCCESS : RC_NOT_FOUND;
    }
    const int64_t now = GlobalContext::GetMasterClock();
    std::string candidate = templateMatched ? "" : NewLogSourceHandle(kUnassignedHandlePrefix);
    bool changed = false;
    bool found = false;
    bool visited = false;
    while (!visited) {
        visited = true;
        int i;
        // The walk runs from last to first, so deleting the current record does not move those
        // still to be visited.
        for (CfgNode* record = unassigned->GetLastChild(i); record;
             record = unassigned->GetPrevChild(i)) {
            // A candidate name already in use is drawn again and the walk restarts, for the same
            // reason as with the handle above. Records deleted before the restart stay deleted,
            // and `changed` keeps its value.
            if (!templateMatched && record->Name() == candidate) {
                candidate = NewLogSourceHandle(kUnassignedHandlePrefix);
                visited = false;
                break;
            }
            int64_t ttl = 0;
            const bool hasTtl = RecordTtl(record, &ttl);
            // Identity is tested before expiry, so an appliance that returns after its record has
            // expired gets that record refreshed. Setting `found` keeps step 5 from adding a
            // second one.
            if (ChildText(record, "serial") == c->serial &&
                ChildText(record, "facility") == c->facility) {
                if (!hasTtl || templateMatched)
                    delete record;
                else
                    RefreshTtl(record, now);
                changed = found = true;
                break;
            }
            // A record whose ttl equals now is kept: at now = 1000, ttl 1000 stays and 999 goes.
            // DeleteExpiredMGPRecords draws the same line.
            if (!hasTtl || ttl < now) {
                delete record;
                changed = true;
            }
        }
    }

    // 5. A new record, within the cap.
    if (!found && !templateMatched) {
        // Without a find the walk has reached the first record, so expired ones are gone and do
        // not count. With a cap of 1000, the record is added at 999 existing ones and left out at
        // 1000.
        if (unassigned->GetChildCount() >= policy.maxUnassigned) {
            JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                    "Not recording unassigned MGP log source '%s': %d unassigned records exist",
                    name, unassigned->GetChildCount());
        } else {
            CfgNode* record = unassigned->AddNode(candidate.c_str(), "");
            // The chain stops at the first failure, and the partly filled record is then deleted
            // below instead of being left without its identity or ttl.
            const bool made = record && record->AddNode("ipaddr", c->applianceAddress) &&
                              record->AddNode("facility", c->facility) &&
                              record->AddNode("proxy", c->applianceName) &&
                              record->AddNode("serial", c->serial) && RefreshTtl(record, now);
            changed = true;
            if (!made) {
                delete record;
                JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to create node for MGP log source '%s'",
                        name);
            }
        }
    }

    // 6. Saved.
    if (changed && !sources->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit node for MGP log source '%s'", name);
    return templateMatched ? RC_SUCCESS : RC_NOT_FOUND;
}

PhaseResult DatabaseManager::DeleteExpiredMGPs(VMTTask* task) {
    // The number of deleted records is not used, so the action finishes the same way whether or
    // not anything had expired.
    DeleteExpiredMGPRecords(GlobalContext::GetMasterClock());
    return FinishScheduledAction(task, 1);
}

// Takes the manager lock itself, unlike CheckMGPConfig, so it is not written for callers that hold
// it. The manager lock comes before the tree lock, as on the connection path; the opposite order
// could deadlock the two.
int DatabaseManager::DeleteExpiredMGPRecords(int64_t now) {
    DatabaseManagerLock lock;
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock tree(root);
    CfgNode* sources = root ? root->FindChild(kLogSourcesNode) : nullptr;
    CfgNode* unassigned = sources ? sources->FindChild(kUnassignedNodeName) : nullptr;
    if (!unassigned) return 0;
    int deleted = 0;
    int i;
    for (CfgNode* record = unassigned->GetLastChild(i); record;
         record = unassigned->GetPrevChild(i)) {
        int64_t ttl = 0;
        // A record with a missing or unreadable ttl is treated as expired, since no later pass
        // could ever find it due.
        if (RecordTtl(record, &ttl) && ttl >= now) continue;
        delete record;
        ++deleted;
    }
    if (deleted > 0 && !sources->CommitNode())
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to commit deleted node for expired log source");
    // The count covers the records removed from the tree, even when the commit failed.
    return deleted;
}
