// The report header: title, subtitle runs, picture stripe and logo.
#include "pdf/mg_pdf_report_header.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_image.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"

namespace {
// layoutHeader journals its errors under this fixed name, not under its own.
constexpr char kHeaderFunction[] = "PDFBuilder::buildHeader";
// Red, green and blue from 0 to 1, as PDF takes them: 0.188 is about 48 of 255 and 0.4 is 102. The
// right band repeats the title's values.
constexpr double kTitleColour[] = {0, 0.188, 0.4};
constexpr double kSubtitleColour[] = {0.298, 0.298, 0.298};
constexpr double kLeftBandColour[] = {0.502, 0.58, 0.675};
constexpr double kRightBandColour[] = {0, 0.188, 0.4};

#define HEADER_ERROR(...) JOURNAL_AT(kHeaderFunction, JL_ALW, JS_ERRO, JC_PDF, __VA_ARGS__)

// Appends one run; -201 when it cannot be made.
int AddRun(PDFRunList* runs, std::string text, PDFFont* font, uint64_t size, double x, double advance) {
    // Both the new run and the growth of the list can throw. The run is held by a unique pointer
    // throughout, so a failed push_back frees it and leaves the list as it was.
    try {
        auto run = std::make_unique<PDFStringAndFont>(std::move(text), font, static_cast<double>(size));
        run->m_dX = x;
        run->m_dAdvance = advance;
        runs->push_back(std::move(run));
    } catch (const std::bad_alloc&) {
        return PDF_NO_MEMORY;
    }
    return PDF_OK;
}

// `text` wrapped at `width`: the lines, all of them however many there are.
std::vector<std::string> WrapLines(PDFContentPane* pane, const std::string& text, uint64_t size, uint64_t width) {
    // The lines are consecutive pieces of the text with nothing dropped between them, so their
    // lengths add up to the text's length. addSubTitleSegment relies on this to find where the
    // second line starts. At least one line is returned, even for an empty text.
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        // The break array has a fixed size, so a long text is handled in rounds, each starting at
        // the last break of the round before. Fewer than two lines means the rest needs no break
        // and becomes the final line.
        uint64_t breaks[kHeaderRunBreaks];
        uint64_t found = kHeaderRunBreaks;
        const char* rest = text.c_str() + start;
        if (pane->computeTextLines(rest, size, width, nullptr, breaks, &found) < 2) break;
        const uint64_t stored = std::min(found, kHeaderRunBreaks);
        uint64_t previous = 0;
        for (uint64_t i = 0; i < stored; ++i) {
            // A break is the offset, counted from rest, at which the next line starts: breaks 5
            // and 9 in a text of 12 bytes give the pieces 0-5, 5-9 and 9-12. Taking at least
            // previous + 1 puts one byte or more in each line, so a repeated or zero offset cannot
            // stall the loop.
            const uint64_t end = std::max(breaks[i], previous + 1);
            lines.emplace_back(rest + previous, end - previous);
            previous = end;
        }
        start += previous;
        // When no more breaks were reported than the array holds, they are all used up and what
        // follows start is the last line.
        if (found <= stored) break;
    }
    lines.emplace_back(text.c_str() + start);
    return lines;
}
}  // namespace

// Runs are drawn in list order, each from the cursor its predecessor left. An advance of 0 keeps
// the cursor on the line, so that the next run continues there at its own x. The wrap width passed
// is 0 because the text was already broken into lines. The run's font stays set on the pane.
int PDFStringAndFont::write(PDFContentPane* pane) {
    int result = pane->setCurrentFont(m_pFont);
    if (result == PDF_OK)
        result = pane->insertText(m_sText.c_str(), static_cast<uint64_t>(m_dSize), m_dX, 0, 0);
    if (result == PDF_OK && m_dAdvance != 0) result = pane->moveCursorDown(m_dAdvance);
    return result;
}

// The empty run draws no text and serves only for its advance, which moves the cursor down.
// layoutHeader also counts it as one more line when it works out the height.
int addSubTitleLineBreak(PDFFont* font, uint64_t size, double advance, PDFRunList* runs) {
    return AddRun(runs, "", font, size, 0, advance);
}

