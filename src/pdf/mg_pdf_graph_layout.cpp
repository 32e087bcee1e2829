// Graph layout: the plot pane, the grid drawn once at the first level,
// the axis titles, the labels shared by both orientations, and rendering.
#include "pdf/mg_pdf_graph_layout.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_language.h"
#include "pdf/mg_pdf_chart_kinds.h"
#include "pdf/mg_pdf_chart_layout.h"
#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_mac_roman.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

namespace {
// A chart whose values are all 0 (or less) still gets a scale.
constexpr double kZeroMaxValue = 0.01;
// Gaps: beside the title column, under the X title, above the plot's
// bottom margin, and the space the X title's row takes beyond its line.
constexpr double kTitleColumnGap = 20;
constexpr double kXTitleGap = 15;
constexpr double kBottomGap = 5;
constexpr double kXTitleBaseline = 5;
// The Y title's column starts here and is as wide as the widest character at the title size, so
// narrow letters are centred in it.
constexpr double kYTitleX = 5;
// Only the X title is spaced out this way; the Y title's characters each stand on a line of their
// own.
constexpr double kTitleCharSpacing = 1.0;
// The grid's colours and line widths.
constexpr double kGridLineColour[] = {0.9, 0.9, 1.0};
constexpr double kGridTextGrey = 0.2;
// Set once for the whole grid in drawGrid; heavier lines must be drawn in a pushed state so that
// later gridlines return to this width.
constexpr double kGridLineWidth = 0.1;
constexpr double kAxisLineWidth = 1.0;

// Factor from the layout's own size to the size asked for: own 200 drawn at 300 gives 1.5. A size
// of 0 on either side gives 1.0, which avoids a division by zero and a matrix that flattens the
// plot.
double Scale(uint64_t target, uint64_t own) {
    return target && own ? static_cast<double>(target) / static_cast<double>(own) : 1.0;
}
}  // namespace

PDFGraphChartLayout::PDFGraphChartLayout(PDFReport* report, PDFChartLayout* owner, uint64_t width, uint64_t height,
                                         int kind)
    : PDFChartPane(report, width), m_nKind(kind), m_pOwner(owner) {
    // The base constructor is given only the width. This height is a starting value: drawGrid may
    // raise it, and the horizontal layout replaces it.
    m_nHeight = height;
}

