// The operations of an update step (add, update, copy, foreach,
// foreach_from_beg, set, delete, callfunction) and the routine table.
#include <cstring>
#include <string>

#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_upgrade.h"
#include "settings/mg_upgrade_internal.h"

// Applies one step of an update script to a node of the settings tree. UpdateStep looks for the
// operations a step may hold and runs those it finds in a fixed order, whatever their order in the
// script. A foreach entry is itself a step, run through UpdateStep again on the children of the
// node it names, so steps can nest. A callfunction entry is resolved through the routine table;
// the routine sees the reference area through UpgradeReferenceArea and answers through
// g_upgradeTargetDeleted. Both are plain globals, so two steps must not run at the same time.
CfgNode* UpgradeReferenceArea = nullptr;
bool g_upgradeTargetDeleted = false;

// The names on the left are what update scripts write, so renaming one breaks the scripts that use
// it, while the C++ function can be renamed freely. The two need not match:
// "update_common_user_defined_reports" runs UpdateCommonUserReports. The row count below is
// computed from the array, so a new row needs no other change here.
const UpgradeFunctionRow UpgradeFunctionTable[] = {
    {"convert_from_file_check_interval_to_log_processing_frequency",
     ConvertFromFileCheckIntervalToLogProcessingFrequency},
    {"ensure_ftp_log_source_has_post_processing_action", EnsureFtpLogSourceHasPostProcessingAction},
    {"set_administrator_value_to_false_if_empty", SetAdministratorValueToFalseIfEmpty},
    {"set_schedule_day_value_to_integer", SetScheduleDayValueToInteger},
    {"convert_ldap_base64_to_handle", ConvertLdapBase64ToHandle},
    {"convert_ldap_user_to_upper_case", ConvertLdapUserToUpperCase},
    {"rectify_scheduled_reports_category_if_invalid", RectifyScheduledReportsCategoryIfInvalid},
    {"rectify_reports_having_filter_as_port", RectifyReportsHavingFilterAsPort},
    {"encrypt_local_user_checksum", EncryptLocalUserChecksum},
    {"add_password_to_ssl_default_certificate", AddPasswordToSslDefaultCertificate},
    {"update_user_defined_reports", UpdateUserDefinedReports},
    {"update_common_user_defined_reports", UpdateCommonUserReports},
};
const size_t kUpgradeFunctionCount = sizeof UpgradeFunctionTable / sizeof UpgradeFunctionTable[0];

// Matches the whole name, case included. Comparing the lengths first keeps a prefix from matching:
// "update_user_defined_report" has 26 characters and the row has 27, so it finds nothing. A null
// or empty name also gives null, which ApplyCallFunction journals before it goes on to its next
// entry.
UpgradeFunction FindUpgradeFunction(const char* name) {
    if (!name || !*name) return nullptr;
    size_t length = strlen(name);
    for (size_t i = 0; i < kUpgradeFunctionCount; ++i) {
        const UpgradeFunctionRow& row = UpgradeFunctionTable[i];
        if (strlen(row.name) == length && memcmp(row.name, name, length) == 0) return row.function;
    }
    return nullptr;
}

