/*
 * Creates transparency states and writes them out as indirect PDF objects. getInstance only
 * allocates and names the object; writeData reads the two alphas when it runs, so the caller has
 * to set them before then.
 */
#include "pdf/mg_pdf_graphics_state.h"

#include <cinttypes>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

PDFExtGraphicsStateImpl::PDFExtGraphicsStateImpl(uint64_t objectNumber, uint64_t index)
    : m_nObject(objectNumber), m_sName("egs" + std::to_string(index)) {}

// The nothrow new leaves null in *state on failure; otherwise the caller receives the new object.
int PDFExtGraphicsStateImpl::getInstance(uint64_t objectNumber, uint64_t index,
                                         PDFExtGraphicsStateImpl** state) {
    *state = new (std::nothrow) PDFExtGraphicsStateImpl(objectNumber, index);
    if (*state) return PDF_OK;
    JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
            "PDFExtGraphicsStateImpl::getInstance: Unable to construct new PDFExtGraphicsStateImpl instance.\n");
    return PDF_NO_MEMORY;
}

int PDFExtGraphicsStateImpl::writeData(OutputStream* file) {
    // Alphas are rounded to three decimals: 0.12345 is written as 0.123.
    int result = file->write("%" PRIu64 " 0 obj\n<< /ca %0.3f /CA %0.3f >>\nendobj\n", m_nObject,
                             m_dFillAlpha, m_dStrokeAlpha);
    if (result != PDF_OK)
        JOURNAL(JL_NOR, JS_INFO, JC_PDF, "PDFExtGraphicsStateImpl::writeData: Error writing ExtGS dictionary.");
    return result;
}
