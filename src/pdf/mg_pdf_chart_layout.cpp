// Chart layout: the chart pane of each kind, the data callers feed in, and
// finalize, which draws the levels and places chart and legend (the legend
// itself is built in mg_pdf_chart_legend.cpp).
#include "pdf/mg_pdf_chart_layout.h"

#include <cmath>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_graph_layout.h"
#include "pdf/mg_pdf_result.h"

namespace {
// Bars run sideways, so their categories lie along y and their values along x. The axis title
// setters use this to swap axes.
bool IsHorizontal(int kind) { return kind == CK_BAR || kind == CK_STACKED_BAR; }

// The kind's chart pane, or null for an unknown kind or no memory.
PDFChartPane* MakeChartPane(PDFReport* report, PDFChartLayout* owner, int kind, uint64_t width, uint64_t height) {
    PDFChartPane* pane = nullptr;
    try {
        switch (kind) {
            case CK_PIE:
                // The pie's constructor takes only a width, so the height is set afterwards, while
                // the graph layouts take both at once.
                pane = new PDFPieChartPane(report, width);
                pane->setHeight(height);
                break;
            case CK_COLUMN:
            case CK_LINE:
            case CK_AREA:
            case CK_SCATTER:
            case CK_STACKED_COLUMN:
                pane = new PDFVerticalGraphChartLayout(report, owner, width, height, kind);
                break;
            case CK_BAR:
            case CK_STACKED_BAR:
                pane = new PDFHorizontalGraphChartLayout(report, owner, width, height, kind);
                break;
            default:
                return nullptr;
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // A pane can be constructed and still be unusable. Deleting it here leaves callers one failure
    // sign to test, a null pane.
    if (!pane->isValid()) {
        delete pane;
        return nullptr;
    }
    return pane;
}
}  // namespace

PDFChartLayout::PDFChartLayout(PDFReport* report, int kind, uint64_t width, uint64_t height)
    : PDFFramePaneLayout(report, kChartFrameMargin, ""), m_nKind(kind), m_pDocument(report) {
    setWidth(width);
    setHeight(height);
    setShowTitle(false);
    // The graph layouts receive this object while its constructor is still running. Its members
    // already hold their defaults by then, but there are no entries or levels yet.
    m_pChartPane = MakeChartPane(report, this, kind, width, height);
    if (!m_pChartPane) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct PDFChartPane instance");
        return;
    }
    if (kind == CK_PIE) legendNeeded = m_pChartPane->needsLegend();
}

// Both panes are deleted here even after addPane has placed them. The legend font is left alone
// because it belongs to the document.
PDFChartLayout::~PDFChartLayout() {
    delete m_pChartPane;
    delete m_pLegendPane;
    for (PDFChartEntry* entry : m_vEntries) delete entry;
    for (LevelChart* level : m_vLevels) delete level;
}

int PDFChartLayout::addChartEntry(const char* label, double red, double green, double blue) {
    // A negative maxEntries counts as 0. Cast directly, -1 would become the largest size_t and
    // lift the limit altogether.
    if (m_vEntries.size() >= static_cast<size_t>(maxEntries < 0 ? 0 : maxEntries)) return PDF_CHART_FULL;
    PDFChartEntry* entry = nullptr;
    try {
        entry = new PDFChartEntry(label, red, green, blue);
    } catch (const std::bad_alloc&) {
    }
    // Until the append succeeds the entry belongs to this method, so a failed append must free it.
    // If the allocation itself failed, the pointer is null and the delete does nothing.
    if (!entry || !TryAppend(&m_vEntries, entry)) {
        delete entry;
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to allocate PDFChartEntry object.");
        return PDF_NO_MEMORY;
    }
    return PDF_OK;
}

// Levels are addressed by the order in which they were added, so the first one is level 0 for
// addLevelValue and setLevelTotal.
int PDFChartLayout::addChartLevel(const char* label, double red, double green, double blue) {
    LevelChart* level = nullptr;
    try {
        level = new LevelChart(label, red, green, blue);
    } catch (const std::bad_alloc&) {
    }
    if (!level || !TryAppend(&m_vLevels, level)) {
        delete level;
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct LevelChart instance");
        return PDF_NO_MEMORY;
    }
    return PDF_OK;
}

int PDFChartLayout::addLevelValue(size_t level, double value) {
    if (level >= m_vLevels.size()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Chart level %zu does not exist (the chart has %zu).", level,
                m_vLevels.size());
        return kChartNoSuchLevel;
    }
    // Infinite or undefined values would turn every coordinate of the
    // chart into text no reader accepts.
    if (!std::isfinite(value)) {
        JOURNAL(JL_NOR, JS_WARN, JC_PDF, "A chart value that is not a finite number is drawn as 0.");
        value = 0;
    }
    std::vector<double>& values = m_vLevels[level]->values;
    // A value over the limit is dropped but still reported as success. This comes before the
    // maximum is updated, so with the default limit of 25 a 26th value of 900 leaves m_dMaxValue
    // unchanged.
    if (values.size() >= static_cast<size_t>(maxEntries < 0 ? 0 : maxEntries)) return PDF_OK;
    if (!TryAppend(&values, value)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to store a chart value.");
        return PDF_NO_MEMORY;
    }
    // The maximum covers the values of all levels and starts at 0: adding -3, 7 and 5 gives 7, and
    // a chart with only negative values stays at 0.
    if (value > m_dMaxValue) m_dMaxValue = value;
    return PDF_OK;
}

