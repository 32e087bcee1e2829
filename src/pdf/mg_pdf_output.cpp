// cPDFoutput: the PDF report writer.
#include "pdf/mg_pdf_output.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <new>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_json.h"
#include "core/mg_language.h"
#include "logdb/mg_profile_context.h"
#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_chart_layout.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_report_item.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_table.h"
#include "reports/mg_output_pdf.h"
#include "reports/mg_output_row_cache.h"
#include "reports/mg_report_format.h"
#include "reports/mg_rptrowlist.h"
#include "settings/mg_cfg_node.h"

namespace {

// Room for one text of the totals row.
constexpr size_t kTotalsTextRoom = 64;
// The totals row's text when a report has a single column, so that the
// row still has a second cell.
constexpr char kSingleColumnFiller[] = " ";
// The time field whose cells show a date and a time of day.
constexpr int kPdfDateTimeField = 7;

// The nothrow form makes a lack of memory come back as a null writer instead of an exception, so
// whoever calls the installed factory has to test for null.
cOutput* MakePdfWriter() { return new (std::nothrow) cPDFoutput(); }

}  // namespace

void PdfOutput_Install(bool install) { Output_SetPdfWriterFactory(install ? &MakePdfWriter : nullptr); }

cPDFoutput::cPDFoutput() = default;

cPDFoutput::~cPDFoutput() {
    // The panes sit in the builder's body layout, which only points at them.
    m_pItem.reset();
    // The item was built with a raw pointer to the builder, so it goes first; the builder goes
    // before the panes, so that its layout does not outlive what it points at. After failBuild
    // both may already be null, and these resets then do nothing.
    m_pBuilder.reset();
    delete m_pReportFilterPane;
    delete m_pScheduleFilterPane;
    delete m_pInflatedTotalPane;
    delete m_pDefinition;
}

// Looks the text up in the report user's language, or with a null user name before ReportSetup has
// run. The lookup hands over a malloc'ed string, which is freed here after the copy; when it
// returns null, the key itself is shown.
std::string cPDFoutput::userText(const char* key) const {
    char* text = GetLocalizedStringForUser(key, m_pReport ? m_pReport->userName : nullptr);
    std::string value = text ? text : key;
    free(text);
    return value;
}

// Tests everything the row and pane methods dereference. Once failBuild has dropped the builder
// and the item this stays false, so later calls return early instead of using null pointers.
bool cPDFoutput::ready() const {
    return m_pBuilder && m_pItem && m_pBuilder->getDocument() && m_pBuilder->getBodyLayout() && m_pReport;
}

// May be called repeatedly: the flag is set first, and an empty path ends the call. finishFile
// empties the path once the report is delivered, so a later failure cannot delete a good file.
// Callers must not use m_pItem or m_pBuilder afterwards; the panes stay allocated until the
// destructor.
void cPDFoutput::failBuild() {
    m_bFileFailed = true;
    if (m_sFilePath.empty()) return;
    // The document writes the file as it goes: what is there is partial.
    m_pItem.reset();
    // The document has to be gone before the file is removed, since it writes to that file while
    // it lives.
    m_pBuilder.reset();
    // A file that does not exist is no error here: the aim, that no partial file remains, is
    // already met.
    if (remove(m_sFilePath.c_str()) != 0 && errno != ENOENT)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to delete the partial report file %s", m_sFilePath.c_str());
    m_sFilePath.clear();
}

// ------------------------------------------------------------ set-up

