/*
 * Draws a bordered frame, with an optional title box on top, around a body that the base layout
 * renders. The frame lives in a content pane of its own, which is cleared and redrawn on every
 * render, then sent to the target before the body, so that the body lies over it. The title height
 * links the two halves: it is measured from the title's wrapped lines, and both the size of the
 * box and the room left for the body depend on it.
 */
#include "pdf/mg_pdf_frame_layout.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_result.h"

namespace {
// The border's width and grey, the title box's fill and the title's colour.
constexpr double kBorderWidth = 0.1;
constexpr double kBorderGrey = 0.698;
constexpr double kTitleFill[] = {0.882, 0.914, 0.949};
constexpr double kTitleGrey = 0.275;
}  // namespace

PDFFramePaneLayout::PDFFramePaneLayout(PDFReport* report, uint64_t margin, const char* title)
    : m_nMargin(margin) {
    if (title) {
        const size_t size = strlen(title) + 1;
        m_pszTitle = new (std::nothrow) char[size];
        // Leaving early keeps the frame pane null, so a title that could not be copied makes
        // render fail instead of drawing a frame without it.
        if (!m_pszTitle) return;
        memcpy(m_pszTitle, title, size);
    }
    m_pFramePane = new (std::nothrow) PDFContentPane(report, 0);
    computeTitleHeight();
}

bool PDFFramePaneLayout::hasFramePane() { return m_pFramePane && m_pFramePane->isValid(); }

PDFFramePaneLayout::~PDFFramePaneLayout() {
    delete[] m_pszTitle;
    delete m_pFramePane;
}

void PDFFramePaneLayout::computeTitleHeight() {
    if (!hasFramePane()) return;
    // Starts again from the height of one line on each call, so repeated calls do not multiply an
    // already multiplied height.
    m_nTitleHeight = ToWholePoints(m_pFramePane->getLineHeight(kFrameTitleFontSize) + kFrameTitlePadding);
    if (m_nWidth == 0 || !m_pszTitle) return;
    uint64_t breaks[kFrameTitleBreaks];
    uint64_t count = kFrameTitleBreaks;
    const uint64_t lines = m_pFramePane->computeTextLines(m_pszTitle, kFrameTitleFontSize, m_nWidth, nullptr, breaks,
                                                         &count);
    // Every line brings its own padding: a height of 20 for one line becomes 60 for three. With a
    // count of 0 or 1 the height of one line stays.
    if (lines * m_nTitleHeight > m_nTitleHeight) m_nTitleHeight *= lines;
}

uint64_t PDFFramePaneLayout::getTitleAreaHeight() const {
    return m_bShowTitle ? m_nMargin + m_nTitleHeight : m_nMargin;
}

// The comparison keeps the unsigned subtraction from wrapping: a width of 100 with a margin of 60
// gives 0.
uint64_t PDFFramePaneLayout::getInnerWidth() const { return m_nWidth > 2 * m_nMargin ? m_nWidth - 2 * m_nMargin : 0; }

int PDFFramePaneLayout::clearTitlePane() {
    if (!hasFramePane()) return PDF_OK;
    m_pFramePane->setCursor(0);
    return m_pFramePane->clearContent();
}

int PDFFramePaneLayout::render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    if (!hasFramePane()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFFramePaneLayout::render: The layout has no frame pane.");
        return PDF_NO_MEMORY;
    }
    // The body is scaled by its height over the target's: nothing can be
    // fitted into no height at all.
    if (height == 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFFramePaneLayout::render: The target rectangle has no height.");
        return PDF_OUT_OF_BOUNDS;
    }
    int result = drawFrame(width, height);
    if (result == PDF_OK && m_bShowFrame) result = m_pFramePane->render(target, x, y, width, height);
    if (result != PDF_OK) return result;
    if (!m_bShowFrame || !m_bInsetBody) return PDFFixedPanePositionLayout::render(target, x, y, width, height);

    // Example: a layout 440 wide and 400 high, margin 20, title height 30, drawn with its title
    // into a target of the same size. The inner width is 400 and the band 70, which leaves 330,
    // then 300 after the gap. The scale is 300 / 400 = 0.75, so the body becomes 300 wide and
    // starts (440 - 300) / 2 = 70 right of x and 20 above y.
    const uint64_t innerWidth = getInnerWidth();
    const uint64_t band = 2 * m_nMargin + (m_bShowTitle ? m_nTitleHeight : 0);
    uint64_t innerHeight = m_nHeight > band ? m_nHeight - band : 0;
    // The title height comes off twice, which leaves a gap of one title
    // height under the title box.
    if (m_bShowTitle && innerHeight > m_nTitleHeight) innerHeight -= m_nTitleHeight;
    const double scale = static_cast<double>(innerHeight) / static_cast<double>(height);
    const double bodyWidth = static_cast<double>(innerWidth) * scale;
    const double bodyX = (static_cast<double>(width) - bodyWidth) / 2 + static_cast<double>(x);
    return PDFFixedPanePositionLayout::render(target, ToWholePoints(bodyX), m_nMargin + y, ToWholePoints(bodyWidth),
                                              innerHeight);
}

