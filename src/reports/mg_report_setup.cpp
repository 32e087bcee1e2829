// Report set-up from a definition; see mg_report_setup.h.
#include "reports/mg_report_setup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_thread.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter.h"
#include "reports/mg_filter_match.h"
#include "reports/mg_output.h"
#include "reports/mg_rptrowlist.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_login.h"

namespace {

struct TypeName {
    const char* name;
    int32_t type;
    uint32_t levels;  // 0: the database's value fields
};
// The group types count one level more than they have dimension columns, which SetReportColumns
// takes off again: 2_level_group has 3 levels and fills 2 dimensions. A level count of 0 is
// replaced in ReadType.
constexpr TypeName kReportTypes[] = {
    {"1_level_summary", RPT_ONE_LEVEL_SUMMARY, 1}, {"2_level_summary", RPT_TWO_LEVEL_SUMMARY, 2},
    {"3_level_summary", RPT_THREE_LEVEL_SUMMARY, 3}, {"1_level_group", RPT_ONE_LEVEL_GROUP, 2},
    {"2_level_group", RPT_TWO_LEVEL_GROUP, 3}, {"log_detail", RPT_LOG_DETAIL, 0},
};

bool IsGroupType(int32_t type) { return type == RPT_ONE_LEVEL_GROUP || type == RPT_TWO_LEVEL_GROUP; }

// The group column's filters node of a group report ("columns.0" for type
// 4, "columns.1" for type 5), and its label node.
CfgNode* GroupNode(CfgNode* definition, int32_t type, const char* leaf) {
    char path[64];
    snprintf(path, sizeof(path), "columns.%d.group.%s", type == RPT_ONE_LEVEL_GROUP ? 0 : 1, leaf);
    return definition->FindPath(path, false);
}

uint32_t DatabaseValueFields(const ProfileContext* context) {
    // The order is tested before the subtraction because the result is unsigned and would wrap to
    // a huge count. With data fields from 5 and counters from 17 the result is 12.
    if (!context || context->layout.firstCounterField < context->layout.firstDataField) return 0;
    return context->layout.firstCounterField - context->layout.firstDataField;
}

// The defaults go in first, so a missing or unknown type is journalled but does not fail the
// set-up: the report goes on as a one-level summary. log_detail takes its levels from the database
// layout, so databaseContext must be set before.
void ReadType(ReportData* report, CfgNode* definition) {
    report->reportType = RPT_ONE_LEVEL_SUMMARY;
    report->levels = 1;
    CfgNode* node = definition->FindChild("type");
    for (const TypeName& t : kReportTypes) {
        if (node && node->Value() == t.name) {
            report->reportType = t.type;
            report->levels = t.levels ? t.levels : DatabaseValueFields(report->databaseContext);
            return;
        }
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Missing report type in definition %s",
            definition->Name().c_str());
}

// One zeroed, tagged item per group filter (group reports) or one.
bool CreateQueryItems(ReportData* report, CfgNode* definition) {
    int32_t count = 1;
    if (IsGroupType(report->reportType)) {
        CfgNode* filters = GroupNode(definition, report->reportType, "filters");
        CfgNode* label = GroupNode(definition, report->reportType, "label");
        // A group report without groups has nothing to query.
        count = filters ? filters->GetChildCount() : 0;
        // Items are created for the children of the filters node, and item i later takes child i
        // in SetReportColumns and AddItemFilters, so the count must stay the child count. A
        // missing label node fails as well.
        if (!label || count <= 0) return false;
        free(report->groupLabel);
        report->groupLabel = strdup(label->Value().c_str());
        if (!report->groupLabel) return false;
    }
    report->queryItems = new (std::nothrow) ReportQueryItem[size_t(count)];
    if (!report->queryItems) return false;
    report->queryItemCount = count;
    report->currentQueryItem = 0;
    return true;
}

void ReadLabel(ReportData* report, CfgNode* definition) {
    std::string label;
    CfgNode* node = definition->FindChild("label");
    if (node && node->GetNodeTranslatedValue(report->userName, label)) {
        snprintf(report->reportLabel, sizeof(report->reportLabel), "%.255s", label.c_str());
        return;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Missing report name in definition %s",
            definition->Name().c_str());
    snprintf(report->reportLabel, sizeof(report->reportLabel), "%s", kReportUnknownLabel);
}

void ReadRowCounts(ReportData* report, CfgNode* definition) {
    int first = kReportDefaultLevelRows, second = kReportDefaultLevelRows,
        third = kReportDefaultLevelRows;
    definition->GetChildValue(first, "first_level_rows", kReportDefaultLevelRows);
    definition->GetChildValue(second, "second_level_rows", kReportDefaultLevelRows);
    definition->GetChildValue(third, "third_level_rows", kReportDefaultLevelRows);
    report->firstLevelRows = first;
    report->firstLevelRowsShown = first;
    report->secondLevelRows = second;
    report->thirdLevelRows = third;
    // A PDF limits the rows shown, while firstLevelRows keeps the definition's number. 10 stays
    // 10; 40 and a negative count both give 25 shown rows.
    if (report->format == RF_PDF)
        report->firstLevelRowsShown =
            first >= 0 && first <= kReportPdfMaxShownRows ? first : kReportPdfMaxShownRows;
}

// Turns prices per 2^20 bytes and per hour into prices per byte and per second. Without a cost
// node the default 20 gives 20 / 3600, about 0.0056, for a second.
void ReadCosts(ReportData* report, CfgNode* cost) {
    double bytes = kReportDefaultCost, time = kReportDefaultCost;
    if (cost) {
        cost->GetChildValue(bytes, "cost_bytes", kReportDefaultCost);
        cost->GetChildValue(time, "cost_time", kReportDefaultCost);
    }
    report->costPerByte = bytes / kReportCostBytesUnit;
    report->costPerSecond = time / kReportCostTimeUnit;
}

void ReadMaxRows(ReportData* report, CfgNode* statistics) {
    const char* key = nullptr;
    switch (report->action) {
        case RA_EMAIL: key = "max_rows_email"; break;
        case RA_DOWNLOAD: key = "max_rows_download"; break;
        case RA_ARCHIVE: key = "max_rows_archive"; break;
        default: report->maxRows = 0; return;
    }
    int rows = kReportDefaultMaxRows;
    if (statistics) statistics->GetChildValue(rows, key, kReportDefaultMaxRows);
    report->maxRows = rows;
}

void ReadSort(ReportData* report, CfgNode* definition) {
    report->sortColumn = report->queryItems[0].columnFields[0];
    char name[kReportSortFieldSize];
    if (definition->FindChild("sort_field") &&
        definition->GetChildValue(name, sizeof(name), "sort_field", ""))
        report->sortColumn = FindDatabaseField(report->databaseContext, name);
    // Without this node the flag keeps the value the slot was claimed with. SetTimeRange reads it,
    // so it has to be settled here first.
    if (CfgNode* video = definition->FindChild("video_report")) {
        bool on = false;
        report->videoReport = video->GetNodeValue(on) && on ? 1 : 0;
    }
    std::string direction;
    definition->GetChildValue(direction, "sort_direction", "");
    // The first letter decides: "desc" and "Down" give 0, while an empty or other text gives 1.
    report->sortDirection = !direction.empty() && (direction[0] == 'd' || direction[0] == 'D') ? 0 : 1;
}

// The role's filter is what keeps the role's users from rows. The record
// tests compare value-list ids and an hour's day of week and hour of day;
// a field filter on any other field, or on no field of the database, would
// pass every row: the report is refused instead of shown whole.
bool RoleFilterHolds(const ReportData* report, CfgNode* roleFilter) {
    const ProfileContext* context = report->databaseContext;
    if (!context) return false;
    CfgNode* items = roleFilter->FindChild("fieldfilters");
    int index = 0;
    for (CfgNode* item = items ? items->GetFirstChild(index) : nullptr; item; item = items->GetNextChild(index)) {
        const CfgNode* name = item->FindChild("fieldname");
        if (!name) continue;
        const int32_t field = FindDatabaseField(context, name->Value().c_str());
        if (field == kDayOfWeekField || field == kHourOfDayField) continue;
        // The sign is tested before the index is used: an unknown name gives a negative field,
        // skips the flags and ends in the refusal below.
        if (field >= 0 && (context->fields[size_t(field)].flags & DFF_DATASET_FIELD)) continue;
        JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "Role filter on field %s cannot restrict records; report refused",
                name->Value().c_str());
        return false;
    }
    return true;
}

