// Report set-up from definitions, against the fixture database "alpha":
// report types, column rules, row counts, costs, limits, sort, filters,
// the time range from the stored hours, and the one-field definition.
#include "reports/mg_report_setup.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "logdb/mg_db_fields.h"
#include "reports/mg_detail_report.h"
#include "reports/mg_filter.h"
#include "reports/mg_output.h"
#include "reports/mg_output_pdf.h"
#include "reports/mg_rptrowlist.h"
#include "reports/report_test_support.h"

namespace {

using Definition = std::unique_ptr<CfgNode>;

// Removes a node from its definition and deletes it.
void Drop(CfgNode* node) {
    // The node leaves its parent before it is deleted, so the parent keeps no pointer to freed
    // memory. The pointer the caller passed in is invalid afterwards.
    node->RemoveSelfAsChild();
    CfgNode::DeleteNode(&node);
}

// A definition "def" of `type` (none when null) with a label and one column
// per field name, in order.
Definition MakeDefinition(const char* type, const std::vector<std::string>& fields) {
    Definition def = std::make_unique<CfgNode>("def", "");
    if (type) def->AddNode("type", type);
    def->AddNode("label", "Top hosts");
    // The columns node is created even for an empty field list. A test that needs a definition
    // without it has to drop it.
    CfgNode* columns = def->FindPath("columns", true);
    for (size_t i = 0; i < fields.size(); ++i)
        columns->FindPath((std::to_string(i) + ".dbfield").c_str(), true)->SetNodeValue(fields[i].c_str());
    return def;
}

class ReportSetUp : public ReportServer {
protected:
    // A fresh report over alpha, set up from `def`; the result of SetUpReport.
    int SetUpFrom(CfgNode* def, uint32_t format = RF_HTML, uint32_t action = RA_SCREEN,
              CfgNode* cost = nullptr, CfgNode* statistics = nullptr, CfgNode* role = nullptr,
              CfgNode* adhoc = nullptr) {
        // A test may set up many reports in a loop. The one before is freed first, under its lock,
        // so that the loop does not use up the report slots.
        if (report) {
            LockReportData(report);
            FreeReportData(report);
            UnlockReportData(report);
        }
        // A new report comes back locked, which is why the unlock below has no matching lock call
        // here. It stays in report after the set-up, so that the tests can read its fields.
        report = InitNewReport(alpha->Get(), format, action, RSRC_BROWSER, "u1", "r1", false);
        // -1 means that no report was made, and differs from the 0 and 1 that SetUpReport returns
        // in these tests.
        if (!report) return -1;
        int result = SetUpReport(report, def, cost, statistics, role, adhoc);
        UnlockReportData(report);
        return result;
    }
    int32_t Field(const char* name) { return FindDatabaseField(alpha->Get(), name); }
    int32_t Column(int32_t position, int32_t item = 0) {
        return report->queryItems[item].columnFields[position];
    }

