// Columns (vertical) and bars (horizontal), one rectangle per category in
// its entry's colour, half transparent so that later levels show the
// earlier ones through them.
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_result.h"

namespace {
// Columns and bars fill this share of their category's slot.
constexpr double kSlotFill = 0.75;
// Where the first category centre lies in its slot.
constexpr double kFirstCentreInSlot = 0.625;
// Columns stand on, and bars start from, this distance off the axis line.
constexpr double kBaselineGap = 2;
}  // namespace

double PDFColumnChartPane::firstCategoryOffset(const ChartEntries& entries) {
    return entries.empty() ? 0 : kFirstCentreInSlot * static_cast<double>(m_nWidth) / static_cast<double>(entries.size());
}

int PDFColumnChartPane::drawChartLevel(const ChartEntries& entries, double, const std::vector<double>& values,
                                       double, double, double) {
    const size_t n = entries.size();
    if (n == 0) return PDF_OK;
    const double w = static_cast<double>(m_nWidth);
    const double barWidth = kSlotFill * w / static_cast<double>(n);
    double x = n == 1 ? w / 2 : firstCategoryOffset(entries);
    int result = pushState();
    if (result == PDF_OK) result = setLineWidth(0.5);
    if (result == PDF_OK) result = setFillStrokeOp(FS_FILL | FS_STROKE, nullptr);
    if (result == PDF_OK) result = setGraphicsState(m_pGraphicsState);
    for (size_t i = 0; i < n && result == PDF_OK; ++i, x += m_dCategoryStep) {
        const PDFChartEntry* e = entries[i];
        result = setFillColor(e->red, e->green, e->blue);
        if (result == PDF_OK) result = setStrokeColor(e->red, e->green, e->blue);
        if (result == PDF_OK)
            result = insertRectangle(x - barWidth / 2, kBaselineGap, barWidth,
                                     scaled(ChartValueAt(values, i), m_nHeight) - kBaselineGap);
    }
    if (result == PDF_OK) result = popState();
    return result;
}

double PDFBarChartPane::firstCategoryOffset(const ChartEntries& entries) {
    return entries.empty() ? 0
                           : kFirstCentreInSlot * static_cast<double>(m_nHeight) / static_cast<double>(entries.size());
}

int PDFBarChartPane::drawChartLevel(const ChartEntries& entries, double, const std::vector<double>& values, double,
                                    double, double) {
    const size_t n = entries.size();
    if (n == 0) return PDF_OK;
    const double first = firstCategoryOffset(entries);
    // With one entry this is negative: the rectangle then reaches down from
    // above its centre, which still centres it on the category.
    const double thickness = kSlotFill * (static_cast<double>(m_nHeight) - 2 * first) / static_cast<double>(n);
    double y = first;
    int result = pushState();
    if (result == PDF_OK) result = setLineWidth(0.1);
    if (result == PDF_OK) result = setStrokeColor(0.6, 0.6, 0.6);
    if (result == PDF_OK) result = setFillStrokeOp(FS_FILL | FS_STROKE, nullptr);
    if (result == PDF_OK) result = setGraphicsState(m_pGraphicsState);
    for (size_t i = 0; i < n && result == PDF_OK; ++i, y += m_dCategoryStep) {
        const PDFChartEntry* e = entries[i];
        result = setFillColor(e->red, e->green, e->blue);
        if (result == PDF_OK) result = setStrokeColor(e->red, e->green, e->blue);
        if (result == PDF_OK)
            result = insertRectangle(kBaselineGap, y - thickness / 2, scaled(ChartValueAt(values, i), m_nWidth),
                                     thickness);
    }
    if (result == PDF_OK) result = popState();
    return result;
}
