// GET /getreportdata?overview=<name>: the dashboard export (mg_export_dashboard.h).
#include "web/mg_export_dashboard.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_json.h"
#include "core/mg_json_builder.h"
#include "pdf/mg_pdf_dashboard.h"
#include "reports/mg_output.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_guards.h"
#include "reports/mg_report_setup.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_http_response.h"
#include "web/mg_report_data.h"
#include "web/mg_role_fields.h"
#include "web/mg_request_parse.h"
#include "web/mg_web_request.h"

namespace {

constexpr const char* kColumnWidthsSyntax =
    "Invalid syntax in column_widths entry in dashboard_config node. Expected JSON object or array syntax.";

using NodePtr = std::unique_ptr<CfgNode>;
template <class T>
using JsonPtr = std::unique_ptr<T>;

constexpr const char* kVideoDashboard = "video";
constexpr int kDefaultColumns = 3;
constexpr int kDefaultWidthColumns = 3;
// A pane's start and end texts carry six leading and five trailing
// characters around the value the filter takes.
constexpr size_t kDateLead = 6;
constexpr size_t kDateTail = 5;

// The message goes through "%s" so that a percent sign in it is printed as text and not read as a
// format directive. The caller passes its own name because __func__ in here would yield "Fail".
[[noreturn]] void Fail(int status, const char* function, const std::string& message) {
    throw HttpException(__FILE__, __LINE__, function).WithMessage(status, "%s", message.c_str());
}

std::string ParseError(int code) {
    return "Error " + std::to_string(code) + " parsing data in dashboard_config node.";
}

// The export until the reply: a failure on the way frees it.
class JobHolder {
public:
    // Takes ownership of the export. From construction until release(), leaving the scope by
    // return or by exception calls freeInstance().
    explicit JobHolder(PDFDashboardManager* job) : m_job(job) {}
    ~JobHolder() {
        if (m_job) m_job->freeInstance();
    }
    // Copying is ruled out because two holders of one export would both call freeInstance() on it.
    JobHolder(const JobHolder&) = delete;
    JobHolder& operator=(const JobHolder&) = delete;
    PDFDashboardManager* operator->() const { return m_job; }
    PDFDashboardManager* get() const { return m_job; }
    // Forgets the export without freeing it; after this the destructor does nothing.
    void release() { m_job = nullptr; }

private:
    PDFDashboardManager* m_job;
};

// Gives null both for an absent member and for one of another type, so callers that must tell the
// two apart ask object->get() themselves, as ApplyDisplay does for sortDescending. A non-null
// result may be read with the getter of `type` without a further check.
const JSONValue* Member(const JSONObject* object, const char* key, JSONType type) {
    const JSONValue* value = object->get(key);
    return value && value->GetType() == type ? value : nullptr;
}

// An absent member, a member of another type and an empty string all come back as "", so callers
// test just for empty.
std::string TextMember(const JSONObject* object, const char* key) {
    const JSONValue* value = Member(object, key, JSON_STRING);
    return value ? value->GetText() : std::string();
}

// The caller owns the copy. When `node` lies in the settings tree, the caller must hold the tree
// lock during the call; the copy can be used after the lock is gone.
CfgNode* CloneOrNull(CfgNode* node) { return node ? CloneTreeOrThrow(node) : nullptr; }

// An existing child is overwritten instead of a second one being added under the same name, which
// matters for a cloned export filter that already carries a range of its own.
void SetChild(CfgNode* parent, const char* name, const std::string& value) {
    if (CfgNode* child = parent->FindChild(name))
        child->SetNodeValue(value.c_str());
    else
        AddNodeOrThrow(parent, name, value);
}

// The pane's filter: the export filter with the pane's date range. False
// when the range is malformed.
bool PaneFilter(const JSONObject* pane, CfgNode* exportFilter, NodePtr* filter) {
    // The pane works on its own clone, so its range does not leak into the next pane, which starts
    // again from the same export filter. Without an export filter *filter stays null until a range
    // needs a node.
    filter->reset(CloneOrNull(exportFilter));
    const JSONValue* value = pane->get("dateRange");
    if (!value) return true;
    if (value->GetType() != JSON_OBJECT) return false;
    const auto* range = static_cast<const JSONObject*>(value);
    // A relative unit takes precedence: once it is present, "start" and "end" of the same object
    // are not looked at.
    if (const JSONValue* unit = Member(range, "relative_unit", JSON_STRING)) {
        if (!*filter) filter->reset(new CfgNode("filter", ""));
        SetChild(filter->get(), "relative_unit", unit->GetText());
        // The offsets are optional and are stored as text, so an integer -7 becomes "-7". One that
        // is missing or no integer leaves what the export filter had.
        for (const char* name : {"start_relative", "end_relative"})
            if (const JSONValue* n = Member(range, name, JSON_INTEGER))
                SetChild(filter->get(), name, std::to_string(n->GetInt()));
        return true;
    }
    const JSONValue* start = Member(range, "start", JSON_STRING);
    // Without a start text the range is ignored as a whole, an end text included, and the pane
    // runs with the export filter as it is.
    if (!start) return true;
    const JSONValue* end = Member(range, "end", JSON_STRING);
    // Both texts are checked before either is cut. Under 11 characters, the unsigned subtraction
    // in `cut` would wrap around; exactly 11 characters give an empty value.
    for (const JSONValue* text : {start, end})
        if (text && text->GetText().size() < kDateLead + kDateTail) return false;
    if (!exportFilter) filter->reset(new CfgNode("filter", ""));
    // Drops the first six and last five characters: a text of 30 characters yields the 19
    // characters at positions 6 to 24.
    auto cut = [](const std::string& t) { return t.substr(kDateLead, t.size() - kDateLead - kDateTail); };
    SetChild(filter->get(), "start", cut(start->GetText()));
    // With no end text, an "end" that came with the export filter's clone stays in force.
    if (end) SetChild(filter->get(), "end", cut(end->GetText()));
    return true;
}

// The pane's display members, in the order the browser's settings give them.
void ApplyDisplay(const JSONObject* pane, PDFDashboardItem* item, ReportData* report,
                  const std::string& databaseType, const std::string& reportHandle) {
    // An empty chart type selects "Pie"; a missing one leaves the item's own setting untouched.
    if (const JSONValue* type = Member(pane, "chartType", JSON_STRING))
        item->setChartType(type->GetText().empty() ? "Pie" : type->GetText());
    // The trend flag is read only together with a non-empty calcBy; without one, isTrend has no
    // effect.
    const std::string calcBy = TextMember(pane, "calcBy");
    if (!calcBy.empty()) {
        item->setCalcBy(calcBy);
        if (const JSONValue* trend = Member(pane, "isTrend", JSON_BOOLEAN)) item->trend = trend->GetBool();
    }
    // There are four cases. The boolean false sets direction 1, the boolean true keeps the
    // report's current direction, an absent member falls back to the report's settings entry, and
    // a member of another type changes nothing.
    if (const JSONValue* descending = Member(pane, "sortDescending", JSON_BOOLEAN)) {
        if (!descending->GetBool()) report->sortDirection = 1;
    } else if (!pane->get("sortDescending")) {
        CfgNode* root = CfgTree::sm_settingsTree;
        ScopedTreeLock lock(root);
        if (CfgNode* node = root->FindChildPath({"dbtype_reports", databaseType, "reports", reportHandle})) {
            std::string direction;
            node->GetChildValue(direction, "sort_direction", "");
            // Only the first letter counts, in either case: "asc" gives 1, while "desc" or an
            // empty value gives 0.
            report->sortDirection = !direction.empty() && (direction[0] == 'a' || direction[0] == 'A') ? 1 : 0;
        }
    }
    if (const JSONValue* v = Member(pane, "colIdx", JSON_INTEGER)) item->columnIndex = v->GetInt();
    if (const JSONValue* v = Member(pane, "posIdx", JSON_INTEGER)) item->positionIndex = v->GetInt();
    if (const JSONValue* v = Member(pane, "limitRows", JSON_INTEGER)) {
        // Out-of-range limits are pulled to the nearest bound and not refused: 0 becomes 1 and
        // 50000 becomes 25000. The report gets the clamped value too, so item and report agree on
        // the row count.
        item->rowLimit = std::clamp(v->GetInt(), kDashboardPaneMinRows, kDashboardPaneMaxRows);
        report->firstLevelRows = item->rowLimit;
    }
    item->legendShown = TextMember(pane, "legend") == "shown";
    if (const JSONValue* v = Member(pane, "exportTitle", JSON_STRING)) item->setExportTitle(v->GetText());
    if (const JSONValue* v = Member(pane, "exportSubtitle", JSON_STRING)) item->setExportSubtitle(v->GetText());
    // Sets flags and never clears one, so a list holding both words turns on both the chart and
    // the table. Other words are ignored.
    auto show = [item](const std::string& what) {
        if (what == "chart") item->showChart = true;
        if (what == "grid") item->showTable = true;
    };
    // Accepts one word or a list of words; list elements that are not strings are passed over.
    if (const JSONValue* v = pane->get("showInPane")) {
        if (v->GetType() == JSON_STRING) show(v->GetText());
        if (v->GetType() == JSON_ARRAY) {
            const auto* list = static_cast<const JSONArray*>(v);
            for (size_t i = 0; i < list->size(); ++i)
                if (list->at(i)->GetType() == JSON_STRING) show(list->at(i)->GetText());
        }
    }
}

// The pane's own report definition (a detached copy), or null.
CfgNode* PaneDefinition(const WebRequest& request, const std::string& baseField, const std::string& handle,
                        const std::string& databaseType) {
    // The lock covers both the lookup and the copying, since `source` points into the shared tree
    // and may be used only while it is held.
    CfgNode* root = CfgTree::sm_settingsTree;
    ScopedTreeLock lock(root);
    if (!baseField.empty()) return BuildFieldReportDefinition(baseField.c_str(), databaseType.c_str());
    // The user's own version of the report, kept under the database's name, comes before the
    // general one, kept under the database's type. The caller owns the result and may edit it
    // without touching the settings.
    CfgNode* source = root->FindChildPath({"user_info", request.m_szUserNode, "roles", request.m_szRole, "databases",
                                           request.m_szDatabase, "reports", handle});
    if (!source) source = root->FindChildPath({"dbtype_reports", databaseType, "reports", handle});
    return source ? CloneTreeOrThrow(source) : nullptr;
}

// Called after the column count and the default widths are set, so the values given here replace
// those defaults. A text that cannot be used ends the whole request with status 400.
void ReadColumnWidths(PDFDashboardManager* job, const std::string& text) {
    JSONValue* parsed = nullptr;
    // The escapes must go before the first character is examined and the text is parsed, as both
    // steps work on plain JSON.
    const std::string plain = StripBackslashEscapes(text.c_str());
    // A lone number or word is no list of widths; the reader would only see
    // the text end before a delimiter and call it a parse error.
    const size_t first = plain.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (plain[first] != '[' && plain[first] != '{'))
        Fail(400, "GetExportDashboard", kColumnWidthsSyntax);
    const int error = ParseJSONValue(&parsed, plain.c_str(), false);
    if (error != 0) Fail(400, "GetExportDashboard", ParseError(error));
    // Takes over the parsed tree, so it is freed on return and also when the Fail at the end
    // throws.
    JsonPtr<JSONValue> value(parsed);
    // Entries past the columns are refused by the export and ignored here;
    // a negative width counts as none.
    auto width = [](const JSONValue* v) {
        return v && v->GetType() == JSON_INTEGER ? uint64_t(std::max(v->GetInt(), 0)) : uint64_t(0);
    };
    if (value->GetType() == JSON_ARRAY) {
        const auto* list = static_cast<const JSONArray*>(value.get());
        // The index is capped before the cast so that it stays within the range of int.
        for (size_t i = 0; i < list->size(); ++i) job->setColumnWidth(int(std::min<size_t>(i, INT32_MAX)), width(list->at(i)));
    } else if (value->GetType() == JSON_OBJECT) {
        const auto* object = static_cast<const JSONObject*>(value.get());
        // Object keys are column numbers written as text, counted from "0": {"0":2,"1":1} gives
        // column 0 the width 2 and column 1 the width 1.
        for (size_t i = 0; i < object->size(); ++i)
            if (const JSONValue* v = object->get(std::to_string(i).c_str())) job->setColumnWidth(int(i), width(v));
    } else {
        Fail(400, "GetExportDashboard", kColumnWidthsSyntax);
    }
}

}  // namespace