namespace {

// The helpers below journal under the name of their entry point, so one search for UpdateStep
// finds the messages of all operations, nested ones included.
#define STEP_WARN(...) JOURNAL_AT("UpdateStep", JL_ALW, JS_WARN, JC_UPGRA, __VA_ARGS__)
#define STEP_ERRO(...) JOURNAL_AT("UpdateStep", JL_ALW, JS_ERRO, JC_UPGRA, __VA_ARGS__)

// add and update: replace or create the node at each path with a copy of the
// reference area's node at that path. False on the first failing entry.
bool ApplyAdd(CfgNode* target, CfgNode* operation, CfgNode* reference, const char* word) {
    if (!reference) {
        STEP_ERRO("No reference area was specified for update content during '%s' operation(s)", word);
        return false;
    }
    int index;
    // Entries are applied one by one and nothing is rolled back here: when the third of four
    // fails, the first two stay in the tree and the fourth is not tried.
    for (CfgNode* entry = operation->GetFirstChild(index); entry; entry = operation->GetNextChild(index)) {
        const char* path = entry->Value().c_str();
        CfgNode* source = reference->FindPath(path, false);
        if (!source) {
            STEP_WARN("Unable to find '%s' source (%s)", word, path);
            return false;
        }
        // The clone belongs to no tree until AttachNode accepts it, so each failure path after
        // this point has to delete it.
        CfgNode* copy = source->CloneNodeIntoTree(nullptr, nullptr);
        if (!copy) {
            STEP_WARN("Unable to clone '%s' source (%s)", word, path);
            return false;
        }
        // Looking the path up with creation on also builds the levels above it. The node found or
        // made here merely marks the place: its parent is what is needed, and the node itself
        // gives way to the clone.
        CfgNode* destination = target->FindPath(path, true);
        if (!destination) {
            STEP_WARN("Unable to create '%s' target (%s)", word, path);
            delete copy;
            return false;
        }
        CfgNode* parent = destination->GetParent();
        if (!parent) {
            STEP_WARN("Unable to get parent of '%s' target (%s)", word, path);
            delete copy;
            return false;
        }
        delete destination;
        // No rename is needed, unlike in ApplyCopy: source and destination were found by the same
        // path, so the clone already carries the right name.
        if (!parent->AttachNode(copy)) {
            STEP_WARN("Unable to create '%s' target (%s)", word, path);
            delete copy;
            return false;
        }
    }
    return true;
}

// Both paths are resolved from the target, so this works inside the settings and needs no
// reference area. Like ApplyAdd it stops at the first entry that fails and leaves the earlier ones
// applied.
bool ApplyCopy(CfgNode* target, CfgNode* operation) {
    int index;
    for (CfgNode* entry = operation->GetFirstChild(index); entry; entry = operation->GetNextChild(index)) {
        const char* name = entry->Name().c_str();
        CfgNode* fromNode = entry->FindChild("from");
        if (!fromNode) {
            STEP_WARN("Unable to find 'from' entry for 'copy' source element (%s)", name);
            return false;
        }
        CfgNode* toNode = entry->FindChild("to");
        if (!toNode) {
            STEP_WARN("Unable to find 'to' entry for 'copy' source element (%s)", name);
            return false;
        }
        const char* fromPath = fromNode->Value().c_str();
        const char* toPath = toNode->Value().c_str();
        CfgNode* source = target->FindPath(fromPath, false);
        if (!source) {
            STEP_WARN("Unable to find 'copy' source (%s) for element (%s)", fromPath, name);
            return false;
        }
        // Cloning has to come before the destination is touched. Both lie in the same tree, so
        // with "from" set to a.b and "to" set to a, deleting the destination also destroys the
        // source.
        CfgNode* copy = source->CloneNodeIntoTree(nullptr, nullptr);
        if (!copy) {
            STEP_WARN("Unable to clone 'copy' source (%s) for element (%s)", fromPath, name);
            return false;
        }
        CfgNode* destination = target->FindPath(toPath, true);
        if (!destination) {
            STEP_WARN("Unable to create 'copy' target (%s) for element (%s)", toPath, name);
            delete copy;
            return false;
        }
        // The clone still has the source's name. Copying log.old to log.new without this would
        // remove log.new and then attach a second "old" beside it.
        if (!copy->SetNodeName(destination->Name().c_str())) {
            STEP_WARN("Unable to rename 'copy' clone from '%s' to '%s' for element (%s)", copy->Name().c_str(),
                      destination->Name().c_str(), name);
            delete copy;
            return false;
        }
        CfgNode* parent = destination->GetParent();
        if (!parent) {
            STEP_WARN("Unable to get parent of 'copy' target (%s) for element (%s)",
                      destination->Name().c_str(), name);
            delete copy;
            return false;
        }
        delete destination;
        if (!parent->AttachNode(copy)) {
            STEP_WARN("Unable to create 'copy' target (%s) for element (%s)", toPath, name);
            delete copy;
            return false;
        }
    }
    return true;
}

// foreach (last child first) and foreach_from_beg (first child first). The
// child count is read again after every child, so a nested step may delete
// the child it runs on, or others. False only without a reference area.
bool ApplyForeach(CfgNode* target, CfgNode* operation, CfgNode* reference, bool fromEnd) {
    // The reference area is demanded up front even if the nested steps turn out not to use it,
    // because they may hold add or update operations.
    if (!reference) {
        STEP_ERRO("No reference area was specified for update content during 'foreach' operation(s)");
        return false;
    }
    int index;
    for (CfgNode* entry = operation->GetFirstChild(index); entry; entry = operation->GetNextChild(index)) {
        const char* name = entry->Name().c_str();
        CfgNode* parentPath = entry->FindChild("parent");
        if (!parentPath) {
            STEP_WARN("Unable to find 'parent' entry for 'foreach' source (%s)", name);
            // A missing parent skips just this entry and does not count as a failure, since a
            // script may name a branch that some settings lack.
            continue;
        }
        CfgNode* parent = target->FindPath(parentPath->Value().c_str(), false);
        if (!parent) {
            STEP_WARN("Unable to find 'parent' target (%s) for 'foreach' source (%s)",
                      parentPath->Value().c_str(), name);
            continue;
        }
        if (fromEnd) {
            for (int i = parent->GetChildCount() - 1; i >= 0;) {
                // The entry that holds "parent" is passed on as the step, so its other children
                // are the operations to run on the child. The nested result is dropped: a failure
                // on one child neither stops its siblings nor reaches the caller.
                if (CfgNode* child = parent->GetChildByIndex(i)) UpdateStep(child, entry, reference);
                int count = parent->GetChildCount();
                // Going down, a child that deletes itself does not shift those still to come. With
                // five children, index 4 removing itself leaves a count of 4, and index 3 is still
                // the next one. The bounds are tested against the fresh count before the index
                // moves.
                if (i - 1 < 0 || i - 1 >= count) break;
                --i;
            }
        } else {
            // The direction matters to routines where the first visit wins:
            // ConvertLdapBase64ToHandle keeps the first entry it sees for a user, which here is
            // the earliest child and with foreach the last.
            for (int i = 0; i < parent->GetChildCount(); ++i)
                if (CfgNode* child = parent->GetChildByIndex(i)) UpdateStep(child, entry, reference);
        }
    }
    return true;
}

// Gives one value to a whole list of paths. An entry without "value" or "nodes" is journalled and
// skipped, and nothing here affects the result of the step.
void ApplySet(CfgNode* target, CfgNode* operation) {
    int index;
    for (CfgNode* entry = operation->GetFirstChild(index); entry; entry = operation->GetNextChild(index)) {
        const char* name = entry->Name().c_str();
        CfgNode* value = entry->FindChild("value");
        if (!value) {
            STEP_WARN("Unable to find 'value' entry for 'set' source (%s)", name);
            continue;
        }
        CfgNode* nodes = entry->FindChild("nodes");
        if (!nodes) {
            STEP_WARN("Unable to find 'nodes' entry for 'set' source (%s)", name);
            continue;
        }
        int i;
        for (CfgNode* path = nodes->GetFirstChild(i); path; path = nodes->GetNextChild(i)) {
            // Missing nodes are created, so set can introduce a setting as well as change one.
            CfgNode* node = target->FindPath(path->Value().c_str(), true);
            if (!node) {
                STEP_WARN("Unable to create 'set' target (%s)", path->Value().c_str());
                continue;
            }
            node->SetNodeValue(value->Value().c_str(), true);
        }
    }
}

void ApplyDelete(CfgNode* target, CfgNode* operation) {
    int index;
    for (CfgNode* entry = operation->GetFirstChild(index); entry; entry = operation->GetNextChild(index)) {
        CfgNode* node = target->FindPath(entry->Value().c_str(), false);
        // A path that is not there yields null, and deleting null does nothing, so a delete can be
        // repeated or name a node that an earlier entry already took away with its parent.
        delete node;
    }
}

void ApplyCallFunction(CfgNode* target, CfgNode* step, CfgNode* operation, CfgNode* reference) {
    int index;
    for (CfgNode* entry = operation->GetFirstChild(index); entry; entry = operation->GetNextChild(index)) {
        const char* name = entry->Name().c_str();
        CfgNode* function = entry->FindChild("function");
        if (!function) {
            STEP_WARN("Unable to find 'function' entry for 'callfunction' element (%s)", name);
            continue;
        }
        UpgradeFunction routine = FindUpgradeFunction(function->Value().c_str());
        if (!routine) {
            STEP_WARN("Unable to get function (%s) for 'callfunction' element (%s)", function->Value().c_str(),
                      name);
            continue;
        }
        // Read from the step that directly holds the callfunction. Inside a foreach that is the
        // foreach entry, so the entry needs a "toversion" of its own; one on the outer step is not
        // seen.
        CfgNode* toVersion = step->FindChild("toversion");
        if (!toVersion) {
            STEP_WARN("Unable to find 'toversion' entry for 'callfunction' element (%s)", name);
            continue;
        }
        // Routines have no parameter for the reference area, so it is lent to them through the
        // global; BuildCategoryMapping reads it there. It is taken back right after the call.
        UpgradeReferenceArea = reference;
        g_upgradeTargetDeleted = false;
        // The return value is ignored on purpose of the flow: false can also mean that there was
        // nothing to do, as with a log source that already has a frequency.
        routine(entry, target, toVersion->Value().c_str());
        UpgradeReferenceArea = nullptr;
        // A routine that removed its target leaves nothing for the entries
        // after it to work on.
        if (g_upgradeTargetDeleted) {
            g_upgradeTargetDeleted = false;
            return;
        }
    }
}

}  // namespace

