// The vertical graph layout: categories along x, values up the left side,
// category labels under the plot, staggered on several rows when they are
// wider than a category.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_graph_layout.h"
#include "pdf/mg_pdf_result.h"

namespace {
// A category label is never given less than this width.
constexpr double kMinLabelWidth = 75;
// Room between labels of neighbouring categories, and between rows.
constexpr double kLabelGap = 5;
// Also serves as slack in the width test that decides how many rows are needed.
constexpr double kLabelRowGap = 2;
// Value labels end this far left of the plot.
constexpr double kValueLabelGap = 5;
}  // namespace

double PDFVerticalGraphChartLayout::categoryX(size_t i, size_t n) const {
    // A single category has an infinite step, and 0 times infinity is not a number, so the general
    // formula below cannot be used for it.
    if (n == 1) return static_cast<double>(m_nLeftMargin + m_nInnerWidth / 2);
    return static_cast<double>(m_nLeftMargin) + m_dFirstOffset + static_cast<double>(i) * m_dCategoryStep;
}

// Needs the scale, because the margin is measured from the whole part of the axis's top value.
int PDFVerticalGraphChartLayout::computeLeftMargin(double titleColumn, const ChartEntries&, uint64_t* margin) {
    char top[32];
    snprintf(top, sizeof top, "%" PRId64, TruncateToInt64(m_scale.top));
    *margin = ToWholePoints(getStringWidth(top, kAxisLabelFontSize, 0) + titleColumn + kValueLabelGap);
    return PDF_OK;
}

int PDFVerticalGraphChartLayout::computeLabelWidth(const ChartEntries&) {
    // A step of 50 gives (50 - 5) * 2 = 90 points; a step of 30 gives 50, which is raised to 75.
    m_dLabelWidth = std::max((m_dCategoryStep - kLabelGap) * 2, kMinLabelWidth);
    // Labels are centred on their category, so half of the last one reaches right of this point.
    // If that would pass the layout's edge the width is cut for all labels, even below the
    // minimum: with a first offset of 10 and the 20 points right of the plot it becomes 60. This
    // cut also turns the infinite width of a single category into a finite one.
    const double lastCentre = static_cast<double>(m_nLeftMargin + m_nInnerWidth) - m_dFirstOffset;
    if (m_dLabelWidth / 2 + lastCentre > static_cast<double>(m_nWidth))
        m_dLabelWidth = (static_cast<double>(m_nWidth) - lastCentre) * 2;
    return PDF_OK;
}

int PDFVerticalGraphChartLayout::computeBottomMargin(double titleSpace, double gap, const ChartEntries& entries,
                                                     uint64_t* margin) {
    const size_t n = entries.size();
    // Taken again because the plot has its real width by now, which it had not when drawGrid first
    // asked.
    m_dFirstOffset = m_pInner->firstCategoryOffset(entries);
    // One category has no step: it stands in the middle, and nothing is
    // placed a step away from it.
    m_dCategoryStep = n > 1 ? (static_cast<double>(m_nInnerWidth) - 2 * m_dFirstOffset) / static_cast<double>(n - 1)
                            : std::numeric_limits<double>::infinity();
    // The plot places its categories by the same step as the grid lines and labels.
    m_pInner->setCategoryStep(m_dCategoryStep);
    if (!m_bShowCategoryLabels) {
        // With 0 rows the vertical lines end at the bottom of the plot instead of reaching down to
        // a label.
        m_nLabelRows = 0;
        *margin = ToWholePoints(titleSpace + gap);
        return PDF_OK;
    }
    computeLabelWidth(entries);
    double widest = 0;
    for (const PDFChartEntry* e : entries)
        widest = std::max(widest, getStringWidth(e->label.c_str(), kAxisLabelFontSize, 0));
    uint64_t rows = 1;
    // The width for one row is kept, since m_dLabelWidth grows in the loop and buildCategoryLabels
    // needs both.
    const double base = m_dLabelWidth;
    // With categories less than 2 points apart the labels stay on one row, as each further row
    // would gain almost nothing.
    if (m_dCategoryStep >= 2) {
        // Every added row takes one step off the widest label. A width of 120 with a step of 50
        // goes to 70 and then 20, which gives 3 rows. There are never more rows than categories,
        // and an infinite step ends the loop at once.
        while (widest + kLabelRowGap > m_dCategoryStep && rows < n) {
            ++rows;
            widest = widest > m_dCategoryStep ? widest - m_dCategoryStep : 0;
            m_dLabelWidth += base;
        }
    }
    m_nLabelRows = rows;
    int result = buildCategoryLabels(entries, rows, base);
    const double row = getLineHeight(kAxisLabelFontSize) + kLabelRowGap;
    *margin = ToWholePoints(titleSpace + kLabelGap + row * static_cast<double>(rows) + gap);
    return result;
}

