// The horizontal graph layout: categories up the left side, one label line
// apart (the layout grows with its entries), values along x.
#include <algorithm>

#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_graph_layout.h"
#include "pdf/mg_pdf_result.h"

namespace {
// Stands between the title column and the labels, and twice in the bottom margin, around the row
// of value labels.
constexpr double kLabelGap = 5;
// Added to the line height this makes the category step; it also sets the value labels off from
// the plot.
constexpr double kLabelRowGap = 2;
// Room under the value labels.
constexpr double kBottomExtra = 8;
// The last gridline stands this far right of the plot without headroom.
constexpr double kLastGridlineExtra = 2;
}  // namespace

// Takes the widest label, capped at kHorizontalLabelWidth. With a title column of 30 and a widest
// label of 140 the margin is 30 + 5 + 100 = 135; with labels switched off it is 35.
int PDFHorizontalGraphChartLayout::computeLeftMargin(double titleColumn, const ChartEntries& entries,
                                                     uint64_t* margin) {
    double labels = 0;
    if (m_bShowCategoryLabels)
        for (const PDFChartEntry* e : entries)
            labels = std::max(labels, std::min(getStringWidth(e->label.c_str(), kAxisLabelFontSize, 0),
                                               kHorizontalLabelWidth));
    *margin = ToWholePoints(titleColumn + kLabelGap + labels);
    return PDF_OK;
}

// A fixed width is enough here: neighbouring labels lie above one another and do not compete for
// room along x.
int PDFHorizontalGraphChartLayout::computeLabelWidth(const ChartEntries&) {
    m_dLabelWidth = kHorizontalLabelWidth;
    return PDF_OK;
}

// The bottom holds the X title and one row of value labels; the height
// follows the number of categories.
int PDFHorizontalGraphChartLayout::computeBottomMargin(double, double, const ChartEntries& entries,
                                                       uint64_t* margin) {
    // Must run before the labels are built, because buildCategoryLabels reads the width it sets.
    computeLabelWidth(entries);
    int result = buildCategoryLabels(entries, 1, kHorizontalLabelWidth);
    if (result != PDF_OK) return result;
    const double h6 = getLineHeight(kAxisLabelFontSize);
    *margin = ToWholePoints(getLineHeight(kAxisTitleFontSize) + kLabelGap + kLabelGap + h6 + kBottomExtra);
    // The plot gets the same step as the grid, so that its bars line up with the category lines
    // and labels.
    m_dCategoryStep = h6 + kLabelRowGap;
    m_pInner->setCategoryStep(m_dCategoryStep);
    // Replaces the height given at construction. Ten entries with a step of 9, a first offset of
    // 10 and a margin of 40 give 20 + 90 + 40 + 5 = 155, from which drawGrid then takes a plot
    // height of 110.
    m_nHeight = ToWholePoints(2 * m_dFirstOffset + static_cast<double>(entries.size()) * m_dCategoryStep) + *margin +
                kGridTopGap;
    return PDF_OK;
}

int PDFHorizontalGraphChartLayout::drawHorizontalLines(const ChartEntries& entries) {
    // Asked again now that the plot has its final width and height; the category labels, drawn
    // later, use this value too.
    m_dFirstOffset = m_pInner->firstCategoryOffset(entries);
    const double left = static_cast<double>(m_nLeftMargin);
    const double right = left + static_cast<double>(m_nInnerWidth);
    const double bottom = static_cast<double>(m_nBottomMargin);
    int result = pushState();
    for (size_t i = 0; i < entries.size() && result == PDF_OK; ++i) {
        const double y = bottom + m_dFirstOffset + static_cast<double>(i) * m_dCategoryStep;
        result = insertLine(left, y, right, y);
    }
    // Thickens only the line along the bottom of the plot. The popState below brings back the thin
    // width for the value gridlines that follow.
    if (result == PDF_OK) result = setLineWidth(1.0);
    if (result == PDF_OK) result = insertLine(left, bottom, right, bottom);
    if (result == PDF_OK) result = popState();
    return result;
}

// Value gridlines up the plot, their labels under it; a label that would
// run into the one before it is left out.
int PDFHorizontalGraphChartLayout::drawVerticalLines(const ChartEntries&) {
    const double left = static_cast<double>(m_nLeftMargin);
    const double extent = static_cast<double>(m_nInnerWidth);
    const double bottom = static_cast<double>(m_nBottomMargin);
    // The lines run to the top of the layout, through the gap above the plot.
    const double top = static_cast<double>(m_nHeight);
    const double gap = extent / (m_scale.headroom ? 9 : 8);
    int result = PDF_OK;
    for (int i = 0; i < kValueGridlines && result == PDF_OK; ++i) {
        const double x = valueGridline(i, left, extent, kLastGridlineExtra);
        result = i == 0 ? drawAxisLine(x, bottom, x, top) : insertLine(x, bottom, x, top);
    }
    // Set once, since the value labels share one row under the plot.
    if (result == PDF_OK) result = setCursor(bottom - getLineHeight(kAxisLabelFontSize) - kLabelRowGap);
    double lastRight = 0;
    for (int i = 0; i < kValueGridlines && result == PDF_OK; ++i) {
        // The owner's formatter is used only from this tick size up; labels for smaller ticks keep
        // the plain number.
        const std::string label = valueLabel(i, m_scale.tick >= kAxisDecimalTickLimit);
        const double width = getStringWidth(label.c_str(), kAxisLabelFontSize, 0);
        // Centred on the gridline's regular place. The last label leaves out the small shift that
        // valueGridline adds to its line without headroom.
        const double x = left + 2 * gap * i - width / 2;
        // Only drawn labels move lastRight. With a gap of 15 and labels 40 wide, label 0 ends at
        // left + 20, label 1 would start at left + 10 and is dropped, and label 2 starts at left +
        // 40 and is drawn. Starting from 0 also drops a label that would begin at or beyond the
        // layout's left edge.
        if (x <= lastRight) continue;
        result = insertTextLine(label.c_str(), kAxisLabelFontSize, x);
        lastRight = x + width;
    }
    return result;
}

int PDFHorizontalGraphChartLayout::drawCategoryLabels() {
    const double h6 = getLineHeight(kAxisLabelFontSize);
    int result = PDF_OK;
    for (size_t i = 0; i < m_vCategoryLabels.size() && result == PDF_OK; ++i) {
        const char* label = m_vCategoryLabels[i].c_str();
        // Half a label line below the category's gridline, from the same offset and step as in
        // drawHorizontalLines.
        const double y = static_cast<double>(m_nBottomMargin) + m_dFirstOffset - h6 / 2 +
                         static_cast<double>(i) * m_dCategoryStep;
        // Right-aligned: every label ends 2 points left of the plot, whatever its width.
        const double x = static_cast<double>(m_nLeftMargin) - (getStringWidth(label, kAxisLabelFontSize, 0) + 2);
        result = drawLabel(label, kAxisLabelFontSize, x, y);
    }
    return result;
}