    ReportData* report = nullptr;
    JournalCapture journal;
};

TEST_F(ReportSetUp, TypesLevelsAndColumnPositions) {
    struct Case {
        const char* type;
        std::vector<std::string> fields;
        int result;
        int32_t reportType;
        uint32_t levels;
        std::vector<std::string> positions;  // field of each position, "" none
    };
    // The fixture's value fields: c_ip to search_term.
    const uint32_t valueFields = 7;
    // Summary reports put their dimensions first and the counters after them, each group in the
    // order of the definition: requests, cs_username, sc_bytes, cs_host becomes cs_username,
    // cs_host, requests, sc_bytes. A log_detail report keeps the definition's order and has one
    // level per value field. A summary with fewer dimensions than levels is refused with 1.
    const Case kCases[] = {
        {"1_level_summary", {"cs_host", "requests"}, 0, 1, 1, {"cs_host", "requests"}},
        {"2_level_summary", {"requests", "cs_username", "sc_bytes", "cs_host"}, 0, 2, 2,
         {"cs_username", "cs_host", "requests", "sc_bytes"}},
        {"3_level_summary", {"c_ip", "requests", "cs_username", "cs_host"}, 0, 3, 3,
         {"c_ip", "cs_username", "cs_host", "requests"}},
        {"log_detail", {"cs_host", "requests", "c_ip"}, 0, 6, valueFields,
         {"cs_host", "requests", "c_ip"}},
        {"log_detail", {"requests"}, 0, 6, valueFields, {"requests"}},
        // Unknown fields are skipped; a dimension beyond the levels too.
        {"1_level_summary", {"nope", "cs_host", "c_ip", "requests"}, 0, 1, 1, {"cs_host", "requests"}},
        {"bogus", {"cs_host"}, 0, 1, 1, {"cs_host"}},
        {nullptr, {"cs_host"}, 0, 1, 1, {"cs_host"}},
        {"2_level_summary", {"cs_host", "requests"}, 1, 2, 2, {}},
        {"3_level_summary", {"nope"}, 1, 3, 3, {}},
    };
    for (const Case& c : kCases) {
        Definition def = MakeDefinition(c.type, c.fields);
        const std::string what = std::string(c.type ? c.type : "(none)") + " " + c.fields[0];
        ASSERT_EQ(SetUpFrom(def.get()), c.result) << what;
        EXPECT_EQ(report->reportType, c.reportType) << what;
        EXPECT_EQ(report->levels, c.levels) << what;
        // Type and levels are set even for a refused report, so they are checked before this
        // point. Its columns are not.
        if (c.result != 0) continue;
        EXPECT_EQ(report->columnCount, int32_t(c.positions.size())) << what;
        for (size_t p = 0; p < c.positions.size(); ++p)
            EXPECT_EQ(Column(int32_t(p)), Field(c.positions[p].c_str())) << what << " position " << p;
    }
    // The two are "bogus" and the definition without a type. Both still succeed, as one-level
    // summaries.
    EXPECT_EQ(journal.Count("Missing report type in definition def"), 2);
    EXPECT_EQ(journal.Count("Missing columns in definition def"), 2);

    // An absent columns node is refused with the same message as too few usable columns, so the
    // count goes from 2 to 3. The null definition after it reuses the slot that this call left in
    // report.
    Definition noColumns = MakeDefinition("log_detail", {});
    Drop(noColumns->FindChild("columns"));
    EXPECT_EQ(SetUpFrom(noColumns.get()), 1);
    EXPECT_EQ(journal.Count("Missing columns in definition def"), 3);
    EXPECT_EQ(SetUpReport(report, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(journal.Count("Missing report definition"), 1);
}

TEST_F(ReportSetUp, ColumnKeysAndTheColumnLimit) {
    Definition def = MakeDefinition("1_level_summary", {"cs_host", "requests", "sc_bytes", "total_bytes"});
    CfgNode* columns = def->FindChild("columns");
    columns->FindPath("0.visible", true)->SetNodeValue("false");
    columns->FindPath("1.display_row", true)->SetNodeValue("2");
    columns->FindPath("1.display", true)->SetNodeValue("both");
    columns->FindPath("2.display", true)->SetNodeValue("displayed");
    // The value has to match as a whole: "displayedx" starts with a known word but gives RCD_NONE,
    // the same as a column with no display key.
    columns->FindPath("3.display", true)->SetNodeValue("displayedx");
    ASSERT_EQ(SetUpFrom(def.get()), 0);
    EXPECT_EQ(report->columnVisible[0], 0);
    EXPECT_EQ(report->columnVisible[1], 1);
    EXPECT_EQ(report->columnDisplayRow[1], 2);
    EXPECT_EQ(report->columnDisplayMode[0], RCD_NONE);
    EXPECT_EQ(report->columnDisplayMode[1], RCD_BOTH);
    EXPECT_EQ(report->columnDisplayMode[2], RCD_DISPLAYED);
    EXPECT_EQ(report->columnDisplayMode[3], RCD_NONE);

    // A definition that is too wide is cut, not refused. Repeated fields are not merged, so the
    // same name 40 times is enough to reach the limit.
    Definition wide = MakeDefinition("log_detail", std::vector<std::string>(40, "cs_host"));
    ASSERT_EQ(SetUpFrom(wide.get()), 0);
    EXPECT_EQ(report->columnCount, kReportMaxColumns);
}

// PDF reports need the PDF subsystem's writer; the row counts only need a
// writer whose set-up succeeds.
cOutput* MakeSetUpOnlyWriter() { return new cCacheOutput(); }

TEST_F(ReportSetUp, RowCountsAndThePdfCap) {
    // The factory is shared by the whole program. It is set before the first PDF case and cleared
    // after the loop, so that later tests do not get this writer.
    Output_SetPdfWriterFactory(&MakeSetUpOnlyWriter);
    struct Case {
        uint32_t format;
        const char* first;  // null: not given
        int32_t shown, computed;
    };
    // Limits of 0 and below come from web API requests as they are: 0
    // shows nothing, a negative limit everything (the PDF cap still holds).
    const Case kCases[] = {{RF_HTML, "100", 100, 100}, {RF_PDF, "100", 25, 100}, {RF_PDF, "-1", 25, -1},
                           {RF_PDF, "25", 25, 25},     {RF_PDF, "7", 7, 7},       {RF_CSV, nullptr, 10, 10},
                           {RF_CSV, "0", 0, 0},        {RF_PDF, "0", 0, 0},       {RF_CSV, "-7", -7, -7},
                           {RF_PDF, "-2147483648", 25, INT32_MIN}};
    for (const Case& c : kCases) {
        Definition def = MakeDefinition("1_level_summary", {"cs_host", "requests"});
        if (c.first) def->AddNode("first_level_rows", c.first);
        def->AddNode("third_level_rows", "3");
        ASSERT_EQ(SetUpFrom(def.get(), c.format), 0);
        EXPECT_EQ(report->firstLevelRowsShown, c.shown) << c.format << " " << (c.first ? c.first : "-");
        EXPECT_EQ(report->firstLevelRows, c.computed);
        // second_level_rows is absent from the definition and takes the default of 10, while the
        // third level has its own value.
        EXPECT_EQ(report->secondLevelRows, 10);
        EXPECT_EQ(report->thirdLevelRows, 3);
    }
    Output_SetPdfWriterFactory(nullptr);
    // A detail report's row buffer is never sized from a limit below 1.
    for (int32_t first : {0, -1, -7, INT32_MIN}) EXPECT_EQ(DetailRowLimit(first), kDetailRowLimit) << first;
    // A usable limit gets one row on top, so 1 becomes 2.
    EXPECT_EQ(DetailRowLimit(1), 2);
}

TEST_F(ReportSetUp, CostsAndTheActionsMaximumRows) {
    Definition def = MakeDefinition("1_level_summary", {"cs_host", "requests"});
    ASSERT_EQ(SetUpFrom(def.get()), 0);
    // Without a cost node the defaults are 20 per 1048576 bytes and 20 per 3600 seconds.
    EXPECT_DOUBLE_EQ(report->costPerByte, 20.0 / 1048576);
    EXPECT_DOUBLE_EQ(report->costPerSecond, 20.0 / 3600);
    EXPECT_EQ(report->maxRows, 0);

    CfgNode cost("cost", "");
    cost.AddNode("cost_bytes", "40");
    cost.AddNode("cost_time", "7200");
    CfgNode statistics("miscellaneous", "");
    statistics.AddNode("max_rows_email", "500");
    struct Case {
        uint32_t action;
        CfgNode* statistics;
        int32_t maxRows;
    };
    // The cap depends on the action. A screen report has 0, an e-mail report takes max_rows_email,
    // and an action whose key or whole node is absent gets 25000. The costs are scaled in the same
    // way as the defaults: 7200 per hour is 7200 / 3600 = 2.0 per second.
    const Case kCases[] = {{RA_SCREEN, &statistics, 0},  {RA_EMAIL, &statistics, 500},
                           {RA_EMAIL, nullptr, 25000},   {RA_DOWNLOAD, &statistics, 25000},
                           {RA_ARCHIVE, &statistics, 25000}};
    for (const Case& c : kCases) {
        ASSERT_EQ(SetUpFrom(def.get(), RF_HTML, c.action, &cost, c.statistics), 0);
        EXPECT_EQ(report->maxRows, c.maxRows) << c.action;
        EXPECT_DOUBLE_EQ(report->costPerByte, 40.0 / 1048576);
        EXPECT_DOUBLE_EQ(report->costPerSecond, 2.0);
    }
}

TEST_F(ReportSetUp, LabelSortVideoAndChartFlag) {
    struct Case {
        const char* sortField;
        const char* direction;
        const char* video;
        const char* expectSort;  // field name, null for -1
        int32_t ascending;
        uint8_t videoReport;
    };
    // Without a sort field the report sorts by its first column, and an unknown name gives -1
    // instead of that fallback. A missing direction means ascending, while "down" counts as
    // descending. For the video flag "maybe" has the same effect as "false".
    const Case kCases[] = {
        {nullptr, nullptr, nullptr, "cs_host", 1, 0},  {"sc_bytes", "Descending", "true", "sc_bytes", 0, 1},
        {"nope", "down", "false", nullptr, 0, 0},      {nullptr, "ascending", "maybe", "cs_host", 1, 0},
    };
    for (const Case& c : kCases) {
        Definition def = MakeDefinition("2_level_summary", {"cs_host", "cs_username", "requests"});
        if (c.sortField) def->AddNode("sort_field", c.sortField);
        if (c.direction) def->AddNode("sort_direction", c.direction);
        if (c.video) def->AddNode("video_report", c.video);
        ASSERT_EQ(SetUpFrom(def.get()), 0);
        EXPECT_EQ(report->sortColumn, c.expectSort ? Field(c.expectSort) : -1);
        EXPECT_EQ(report->sortDirection, c.ascending);
        EXPECT_EQ(report->videoReport, c.videoReport) << (c.video ? c.video : "-");
        EXPECT_STREQ(report->reportLabel, "Top hosts");
        // Set-up writes into the definition it is given: a missing showChart node is added there,
        // "false" for these two-level reports and "true" for the single-column report below.
        EXPECT_EQ(def->FindChild("showChart")->Value(), "false");
    }
    Definition one = MakeDefinition("1_level_summary", {"cs_host"});
    Drop(one->FindChild("label"));
    ASSERT_EQ(SetUpFrom(one.get()), 0);
    EXPECT_STREQ(report->reportLabel, "Unknown");
    // Counted before the next set-up, because the same definition still has no label then and is
    // used again.
    EXPECT_EQ(journal.Count("Missing report name in definition def"), 1);
    EXPECT_EQ(one->FindChild("showChart")->Value(), "true");
    // A value that is already in the definition wins over the computed one, so a second set-up
    // with the same definition does not turn the chart back on.
    one->FindChild("showChart")->SetNodeValue("false");
    ASSERT_EQ(SetUpFrom(one.get()), 0);
    EXPECT_EQ(one->FindChild("showChart")->Value(), "false");  // kept
}

TEST_F(ReportSetUp, GroupReportsMakeOneQueryItemPerGroup) {
    Definition def = MakeDefinition("1_level_group", {});
    CfgNode* columns = def->FindChild("columns");
    // Column 0 is a group with two filters, a and b, and each becomes a query item of its own.
    // Only a has a label, so the second item's label pointer stays null.
    columns->FindPath("0.group.label", true)->SetNodeValue("Groups");
    columns->FindPath("0.group.filters.a.fieldfilters.0.fieldname", true)->SetNodeValue("cs_host");
    columns->FindPath("0.group.filters.a.label", true)->SetNodeValue("Hosts A");
    columns->FindPath("0.group.filters.b.fieldfilters.0.fieldname", true)->SetNodeValue("c_ip");
    columns->FindPath("1.dbfield", true)->SetNodeValue("requests");
    CfgNode role("filter", "");
    role.AddNode("start", "100");
    ASSERT_EQ(SetUpFrom(def.get(), RF_HTML, RA_SCREEN, nullptr, nullptr, &role), 0);
    EXPECT_EQ(report->reportType, RPT_ONE_LEVEL_GROUP);
    // The group counts as a level of its own, so a one-level group report has two.
    EXPECT_EQ(report->levels, 2u);
    ASSERT_EQ(report->queryItemCount, 2);
    EXPECT_STREQ(report->groupLabel, "Groups");
    EXPECT_STREQ(report->queryItems[0].groupLabel, "Hosts A");
    EXPECT_EQ(report->queryItems[1].groupLabel, nullptr);
    // Position 0 of an item is the field that its group's first field filter names, so it differs
    // between the items. The requests column behind it is common to both.
    EXPECT_EQ(Column(0, 0), Field("cs_host"));
    EXPECT_EQ(Column(0, 1), Field("c_ip"));
    EXPECT_EQ(Column(1, 1), Field("requests"));
    // Each item has its own filter tree. The role's filter must be in every one of them, or a
    // group would show rows that the role excludes, and beside it stands the item's own group
    // filter.
    for (int32_t i = 0; i < 2; ++i) {
        CfgNode* root = report->queryItems[i].filterRoot;
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->Name(), kFilterRootName);
        EXPECT_NE(root->FindPath("role.filter", false), nullptr);
        CfgNode* group = root->FindChild("group");
        ASSERT_NE(group, nullptr);
        EXPECT_NE(group->FindChild(i == 0 ? "a" : "b"), nullptr) << i;
    }

    // Only the label is removed and the filters stay, so the refusal comes from the missing label
    // alone.
    Drop(columns->FindPath("0.group.label", false));
    EXPECT_EQ(SetUpFrom(def.get()), 1);  // a group report needs its label node
}

TEST_F(ReportSetUp, TwoLevelGroupTakesTheGroupAsSecondColumn) {
    Definition def = MakeDefinition("2_level_group", {"cs_username"});
    CfgNode* columns = def->FindChild("columns");
    // The group sits in column 1 here, after the dimension cs_username. Its filter field cs_host
    // takes position 1 and requests moves to position 2. One filter gives one query item, and the
    // group raises the levels from 2 to 3.
    columns->FindPath("1.group.label", true)->SetNodeValue("Groups");
    columns->FindPath("1.group.filters.a.fieldfilters.0.fieldname", true)->SetNodeValue("cs_host");
    columns->FindPath("2.dbfield", true)->SetNodeValue("requests");
    ASSERT_EQ(SetUpFrom(def.get()), 0);
    EXPECT_EQ(report->levels, 3u);
    ASSERT_EQ(report->queryItemCount, 1);
    EXPECT_EQ(Column(0), Field("cs_username"));
    EXPECT_EQ(Column(1), Field("cs_host"));
    EXPECT_EQ(Column(2), Field("requests"));
}

TEST_F(ReportSetUp, FiltersOfEverySourceAndTheScheduleFilterText) {
    Definition def = MakeDefinition("1_level_summary", {"cs_host", "requests"});
    def->FindPath("filter.fieldfilters.0.fieldname", true)->SetNodeValue("cs_host");
    CfgNode role("filter", "");
    role.FindPath("fieldfilters.0.fieldname", true)->SetNodeValue("c_ip");
    CfgNode adhoc("adhoc", "");
    adhoc.AddNode("scheduleFilterString", "where host is x");
    ASSERT_EQ(SetUpFrom(def.get(), RF_HTML, RA_SCREEN, nullptr, nullptr, &role, &adhoc), 0);
    CfgNode* root = report->queryItems[0].filterRoot;
    ASSERT_NE(root, nullptr);
    // The filters of the role, the report and the request hang under separate nodes, so none
    // overwrites another. The node passed in keeps its own name below that, which gives
    // "role.filter" and, for a node named adhoc, "adhoc.adhoc".
    EXPECT_EQ(root->FindPath("role.filter.fieldfilters.0.fieldname", false)->Value(), "c_ip");
    EXPECT_EQ(root->FindPath("report.filter.fieldfilters.0.fieldname", false)->Value(), "cs_host");
    EXPECT_NE(root->FindPath("adhoc.adhoc", false), nullptr);
    // The schedule's filter text is copied into the definition, not into the filter tree.
    EXPECT_EQ(def->FindChild("scheduleFilterString")->Value(), "where host is x");
}

// A role filter that cannot restrict records (a field without a value
// list, or no field of the database) refuses the report: shown, it would
// hold every row the role was meant not to see.
TEST_F(ReportSetUp, ARoleFilterThatCannotHoldRefusesTheReport) {
    Definition def = MakeDefinition("1_level_summary", {"cs_host", "requests"});
    // cs_uri_path and requests are fields of the database that cannot be filtered by value, and
    // nosuch is no field at all. All three end in a refusal, not in a report with the filter left
    // out.
    const struct {
        const char* field;
        int result;
    } kCases[] = {{"cs_uri_path", 1}, {"requests", 1}, {"nosuch", 1}, {"cs_host", 0}, {"day_of_week", 0}};
    for (const auto& c : kCases) {
        CfgNode role("filter", "");
        role.FindPath("fieldfilters.0.fieldname", true)->SetNodeValue(c.field);
        role.FindPath("fieldfilters.0.values.0", true)->SetNodeValue("1");
        EXPECT_EQ(SetUpFrom(def.get(), RF_HTML, RA_SCREEN, nullptr, nullptr, &role), c.result) << c.field;
    }
    EXPECT_TRUE(journal.Has("Role filter on field cs_uri_path cannot restrict records; report refused"));
}

TEST_F(ReportSetUp, TimeRangeFromTheStoredHours) {
    ProfileContext* context = alpha->Get();
    struct Case {
        std::vector<int64_t> main, video;
        bool videoReport;
        int64_t start, end;  // -1: now
    };
    const int64_t h = 3600;
    // An ordinary report spans both lists, from the earlier start to the later end: 10 to 20 and 5
    // to 15 hours give 5 to 20. A video report takes the video hours alone and falls back to the
    // main hours when there are none. With both lists empty the range runs from 0 to now.
    const Case kCases[] = {
        {{10 * h, 20 * h}, {5 * h, 15 * h}, false, 5 * h, 20 * h},
        {{10 * h, 20 * h}, {5 * h, 15 * h}, true, 5 * h, 15 * h},
        {{}, {5 * h, 15 * h}, false, 5 * h, 15 * h},
        {{10 * h, 20 * h}, {}, true, 10 * h, 20 * h},
        {{}, {}, false, 0, -1},
    };
    // The fixture's own hours are swapped out here and swapped back at the end, so that the
    // context leaves the test as it came.
    std::vector<int64_t> mainHours, videoHours;
    {
        ScopedMutexLock lock(context->ltcProfileModify);
        mainHours.swap(context->mainHours);
        videoHours.swap(context->videoHours);
    }
    for (const Case& c : kCases) {
        {
            // The inner block releases the lock before SetUpFrom runs, so the set-up does not work
            // on the context while this thread still holds its mutex.
            ScopedMutexLock lock(context->ltcProfileModify);
            context->mainHours = c.main;
            context->videoHours = c.video;
        }
        Definition def = MakeDefinition("1_level_summary", {"cs_host"});
        def->AddNode("video_report", c.videoReport ? "true" : "false");
        ASSERT_EQ(SetUpFrom(def.get()), 0);
        EXPECT_EQ(report->startTime, c.start);
        EXPECT_EQ(report->endTime, c.end < 0 ? Clock() : c.end);
    }
    ScopedMutexLock lock(context->ltcProfileModify);
    context->mainHours.swap(mainHours);
    context->videoHours.swap(videoHours);
}

TEST_F(ReportSetUp, DirectoryUsersGetTheirDistinguishedName) {
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        // The key u1 has to be the user name that SetUpFrom gives to InitNewReport, since the
        // distinguished name is found by it.
        CfgTree::sm_settingsTree->FindPath("ldap_users.u1.dn", true)->SetNodeValue("cn=u1,dc=corp");
    }
    Definition def = MakeDefinition("1_level_summary", {"cs_host"});
    ASSERT_EQ(SetUpFrom(def.get()), 0);
    EXPECT_STREQ(report->userDirectoryName, "cn=u1,dc=corp");
}

TEST_F(ReportSetUp, OneFieldDefinitionFromTheTemplate) {
    EXPECT_EQ(BuildFieldReportDefinition("cs_username", "proxy"), nullptr);  // no template yet
    {
        ScopedTreeLock lock(CfgTree::sm_settingsTree);
        // Templates are kept per database type. "proxy" gets a full one with two columns, "bare"
        // only a type, so that the missing columns can be tested.
        CfgNode* base = CfgTree::sm_settingsTree->FindPath("dbtype_reports.proxy.base_report_template", true);
        base->FindPath("type", true)->SetNodeValue("1_level_summary");
        base->FindPath("columns.0.dbfield", true)->SetNodeValue("placeholder");
        base->FindPath("columns.0.visible", true)->SetNodeValue("true");
        base->FindPath("columns.1.dbfield", true)->SetNodeValue("requests");
        CfgTree::sm_settingsTree->FindPath("dbtype_reports.bare.base_report_template.type", true)
            ->SetNodeValue("1_level_summary");
    }
    ScopedTreeLock lock(CfgTree::sm_settingsTree);
    Definition user(BuildFieldReportDefinition("cs_username", "proxy"));
    ASSERT_NE(user, nullptr);
    // The result has no parent: it is a detached tree that the caller owns and may delete without
    // touching the settings.
    EXPECT_EQ(user->GetParent(), nullptr);
    // The label is a text key made from the field name, "_shared." + name + "_fld". The name also
    // becomes the sort field and replaces the template's placeholder in column 0.
    EXPECT_EQ(user->FindChild("label")->Value(), "_shared.cs_username_fld");
    EXPECT_EQ(user->FindChild("sort_field")->Value(), "cs_username");
    EXPECT_EQ(user->FindPath("columns.0.dbfield", false)->Value(), "cs_username");
    EXPECT_EQ(user->FindPath("columns.1.dbfield", false)->Value(), "requests");

    Definition host(BuildFieldReportDefinition("cs_host", "proxy"));
    ASSERT_NE(host, nullptr);
    CfgNode* columns = host->FindChild("columns");
    // A host report gets one column more than the template: categories_text goes in front and the
    // others move up by one. The loop below reads the children in their stored order, so it checks
    // both the new numbers and the sequence.
    ASSERT_EQ(columns->GetChildCount(), 3);
    int index = 0;
    std::vector<std::string> order;
    for (CfgNode* c = columns->GetFirstChild(index); c; c = columns->GetNextChild(index))
        order.push_back(c->Name() + "=" + c->FindChild("dbfield")->Value());
    EXPECT_EQ(order, (std::vector<std::string>{"0=categories_text", "1=cs_host", "2=requests"}));
    // The added column is visible like the template's column 0, and the host column keeps that
    // setting at its new number.
    EXPECT_EQ(host->FindPath("columns.0.visible", false)->Value(), "true");
    EXPECT_EQ(host->FindPath("columns.1.visible", false)->Value(), "true");

    // A template without columns gives null, not a half-filled definition, both for the host with
    // its extra column and for an ordinary field.
    EXPECT_EQ(BuildFieldReportDefinition("cs_host", "bare"), nullptr);  // no columns
    EXPECT_EQ(BuildFieldReportDefinition("cs_username", "bare"), nullptr);
}

}  // namespace
