// The PDF report writer (format 3): drives the page frame (PDFBuilder) and
// the report item builder for one report. Into the body of the first page
// it places, from the top, the chart, the report filter pane, the schedule
// filter pane and the table. Rows go to the chart until it is full and
// wait in a row cache until the chart is placed, then go to the table,
// which breaks pages when a row does not fit. At the end come the totals
// row, the note on inflated totals when the report's totals count a
// category field, the role filter, and the document is finalised into the
// report's archive file.
//
// A build that fails (the document cannot be made, a row or the file cannot
// be written) deletes its partial file and records no archive entry, and
// the writer reports the file as failed, so the delivery tells the
// requester instead of archiving or mailing a truncated report.
//
// Installed as the report engine's PDF writer by PdfOutput_Install (the
// PDF subsystem's start-up). One writer per report, used by the report's
// phases one at a time; no lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "reports/mg_output.h"

class CfgNode;
class PDFBuilder;
class PDFContentPane;
class PDFReportItemBuilder;
class cOutputRowCache;

// Font size of the writer's panes (filters and the inflated-totals note).
constexpr uint64_t kPdfOutputTextSize = 8;
// Where the table goes on the pages after the first: this far from the top
// and the bottom of the body.
constexpr uint64_t kPdfOutputTableInset = 8;
// Report file extension.
inline constexpr char kPdfOutputExtension[] = ".pdf";
// Language keys of the writer's texts.
inline constexpr char kPdfReportFilterKey[] = "server.pdf.pdf_report_filter";
inline constexpr char kPdfInflatedTotalKey[] = "server.pdf.pdf_inflated_total_message";

class cPDFoutput : public cOutput {
public:
    cPDFoutput();
    ~cPDFoutput() override;

    // Reserves the report file in the archive and makes the page frame and
    // the item builder: 0, or -201 (nothing reserved stays behind).
    int ReportSetup(ReportData* report, CfgNode* definition) override;
    // Lays out header, footer and body and starts the chart.
    int ReportHead(ReportData* report) override;
    int RowHead() override { return 0; }
    // A row for the chart and the table: 0 or the PDF error (-206 is
    // handled by a page break and never returned for a row that fits an
    // empty page).
    int RowOut(int count, const char* const* texts, const uint8_t* numeric, int nesting,
               int leaf) override;
    // An empty group of a one-level group report: its label with zero
    // counters. Other types write nothing.
    int EmptyRowOut(int count, const char* const* texts, const uint8_t* numeric) override;
    int RowTail() override { return 0; }
    int RowSeparator() override { return 0; }
    // Chart, cached rows, totals, filters and role filter; finalises the
    // file and records its archive entry.
    int ReportTail(ReportData* report, uint32_t rowCount) override;
    // The report without rows: header, filters, role filter, finalised.
    int NoRecords(ReportData* report) override;

    int setupItem();
    int addChartRow(int count, const char* const* texts, int index);
    int placeChart();
    int writeRow(int count, const char* const* texts, int nesting, int leaf);
    int addTable();
    int addReportFilter();
    int addScheduleFilter();
    int addInflatedTotalMessagePane();
    int addTotalsRow(ReportData* report, const char* label, const uint64_t* totals);

    PDFBuilder* builder() const { return m_pBuilder.get(); }
    PDFReportItemBuilder* itemBuilder() const { return m_pItem.get(); }
    bool showChart() const { return m_bShowChart; }
    bool showTable() const { return m_bShowTable; }
    bool chartPending() const { return m_bChartPending; }
    bool tablePlaced() const { return m_bTablePlaced; }
    bool firstPage() const { return m_bFirstPage; }
    PDFContentPane* reportFilterPane() const { return m_pReportFilterPane; }
    PDFContentPane* scheduleFilterPane() const { return m_pScheduleFilterPane; }
    PDFContentPane* inflatedTotalPane() const { return m_pInflatedTotalPane; }
    const std::string& exportFilterText() const { return m_sExportFilter; }
    const cOutputRowCache* chartRowCache() const { return m_pChartRowCache.get(); }

private:
    int addFilterPane(const std::string& text, bool schedule, PDFContentPane** pane);
    // The body height the chart takes above the filters and the table,
    // with the gap under it; 0 without a chart.
    int64_t chartSpace() const;
    // Writes the cached rows from the cache's cursor on.
    int writeCachedRows();
    // Finalises the document and records the archive entry; on failure the
    // partial file goes.
    int finishFile(ReportData* report, int result, const char* function);
    // Marks the build failed and deletes the partial file.
    void failBuild();
    std::string userText(const char* key) const;
    bool ready() const;

    std::unique_ptr<PDFBuilder> m_pBuilder;
    std::unique_ptr<PDFReportItemBuilder> m_pItem;
    PDFContentPane* m_pReportFilterPane = nullptr;    // owned
    std::string m_sExportFilter;
    PDFContentPane* m_pScheduleFilterPane = nullptr;  // owned
    std::string m_sScheduleFilter;
    PDFContentPane* m_pInflatedTotalPane = nullptr;   // owned
    bool m_bShowChart = true;
    bool m_bShowTable = true;
    bool m_bChartPending = false;
    bool m_bFirstPage = true;
    bool m_bTablePlaced = false;
    std::unique_ptr<cOutputRowCache> m_pChartRowCache;
    CfgNode* m_pDefinition = nullptr;  // detached copy, owned
    std::string m_sFilePath;           // the reserved report file, while it is ours
};

// Installs (and with false removes) cPDFoutput as the report engine's PDF
// writer.
void PdfOutput_Install(bool install);
