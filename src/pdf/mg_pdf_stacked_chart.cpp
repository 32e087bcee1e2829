// Stacked columns and bars: every level adds one segment to each category,
// in level order from the baseline out, in the level's colour. The levels
// are collected first and drawn together once all are in.
#include <algorithm>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_result.h"

namespace {
constexpr double kSlotFill = 0.75;
constexpr double kBaselineGap = 2;
}  // namespace

double PDFStackedCollector::stackedMax(const ChartEntries& entries, const ChartLevels& levels,
                                       double currentMax) const {
    if (levels.size() <= 1) return currentMax;
    double best = currentMax;
    for (size_t i = 0; i < entries.size(); ++i) {
        double sum = 0;
        for (const LevelChart* level : levels) sum += ChartValueAt(level->values, i);
        best = std::max(best, sum);
    }
    return best;
}

int PDFStackedCollector::collect(const ChartEntries& entries, const std::vector<double>& values, double red,
                                 double green, double blue) {
    const size_t n = entries.size();
    if (m_vCategories.empty() && n > 0) {
        try {
            m_vCategories.resize(n);
        } catch (const std::bad_alloc&) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct LevelEntries instance");
            return PDF_NO_MEMORY;
        }
    }
    // The first level decided the categories; a later level's values past
    // them are not drawn.
    const size_t count = std::min(n, m_vCategories.size());
    for (size_t i = 0; i < count; ++i) {
        if (!TryAppend(&m_vCategories[i], LevelEntry{ChartValueAt(values, i), red, green, blue})) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct LevelEntry instance");
            m_vCategories[i].clear();
            return PDF_NO_MEMORY;
        }
    }
    return PDF_OK;
}

int PDFStackcolumnChartPane::drawChartLevel(const ChartEntries& entries, double, const std::vector<double>& values,
                                            double red, double green, double blue) {
    m_dFirstOffset = entries.size() == 1 ? static_cast<double>(m_nWidth) / 2 : firstCategoryOffset(entries);
    m_dCategoryCount = static_cast<double>(entries.size());
    return collect(entries, values, red, green, blue);
}

// Segments fill without outline or transparency: the plot pane has drawn
// nothing else, so its state is the initial one.
int PDFStackcolumnChartPane::finishDrawing() {
    if (m_vCategories.empty()) return PDF_OK;
    const double barWidth = kSlotFill * static_cast<double>(m_nWidth) / m_dCategoryCount;
    // The tallest stack ends 2 points above the plot, which grows the pane:
    // every segment is measured against the height the plot was given.
    const uint64_t extent = m_nHeight;
    double x = m_dFirstOffset;
    int result = PDF_OK;
    for (size_t i = 0; i < m_vCategories.size() && result == PDF_OK; ++i, x += m_dCategoryStep) {
        double y = kBaselineGap;
        for (const LevelEntry& segment : m_vCategories[i]) {
            const double top = scaled(segment.value, extent) + y;
            result = setFillColor(segment.red, segment.green, segment.blue);
            if (result == PDF_OK) result = insertRectangle(x - barWidth / 2, y, barWidth, top - y);
            if (result != PDF_OK) break;
            y = top;
        }
    }
    return result;
}

int PDFStackbarChartPane::drawChartLevel(const ChartEntries& entries, double, const std::vector<double>& values,
                                         double red, double green, double blue) {
    m_dFirstOffset = firstCategoryOffset(entries);
    m_dCategoryCount = static_cast<double>(entries.size());
    return collect(entries, values, red, green, blue);
}

int PDFStackbarChartPane::finishDrawing() {
    if (m_vCategories.empty()) return PDF_OK;
    const double thickness = kSlotFill * (static_cast<double>(m_nHeight) - 2 * m_dFirstOffset) / m_dCategoryCount;
    double y = m_dFirstOffset;
    int result = pushState();
    if (result == PDF_OK) result = setLineWidth(0.1);
    if (result == PDF_OK) result = setStrokeColor(0.6, 0.6, 0.6);
    if (result == PDF_OK) result = setFillStrokeOp(FS_FILL | FS_STROKE, nullptr);
    if (result == PDF_OK) result = setGraphicsState(m_pGraphicsState);
    for (size_t i = 0; i < m_vCategories.size() && result == PDF_OK; ++i, y += m_dCategoryStep) {
        double x = kBaselineGap;
        for (const LevelEntry& segment : m_vCategories[i]) {
            const double right = scaled(segment.value, m_nWidth) + x;
            result = setFillColor(segment.red, segment.green, segment.blue);
            if (result == PDF_OK) result = setStrokeColor(segment.red, segment.green, segment.blue);
            if (result == PDF_OK) result = insertRectangle(x, y - thickness / 2, right - x, thickness);
            if (result != PDF_OK) break;
            x = right;
        }
    }
    if (result == PDF_OK) result = popState();
    return result;
}
