// A dashboard export's pane: its report and how it is laid out into a
// column (mg_pdf_dashboard_item.h).
#include "pdf/mg_pdf_dashboard_item.h"

#include <cmath>
#include <cstdlib>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_language.h"
#include "logdb/mg_profile_context.h"
#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_chart_layout.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_dashboard.h"
#include "pdf/mg_pdf_frame_layout.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_report_item.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_table.h"
#include "reports/mg_output.h"
#include "reports/mg_replace_tokens.h"
#include "reports/mg_reports.h"
#include "reports/mg_rptrowlist.h"
#include "settings/mg_cfg_node.h"

namespace {

// Null for a null report, for one without an output and for one whose output is of another kind,
// so callers test the result before reading rows.
cCacheOutput* CacheOf(ReportData* report) {
    return report ? dynamic_cast<cCacheOutput*>(report->output) : nullptr;
}

// A cached row as the row cache hands it out.
struct CachedRow {
    int count = 0;
    char** texts = nullptr;
    int nesting = 0;
    int leaf = 0;
};

}  // namespace

// Remembers the id the slot holds now. Slots are reused, so later code compares the two ids before
// it takes the slot's report for its own.
PDFDashboardItem::PDFDashboardItem(ReportData* slot)
    : report(slot), m_nReportId(slot ? slot->reportId : 0) {}

PDFDashboardItem::~PDFDashboardItem() {
    // The layout goes first, because the item builder was made with the report that is released
    // next.
    dropLayout();
    releaseReport();
}

void PDFDashboardItem::dropLayout() {
    // The chart and table belong to the item builder; the panes to the
    // document, which goes after them.
    itemBuilder.reset();
    subtitleBox.reset();
    frame.reset();
}

void PDFDashboardItem::releaseReport() {
    // Until addTask the slot is the web layer's, which releases it itself.
    if (!report || !m_bOwnsReport) return;
    // The id may change until the slot is locked, so it is compared only under the lock.
    LockReportData(report);
    // Id 0 names no live report; any other id than ours means the slot was
    // reaped and now holds somebody else's report.
    if (m_nReportId != 0 && report->reportId == m_nReportId) ReleaseReportData(report);
    UnlockReportData(report);
    // Makes a second call do nothing, so the end of the task and the destructor can both call
    // this.
    report = nullptr;
}

// Also false when the slot now holds another report; placeInColumn then leaves the item out
// without an error.
bool PDFDashboardItem::isReportFinished() {
    if (!report) return false;
    LockReportData(report);
    const bool finished = report->reportId == m_nReportId && ReportStateOf(report) == RS_FINISHED;
    // Read from now on: the reaper keeps away from a slot touched recently.
    if (finished) report->lastTouched = ReportNow();
    UnlockReportData(report);
    return finished;
}

int PDFDashboardItem::setReportConfig(CfgNode* definition) {
    if (!definition) return PDF_NO_MEMORY;
    CfgNode* copy = nullptr;
    {
        // The tree stays locked only for the copy. The item then works on its own definition,
        // which configureBaseReport may change without touching the caller's.
        ScopedTreeLock lock(definition);
        copy = definition->CloneNodeIntoTree(nullptr, nullptr);
    }
    if (!copy) return PDF_NO_MEMORY;
    reportDefinition.reset(copy);
    return PDF_OK;
}