// Breaks a stretch of text in one font into runs, continuing on the line earlier stretches left
// unfinished. On entry remaining is the free width at the end of that line, and on success it is
// the free width after this stretch, ready for the next call.
int addSubTitleSegment(PDFContentPane* pane, double* remaining, double fullWidth, uint64_t size,
                       const std::string& text, PDFFont* font, PDFRunList* runs) {
    PDFFont* previous = pane->getCurrentFont();
    int result = pane->setCurrentFont(font);
    if (result != PDF_OK) return result;
    // Widths and heights are measured in the pane's current font, so the segment's font has to be
    // set before this line.
    const double step = pane->getLineHeight(size) + 2;
    auto newLine = [&]() {
        *remaining = fullWidth;
        return addSubTitleLineBreak(font, size, step, runs);
    };
    // After a break here remaining equals fullWidth, so the word test below cannot add a second,
    // blank line.
    if (*remaining < kHeaderMinRunRoom) result = newLine();
    // A first word that does not fit the rest of a line starts a new one.
    const size_t firstWord = strcspn(text.c_str(), " ");
    if (result == PDF_OK && fullWidth > *remaining &&
        pane->getStringWidth(text.c_str(), size, firstWord) > *remaining)
        result = newLine();
    if (result == PDF_OK) {
        try {
            // Only the first of these lines is used when the text wraps, since only it has to fit
            // the narrower space left on the line. With a full width of 400 and 150 remaining it
            // starts at x 250.
            const std::vector<std::string> first = WrapLines(pane, text, size, ToWholePoints(*remaining));
            const double x = fullWidth - *remaining;
            if (first.size() == 1) {
                result = AddRun(runs, text, font, size, x, 0);
                *remaining -= pane->getStringWidth(text.c_str(), size, 0);
            } else {
                result = AddRun(runs, first[0], font, size, x, step);
                // Later lines start at x 0 and have the full width, so the text after the first
                // line is wrapped afresh.
                const std::vector<std::string> rest =
                    WrapLines(pane, text.substr(first[0].size()), size, ToWholePoints(fullWidth));
                // Each line but the last moves the cursor down. The last one has no advance, so a
                // following segment can go on behind it, and its width decides what remains.
                for (size_t i = 0; i < rest.size() && result == PDF_OK; ++i)
                    result = AddRun(runs, rest[i], font, size, 0, i + 1 < rest.size() ? step : 0);
                *remaining = fullWidth - pane->getStringWidth(rest.back().c_str(), size, 0);
            }
        } catch (const std::bad_alloc&) {
            result = PDF_NO_MEMORY;
        }
    }
    // Allocation failures are caught above so that this line is still reached and the caller gets
    // its font back.
    pane->setCurrentFont(previous);
    return result;
}

// Splits the subtitle at its tags and gives the text inside a pair the marked font. "By <b>Ann</b>
// now" yields "By " plain, "Ann" marked and " now" plain. Tag names are not looked at and pairs do
// not nest: whatever tag comes next ends the marked text.
int buildSubTitleStringList(PDFContentPane* pane, double* remaining, double fullWidth, uint64_t size,
                            const char* subtitle, PDFFont* plainFont, PDFFont* markedFont, PDFRunList* runs) {
    auto flush = [&](const char* from, const char* to, PDFFont* font) {
        // Adjacent tags, or a tag at either end of the subtitle, leave an empty stretch, which
        // must not add a run.
        if (to == from) return static_cast<int>(PDF_OK);
        return addSubTitleSegment(pane, remaining, fullWidth, size, std::string(from, to), font, runs);
    };
    auto premature = [&]() {
        JOURNAL_AT("buildSubTitleStringList", JL_NOR, JS_WARN, JC_PDF,
                   "Premature end of string while parsing title substring %s", subtitle);
        // A broken tag is only a warning: text already turned into runs is kept and the header is
        // still built.
        return static_cast<int>(PDF_OK);
    };
    const char* plain = subtitle;
    while (const char* open = strchr(plain, '<')) {
        int result = flush(plain, open, plainFont);
        if (result != PDF_OK) return result;
        const char* tagEnd = strchr(open, '>');
        if (!tagEnd) return premature();
        const char* marked = tagEnd + 1;
        const char* closing = strchr(marked, '<');
        // Without a closing tag the marked text runs to the end of the subtitle and is kept before
        // the warning is given.
        result = flush(marked, closing ? closing : marked + strlen(marked), markedFont);
        if (result != PDF_OK) return result;
        const char* closingEnd = closing ? strchr(closing, '>') : nullptr;
        if (!closingEnd) return premature();
        plain = closingEnd + 1;
    }
    return flush(plain, plain + strlen(plain), plainFont);
}

