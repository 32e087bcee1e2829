// The page frame: the role-filter text that closes a report.
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_fixed_size_pane.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_mac_roman.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"

namespace {
// Wraps one piece (no line feed inside) into `lines`.
void WrapPiece(std::string piece, PDFContentPane* pane, uint64_t size, uint64_t width,
               std::vector<std::string>* lines) {
    // Text with CRLF line ends leaves a carriage return before each feed, which must not be
    // measured or drawn as part of the line.
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    size_t start = 0;
    while (true) {
        uint64_t breaks[kRoleFilterBreaks];
        // Goes in as the room in breaks and comes back as the number of breaks, which may be
        // larger than that room.
        uint64_t found = kRoleFilterBreaks;
        const char* rest = piece.c_str() + start;
        const uint64_t count = pane->computeTextLines(rest, size, width, nullptr, breaks, &found);
        if (count < 2) break;
        // Breaks are byte offsets from rest. Breaks 10 and 25 give lines of bytes 0 to 9 and 10 to
        // 24, and the text from 25 on is left over.
        const uint64_t stored = found < kRoleFilterBreaks ? found : kRoleFilterBreaks;
        uint64_t previous = 0;
        for (uint64_t i = 0; i < stored; ++i) {
            // A width narrower than one character still takes one per line.
            uint64_t end = breaks[i] > previous ? breaks[i] : previous + Utf8SequenceLength(rest + previous);
            lines->emplace_back(rest + previous, end - previous);
            previous = end;
        }
        // If there were more breaks than the array holds, measuring starts again behind the last
        // line taken.
        start += previous;
        if (found <= stored) break;  // the rest is the piece's last line
    }
    // Reached for an empty piece too, so a blank line in the text stays a blank line.
    lines->emplace_back(piece.c_str() + start);
}
}  // namespace

// Cuts the text at line feeds and wraps each piece on its own, appending to `lines`. `text` must
// not be null. When memory runs out `lines` is emptied, earlier content included, so the caller
// never gets half a text.
int splitTextToLines(const char* text, PDFContentPane* pane, uint64_t size, uint64_t width,
                     std::vector<std::string>* lines) {
    try {
        const char* piece = text;
        while (true) {
            const char* feed = strchr(piece, '\n');
            WrapPiece(feed ? std::string(piece, feed) : std::string(piece), pane, size, width, lines);
            if (!feed) break;
            piece = feed + 1;
        }
    } catch (const std::bad_alloc&) {
        lines->clear();
        return PDF_NO_MEMORY;
    }
    return PDF_OK;
}

