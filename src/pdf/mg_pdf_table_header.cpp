// Tables: starting a page (widths, header measurement, shadings) and
// drawing the header.
#include <new>

#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_shading.h"
#include "pdf/mg_pdf_table.h"

namespace {
// Header shading: grey at the bottom of each band, white at its top.
constexpr double kShadeBottom = 0.914;
constexpr double kShadeTop = 1.0;
}  // namespace

// Walks down from the pane's top past the bands above, then past band `i` itself. In a pane 700
// high with header bands of 20 and 30, band 0 ends at 680 and band 1 at 650. It reads
// m_vBandHeaderHeights, so flushRows must have filled that before, and `i` must be a valid band
// index.
double PDFTable::bandBottom(size_t i) const {
    double top = static_cast<double>(m_nHeight);
    for (size_t b = 0; b < i; ++b) top -= m_vBandHeaderHeights[b];
    return top - m_vBandHeaderHeights[i];
}

// Measures first and draws last: the shadings and drawHeader both rely on the final band heights.
// Once the header is measured, later pages skip the loop and reuse the stored heights.
int PDFTable::flushRows() {
    int result = computeColumnWidths();
    if (result != PDF_OK) return result;
    m_nRowCounter = 1;
    // Measuring uses the pane's current font, and renderRows leaves the body font set, so the
    // header font has to be put back on each page before measureHeaderBand runs.
    result = setCurrentFont(m_pBodyFont);
    if (result != PDF_OK) return result;
    while (!m_bHeaderMeasured) {
        m_dHeaderHeight = 0;
        try {
            // Sized again on each pass, because a band split in the pass before changes the number
            // of bands.
            m_vBandHeaderHeights.assign(m_vBands.size(), 0);
        } catch (const std::bad_alloc&) {
            return PDF_NO_MEMORY;
        }
        bool widened = false;
        for (size_t i = 0; i < m_vBands.size() && !widened; ++i) {
            double height = 0;
            result = measureHeaderBand(m_vBands[i], static_cast<int>(i), &height, &widened);
            if (result != PDF_OK) return result;
            m_dHeaderHeight += height;
            m_vBandHeaderHeights[i] = height;
        }
        if (widened) {
            // A band column was widened (or a band split): measure again
            // with the new widths.
            m_bWidthsComputed = false;
            // Clearing the flag first matters: widths are computed once and kept until it is
            // reset, so the next pass would otherwise measure with the old ones.
            result = computeColumnWidths();
            if (result != PDF_OK) return result;
            continue;
        }
        double leading = 0;
        result = measureHeaderBand(m_vLeading, kTableLeadingBand, &leading, &widened);
        if (result != PDF_OK) return result;
        // Leading cells span all bands, so a taller leading name stretches the bands evenly. With
        // bands of 10 and 20 and a leading height of 40, each band gains 5, giving 15 and 25,
        // which again add up to the header height.
        if (leading > m_dHeaderHeight) {
            const double extra = (leading - m_dHeaderHeight) / static_cast<double>(m_vBands.size());
            for (double& height : m_vBandHeaderHeights) height += extra;
            m_dHeaderHeight = leading;
        }
        // A widened leading column waits for the next page's measurement.
        m_bHeaderMeasured = !widened;
        // Leaves the loop even when a leading column was widened; only a widened or split band
        // asks for another pass on this page.
        break;
    }
    // One shading per band (and one for the leading columns): a band split
    // since they were made needs a new set.
    if (m_vHeaderShadings.size() != m_vBands.size() + (m_vLeading.empty() ? 0 : 1)) {
        // Only the pointers are dropped here; the patterns stay with the document.
        m_vHeaderShadings.clear();
        result = createHeaderShadings();
        if (result != PDF_OK) return result;
    }
    return drawHeader();
}

// Fills the list in the order drawHeader indexes it: the leading columns' pattern at 0 when there
// are any, then the bands from top to bottom. The coordinates are pane positions, so a set fits
// only the header heights it was made from.
int PDFTable::createHeaderShadings() {
    const double top = static_cast<double>(m_nHeight);
    auto add = [&](double bottom, double upper) {
        PDFShadingPattern* shading = nullptr;
        int result = m_pReport->getShadingPattern(&shading);
        if (result != PDF_OK) return result;
        // Equal x at both ends makes the gradient run straight up, from the band's bottom to its
        // top.
        shading->m_dX0 = shading->m_dX1 = 0;
        shading->m_dY0 = bottom;
        shading->m_dY1 = upper;
        shading->m_dStartRed = shading->m_dStartGreen = shading->m_dStartBlue = kShadeBottom;
        shading->m_dEndRed = shading->m_dEndGreen = shading->m_dEndBlue = kShadeTop;
        try {
            m_vHeaderShadings.push_back(shading);
        } catch (const std::bad_alloc&) {
            return static_cast<int>(PDF_NO_MEMORY);
        }
        return static_cast<int>(PDF_OK);
    };
    int result = PDF_OK;
    if (!m_vLeading.empty()) result = add(top - m_dHeaderHeight, top);
    for (size_t i = 0; i < m_vBands.size() && result == PDF_OK; ++i)
        result = add(bandBottom(i), bandBottom(i) + m_vBandHeaderHeights[i]);
    // A partial set is emptied, so that the count test in flushRows makes a full one at the next
    // call.
    if (result != PDF_OK) m_vHeaderShadings.clear();
    return result;
}