// Shows only the calcBy and baseField columns, picks the sort column and replaces the report's
// output with one that matches. Called from addTask with the slot locked and before the report is
// queued.
int PDFDashboardItem::configureBaseReport() {
    if (!baseReport) return PDF_OK;
    const ProfileContext* context = report->databaseContext;
    for (int32_t i = 0; i < report->columnCount && i < kReportMaxColumns; ++i) {
        // A column without a query item or a known field gets an empty name and is hidden by the
        // last branch.
        const int32_t field = report->queryItems ? report->queryItems[0].columnFields[i] : -1;
        const std::string name =
            context && field >= 0 && size_t(field) < context->fields.size() ? context->fields[size_t(field)].name : "";
        // Tested before baseField, so a column that is both counts as calcBy. With `trend` the
        // calcBy column is charted and the report sorts by baseField; without it the report sorts
        // by calcBy.
        if (!name.empty() && name == calcBy) {
            report->columnVisible[i] = 1;
            if (trend) {
                CfgNode* column =
                    reportDefinition ? reportDefinition->FindChildPath({"graphs", "graph_columns", "0"}) : nullptr;
                // The graph takes the column's position `i`, while sortColumn takes the field's
                // index in the context. The two numbers differ in general and must not be swapped.
                if (column) column->SetNodeValue(int(i));
            } else {
                report->sortColumn = field;
            }
        } else if (!name.empty() && name == baseField) {
            report->columnVisible[i] = 1;
            if (trend) report->sortColumn = field;
        } else {
            report->columnVisible[i] = 0;
        }
    }
    if (report->format != RF_PDF && report->format != RF_CACHE) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Invalid format for output object.");
        return -1;
    }
    cOutput* output = CreateReportOutput(report->format);
    if (!output) return PDF_NO_MEMORY;
    // The old output is deleted only once the new one exists, so a failed creation leaves the
    // report with a usable output.
    delete report->output;
    report->output = output;
    // The writer's column formatters follow the columns shown above.
    if (output->Init(report) != 0 || output->ReportSetup(report, reportDefinition.get()) != 0) return PDF_NO_MEMORY;
    return PDF_OK;
}

// ------------------------------------------------------------ layout

int PDFDashboardItem::prepare(PDFBuilder* builder) {
    // The first call makes the item builder and the frame. Later calls, for a table that goes on
    // in another column, keep the builder and its place in the rows and only empty the frame.
    PDFReport* document = builder->getDocument();
    if (!itemBuilder) {
        itemBuilder.reset(new (std::nothrow) PDFReportItemBuilder(report, builder));
        if (!itemBuilder) return PDF_NO_MEMORY;
        if (cCacheOutput* cache = CacheOf(report); cache && cache->hasTotals())
            itemBuilder->addCounterTotals(cache->totals(), cache->counterCount());
        const int columns = exportJob ? exportJob->getColumnCount() : 1;
        // An even share of the page: 792 points and 3 columns give 264. This is just the width the
        // table is laid out at; placeTable scales it to the real column.
        itemBuilder->setTableWidth(document->getPageWidth() / uint64_t(columns));
        int result = itemBuilder->configureGraphs(reportDefinition.get());
        // configureGraphs can return 1, which is turned into this layer's own error code.
        if (result == 1) result = PDF_NO_MEMORY;
        if (result != PDF_OK) return result;
        itemBuilder->setRowLimit(rowLimit);
        itemBuilder->setGraphType(chartType);
    }
    if (!frame) {
        frame.reset(new (std::nothrow) PDFFramePaneLayout(document, kDashboardItemMargin, exportTitle.c_str()));
        if (!frame) return PDF_NO_MEMORY;
    } else {
        // The frame still holds the panes and title of the previous column, so they are taken out
        // before it is filled again.
        int result = frame->removeAllPanes();
        if (result == PDF_OK) result = frame->clearTitlePane();
        if (result != PDF_OK) return result;
    }
    return PDF_OK;
}

