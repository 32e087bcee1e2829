// Content pane: measuring, wrapping, shortening and writing text with the
// pane's current font. Metrics are thousandths of the font size; widths
// and heights here are points. Offsets and counts are UTF-8 bytes.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_font_impl.h"
#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_mac_roman.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

namespace {
double Metric(double thousandths, uint64_t size) { return thousandths / 1000.0 * static_cast<double>(size); }
}  // namespace

// Every font a pane draws with comes from its document, which makes only
// PDFFontImpl objects.
const char* PDFContentPane::currentFontName() const {
    return static_cast<PDFFontImpl*>(m_pCurrentFont)->getResourceName().c_str();
}

bool PDFContentPane::currentFontIsCjk() const { return m_pCurrentFont && m_pCurrentFont->isCjk(); }

double PDFContentPane::getLineHeight(uint64_t size) {
    return Metric(m_pCurrentFont->getAscender() + 2, size) + Metric(m_pCurrentFont->getDescender(), size);
}

double PDFContentPane::getAscent(uint64_t size) { return Metric(m_pCurrentFont->getAscender(), size); }

double PDFContentPane::getDescent(uint64_t size) { return Metric(m_pCurrentFont->getDescender(), size); }

double PDFContentPane::getMaxCharWidth(uint64_t size) {
    return Metric(static_cast<double>(m_pCurrentFont->getMaxWidth()), size);
}

double PDFContentPane::getStringWidth(const char* text, uint64_t size, uint64_t count) {
    if (!text) return 0;
    double width = Metric(static_cast<double>(m_pCurrentFont->getStringWidth(text, count)), size);
    if (m_dCharSpacing != 0) {
        const uint64_t length = strlen(text);
        width += static_cast<double>(length < count ? length : count) * Metric(m_dCharSpacing, size);
    }
    return width;
}

uint64_t PDFContentPane::computeTextLines(const char* text, uint64_t size, uint64_t width, bool* brokeInWord,
                                          uint64_t* breaks, uint64_t* capacityCount) {
    if (brokeInWord) *brokeInWord = false;
    if (!text) return 1;
    const double limit = static_cast<double>(width);
    if (!*text || getStringWidth(text, size, 0) <= limit) {
        if (capacityCount) *capacityCount = 0;
        return 1;
    }
    const uint64_t capacity = capacityCount ? *capacityCount : 0;
    const uint64_t length = strlen(text);
    const double spacing = Metric(m_dCharSpacing, size);
    uint64_t found = 0;
    bool overlap = false;
    for (uint64_t start = 0; start < length;) {
        uint64_t measured = 1, last = start, pos = start, previous = start;
        bool hasOpportunity = false;
        uint64_t opportunity = 0;
        double w = getStringWidth(text + start, size, 1);
        // The width of the line's whole characters before pos, kept as the
        // line grows: measuring the line again for every character would
        // make a long cell cost the square of its length.
        uint64_t before = 0;
        while (pos < length && w < limit) {
            const int c = Utf8SequenceLength(text + pos);
            // The line's bytes up to and including the first byte at pos,
            // as getStringWidth measures them for that byte count.
            w = Metric(static_cast<double>(before + m_pCurrentFont->getStringWidth(text + pos, 1)), size);
            if (m_dCharSpacing != 0) w += static_cast<double>(measured) * spacing;
            before += m_pCurrentFont->getStringWidth(text + pos, static_cast<uint64_t>(c));
            if (w <= limit) {
                last = pos;
                // A line may end after a break character, which stays on it.
                if (measured > 1 && m_pCurrentFont->isLineBreakChar(text + previous)) {
                    hasOpportunity = true;
                    opportunity = pos;
                }
            }
            measured += c;
            previous = pos;
            pos += c;
        }
        if (pos >= length) break;  // the rest is the last line, whatever its width
        const uint64_t end = hasOpportunity ? opportunity : last;
        uint64_t lineLength = end - start;
        if (lineLength == 0) {
            lineLength = 1;
            overlap = true;
        }
        if (breaks && capacity >= found + 1) breaks[found] = end;
        if (!hasOpportunity && brokeInWord) *brokeInWord = true;
        ++found;
        start += lineLength;
    }
    if (capacityCount) *capacityCount = found;
    if (overlap)
        JOURNAL(JL_NOR, JS_WARN, JC_PDF,
                "Space provided by calling routine was not large enough to hold individual characters. Characters "
                "may overlap in the layout. String: %s",
                text);
    return found + 1;
}

