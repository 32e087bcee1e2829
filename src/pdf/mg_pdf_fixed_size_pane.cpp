/*
 * Gives a content pane its height at construction and tests each later space request against the
 * cursor and that height, changing neither.
 */
#include "pdf/mg_pdf_fixed_size_pane.h"

#include "pdf/mg_pdf_geometry.h"
#include "pdf/mg_pdf_result.h"

PDFFixedSizePane::PDFFixedSizePane(PDFReport* report, uint64_t width, uint64_t height)
    : PDFContentPane(report, width) {
    setHeight(height);
}

int PDFFixedSizePane::reserveSpace(double above, double below, bool) {
    if (below > m_dCursor) return PDF_NO_ROOM;
    if (ToWholePoints(m_dCursor + above) > m_nHeight) return PDF_OUT_OF_BOUNDS;
    return PDF_OK;
}