// Needs the band heights and a complete set of shadings from flushRows. Once the state is pushed,
// errors fall through to one popState, so the graphics state stays balanced and the first error is
// the one returned.
int PDFTable::drawHeader() {
    const double tableWidth = static_cast<double>(getWidth());
    int result = pushState();
    if (result == PDF_OK) result = setFillColor(0.949, 0.961, 0.976);
    if (result == PDF_OK) result = setStrokeColor(0.835, 0.804, 0.71);
    if (result == PDF_OK) result = setLineWidth(0.1);
    const double top = static_cast<double>(getHeight());
    const double y0 = top - m_dHeaderHeight;
    double x = 0;
    size_t shading = 0;
    for (size_t i = 0; i < m_vLeading.size() && result == PDF_OK; ++i) {
        result = drawHeaderCell(m_vLeading[i], 0, m_vHeaderShadings[0], x, y0, m_dHeaderHeight);
        if (result == PDF_OK && i > 0) result = insertLine(x, y0, x, top);
        x += m_vLeading[i]->m_dWidth;
    }
    if (!m_vLeading.empty()) shading = 1;
    const double xl = x;
    int index = 0;
    for (size_t b = 0; b < m_vBands.size() && result == PDF_OK; ++b, ++shading) {
        const double bottom = bandBottom(b);
        const double height = m_vBandHeaderHeights[b];
        const Band& band = m_vBands[b];
        x = xl;
        // The width given to a band's last column stays in the column. measureCell and drawCell
        // read it later, so body rows line up with the header.
        for (size_t k = 0; k < band.size() && result == PDF_OK; ++k, ++index) {
            // Every band ends at the table's right edge, whatever the
            // rounding of its widths left.
            if (k + 1 == band.size()) band[k]->m_dWidth = static_cast<double>(ToWholePoints(tableWidth - x));
            result = drawHeaderCell(band[k], index, m_vHeaderShadings[shading], x, bottom, height);
            // Without leading columns a band's first cell starts at the
            // table's left edge, which the frame lines draw.
            const bool separated = !(m_vLeading.empty() && k == 0);
            if (result == PDF_OK && separated) result = insertLine(x, bottom, x, bottom + height);
            x += band[k]->m_dWidth;
        }
        if (result != PDF_OK) break;
        // The first band's top line is the header's top edge and spans the table; lines between
        // bands start at xl, so that they do not cut through the leading cells.
        if (b == 0)
            result = insertLine(0, top, tableWidth, top);
        else
            result = insertLine(xl, bottom + height, tableWidth, bottom + height);
    }
    // Leaves the cursor at the header's bottom, which is where renderRows takes the top of the
    // first row. The header cells moved it while placing their names.
    if (result == PDF_OK) result = setCursor(y0);
    const double c = m_dCursor;
    if (result == PDF_OK) result = insertLine(0, c + 0.1, 0, top);
    if (result == PDF_OK) result = insertLine(tableWidth, c + 0.1, tableWidth, top);
    if (result == PDF_OK) result = insertLine(0, c + 0.1, tableWidth, c + 0.1);
    if (result != PDF_OK) {
        popState();
        return result;
    }
    return popState();
}

int PDFTable::drawHeaderCell(PDFTableColumn* column, int index, PDFShadingPattern* shading, double x, double y,
                             double height) {
    const double width = column->m_dWidth;
    int result = pushState();
    if (result != PDF_OK) return result;
    result = setFillStrokeOp(FS_SHADE, shading);
    if (result == PDF_OK) result = insertRectangle(x, y, width, height);
    double room = width - 2 * kTableCellInset;
    if (result == PDF_OK && index == m_nSortColumn) {
        // The marker points up for an ascending sort, down otherwise.
        const double direction = m_nSortDirection == 0 ? 1 : -1;
        // The marker has its own state, so that its fill settings end with it.
        result = pushState();
        if (result == PDF_OK) result = setFillColor(0.2, 0.2, 0.2);
        if (result == PDF_OK) result = setFillStrokeOp(FS_FILL, nullptr);
        if (result == PDF_OK) result = insertTriangle(x + width - 7, y + (height + 3) / 2, 5 * direction, 3 * direction);
        if (result == PDF_OK) result = popState();
        room -= kTableSortMarkerRoom;
    }
    const char* name = column->m_pszName ? column->m_pszName : "";
    const double lh8 = getLineHeight(kTableHeaderFontSize);
    // The same wrap width goes to computeTextLines and insertText, so the lines counted for
    // centring are the lines drawn. A column 60 wide gives 52, or 43 with the sort marker.
    const uint64_t wrap = ToWholePoints(room);
    if (result == PDF_OK) {
        const uint64_t n = computeTextLines(name, kTableHeaderFontSize, wrap, nullptr, nullptr, nullptr);
        // The 2 points between lines match the step insertText makes. With a line height of 9,
        // three lines take 2 * 11 + 9 = 31.
        const double block = n < 2 ? lh8 : static_cast<double>(n - 1) * (lh8 + 2) + lh8;
        // insertText starts at the cursor and works downwards, so the cursor goes to the bottom of
        // the first line of the centred block. For a height of 40, a block of 20 and a line height
        // of 9 that is y + 21.
        result = setCursor(y + (height - block) / 2 + block - lh8);
    }
    if (result == PDF_OK) result = setFillStrokeOp(FS_STROKE, nullptr);
    if (result == PDF_OK) result = setFillColor(0.2, 0.2, 0.2);
    if (result == PDF_OK) result = insertText(name, kTableHeaderFontSize, x + kTableCellInset, wrap, 1);
    if (result != PDF_OK) {
        popState();
        return result;
    }
    return popState();
}
