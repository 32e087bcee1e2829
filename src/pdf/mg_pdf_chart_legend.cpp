// The legend of a chart: a coloured swatch and a label per item (the
// levels when there are several, else the entries), filling one column
// from top to bottom, then the next. Beside the chart when its columns fit
// right of it, else under it, across the layout's width.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_language.h"
#include "pdf/mg_pdf_chart_layout.h"
#include "pdf/mg_pdf_chart_pane.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_graph_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"

namespace {
// The rule over a bottom legend spans the width less this share at each end.
constexpr double kRuleInset = 0.12;
constexpr double kRuleGap = 4;
// The first column's x when every item has a column of its own.
constexpr double kSingleRowIndent = 4;
constexpr double kLegendTextGrey = 0.2;

// A legend pane of `width`, or null (journalled).
PDFContentPane* MakeLegendPane(PDFReport* report, uint64_t width) {
    PDFContentPane* pane = nullptr;
    try {
        pane = new PDFContentPane(report, width);
    } catch (const std::bad_alloc&) {
    }
    if (!pane || !pane->isValid()) {
        delete pane;
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct PDFContentPane instance");
        return nullptr;
    }
    return pane;
}
}  // namespace

double PDFChartLayout::legendPitch(PDFContentPane* pane) { return pane->getLineHeight(kLegendFontSize) + kLegendRowGap; }

uint64_t PDFChartLayout::legendRowsBesideChart() {
    const double rows = static_cast<double>(m_pChartPane->getHeight()) / legendPitch(m_pChartPane);
    return rows > 0 ? static_cast<uint64_t>(rows) : 0;
}

int PDFChartLayout::placeLegend() {
    const uint64_t rows = legendRowsBesideChart();
    const uint64_t n = m_vEntries.size();
    // A chart lower than one legend row has no room beside it: the legend
    // goes below.
    m_bLegendAtRight = false;
    if (rows > 0) {
        const int64_t room = static_cast<int64_t>(getWidth()) - static_cast<int64_t>(m_pChartPane->getWidth()) -
                             static_cast<int64_t>(kChartFrameMargin);
        m_bLegendAtRight = room >= static_cast<int64_t>((n / rows + 1) * kLegendColumnWidth);
    }
    ChartEntries list;
    try {
        if (m_vLevels.size() > 1)
            list.assign(m_vLevels.begin(), m_vLevels.end());
        else
            list = m_vEntries;
    } catch (const std::bad_alloc&) {
        return PDF_NO_MEMORY;
    }
    return m_bLegendAtRight ? buildLegendRightSide(list) : buildLegendBottom(list);
}

int PDFChartLayout::buildLegendBottom(const ChartEntries& list) {
    const uint64_t width = getWidth();
    m_pLegendPane = MakeLegendPane(m_pDocument, width);
    if (!m_pLegendPane) return PDF_NO_MEMORY;
    const uint64_t items = list.size();
    const uint64_t columns = std::min<uint64_t>(items, width / kLegendColumnWidth);
    if (columns == 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "A chart %" PRIu64 " points wide has no room for a %" PRIu64
                "-point legend column.", width, kLegendColumnWidth);
        return PDF_OUT_OF_BOUNDS;
    }
    const uint64_t rows = (items + columns - 1) / columns;
    PDFContentPane* legend = m_pLegendPane;
    const double pitch = legendPitch(legend);
    const double w = static_cast<double>(width);
    int result = legend->pushState();
    if (result == PDF_OK) result = legend->setLineWidth(0.1);
    if (result == PDF_OK) {
        const double y = static_cast<double>(rows) * pitch + pitch + kRuleGap;
        result = legend->insertLine(kRuleInset * w, y, w - kRuleInset * w, y);
    }
    if (result == PDF_OK) result = populateLegend(list, rows, columns, true, false);
    if (result == PDF_OK) result = legend->popState();
    return result;
}

