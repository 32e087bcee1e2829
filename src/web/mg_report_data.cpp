// GET /getreportdata (mg_report_data.h).
#include "web/mg_report_data.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/mg_base64.h"
#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_task.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_detail_report.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_guards.h"
#include "reports/mg_report_setup.h"
#include "reports/mg_rptrowlist.h"
#include "reports/mg_summary.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_export_dashboard.h"
#include "web/mg_http_response.h"
#include "web/mg_request_parse.h"
#include "web/mg_role_fields.h"
#include "web/mg_user_info.h"

namespace {

using NodePtr = std::unique_ptr<CfgNode>;

// Under base_report this name asks for the user's log detail report. The video variant is chosen
// by video_report and not by sending the second name.
constexpr const char* kLogDetailName = "_log_detail";
constexpr const char* kVideoLogDetailName = "_video_log_detail";
// Indexed by report type minus 1, so the order must follow the numeric report types.
// WriteNewReportReply falls back to the first entry outside 2 to 6.
constexpr const char* kTypeNames[] = {"1_level_summary", "2_level_summary", "3_level_summary",
                                      "1_level_group",   "2_level_group",   "log_detail"};
// Indexed by a column's display mode, with RCD_BOTH as the last valid index.
constexpr const char* kDisplayNames[] = {"value", "displayed", "both"};

// Everything the request says, read before any slot is touched.
struct ReportRequest {
    uint32_t format = RF_HTML;
    uint32_t action = RA_SCREEN;
    std::string definition;    // base_report, else report_name
    bool named = false;        // from report_name
    bool dashboard = false;
    bool showLast = false;
    // Any non-empty video_report sets this and marks the report as a video report; the flag below
    // only chooses which log detail definition is read.
    bool videoGiven = false;
    bool video = false;        // video_report is exactly "true"
    // Kept beside the index because the role check works on names, and so can judge a name
    // whatever the field lookup returned.
    std::string sortName;      // the sort field's name as sent
    int32_t sortField = -1;    // database field index
    int32_t sortDirection = -1;  // -1 unset, 0 descending, 1 ascending
    // -1 means not given and leaves the report's own start row; 0 is a real request for the first
    // row.
    int32_t start = -1;
    int32_t count = 0;         // 0: not given
    std::string reportId;
};

// Leaves by exception, so locks, claims and owned nodes in the callers are undone by their
// destructors. The text is passed through "%s" so that a percent sign in it is not read as a
// format.
[[noreturn]] void Fail(const char* message) {
    throw HttpException(__FILE__, __LINE__, "GetReportData").WithMessage(200, "%s", message);
}

// A decimal parameter clamped to the 32-bit range; text that is no number
// reads as 0.
int32_t DecimalParam(const std::string& text) {
    // Overflow is caught twice: strtoll stops at the long long limits and the tests below at the
    // 32-bit ones. "9999999999" gives INT_MAX, and "12abc" gives 12.
    const long long value = strtoll(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return int32_t(value);
}

ReportRequest ReadRequest(const WebRequest& request, ProfileContext* context) {
    ReportRequest r;
    GetReportFormatAndAction(request, &r.format, &r.action);
    // base_report wins when both names are sent; report_name is read only if it is empty. The
    // choice decides which branch FindDefinition takes.
    r.definition = GetRequestParam(request, "base_report");
    if (r.definition.empty()) {
        r.definition = GetRequestParam(request, "report_name");
        r.named = true;
    }
    if (r.definition.empty()) Fail(kMissingReportDefinition);
    // The name becomes an element of a settings path.
    if (!IsPlainNodeName(r.definition)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Missing report definition");
        Fail(kMissingReportDefinition);
    }
    r.dashboard = !GetRequestParam(request, "dashboard").empty();
    r.showLast = !GetRequestParam(request, "showLast").empty();
    const std::string sort = GetRequestParam(request, "sort");
    if (!sort.empty()) {
        // "-bytes" gives direction 0 and the name "bytes", while "bytes" gives direction 1. A lone
        // "-" sets the direction but names no field.
        const bool descending = sort[0] == '-';
        r.sortDirection = descending ? 0 : 1;
        r.sortName = descending ? sort.substr(1) : sort;
        if (!r.sortName.empty()) r.sortField = FindDatabaseField(context, r.sortName.c_str());
    }
    const std::string start = GetRequestParam(request, "start");
    if (!start.empty()) r.start = DecimalParam(start);
    // A row count of 0 or less would mean "all rows": it reads as not given.
    const std::string count = GetRequestParam(request, "count");
    if (!count.empty()) r.count = std::max(DecimalParam(count), 0);
    const std::string video = GetRequestParam(request, "video_report");
    r.videoGiven = !video.empty();
    r.video = video == "true";
    r.reportId = GetRequestParam(request, "report_id");
    return r;
}

void ReplyError(HttpResponse& response, const char* text) {
    ResponseJSONBuilder json(response);
    json.object().key("error").append(text, true).endObject();
}

void ReplyProgress(HttpResponse& response, const ReportData* report) {
    ResponseJSONBuilder json(response);
    json.object()
        .key("report_id").appendUnsigned(report->reportId)
        .key("percent_done").appendDouble(ReportPercentDone(report), 0)
        .endObject();
}

// An atomic view of a plain int32_t field, which it does not own. While such views are in use by
// several threads, each access to the field has to go through one.
std::atomic_ref<int32_t> TasksInFlight(ReportData* report) {
    return std::atomic_ref<int32_t>(report->tasksInFlight);
}

// kDone means a reply has been written and the request is finished; kRebuild means nothing was
// written, so the caller goes on to build a new report.
enum class Reuse { kDone, kRebuild };

// Another page, row count or sort order of a complete report, or the next
// part of a log detail report; kRebuild when the id names none of the
// requester's live reports or a log detail report must start over.
Reuse ReuseReport(const WebRequest& request, HttpResponse& response, const ReportRequest& r) {
    const long long id = strtoll(r.reportId.c_str(), nullptr, 10);
    // The range is tested while the id is still 64 bits wide, since the cast below could otherwise
    // turn an oversized id into that of another report.
    if (id < 0 || id > kReportIdMax) return Reuse::kRebuild;
    // Held by pointer because the lock is taken inside the try block but must last to the end of
    // the function, past the reply that reads the report.
    std::unique_ptr<LockedReportData> slot;
    try {
        slot = std::make_unique<LockedReportData>(int32_t(id), ReportRequester{request.m_szUserNode, request.m_bAdmin});
    } catch (const LockedReportDataException&) {
        return Reuse::kRebuild;
    }
    ReportData* report = slot->Get();
    // Paging and sorting change fields that running tasks use, so only a complete report is
    // accepted. The busy reply counts as done, which keeps the caller from building a second
    // report beside the running one.
    if (ReportStateOf(report) != RS_COMPLETE) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Report Busy");
        ReplyError(response, kReportBusy);
        return Reuse::kDone;
    }
    report->lastTouched = ReportNow();
    if (r.start >= 0) report->startRow = r.start;
    if (r.count != 0) report->firstLevelRows = r.count;
    // Collects whether the order differs from the one the report has. It decides below between a
    // new sort and merely writing out other rows of the existing order.
    bool sortChanged = false;
    const bool group = report->reportType == RPT_ONE_LEVEL_GROUP || report->reportType == RPT_TWO_LEVEL_GROUP;
    if (r.sortField >= 0 && r.sortField != report->sortColumn) {
        report->sortColumn = r.sortField;
        sortChanged = true;
    } else if (r.sortField < 0 && group) {
        report->sortColumn = 0;
        sortChanged = true;
    }
    // An unset direction is -1 and leaves the present one in force.
    if (r.sortDirection >= 0 && r.sortDirection != report->sortDirection) {
        report->sortDirection = r.sortDirection;
        sortChanged = true;
    }
    int queued;
    if (report->reportType == RPT_LOG_DETAIL) {
        // Rows before those already scanned are gone from the buffer: the
        // scan starts over in a new report.
        if (r.start >= 0 && uint32_t(r.start) < report->matchedRows - 1u) {
            // With matchedRows at 101, a start of 99 is below 100 and starts over, while 100
            // carries on. The old report is given up while its slot is still locked, and the
            // caller then builds its replacement.
            ReleaseReportData(report);
            return Reuse::kRebuild;
        }
        // The count and the running state are set before the task is queued, because a worker may
        // start on it at once and must not find the report still marked complete.
        TasksInFlight(report).store(1);
        SetReportState(report, RS_RUNNING);
        queued = CreateReportQueryTask("LoadDetailReportData", &LoadDetailReportData, report) ? 0 : 1;
    } else {
        TasksInFlight(report).store(1);
        SetReportState(report, RS_RUNNING);
        // Both queue functions return 0 on success, which is why the boolean result in the other
        // branch is turned into 0 or 1.
        queued = sortChanged ? QueueSortSummaryReportData(report) : QueueReportOutput(report);
    }
    if (queued != 0) {
        // No task will run, so the count and state are put back by hand. Left at running, the
        // report would answer each later request as busy.
        TasksInFlight(report).store(0);
        SetReportState(report, RS_COMPLETE);
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Report Failed: %s", kReportKeywordQueueFailed);
        ReplyError(response, kReportKeywordQueueFailed);
        return Reuse::kDone;
    }
    ReplyProgress(response, report);
    return Reuse::kDone;
}

// The sort and ad-hoc filter fields of a request must be fields the role
// may see, as the web API demands: a filter or sort on a hidden field
// would tell its values. Also on a page or sort of an existing report.
void RefuseFieldsOutsideRole(const WebRequest& request, const ReportRequest& r, CfgNode* filter) {
    // Without a sort name or a filter the request names no field to check, and the tree lock is
    // not taken.
    if (r.sortName.empty() && !filter) return;
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) Fail(kMissingReportDefinition);
    // Held until the function ends, as the role entry and both field lists point into the tree.
    ScopedTreeLock lock(root);
    CfgNode* entry = RoleDatabaseEntry(root, request.m_szRole, request.m_szDatabase);
    const CfgNode* dbfields = root->FindChild("dbfields");
    const CfgNode* fields = entry ? entry->FindChild("fields") : nullptr;
    std::string hidden;
    // The sort name is tested first and the filter only if that passes, so the message names one
    // field even when several are hidden.
    if (!r.sortName.empty() && !FieldListAllows(dbfields, fields, r.sortName)) hidden = r.sortName;
    else if (const CfgNode* name = FirstHiddenFilterField(dbfields, fields, filter)) hidden = name->Value();
    if (hidden.empty()) return;
    JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Role %s does not have access to field %s",
            request.m_szRole, hidden.c_str());
    throw HttpException(__FILE__, __LINE__, "GetReportData")
        .WithMessage(200, "Role does not have access to field %s", hidden.c_str());
}

