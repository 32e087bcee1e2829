// Content pane: construction, size and cursor, space reservation, the
// state stack, paths and shapes, colours and images.
#include "pdf/mg_pdf_content_pane.h"

#include <algorithm>
#include <cinttypes>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_graphics_state.h"
#include "pdf/mg_pdf_image.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_shading.h"
#include "pdf/mg_pdf_stream.h"

namespace {
// Compares pointers, not contents, and keeps the order of first use; drawing with the same
// resource again adds nothing.
template <typename T>
void AddOnce(std::vector<T*>* list, T* item) {
    if (std::find(list->begin(), list->end(), item) == list->end()) list->push_back(item);
}
}  // namespace

// Every pane is made for a document of PDFReport::create, whose only
// implementation is PDFReportImpl.
PDFContentPane::PDFContentPane(PDFReport* report, uint64_t width)
    : m_nWidth(width), m_pReport(static_cast<PDFReportImpl*>(report)) {
    PDFFont* font = m_pReport->getDocumentFont();
    // Inside a constructor the virtual call runs this class's addFontResource, never an override
    // from a derived pane.
    if (addFontResource(font) == PDF_OK) m_pCurrentFont = font;
    // The drawing methods use m_pContent without testing it, so callers must check isValid before
    // they draw.
    m_pContent = new (std::nothrow) OutputStream(kPdfStreamInitialKB, kPdfStreamStepKB);
    if (!m_pContent)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFContentPane::PDFContentPane: Unable to allocate OutputStream object.");
}

PDFContentPane::~PDFContentPane() {
    // States are still on the stack when an operation returned early between pushState and
    // popState, as a chart level does after a failed write.
    for (PDFContentState* state : m_vStates) delete state;
    delete m_pContent;
}

int PDFContentPane::setHeight(uint64_t height) {
    m_nHeight = height;
    return PDF_OK;
}

int PDFContentPane::setWidth(uint64_t width) {
    m_nWidth = width;
    return PDF_OK;
}

int PDFContentPane::clearContent() {
    m_pContent->flush();
    m_vImages.clear();
    return PDF_OK;
}

// ------------------------------------------------------------ space and cursor

int PDFContentPane::reserveSpace(double above, double below, bool allowBelow) {
    // With height 20, cursor 10, above 30 and below 25, the cursor rises to 25 and the height to
    // 25; the next step measures from the raised cursor and makes the height 55. Operators already
    // written are not moved, and the height never shrinks here.
    if (below > m_dCursor) {
        if (!allowBelow) return PDF_OUT_OF_BOUNDS;
        m_dCursor = below;
        if (below > static_cast<double>(m_nHeight)) m_nHeight = ToWholePointsUp(below);
    }
    if (m_dCursor + above > static_cast<double>(m_nHeight)) m_nHeight = ToWholePointsUp(m_dCursor + above);
    return PDF_OK;
}

int PDFContentPane::moveCursorUp(double dy) {
    // Room comes first, so a refused move leaves the cursor where it was. From cursor 10 in a pane
    // 20 high, moving up 15 makes both height and cursor 25.
    int result = reserveSpace(dy, 0, true);
    if (result == PDF_OK) m_dCursor += dy;
    return result;
}

int PDFContentPane::moveCursorDown(double dy) {
    // Tested before reserveSpace, which would otherwise raise the cursor: from 10, a move of 25
    // would lift it to 25 and then end at 0 instead of failing.
    if (dy > m_dCursor) return PDF_NO_ROOM;
    int result = reserveSpace(0, dy, true);
    if (result == PDF_OK) m_dCursor -= dy;
    return result;
}

int PDFContentPane::setCursor(double y) {
    // Only a negative y can ask for more room below than the cursor has. From cursor 30, y = -5
    // needs 35 below, which is refused, and the cursor stays at 30.
    int result = y > m_dCursor ? reserveSpace(y - m_dCursor, 0, false) : reserveSpace(0, m_dCursor - y, false);
    if (result == PDF_OK) m_dCursor = y;
    return result;
}

// ------------------------------------------------------------ state