int cPDFoutput::ReportSetup(ReportData* report, CfgNode* definition) {
    // Only the pointer is kept, so the report must outlive the writer's use of it in all the later
    // phases.
    m_pReport = report;
    int result = PDF_OK;
    if (m_pArchive) {
        m_pArchive->reportLabel = report->reportLabel;
        if (m_pArchive->CreateArchiveFile(report->reportLabel, kPdfOutputExtension, false)) {
            // Stored before the builder is made: if making the builder or anything after it fails,
            // failBuild already knows which reserved file to delete.
            m_sFilePath = m_pArchive->directoryPath;
            const int orientation = report->reportType == RPT_LOG_DETAIL ? kPdfLandscape : 0;
            m_pBuilder.reset(new (std::nothrow) PDFBuilder(m_sFilePath.c_str(), report->userName, orientation));
        }
    } else {
        JOURNAL(JL_ALW, JS_WARN, JC_PDF,
                "WARNING: File name was not provided for PDF report. A default file name will be selected.");
    }
    // These types are drawn without a chart whatever the definition says. Their showTable setting
    // is not read either, so m_bShowTable keeps its initial true.
    const int type = report->reportType;
    if (type == RPT_TWO_LEVEL_SUMMARY || type == RPT_THREE_LEVEL_SUMMARY || type == RPT_LOG_DETAIL) {
        m_bShowChart = false;
    } else if (definition) {
        // The definition tree is shared, so it is read under its lock. The last argument is the
        // value used when the node is absent: a definition that names neither setting shows both
        // chart and table.
        ScopedTreeLock lock(definition);
        definition->GetChildValue(m_bShowChart, "showChart", true);
        definition->GetChildValue(m_bShowTable, "showTable", true);
    }
    if (m_pBuilder && m_pBuilder->getDocument()) {
        PDFReport* document = m_pBuilder->getDocument();
        document->setUserLabel(GetUserLabel(report->userName).c_str());
        if (definition) {
            ScopedTreeLock lock(definition);
            // The writer keeps its own copy, so setupItem can read the filters and graph settings
            // later without depending on the caller's tree.
            m_pDefinition = definition->CloneNodeIntoTree(nullptr, nullptr);
        }
        // Having no definition is allowed, but a definition that could not be copied is not: the
        // item is then not made, and the test below turns that into an error.
        if (m_pDefinition || !definition) {
            document->setTitle(report->reportLabel);
            m_pItem.reset(new (std::nothrow) PDFReportItemBuilder(report, m_pBuilder.get()));
        }
    }
    // The item is made last, so its absence stands for any earlier failure: no archive, no
    // reserved file, no document, no copy of the definition. They all share one error code, and
    // failBuild removes whatever was reserved.
    if (!m_pItem) {
        result = PDF_NO_MEMORY;
        JOURNAL_AT("cPDFoutput::ReportSetup", JL_ALW, JS_ERRO, JC_PDF, "Exiting with error %d", result);
        failBuild();
    }
    JOURNAL(JL_DUM, JS_INFO, JC_PDF, "cOutput::ReportSetup: %u err: %d", report->reportId, result);
    return result;
}

// Shared first step of ReportHead and NoRecords, which are alternatives for one report. It needs a
// successful ReportSetup and returns -1 without one. Filter texts are only prepared here;
// addFilterPane places them once the body layout exists.
int cPDFoutput::setupItem() {
    if (!m_pBuilder || !m_pItem || !m_pReport) return -1;
    const ProfileContext* context = m_pReport->databaseContext;
    m_pBuilder->setRoleStrings(m_pReport->role, context && context->handle ? context->handle : "");
    if (m_pDefinition) {
        std::string exportFilter, scheduleFilter, start, end;
        {
            ScopedTreeLock lock(m_pDefinition);
            m_pDefinition->GetChildValue(exportFilter, "exportFilterString", "");
            m_pDefinition->GetChildValue(scheduleFilter, "scheduleFilterString", "");
            m_pDefinition->GetChildValue(start, "filter.start", "");
            m_pDefinition->GetChildValue(end, "filter.end", "");
        }
        // The ends of an absolute range, as the report's date-and-time
        // cells show instants (the filter keeps them as seconds).
        std::map<std::string, std::string> tokens = {{"dateRange", GetDateRange(m_pReport)}};
        // One buffer serves both ends of the range, because assigning to the map copies the text
        // into a std::string before the buffer is used again. An end that is not set gets no token
        // at all.
        char date[kOutputFormatRoom];
        const OutputFormatFn formatDate = TimeValueFormatter(kPdfDateTimeField);
        if (!start.empty()) tokens["dateStart"] = formatDate(date, start.c_str(), m_pReport, 0);
        if (!end.empty()) tokens["dateEnd"] = formatDate(date, end.c_str(), m_pReport, 0);
        // Escapes are stripped before the tokens are replaced, so a backslash in an inserted date
        // text is left alone. The schedule filter has no tokens to replace.
        m_sExportFilter = ReplaceTokens(StripBackslashEscapes(exportFilter.c_str()), tokens);
        m_sScheduleFilter = StripBackslashEscapes(scheduleFilter.c_str());
    }
    if (m_pReport->grandTotals && context)
        m_pItem->addCounterTotals(m_pReport->grandTotals, int(context->layout.counterCount));
    PDFReport* document = m_pBuilder->getDocument();
    // The margin is taken off on both sides: a page 600 wide with a margin of 30 leaves a table
    // 540 wide.
    m_pItem->setTableWidth(document->getPageWidth() - 2 * document->getMargin());
    if (SetupColumnFormatters(m_pReport) != 0) return PDF_NO_MEMORY;
    int result = m_pItem->configureGraphs(m_pDefinition);
    // The value 1 from configureGraphs is translated here, so that callers see a PDF error code.
    if (result == 1) result = PDF_NO_MEMORY;
    if (result == PDF_OK) result = m_pBuilder->buildHeader();
    if (result == PDF_OK) result = m_pBuilder->buildFooter();
    if (result == PDF_OK) result = m_pBuilder->buildBodyLayout();
    return result;
}