// The report definition the request names, under the settings-tree lock.
// A definition shared by all users (dbtype_reports) or built here is
// handed out as a detached copy in *owned, so that nothing one user's
// request adds to it (trimmed log detail columns, set-up defaults) reaches
// another user or the settings files; the user's own definitions are used
// in place.
CfgNode* FindDefinition(CfgNode* root, const WebRequest& request, const ReportRequest& r,
                        const std::string& databaseType, NodePtr* owned) {
    const std::string user = request.m_szUserNode;
    const std::string role = request.m_szRole;
    const std::string database = request.m_szDatabase;
    // Null when the user has no entry for this role and database; each use below allows for that.
    CfgNode* mine = root->FindChildPath({"user_info", user, "roles", role, "databases", database});
    const char* detailName = r.video ? kVideoLogDetailName : kLogDetailName;
    if (r.named) {
        // The user's own report is looked up first and hides a shared one of the same name.
        CfgNode* definition = mine ? mine->FindChildPath({"reports", r.definition}) : nullptr;
        if (!definition) {
            CfgNode* shared = root->FindChildPath({"dbtype_reports", databaseType, "reports", r.definition});
            if (shared) {
                owned->reset(CloneTreeOrThrow(shared));
                definition = owned->get();
            }
        }
        if (!definition) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Missing report definition");
            Fail(kMissingReportDefinition);
        }
        // From here on the definition is complete, either in place in the tree or as the copy in
        // *owned.
        if (definition->FindChild("columns")) return definition;
        // A definition without columns shows the user's log detail columns.
        CfgNode* columns = mine ? mine->FindChildPath({"log_detail_report", detailName, "columns"}) : nullptr;
        if (!columns) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Missing log detail report definition");
            Fail(kMissingLogDetailDefinition);
        }
        // The columns are copied because the original stays in the log detail report. Attached to
        // a user's own definition, the copy becomes part of the settings tree, so a later request
        // finds columns there.
        CfgNode* copy = CloneTreeOrThrow(columns);
        // On success the definition owns the copy; on failure it is still ours and has to be
        // deleted.
        if (!definition->AttachNode(copy)) CfgNode::DeleteNode(&copy);
        return definition;
    }
    // With base_report "_log_detail" and video_report "true", the node read is
    // "_video_log_detail". The result lies in the tree, so *owned stays empty.
    if (r.definition == kLogDetailName) {
        CfgNode* definition = mine ? mine->FindChildPath({"log_detail_report", detailName}) : nullptr;
        if (!definition) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "unable to create base report definition");
            Fail(kMissingReportDefinition);
        }
        return definition;
    }
    // Other base_report values are handed on for a definition to be built from them. The result
    // hangs in no tree, so *owned keeps it alive for the caller.
    owned->reset(BuildFieldReportDefinition(r.definition.c_str(), databaseType.c_str()));
    if (!*owned) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "unable to create base report definition");
        Fail(kMissingReportDefinition);
    }
    return owned->get();
}