bool UpdateStep(CfgNode* target, CfgNode* step, CfgNode* reference) {
    // Without a target or a step nothing is run, and the caller gets false.
    if (!target || !step) return false;
    bool result = true;
    // A failed operation makes the final result false but does not stop the ones after it, so a
    // false result can still come with changes made by later operations.
    if (CfgNode* add = step->FindChild("add"))
        if (!ApplyAdd(target, add, reference, "add")) result = false;
    if (CfgNode* update = step->FindChild("update"))
        if (!ApplyAdd(target, update, reference, "update")) result = false;
    if (CfgNode* copy = step->FindChild("copy"))
        if (!ApplyCopy(target, copy)) result = false;
    if (CfgNode* foreach = step->FindChild("foreach"))
        if (!ApplyForeach(target, foreach, reference, true)) result = false;
    if (CfgNode* foreach = step->FindChild("foreach_from_beg"))
        if (!ApplyForeach(target, foreach, reference, false)) result = false;
    // Running set after add, update and copy lets it adjust nodes they have just placed, and
    // running delete after copy lets one step move a node: copy it, then delete the old path.
    if (CfgNode* set = step->FindChild("set")) ApplySet(target, set);
    if (CfgNode* del = step->FindChild("delete")) ApplyDelete(target, del);
    // Must stay last: a routine may delete the target, and after that no line here may touch it.
    if (CfgNode* call = step->FindChild("callfunction")) ApplyCallFunction(target, step, call, reference);
    return result;
}
