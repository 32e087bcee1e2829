// The conversion routines that update scripts call by name: log sources,
// local users, TLS, schedules and reports.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_password_verifier.h"
#include "settings/mg_upgrade.h"

namespace {

// Calls fn on every node reached by following `levels` down from node: a
// level "*" stands for every child (insertion order), any other for the
// child of that exact name; missing levels are skipped.
template <typename Fn>
void ForEachAtLevels(CfgNode* node, const std::vector<std::string_view>& levels, size_t depth, Fn& fn) {
    // All levels are used up, so this node is a match. With an empty level list that is the
    // starting node itself.
    if (depth == levels.size()) {
        fn(node);
        return;
    }
    if (levels[depth] == "*") {
        int index;
        // Each child restarts the descent one level deeper, so stars multiply: two roles with
        // three databases each give six visits below "databases". The callback may change the node
        // it gets, but must not remove or add siblings of a node being walked.
        for (CfgNode* child = node->GetFirstChild(index); child; child = node->GetNextChild(index))
            ForEachAtLevels(child, levels, depth + 1, fn);
        return;
    }
    // The name is matched as one child name, not as a dotted path.
    if (CfgNode* child = node->FindChild(levels[depth])) ForEachAtLevels(child, levels, depth + 1, fn);
}

// The category mapping of the step's reference area: old category (its "_"
// read as spaces) to new category. False, journalled, when there is none.
bool BuildCategoryMapping(const char* function, std::map<std::string, std::string>& mapping) {
    // The global is set just while ApplyCallFunction runs a routine, so code that calls these
    // routines directly has to set it first.
    if (!UpgradeReferenceArea) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_UPGRA, "Unable to find new categories in the update folder");
        return false;
    }
    CfgNode* changes = UpgradeReferenceArea->FindPath("preferences.category_changes", false);
    if (!changes) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_UPGRA, "Unable to find category mapping to update reports with");
        return false;
    }
    int index;
    for (CfgNode* child = changes->GetFirstChild(index); child; child = changes->GetNextChild(index)) {
        std::string key = child->Name();
        // The keys must read like the values stored in filters, so a node named Old_Name is looked
        // up as "Old Name". Names that differ in nothing but "_" and space fall together, and the
        // later one wins. A mapping node without children gives an empty map and still counts as
        // success.
        for (char& c : key)
            if (c == '_') c = ' ';
        mapping[key] = child->Value();
    }
    return true;
}

void RenameCategories(CfgNode* base, const std::vector<std::string_view>& levels,
                      const std::map<std::string, std::string>& mapping) {
    // Other filters pass through untouched, since their values could happen to equal an old
    // category name.
    auto rename = [&](CfgNode* filter) {
        CfgNode* fieldName = filter->FindChild("fieldname");
        CfgNode* values = filter->FindChild("values");
        if (!fieldName || fieldName->Value() != "sc_filter_category" || !values) return;
        int index;
        for (CfgNode* value = values->GetFirstChild(index); value; value = values->GetNextChild(index)) {
            // Each value is looked up once and not followed further. With A to B and B to C in the
            // mapping, A becomes B in this run; running the conversion again on the same reports
            // would turn that B into C.
            auto found = mapping.find(value->Value());
            if (found != mapping.end()) value->SetNodeValue(found->second.c_str(), true);
        }
    };
    ForEachAtLevels(base, levels, 0, rename);
}

}  // namespace

// Turns an interval in seconds into a count and a unit, stored as "every" and "type" under
// log.processing.frequency. The old file_check_interval is read but left in place.
bool ConvertFromFileCheckIntervalToLogProcessingFrequency(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    const std::string name = target->Name();
    ScopedTreeLock hold(target->GetRoot());
    CfgNode* processing = target->FindPath("log.processing", false);
    if (!processing) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "There was no '%s.log.processing' node available", name.c_str());
        return false;
    }
    // Already converted.
    if (processing->FindChild("frequency")) return false;

    // Holds the default interval in case the old setting is missing.
    int seconds = kDefaultFileCheckInterval;
    processing->GetChildValue(seconds, "file_check_interval", kDefaultFileCheckInterval);
    int count;
    const char* unit;
    // Whole minutes convert exactly, in the largest unit that divides them: 172800 gives 2 day,
    // 90000 gives 25 hour, and 5400 gives 90 minute because it is no multiple of 3600. The order
    // of the tests, day before hour before minute, decides this.
    if (seconds > 0 && seconds % 60 == 0) {
        if (seconds % 86400 == 0) count = seconds / 86400, unit = "day";
        else if (seconds % 3600 == 0) count = seconds / 3600, unit = "hour";
        else count = seconds / 60, unit = "minute";
    } else {
        // Anything else is rounded down to the unit that fits its size: 90 gives 1 minute, 3700
        // gives 1 hour, 90001 gives 1 day. Less than a minute, zero or a negative interval becomes
        // 10 minutes, so the count is never below 1.
        int minutes = seconds / 60;
        if (minutes <= 0) count = 10, unit = "minute";
        else if (seconds < 3600) count = minutes, unit = "minute";
        else if (seconds < 86400) count = seconds / 3600, unit = "hour";
        else count = seconds / 86400, unit = "day";
    }

    CfgNode* frequency = processing->AddNode("frequency", "");
    if (!frequency) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Unable to create the new '%s.log.processing.frequency' node",
                name.c_str());
        return false;
    }
    if (!frequency->AddNode("every", count)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Unable to create the new '%s.log.processing.frequency.every' node",
                name.c_str());
        return false;
    }
    if (!frequency->AddNode("type", unit)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Unable to create the new '%s.log.processing.frequency.type' node",
                name.c_str());
        return false;
    }
    return true;
}

