#include "pdf/mg_pdf_image.h"

#include "core/mg_journal.h"
#include "pdf/mg_pdf_result.h"

PDFImageImpl::PDFImageImpl(uint64_t objectNumber, uint64_t index)
    : m_nObject(objectNumber), m_sName("img" + std::to_string(index)) {}

int PDFImageImpl::getImage(const char* path, uint64_t, uint64_t, PDFImageImpl** image) {
    *image = nullptr;
    JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFImageImpl::getImage: Unable to construct JPEG image, error %d. File %s",
            PDF_FILE_ERROR, path);
    return PDF_FILE_ERROR;
}
