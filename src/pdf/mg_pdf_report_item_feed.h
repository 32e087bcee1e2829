// The chart of a report item, fed one report row at a time: one entry per
// charted row in palette order, one level per charted counter, and for a
// pie an "others" slice for the part of the report total that the charted
// rows leave out. Owned by the report item builder; one report, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdf/mg_pdf_chart_layout.h"
#include "pdf/mg_pdf_report_item_chart.h"

class PDFReport;

// What the item builder settled before the chart is fed.
struct ReportItemChartSetup {
    ChartKind kind = CK_PIE;
    bool pie = true;
    uint64_t width = 0;          // the table's width; the chart is 150 high
    int rowLimit = 0;            // rows charted (per level for group reports)
    int levelCount = 1;          // the groups of a two-level group report, else 1
    int reportType = 0;
    int groupCount = 0;          // groups of a two-level group report
    int chartedColumn = -1;      // the text index of the charted value
    int secondChartedColumn = -1;
    uint64_t chartedTotal = 0;   // 0 when unknown: no "others" slice
    bool showCategoryLabels = true;
    std::string categoryTitle, valueTitle;
    std::string chartedLabel, secondLabel;  // the levels' labels
    std::string othersText, truncSuffix;
    ChartValueFormatter formatter = nullptr;
    void* formatterData = nullptr;
};

// Height of a report item's chart.
constexpr uint64_t kReportItemChartHeight = 150;

class ReportItemFeed {
public:
    // `document` must outlive the feed.
    ReportItemFeed(PDFReport* document, ReportItemChartSetup setup)
        : m_pDocument(document), m_setup(std::move(setup)) {}

    // Makes the chart on the first call and adds a level (two with a second
    // charted column). 0, -201 when the chart cannot be made, or the
    // chart's result.
    int buildChart();
    // Charts one row under `label` (cut when long): 0, or the chart's
    // failure. A full chart (-212) counts the row without charting it. Once
    // the limit of rows is reached the chart is finished.
    int addChartRow(int level, int count, const char* const* texts, const std::string& label);
    // Closes the chart once: the levels' totals, the "others" slice of a
    // pie, the chart's finalize. 0 or the first failure.
    int finishChart();

    PDFChartLayout* chart() const { return m_pChart.get(); }
    bool done() const { return m_bDone; }
    int chartedRows() const { return m_nChartedRows; }
    const std::vector<double>& levelTotals() const { return m_vLevelTotals; }

private:
    double ValueAt(int column, int count, const char* const* texts) const;

    PDFReport* m_pDocument;
    ReportItemChartSetup m_setup;
    std::unique_ptr<PDFChartLayout> m_pChart;
    std::vector<double> m_vLevelTotals;
    int m_nColourIndex = 0;
    int m_nChartedRows = 0;
    bool m_bDone = false;
};