int PDFContentPane::pushState() {
    // The q operator makes the viewer save colours, line width and dash; this record saves the
    // pane's own copies of the settings that later calls consult.
    PDFContentState* state = new (std::nothrow) PDFContentState{m_nFillStrokeOp, m_dCharSpacing, m_pShading};
    if (!state) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFContentPane::pushState: Unable to construct PDFContentState instance.");
        return PDF_NO_MEMORY;
    }
    int result = m_pContent->write("q\n");
    if (result != PDF_OK) {
        delete state;
        return result;
    }
    // Pushed only once q is in the stream, so the stack depth matches the number of unclosed q
    // operators.
    m_vStates.push_back(state);
    return PDF_OK;
}

int PDFContentPane::popState() {
    if (m_vStates.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFContentPane::popState: Stack is empty.");
        return PDF_STACK_EMPTY;
    }
    PDFContentState* state = m_vStates.back();
    m_vStates.pop_back();
    // The members are restored and the entry is gone even if writing Q then fails.
    m_nFillStrokeOp = state->fillStrokeOp;
    m_dCharSpacing = state->charSpacing;
    m_pShading = state->shading;
    delete state;
    return m_pContent->write("Q\n");
}

int PDFContentPane::setFillStrokeOp(int flags, PDFShadingPattern* shading) {
    m_nFillStrokeOp = flags;
    // Without FS_SHADE the old pattern pointer stays, but paintPath ignores it because it tests
    // the flag as well. With FS_SHADE and a null pattern the pointer is cleared, and paintPath
    // goes by the remaining flags.
    if (!(flags & FS_SHADE)) return PDF_OK;
    m_pShading = shading;
    if (shading) return addShadingResource(shading);
    JOURNAL(JL_NOR, JS_WARN, JC_PDF,
            "FS_SHADE operator was set, but shading pattern was null. No shading pattern will be used.");
    return PDF_OK;
}

int PDFContentPane::setFillColor(double r, double g, double b) {
    // Components run from 0 to 1, as the operator expects, and are written without clamping.
    return m_pContent->write("%0.3f %0.3f %0.3f rg\n", r, g, b);
}

int PDFContentPane::setStrokeColor(double r, double g, double b) {
    return m_pContent->write("%0.3f %0.3f %0.3f RG\n", r, g, b);
}

int PDFContentPane::setLineWidth(double width) { return m_pContent->write("%0.3f w\n", width); }

int PDFContentPane::setDash(double on, double off, double phase) {
    // The phase is the distance into the pattern at which the line starts: on 3, off 2, phase 1
    // draws 2 points, skips 2, then draws 3.
    return m_pContent->write("[%0.3f %0.3f] %0.3f d\n", on, off, phase);
}

int PDFContentPane::setEvenDash(double length, double phase) {
    // A single array element serves as both dash and gap length.
    return m_pContent->write("[%0.3f] %0.3f d\n", length, phase);
}

int PDFContentPane::clearDash() { return m_pContent->write("[] 0 d\n"); }

int PDFContentPane::setGraphicsState(PDFExtGraphicsState* state) {
    // Listed before the operator is written, because the page's resources must define the name
    // that gs refers to. The state must not be null: its resource name is read right after.
    int result = addGraphicsStateResource(state);
    if (result != PDF_OK) return result;
    return m_pContent->write("/%s gs\n", static_cast<PDFExtGraphicsStateImpl*>(state)->getResourceName().c_str());
}

int PDFContentPane::setCurrentFont(PDFFont* font) {
    int result = addFontResource(font);
    // Nothing is written here; each text object names its own font, so a font change needs no
    // operator in the stream.
    if (result == PDF_OK) m_pCurrentFont = font;
    return result;
}

int PDFContentPane::setCharSpacing(double spacing) {
    m_dCharSpacing = spacing;
    return m_pContent->write("%3.3f Tc\n", spacing);
}

// ------------------------------------------------------------ resources

int PDFContentPane::addGraphicsStateResource(PDFExtGraphicsState* state) {
    AddOnce(&m_vGraphicsStates, state);
    return PDF_OK;
}

int PDFContentPane::addShadingResource(PDFShadingPattern* shading) {
    AddOnce(&m_vShadings, shading);
    return PDF_OK;
}