int PDFFramePaneLayout::drawFrame(uint64_t w, uint64_t h) {
    // The pane is used without a check, so render has to test hasFramePane first. Clearing it
    // removes the frame of an earlier render, which would otherwise be drawn again.
    PDFContentPane* fp = m_pFramePane;
    fp->setCursor(0);
    fp->clearContent();
    int result = fp->pushState();
    if (result == PDF_OK) result = fp->setWidth(m_nWidth);
    if (result == PDF_OK) result = fp->setHeight(h);
    if (result == PDF_OK) result = fp->setLineWidth(kBorderWidth);
    if (result == PDF_OK) result = fp->setStrokeColor(kBorderGrey, kBorderGrey, kBorderGrey);
    if (result == PDF_OK) result = fp->setFillStrokeOp(FS_STROKE, nullptr);
    if (result != PDF_OK) return result;
    const double dw = static_cast<double>(w), dh = static_cast<double>(h);
    result = m_bShowTitle ? drawTitleBox(dw, dh) : fp->insertRectangle(0, 0, dw, dh);
    if (result == PDF_OK) result = fp->popState();
    return result;
}

int PDFFramePaneLayout::drawTitleBox(double w, double h) {
    PDFContentPane* fp = m_pFramePane;
    const double t = static_cast<double>(m_nTitleHeight);
    const double lh = fp->getLineHeight(kFrameTitleFontSize);
    // The radius may not exceed the box's height, or the right edge, which starts at h - t, would
    // have to run downwards to reach h - r.
    const double r = std::min(t, kFrameCornerRadius);
    const double k = kPdfCircleKappa * r;
    // Coordinates grow upwards, so the title box takes the top t points and this rectangle the
    // rest. It comes before the fill is switched on because the body's frame is only stroked.
    int result = fp->insertRectangle(0, 0, w, h - t);
    if (result == PDF_OK) result = fp->setFillColor(kTitleFill[0], kTitleFill[1], kTitleFill[2]);
    if (result == PDF_OK) result = fp->setFillStrokeOp(FS_STROKE | FS_FILL, nullptr);
    if (result == PDF_OK) result = fp->moveTo(w, h - t);
    if (result == PDF_OK) result = fp->lineTo(w, h - r);
    // Rounds the top right corner from (w, h - r) to (w - r, h). The control points lie k beyond
    // the start and k before the end, along the edges, which makes the curve close to a quarter
    // circle.
    if (result == PDF_OK) result = fp->curveTo(w, h - r + k, w - r + k, h, w - r, h);
    if (result == PDF_OK) result = fp->lineTo(r, h);
    if (result == PDF_OK) result = fp->curveTo(r - k, h, 0, h - k, 0, h - r);
    if (result == PDF_OK) result = fp->lineTo(0, h - t);
    if (result == PDF_OK) result = fp->lineTo(w, h - t);
    if (result == PDF_OK) result = fp->closePath();
    if (result != PDF_OK) return result;
    uint64_t breaks[kFrameTitleBreaks];
    uint64_t count = kFrameTitleBreaks;
    const double lines = static_cast<double>(
        fp->computeTextLines(m_pszTitle ? m_pszTitle : "", kFrameTitleFontSize, ToWholePoints(w), nullptr, breaks, &count));
    // Centres the lines in the box.
    result = fp->setCursor(h - ((t - lines * lh) * 0.5 + lh));
    // Text is painted in the fill colour, so the title's grey can be set only after the box has
    // been filled.
    if (result == PDF_OK) result = fp->setFillColor(kTitleGrey, kTitleGrey, kTitleGrey);
    if (result == PDF_OK)
        result = fp->insertText(m_pszTitle ? m_pszTitle : "", kFrameTitleFontSize, kFrameTitleIndent, ToWholePoints(w), 0);
    return result;
}