int AddItemFilters(ReportData* report, CfgNode* definition, CfgNode* roleFilter,
                   CfgNode* adhocFilter) {
    if (roleFilter && !RoleFilterHolds(report, roleFilter)) return 1;
    CfgNode* groups = IsGroupType(report->reportType)
                          ? GroupNode(definition, report->reportType, "filters")
                          : nullptr;
    for (int32_t i = 0; i < report->queryItemCount; ++i) {
        // AddFilters gets no item index, so currentQueryItem tells which item the filters belong
        // to; it must be set before the first call of the round.
        report->currentQueryItem = i;
        if (roleFilter && AddFilters(report, roleFilter, "role") != RC_SUCCESS) return 1;
        if (CfgNode* own = definition->FindChild("filter"))
            if (AddFilters(report, own, "report") != RC_SUCCESS) return 1;
        if (adhocFilter) {
            if (AddFilters(report, adhocFilter, "adhoc") != RC_SUCCESS) return 1;
            if (CfgNode* text = adhocFilter->FindChild("scheduleFilterString"))
                if (!definition->AddNode("scheduleFilterString", text->Value().c_str())) return 1;
        }
        // A group's own filter comes on top of the shared ones, and its child index matches the
        // item index because CreateQueryItems made one item per child.
        if (groups)
            if (CfgNode* group = groups->GetChildByIndex(i))
                if (AddFilters(report, group, "group") != RC_SUCCESS) return 1;
    }
    report->currentQueryItem = 0;
    return 0;
}