// Runs setupItem and then decides whether rows must wait for a chart. Any failure ends in
// failBuild, after which RowOut and ReportTail return an error.
int cPDFoutput::ReportHead(ReportData* report) {
    int result = m_bFileFailed ? -1 : setupItem();
    if (result == PDF_OK) {
        // A report without a counter column shows the table alone.
        if (m_bShowChart && m_pItem->rowLimit() > 0 && m_pItem->chartedColumn() >= 0) {
            m_pChartRowCache.reset(new (std::nothrow) cOutputRowCache());
            result = m_pChartRowCache ? m_pChartRowCache->Reserve(m_pItem->rowLimit()) : PDF_NO_MEMORY;
            // Set only once the cache exists and has its room. RowOut relies on this: while the
            // flag is true it uses the cache without testing the pointer.
            if (result == PDF_OK) m_bChartPending = true;
            // The mark lives in the report, not in the writer, so charts already built for this
            // report are not built a second time.
            if (result == PDF_OK && !report->chartsBuilt) {
                if (report->reportType == RPT_TWO_LEVEL_GROUP) {
                    // One chart per query item, in item order: the position in this loop is the
                    // index that RowOut later passes to addChartRow.
                    for (int32_t i = 0; i < report->queryItemCount; ++i) {
                        const char* label = report->queryItems[i].groupLabel;
                        result = m_pItem->buildChart(userText(label ? label : "").c_str(), kReportItemChartLimit);
                        if (result != PDF_OK) break;
                    }
                } else {
                    result = m_pItem->buildChart("", kReportItemChartLimit);
                }
                report->chartsBuilt = 1;
            }
        } else {
            JOURNAL(JL_DEB, JS_INFO, JC_PDF, "Chart will not be shown. Show Chart: %d, Max Chart Rows: %d",
                    int(m_bShowChart), m_pItem->rowLimit());
            // With both flags off RowOut writes straight to the table, and chartSpace reserves
            // nothing above it.
            m_bShowChart = false;
            m_bChartPending = false;
        }
    }
    if (result != PDF_OK) {
        JOURNAL_AT("cPDFoutput::ReportHead", JL_ALW, JS_ERRO, JC_PDF, "Exiting with error %d", result);
        failBuild();
    }
    JOURNAL(JL_DUM, JS_INFO, JC_PDF, "cOutput::ReportHead: %u err: %d", report->reportId, result);
    return result;
}

// ------------------------------------------------------------ rows

int cPDFoutput::RowOut(int count, const char* const* texts, const uint8_t*, int nesting, int leaf) {
    // While the chart is pending each row is offered to the chart and kept in the cache, and
    // nothing reaches the table. The row that fills the chart is cached too, then all are written
    // together. With a limit of 10 and one level, rows 1 to 9 return early, row 10 places the
    // chart and writes all ten, and row 11 finds the cursor at the end and is written directly.
    if (m_bFileFailed) return -1;
    if (!ready()) return -1;
    int result = PDF_OK;
    if (m_bShowChart && m_bChartPending) {
        const int type = m_pReport->reportType;
        if (type == RPT_ONE_LEVEL_GROUP) {
            // A group's summary row is its chart entry.
            if (leaf == 0 && nesting == 1) result = addChartRow(count, texts, 0);
        } else if (type == RPT_TWO_LEVEL_GROUP) {
            // Only leaf rows are charted, and the second text picks the chart by group label. The
            // first matching label wins; a row with no match, or with fewer than two texts, goes
            // to chart 0. Rows that are not charted are still cached below, so the table gets them
            // in order.
            if (leaf != 0) {
                int index = 0;
                for (int32_t i = 0; count > 1 && texts[1] && i < m_pReport->queryItemCount; ++i) {
                    const char* label = m_pReport->queryItems[i].groupLabel;
                    if (label && strcmp(label, texts[1]) == 0) {
                        index = i;
                        break;
                    }
                }
                result = addChartRow(count, texts, index);
            }
        } else {
            result = addChartRow(count, texts, 0);
        }
        if (result == PDF_OK) result = m_pChartRowCache->AddRow(count, texts, nesting, leaf);
        if (result == PDF_OK && m_bChartPending) return PDF_OK;
        // The chart was just placed: the rows it waited for go first.
        if (result == PDF_OK) m_pChartRowCache->setCursor(0);
    }
    if (result == PDF_OK && !m_bChartPending) {
        if (m_pChartRowCache && m_pChartRowCache->cursor() < m_pChartRowCache->rowCount())
            result = writeCachedRows();
        else
            result = writeRow(count, texts, nesting, leaf);
    }
    // After failBuild the rows that follow return -1 at the top of this method, so the error is
    // logged once and not for each remaining row.
    if (result != PDF_OK) {
        JOURNAL_AT("cPDFoutput::RowOut", JL_ALW, JS_ERRO, JC_PDF,
                   "PDF encountered error %d writing out data. Report: %s . Line number %u", result,
                   m_pReport->reportLabel, unsigned(count));
        failBuild();
    }
    return result;
}