// Claims a slot, sets the report up from the settings and queues its first
// phase; the reply is written while the slot is still held.
void BuildNewReport(const WebRequest& request, HttpResponse& response, const ReportRequest& r,
                    ProfileContext* context, CfgNode* adhocFilter) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) Fail(kMissingReportDefinition);
    ReportData* report = InitNewReport(context, r.format, r.action, RSRC_BROWSER, request.m_szUserNode,
                                       request.m_szRole, r.videoGiven);
    if (!report) return;  // no slot: the empty reply
    // From here until Drop, any exception gives the slot back through the claim's destructor, so
    // the failures below need no clean-up of their own.
    ReportDataClaim claim(report);
    const std::string role = request.m_szRole;
    const std::string database = request.m_szDatabase;
    {
        ScopedTreeLock lock(root);
        // The map's value is the key of the role's entry under "databases", which may differ from
        // the database's own name; hence the second lookup below.
        CfgNode* mapped = root->FindChildPath({"roles", role, "databaseMap", database});
        // Only the role's own databases: a database the role does not map
        // would run without the role's filter and field limits.
        if (!mapped && !request.m_bAdmin) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Database %s is not available to role %s",
                    database.c_str(), role.c_str());
            Fail(kInvalidReportDefinition);
        }
        // An administrator may get here without a mapping. The entry is then null and no role
        // filter is applied.
        CfgNode* entry = mapped ? root->FindChildPath({"roles", role, "databases", mapped->Value()}) : nullptr;
        CfgNode* roleFilter = entry ? entry->FindChild("filter") : nullptr;
        CfgNode* type = root->FindChildPath({"databases", database, "type"});
        if (!type) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "unable to find database type");
            Fail(kMissingReportDefinition);
        }
        // Declared inside the lock's scope and after the lock, so the copy lives through
        // SetUpReport and is deleted before the tree is unlocked.
        NodePtr owned;
        CfgNode* definition = FindDefinition(root, request, r, type->Value(), &owned);
        CfgNode* fields = entry ? entry->FindChild("fields") : nullptr;
        // Only a detached copy is trimmed to the role's fields. A definition used in place is left
        // alone, since trimming would alter the user's settings, and must pass the check below as
        // it stands.
        if (!request.m_bAdmin && owned) DropHiddenCategoryColumns(owned.get(), root->FindChild("dbfields"), fields);
        // A mapped role without an entry or a field list passes null here, which the check answers
        // with false, so the report is refused.
        if (!request.m_bAdmin && mapped && !ValidateReportColumns(definition, fields)) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Unable to validate report definition");
            Fail(kInvalidReportDefinition);
        }
        CfgNode* cost = root->FindChildPath({"databases", database, "cost"});
        CfgNode* statistics = root->FindChildPath({"databases", database, "statistics", "miscellaneous"});
        if (SetUpReport(report, definition, cost, statistics, roleFilter, adhocFilter) != 0) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Failed SetUpReport");
            Fail(kFailedSetUpReport);
        }
    }
    // Applied after SetUpReport so that the request's values win over those of the definition.
    // Values not given, -1 or 0 for the count, leave the set-up ones standing.
    if (r.start >= 0) report->startRow = r.start;
    if (r.count != 0) report->firstLevelRows = r.count;
    if (r.sortField >= 0) report->sortColumn = r.sortField;
    if (r.sortDirection >= 0) report->sortDirection = r.sortDirection;
    if (r.showLast) report->showLast = 1;
    if (r.dashboard) report->dashboard = 1;
    if (r.videoGiven) report->videoReport = 1;
    // Written before the first task is queued, so the reply describes the report as set up, while
    // no task can be changing it.
    WriteNewReportReply(report, response);
    SetReportState(report, RS_RUNNING);
    if (!CreateReportInitTask("InitReportGeneration", &InitReportGeneration, report)) {
        // The report is marked finished before the exception lets the claim release and unlock its
        // slot.
        SetReportState(report, RS_FINISHED);
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Failed CreateReportInitTask");
        Fail(kFailedCreateReportInitTask);
    }
    // On success the slot is unlocked but not released, as the queued task goes on with it. The
    // claim has to be dropped as well, or its destructor would release the running report. Nothing
    // may touch the report after the unlock.
    UnlockReportData(report);
    claim.Drop();
}