// Checks the names, creates the export, copies the needed settings under the lock, and then works
// on those copies: titles and columns first, then the panes through GetDashboardConfig, then run()
// and the reply. Until release(), a failure is thrown and the JobHolder frees the export on the
// way out.
void GetExportDashboard(WebRequest& request, HttpResponse& response, ProfileContextGuard& database) {
    CfgNode* root = CfgTree::sm_settingsTree;
    const std::string overview = GetRequestParam(request, "overview");
    const std::string user = request.m_szUserNode;
    const std::string role = request.m_szRole;
    const std::string databaseName = request.m_szDatabase;
    // These names become elements of settings paths, so they are checked before the first lookup
    // and before an export exists.
    if (!root || !IsPlainNodeName(overview) || !IsPlainNodeName(role) || !IsPlainNodeName(databaseName))
        Fail(500, "GetExportDashboard", "GetExportDashboard could not find dashboard node.");
    NodePtr roleEntry, dashboard;
    // Made before the settings lock is taken: making an export may free
    // expired ones, which takes report slot locks, and those rank first.
    PDFDashboardManager* created = PDFDashboardManager::getInstance();
    if (!created) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "GetExportDashboard failed to construct PDFDashboardManager object.");
        throw std::bad_alloc();
    }
    JobHolder job(created);
    // The flag is not used here; it passes through GetDashboardConfig to InitNewReport for each
    // pane's report.
    const bool video = overview == kVideoDashboard;
    {
        // A Fail inside this block releases the lock first, as the inner scope unwinds, and frees
        // the export afterwards. That keeps the order of report slot locks before the settings
        // lock.
        ScopedTreeLock lock(root);
        CfgNode* mapped = root->FindChildPath({"roles", role, "databaseMap", databaseName});
        // Only the role's own databases: one the role does not map would be
        // exported without the role's filter and field limits.
        if (!mapped && !request.m_bAdmin) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GetExportDashboard => Database %s is not available to role %s",
                    databaseName.c_str(), role.c_str());
            Fail(403, "GetExportDashboard", "Database is not available to the role.");
        }
        // The map's value, not the requested database name, names the role's entry. An
        // administrator may come through with no mapping, which leaves roleEntry null.
        if (CfgNode* entry = mapped ? root->FindChildPath({"roles", role, "databases", mapped->Value()}) : nullptr)
            roleEntry.reset(CloneTreeOrThrow(entry));
        CfgNode* node = root->FindChildPath(
            {"user_info", user, "roles", role, "databases", databaseName, "overviews", overview});
        if (!node) Fail(500, "GetExportDashboard", "GetExportDashboard could not find dashboard node.");
        // The copy lets the rest of the function read the dashboard without the lock, even if the
        // settings change meanwhile.
        dashboard.reset(CloneTreeOrThrow(node));
    }
    job->user = user;
    job->database = databaseName;
    job->role = role;

    std::string title, text;
    dashboard->GetChildValue(title, "exportTitle", "");
    // The label stands in when no export title was saved; the same text also becomes the file
    // label.
    if (title.empty()) dashboard->GetChildValue(title, "label", "");
    job->title = job->fileLabel = title;
    dashboard->GetChildValue(text, "exportSubtitle", "");
    job->subtitle = StripBackslashEscapes(text.c_str());
    // Points into `dashboard`, which keeps ownership; it stays valid until this function returns.
    // Null when the dashboard has no export filter.
    CfgNode* exportFilter = dashboard->FindChild("exportFilter");

    int columns = kDefaultColumns;
    dashboard->GetChildValue(columns, "num_columns", kDefaultColumns);
    // The count has to come before the widths, because the export refuses widths for columns
    // beyond it.
    if (job->setColumnCount(columns) != 0) throw std::bad_alloc();
    // Gives the first three columns equal widths, so a dashboard without column_widths still has a
    // layout. With two columns the third call is refused by the export and has no effect.
    for (int i = 0; i < kDefaultWidthColumns; ++i) job->setColumnWidth(i, 1);
    dashboard->GetChildValue(text, "column_widths", "");
    if (!text.empty()) ReadColumnWidths(job.get(), text);

    dashboard->GetChildValue(text, "pane_config", "");
    if (text.empty()) Fail(500, "GetExportDashboard", "GetExportDashboard could not find pane_config node.");
    JSONObject* parsed = nullptr;
    // `plain` holds the text with its escapes removed. Unlike column_widths, a pane_config that is
    // missing or does not parse is answered with status 500.
    const std::string plain = StripBackslashEscapes(text.c_str());
    const int error = ParseJSONObject(&parsed, plain.c_str(), false);
    if (error != 0) Fail(500, "GetExportDashboard", ParseError(error));
    // Owns the parsed tree that `items` and all pane objects point into, so it has to outlive the
    // call to GetDashboardConfig.
    JsonPtr<JSONObject> config(parsed);
    const JSONValue* items = config->get("items");
    if (!items) Fail(500, "GetExportDashboard", "Unable to find items member in dashboard_config node.");
    // Items of another type are journalled and the export still runs, just without panes. The type
    // check is also what makes the cast below valid.
    if (items->GetType() == JSON_ARRAY) {
        GetDashboardConfig(request, database, roleEntry.get(), exportFilter, job.get(),
                           static_cast<const JSONArray*>(items), video);
    } else {
        JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "GetExportDashboard => items of dashboard %s is not an array.",
                overview.c_str());
    }
    // Started after all panes have been added and the identity, titles and columns are in place.
    if (job->run() != 0) Fail(500, "GetExportDashboard", "pdfDash->run failed");
    ResponseJSONBuilder json(response);
    json.object()
        .key("report_id").append(job->getId().c_str(), true)
        .key("percent_done").appendDouble(job->status().percentDone, 0)
        .endObject();
    // From here on the export belongs to its task and the poll.
    job.release();
}