// Start 0 and end now, narrowed to the stored hours: a video report's video
// hours when it has any, else the hours of both parts together.
void SetTimeRange(ReportData* report) {
    report->startTime = 0;
    report->endTime = ReportNow();
    ProfileContext* context = report->databaseContext;
    if (!context) return;
    // The lock covers the reads of both hour vectors; front and back are taken as earliest and
    // latest, which needs the vectors in ascending order.
    ScopedMutexLock lock(context->ltcProfileModify);
    const std::vector<int64_t>& main = context->mainHours;
    const std::vector<int64_t>& video = context->videoHours;
    // Needs videoReport in its final value, hence after ReadSort. With main hours 100 to 500 and
    // video hours 50 to 300, a video report covers 50 to 300 and another one 50 to 500. A video
    // report without video hours falls back to the main hours; with no stored hours at all the
    // range stays 0 to now.
    if (report->videoReport && !video.empty()) {
        report->startTime = video.front();
        report->endTime = video.back();
    } else if (!main.empty() && !video.empty()) {
        report->startTime = std::min(main.front(), video.front());
        report->endTime = std::max(main.back(), video.back());
    } else if (!main.empty() || !video.empty()) {
        const std::vector<int64_t>& hours = main.empty() ? video : main;
        report->startTime = hours.front();
        report->endTime = hours.back();
    }
}

uint8_t DisplayMode(CfgNode* column) {
    CfgNode* node = column->FindChild("display");
    if (!node) return RCD_NONE;
    if (node->Value() == "displayed") return RCD_DISPLAYED;
    if (node->Value() == "both") return RCD_BOTH;
    return RCD_NONE;
}

}  // namespace