// The cursor moves past a row before that row is written. When the loop ends normally the cursor
// equals the row count, which is how RowOut knows that new rows can go directly to the table.
int cPDFoutput::writeCachedRows() {
    RowCacheRecord* row = nullptr;
    while (m_pChartRowCache->cursor() < m_pChartRowCache->rowCount()) {
        if (m_pChartRowCache->getCurrentRow(&row, false) != 0) return -1;
        m_pChartRowCache->setCursor(m_pChartRowCache->cursor() + 1);
        const int result = writeRow(row->columnCount, row->texts, row->nesting, row->leaf);
        if (result != PDF_OK) return result;
    }
    return PDF_OK;
}

// Charts take rows only on the first page and while pending; otherwise the flag is cleared so that
// rows stop waiting. The chart counts as full at the row limit times the levels: a limit of 10
// with 2 levels places it after 20 charted rows.
int cPDFoutput::addChartRow(int count, const char* const* texts, int index) {
    if (!m_bShowChart || !m_bFirstPage || !m_bChartPending) {
        m_bChartPending = false;
        return PDF_OK;
    }
    int result = m_pItem->addChartRow(index, count, texts);
    if (result == PDF_OK && m_pItem->chartedRows() >= m_pItem->rowLimit() * m_pItem->levelCount())
        result = placeChart();
    return result;
}

// The pending flag is cleared before anything can fail, and a missing chart or body returns
// success, so rows are not held back for a chart that will not come.
int cPDFoutput::placeChart() {
    m_bChartPending = false;
    PDFChartLayout* chart = m_pItem ? m_pItem->chart() : nullptr;
    PDFFixedPaneLayout* body = m_pBuilder ? m_pBuilder->getBodyLayout() : nullptr;
    if (!chart || !body) return PDF_OK;
    // The chart is rendered at its own size: its frame scales the panes
    // inside it by that size, so any other rectangle would draw them past
    // the frame (a legend below lifts the chart, a bar chart's height
    // follows its rows).
    const uint64_t height = chart->getHeight();
    // Tested before the subtraction, which is unsigned and would wrap for a chart taller than the
    // body. Positions count up from the bottom: a chart 250 high in a body of 700 goes to y 450
    // and touches the top.
    if (body->getHeight() < height) return PDF_OUT_OF_BOUNDS;
    return body->addPane(chart, 0, body->getHeight() - height, chart->getWidth(), height);
}

// Signed, because callers subtract it from the body height and then test for a result that is too
// small. The builder needs no test: it is made before the item and dropped along with it.
int64_t cPDFoutput::chartSpace() const {
    PDFChartLayout* chart = m_bShowChart && m_pItem ? m_pItem->chart() : nullptr;
    return chart ? int64_t(chart->getHeight() + m_pBuilder->getGap()) : 0;
}