// Each pane passes the same stages: read its names, build its filter, fetch its definition, check
// the role's fields, claim a report, set it up, apply the display members, hand it over. A problem
// with one pane skips that pane; a missing database type or a failed item ends the whole export by
// exception.
void GetDashboardConfig(WebRequest& request, ProfileContextGuard& database, CfgNode* roleEntry,
                        CfgNode* exportFilter, PDFDashboardManager* job, const JSONArray* items, bool video) {
    CfgNode* root = CfgTree::sm_settingsTree;
    const std::string databaseName = request.m_szDatabase;
    std::string databaseType;
    NodePtr cost, statistics;
    {
        // Read once for all panes. The type is required, since report definitions are looked up by
        // it, while cost and statistics may be missing and are then passed on as null.
        ScopedTreeLock lock(root);
        CfgNode* type = root->FindChildPath({"databases", databaseName, "type"});
        if (!type) Fail(500, "GetDashboardConfig", "GetDashboardConfig => Could not find database type");
        databaseType = type->Value();
        cost.reset(CloneOrNull(root->FindChildPath({"databases", databaseName, "cost"})));
        statistics.reset(CloneOrNull(root->FindChildPath({"databases", databaseName, "statistics", "miscellaneous"})));
    }
    // Borrowed from the caller's copy of the role entry, so it needs no lock and must not be freed
    // here.
    CfgNode* roleFilter = roleEntry ? roleEntry->FindChild("filter") : nullptr;
    for (size_t i = 0; i < items->size(); ++i) {
        if (items->at(i)->GetType() != JSON_OBJECT) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "GetDashboardConfig => pane %u is no object; skipped.", unsigned(i));
            continue;
        }
        const auto* pane = static_cast<const JSONObject*>(items->at(i));
        // A pane is left out only when "open" is the boolean false; a pane without the member
        // counts as open.
        if (const JSONValue* open = Member(pane, "open", JSON_BOOLEAN); open && !open->GetBool()) continue;
        const std::string baseField = TextMember(pane, "base_field");
        // base_field wins: when it is set, report_handle is not read and `handle` stays empty.
        const std::string handle = baseField.empty() ? TextMember(pane, "report_handle") : std::string();
        if (baseField.empty() && handle.empty()) {
            JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "dashboard config entry found without base_field or report_handle.");
            continue;
        }
        const std::string& name = baseField.empty() ? handle : baseField;
        // The names become elements of settings paths.
        if (!IsPlainNodeName(name)) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "GetDashboardConfig => pane %u names no valid report; skipped.",
                    unsigned(i));
            continue;
        }
        NodePtr paneFilter;
        if (!PaneFilter(pane, exportFilter, &paneFilter)) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "GetDashboardConfig => pane %s has a malformed dateRange; skipped.",
                    name.c_str());
            continue;
        }
        // A fresh copy for this pane, so the column removal below changes neither the settings nor
        // another pane that uses the same report.
        NodePtr definition(PaneDefinition(request, baseField, handle, databaseType));
        if (!definition) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE,
                    "GetDashboardConfig => Missing report %s definition for %s. Check the contents of pane_config.",
                    baseField.empty() ? "report ID" : "base report", name.c_str());
            continue;
        }
        // Administrators skip the field limits. The lock is needed for "dbfields", which is read
        // from the shared tree; the definition, the role's fields and the filter are private
        // copies.
        if (!request.m_bAdmin) {
            ScopedTreeLock lock(root);
            CfgNode* fields = roleEntry ? roleEntry->FindChild("fields") : nullptr;
            // This edits the definition first, so the validation after it judges the columns that
            // remain. The pane's filter is checked as well, because filtering on a hidden field
            // would reveal something about its values.
            DropHiddenCategoryColumns(definition.get(), root->FindChild("dbfields"), fields);
            if (!ValidateReportColumns(definition.get(), fields) ||
                FirstHiddenFilterField(root->FindChild("dbfields"), fields, paneFilter.get())) {
                JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "GetDashboardConfig => report %s shows fields the role may not see.",
                        name.c_str());
                continue;
            }
        }
        // Called with no settings lock held, because report slot locks rank before it.
        ReportData* report = InitNewReport(database.Get(), RF_CACHE, RA_ARCHIVE, RSRC_BROWSER, request.m_szUserNode,
                                           request.m_szRole, video);
        if (!report) {
            JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "GetDashboardConfig => Could not init new report");
            continue;
        }
        // Guards the slot on the ways out below, by `continue` or by exception, until Drop() is
        // called.
        ReportDataClaim claim(report);
        if (const JSONValue* last = Member(pane, "showLast", JSON_BOOLEAN); last && last->GetBool())
            report->showLast = 1;
        report->dashboard = 1;
        // The non-throwing form returns null when memory runs out, so the failure is reported
        // through Fail with its own message.
        std::unique_ptr<PDFDashboardItem> item(new (std::nothrow) PDFDashboardItem(report));
        if (!item) Fail(500, "GetDashboardConfig", "GetDashboardConfig => Could not construct PDFDashboardItem instance");
        if (item->setReportConfig(definition.get()) != 0)
            Fail(500, "GetDashboardConfig", "GetDashboardConfig => Could not init dashItem");
        item->baseReport = !baseField.empty();
        item->baseField = baseField;
        // Declared outside the block so that the lock ends with SetUpReport and is not held while
        // the result is handled.
        int setUp;
        {
            ScopedTreeLock lock(root);
            setUp = SetUpReport(report, item->reportDefinition.get(), cost.get(), statistics.get(), roleFilter,
                                paneFilter.get());
        }
        if (setUp != 0) {
            JOURNAL(JL_NOR, JS_WARN, JC_WEBSE, "Setup report failed for report %s", name.c_str());
            continue;
        }
        // Runs after SetUpReport, so the sort direction and row limit chosen for the pane are the
        // last ones written to the report.
        ApplyDisplay(pane, item.get(), report, databaseType, handle);
        // The item, and with it the slot, belongs to the export from here.
        claim.Drop();
        // release() gives up the unique_ptr's ownership in the same step that passes the item to
        // the export, so it is not deleted here at the end of the iteration.
        job->addTask("InitReportGeneration", &InitReportGeneration, item.release());
    }
}