int PDFDashboardItem::placeCut(PDFFixedPaneLayout* column, uint64_t* remaining) {
    // Nothing of the item can be shown whole, and a later column or page
    // would be no larger: the frame and the subtitle's top are shown, the
    // rest of the item is given up so that the layout goes on.
    JOURNAL(JL_NOR, JS_WARN, JC_PDF, "Dashboard pane \"%s\" does not fit its column; it is cut.",
            exportTitle.c_str());
    // Both parts count as done, so a later call does not try the item again and the layout cannot
    // loop on it.
    chartPlaced = true;
    tableDone = true;
    const uint64_t width = column->getWidth();
    const uint64_t height = *remaining;
    frame->setWidth(width);
    frame->setHeight(height);
    int result = column->addPane(frame.get(), 0, 0, width, height);
    const uint64_t top = frame->getTitleAreaHeight();
    if (result == PDF_OK && subtitleBox && top < height) {
        // With a height of 40, a title area of 30 and a subtitle of 16, the box is cut to 10 and
        // lands at y 0. The test above keeps the subtraction from going below zero.
        const uint64_t box = std::min<uint64_t>(subtitleBox->getHeight(), height - top);
        result = column->addPane(subtitleBox.get(), 0, height - top - box, subtitleBox->getWidth(), box);
    }
    *remaining = 0;
    return result;
}