// The name of a database field by index, "" outside the table.
const char* FieldName(const ProfileContext* context, int32_t field) {
    // The pointer returned for a valid index belongs to the context's field table and lasts only
    // as long as that entry.
    if (!context || field < 0 || size_t(field) >= context->fields.size()) return "";
    return context->fields[size_t(field)].name.c_str();
}

// Column fields are taken from the first query item. With no items or a column out of range the
// result is -1, which FieldName turns into "".
int32_t ColumnField(const ReportData* report, int32_t column) {
    if (!report->queryItems || report->queryItemCount < 1 || column < 0 || column >= kReportMaxColumns)
        return -1;
    return report->queryItems[0].columnFields[column];
}

// One column object; the group column carries the group label instead of
// its field.
void WriteColumn(JSONBuilder& json, const ReportData* report, int32_t column, bool groupColumn) {
    json.object();
    if (groupColumn)
        json.key("group").append(report->groupLabel ? report->groupLabel : "", true);
    else
        json.key("dbfield").append(FieldName(report->databaseContext, ColumnField(report, column)), true);
    // A mode above RCD_BOTH is written as "value" instead of reading past the table of names.
    const uint8_t mode = report->columnDisplayMode[column];
    json.key("visible").append(report->columnVisible[column] ? "true" : "false", false)
        .key("display_row").appendInt(report->columnDisplayRow[column])
        .key("display").append(kDisplayNames[mode <= RCD_BOTH ? mode : 0], true)
        .endObject();
}