int PDFContentPane::addFontResource(PDFFont* font) {
    AddOnce(&m_vFonts, font);
    return PDF_OK;
}

// ------------------------------------------------------------ paths and shapes

int PDFContentPane::paintPath(const char* defaultOp) {
    // While a path is open, a shape such as insertRectangle only adds its outline to it; closePath
    // later paints everything together.
    if (m_bPathOpen) return PDF_OK;
    if ((m_nFillStrokeOp & FS_SHADE) && m_pShading) {
        int result = m_pContent->write("q W n /%s sh Q\n",
                                       static_cast<PDFShadingPatternImpl*>(m_pShading)->getResourceName().c_str());
        if (result != PDF_OK) return result;
    }
    // Stroke with fill gives B, stroke alone S, fill alone f. Flags of 0 or only FS_SHADE reach
    // defaultOp.
    if (m_nFillStrokeOp & FS_STROKE) return m_pContent->write(m_nFillStrokeOp & FS_FILL ? "B\n" : "S\n");
    if (m_nFillStrokeOp & FS_FILL) return m_pContent->write("f\n");
    return m_pContent->write("%s\n", defaultOp);
}

int PDFContentPane::moveTo(double x, double y) {
    int result = m_pContent->write("%3.3f %3.3f m\n", x, y);
    // From here until closePath, paintPath stays silent and insertCircle and insertTriangle refuse
    // to run. The path operators reserve no space themselves, so the caller makes room first.
    if (result == PDF_OK) m_bPathOpen = true;
    return result;
}

int PDFContentPane::lineTo(double x, double y) { return m_pContent->write("%3.3f %3.3f l\n", x, y); }

int PDFContentPane::curveTo(double x1, double y1, double x2, double y2, double x3, double y3) {
    return m_pContent->write("%3.3f %3.3f %3.3f %3.3f %3.3f %3.3f c\n", x1, y1, x2, y2, x3, y3);
}

int PDFContentPane::closePath() {
    // Must be cleared before paintPath, which would otherwise return without painting.
    m_bPathOpen = false;
    return paintPath("f");
}

int PDFContentPane::insertRectangle(double x, double y, double width, double height) {
    // Both distances are relative to the cursor, and negative ones are clamped to 0. With the
    // cursor at 0, y = 2 and height 50 need 52 above and nothing below, so the pane grows to 52.
    const double top = y + height - m_dCursor;
    const double below = m_dCursor - static_cast<double>(ToWholePoints(y));
    int result = reserveSpace(std::max(top, 0.0), std::max(below, 0.0), true);
    if (result == PDF_OK) result = m_pContent->write("%3.3f %3.3f %3.3f %3.3f re ", x, y, width, height);
    if (result == PDF_OK) result = paintPath("f");
    return result;
}

int PDFContentPane::insertLine(double x1, double y1, double x2, double y2) {
    // The end points may come in either order. With the cursor at 10, a line from y = 40 to y = 5
    // needs 30 above and 5 below; an end below 0 is refused before anything is written.
    const double above = std::max(y1, y2) - m_dCursor;
    const double below = m_dCursor - std::min(y1, y2);
    int result = reserveSpace(std::max(above, 0.0), std::max(below, 0.0), false);
    if (result == PDF_OK) result = m_pContent->write("%3.3f %3.3f m %3.3f %3.3f l ", x1, y1, x2, y2);
    // The default strokes rather than fills, since a path of two points encloses no area.
    if (result == PDF_OK) result = paintPath("s");
    return result;
}

int PDFContentPane::insertCircle(double x, double y, double r) {
    // The circle starts a path and ends it with closePath, which would also finish and paint a
    // path the caller still had open.
    if (m_bPathOpen) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFContentPane::insertCircle: You must close the path before adding a circle.");
        return PDF_PATH_OPEN;
    }
    // Four curves run counterclockwise from the rightmost point. For r = 10 the handles are 5.52
    // long, so the first curve leaves (x + 10, y) towards (x + 10, y + 5.52) and reaches (x, y +
    // 10) by way of (x + 5.52, y + 10).
    const double k = kPdfCircleKappa * r;
    int result = moveTo(x + r, y);
    if (result == PDF_OK) result = curveTo(x + r, y + k, x + k, y + r, x, y + r);
    if (result == PDF_OK) result = curveTo(x - k, y + r, x - r, y + k, x - r, y);
    if (result == PDF_OK) result = curveTo(x - r, y - k, x - k, y - r, x, y - r);
    if (result == PDF_OK) result = curveTo(x + k, y - r, x + r, y - k, x + r, y);
    if (result == PDF_OK) result = closePath();
    return result;
}