int PDFDashboardItem::placeInColumn(PDFBuilder* builder, PDFFixedPaneLayout* column, uint64_t* remaining,
                                    bool* full) {
    *full = false;
    if (!isReportFinished()) return PDF_OK;
    int result = prepare(builder);
    if (result != PDF_OK) return result;
    const uint64_t columnWidth = column->getWidth();
    // True only while nothing has been taken from the column. An item that does not fit here would
    // not fit a new column either, so it is cut or shrunk instead of moved on.
    const bool emptyColumn = *remaining == column->getHeight();
    frame->setShowTitle(true);
    frame->setWidth(columnWidth);
    // All the free height for now, to measure with; the final height is set once the content is
    // known.
    frame->setHeight(*remaining);
    frame->computeTitleHeight();
    const uint64_t m = frame->getMargin();
    const uint64_t top = frame->getTitleAreaHeight();
    if (!subtitleBox) {
        result = buildSubtitlePane(builder);
        if (result != PDF_OK) return result;
    }
    const uint64_t box = subtitleBox->getHeight();
    // From here y is the height used so far, counted from the top, with the lower margin already
    // in it.
    double y = double(box + top + m);
    if (y >= double(*remaining)) {
        if (emptyColumn) return placeCut(column, remaining);
        *full = true;
        return PDF_OK;
    }
    const double inner = double(frame->getInnerWidth());
    // Keeps the scale factors below from becoming zero or negative.
    if (inner < 1) return placeCut(column, remaining);

    // The chart.
    PDFChartLayout* chart = nullptr;
    double chartWidth = 0, chartHeight = 0, chartY = 0;
    if (showChart && !chartPlaced) {
        // A chart that was moved to the next column is already built and is only placed there.
        if (!chartBuilt) {
            result = buildChart();
            if (result != PDF_OK) return result;
        }
        if (itemBuilder->chartedRows() < 1 || !itemBuilder->chart()) {
            // With nothing to chart the item falls back to its table, even if the table was not
            // asked for.
            showChart = false;
            showTable = true;
        } else {
            chart = itemBuilder->chart();
            chartWidth = double(chart->getWidth());
            chartHeight = double(chart->getHeight());
            if (chartWidth > inner) {
                // Keeps the proportions: a chart of 600 by 300 in an inner width of 300 becomes
                // 300 by 150.
                chartHeight *= inner / chartWidth;
                chartWidth = inner;
            }
            if (y + chartHeight > double(*remaining)) {
                if (!emptyColumn) {
                    *full = true;
                    return PDF_OK;
                }
                // Taller than an empty column: shrunk to what is left.
                const double room = double(*remaining) - y;
                // The width is scaled first, while chartHeight still holds the old height: 300 by
                // 400 with room for 200 becomes 150 by 200.
                chartWidth *= room / chartHeight;
                chartHeight = room;
            }
            y += chartHeight;
            // The chart's lower edge, counted from the column's bottom, so that its top edge
            // touches the area of title and subtitle.
            chartY = double(*remaining) - double(top) - double(box) - chartHeight;
        }
    }

    // The table.
    bool rowsPlaced = false;
    double tableBoxWidth = 0, tableBoxHeight = 0;
    PDFTable* table = itemBuilder->table();
    if (showTable && !tableDone && table) {
        // True when the table has nothing above it in the column. Moving it on would gain no room
        // then, so it may be shortened instead.
        const bool firstOnPage = emptyColumn && !chart;
        if (firstOnPage) table->setShortenToFit(true);
        const double available = double(*remaining) - (chart ? y + kDashboardItemMargin : y);
        result = placeTable(builder, inner, available, firstOnPage, full, &rowsPlaced);
        // Switched off before the result is tested, so that the setting does not outlast an error.
        table->setShortenToFit(false);
        if (result != PDF_OK) return result;
        if (rowsPlaced) {
            const double t = inner / double(itemBuilder->tableWidth());
            tableBoxWidth = double(itemBuilder->tableWidth()) * t;
            // Rounded to the nearest whole point: 100.4 gives 100 and 100.5 gives 101.
            tableBoxHeight = std::floor(double(table->getHeight()) * t + 0.5);
            // The frame closes around the rows really used, not around the whole height the table
            // was offered.
            y = double(uint64_t(y + double(table->getUsedHeight()) * t + (chart ? kDashboardItemMargin : 0)));
        }
    }
    // No frame is drawn without content. Either `full` is set and the item comes again, or a
    // continued table had no rows left.
    if (!rowsPlaced && !chart) return PDF_OK;

    // Bounded by the free height, so the subtraction from `remaining` at the end cannot wrap
    // around.
    const uint64_t frameHeight = std::min<uint64_t>(uint64_t(y), *remaining);
    frame->setWidth(columnWidth);
    frame->setHeight(frameHeight);
    // Hung from the top of the free space: with 500 left and a frame of 200 it sits at y 300, and
    // 300 is left for the next item.
    result = column->addPane(frame.get(), 0, *remaining - frameHeight, columnWidth, frameHeight);
    // The test keeps the unsigned sum from wrapping. With 500 left, a title area of 30, a margin
    // of 5 and a box of 20, the subtitle sits at 455, which leaves 5 points above the chart's top
    // edge at 450.
    if (result == PDF_OK && *remaining >= top + box)
        result = column->addPane(subtitleBox.get(), 0, *remaining - top + m - box, subtitleBox->getWidth(), box);
    if (result == PDF_OK && chart) {
        result = column->addPane(chart, m, uint64_t(std::max(chartY, 0.0)), uint64_t(chartWidth),
                                 uint64_t(chartHeight));
        // A table that continues in the next column must not bring the chart along again.
        chartPlaced = true;
    }
    // The table's box stands on the column's lower margin and has the height offered in
    // placeTable, scaled back. With the numbers above and no chart, 445 points from y 5 reach 450,
    // just below the subtitle.
    if (result == PDF_OK && rowsPlaced)
        result = column->addPane(table, m, m, uint64_t(tableBoxWidth), uint64_t(tableBoxHeight));
    *remaining -= frameHeight;
    return result;
}