// True when a counted column shows the category field, whose rows count a
// record once per category: the totals are then inflated.
bool InflatedTotals(const ReportData* report) {
    const ProfileContext* context = report->databaseContext;
    if (!context) return false;
    // A negative index means this database has no category field, so its totals cannot be inflated
    // by one.
    const int32_t category = context->named.field[NF_SC_FILTER_CATEGORY];
    if (category < 0) return false;
    if (ColumnField(report, 0) == category) return true;
    // Column 0 has been tested above. A one-level group goes on at 1; a two-level group goes on at
    // 2, passing over column 1, which carries the group label. For other types the loop starts at
    // 0 and merely tests that column again.
    const int32_t first = report->reportType == RPT_ONE_LEVEL_GROUP   ? 1
                          : report->reportType == RPT_TWO_LEVEL_GROUP ? 2
                                                                      : 0;
    for (int32_t c = first; c < report->columnCount && c < kReportMaxColumns; ++c)
        if (ColumnField(report, c) == category) return true;
    return false;
}

}  // namespace

// Runs on each early exit before Drop. The report is released while the slot is still locked and
// unlocked only afterwards, so no other request can take it halfway through.
ReportDataClaim::~ReportDataClaim() {
    if (!m_report) return;
    ReleaseReportData(m_report);
    UnlockReportData(m_report);
}

