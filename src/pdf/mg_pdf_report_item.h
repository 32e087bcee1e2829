// The report item builder: turns one finished report (a ReportData of the
// report engine) into a PDF table, one table row per report row with its
// cells formatted by the report output's column formatters, and optionally
// a chart fed with one entry per charted row (closed by an "others" slice
// for a pie). It also sets its page frame's subtitle to the calculated-by
// text of the charted counter.
//
// Calling order: constructor; addCounterTotals (when the report has
// totals); setTableWidth; configureGraphs; the page frame's header, footer
// and body layout; buildChart (when a chart is shown); per report row
// addChartRow (while charting) and writeTableRow; completeChart; the totals
// row through writeTableRow; PDFBuilder::finishItem; destructor.
//
// One builder serves one report on the task that builds its document; it
// takes the settings-tree lock only while it reads the field definitions.
// Results are 0 or a PDFResult: -201 out of memory, -206 a row that does
// not fit the page (the caller breaks the page and writes it again), -212
// a full chart; configureGraphs gives 1 when memory runs out while it
// reads the graph columns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdf/mg_pdf_chart_data.h"
#include "pdf/mg_pdf_report_item_feed.h"
#include "reports/mg_output.h"
#include "reports/mg_replace_tokens.h"

class CfgNode;
class PDFBuilder;
class PDFChartLayout;
class PDFTable;
struct ReportData;

// Height of the table before its page places it.
constexpr uint64_t kReportItemTableHeight = 100;
// Row count the report engine passes as the chart's level limit.
constexpr int kReportItemChartLimit = 50000;
// Grey of the line above a totals row: the report's totals, and its groups'.
constexpr double kReportItemTotalsLineGrey = 0.2;
constexpr double kReportItemGroupTotalsLineGrey = 0.7;
constexpr double kReportItemTotalsLineWidth = 0.1;

// Language keys of the item's texts.
inline constexpr char kPdfCalculatedByKey[] = "server.pdf.pdf_calculated_by";
inline constexpr char kPdfNoDataKey[] = "server.pdf.pdf_no_data";
inline constexpr char kPdfOthersKey[] = "server.pdf.pdf_others";
inline constexpr char kPdfTruncSuffixKey[] = "server.pdf.pdf_trunc_suffix";
inline constexpr char kPdfTotalsKey[] = "server.pdf.pdf_totals";
inline constexpr char kPdfTimeZoneInfoKey[] = "_shared.timeZoneInfoLbl";

// What a chart's value-axis labels are formatted with: the charted
// column's value formatter and its report.
struct ReportItemValueFormat {
    OutputFormatFn format = nullptr;
    ReportData* report = nullptr;
};

class PDFReportItemBuilder {
public:
    // `report` and `frame` must outlive the builder; nothing is allocated.
    PDFReportItemBuilder(ReportData* report, PDFBuilder* frame);
    virtual ~PDFReportItemBuilder();
    PDFReportItemBuilder(const PDFReportItemBuilder&) = delete;
    PDFReportItemBuilder& operator=(const PDFReportItemBuilder&) = delete;

    // Appends `count` counter totals, in the database's counter order.
    void addCounterTotals(const uint64_t* totals, int count);
    // Makes the table and its columns, reads the definition's "graphs"
    // (type and columns; `definition` may be null) and settles the charted
    // columns.
    int configureGraphs(CfgNode* definition);
    // Chart kind and pie flag from a `graph_type` text in any case.
    void setGraphType(const std::string& text);
    // Makes the chart on the first call and adds its level(s). `title` is
    // not drawn; `limit` is the level's provisional total.
    int buildChart(const char* title, int limit);
    // Charts one report row; finishes the chart once the row limit is
    // reached. 0 without a charted column.
    int addChartRow(int level, int count, const char* const* texts);
    // Closes the chart once (totals, the others slice of a pie, layout).
    int finishChart();
    int completeChart() { return finishChart(); }
    // One table row of `count` texts; `kind` 1 a data row, 0 a totals row.
    int writeTableRow(cOutput* output, int count, const char* const* texts, int level, int kind);
    // A cell's text: "" for none, the no-data text for "-", else the
    // column's value (or totals) formatter's text.
    std::string formatCellValue(const char* text, int column, bool valueFormatter);

    PDFChartLayout* chart() const { return m_pFeed ? m_pFeed->chart() : nullptr; }
    PDFTable* table() const { return m_pTable; }
    ReportData* report() const { return m_pReport; }
    int rowLimit() const { return m_nRowLimit; }
    void setRowLimit(int limit) { m_nRowLimit = limit; }
    int levelCount() const { return m_nLevelCount; }
    int chartedRows() const { return m_pFeed ? m_pFeed->chartedRows() : 0; }
    int chartedColumn() const { return m_nChartedColumn; }
    int secondChartedColumn() const { return m_nSecondChartedColumn; }
    ChartKind chartKind() const { return m_nChartKind; }
    bool isPie() const { return m_bPie; }
    uint64_t chartedTotal() const { return m_nChartedTotal; }
    uint64_t tableWidth() const { return m_nTableWidth; }
    void setTableWidth(uint64_t width) { m_nTableWidth = width; }
    void setContinued(bool continued) { m_bContinued = continued; }
    bool continued() const { return m_bContinued; }
    const std::vector<int>& graphColumns() const { return m_vGraphColumns; }

protected:
    int processColumnHeaders();
    int setGraphColumn();

private:
    // The database field of report column `column`, or -1.
    int32_t fieldOf(int column) const;
    std::string fieldName(int32_t field) const;
    // The translated "dbfields.<field>.label", empty when there is none.
    std::string fieldLabel(int32_t field) const;
    // The user's text of a language key; without one `missing`, or the key
    // itself when that is null.
    std::string userText(const char* key, const char* missing = nullptr) const;
    bool isCounterColumn(int column) const;
    int columnCount() const;
    void computeChartedTotal(int32_t chartedField);

    ReportData* m_pReport;
    PDFBuilder* m_pFrame;
    std::unique_ptr<ReportItemFeed> m_pFeed;  // the chart, once built
    PDFTable* m_pTable = nullptr;             // owned
    uint64_t m_nTableWidth = 0;
    ChartKind m_nChartKind = CK_PIE;
    bool m_bShowCategoryLabels = true;
    int m_nRowLimit = 0;
    int m_nLevelCount = 1;
    int m_nDefaultGraphColumn = -1;
    bool m_bContinued = true;
    std::vector<int> m_vGraphColumns;
    std::string m_sCategoryTitle;
    std::string m_sValueTitle;
    OutputFormatFn m_pValueFormatter = nullptr;
    int m_nChartedColumn = -1;
    int m_nSecondChartedColumn = -1;
    std::vector<uint64_t> m_vCounterTotals;
    uint64_t m_nChartedTotal = 0;
    bool m_bPie = true;
    ReportItemValueFormat m_formatterData;
};