int PDFChartLayout::buildLegendRightSide(const ChartEntries& list) {
    const uint64_t rows = legendRowsBesideChart();
    const uint64_t columns = list.size() / rows + 1;
    m_pLegendPane = MakeLegendPane(m_pDocument, (columns - 1) * kLegendColumnWidth + kLegendColumnWidth);
    if (!m_pLegendPane) return PDF_NO_MEMORY;
    int result = m_pLegendPane->pushState();
    if (result == PDF_OK) result = populateLegend(list, rows, columns, false, true);
    if (result == PDF_OK) result = m_pLegendPane->popState();
    if (result != PDF_OK) JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error 0x%x building legend", static_cast<unsigned>(result));
    return result;
}

int PDFChartLayout::populateLegend(const ChartEntries& list, uint64_t rows, uint64_t columns, bool centredColumns,
                                   bool verticallyCentred) {
    PDFContentPane* legend = m_pLegendPane;
    // The legend draws in a font of its own, so its descriptor (stem
    // width) is not shared with the rest of the document's text.
    if (!m_pLegendFont) {
        PDFFont* font = nullptr;
        int result = m_pDocument->getDefaultFont(false, &font);
        if (result != PDF_OK) return result;
        font->setStemV(kLegendFontStemV);
        m_pLegendFont = font;
    }
    int result = legend->setCurrentFont(m_pLegendFont);
    if (result != PDF_OK) return result;

    const uint64_t items = list.size();
    const double pitch = legendPitch(legend);
    const double top = static_cast<double>(rows) * pitch;
    double offset = 0;
    if (verticallyCentred) {
        const double shown = static_cast<double>(items < rows ? items : rows);
        offset = (static_cast<double>(m_pChartPane->getHeight()) - shown * pitch) / 2;
    }
    const double start = top - offset;
    double firstColumn = 0;
    const uint64_t span = columns * kLegendColumnWidth;
    if (items <= columns)
        firstColumn = kSingleRowIndent;
    else if (centredColumns && getWidth() > span)
        firstColumn = static_cast<double>((getWidth() - span) >> 1);

    char* suffix = GetLocalizedStringForUser(kTruncSuffixKey, m_pDocument->getUserName().c_str());
    if (!suffix) return PDF_NO_MEMORY;
    result = legend->setCursor(start);
    uint64_t column = 0;
    for (uint64_t i = 0; i < items && result == PDF_OK; ++i) {
        const double x = firstColumn + static_cast<double>(column * kLegendColumnWidth);
        result = drawLegendItem(*list[i], x, suffix);
        if (result != PDF_OK) break;
        if ((i + 1) % rows == 0) {
            column = std::min(column + 1, columns - 1);
            result = legend->setCursor(start);
        } else {
            result = legend->moveCursorDown(pitch);
        }
    }
    free(suffix);
    return result;
}

// A swatch in the item's colour and its label, at the legend's cursor.
int PDFChartLayout::drawLegendItem(const PDFChartEntry& item, double x, const char* suffix) {
    PDFContentPane* legend = m_pLegendPane;
    const char* label = item.label.c_str();
    char* shortened = nullptr;
    if (m_pChartPane->getStringWidth(label, kLegendFontSize, 0) > kLegendLabelWidth) {
        int result = m_pChartPane->shortenString(label, suffix, kLegendFontSize, kLegendLabelWidth, &shortened);
        if (result != PDF_OK) return result;
        label = shortened;
    }
    const double swatch = legend->getLineHeight(kLegendFontSize);
    int result = legend->setFillColor(item.red, item.green, item.blue);
    if (result == PDF_OK) result = legend->insertRectangle(x, legend->getCursor() + 1, swatch, swatch);
    if (result == PDF_OK) result = legend->setFillColor(kLegendTextGrey, kLegendTextGrey, kLegendTextGrey);
    if (result == PDF_OK) result = legend->insertText(label, kLegendFontSize, x + kLegendLabelIndent, 0, 0);
    free(shortened);
    return result;
}
