// The alert settings in the settings tree: reading, writing, the class
// set-up's load and the save of the live record.
#include <cstdio>
#include <string>

#include "core/mg_journal.h"
#include "services/mg_alert_settings.h"
#include "settings/mg_cfg_node.h"

namespace {

void ReadText(CfgNode* node, const char* path, char* out, size_t size) {
    node->GetChildValue(out, size, path, "");
}

// Reads the six values stored under one limit's prefix, such as hard_limit.is_raised. A limit with
// no stored values comes out cleared with 0 percent, and 0 percent means disabled.
void ReadLimit(CfgNode* node, const char* prefix, AlertLimit* limit) {
    const std::string p(prefix);
    node->GetChildValue(limit->raised, (p + ".is_raised").c_str(), false);
    node->GetChildValue_time_Formatted(limit->timestamp, (p + ".timestamp").c_str(), 0);
    node->GetChildValue(limit->upperPercent, (p + ".upper_bound.percent").c_str(), 0.0);
    node->GetChildValue(limit->upperUnits, (p + ".upper_bound.units").c_str(), 0.0);
    node->GetChildValue(limit->lowerPercent, (p + ".lower_bound.percent").c_str(), 0.0);
    node->GetChildValue(limit->lowerUnits, (p + ".lower_bound.units").c_str(), 0.0);
}

// Writes the same six keys that ReadLimit reads; a key changed in one must change in the other, or
// the value is lost on the next read.
void WriteLimit(CfgNode* node, const char* prefix, const AlertLimit& limit) {
    const std::string p(prefix);
    node->SetChildValue((p + ".is_raised").c_str(), limit.raised);
    node->SetChildValue_time_Formatted((p + ".timestamp").c_str(), limit.timestamp);
    node->SetChildValue((p + ".upper_bound.percent").c_str(), limit.upperPercent);
    node->SetChildValue((p + ".upper_bound.units").c_str(), limit.upperUnits);
    node->SetChildValue((p + ".lower_bound.percent").c_str(), limit.lowerPercent);
    node->SetChildValue((p + ".lower_bound.units").c_str(), limit.lowerUnits);
}

// The child of the resources node whose `type` is the type word. The word
// is one of the table's own constants, never outside text.
CfgNode* FindResource(CfgNode* resources, const char* type) {
    return resources->Find("[type]=%s", type);
}

}  // namespace

// Takes its values from one child of the resources node. Missing keys overwrite what the record
// held with "", false or 0, so a child that exists but is incomplete does not keep the defaults.
void AlertResource_Get(CfgNode* node, AlertResource* r) {
    // The name is the node's own, cut to 19 characters: resource_disk_storage (21 characters)
    // reads as resource_disk_stora. The cut does not affect finding the child again, which goes by
    // its type.
    snprintf(r->name, sizeof r->name, "%s", node->Name().c_str());
    ReadText(node, "type", r->type, sizeof r->type);
    ReadText(node, "label", r->label, sizeof r->label);
    node->GetChildValue(r->visible, "visible", false);
    node->GetChildValue(r->used, "actual.used", 0.0);
    node->GetChildValue(r->total, "actual.total", 0.0);
    ReadLimit(node, "hard_limit", &r->hard);
    ReadLimit(node, "soft_limit", &r->soft);
}

void AlertSettings_Get(CfgNode* settings, CfgNode* resources, AlertSettings* s) {
    ReadText(settings, "version", s->version, sizeof s->version);
    // The wake-up flag is looked up in the live record even when s is another record, and this
    // read uses it up. The stored interval is then not read, and s->pollingInterval keeps what the
    // caller had put there.
    AlertSettings& live = LiveAlertSettings();
    if (live.wokenEarly) {
        // The task was woken before its sleep ended: it starts its next
        // sleep from the shortest interval again.
        live.wokenEarly = false;
        live.pollingInterval = 0;
    } else {
        settings->GetChildValue(s->pollingInterval, "polling_interval", int64_t(0));
    }
    settings->GetChildValue(s->replayInterval, "replay_interval", int64_t(0));
    // Only the text is read. The byte count s->reservedMemory keeps its earlier value until the
    // text is parsed.
    ReadText(settings, "reserved_memory", s->reservedMemoryText, sizeof s->reservedMemoryText);
    settings->GetChildValue(s->clearHardNotification, "email.notification.clear_hard_limit", false);
    settings->GetChildValue(s->clearSoftNotification, "email.notification.clear_soft_limit", false);
    settings->GetChildValue(s->raiseHardNotification, "email.notification.raise_hard_limit", false);
    settings->GetChildValue(s->raiseSoftNotification, "email.notification.raise_soft_limit", false);
    ReadText(settings, "email.recipients.to", s->to, sizeof s->to);
    ReadText(settings, "email.recipients.cc", s->cc, sizeof s->cc);
    ReadText(settings, "email.recipients.bc", s->bc, sizeof s->bc);
    // Goes through the table of types rather than the slots 0 to 6, because slots 2 and 3 belong
    // to no type.
    for (int type : kAlertResourceTypes) {
        if (CfgNode* node = FindResource(resources, AlertResourceTypeWord(type)))
            AlertResource_Get(node, &s->resources[type]);
    }
}