// The total is stored as given. It is neither computed from the level's values nor updated when
// more are added.
int PDFChartLayout::setLevelTotal(size_t level, double total) {
    if (level >= m_vLevels.size()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Chart level %zu does not exist (the chart has %zu).", level,
                m_vLevels.size());
        return kChartNoSuchLevel;
    }
    m_vLevels[level]->total = total;
    return PDF_OK;
}

void PDFChartLayout::setShowCategoryLabels(bool show) {
    // The cast holds because MakeChartPane builds a graph layout for every known kind except the
    // pie, and an unknown kind leaves the pane null.
    if (m_nKind != CK_PIE && m_pChartPane) static_cast<PDFGraphChartLayout*>(m_pChartPane)->setShowCategoryLabels(show);
}

bool PDFChartLayout::setCategoryAxisTitle(const char* title) {
    if (m_nKind == CK_PIE || !m_pChartPane) return false;
    auto* graph = static_cast<PDFGraphChartLayout*>(m_pChartPane);
    return IsHorizontal(m_nKind) ? graph->setYAxisTitle(title) : graph->setXAxisTitle(title);
}

bool PDFChartLayout::setValueAxisTitle(const char* title) {
    if (m_nKind == CK_PIE || !m_pChartPane) return false;
    auto* graph = static_cast<PDFGraphChartLayout*>(m_pChartPane);
    return IsHorizontal(m_nKind) ? graph->setXAxisTitle(title) : graph->setYAxisTitle(title);
}

int PDFChartLayout::finalize() {
    if (!m_pChartPane) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFChartLayout::finalize: the chart of kind %d has no chart pane.", m_nKind);
        return PDF_NO_MEMORY;
    }
    if (m_vEntries.empty() || m_vLevels.empty()) return PDF_OK;
    // The width is read before anything is drawn and set again after placing, so the frame ends
    // with the width it started with.
    const uint64_t width = getWidth();
    for (const LevelChart* level : m_vLevels) {
        int result = m_pChartPane->drawChartLevel(m_vEntries, level->total, level->values, level->red, level->green,
                                                  level->blue);
        if (result != PDF_OK) return result;
    }
    // The stacked kinds only collect segments in drawChartLevel and draw them here, so this must
    // follow the last level and precede placing.
    int result = m_pChartPane->finishDrawing();
    if (result == PDF_OK) result = placePanes(width);
    if (result == PDF_OK) setWidth(width);
    return result;
}

int PDFChartLayout::placePanes(uint64_t width) {
    uint64_t chartY = 0;
    // With several levels a legend is built even if legendNeeded is false, as the levels must be
    // told apart.
    if (legendNeeded || m_vLevels.size() > 1) {
        // placeLegend both creates m_pLegendPane and decides m_bLegendAtRight, so neither may be
        // read before it returns.
        int result = placeLegend();
        if (result != PDF_OK) return result;
        if (!m_bLegendAtRight) {
            result = addPane(m_pLegendPane, 0, 0, m_pLegendPane->getWidth(), m_pLegendPane->getHeight());
            if (result != PDF_OK) return result;
            // Every kind stands above a legend under it: placed at 0 the
            // legend would cover the axis title and category labels of a
            // graph, or the lower part of a pie.
            chartY = m_pLegendPane->getHeight() + kChartFrameMargin;
        }
    }
    // The size is taken only now because drawing can change it: a pie shrinks to a square with its
    // first level.
    const uint64_t cw = m_pChartPane->getWidth(), ch = m_pChartPane->getHeight();
    if (m_pLegendPane && m_bLegendAtRight) {
        const uint64_t total = m_pLegendPane->getWidth() + cw;
        // The widths are unsigned, so they are compared before subtracting; otherwise a pair wider
        // than the frame would wrap to a huge x instead of starting at 0.
        const uint64_t x = total < width ? (width - total) / 2 : 0;
        int result = addPane(m_pChartPane, x, 0, cw, ch);
        if (result == PDF_OK)
            result = addPane(m_pLegendPane, x + cw + kChartFrameMargin, 0, m_pLegendPane->getWidth(),
                             m_pLegendPane->getHeight());
        return result;
    }
    // A chart 300 wide in a frame of 500 starts at x = 100.
    const uint64_t x = cw < width ? (width - cw) / 2 : 0;
    return addPane(m_pChartPane, x, chartY, cw, ch);
}

int PDFChartLayout::addImagesToPage(PDFPage* page) {
    int result = m_pChartPane ? m_pChartPane->addImagesToPage(page) : PDF_OK;
    if (result == PDF_OK && m_pLegendPane) result = m_pLegendPane->addImagesToPage(page);
    return result;
}

int PDFChartLayout::addGraphicsStatesToPage(PDFPage* page) {
    int result = m_pChartPane ? m_pChartPane->addGraphicsStatesToPage(page) : PDF_OK;
    if (result == PDF_OK && m_pLegendPane) result = m_pLegendPane->addGraphicsStatesToPage(page);
    return result;
}

// The legend draws in a font of its own, so asking the chart pane alone would leave that font
// unregistered on the page.
int PDFChartLayout::addFontsToPage(PDFPage* page) {
    int result = m_pChartPane ? m_pChartPane->addFontsToPage(page) : PDF_OK;
    if (result == PDF_OK && m_pLegendPane) result = m_pLegendPane->addFontsToPage(page);
    return result;
}