// Adds "post" with the value "rename" to FTP log sources that have none. A "post" that is already
// there stays, whatever it holds, and a source of another type is left alone with a false result.
bool EnsureFtpLogSourceHasPostProcessingAction(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    std::string type;
    target->GetChildValue(type, "type", "");
    if (type != "ftp") return false;
    if (target->FindChild("post")) return true;
    if (!target->AddNode("post", "rename")) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Unable to create the new '%s.post' node", target->Name().c_str());
        return false;
    }
    return true;
}

bool SetAdministratorValueToFalseIfEmpty(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    CfgNode* administrator = target->FindChild("administrator");
    // Only a node that exists and is empty is filled in; a missing one is not created, and any
    // other value is kept.
    if (administrator && administrator->Value().empty()) administrator->SetNodeValue("false", true);
    return true;
}

// Removal results are ignored, so a file that is already gone is no problem. No separator is added
// between the parts of the path, so the directory constant has to bring its own.
void DeleteDefaultSslKeyPair() {
    const char* utilities = GetRootPath(RPT_UTILITIES);
    if (!utilities) return;
    for (const char* file : {kDefaultSslKeyFile, kDefaultSslCertFile}) {
        std::string path = std::string(utilities) + kUpgradeSslDirectory + file;
        MgxFile_Remove(path.c_str());
    }
}

bool AddPasswordToSslDefaultCertificate(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    CfgNode* useDefault = target->FindChild("use_default_cert");
    if (!useDefault) return true;
    bool on = false;
    // A setting that is off or cannot be read as a boolean means the default certificate is not in
    // use, and its files stay untouched.
    if (!useDefault->GetNodeValue(on) || !on) return true;
    // The key gets a passphrase of its own: no login secret protects it, and
    // a key file that leaks reveals no user's password.
    char* code = EncodeNewRandomPassphrase();
    // The passphrase is made before anything is deleted, so if that fails the old key pair and
    // settings remain as they were.
    if (!code) return false;
    // The pair on disk was made before this passphrase existed and cannot belong to it, so it has
    // to go before the new passphrase is stored.
    DeleteDefaultSslKeyPair();
    bool stored = target->AddNode("password", code) != nullptr;
    // Wiped before it is freed, so the passphrase does not linger in released heap memory; a plain
    // memset just before free could be optimised away.
    explicit_bzero(code, strlen(code));
    free(code);
    return stored;
}

// Tells whether the report named by a schedule is one of that user's own for the schedule's role
// and database. Without a settings tree the answer is false, so the caller leaves the schedule as
// it is.
bool ScheduledReportExists(CfgNode* item, CfgNode* report, CfgNode* user) {
    if (!item || !report || !user || !CfgTree::sm_settingsTree) return false;
    std::string role, database;
    if (CfgNode* r = item->FindChild("role")) role = r->Value();
    if (CfgNode* d = item->FindChild("database")) database = d->Value();
    // The names come from the settings: descend by exact name so a "." in a
    // report or user name cannot reach another node.
    return CfgTree::sm_settingsTree->FindChildPath(
               {"user_info", user->Value(), "roles", role, "databases", database, "reports", report->Value()}) !=
           nullptr;
}

bool RectifyScheduledReportsCategoryIfInvalid(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    CfgNode* fieldReport = target->FindChild("field_report");
    if (!fieldReport) return true;
    CfgNode* user = target->FindChild("user");
    CfgNode* report = target->FindChild("report");
    // A schedule marked as a field report while the user has a saved report of that name is really
    // for the saved one, so the mark is cleared. "false" is never turned into "true".
    if (fieldReport->Value() == "true" && user && report && ScheduledReportExists(target, report, user))
        fieldReport->SetNodeValue("false", true);
    return true;
}