// Missing or unknown values are not errors: the format falls back to HTML and the action to the
// screen. The comparison is exact, so "PDF" also reads as HTML.
void GetReportFormatAndAction(const WebRequest& request, uint32_t* format, uint32_t* action) {
    const std::string f = GetRequestParam(request, "format");
    *format = f == "pdf" ? RF_PDF : f == "csv" ? RF_CSV : RF_HTML;
    const std::string a = GetRequestParam(request, "action");
    *action = a == "email" ? RA_EMAIL : a == "archive" ? RA_ARCHIVE : a == "download" ? RA_DOWNLOAD : RA_SCREEN;
}

// Items are split at ',', each into a name, ':' for matching or '|' for not matching, and Base64
// values joined by '&'. "user:Ym9i&YW5u" becomes item "0" with fieldname "user", matches "true"
// and the values "bob" and "ann". Items go into the caller's node as they are read, so after an
// exception it may be partly filled.
void ParseFilterParameter(const std::string& text, CfgNode* filter) {
    CfgNode* items = FindNodeOrThrow(filter, "fieldfilters");
    int count = 0;
    size_t at = 0;
    for (;;) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        // The name runs to the first ':' or '|' after its first character.
        const size_t split = item.size() > 1 ? item.find_first_of(":|", 1) : std::string::npos;
        // Refuses an item without a separator, with no values, or with a name or value list over
        // the limit. A trailing comma leaves an empty last item, which fails here too.
        if (split == std::string::npos || split > kFilterTextMax || item.size() - split - 1 == 0 ||
            item.size() - split - 1 > kFilterTextMax) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetReportData => Invalid filter item %d", count);
            throw HttpException(__FILE__, __LINE__, "ParseFilterParameter").WithMessage(200, "%s", kInvalidFilter);
        }
        // Items, like the values below, are named by their position from "0" up.
        CfgNode* node = AddNodeOrThrow(items, std::to_string(count).c_str(), "");
        AddNodeOrThrow(node, "fieldname", item.substr(0, split));
        AddNodeOrThrow(node, "matches", item[split] == ':' ? "true" : "false");
        CfgNode* values = FindNodeOrThrow(node, "values");
        const std::string list = item.substr(split + 1);
        int number = 0;
        for (size_t from = 0;;) {
            const size_t stop = std::min(list.find('&', from), list.size());
            size_t length = 0;
            // The decoder's buffer is released with free on each pass, also when adding the node
            // throws. The string is built with the decoded length, so a zero byte inside a value
            // does not cut it short.
            std::unique_ptr<char, decltype(&free)> decoded(
                Base64Decode(list.c_str() + from, stop - from, &length), &free);
            if (!decoded) throw std::bad_alloc();
            AddNodeOrThrow(values, std::to_string(number++).c_str(), std::string(decoded.get(), length));
            // Tested after the value is added, so a list without '&' still gives its one value.
            if (stop >= list.size()) break;
            from = stop + 1;
        }
        ++count;
        if (end >= text.size()) break;
        at = end + 1;
    }
    // Several items are joined with "and"; a single one has nothing to be joined to and gets no
    // type.
    if (count > 1) AddNodeOrThrow(filter, "type", "and");
}