// Places the filter in the `available` height left in the body, or on a fresh page when three line
// steps do not fit: with a step of 10, anything under 30 breaks the page. It then swaps the
// footer, replaces the filter pane, writes the label and leaves the wrapped lines to
// writeRoleFilterLines. An empty filter changes nothing, the footer included.
int PDFBuilder::addRoleFilter(uint64_t available) {
    if (!m_pBodyLayout || !m_pCurrentFooter) return PDF_NO_PANE;
    if (m_sRoleFilter.empty()) return PDF_OK;
    const double lineStep = m_pCurrentFooter->getLineHeight(kPdfFooterTextSize) + 2;
    bool placedBelowItem = true;
    if (3 * lineStep > static_cast<double>(available)) {
        int result = addPage();
        if (result == PDF_OK) result = m_pBodyLayout->removeAllPanes();
        if (result != PDF_OK) return result;
        available = m_pBodyLayout->getHeight();
        placedBelowItem = false;
    }
    // The page that shows the role filter needs no note pointing at it.
    const uint64_t margin = m_pDocument->getMargin();
    // The current footer leaves before the plain one is added, which also works when the plain one
    // is already current.
    int result = m_pPageLayout->removePane(m_pCurrentFooter);
    m_pCurrentFooter = m_pPlainFooter;
    if (result == PDF_OK)
        result = m_pPageLayout->addPane(m_pPlainFooter, margin, margin, m_pPlainFooter->getWidth(),
                                        m_pPlainFooter->getHeight());
    if (result != PDF_OK) return result;

    // A pane of an earlier call leaves the body before it goes.
    if (m_pRoleFilterPane && m_pBodyLayout->findPane(m_pRoleFilterPane))
        m_pBodyLayout->removePane(m_pRoleFilterPane);
    delete m_pRoleFilterPane;
    // The nothrow form leaves null in the member on failure, so the pointer just deleted is not
    // kept. An invalid pane stays there for the next call to delete.
    m_pRoleFilterPane = new (std::nothrow) PDFFixedSizePane(m_pDocument, m_pBodyLayout->getWidth(), available);
    if (!m_pRoleFilterPane) return PDF_NO_MEMORY;
    if (!m_pRoleFilterPane->isValid()) return PDF_NO_MEMORY;
    result = m_pBodyLayout->addPane(m_pRoleFilterPane, 0, 0, m_pRoleFilterPane->getWidth(), available);
    if (result != PDF_OK) return result;
    m_pRoleFilterPane->getCurrentFont()->setStemV(kPdfTextStemV);

    PDFFixedSizePane* pane = m_pRoleFilterPane;
    // Below an item this cannot go negative, because less than three steps would have broken the
    // page.
    result = pane->setCursor(static_cast<double>(available) - 3 * lineStep);
    const std::string label = localized(kPdfRoleFilterKey);
    if (result == PDF_OK) result = pane->insertText(label.c_str(), kPdfFooterTextSize, 0, 0, 0);
    if (result != PDF_OK) return result;
    const double labelWidth = pane->getStringWidth(label.c_str(), kPdfFooterTextSize, 0);
    std::vector<std::string> lines;
    // One width serves all lines, though only the first starts beside the label: a pane of 500
    // with a label of 80 wraps at 420. A label wider than the pane gives 0, since converting a
    // negative double to an unsigned type is undefined.
    const double room = static_cast<double>(pane->getWidth()) - labelWidth;
    result = splitTextToLines(m_sRoleFilter.c_str(), pane, kPdfFooterTextSize, room > 0 ? static_cast<uint64_t>(room) : 0,
                              &lines);
    if (result != PDF_OK) return result;
    return writeRoleFilterLines(lines, labelWidth, lineStep, placedBelowItem);
}

// Draws the first line beside the label and the others from the left edge, one lineStep apart. A
// line that finds no room is written again on a new page, where nextPage has already set the
// cursor. A second refusal is returned, so a line that cannot fit does not add pages endlessly.
int PDFBuilder::writeRoleFilterLines(const std::vector<std::string>& lines, double labelWidth, double lineStep,
                                     bool placedBelowItem) {
    PDFFixedSizePane* pane = m_pRoleFilterPane;
    // Continues the filter at the top of the next page's body.
    auto nextPage = [&]() {
        int result = addPage();
        // Needed at the first break only, as the pane was sized to the space under the item. A
        // pane that began on its own page already has the full body height.
        if (result == PDF_OK && placedBelowItem) {
            // The page that held the item is out: the filter takes the
            // whole body of the pages that follow.
            placedBelowItem = false;
            const uint64_t height = m_pBodyLayout->getHeight();
            pane->setHeight(height);
            result = m_pBodyLayout->removeAllPanes();
            if (result == PDF_OK) result = m_pBodyLayout->addPane(pane, 0, 0, pane->getWidth(), height);
        }
        // The lines written so far went out with the page.
        if (result == PDF_OK) result = pane->clearContent();
        if (result == PDF_OK) result = pane->setCursor(static_cast<double>(pane->getHeight()) - lineStep);
        return result;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const double x = i == 0 ? labelWidth : 0;
        int result = i == 0 ? PDF_OK : pane->moveCursorDown(lineStep);
        if (result == PDF_OK) result = pane->insertText(lines[i].c_str(), kPdfFooterTextSize, x, 0, 0);
        // The refusal may come from the cursor move or from the text itself. The first line does
        // not move to a new page, since its label is already on this one.
        if (result == PDF_NO_ROOM && i > 0) {
            result = nextPage();
            if (result == PDF_OK) result = pane->insertText(lines[i].c_str(), kPdfFooterTextSize, x, 0, 0);
        }
        if (result != PDF_OK) return result;
    }
    return PDF_OK;
}