int PDFDashboardItem::placeTable(PDFBuilder* builder, double inner, double available, bool firstOnPage,
                                 bool* full, bool* placed) {
    *placed = false;
    PDFTable* table = itemBuilder->table();
    // Drops the rows drawn for the previous column; which row comes next is kept by the row cache,
    // not by the table.
    int result = table->clearContent();
    if (result != PDF_OK) return result;
    const uint64_t width = itemBuilder->tableWidth();
    result = table->setWidth(width);
    if (result != PDF_OK) return result;
    // Laid out at its own width and scaled into the column: the height it
    // gets is the room it will take once scaled.
    const double scale = inner / double(width);
    // With an inner width of 250 and a table width of 500 the scale is 0.5, so 200 free points
    // become a height of 400 in the table's own units.
    result = table->setHeight(uint64_t(std::max(available / scale, 0.0)));
    if (result != PDF_OK) return result;
    // Declared ahead of the first goto, since C++ forbids a jump past an initialised variable into
    // its scope.
    cCacheOutput* cache = CacheOf(report);
    CachedRow row;
    result = table->flushRows();
    if (result == PDF_NO_ROOM) goto columnFull;
    if (result != PDF_OK) return result;
    if (!tableStarted) {
        // GetFirstRow returns 0 when there is a row and sets the cache to the start, which is also
        // how a table that was taken back begins again.
        if (cache && cache->GetFirstRow(&row.count, &row.texts, &row.nesting, &row.leaf) == 0) {
            tableStarted = true;
        } else {
            char* text = GetLocalizedStringForUser(kPdfNoRecordsKey, builder->getDocument()->getUserName().c_str());
            // A report without rows gets one message row and is done. If there is no localized
            // text, the key itself is shown; free accepts the null pointer.
            result = table->insertMessageRow(text ? text : kPdfNoRecordsKey);
            free(text);
            if (result == PDF_NO_ROOM) goto columnFull;
            if (result != PDF_OK) return result;
            *placed = true;
            tableDone = true;
            return PDF_OK;
        }
    } else {
        // A table continued from an earlier column or page.
        firstOnPage = true;
        // Tells the builder that this is a continuation. Any rows already shown in earlier columns
        // stay there, so this part may not be taken back below.
        itemBuilder->setContinued(true);
        table->setShortenToFit(true);
        if (!cache || cache->GetNextRow(&row.count, &row.texts, &row.nesting, &row.leaf) != 0) {
            tableDone = true;
            return PDF_OK;
        }
    }
    // `cache` is not null here: both ways into the loop have read a row from it.
    for (;;) {
        result = itemBuilder->writeTableRow(cache, row.count, row.texts, row.nesting, row.leaf);
        if (result == PDF_NO_ROOM) {
            // The row was read but not written. Putting it back lets GetNextRow deliver it first
            // in the next column, so no row is lost.
            cache->rowCache().UngetRow();
            break;
        }
        if (result != PDF_OK) return result;
        *placed = true;
        // Only the first row of a column may be shortened; later ones that do not fit move on
        // whole.
        table->setShortenToFit(false);
        if (cache->GetNextRow(&row.count, &row.texts, &row.nesting, &row.leaf) != 0) {
            tableDone = true;
            return PDF_OK;
        }
    }
columnFull:
    *full = true;
    if (!firstOnPage) {
        // Under other content: the table starts again, whole, at the top of
        // the next column or page.
        table->clearContent();
        table->clearShadings();
        *placed = false;
        // Sends the next call back to GetFirstRow, so the rows dropped here are written again. A
        // table that was first in its column skips this block and keeps what it has placed.
        tableStarted = false;
    }
    return PDF_OK;
}