// Finds the child by type and not by name, so a child that was renamed in the tree is still
// updated. The resource's name is used only when a new child has to be made.
void AlertResource_Set(CfgNode* resources, const char* type, const AlertResource* r) {
    CfgNode* node = FindResource(resources, type);
    if (!node) {
        node = resources->AddNode(r->name, "");
        if (!node) return;
        // The type is added before anything else because FindResource knows a child only by it.
        // Were a node left without one, the next save would miss it and add another, so the node
        // is deleted when this fails.
        if (!node->AddNode("type", type)) {
            CfgNode::DeleteNode(&node);
            return;
        }
    }
    // r->type must be the same word as the type argument; otherwise the next save would not find
    // this child.
    node->SetChildValue("type", r->type);
    node->SetChildValue("label", r->label);
    node->SetChildValue("visible", r->visible);
    node->SetChildValue("actual.used", r->used);
    node->SetChildValue("actual.total", r->total);
    WriteLimit(node, "hard_limit", r->hard);
    WriteLimit(node, "soft_limit", r->soft);
}

void AlertSettings_Set(CfgNode* settings, CfgNode* resources, const AlertSettings* s) {
    settings->SetChildValue("version", s->version);
    settings->SetChildValue("polling_interval", s->pollingInterval);
    settings->SetChildValue("replay_interval", s->replayInterval);
    // The reserve is stored as text only ("50 MB"); the byte count is not written.
    settings->SetChildValue("reserved_memory", s->reservedMemoryText);
    settings->SetChildValue("email.notification.clear_hard_limit", s->clearHardNotification);
    settings->SetChildValue("email.notification.clear_soft_limit", s->clearSoftNotification);
    settings->SetChildValue("email.notification.raise_hard_limit", s->raiseHardNotification);
    settings->SetChildValue("email.notification.raise_soft_limit", s->raiseSoftNotification);
    settings->SetChildValue("email.recipients.to", s->to);
    settings->SetChildValue("email.recipients.cc", s->cc);
    settings->SetChildValue("email.recipients.bc", s->bc);
    for (int type : kAlertResourceTypes)
        AlertResource_Set(resources, AlertResourceTypeWord(type), &s->resources[type]);
}

void AlertSettings_ReadStored(AlertSettings* s) {
    // The defaults come first, so whatever is not stored still has a value. They must also be
    // filled before the lock below is taken, since measuring the disk needs the database manager's
    // lock, which comes before the tree's.
    AlertSettings_Default(s);
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return;
    ScopedTreeLock lock(root);
    // Looks without creating: a read leaves the tree as it was.
    CfgNode* settings = root->FindPath(kAlertSettingsPath, false);
    CfgNode* resources = root->FindChild(kAlertResourcesNode);
    // With only one of the two nodes present the defaults stand whole, not mixed with half of the
    // stored settings.
    if (settings && resources) AlertSettings_Get(settings, resources, s);
}

void AlertSettings_Save() {
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* settings = nullptr;
    CfgNode* resources = nullptr;
    ScopedTreeLock lock(root);
    // Without a tree both pointers stay null and the save ends with the journal message below.
    if (root) {
        settings = root->FindPath(kAlertSettingsPath, true);
        resources = root->FindPath(kAlertResourcesNode, true);
    }
    if (!settings || !resources) {
        JOURNAL_AT("AlertSettings_Set", JL_NOR, JS_ERRO, JC_ALERT,
                   "Failed to find (or create) alert_settings and/or alert_resources node");
        return;
    }
    // Writes the live record, so a caller with changes in another record must copy them there
    // first. The tree lock is held through both commits.
    AlertSettings_Set(settings, resources, &LiveAlertSettings());
    settings->CommitNode();
    resources->CommitNode();
}

void AlertSettings_Load() {
    AlertSettings& live = LiveAlertSettings();
    // Cleared before reading, because AlertSettings_Get would otherwise act on the flag and skip
    // the stored interval.
    live.wokenEarly = false;
    AlertSettings stored;
    // Works on a separate record, so the live one takes only validated values. The tree lock is
    // released again on return, as AlertSettings_Validate requires.
    AlertSettings_ReadStored(&stored);
    // Every limit starts cleared and the task's interval at 0.
    const bool changed = AlertSettings_Validate(&stored, true);
    // The copy must come before the save, which writes the live record and not this one.
    live = stored;
    if (changed) AlertSettings_Save();
}
