/*
 * Builds axial shadings and writes each as a PDF object of its own. getInstance creates one
 * without throwing, the caller fills in coordinates and colours, and writeData prints the values
 * as they stand at that moment, so later changes do not reach the stream. The ramp is a type 2
 * function with exponent 1, that is linear: from red 0 to red 1 it gives 0.5 halfway.
 */
#include "pdf/mg_pdf_shading.h"

#include <cinttypes>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

PDFShadingPatternImpl::PDFShadingPatternImpl(uint64_t objectNumber, uint64_t index)
    : m_nObject(objectNumber), m_sName("shptrn" + std::to_string(index)) {}

int PDFShadingPatternImpl::getInstance(uint64_t objectNumber, uint64_t index,
                                       PDFShadingPatternImpl** shading) {
    *shading = new (std::nothrow) PDFShadingPatternImpl(objectNumber, index);
    if (*shading) return PDF_OK;
    JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct new PDFShadingPatternImpl instance.\n");
    return PDF_NO_MEMORY;
}

int PDFShadingPatternImpl::writeData(OutputStream* file) {
    int result = file->write("%" PRIu64 " 0 obj\n<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [%4.3f %4.3f %4.3f %4.3f]"
                             " /Extend [false false]",
                             m_nObject, m_dX0, m_dY0, m_dX1, m_dY1);
    // The first write leaves the dictionary open, so this one must follow with nothing in between.
    if (result == PDF_OK)
        result = file->write("/Function << /FunctionType 2 /Domain [0 1] /C0 [%1.3f %1.3f %1.3f] /C1 [%0.3f %0.3f %0.3f]"
                             " /N 1 >> >>\nendobj\n",
                             m_dStartRed, m_dStartGreen, m_dStartBlue, m_dEndRed, m_dEndGreen, m_dEndBlue);
    if (result != PDF_OK)
        JOURNAL(JL_NOR, JS_INFO, JC_PDF, "Error %d writing shading pattern dictionary.", result);
    return result;
}