int PDFDashboardItem::buildSubtitlePane(PDFBuilder* builder) {
    // The token is replaced in the stored text itself. The pane is built once per item, after the
    // report has finished, so the date range is known by then.
    if (report && report->output)
        exportSubtitle = ReplaceTokens(exportSubtitle, {{"dateRange", report->output->GetDateRange(report)}});
    subtitleBox.reset(new (std::nothrow) PDFContentPane(builder->getDocument(), frame->getWidth()));
    if (!subtitleBox || !subtitleBox->isValid()) {
        subtitleBox.reset();
        return PDF_NO_MEMORY;
    }
    PDFContentPane* pane = subtitleBox.get();
    const double w = double(pane->getWidth());
    // Takes the inset off both sides. The test stops the unsigned subtraction from wrapping in a
    // very narrow pane, which gets a wrap width of 1: with an inset of 5, 200 gives 190 and 10
    // gives 1.
    const uint64_t wrap = pane->getWidth() > 2 * uint64_t(kDashboardSubtitleInset)
                              ? pane->getWidth() - 2 * uint64_t(kDashboardSubtitleInset)
                              : 1;
    // Lines are counted before anything is drawn, because the pane's height and the background box
    // depend on them.
    const uint64_t lines =
        pane->computeTextLines(exportSubtitle.c_str(), kDashboardSubtitleSize, wrap, nullptr, nullptr, nullptr);
    const double lh = pane->getLineHeight(kDashboardSubtitleSize) + 2;
    // Rounded up so that the last line is not cut: 3 lines of 10.3 plus 2 make 32.9, so the pane
    // is 33 high.
    const double h = std::ceil(double(lines) * lh + 2);
    int result = pane->setHeight(uint64_t(h));
    if (result == PDF_OK) result = pane->setFillStrokeOp(2, nullptr);
    if (result == PDF_OK) result = pane->setLineWidth(0.1);
    if (result == PDF_OK) result = pane->setStrokeColor(0.698, 0.698, 0.698);
    if (result == PDF_OK) result = pane->setFillColor(0.89, 0.89, 0.89);
    // The path runs from the lower left corner up, across and down again, so the background covers
    // the whole pane.
    if (result == PDF_OK) result = pane->moveTo(0, 0);
    if (result == PDF_OK) result = pane->lineTo(0, h);
    if (result == PDF_OK) result = pane->lineTo(w, h);
    if (result == PDF_OK) result = pane->lineTo(w, 0);
    if (result == PDF_OK) result = pane->setFillStrokeOp(3, nullptr);
    if (result == PDF_OK) result = pane->lineTo(0, 0);
    if (result == PDF_OK) result = pane->closePath();
    // Text runs downwards, so the first of several lines has to start higher: 3 lines of 10 move
    // the cursor up by 22. A single line needs no move.
    if (result == PDF_OK && lines > 1) result = pane->moveCursorUp(double(lines - 1) * lh + 2);
    // Set again after the box; otherwise the text would get the colour of its background.
    if (result == PDF_OK) result = pane->setFillColor(0.2, 0.2, 0.2);
    if (result == PDF_OK)
        result = pane->insertText(exportSubtitle.c_str(), kDashboardSubtitleSize, kDashboardSubtitleInset, wrap, 0);
    return result;
}

int PDFDashboardItem::buildChart() {
    int result = itemBuilder->buildChart("", kReportItemChartLimit);
    if (result != PDF_OK) return result;
    // The builder may have no chart; placeInColumn then shows the table.
    if (PDFChartLayout* chart = itemBuilder->chart()) {
        chart->setShowFrame(false);
        chart->legendNeeded = legendShown;
        chart->maxEntries = kDashboardChartEntries;
    }
    cCacheOutput* cache = CacheOf(report);
    CachedRow row;
    int charted = 0;
    // Without a cache `got` starts at -1 and no row is read. The loop moves the cache's position,
    // which does no harm because the table has not started yet and begins with its own
    // GetFirstRow.
    for (int got = cache ? cache->GetFirstRow(&row.count, &row.texts, &row.nesting, &row.leaf) : -1;
         got == 0 && charted < itemBuilder->rowLimit();
         got = cache->GetNextRow(&row.count, &row.texts, &row.nesting, &row.leaf)) {
        // A group report charts its groups' summary rows.
        if (report->reportType == RPT_ONE_LEVEL_GROUP && !(row.nesting == 1 && row.leaf == 0)) continue;
        result = itemBuilder->addChartRow(0, row.count, row.texts);
        if (result != PDF_OK) return result;
        // Counts only charted rows, so detail rows skipped in a group report do not use up the row
        // limit.
        ++charted;
    }
    result = itemBuilder->finishChart();
    // Set only on success, after which placeInColumn does not feed the rows in a second time.
    if (result == PDF_OK) chartBuilt = true;
    return result;
}