// ------------------------------------------------------------ the header pane

int PDFBuilder::layoutHeader(PDFImage* stripe, uint64_t requiredHeight, PDFContentPane** out) {
    // With the default page of 612 points and margins of 30 the pane is 552 points wide.
    const uint64_t paneWidth = m_pDocument->getPageWidth() - 2 * m_pDocument->getMargin();
    std::unique_ptr<PDFContentPane> pane(new (std::nothrow) PDFContentPane(m_pDocument, paneWidth));
    if (!pane || !pane->isValid()) return PDF_NO_MEMORY;
    const double W = static_cast<double>(paneWidth);

    double logoHeight = static_cast<double>(m_pLogo->m_nDisplayHeight);
    double logoWidth = static_cast<double>(m_pLogo->m_nDisplayWidth);
    // Each limit scales both sides by the same factor, which keeps the logo's proportions. The
    // second step can only shrink it further, so the height limit still holds afterwards.
    if (logoHeight > kHeaderLogoMaxHeight) {
        logoWidth *= kHeaderLogoMaxHeight / logoHeight;
        logoHeight = kHeaderLogoMaxHeight;
    }
    if (logoWidth > kHeaderLogoMaxWidth) {
        logoHeight *= kHeaderLogoMaxWidth / logoWidth;
        logoWidth = kHeaderLogoMaxWidth;
    }
    // Title and subtitle share the space left of the logo; a logo as wide as the pane leaves 0,
    // not a negative width.
    const double textWidth = std::max(W - logoWidth - kHeaderLogoGap, 0.0);

    const std::string boldPath = dataFile(kPdfBoldFontFile);
    PDFFont* bold = nullptr;
    int result = m_pDocument->getFont(boldPath.c_str(), true, &bold);
    if (result != PDF_OK) {
        HEADER_ERROR("Error %d setting up bold font. Font file: %s", result, boldPath.c_str());
        return result;
    }
    // A new pane's own font is remembered before bold replaces it, because the subtitle's plain
    // text is set in it.
    PDFFont* regular = pane->getCurrentFont();
    result = pane->setCurrentFont(bold);
    if (result != PDF_OK) return result;

    std::string title = m_pDocument->getTitle();
    // The separator belongs to the title string, so it is measured and wrapped with it, and the
    // subtitle follows on the same line.
    if (!m_sSubtitle.empty()) title += localized(kPdfTitleSeparatorKey) + " ";
    uint64_t breaks[kHeaderTitleBreaks];
    uint64_t found = kHeaderTitleBreaks;
    const uint64_t wrap = ToWholePoints(textWidth);
    const uint64_t lines = pane->computeTextLines(title.c_str(), kHeaderTitleSize, wrap, nullptr, breaks, &found);
    const double titleLine = pane->getLineHeight(kHeaderTitleSize);
    const double ascent = pane->getAscent(kHeaderTitleSize);
    // The block counts the 2 points between title lines that the drawing
    // puts there, so that the stripe below never runs under the pane.
    double block = ascent + static_cast<double>(lines) * titleLine + static_cast<double>(lines - 1) * 2 + 2;
    // The logo stands beside the text, so the taller of the two counts, while the stripe is added
    // to the text block below.
    double height = std::max(logoHeight, block);

    PDFRunList runs;
    if (!m_sSubtitle.empty()) {
        const std::string italicPath = dataFile(kPdfObliqueFontFile);
        PDFFont* italic = nullptr;
        result = m_pDocument->getFont(italicPath.c_str(), true, &italic);
        if (result != PDF_OK) {
            HEADER_ERROR("Error %d setting up italic font. Font file: %s", result, italicPath.c_str());
            return result;
        }
        const uint64_t stored = std::min(found, kHeaderTitleBreaks);
        const uint64_t lastLine = lines > 1 && stored > 0 ? breaks[stored - 1] : 0;
        // The subtitle starts behind the last title line. If that line is 150 points wide in a
        // text width of 400, 250 remain and the first run starts at x 150.
        double remaining = textWidth - pane->getStringWidth(title.c_str() + lastLine, kHeaderTitleSize, 0);
        result = pane->setCurrentFont(regular);
        if (result == PDF_OK)
            result = buildSubTitleStringList(pane.get(), &remaining, textWidth, kHeaderSubtitleSize,
                                             m_sSubtitle.c_str(), regular, italic, &runs);
        if (result != PDF_OK) return result;
        const double subtitleLine = pane->getLineHeight(kHeaderSubtitleSize) + 2;
        // A subtitle that fits behind the title adds no height; each run that moves the cursor
        // down adds one line.
        for (const auto& run : runs)
            if (run->m_dAdvance != 0) block += subtitleLine;
        height = std::max(height, block);
    }

    double stripeWidth = static_cast<double>(stripe->m_nDisplayWidth);
    double stripeHeight = static_cast<double>(stripe->m_nDisplayHeight);
    // A stripe wider than the pane is shrunk to it, and one only slightly narrower is stretched; a
    // much narrower one keeps its size and gets coloured bands at its sides. At a pane width of
    // 552 a stripe of 600 by 50 becomes 552 by 46. The height limit after this can make it
    // narrower than the pane again.
    if (W < stripeWidth || (W > stripeWidth && W / stripeWidth < kPdfStretchRatio)) {
        stripeHeight = stripeHeight * W / stripeWidth;
        stripeWidth = W;
    }
    if (stripeHeight > kHeaderStripeMaxHeight) {
        stripeWidth *= kHeaderStripeMaxHeight / stripeHeight;
        stripeHeight = kHeaderStripeMaxHeight;
    }
    block += stripeHeight;
    height = std::max(height, block);

    // A required height of 0 means no demand. Otherwise the header must fit into it, and a lower
    // one is raised to it below.
    if (requiredHeight != 0 && height > static_cast<double>(requiredHeight)) {
        HEADER_ERROR("Header has a requiredHeight parameter of %u, but needs height of %3.0f. If you're using custom "
                     "images, this could mean that header2-xxxx.jpg is taller than header1-xxx.jpg.",
                     static_cast<unsigned>(requiredHeight), height);
        return PDF_OUT_OF_BOUNDS;
    }
    height = std::max(height, static_cast<double>(requiredHeight));
    result = pane->setHeight(ToWholePointsUp(height));
    if (result != PDF_OK) {
        HEADER_ERROR("Error %d setting the height of the header. Height: %4.3f.", result, height);
        return result;
    }
    const double H = static_cast<double>(pane->getHeight());

    result = pane->setCursor(H - pane->getAscent(kHeaderTitleSize));
    if (result == PDF_OK) result = pane->setFillColor(kTitleColour[0], kTitleColour[1], kTitleColour[2]);
    if (result == PDF_OK) result = pane->setCurrentFont(bold);
    if (result == PDF_OK) result = pane->insertText(title.c_str(), kHeaderTitleSize, 0, wrap, 0);
    if (result != PDF_OK) {
        HEADER_ERROR("Error %d writing title in header.", result);
        return result;
    }
    // The cursor is still on the first title line after the text is inserted. For three lines of
    // 20 points it moves down 44.
    const double down = (titleLine + 2) * static_cast<double>(lines - 1);
    if (lines > 1 && (result = pane->moveCursorDown(down)) != PDF_OK) {
        HEADER_ERROR("Error %d moving down %3.3f units after writing title.", result, down);
        return result;
    }
    if (!m_sSubtitle.empty()) {
        result = pane->setFillColor(kSubtitleColour[0], kSubtitleColour[1], kSubtitleColour[2]);
        // The subtitle continues the title's last line, so the cursor is shifted by the difference
        // between the two sizes' descents.
        if (result == PDF_OK)
            result = pane->moveCursorUp(pane->getDescent(kHeaderTitleSize) - pane->getDescent(kHeaderSubtitleSize));
        if (result != PDF_OK) {
            HEADER_ERROR("Error %d subtitle color in header.", result);
            return result;
        }
        for (const auto& run : runs) {
            if ((result = run->write(pane.get())) != PDF_OK) {
                HEADER_ERROR("Error %d writing subtitle in header. String segment: %s", result, run->m_sText.c_str());
                return result;
            }
        }
        // The last run has no advance, so the cursor is still on the last subtitle line and one
        // more step takes it below.
        const double after = pane->getLineHeight(kHeaderSubtitleSize) + 2;
        if ((result = pane->moveCursorDown(after)) != PDF_OK) {
            HEADER_ERROR("Error %d moving down %3.3f units after writing subtitle.", result, after);
            return result;
        }
    } else if ((result = pane->moveCursorDown(titleLine)) != PDF_OK) {
        // The cursor stands on the last title line: one line takes it under.
        HEADER_ERROR("Error %d moving down %3.3f units after writing title.", result, titleLine);
        return result;
    }

    // This is the stripe's lower edge, rounded down to a whole point because the image is placed
    // in whole points and the bands beside it have to start at the same height.
    const double y = std::floor(pane->getCursor() - stripeHeight);
    const double side = (W - stripeWidth) * 0.5;
    if (W > stripeWidth) {
        const double bandHeight = std::floor(stripeHeight);
        result = pane->setFillColor(kLeftBandColour[0], kLeftBandColour[1], kLeftBandColour[2]);
        // Filling without an outline also applies to the right band, which is drawn under the same
        // condition.
        if (result == PDF_OK) result = pane->setFillStrokeOp(FS_FILL, nullptr);
        if (result == PDF_OK) result = pane->insertRectangle(0, y, side, bandHeight);
        if (result != PDF_OK) {
            HEADER_ERROR("Error %d writing left header stripe rectangle. x: %3.3f, y: %3.3f height: %3.3f, width: "
                         "%3.3f",
                         result, 0.0, y, bandHeight, side);
            return result;
        }
    }
    result = pane->addImage(stripe, ToWholePoints(side), ToWholePoints(y), ToWholePoints(stripeWidth),
                            ToWholePoints(stripeHeight), true);
    if (result != PDF_OK) {
        HEADER_ERROR("Error %d inserting header stripe image. x: %u y: %u width: %u height: %u", result,
                     static_cast<unsigned>(ToWholePoints(side)), static_cast<unsigned>(ToWholePoints(y)),
                     static_cast<unsigned>(ToWholePoints(stripeWidth)), static_cast<unsigned>(ToWholePoints(stripeHeight)));
        return result;
    }
    result = pane->setFillColor(kRightBandColour[0], kRightBandColour[1], kRightBandColour[2]);
    if (result == PDF_OK && W > stripeWidth) {
        // The right band starts one point inside the stripe and is drawn over it, so rounding the
        // image to whole points leaves no gap. For a pane of 552 and a stripe of 500, side is 26
        // and the band runs from 525 to 552.
        const double x = side + stripeWidth - 1;
        result = pane->insertRectangle(x, y, W - x, stripeHeight);
        if (result != PDF_OK) {
            HEADER_ERROR("Error %d writing right header stripe rectangle. x: %3.3f, y: %3.3f height: %3.3f, width: "
                         "%3.3f",
                         result, x, y, stripeHeight, W - x);
            return result;
        }
    }
    // The logo goes into the top right corner, measured from the height the pane had before
    // anything was drawn.
    if (result == PDF_OK)
        result = pane->addImage(m_pLogo, ToWholePoints(W - logoWidth), ToWholePoints(H - logoHeight),
                                ToWholePoints(logoWidth), ToWholePoints(logoHeight), false);
    if (result != PDF_OK) {
        HEADER_ERROR("Error %d adding logo to header.", result);
        return result;
    }
    // The title's line reserves a little more than its ascender above the
    // cursor, which grew the pane by a point: both headers keep the height
    // laid out, so that the alternate one takes exactly the first one's place.
    pane->setHeight(ToWholePointsUp(height));
    *out = pane.release();
    // The caller now owns the pane. On each earlier return the unique pointer deletes it and out
    // is left untouched.
    return PDF_OK;
}