// Puts the table in place on first use, then writes the row. Only PDF_NO_ROOM leads to a page
// break; any other result goes back to the caller as it is. With the table switched off it
// succeeds without placing anything, filters included.
int cPDFoutput::writeRow(int count, const char* const* texts, int nesting, int leaf) {
    if (!m_bShowTable) return PDF_OK;
    int result = addTable();
    if (result != PDF_OK) return result;
    result = m_pItem->writeTableRow(this, count, texts, nesting, leaf);
    if (result != PDF_NO_ROOM) return result;

    // The row starts the next page, under the table's header.
    result = m_pBuilder->addPage();
    if (result != PDF_OK) return result;
    // Marks the row as continuing a group from the page before; it is taken back below for a
    // summary row.
    m_pItem->setContinued(true);
    PDFTable* table = m_pItem->table();
    PDFFixedPaneLayout* body = m_pBuilder->getBodyLayout();
    if (m_bFirstPage) {
        // What shared the first page with the table (chart, filters) stays
        // there: from now on the table has the body to itself.
        const uint64_t height = body->getHeight() > 2 * kPdfOutputTableInset
                                    ? body->getHeight() - 2 * kPdfOutputTableInset
                                    : body->getHeight();
        // The table has to leave the layout before it can be added again with its new size. The
        // chart and filter panes are only unlinked, not deleted. A body of 700 gives a table 684
        // high at y 8.
        result = body->removeAllPanes();
        if (result == PDF_OK) result = table->setHeight(height);
        if (result == PDF_OK) result = body->addPane(table, 0, kPdfOutputTableInset, table->getWidth(), height);
        if (result != PDF_OK) return result;
        table->clearShadings();
        // This makes the resizing a one-time step: later page breaks only clear and restart the
        // table. It also closes the chart to further rows in addChartRow.
        m_bFirstPage = false;
    }
    result = table->clearContent();
    if (result == PDF_OK) result = table->flushRows();
    if (result != PDF_OK) return result;
    // A group's summary row needs no repeated group label.
    if (leaf == 0) m_pItem->setContinued(false);
    // Switched on for this one retry only. Left on, it would also apply to ordinary rows, which
    // are meant to move to the next page whole.
    table->setShortenToFit(true);
    // A second "no room" on a fresh page is returned, never another page.
    result = m_pItem->writeTableRow(this, count, texts, nesting, leaf);
    table->setShortenToFit(false);
    return result;
}

// With a columnCount of 3 the row is the label, an empty key and two zeros. It goes out as a leaf
// at nesting 0, so a pending chart does not take it as a group's summary row, though it is cached
// in its place among the others. The result of RowOut is not passed on; a failed build still shows
// in ReportTail.
int cPDFoutput::EmptyRowOut(int count, const char* const* texts, const uint8_t* numeric) {
    if (!m_pReport || m_pReport->reportType != RPT_ONE_LEVEL_GROUP) return PDF_OK;
    // The group's label, an empty key and a zero in every counter column,
    // in an array of our own: the caller's holds only `count` texts.
    const int columns = std::max(1, int(m_pReport->columnCount));
    std::vector<const char*> row(size_t(columns) + 1, "0");
    row[0] = count > 0 && texts && texts[0] ? texts[0] : "";
    row[1] = "";
    RowOut(columns + 1, row.data(), numeric, 0, 1);
    return PDF_OK;
}

// ------------------------------------------------------------ panes

int cPDFoutput::addTable() {
    // The table is placed once and takes what the others leave, so the filter panes must be laid
    // out before its height is worked out. A body of 700 with a chart of 250, one filter pane of
    // 30 and a gap of 10 after each leaves 400, placed at y 0.
    if (m_bTablePlaced) return PDF_OK;
    int result = addReportFilter();
    if (result == PDF_OK) result = addScheduleFilter();
    if (result != PDF_OK) return result;
    PDFFixedPaneLayout* body = m_pBuilder->getBodyLayout();
    const uint64_t gap = m_pBuilder->getGap();
    int64_t height = int64_t(body->getHeight());
    height -= chartSpace();
    for (PDFContentPane* pane : {m_pReportFilterPane, m_pScheduleFilterPane})
        if (pane) height -= int64_t(gap + pane->getHeight());
    // The height is signed up to this point, so an overfull page shows as zero or less rather than
    // as a huge unsigned height.
    if (height <= 0) result = PDF_OUT_OF_BOUNDS;
    PDFTable* table = m_pItem->table();
    if (result == PDF_OK) result = table->setHeight(uint64_t(height));
    if (result == PDF_OK) result = body->addPane(table, 0, 0, body->getWidth(), uint64_t(height));
    if (result == PDF_OK) result = table->flushRows();
    if (result == PDF_OK) m_bTablePlaced = true;
    else JOURNAL_AT("cPDFoutput::addTable", JL_ALW, JS_ERRO, JC_PDF, "Exiting with error %d", result);
    return result;
}