int PDFContentPane::insertTriangle(double x, double y, double width, double height) {
    if (m_bPathOpen) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "PDFContentPane::insertTriangle: You must close the path before adding a triangle.");
        return PDF_PATH_OPEN;
    }
    // At (50, 20) with width 8 and height 6 the tip is (50, 23) and the base runs from (54, 17) to
    // (46, 17); height -6 puts the tip at 17 and the base at 23.
    int result = moveTo(x, y + height / 2);
    if (result == PDF_OK) result = lineTo(x + width / 2, y - height / 2);
    if (result == PDF_OK) result = lineTo(x - width / 2, y - height / 2);
    // The last side is drawn explicitly because closePath writes no closing operator, and S would
    // leave the outline open.
    if (result == PDF_OK) result = lineTo(x, y + height / 2);
    if (result == PDF_OK) result = closePath();
    return result;
}

// ------------------------------------------------------------ images

int PDFContentPane::addImage(PDFImage* image, uint64_t x, uint64_t y, uint64_t width, uint64_t height, bool stretch) {
    static constexpr char kFunction[] = "PDFContentPane::insertImage";
    // The test uses the box, not the drawn size: in a pane 200 wide, x = 150 with width 60 is
    // refused even for an image 20 wide.
    if (x + width > m_nWidth) {
        JOURNAL_AT(kFunction, JL_ALW, JS_ERRO, JC_PDF,
                   "PDFContentPane::addImage: Image X coordinates are out of bounds. x: %" PRIu64 ", width: %" PRIu64
                   "\n",
                   x, m_nWidth);
        return PDF_OUT_OF_BOUNDS;
    }
    const double ownWidth = static_cast<double>(image->m_nDisplayWidth);
    const double ownHeight = static_cast<double>(image->m_nDisplayHeight);
    // Each axis is decided separately, so proportions may change: a 300 x 50 image in a 200 x 100
    // box is drawn 200 x 50, or 200 x 100 with stretch.
    const double drawnWidth = ownWidth > width || stretch ? width : ownWidth;
    const double drawnHeight = ownHeight > height || stretch ? height : ownHeight;
    const double top = ownHeight > height ? static_cast<double>(y + height) : static_cast<double>(y) + ownHeight;
    // As y is unsigned, the space below never exceeds the cursor, so a growing pane accepts it; a
    // refusal comes from an override such as that of PDFFixedSizePane.
    int result = reserveSpace(std::max(top - m_dCursor, 0.0), std::max(m_dCursor - static_cast<double>(y), 0.0), false);
    if (result != PDF_OK) {
        JOURNAL_AT(kFunction, JL_ALW, JS_ERRO, JC_PDF,
                   "PDFContentPane::addImage: Image Y coordinates are out of bounds. y: %" PRIu64 ", top: %" PRIu64 "\n",
                   y, ToWholePoints(top));
        return result;
    }
    // PDF draws an image in a 1 x 1 square, so the matrix scales it to the drawn size and moves it
    // to (x, y); q and Q keep that matrix from affecting later operators.
    result = m_pContent->write("q %3.3f 0 0 %3.3f %" PRIu64 " %" PRIu64 " cm /%s Do Q\n", drawnWidth, drawnHeight, x,
                               y, static_cast<PDFImageImpl*>(image)->getResourceName().c_str());
    if (result != PDF_OK) {
        JOURNAL_AT(kFunction, JL_ALW, JS_ERRO, JC_PDF, "PDFContentPane::addImage: Error adding image reference to stream.");
        return result;
    }
    // Listed only after its operator was written, so a failed call adds no image to the page.
    AddOnce(&m_vImages, image);
    return PDF_OK;
}
