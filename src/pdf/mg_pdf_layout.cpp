/*
 * Keeps a list of child panes with their rectangles and turns it into page content. render opens a
 * scaled coordinate system, lets the children draw into their own rectangles in it and closes it
 * again, while the add...ToPage functions pass the page on to the same children. Both addPane
 * versions store through appendRecord and differ in what the size means: a result of the children
 * in one, a limit on them in the other.
 */
#include "pdf/mg_pdf_layout.h"

#include <cinttypes>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

namespace {
// A zero on either side gives 1.0, which avoids a division by zero and a matrix that flattens the
// content. A target of 300 for an own size of 600 gives 0.5.
double Scale(uint64_t target, uint64_t own) {
    return target && own ? static_cast<double>(target) / static_cast<double>(own) : 1.0;
}
}  // namespace

// The panes are not touched here, so they may already be gone when the layout is destroyed.
PDFFixedPanePositionLayout::~PDFFixedPanePositionLayout() {
    for (PDFPaneAndLayoutCoords* record : m_vChildren) delete record;
}

// `function` is the name the journal shows, so a failure is reported under the public method that
// was called. Duplicates are not looked for: a pane added twice has two records and is rendered
// twice.
int PDFFixedPanePositionLayout::appendRecord(PDFPane* pane, uint64_t x, uint64_t y, uint64_t width, uint64_t height,
                                             const char* function) {
    auto* record = new (std::nothrow) PDFPaneAndLayoutCoords{pane, x, y, width, height};
    if (!record) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_PDF,
                   "PDFFixedPaneLayout::addPane: Unable to allocate PDFPaneAndLayoutCoords object.");
        return PDF_NO_MEMORY;
    }
    m_vChildren.push_back(record);
    return PDF_OK;
}

int PDFFixedPanePositionLayout::addPane(PDFPane* pane, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    int result = appendRecord(pane, x, y, width, height, "PDFFixedPanePositionLayout::addPane");
    if (result != PDF_OK) return result;
    // The size is rebuilt from the records, so an earlier setWidth or setHeight is lost and space
    // left by a removed child is given up only now. Children at x 10 with width 50 and at x 30
    // with width 100 give 130.
    m_nWidth = m_nHeight = 1;
    for (const PDFPaneAndLayoutCoords* r : m_vChildren) {
        if (r->x + r->width > m_nWidth) m_nWidth = r->x + r->width;
        if (r->y + r->height > m_nHeight) m_nHeight = r->y + r->height;
    }
    return PDF_OK;
}

// The result is the live record, so changing it moves the child without updating the layout's
// size. It is valid until that record is removed.
PDFPaneAndLayoutCoords* PDFFixedPanePositionLayout::findPane(PDFPane* pane) {
    for (PDFPaneAndLayoutCoords* record : m_vChildren)
        if (record->pane == pane) return record;
    return nullptr;
}

int PDFFixedPanePositionLayout::removePane(PDFPane* pane) {
    for (auto it = m_vChildren.begin(); it != m_vChildren.end(); ++it) {
        if ((*it)->pane != pane) continue;
        delete *it;
        // erase invalidates the iterator, so the method must return at once; a second record of
        // the same pane stays.
        m_vChildren.erase(it);
        return PDF_OK;
    }
    JOURNAL_AT("PDFFixedPanePositionLayout::removePane", JL_ALW, JS_ERRO, JC_PDF,
               "PDFFixedPaneLayout::removePane: Unable to find requested pane. Pane must be added before it can be "
               "removed.\n");
    return PDF_NO_PANE;
}

int PDFFixedPanePositionLayout::removeAllPanes() {
    while (!m_vChildren.empty()) {
        PDFPaneAndLayoutCoords* record = m_vChildren.front();
        // This call goes through the pane, so unlike the destructor this method needs the children
        // to be alive. Its result is not looked at.
        record->pane->removeAllPanes();
        delete record;
        m_vChildren.erase(m_vChildren.begin());
    }
    return PDF_OK;
}

int PDFFixedPanePositionLayout::render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width,
                                       uint64_t height) {
    static constexpr char kWriteFailed[] = "PDFFixedPanePositionLayout::render: Error writing to output stream.";
    // A 600 x 400 layout rendered into 300 x 200 at (50, 70) writes "0.500 0 0 0.500 50 70 cm".
    // The q saves the graphics state, so the matrix ends with the Q below.
    int result = target->write("q\n%3.3f 0 0 %3.3f %" PRIu64 " %" PRIu64 " cm\n", Scale(width, m_nWidth),
                               Scale(height, m_nHeight), x, y);
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, kWriteFailed);
        return result;
    }
    for (const PDFPaneAndLayoutCoords* r : m_vChildren) {
        result = r->pane->render(target, r->x, r->y, r->width, r->height);
        if (result != PDF_OK) return result;
    }
    result = target->write("Q\n");
    if (result != PDF_OK) JOURNAL(JL_ALW, JS_ERRO, JC_PDF, kWriteFailed);
    return result;
}

int PDFFixedPanePositionLayout::addImagesToPage(PDFPage* page) {
    // The condition relies on PDF_OK being 0. A child that is itself a layout forwards the call to
    // its own children, as in the three methods that follow.
    for (const PDFPaneAndLayoutCoords* r : m_vChildren)
        if (int result = r->pane->addImagesToPage(page)) return result;
    return PDF_OK;
}

int PDFFixedPanePositionLayout::addGraphicsStatesToPage(PDFPage* page) {
    for (const PDFPaneAndLayoutCoords* r : m_vChildren)
        if (int result = r->pane->addGraphicsStatesToPage(page)) return result;
    return PDF_OK;
}

int PDFFixedPanePositionLayout::addShadingsToPage(PDFPage* page) {
    for (const PDFPaneAndLayoutCoords* r : m_vChildren)
        if (int result = r->pane->addShadingsToPage(page)) return result;
    return PDF_OK;
}

int PDFFixedPanePositionLayout::addFontsToPage(PDFPage* page) {
    for (const PDFPaneAndLayoutCoords* r : m_vChildren)
        if (int result = r->pane->addFontsToPage(page)) return result;
    return PDF_OK;
}

PDFFixedPaneLayout::PDFFixedPaneLayout(uint64_t width, uint64_t height) {
    // Assigned in the body because a constructor's initializer list cannot name members of a base
    // class.
    m_nWidth = width;
    m_nHeight = height;
}

int PDFFixedPaneLayout::addPane(PDFPane* pane, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    // Touching the edge is allowed: in a width of 600 a pane of width 100 fits at x 500 but not at
    // 501.
    if (x + width > m_nWidth || y + height > m_nHeight) {
        JOURNAL_AT("PDFFixedPaneLayout::addPane", JL_ALW, JS_ERRO, JC_PDF,
                   "Pane size or coordinates exceed max size for this layout. x: %" PRIu64 " Pane Width: %" PRIu64
                   " Width: %" PRIu64 " y: %" PRIu64 " Pane Height: %" PRIu64 " Height: %" PRIu64 "\n",
                   x, width, m_nWidth, y, height, m_nHeight);
        return PDF_OUT_OF_BOUNDS;
    }
    // Calling the base class's addPane here instead would recompute the size from the children and
    // lose the fixed one.
    return appendRecord(pane, x, y, width, height, "PDFFixedPaneLayout::addPane");
}