void AddFilterDateRange(const WebRequest& request, CfgNode* filter) {
    // Copies one parameter into a child of the filter under its settings name; an empty parameter
    // leaves no node behind.
    auto copy = [&](const char* parameter, const char* name) {
        const std::string value = GetRequestParam(request, parameter);
        if (!value.empty()) AddNodeOrThrow(filter, name, value);
    };
    copy("flt_start", "start");
    copy("flt_end", "end");
    // The relative bounds count only together with a unit: flt_start_relative sent alone is
    // ignored. Absolute dates are copied either way.
    if (GetRequestParam(request, "flt_relative_unit").empty()) return;
    copy("flt_relative_unit", "relative_unit");
    copy("flt_start_relative", "start_relative");
    copy("flt_end_relative", "end_relative");
}

bool ValidateReportColumns(CfgNode* definition, CfgNode* fieldList) {
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* columns = definition ? definition->FindChild("columns") : nullptr;
    CfgNode* dbfields = root ? root->FindChild("dbfields") : nullptr;
    // Anything missing means refusal: with no field list, columns or dbfields there is nothing to
    // check against, and the answer is false.
    if (!fieldList || !columns || !dbfields) return false;
    // The walk's position, carried from GetFirstChild to each GetNextChild; the loop body must not
    // change it.
    int index = 0;
    for (CfgNode* column = columns->GetFirstChild(index); column; column = columns->GetNextChild(index)) {
        const CfgNode* field = column->FindChild("dbfield");
        if (!field) {
            // A column without a database field is accepted only as the group column; any other
            // would escape the role check.
            if (!column->FindChild("group")) return false;
            continue;
        }
        if (!FieldListAllows(dbfields, fieldList, field->Value())) return false;
    }
    // A definition's own sort and filters name fields too: sorting or
    // filtering by a hidden field tells its values.
    if (const CfgNode* sort = definition->FindChild("sort_field"))
        if (!sort->Value().empty() && !FieldListAllows(dbfields, fieldList, sort->Value())) return false;
    return !FirstHiddenFilterField(dbfields, fieldList, definition->FindChild("filter"));
}

