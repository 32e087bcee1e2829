/*
 * Collects the resources one page draws with and writes the page object that refers to them. The
 * add methods pass each resource through addOnce into one list per kind, and writeData turns those
 * lists into the resource dictionary through writeGroup. It writes what is set at that moment, so
 * resources and the contents object number must be in place first.
 */
#include "pdf/mg_pdf_page.h"

#include <cinttypes>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_font_impl.h"
#include "pdf/mg_pdf_graphics_state.h"
#include "pdf/mg_pdf_image.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_shading.h"
#include "pdf/mg_pdf_stream.h"

// Every resource interface handed out by a document is one of its Impl
// classes (the document is the only factory), so the casts below are exact.

PDFPage::PDFPage(PDFReportImpl* document, uint64_t objectNumber)
    : m_pDocument(document), m_nObject(objectNumber) {}

int PDFPage::addOnce(std::vector<Resource>* list, const void* identity, const std::string& name,
                     uint64_t objectNumber) {
    // Two entries are the same only if they are the same object; names and numbers are not
    // compared. A repeat counts as success.
    for (const Resource& r : *list)
        if (r.identity == identity) return PDF_OK;
    list->push_back({name, objectNumber, identity});
    return PDF_OK;
}

int PDFPage::addImage(PDFImage* image) {
    auto* impl = static_cast<PDFImageImpl*>(image);
    return addOnce(&m_vImages, impl, impl->getResourceName(), impl->getObjectNumber());
}

int PDFPage::addExtGraphicsState(PDFExtGraphicsState* state) {
    auto* impl = static_cast<PDFExtGraphicsStateImpl*>(state);
    return addOnce(&m_vGraphicsStates, impl, impl->getResourceName(), impl->getObjectNumber());
}

int PDFPage::addShadingPattern(PDFShadingPattern* shading) {
    auto* impl = static_cast<PDFShadingPatternImpl*>(shading);
    return addOnce(&m_vShadings, impl, impl->getResourceName(), impl->getObjectNumber());
}

int PDFPage::addFont(PDFFont* font) {
    auto* impl = static_cast<PDFFontImpl*>(font);
    return addOnce(&m_vFonts, impl, impl->getResourceName(), impl->getObjectNumber());
}

int PDFPage::writeGroup(OutputStream* file, const std::vector<Resource>& list, const char* open,
                        const char* close, const char* what) {
    // A kind the page does not use gets no key at all in the dictionary.
    if (list.empty()) return PDF_OK;
    int result = file->write("%s", open);
    // An image img1 with object number 12 becomes "/img1 12 0 R ". The first failed write ends the
    // loop.
    for (size_t i = 0; result == PDF_OK && i < list.size(); ++i)
        result = file->write("/%s %" PRIu64 " 0 R ", list[i].name.c_str(), list[i].objectNumber);
    if (result == PDF_OK) result = file->write("%s", close);
    if (result != PDF_OK) JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFPage::writeData: Error %d writing %s.", result, what);
    return result;
}

int PDFPage::writeData(OutputStream* file) {
    // A PDF cross-reference entry points at the start of "n 0 obj", so the object is registered
    // before its first byte is written.
    m_pDocument->addXRef(m_nObject);
    int result = file->write("%" PRIu64 " 0 obj\n<< /Type /Page /Parent %" PRIu64 " 0 R /Contents %" PRIu64
                             " 0 R /MediaBox [0 0 %" PRIu64 " %" PRIu64
                             "] /Resources << /ProcSet [/PDF /Text /ImageB /ImageC /ImageI] ",
                             m_nObject, m_pDocument->getPagesObjectNumber(), m_nContents,
                             m_pDocument->getPageWidth(), m_pDocument->getPageHeight());
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFPage::writeData: Error %d writing page entry.", result);
        return result;
    }
    // Results are 0 on success, so the first nonzero one ends the chain and is returned;
    // writeGroup has already journaled it.
    if ((result = writeGroup(file, m_vFonts, "/Font<<", ">>", "font resource dictionary")) ||
        (result = writeGroup(file, m_vImages, "/XObject<<", ">>", "image resource dictionary")) ||
        (result = writeGroup(file, m_vGraphicsStates, " /ExtGState<<", ">> ", "GS dictionary")) ||
        (result = writeGroup(file, m_vShadings, " /Shading <<", ">> ", "shading dictionary")))
        return result;
    // The first ">>" closes the resource dictionary, the second the page dictionary; both were
    // opened by the first write.
    result = file->write(">> >>\nendobj\n");
    if (result != PDF_OK) JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFPage::writeData: Error %d writing page entry.", result);
    return result;
}
