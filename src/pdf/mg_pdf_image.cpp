/*
 * Holds what an image needs whatever its format, namely number, name and file bytes, and leaves
 * reading and checking to the JPEG class, whose error code it passes on unchanged.
 */
#include "pdf/mg_pdf_image.h"

#include <cstdlib>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_jpeg_image.h"
#include "pdf/mg_pdf_result.h"

PDFImageImpl::PDFImageImpl(uint64_t objectNumber, uint64_t index)
    : m_nObject(objectNumber), m_sName("img" + std::to_string(index)) {}

// The block comes from malloc, so it needs free; a null pointer is harmless there.
PDFImageImpl::~PDFImageImpl() { free(m_pData); }

int PDFImageImpl::getImage(const char* path, uint64_t objectNumber, uint64_t index, PDFImageImpl** image) {
    *image = nullptr;
    PDFJPEGImage* jpeg = nullptr;
    int result = PDFJPEGImage::getImage(path, objectNumber, index, &jpeg);
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFImageImpl::getImage: Unable to construct JPEG image, error %d.", result);
        return result;
    }
    *image = jpeg;
    return PDF_OK;
}