// Null gives an empty title, not the default one, which stays only if this is never called. The
// title is drawn with the grid, so it must be set before the first level. When memory runs out the
// old title is kept.
bool PDFGraphChartLayout::setXAxisTitle(const char* title) {
    try {
        m_sXAxisTitle = title ? title : "";
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool PDFGraphChartLayout::setYAxisTitle(const char* title) {
    try {
        m_sYAxisTitle = title ? title : "";
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int PDFGraphChartLayout::drawChartLevel(const ChartEntries& entries, double total, const std::vector<double>& values,
                                        double red, double green, double blue) {
    // Returning before the grid matters: the margins, the scale and the plot are all worked out
    // from the first level that has entries.
    if (entries.empty()) return PDF_OK;
    if (!m_bGridDrawn) {
        int result = drawGrid(entries);
        if (result != PDF_OK) return result;
        // Set only after success, so a failed grid is built again, with a new plot pane, by the
        // next call.
        m_bGridDrawn = true;
    }
    return m_pInner->drawChartLevel(entries, total, values, red, green, blue);
}

bool PDFGraphChartLayout::needsLegend() { return m_pInner && m_pInner->needsLegend(); }

int PDFGraphChartLayout::finishDrawing() { return m_pInner ? m_pInner->finishDrawing() : PDF_OK; }

// The pane is made with a width of 1 because its real size depends on margins that need the pane
// itself; drawGrid sets width and height later. An unknown kind leaves the pointer null and ends
// in the same error as a failed allocation.
int PDFGraphChartLayout::createInnerPane() {
    PDFGridChartPane* pane = nullptr;
    try {
        switch (m_nKind) {
            case CK_COLUMN: pane = new PDFColumnChartPane(m_pReport, 1); break;
            case CK_LINE: pane = new PDFLineChartPane(m_pReport, 1); break;
            case CK_AREA: pane = new PDFAreaChartPane(m_pReport, 1); break;
            case CK_SCATTER: pane = new PDFScatterChartPane(m_pReport, 1); break;
            case CK_BAR: pane = new PDFBarChartPane(m_pReport, 1); break;
            case CK_STACKED_BAR: pane = new PDFStackbarChartPane(m_pReport, 1); break;
            case CK_STACKED_COLUMN: pane = new PDFStackcolumnChartPane(m_pReport, 1); break;
            default: break;
        }
    } catch (const std::bad_alloc&) {
        pane = nullptr;
    }
    // Ownership passes before the validity check, so the reset below also frees a pane that was
    // made but is not valid. The pointer is then null, which the forwarding methods test for.
    m_pInner.reset(pane);
    if (!m_pInner || !m_pInner->isValid()) {
        m_pInner.reset();
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to allocate chart object.");
        return PDF_NO_MEMORY;
    }
    return PDF_OK;
}

// The order of steps is fixed by what each one reads. The scale comes before the left margin,
// which may measure the top value; the left margin gives the plot's width; the bottom margin needs
// that width for the category step and may change m_nHeight; only then can the plot's height be
// taken.
int PDFGraphChartLayout::drawGrid(const ChartEntries& entries) {
    int result = pushState();
    if (result == PDF_OK) result = createInnerPane();
    if (result != PDF_OK) return result;
    // Passed on to the owner here, as soon as a plot exists that can answer.
    m_pOwner->legendNeeded = m_pInner->needsLegend();

    double maxValue = m_pInner->computeMaxValue(entries, m_pOwner->getLevels(), m_pOwner->getMaxValue());
    // A maximum of exactly 0 would give the axis no extent to divide into ticks.
    if (maxValue == 0) maxValue = kZeroMaxValue;
    m_pInner->setMaxValue(maxValue);
    m_scale = ComputeAxisScale(maxValue);
    m_dFirstOffset = m_pInner->firstCategoryOffset(entries);

    result = computeLeftMargin(getMaxCharWidth(kAxisTitleFontSize) + kTitleColumnGap, entries, &m_nLeftMargin);
    if (result != PDF_OK) return result;
    // A layout narrower than its margins would leave the plot a width
    // wrapped round to an enormous number.
    if (m_nWidth < m_nLeftMargin + kGridRightGap) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "Chart width %" PRIu64 " leaves no room for the plot right of its %" PRIu64 "-point left margin.",
                m_nWidth, m_nLeftMargin);
        return PDF_OUT_OF_BOUNDS;
    }
    // Cannot wrap below 0, because the check above has returned for narrower layouts.
    m_nInnerWidth = m_nWidth - m_nLeftMargin - kGridRightGap;
    m_pInner->setWidth(m_nInnerWidth);

    const double h9 = getLineHeight(kAxisTitleFontSize);
    result = computeBottomMargin(h9 + kXTitleGap, kBottomGap, entries, &m_nBottomMargin);
    if (result != PDF_OK) return result;
    // The first test protects the unsigned subtraction in the second. A bottom margin that exactly
    // fills the height passes and leaves a plot of 0, which is raised to the minimum below.
    if (m_nHeight < kGridTopGap || m_nBottomMargin > m_nHeight - kGridTopGap) return PDF_OUT_OF_BOUNDS;
    m_nInnerHeight = m_nHeight - kGridTopGap - m_nBottomMargin;
    // With a height of 60 and a bottom margin of 40 the plot would get 15 points; it gets 75 and
    // the layout becomes 40 + 5 + 75 = 120 high.
    if (m_nInnerHeight < kGridMinInnerHeight) {
        m_nInnerHeight = kGridMinInnerHeight;
        // The layout grows with the plot it holds: whoever places the
        // chart takes the layout's height, and a plot reaching over its top
        // would be drawn outside the chart's frame (a bar chart of a few
        // rows is lower than its least plot).
        m_nHeight = m_nBottomMargin + kGridTopGap + m_nInnerHeight;
    }
    m_pInner->setHeight(m_nInnerHeight);

    result = setStrokeColor(kGridLineColour[0], kGridLineColour[1], kGridLineColour[2]);
    // PDF paints text with the fill colour, so this sets the grey of the labels and titles, while
    // the stroke colour above is for the lines.
    if (result == PDF_OK) result = setFillColor(kGridTextGrey, kGridTextGrey, kGridTextGrey);
    if (result == PDF_OK) result = setLineWidth(kGridLineWidth);
    if (result == PDF_OK) result = drawHorizontalLines(entries);
    if (result == PDF_OK) result = drawVerticalLines(entries);
    if (result == PDF_OK && m_bShowCategoryLabels) result = drawCategoryLabels();
    if (result == PDF_OK) result = drawXAxisTitle();
    // Comes last and may still raise m_nHeight for a long title. The plot's height and bottom
    // margin are already fixed, so the plot stays where it is.
    if (result == PDF_OK) result = drawYAxisTitle();
    if (result == PDF_OK) result = popState();
    return result;
}

int PDFGraphChartLayout::drawXAxisTitle() {
    const char* title = m_sXAxisTitle.c_str();
    int result = pushState();
    // Set inside a pushed state so that the spacing ends with this title and does not reach the Y
    // title drawn next.
    if (result == PDF_OK) result = setCharSpacing(kTitleCharSpacing);
    const double x = (static_cast<double>(m_nWidth) - getStringWidth(title, kAxisTitleFontSize, 0)) / 2;
    if (result == PDF_OK)
        result = drawLabel(title, kAxisTitleFontSize, x, getLineHeight(kAxisTitleFontSize) + kXTitleBaseline);
    if (result == PDF_OK) result = popState();
    return result;
}

// One character per line, top to bottom, each centred in the title column.
int PDFGraphChartLayout::drawYAxisTitle() {
    const char* title = m_sYAxisTitle.c_str();
    const double h9 = getLineHeight(kAxisTitleFontSize);
    const double column = getMaxCharWidth(kAxisTitleFontSize);
    size_t characters = 0;
    // Counts characters, not bytes, by stepping over whole UTF-8 sequences; the drawing loop below
    // steps the same way, so the block's height fits what is drawn.
    for (const char* p = title; *p; p += Utf8SequenceLength(p)) ++characters;
    const double block = static_cast<double>(characters) * h9;
    // A title taller than the layout makes the layout grow to just above the block: a block of
    // 210.5 gives a height of 211.
    if (block >= static_cast<double>(m_nHeight)) m_nHeight = ToWholePoints(block + 1);
    // The block is centred and y starts at its upper end. Six characters of 10 points in a height
    // of 200 give a block of 60, so y runs from 130 down to 80.
    double y = (static_cast<double>(m_nHeight) - block) / 2 + block;
    int result = PDF_OK;
    for (const char* p = title; *p && result == PDF_OK; y -= h9) {
        // Filled with zeros so that the copied bytes are followed by a terminator.
        char character[8] = {};
        const int length = Utf8SequenceLength(p);
        memcpy(character, p, static_cast<size_t>(length));
        p += length;
        const double x = kYTitleX + (column - getStringWidth(character, kAxisTitleFontSize, 0)) / 2;
        result = drawLabel(character, kAxisTitleFontSize, x, y);
    }
    return result;
}

// Lines stand at 0, 2, 4, 6 and 8 gaps. With headroom the extent is nine gaps, so 180 puts them at
// 0, 40, 80, 120 and 160 and leaves 20 free above the last; without it the extent is eight gaps,
// the last line falls on its end, and only that line is moved by `lastExtra`.
double PDFGraphChartLayout::valueGridline(int i, double origin, double extent, double lastExtra) const {
    const double gap = extent / (m_scale.headroom ? 9 : 8);
    if (i < kValueGridlines - 1) return origin + 2 * gap * i;
    return m_scale.headroom ? origin + extent - gap : origin + extent + lastExtra;
}

std::string PDFGraphChartLayout::valueLabel(int i, bool formatter) const {
    char number[64];
    FormatAxisValue(number, sizeof number, i * m_scale.tick, m_scale.tick);
    if (!formatter || !m_pOwner->valueFormatter) return number;
    // The formatter may write its answer here, so the buffer has to live until the returned text
    // has been copied into the string. A null answer gives an empty label.
    std::vector<char> buffer(kChartFormatterBufferBytes, '\0');
    const char* text = m_pOwner->valueFormatter(buffer.data(), number, m_pOwner->formatterUserData);
    return text ? text : "";
}

int PDFGraphChartLayout::drawLabel(const char* text, uint64_t size, double x, double y) {
    int result = setCursor(y);
    if (result == PDF_OK) result = insertTextLine(text, size, x);
    return result;
}

int PDFGraphChartLayout::drawAxisLine(double x1, double y1, double x2, double y2) {
    int result = pushState();
    if (result == PDF_OK) result = setLineWidth(kAxisLineWidth);
    if (result == PDF_OK) result = insertLine(x1, y1, x2, y2);
    if (result == PDF_OK) result = popState();
    return result;
}

// Reads m_dLabelWidth, m_dFirstOffset and m_nLeftMargin, so these must be set first. The labels
// are kept in entry order, since drawing finds a label's place from its index.
int PDFGraphChartLayout::buildCategoryLabels(const ChartEntries& entries, uint64_t rows, double base) {
    m_vCategoryLabels.clear();
    char* suffix = GetLocalizedStringForUser(kTruncSuffixKey, m_pReport->getUserName().c_str());
    if (!suffix) return PDF_NO_MEMORY;
    const uint64_t n = entries.size();
    double room = static_cast<double>(rows) * base;
    // The last `rows` labels start after label k. The test keeps the unsigned subtraction from
    // wrapping when there are more rows than entries.
    const uint64_t k = rows > n ? 0 : n - rows;
    int result = PDF_OK;
    for (uint64_t i = 1; i <= n && result == PDF_OK; ++i) {
        // Labels up to k get the full width; the last ones get less and less. With 5 entries, 2
        // rows, a base of 75 and a full width of 150, labels 1 to 4 may take 150 and label 5 only
        // 75.
        const double limit = i > k ? room : m_dLabelWidth;
        // A second limit that grows with the position, for labels near the left edge: with a first
        // offset of 10 and a left margin of 40, label 1 may take 20 + 15 + 40 = 75 points.
        const double bound = 2 * static_cast<double>(i) * m_dFirstOffset + 15 + static_cast<double>(m_nLeftMargin);
        char* label = nullptr;
        result = shortenString(entries[i - 1]->label.c_str(), suffix, kAxisLabelFontSize,
                               limit > bound ? bound : limit, &label);
        if (result != PDF_OK) break;
        if (!TryAppend(&m_vCategoryLabels, std::string(label))) result = PDF_NO_MEMORY;
        // The list holds its own copy by now, so the shortened text is released whether or not the
        // append worked.
        free(label);
        if (i > k && room > base) room -= base;
    }
    free(suffix);
    return result;
}

int PDFGraphChartLayout::render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    // The base class draws the grid, labels and titles; the plot follows and so lies on top of
    // them.
    int result = PDFContentPane::render(target, x, y, width, height);
    if (result != PDF_OK) return result;
    // The matrix moves the origin to x, y and scales from there, so the plot can be placed below
    // with margins and sizes in the layout's own units.
    result = target->write("q\n%0.3f 0 0 %0.3f %" PRIu64 " %" PRIu64 " cm\n", Scale(width, m_nWidth),
                           Scale(height, m_nHeight), x, y);
    if (result == PDF_OK && m_pInner)
        result = m_pInner->render(target, m_nLeftMargin, m_nBottomMargin, m_nInnerWidth, m_nInnerHeight);
    if (result == PDF_OK) result = target->write("Q\n");
    if (result != PDF_OK) JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error writing to output stream.");
    return result;
}

// Like the two methods after it, this succeeds with nothing added while no plot exists, as for a
// chart without entries.
int PDFGraphChartLayout::addImagesToPage(PDFPage* page) { return m_pInner ? m_pInner->addImagesToPage(page) : PDF_OK; }

int PDFGraphChartLayout::addGraphicsStatesToPage(PDFPage* page) {
    return m_pInner ? m_pInner->addGraphicsStatesToPage(page) : PDF_OK;
}

int PDFGraphChartLayout::addFontsToPage(PDFPage* page) { return m_pInner ? m_pInner->addFontsToPage(page) : PDF_OK; }
