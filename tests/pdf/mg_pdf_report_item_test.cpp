// The report item builder over a report slot: table columns from the field
// definitions, the chart settings of a definition (kinds by name, charted
// columns a user may have edited), the calculated-by subtitle, the charted
// total by the charted counter's place, cell texts, and the line above a
// totals row.
#include "pdf/mg_pdf_report_item.h"

#include <gtest/gtest.h>

#include <string>

#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"
#include "pdf/mg_pdf_table.h"
#include "pdf/pdf_output_test_support.h"
#include "reports/mg_rptrowlist.h"

namespace {

// A report item over its own page frame; the writer only provides the
// column formatters.
class ReportItemTest : public PdfReportTest {
protected:
    // Sets the report up and runs configureGraphs with `definition`.
    int Configure(CfgNode* definition) {
        output_ = std::make_unique<cCacheOutput>();
        report_->output = output_.get();
        EXPECT_EQ(output_->SetupColumnFormatters(report_.get()), 0);
        frame_ = std::make_unique<PDFBuilder>(data_.file("item.pdf").c_str(), "ann", 0);
        EXPECT_NE(frame_->getDocument(), nullptr);
        item_ = std::make_unique<PDFReportItemBuilder>(report_.get(), frame_.get());
        if (report_->grandTotals) item_->addCounterTotals(report_->grandTotals, kTestCounters);
        item_->setTableWidth(500);
        return item_->configureGraphs(definition);
    }
    void TearDown() override {
        item_.reset();
        frame_.reset();
        report_->output = nullptr;
        PdfReportTest::TearDown();
    }
    // The subtitle the frame got, as its header draws it.
    std::string Subtitle() {
        EXPECT_EQ(frame_->buildHeader(), PDF_OK);
        OutputStream* content = frame_->getFirstPageHeader()->getContent();
        return std::string(reinterpret_cast<const char*>(content->getBuffer()), content->getLength());
    }

    std::unique_ptr<cCacheOutput> output_;
    std::unique_ptr<PDFBuilder> frame_;
    std::unique_ptr<PDFReportItemBuilder> item_;
};

TEST_F(ReportItemTest, ColumnsTakeLabelWidthAndAlignmentFromTheFieldDefinitions) {
    Columns(RPT_ONE_LEVEL_GROUP, {kFieldHost, kFieldRequests, kFieldUser});
    report_->groupLabel = const_cast<char*>("groups.sites");
    report_->columnVisible[2] = 0;  // hidden: no table column, the rest keep their place
    ASSERT_EQ(Configure(nullptr), PDF_OK);
    report_->groupLabel = nullptr;
    const auto& columns = item_->table()->getColumns();
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_STREQ(columns[0]->m_pszName, "Sites");  // a group report's first column is the group
    EXPECT_STREQ(columns[1]->m_pszName, "Requests");
    EXPECT_EQ(columns[1]->m_nAlignment, 1);
    EXPECT_EQ(columns[0]->m_nAlignment, 0);
}

// Kinds by the names the definitions and the browser store, and charted
// columns from a definition a user may edit: anything outside the report's
// columns falls back to the first counter column.
TEST_F(ReportItemTest, GraphTypeAndColumnsFromTheDefinition) {
    struct Case {
        const char* type;
        const char* column;
        ChartKind kind;
        bool pie;
        int charted;
    };
    const Case kCases[] = {
        {"Stackcolumn", "2", CK_STACKED_COLUMN, false, 2}, {"Stackbar", "2", CK_STACKED_BAR, false, 2},
        {"stackedbar", "1", CK_STACKED_BAR, false, 1},     {"stackedcolumn", "1", CK_STACKED_COLUMN, false, 1},
        {"PIE", "-3", CK_PIE, true, 1},                    {"", "9", CK_PIE, true, 1},
        {"Column", "3", CK_COLUMN, false, 1},              {"bar", "x", CK_BAR, false, 1},
    };
    for (const Case& c : kCases) {
        Columns(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests, kFieldBytes});
        ASSERT_EQ(Configure(Definition({{"graphs.graph_type", c.type}, {"graphs.graph_columns.0", c.column}})),
                  PDF_OK);
        EXPECT_EQ(item_->chartKind(), c.kind) << c.type;
        EXPECT_EQ(item_->isPie(), c.pie) << c.type;
        EXPECT_EQ(item_->chartedColumn(), c.charted) << c.type << " " << c.column;
    }
}

