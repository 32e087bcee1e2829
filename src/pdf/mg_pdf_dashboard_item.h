// One pane of a dashboard export: its own report (run by the report engine
// into a row cache, format 4), the pane's display settings, and what the
// layout made of it so far (item builder, frame, subtitle box, and how far
// chart and table got).
//
// The web layer fills an item while it still holds the report slot from
// InitNewReport; PDFDashboardManager::addTask hands the slot over to the
// item, which from then on releases it once: when the export's task ends
// or the item is destroyed, and only while the slot still holds the
// item's report id (a slot that was reaped and reused belongs to someone
// else). Used by the export's task only; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CfgNode;
class PDFBuilder;
class PDFContentPane;
class PDFDashboardManager;
class PDFFixedPaneLayout;
class PDFFramePaneLayout;
class PDFReportItemBuilder;
struct ReportData;

// Rows an item charts or tabulates unless its pane says otherwise.
constexpr int kDashboardItemRowLimit = 10;
// Entries a dashboard chart shows (the chart layout's own default is 25).
constexpr int kDashboardChartEntries = 10;
// The frame's margin and the gap under an item, in points.
constexpr uint64_t kDashboardItemMargin = 4;
// The subtitle box: font size and the text's inset.
constexpr uint64_t kDashboardSubtitleSize = 7;
constexpr double kDashboardSubtitleInset = 4;

inline constexpr char kPdfNoRecordsKey[] = "server.pdf.pdf_no_records";

class PDFDashboardItem {
public:
    // `report` comes locked from InitNewReport; the item remembers its id.
    explicit PDFDashboardItem(ReportData* report);
    virtual ~PDFDashboardItem();
    PDFDashboardItem(const PDFDashboardItem&) = delete;
    PDFDashboardItem& operator=(const PDFDashboardItem&) = delete;

    // Keeps a detached copy of the definition: 0, or -201.
    int setReportConfig(CfgNode* definition);
    void setChartType(const std::string& type) { chartType = type; }
    void setCalcBy(const std::string& field) { calcBy = field; }
    void setExportTitle(const std::string& title) { exportTitle = title; }
    void setExportSubtitle(const std::string& subtitle) { exportSubtitle = subtitle; }

    // A base-field report: shows only the calculated-by and base columns and
    // sorts (or, for a trend, charts) by them; then a fresh writer of the
    // report's format. 0, -1 for a format without a writer, -201.
    int configureBaseReport();

    // Places what fits of the item at the top of the `remaining` points of
    // `column` and lowers `remaining` by what it took; *full when the column
    // has no room for (more of) it. 0 or a PDF error.
    int placeInColumn(PDFBuilder* builder, PDFFixedPaneLayout* column, uint64_t* remaining, bool* full);
    // Table rows from the row cache into `available` points at `inner`
    // width. 0 or a PDF error.
    int placeTable(PDFBuilder* builder, double inner, double available, bool firstOnPage, bool* full,
                   bool* placed);
    int buildSubtitlePane(PDFBuilder* builder);
    int buildChart();

    // True while the slot holds the item's report, finished (state 3).
    bool isReportFinished();
    // Drops the builder, frame and subtitle box: before their document goes.
    void dropLayout();
    // Releases the report slot (see above); afterwards the item has none.
    void releaseReport();
    // The slot becomes the item's to release (PDFDashboardManager::addTask).
    void takeReport() { m_bOwnsReport = true; }
    ReportData* getReport() const { return report; }
    uint32_t getReportId() const { return m_nReportId; }
    PDFReportItemBuilder* getItemBuilder() const { return itemBuilder.get(); }
    PDFFramePaneLayout* getFrame() const { return frame.get(); }
    PDFContentPane* getSubtitleBox() const { return subtitleBox.get(); }

    ReportData* report;
    int rowLimit = kDashboardItemRowLimit;
    bool showTable = false;
    bool showChart = false;
    std::string chartType;
    bool baseReport = false;
    std::string calcBy;
    std::string baseField;
    bool trend = false;
    bool legendShown = false;
    int columnIndex = 0;
    int positionIndex = 0;
    std::string exportTitle;
    std::string exportSubtitle;
    std::unique_ptr<CfgNode> reportDefinition;
    std::unique_ptr<PDFReportItemBuilder> itemBuilder;
    std::unique_ptr<PDFContentPane> subtitleBox;
    std::unique_ptr<PDFFramePaneLayout> frame;
    PDFDashboardManager* exportJob = nullptr;
    bool chartBuilt = false;
    bool chartPlaced = false;
    bool tableStarted = false;
    bool tableDone = false;

private:
    // Makes the item builder, frame and subtitle box on the first call.
    int prepare(PDFBuilder* builder);
    // The whole item in a column too small for its frame, subtitle or
    // width: the frame cut to the column, and nothing more of the item.
    int placeCut(PDFFixedPaneLayout* column, uint64_t* remaining);

    uint32_t m_nReportId;
    bool m_bOwnsReport = false;
};