// Walks the definition's columns and gives the usable ones a position in columnFields. Detail
// reports keep the order of the definition; the others put dimensions first and counters after
// them. In a two-level summary the columns counter A, field X, field Y, counter B land at 2, 0, 1
// and 3. Works on currentQueryItem, which the caller sets.
int SetReportColumns(ReportData* report, CfgNode* definition) {
    const uint32_t dimensions = report->levels - (IsGroupType(report->reportType) ? 1 : 0);
    ReportQueryItem& item = report->queryItems[report->currentQueryItem];
    report->columnCount = 0;
    // The array is reset to -1 so that a position no column claims reads as no field, not as field
    // 0.
    for (int32_t& field : item.columnFields) field = -1;
    CfgNode* columns = definition->FindChild("columns");
    if (!columns) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Missing columns in definition %s",
                definition->Name().c_str());
        return 1;
    }
    const ProfileContext* context = report->databaseContext;
    const int64_t firstCounter = context ? int64_t(context->layout.firstCounterField) : 0;
    uint32_t dimensionsFilled = 0, counters = 0;
    // Declared outside the loop: a group column whose own filter names no field keeps the field of
    // the column before it, or -1 when there was none.
    int32_t field = -1;
    int index = 0;
    for (CfgNode* column = columns->GetFirstChild(index);
         column && report->columnCount < kReportMaxColumns; column = columns->GetNextChild(index)) {
        if (CfgNode* dbfield = column->FindChild("dbfield")) {
            field = FindDatabaseField(context, dbfield->Value().c_str());
            if (field < 0) continue;
        } else if (CfgNode* filters = column->FindPath("group.filters", false)) {
            CfgNode* own = filters->GetChildByIndex(report->currentQueryItem);
            if (CfgNode* name = own ? own->FindPath("fieldfilters.0.fieldname", false) : nullptr) {
                field = FindDatabaseField(context, name->Value().c_str());
                if (field < 0) continue;
            }
            if (CfgNode* label = own ? own->FindChild("label") : nullptr) {
                free(item.groupLabel);
                item.groupLabel = strdup(label->Value().c_str());
                if (!item.groupLabel) return 1;
            }
        } else {
            continue;
        }
        int32_t position;
        if (report->reportType == RPT_LOG_DETAIL) {
            position = report->columnCount;
        } else if (field >= 0 && field >= firstCounter) {
            // Counters start behind the full set of dimensions even while some are still to come,
            // so a counter listed early does not take a dimension's place.
            position = int32_t(dimensions + counters++);
        } else {
            if (dimensionsFilled >= dimensions) continue;
            position = int32_t(dimensionsFilled++);
        }
        // The loop limits the number of columns, not the position: counters that precede the
        // dimensions in the definition can reach past the array although columnCount is still
        // below the limit.
        if (position >= kReportMaxColumns) continue;
        item.columnFields[position] = field;
        bool visible = true;
        int row = 0;
        column->GetChildValue(visible, "visible", true);
        column->GetChildValue(row, "display_row", 0);
        // These three arrays belong to the report and not to the item, so with several groups the
        // last item to fill a position decides.
        report->columnVisible[position] = visible ? 1 : 0;
        report->columnDisplayRow[position] = row;
        report->columnDisplayMode[position] = DisplayMode(column);
        ++report->columnCount;
    }
    // Detail reports have no required dimensions. For the others a gap would leave -1 in a
    // dimension position, so the definition is rejected.
    if (report->reportType == RPT_LOG_DETAIL || dimensionsFilled == dimensions) return 0;
    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Missing columns in definition %s",
            definition->Name().c_str());
    return 1;
}