int PDFContentPane::shortenString(const char* text, const char* suffix, uint64_t size, double width, char** out) {
    const uint64_t suffixLength = suffix ? strlen(suffix) : 0;
    const uint64_t textLength = strlen(text);
    uint64_t keep = textLength;
    bool shortened = false;
    if (getStringWidth(text, size, 0) > width) {
        shortened = true;
        const double suffixWidth = getStringWidth(suffix, size, 0);
        keep = 0;
        uint64_t n = Utf8SequenceLength(text);
        // Bounded by the text as well as by the width: with a negative
        // character spacing the whole text measured by count may fit even
        // though it does not fit measured whole.
        while (n <= textLength && suffixWidth + getStringWidth(text, size, n) < width) {
            keep = n;
            n += Utf8SequenceLength(text + n);
        }
    }
    // Nothing of the text fitting beside the suffix gives the empty text.
    const uint64_t copied = keep;
    const uint64_t appended = shortened && keep ? suffixLength : 0;
    const uint64_t resultLength = copied + appended;
    char* result = static_cast<char*>(malloc(resultLength + 1));
    if (!result) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to allocate %" PRIu64 " bytes for string.\n", resultLength);
        return PDF_NO_MEMORY;
    }
    memcpy(result, text, copied);
    if (appended) memcpy(result + copied, suffix, appended);
    if (shortened && !keep)
        JOURNAL(JL_ALW, JS_WARN, JC_PDF,
                "Allowed label size (%" PRIu64 ") is smaller than the suffix. The label won't be shown.\n",
                suffixLength);
    result[resultLength] = '\0';
    *out = result;
    return PDF_OK;
}

int PDFContentPane::writeTextObject(const char* fontName, uint64_t size, double x, double y, const char* text,
                                    uint64_t count, const char* closing) {
    int result = m_pContent->write("BT\n/%s %" PRIu64 " Tf %0.3f %0.3f Td (", fontName, size, x, y);
    if (result == PDF_OK) result = m_pContent->writeString(text, currentFontIsCjk(), count);
    if (result == PDF_OK) result = m_pContent->write("%s", closing);
    return result;
}

int PDFContentPane::insertText(const char* text, uint64_t size, double x, uint64_t wrapWidth, int alignment) {
    if (size == 0) size = kPdfDefaultFontSize;
    int result = reserveSpace(Metric(m_pCurrentFont->getAscender() + 2, size),
                              Metric(m_pCurrentFont->getDescender(), size), true);
    if (result != PDF_OK) return result;
    uint64_t breaks[kPdfMaxTextBreaks];
    uint64_t found = kPdfMaxTextBreaks;
    uint64_t lines = 1;
    if (wrapWidth != 0) lines = computeTextLines(text, size, wrapWidth, nullptr, breaks, &found);
    // The x of a line of `count` bytes (0: the rest) at `line`.
    auto lineX = [&](const char* line, uint64_t count) {
        if (alignment == 0 || wrapWidth == 0) return x;
        double dx = static_cast<double>(wrapWidth) - getStringWidth(line, size, count);
        return x + (alignment == 1 ? dx / 2 : dx);
    };
    double y = Metric(m_pCurrentFont->getDescender(), size) + m_dCursor;
    const char* name = currentFontName();
    uint64_t previous = 0;
    if (lines > 1) {
        // Only the stored line ends are read; a text with more lines than
        // that ends in one line cut to the width.
        const uint64_t stored = found < kPdfMaxTextBreaks ? found : kPdfMaxTextBreaks;
        for (uint64_t i = 0; i < stored; ++i) {
            const char* line = text + previous;
            const uint64_t count = breaks[i] - previous;
            // A line of no bytes (a width narrower than one character) is
            // drawn empty; a count of 0 would mean the whole rest.
            result = writeTextObject(name, size, lineX(line, count), y, count ? line : "", count, ")Tj\nET\n");
            if (result != PDF_OK) return result;
            y -= getLineHeight(size) + 2;
            previous = breaks[i];
        }
        if (found > stored) {
            char* cut = nullptr;
            result = shortenString(text + previous, kPdfTruncationSuffix, size, static_cast<double>(wrapWidth), &cut);
            if (result != PDF_OK) return result;
            result = writeTextObject(name, size, lineX(cut, 0), y, cut, 0, ") Tj\nET\n");
            free(cut);
            return result;
        }
    }
    const char* rest = text + previous;
    return writeTextObject(name, size, lineX(rest, 0), y, rest, 0, ") Tj\nET\n");
}

int PDFContentPane::insertTextLine(const char* text, uint64_t size, double x) {
    if (size == 0) size = kPdfDefaultFontSize;
    const double descent = Metric(m_pCurrentFont->getDescender(), size);
    int result = reserveSpace(Metric(m_pCurrentFont->getAscender() + 2, size), descent, true);
    if (result != PDF_OK) return result;
    const double y = static_cast<double>(ToWholePoints(descent)) + m_dCursor;
    result = m_pContent->write("BT\n/F1 %" PRIu64 " Tf %3.3f %3.3f Td (", size, x, y);
    if (result == PDF_OK) result = m_pContent->writeString(text, currentFontIsCjk(), 0);
    if (result == PDF_OK) result = m_pContent->write(") Tj\nET\n");
    return result;
}