int PDFVerticalGraphChartLayout::drawHorizontalLines(const ChartEntries&) {
    const double left = static_cast<double>(m_nLeftMargin);
    const double right = left + static_cast<double>(m_nInnerWidth);
    // Value labels are placed this far below their gridline, to stand level with it.
    const double halfLine = getLineHeight(kAxisLabelFontSize) / 2;
    int result = PDF_OK;
    for (int i = 0; i < kValueGridlines && result == PDF_OK; ++i) {
        const double y = valueGridline(i, static_cast<double>(m_nBottomMargin), static_cast<double>(m_nInnerHeight), 0);
        result = i == 0 ? drawAxisLine(left, y, right, y) : insertLine(left, y, right, y);
        // Leaves before the label, so the error from the line is not overwritten by the label's
        // result.
        if (result != PDF_OK) break;
        const std::string label = valueLabel(i, true);
        // Right-aligned against the plot by the measured width of the formatted text.
        const double x = left - kValueLabelGap - getStringWidth(label.c_str(), kAxisLabelFontSize, 0);
        result = drawLabel(label.c_str(), kAxisLabelFontSize, x, y - halfLine);
    }
    return result;
}

int PDFVerticalGraphChartLayout::drawVerticalLines(const ChartEntries& entries) {
    const size_t n = entries.size();
    const double bottom = static_cast<double>(m_nBottomMargin);
    const double top = bottom + static_cast<double>(m_nInnerHeight);
    // Has to equal the row height used in drawCategoryLabels, or the lines would not end at their
    // labels. With a row of 8 and 3 rows, category index 4 is on row 1 and its line reaches 8 + 1
    // = 9 points below the plot.
    const double row = getLineHeight(kAxisLabelFontSize) + kLabelRowGap;
    int result = pushState();
    for (size_t i = 0; i < n && result == PDF_OK; ++i) {
        // A line reaches down to the row its category's label stands on.
        const double drop =
            m_bShowCategoryLabels && m_nLabelRows ? static_cast<double>(i % m_nLabelRows) * row + 1 : 0;
        const double x = categoryX(i, n);
        result = insertLine(x, bottom - drop, x, top);
    }
    // The value axis is drawn last and thicker, inside the pushed state, so the width does not
    // carry over to what follows.
    if (result == PDF_OK) result = setLineWidth(1.0);
    if (result == PDF_OK)
        result = insertLine(static_cast<double>(m_nLeftMargin), bottom, static_cast<double>(m_nLeftMargin), top);
    if (result == PDF_OK) result = popState();
    return result;
}

int PDFVerticalGraphChartLayout::drawCategoryLabels() {
    const size_t n = m_vCategoryLabels.size();
    const double h6 = getLineHeight(kAxisLabelFontSize);
    int result = PDF_OK;
    for (size_t i = 0; i < n && result == PDF_OK; ++i) {
        const char* label = m_vCategoryLabels[i].c_str();
        // Labels go round the rows in turn: with 3 rows, indexes 0, 1, 2, 3 stand on rows 0, 1, 2,
        // 0.
        const double row = m_nLabelRows ? static_cast<double>(i % m_nLabelRows) : 0;
        // With a bottom margin of 60 and a line height of 6 the rows are at 52, 44 and 36.
        const double y = static_cast<double>(m_nBottomMargin) - kLabelRowGap - h6 - row * (h6 + kLabelRowGap);
        result = drawLabel(label, kAxisLabelFontSize, categoryX(i, n) - getStringWidth(label, kAxisLabelFontSize, 0) / 2,
                           y);
    }
    return result;
}
