#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/mg_language.h"
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"

namespace {
// The point at `angle` on the circle of `radius` centred at (radius,
// radius), angles clockwise from twelve o'clock.
double PieX(double radius, double angle) { return radius + radius * sin(angle); }
double PieY(double radius, double angle) { return radius + radius * cos(angle); }
}  // namespace

int PDFPieChartPane::drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values,
                                    double, double, double) {
    const size_t n = entries.size();
    if (n == 0) return PDF_OK;
    if (total <= 0) {
        char* text = GetLocalizedStringForUser(kPieNoValuesKey, nullptr);
        if (!text) return PDF_NO_MEMORY;
        const double w = static_cast<double>(m_nWidth), h = static_cast<double>(m_nHeight);
        int result = setCursor((h - getLineHeight(kPieNoValuesFontSize)) / 2);
        if (result == PDF_OK)
            result = insertTextLine(text, kPieNoValuesFontSize,
                                    (w - getStringWidth(text, kPieNoValuesFontSize, 0)) / 2);
        free(text);
        return result;
    }
    // The first level drawn sizes the pie; later ones are drawn over it at
    // the same size (sized again from the squared pane they would shrink).
    if (m_dRadius == 0) {
        m_dRadius = static_cast<double>(m_nHeight) / 2;
        if (m_dRadius > static_cast<double>(m_nWidth) / 4) {
            m_dRadius = static_cast<double>(m_nWidth) / 4;
            m_nHeight = ToWholePoints(2 * m_dRadius);
        }
        m_nWidth = ToWholePoints(2 * m_dRadius);
    }
    const double r = m_dRadius;

    int result = setFillStrokeOp(FS_FILL | FS_STROKE, nullptr);
    if (result == PDF_OK) result = setLineWidth(0.1);
    if (result == PDF_OK) result = setStrokeColor(1, 1, 1);
    if (result != PDF_OK) return result;
    if (values.size() == 1) {
        result = setFillColor(entries[0]->red, entries[0]->green, entries[0]->blue);
        if (result == PDF_OK) result = insertCircle(r, r, r);
        return result;
    }
    double sum = 0;
    for (size_t i = 0; i < n && result == PDF_OK; ++i) {
        const double start = sum * kPieFullTurn / total;
        sum += ChartValueAt(values, i);
        const double sweep = sum * kPieFullTurn / total - start;
        result = setFillColor(entries[i]->red, entries[i]->green, entries[i]->blue);
        if (result == PDF_OK) result = drawSlice(r, start, sweep);
    }
    return result;
}

// A wedge from the centre: one Bézier curve per quarter turn (or less) of
// the sweep. A sweep of 0 or less is a wedge without arc.
int PDFPieChartPane::drawSlice(double r, double a, double sweep) {
    int result = moveTo(r, r);
    if (result == PDF_OK) result = lineTo(PieX(r, a), PieY(r, a));
    double rest = sweep;
    double seg = std::min(rest, kPieMaxCurveSweep);
    while (result == PDF_OK && seg > 0) {
        rest -= seg;
        const double b = a + seg;
        const double h = seg / kPieHandleDivisor;
        const double k = sqrt(h * h + 1) * r;
        const double phi = atan(h);
        result = curveTo(r + k * sin(a + phi), r + k * cos(a + phi), r + k * sin(b - phi), r + k * cos(b - phi),
                         PieX(r, b), PieY(r, b));
        a = b;
        seg = std::min(rest, kPieMaxCurveSweep);
    }
    if (result == PDF_OK) result = lineTo(r, r);
    if (result == PDF_OK) result = closePath();
    return result;
}
