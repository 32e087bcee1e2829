// The kinds drawn per level in the level's colour: lines between the
// values, a filled area under them with a dot on each, and scatter
// triangles.
#include "core/mg_journal.h"
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_result.h"

namespace {
constexpr char kNoDataWarning[] = "WARNING: No data available to chart.";
constexpr double kLineWidth = 0.2;
constexpr double kAreaMarkerRadius = 1;
constexpr double kScatterLineWidth = 0.1;
constexpr double kScatterMarkerWidth = 7;
constexpr double kScatterMarkerHeight = 8;
}  // namespace

// Joins neighbouring values with straight segments, so n values give n - 1 of them and a single
// value draws no line. The unnamed double is not used by this kind.
int PDFLineChartPane::drawChartLevel(const ChartEntries& entries, double, const std::vector<double>& values,
                                     double red, double green, double blue) {
    const size_t n = entries.size();
    // Every later step runs only while result is still PDF_OK, so the first error is what the
    // method returns. popState is skipped as well after an error. The other drawing methods here
    // follow the same pattern.
    int result = pushState();
    if (result == PDF_OK) result = setLineWidth(kLineWidth);
    if (result == PDF_OK) result = setStrokeColor(red, green, blue);
    if (result == PDF_OK) result = setFillStrokeOp(FS_FILL | FS_STROKE, nullptr);
    // Each segment is a path of its own rather than a pane line, which
    // refuses to reach under the pane: a negative value is drawn below the
    // baseline, as the other kinds draw it, instead of failing the chart.
    for (size_t i = 1; i < n && result == PDF_OK; ++i) {
        // The position is computed from the index instead of being summed up, so rounding does not
        // build up along the line. With a step of 50, i = 3 runs from x 100 to x 150.
        const double x0 = static_cast<double>(i - 1) * m_dCategoryStep;
        result = moveTo(x0, scaled(ChartValueAt(values, i - 1), m_nHeight));
        if (result == PDF_OK) result = lineTo(x0 + m_dCategoryStep, scaled(ChartValueAt(values, i), m_nHeight));
        if (result == PDF_OK) result = closePath();
    }
    if (result == PDF_OK) result = popState();
    return result;
}

// The order matters: the dots are painted after the area and so lie on top of it. The check for
// empty entries means both helpers are called with n of at least 1.
int PDFAreaChartPane::drawChartLevel(const ChartEntries& entries, double, const std::vector<double>& values,
                                     double red, double green, double blue) {
    if (entries.empty()) {
        JOURNAL(JL_NOR, JS_WARN, JC_PDF, kNoDataWarning);
        return PDF_OK;
    }
    int result = drawArea(entries.size(), values, red, green, blue);
    if (result == PDF_OK) result = drawMarkers(entries.size(), values, red, green, blue);
    return result;
}

// The filled outline from the baseline up through every value and back,
// half transparent.
int PDFAreaChartPane::drawArea(size_t n, const std::vector<double>& values, double red, double green, double blue) {
    const double w = static_cast<double>(m_nWidth);
    // A single value stands in the middle: with a width of 400 both ends are 200 and the outline
    // shrinks to a vertical line. With more values the base runs from 0 to the full width.
    const double xs = n == 1 ? w / 2 : 0;
    const double xe = n == 1 ? w / 2 : w;
    int result = pushState();
    if (result == PDF_OK) result = setFillColor(red, green, blue);
    if (result == PDF_OK) result = setStrokeColor(red, green, blue);
    if (result == PDF_OK) result = setFillStrokeOp(FS_FILL | FS_STROKE, nullptr);
    // Selected between pushState and popState so that the transparency ends with the area;
    // drawMarkers relies on that for its opaque dots.
    if (result == PDF_OK) result = setGraphicsState(m_pGraphicsState);
    if (result == PDF_OK) result = moveTo(xs, 0);
    double x = xs;
    // x moves on by one category step per value, while the right end of the base is fixed at xe.
    // The two meet when the step is the width divided by n - 1: width 400 and 5 values need a step
    // of 100.
    for (size_t i = 0; i < n && result == PDF_OK; ++i, x += m_dCategoryStep)
        result = lineTo(x, scaled(ChartValueAt(values, i), m_nHeight));
    // Drops from the last value to the baseline and returns along it to the start, so that the
    // fill is bounded by the baseline and not by a slanted line between the first and last values.
    if (result == PDF_OK) result = lineTo(xe, 0);
    if (result == PDF_OK) result = lineTo(xs, 0);
    if (result == PDF_OK) result = closePath();
    if (result == PDF_OK) result = popState();
    return result;
}

// An opaque dot on every value.
int PDFAreaChartPane::drawMarkers(size_t n, const std::vector<double>& values, double red, double green,
                                  double blue) {
    // Start and step must match those of drawArea, or the dots would leave the corners of the
    // outline.
    double x = n == 1 ? static_cast<double>(m_nWidth) / 2 : 0;
    int result = pushState();
    if (result == PDF_OK) result = setFillStrokeOp(FS_FILL | FS_STROKE, nullptr);
    if (result == PDF_OK) result = setFillColor(red, green, blue);
    if (result == PDF_OK) result = setStrokeColor(red, green, blue);
    for (size_t i = 0; i < n && result == PDF_OK; ++i, x += m_dCategoryStep)
        result = insertCircle(x, scaled(ChartValueAt(values, i), m_nHeight), kAreaMarkerRadius);
    if (result == PDF_OK) result = popState();
    return result;
}

int PDFScatterChartPane::drawChartLevel(const ChartEntries& entries, double, const std::vector<double>& values,
                                        double red, double green, double blue) {
    const size_t n = entries.size();
    if (n == 0) {
        JOURNAL(JL_NOR, JS_WARN, JC_PDF, kNoDataWarning);
        return PDF_OK;
    }
    int result = pushState();
    if (result == PDF_OK) result = setLineWidth(kScatterLineWidth);
    if (result == PDF_OK) result = setFillColor(red, green, blue);
    if (result == PDF_OK) result = setStrokeColor(red, green, blue);
    if (result == PDF_OK) result = setFillStrokeOp(FS_FILL | FS_STROKE, nullptr);
    // A single value is centred as in the area chart, but several start at firstCategoryOffset
    // instead of at the left edge.
    double x = n == 1 ? static_cast<double>(m_nWidth) / 2 : firstCategoryOffset(entries);
    for (size_t i = 0; i < n && result == PDF_OK; ++i, x += m_dCategoryStep) {
        double y = scaled(ChartValueAt(values, i), m_nHeight);
        // Values that scale to less than kScatterMinY are raised to it, so the triangles of such
        // values share one height and no longer show how they differ.
        if (y < kScatterMinY) y = kScatterMinY;
        result = insertTriangle(x, y, kScatterMarkerWidth, kScatterMarkerHeight);
    }
    if (result == PDF_OK) result = popState();
    return result;
}