// A pane already made, or an empty text, counts as done. This lets addTable and ReportTail both
// ask for the filters without drawing them twice, and keeps them from being repeated on later
// pages.
int cPDFoutput::addFilterPane(const std::string& text, bool schedule, PDFContentPane** out) {
    if (*out || text.empty()) return PDF_OK;
    if (!ready()) {
        JOURNAL(JL_DUM, JS_ERRO, JC_PDF, "Unable to complete PDF report due to previous errors.");
        return -1;
    }
    PDFFixedPaneLayout* body = m_pBuilder->getBodyLayout();
    auto* pane = new (std::nothrow) PDFContentPane(m_pBuilder->getDocument(), body->getWidth());
    if (!pane) return PDF_NO_MEMORY;
    // Nobody else holds the pane yet, so it is deleted here; once it is stored in *out the
    // destructor takes care of it, even if a later step fails.
    if (!pane->isValid()) {
        delete pane;
        return PDF_NO_MEMORY;
    }
    *out = pane;
    pane->getCurrentFont()->setStemV(kPdfTextStemV);
    const std::string label = userText(kPdfReportFilterKey);
    const uint64_t labelWidth = uint64_t(pane->getStringWidth(label.c_str(), kPdfOutputTextSize, 0));
    const double line = pane->getLineHeight(kPdfOutputTextSize);
    // The text starts to the right of the label and wraps in the width left over: a body of 500
    // and a label of 60 give 440. A label as wide as the body gives 1, which keeps the unsigned
    // difference from wrapping.
    const uint64_t wrap = body->getWidth() > labelWidth ? body->getWidth() - labelWidth : 1;
    const uint64_t lines = pane->computeTextLines(text.c_str(), kPdfOutputTextSize, wrap, nullptr, nullptr, nullptr);
    // Two extra lines are added as spacing. With a line height of 10 and 3 lines the pane is 50
    // high, and the cursor starts at 30, two lines below the top.
    const uint64_t height = uint64_t(line * double(lines + 2));
    int result = pane->setHeight(height);
    if (result == PDF_OK) result = pane->setCursor(double(height) - 2 * line);
    if (result == PDF_OK) result = pane->insertText(label.c_str(), kPdfOutputTextSize, 0, 0, 0);
    if (result == PDF_OK) result = pane->insertText(text.c_str(), kPdfOutputTextSize, double(labelWidth), wrap, 0);
    // Under the chart, and the schedule filter under the report filter.
    int64_t y = int64_t(body->getHeight());
    // From here y is the top edge of the free space. A body of 700 less a chart of 250 and a gap
    // of 10 gives 440; below a report filter of 50 the schedule filter starts at 390, and if it is
    // 30 high it is added at 360. The room is checked while y is still signed.
    y -= chartSpace();
    if (schedule && m_pReportFilterPane) y -= int64_t(m_pReportFilterPane->getHeight());
    if (result == PDF_OK && y < int64_t(height)) result = PDF_OUT_OF_BOUNDS;
    if (result == PDF_OK) result = body->addPane(pane, 0, uint64_t(y) - height, pane->getWidth(), height);
    return result;
}

int cPDFoutput::addReportFilter() {
    const int result = addFilterPane(m_sExportFilter, false, &m_pReportFilterPane);
    JOURNAL(JL_DUM, JS_INFO, JC_PDF, "cOutput::addReportFilter: %u err: %d", m_pReport ? m_pReport->reportId : 0,
            result);
    return result;
}

// Must come after addReportFilter, since its position is measured from the height of that pane.
int cPDFoutput::addScheduleFilter() {
    const int result = addFilterPane(m_sScheduleFilter, true, &m_pScheduleFilterPane);
    JOURNAL(JL_DUM, JS_INFO, JC_PDF, "cOutput::addScheduleFilter: %u err: %d", m_pReport ? m_pReport->reportId : 0,
            result);
    return result;
}