void WriteNewReportReply(const ReportData* report, HttpResponse& response) {
    const int32_t type = report->reportType;
    ResponseJSONBuilder json(response);
    json.object()
        .key("report_id").appendUnsigned(report->reportId)
        .key("percent_done").appendDouble(ReportPercentDone(report), 0)
        .key("reportDefinition").object()
        .key("columns").array();
    // The per-column arrays are read up to kReportMaxColumns at most, whatever the column count
    // says.
    const int32_t count = std::min(report->columnCount, kReportMaxColumns);
    // The group label sits in column 0 of a one-level group and in column 1 of a two-level group.
    for (int32_t c = 0; c < count; ++c)
        WriteColumn(json, report, c,
                    (type == RPT_ONE_LEVEL_GROUP && c == 0) || (type == RPT_TWO_LEVEL_GROUP && c == 1));
    json.endArray();
    // Type 4 picks index 3, "1_level_group"; type 1 and values outside the table give
    // "1_level_summary".
    json.key("type").append(type >= 2 && type <= 6 ? kTypeNames[type - 1] : kTypeNames[0], true);
    json.key("first_level_rows").appendInt(report->firstLevelRows);
    if (type == RPT_TWO_LEVEL_SUMMARY || type == RPT_THREE_LEVEL_SUMMARY)
        json.key("second_level_rows").appendInt(report->secondLevelRows);
    if (type == RPT_THREE_LEVEL_SUMMARY) json.key("third_level_rows").appendInt(report->thirdLevelRows);
    if (type != RPT_LOG_DETAIL) {
        const bool group = type == RPT_ONE_LEVEL_GROUP || type == RPT_TWO_LEVEL_GROUP;
        // A group report with no sort field is announced as sorted by "_customGroup". For other
        // types a negative sort column leaves sort_field out, though the direction is still
        // written.
        if (report->sortColumn < 0 && group)
            json.key("sort_field").append("_customGroup", true);
        else if (report->sortColumn >= 0)
            json.key("sort_field").append(FieldName(report->databaseContext, report->sortColumn), true);
        json.key("sort_direction").append(report->sortDirection != 0 ? "ascending" : "descending", true);
    }
    // Closes reportDefinition, so inflated_totals becomes its sibling next to report_id and not a
    // part of the definition.
    json.endObject();
    if (type != RPT_LOG_DETAIL) json.key("inflated_totals").append(InflatedTotals(report) ? "true" : "false", false);
    json.endObject();
}

void GetReportData(WebRequest& request, HttpResponse& response) {
    if (!*request.m_szUserNode || !*request.m_szDatabase) Fail(kMissingUserOrDatabase);
    // Held until the function returns, since both the field lookup and the new report's set-up use
    // its context.
    ProfileContextGuard database(request.m_szDatabase, TK_WEB_REQUEST);
    // Branches off before ReadRequest, which would reject an overview request for naming no
    // report.
    if (!GetRequestParam(request, "overview").empty()) {
        GetExportDashboard(request, response, database);
        return;
    }
    const ReportRequest r = ReadRequest(request, database.Get());
    // Role and database become elements of settings paths, so both must be plain names. An empty
    // role passes here, while an empty database has been refused above.
    if (*request.m_szRole && !IsPlainNodeName(request.m_szRole)) Fail(kMissingReportDefinition);
    if (!IsPlainNodeName(request.m_szDatabase)) Fail(kMissingReportDefinition);
    // Owns the ad-hoc filter for the whole request; the functions below only borrow it and accept
    // null for no filter.
    NodePtr filter;
    const std::string filterText = GetRequestParam(request, "filter");
    if (!filterText.empty()) {
        filter.reset(new CfgNode("filter", ""));
        ParseFilterParameter(filterText, filter.get());
    }
    // Runs before any report is reused or built, so paging an existing report cannot get around
    // it. Administrators are not limited by role fields.
    if (!request.m_bAdmin) RefuseFieldsOutsideRole(request, r, filter.get());
    // A dashboard request builds a new report even when it sends an id. For the rest, kRebuild
    // falls through to the same path as a request without one.
    if (!r.reportId.empty() && !r.dashboard && ReuseReport(request, response, r) == Reuse::kDone) return;

    // The date range is added only for a new report and after the role check, which it does not
    // affect because it names no database field. It creates the filter node if the request had no
    // field filters.
    if (!GetRequestParam(request, "flt_start").empty() || !GetRequestParam(request, "flt_end").empty() ||
        !GetRequestParam(request, "flt_relative_unit").empty()) {
        if (!filter) filter.reset(new CfgNode("filter", ""));
        AddFilterDateRange(request, filter.get());
    }
    BuildNewReport(request, response, r, database.Get(), filter.get());
}