// Runs the readers in an order they depend on: the type fixes the number of items, the items hold
// the columns, ReadSort needs the columns and settles the video flag, and SetTimeRange needs that
// flag. A failure returns at once and leaves the slot partly filled; nothing is undone here, the
// caller releases the slot.
int SetUpReport(ReportData* report, CfgNode* definition, CfgNode* cost, CfgNode* statistics,
                CfgNode* roleFilter, CfgNode* adhocFilter) {
    if (!definition) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Missing report definition");
        return 1;
    }
    if (!report) return 1;
    char* dn = nullptr;
    if (LdapGetUserDn(report->userName, &dn) == RC_SUCCESS && dn)
        snprintf(report->userDirectoryName, sizeof(report->userDirectoryName), "%.511s", dn);
    free(dn);

    ReadType(report, definition);
    if (!CreateQueryItems(report, definition)) return 1;
    for (int32_t i = 0; i < report->queryItemCount; ++i) {
        report->currentQueryItem = i;
        if (SetReportColumns(report, definition) != 0) return 1;
    }
    report->currentQueryItem = 0;
    ReadLabel(report, definition);
    ReadRowCounts(report, definition);
    ReadCosts(report, cost);
    if (!definition->FindChild("showChart") &&
        !definition->AddNode("showChart", report->reportType == RPT_ONE_LEVEL_SUMMARY ? "true" : "false"))
        return 1;
    ReadMaxRows(report, statistics);
    ReadSort(report, definition);
    if (AddItemFilters(report, definition, roleFilter, adhocFilter) != 0) return 1;
    SetTimeRange(report);
    if (!report->output || report->output->Init(report) != RC_SUCCESS ||
        report->output->ReportSetup(report, definition) != RC_SUCCESS)
        return 1;
    return 0;
}

CfgNode* BuildFieldReportDefinition(const char* field, const char* databaseType) {
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (!field || !databaseType || !settings) return nullptr;
    CfgNode* base = settings->Find("dbtype_reports.%s.base_report_template", databaseType);
    if (!base) return nullptr;
    // The template is cloned so that the changes below stay out of the shared settings tree.
    CfgNode* definition = base->CloneNodeIntoTree(nullptr, nullptr);
    if (!definition) return nullptr;
    // For the field cs_host the label is "_shared.cs_host_fld", a key that ReadLabel has
    // translated for the user.
    const std::string label = std::string("_shared.") + field + "_fld";
    bool ok = definition->AddNode("label", label.c_str()) && definition->AddNode("sort_field", field);
    CfgNode* columns = ok ? definition->FindChild("columns") : nullptr;
    if (columns && strcmp(field, "cs_host") == 0) {
        // The host report shows the host's categories first: a new first
        // column, then the template's columns renumbered, the first of them
        // reading the host.
        CfgNode* templateColumns = columns->CloneNodeIntoTree(nullptr, nullptr);
        CfgNode* first = new (std::nothrow) CfgNode("0", "");
        ok = templateColumns && first && first->AddNode("dbfield", "categories_text") &&
             first->AddNode("visible", "true");
        if (ok) {
            columns->DeleteChildren();
            ok = columns->AttachNode(first) != nullptr;
            // Once attached, the node belongs to columns; the pointer is cleared so that the
            // DeleteNode after the loop does not free it a second time.
            if (ok) first = nullptr;
        }
        int index = 0, number = 1;
        for (CfgNode* column = ok ? templateColumns->GetFirstChild(index) : nullptr; ok && column;
             column = templateColumns->GetNextChild(index), ++number) {
            // Template columns 0, 1, 2 come back as 1, 2, 3, since 0 is taken by the categories
            // column.
            const std::string name = std::to_string(number);
            CfgNode* copy = column->CloneNodeIntoTree(nullptr, nullptr);
            ok = copy && copy->SetNodeName(name.c_str()) && columns->AttachNode(copy);
            // Reached with a copy that was not attached and so has no owner yet. A failure after
            // this line leaves the copy to the definition, which is deleted as a whole.
            if (!ok) CfgNode::DeleteNode(&copy);
            if (ok && number == 1) ok = copy->AddNode("dbfield", field) != nullptr;
        }
        CfgNode::DeleteNode(&first);
        CfgNode::DeleteNode(&templateColumns);
    } else if (columns) {
        CfgNode* firstColumn = columns->FindChild("0");
        ok = firstColumn && firstColumn->AddNode("dbfield", field);
    } else {
        ok = false;
    }
    if (!ok) CfgNode::DeleteNode(&definition);
    return definition;
}