// Called after the totals row, when the table has its final used height. The note goes in once,
// and the writer owns the pane from the moment it is stored.
int cPDFoutput::addInflatedTotalMessagePane() {
    if (m_pInflatedTotalPane) return PDF_OK;
    if (!ready()) {
        JOURNAL(JL_DUM, JS_ERRO, JC_PDF, "Unable to complete PDF report due to previous errors.");
        return -1;
    }
    PDFFixedPaneLayout* body = m_pBuilder->getBodyLayout();
    auto* pane = new (std::nothrow) PDFContentPane(m_pBuilder->getDocument(), body->getWidth());
    if (!pane) return PDF_NO_MEMORY;
    if (!pane->isValid()) {
        delete pane;
        return PDF_NO_MEMORY;
    }
    m_pInflatedTotalPane = pane;
    pane->getCurrentFont()->setStemV(kPdfTextStemV);
    const std::string text = userText(kPdfInflatedTotalKey);
    const double line = pane->getLineHeight(kPdfOutputTextSize);
    // Wrapped to the body, so a long translation stays on the page.
    const uint64_t lines = pane->computeTextLines(text.c_str(), kPdfOutputTextSize, body->getWidth(), nullptr,
                                                  nullptr, nullptr);
    const uint64_t height = uint64_t(line * double(std::max<uint64_t>(lines, 1) + 2));
    int result = pane->setHeight(height);
    if (result == PDF_OK) result = pane->setCursor(double(height) - 2 * line);
    if (result == PDF_OK) result = pane->insertText(text.c_str(), kPdfOutputTextSize, 0, body->getWidth(), 0);
    // The note goes to the bottom of the body, under the table; when the
    // table reaches down there, to the next page.
    uint64_t tableBottom = body->getHeight();
    // The table's rows fill its rectangle from the top down, so their lower edge is the top less
    // the used height. A table at y 8 and 684 high with 600 used ends at 92, and a note of 30 fits
    // below it; with 680 used it ends at 12, and the note needs a new page. A table that is not in
    // the body leaves the whole height free.
    PDFTable* table = m_pItem->table();
    if (PDFPaneAndLayoutCoords* record = table ? body->findPane(table) : nullptr) {
        const uint64_t top = record->y + record->height;
        const uint64_t used = table->getUsedHeight();
        tableBottom = top > used ? top - used : 0;
    }
    if (result == PDF_OK && tableBottom < height) {
        // The same body layout serves the next page, so the old panes are taken out, or they would
        // be laid out again beside the note.
        result = m_pBuilder->addPage();
        if (result == PDF_OK) result = body->removeAllPanes();
    }
    if (result == PDF_OK) result = body->addPane(pane, 0, 0, pane->getWidth(), height);
    JOURNAL(JL_DUM, JS_INFO, JC_PDF, "cOutput::addInflatedTotalMessagePane: %u err: %d", m_pReport->reportId,
            result);
    return result;
}

// Builds one text per column of the current query item and writes them as a summary row. Counter
// columns show their total, calculated columns are worked out from the totals, and in summary
// reports the key columns show how many values there were. Without totals nothing is written.
int cPDFoutput::addTotalsRow(ReportData* report, const char* label, const uint64_t* totals) {
    if (!totals || !report) return PDF_OK;
    const ProfileContext* context = report->databaseContext;
    const int columns = std::max(1, int(report->columnCount));
    // At least two texts are reserved, so a single-column report can receive its filler cell
    // below.
    std::vector<std::string> texts(size_t(std::max(columns, 2)));
    texts[0] = label ? label : "";
    const ReportQueryItem* item = report->queryItems ? &report->queryItems[report->currentQueryItem] : nullptr;
    const int32_t category = context ? context->named.field[NF_SC_FILTER_CATEGORY] : -1;
    // The loop below starts at column 1, as column 0 holds the label, so a category field in
    // column 0 has to be noticed here.
    bool categoryColumn = item && category >= 0 && item->columnFields[0] == category;
    const ReportFormatScope scope = FormatScopeOf(report);
    for (int i = 1; i < columns; ++i) {
        const int32_t field = item ? item->columnFields[i] : -1;
        // The distance from the first counter field is the index into the totals: with the first
        // counter at field 40, field 43 reads totals[3]. Calculated fields pass the same distance
        // to the formatter, and a negative value means the column is not a counter.
        const int64_t d = context && field >= 0 ? int64_t(field) - int64_t(context->layout.firstCounterField) : -1;
        char text[kTotalsTextRoom] = "";
        if (context && d >= 0 && d < int64_t(context->layout.counterCount)) {
            snprintf(text, sizeof text, "%" PRIu64, totals[d]);
        } else if (context && field >= 0 && size_t(field) < context->fields.size() &&
                   (context->fields[size_t(field)].flags & DFF_CALCULATED_FIELD) && d >= 0) {
            if (FormatCalculatedValue(scope, text, sizeof text, reinterpret_cast<const int64_t*>(totals),
                                      uint32_t(d)) == 0)
                snprintf(text, sizeof text, "%s", kEmptyCellText);
        } else {
            if (category >= 0 && field == category) categoryColumn = true;
            const int type = report->reportType;
            if (type == RPT_ONE_LEVEL_GROUP || type == RPT_TWO_LEVEL_GROUP) {
                // The group's own cell stays empty.
            } else if (i == 1 && report->secondLevelValues) {
                snprintf(text, sizeof text, "%s", UInt64ToString(report->secondLevelValues->size()).c_str());
            } else if (i == 2 && type == RPT_THREE_LEVEL_SUMMARY && report->thirdLevelValues) {
                snprintf(text, sizeof text, "%s", UInt64ToString(report->thirdLevelValues->size()).c_str());
            }
        }
        texts[size_t(i)] = text;
    }
    if (columns == 1) texts[1] = kSingleColumnFiller;
    // Pointers are collected only now that the texts are final, because assigning to a string can
    // move its characters.
    std::vector<const char*> pointers;
    for (const std::string& t : texts) pointers.push_back(t.c_str());
    // Goes to writeRow and not RowOut, so that the totals are neither charted nor cached. A page
    // break for this row works as for any other.
    int result = writeRow(int(pointers.size()), pointers.data(), 0, 0);
    // Totals over a category field count a request once per category it
    // has, so their sum is more than the requests.
    if (result == PDF_OK && categoryColumn) result = addInflatedTotalMessagePane();
    return result;
}