bool SetScheduleDayValueToInteger(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    CfgNode* days = target->FindPath("frequency.day", false);
    if (!days) return true;
    int index;
    for (CfgNode* day = days->GetFirstChild(index); day; day = days->GetNextChild(index)) {
        // Has to be tested before the number conversion, which would read "Last" as 0. The match
        // is exact, and a second run finds "-1" and keeps it.
        if (day->Value() == "Last") {
            day->SetNodeValue("-1", true);
            continue;
        }
        // strtol reports overflow through errno and does not clear it on success, so an old ERANGE
        // would otherwise be taken for a new one.
        errno = 0;
        long number = strtol(day->Value().c_str(), nullptr, 10);
        // Covers both widths of long: where it is 64 bits, 99999999999 parses without error and is
        // caught by the INT_MAX test; where it is 32 bits, ERANGE catches it. Both end as INT_MAX.
        // Text with no leading digits gives 0, and "15th" gives 15.
        if (errno == ERANGE || number > INT_MAX || number < INT_MIN) number = number < 0 ? INT_MIN : INT_MAX;
        day->SetNodeValue(int(number));
    }
    return true;
}

bool RectifyReportsHavingFilterAsPort(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    if (!target->FindChild("roles")) return true;
    auto rectify = [](CfgNode* filter) {
        CfgNode* fieldName = filter->FindChild("fieldname");
        CfgNode* values = filter->FindChild("values");
        // The test for children also protects the two reads below, which use the first and last
        // child without checking for null.
        if (!fieldName || fieldName->Value() != "cs_uri_port" || !values || !values->HasChildren()) return;
        int index;
        // Copied as strings because DeleteChildren destroys the nodes they come from.
        const std::string first = values->GetFirstChild(index)->Value();
        const std::string last = values->GetLastChild(index)->Value();
        // A single value is both first and last, so it is no range and the filter stays as it is.
        if (first == last) return;
        // Reduces the list to its two ends: 80, 443, 8080 becomes "0" = 80 and "1" = 8080, with
        // "compare" set to true on the filter. The ends are taken by position, not by size.
        values->DeleteChildren();
        values->AddNode("0", first.c_str());
        values->AddNode("1", last.c_str());
        CfgNode::CreateNode("compare", "true", filter, nullptr);
    };
    ForEachAtLevels(target, {"roles", "*", "databases", "*", "reports", "*", "filter", "fieldfilters", "*"}, 0,
                    rectify);
    return true;
}

// Works on a target whose reports sit directly below it, while UpdateUserDefinedReports goes
// through roles and databases first. The mapping is built before the target is touched, so without
// one nothing changes.
bool UpdateCommonUserReports(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    std::map<std::string, std::string> mapping;
    if (!BuildCategoryMapping("UpdateCommonUserReports", mapping)) return false;
    ScopedTreeLock hold(target->GetRoot());
    RenameCategories(target, {"reports", "*", "columns", "*", "group", "filters", "*", "fieldfilters", "*"},
                     mapping);
    return true;
}

bool UpdateUserDefinedReports(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    std::map<std::string, std::string> mapping;
    if (!BuildCategoryMapping("UpdateUserDefinedReports", mapping)) return false;
    ScopedTreeLock hold(target->GetRoot());
    if (!target->FindChild("roles")) return true;
    // From "columns" down the levels are the same as for the common reports, so a change to that
    // layout has to be made in both lists.
    RenameCategories(target,
                     {"roles", "*", "databases", "*", "reports", "*", "columns", "*", "group", "filters", "*",
                      "fieldfilters", "*"},
                     mapping);
    return true;
}

bool EncryptLocalUserChecksum(CfgNode*, CfgNode* target, const char*) {
    if (!target) return false;
    ScopedTreeLock hold(target->GetRoot());
    CfgNode* checksum = target->FindChild("password_checksum");
    // A value that is a verifier already was converted before; making a
    // verifier of a verifier would lock the user out.
    if (!checksum || IsPasswordVerifier(checksum->Value().c_str())) return true;
    // The old value is the text a login sends; it is stored the way every
    // other writer of a password_checksum stores it.
    char* stored = MakePasswordChecksum(checksum->Value().c_str());
    // If no new value can be made, the old one stays and the routine still reports success; since
    // it is not a verifier, a later run tries it again.
    if (!stored) return true;
    checksum->SetNodeValue(stored, true);
    free(stored);
    return true;
}