TEST_F(ReportItemTest, ChartedColumnSubtitleAndReportsWithoutAChart) {
    // A one-level group report charts the text after the group label.
    Columns(RPT_ONE_LEVEL_GROUP, {kFieldHost, kFieldRequests});
    ASSERT_EQ(Configure(Definition({{"graphs.graph_columns.0", "1"}})), PDF_OK);
    EXPECT_EQ(item_->chartedColumn(), 2);
    EXPECT_NE(Subtitle().find("Calculated by Requests"), std::string::npos);

    // The sort field's column is charted when it is a counter.
    Columns(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests, kFieldBytes});
    report_->sortColumn = kFieldBytes;
    ASSERT_EQ(Configure(nullptr), PDF_OK);
    EXPECT_EQ(item_->chartedColumn(), 2);

    // No counter column, or a log detail report: no chart and no subtitle.
    for (int32_t type : {int32_t(RPT_ONE_LEVEL_SUMMARY), int32_t(RPT_LOG_DETAIL)}) {
        Columns(type, type == RPT_LOG_DETAIL ? std::vector<int32_t>{kFieldHost, kFieldRequests}
                                             : std::vector<int32_t>{kFieldHost, kFieldUser});
        ASSERT_EQ(Configure(nullptr), PDF_OK);
        EXPECT_EQ(item_->chartedColumn(), -1) << type;
        EXPECT_EQ(Subtitle().find("Calculated by"), std::string::npos) << type;
        EXPECT_EQ(item_->buildChart("", kReportItemChartLimit), PDF_OK);
        EXPECT_EQ(item_->chart(), nullptr);
    }
}

// The charted total is the database total of the charted counter, found by
// its place among the counters whichever counters the report shows; a
// calculated counter needs the seven totals it is made from.
TEST_F(ReportItemTest, ChartedTotalFollowsTheChartedCounter) {
    struct Case {
        std::vector<int32_t> fields;
        uint64_t total;
    };
    const Case kCases[] = {
        {{kFieldHost, kFieldRequests, kFieldBytes}, 40},
        {{kFieldHost, kFieldBytes}, 5000},  // bytes alone is still the second counter
        {{kFieldHost, kFieldTotal}, 0},     // two totals are too few for a calculated one
    };
    Totals(40, 5000);
    for (const Case& c : kCases) {
        Columns(RPT_ONE_LEVEL_SUMMARY, c.fields);
        ASSERT_EQ(Configure(Definition({{"graphs.graph_columns.0", "1"}})), PDF_OK);
        EXPECT_EQ(item_->chartedTotal(), c.total) << c.fields.size() << " " << c.fields.back();
    }
}

TEST_F(ReportItemTest, AChartOfTenRowsGetsTheOthersSliceOfTheTotal) {
    Columns(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests}, 10);
    Totals(1000, 0);
    ASSERT_EQ(Configure(nullptr), PDF_OK);
    ASSERT_EQ(item_->buildChart("", kReportItemChartLimit), PDF_OK);
    for (int i = 0; i < 10; ++i) {
        const std::string host = "h" + std::to_string(i);
        const char* texts[] = {host.c_str(), "50"};
        ASSERT_EQ(item_->addChartRow(0, 2, texts), PDF_OK);
    }
    EXPECT_EQ(item_->chartedRows(), 10);
    const ChartEntries& entries = item_->chart()->getEntries();
    ASSERT_EQ(entries.size(), 11u);
    EXPECT_EQ(entries[10]->label, "Others");
    EXPECT_DOUBLE_EQ(item_->chart()->getLevels()[0]->values[10], 500);
    EXPECT_EQ(item_->completeChart(), PDF_OK);  // already done: nothing more
    EXPECT_EQ(entries.size(), 11u);
}

TEST_F(ReportItemTest, CellTextsAndTheLineAboveTotals) {
    Columns(RPT_ONE_LEVEL_SUMMARY, {kFieldHost, kFieldRequests});
    ASSERT_EQ(Configure(nullptr), PDF_OK);
    EXPECT_EQ(item_->formatCellValue("-", 0, true), "No host");
    EXPECT_EQ(item_->formatCellValue("", 0, true), "");
    EXPECT_EQ(item_->formatCellValue(nullptr, 1, true), "");
    EXPECT_EQ(item_->formatCellValue("1234567", 1, true), "1,234,567");

    PDFTable* table = item_->table();
    table->setHeight(300);
    ASSERT_EQ(table->flushRows(), PDF_OK);
    const char* row[] = {"a.example", "12"};
    ASSERT_EQ(item_->writeTableRow(output_.get(), 2, row, 0, 1), PDF_OK);
    EXPECT_FALSE(item_->continued());
    auto content = [&] {
        OutputStream* stream = table->getContent();
        return std::string(reinterpret_cast<const char*>(stream->getBuffer()), stream->getLength());
    };
    EXPECT_EQ(content().find("0.200 0.200 0.200 RG"), std::string::npos);
    const char* totals[] = {"Totals", "12"};
    ASSERT_EQ(item_->writeTableRow(output_.get(), 2, totals, 0, 0), PDF_OK);
    EXPECT_NE(content().find("0.200 0.200 0.200 RG"), std::string::npos);
    EXPECT_NE(content().find("0.100 w"), std::string::npos);

    // A row that does not fit is handed back for the next page.
    int result = PDF_OK;
    for (int i = 0; i < 100 && result == PDF_OK; ++i) result = item_->writeTableRow(output_.get(), 2, row, 0, 1);
    EXPECT_EQ(result, PDF_NO_ROOM);
}

}  // namespace