// ------------------------------------------------------------ the end

int cPDFoutput::finishFile(ReportData* report, int result, const char* function) {
    // An earlier error is handed in as the result, so failed builds take the same clean-up path
    // and skip the finalising. The builder must exist when this is called.
    if (result == PDF_OK) result = m_pBuilder->getDocument()->finalize();
    // The file must be there whole: a directory removed under the build
    // leaves the document writing into a file nobody can reach.
    struct stat st {};
    if (result == PDF_OK && (stat(m_sFilePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0))
        result = PDF_FILE_ERROR;
    if (result != PDF_OK) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_PDF, "Exiting with error %d", result);
        failBuild();
        return result;
    }
    m_sFilePath.clear();  // delivered: no longer ours to delete
    // The entry is recorded only after the file has been checked. If that fails it is logged, but
    // the finished report is kept and the result stays successful.
    if (m_pArchive && !SaveReportArchiveEntry(m_pArchive, report))
        JOURNAL(JL_NOR, JS_ERRO, JC_PDF, "cPDFoutput::ReportTail:faild save archive entry: %s", report->reportLabel);
    return result;
}

// The order matters: cached rows must be in the table before the totals row, and the totals before
// the item is finished. Each step runs only if the one before it succeeded.
int cPDFoutput::ReportTail(ReportData* report, uint32_t) {
    int result = m_bFileFailed || !ready() ? -1 : PDF_OK;
    if (result == PDF_OK) result = m_pItem->completeChart();
    // The report ended before the chart was full, for example 4 rows with a limit of 10. The chart
    // is placed as it is, and the rows still waiting in the cache are written under it.
    if (result == PDF_OK && m_bChartPending) {
        result = placeChart();
        if (result == PDF_OK && m_pChartRowCache) {
            m_pChartRowCache->setCursor(0);
            result = writeCachedRows();
        }
    }
    if (result == PDF_OK && report->grandTotals && report->reportType != RPT_LOG_DETAIL)
        result = addTotalsRow(report, userText(kPdfTotalsKey).c_str(), report->grandTotals);
    // Normally addTable has already placed the filters and these calls do nothing. They matter
    // when no row reached the table, as when the table is switched off.
    if (result == PDF_OK) result = addReportFilter();
    if (result == PDF_OK) result = addScheduleFilter();
    if (result == PDF_OK) result = m_pBuilder->finishItem(m_pItem.get());
    // finishFile needs the builder, so a build that has already lost it ends here, and the result
    // is forced to an error even if the last step succeeded.
    if (m_bFileFailed || !m_pBuilder) {
        JOURNAL_AT("cPDFoutput::ReportTail", JL_ALW, JS_ERRO, JC_PDF, "Exiting with error %d", result);
        if (result == PDF_OK) result = -1;
        failBuild();
    } else {
        result = finishFile(report, result, "cPDFoutput::ReportTail");
    }
    JOURNAL(JL_DUM, JS_INFO, JC_PDF, "cOutput::ReportTail: %u err: %d", report->reportId, result);
    return result;
}

// Takes the place of ReportHead, the rows and ReportTail, so it runs setupItem itself and also
// finishes the file.
int cPDFoutput::NoRecords(ReportData* report) {
    int result = m_bFileFailed ? -1 : setupItem();
    if (result == PDF_OK) {
        if (PDFFixedPaneLayout* body = m_pBuilder->getBodyLayout()) {
            // Makes chartSpace return 0, so the filter panes start at the top of the body.
            m_bShowChart = false;
            result = body->removeAllPanes();
            if (result == PDF_OK) result = addReportFilter();
            if (result == PDF_OK) result = addScheduleFilter();
            if (result == PDF_OK) result = m_pBuilder->finishItem(nullptr);
        } else {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Report's content pane was NULL.");
            result = PDF_NO_PANE;
        }
    }
    if (m_bFileFailed || !m_pBuilder) {
        if (result == PDF_OK) result = -1;
        failBuild();
    } else {
        result = finishFile(report, result, "cPDFoutput::NoRecords");
    }
    JOURNAL(JL_DUM, JS_INFO, JC_PDF, "cOutput::NoRecords: %u err: %d", report->reportId, result);
    return result;
}
