// Finishing pages and the document: content streams, the objects written
// at the end, the cross-reference table and the trailer.
#include <cinttypes>
#include <memory>
#include <new>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_page.h"
#include "pdf/mg_pdf_pane.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

namespace {
// Writes the content stream object `number`, compressed or plain.
int WriteContentStream(OutputStream* file, OutputStream* content, uint64_t number, bool compress,
                       PDFReportImpl* document) {
    // The encoded data is fetched first because its length goes into the dictionary ahead of the
    // stream. addXRef comes directly before the write, so the recorded offset is where the object
    // begins. Once the buffer has been obtained, it is released whether or not the writes succeed.
    if (compress) {
        char* encoded = nullptr;
        uint64_t length = 0;
        int result = content->getCompressedBuffer(&encoded, &length);
        if (result != PDF_OK) return result;
        document->addXRef(number);
        result = file->write("%" PRIu64 " 0 obj\n<< /Length %" PRIu64 " /Filter [/ASCII85Decode /FlateDecode] >>\nstream\n",
                             number, length);
        if (result == PDF_OK) result = file->writeBytes(encoded, length);
        if (result == PDF_OK) result = file->write("endstream\nendobj\n");
        content->freeCompressedBuffer(encoded);
        return result;
    }
    // The plain stream's length is known from the buffer, so it can be copied straight into the
    // file.
    document->addXRef(number);
    int result = file->write("%" PRIu64 " 0 obj\n<< /Length %" PRIu64 " >>\nstream\n", number, content->getLength());
    if (result != PDF_OK) return result;
    if (file->writeStream(content) != PDF_OK || file->write("endstream\nendobj\n") != PDF_OK) return 1;
    return PDF_OK;
}
}  // namespace

// Writes the content of the last page in m_vPages from the content pane. The page object itself is
// not written here; it follows in writeCatalogAndPages, once all pages exist, and refers to this
// content by the number stored in it.
int PDFReportImpl::buildPage() {
    std::unique_ptr<OutputStream> content(new (std::nothrow) OutputStream(kPdfStreamInitialKB, kPdfStreamStepKB));
    if (!content || !content->getBuffer()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFReportImpl::buildPage: Unable to allocate output stream");
        return PDF_NO_MEMORY;
    }
    if (!m_pContentPane) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFReportImpl::buildPage: Content pane is NULL.");
        return PDF_NO_PANE;
    }
    PDFPage* page = m_vPages.back();
    // The page collects the images, graphics states, shadings and fonts the panes use; if any of
    // them fails, nothing is rendered.
    int result = m_pContentPane->addImagesToPage(page);
    if (result == PDF_OK) result = m_pContentPane->addGraphicsStatesToPage(page);
    if (result == PDF_OK) result = m_pContentPane->addShadingsToPage(page);
    if (result == PDF_OK) result = m_pContentPane->addFontsToPage(page);
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFReportImpl::buildPage: Error %d saving resources in page.", result);
        return result;
    }
    result = m_pContentPane->render(content.get(), 0, 0, m_nPageWidth, m_nPageHeight);
    if (result == PDF_OK) {
        // The number is drawn only after rendering succeeded, so a failed render uses up no object
        // number.
        const uint64_t number = nextObjectNumber();
        page->setContentsObjectNumber(number);
        result = WriteContentStream(m_pFile, content.get(), number, m_bCompression, this);
    }
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFReportImpl::buildPage: Error %d writing to page output stream.", result);
        return result;
    }
    // Output gathers in memory and goes to disk once it passes the threshold, so a long document
    // does not have to be held whole. Offsets are therefore taken from getTotal and not from the
    // buffer's length.
    if (m_pFile->getLength() > m_nFlushThreshold) {
        result = m_pFile->flush();
        if (result != PDF_OK)
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFReportImpl::buildPage: Error %d writing page output to disk.", result);
    }
    return result;
}

// The current page has to be written before appendPage, since buildPage works on the last page of
// the list and would otherwise fill the new one.
int PDFReportImpl::addPage() {
    int result = buildPage();
    if (result != PDF_OK) return result;
    if (appendPage() != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFReportImpl::addPage: Unable to allocate new page");
        return PDF_NO_MEMORY;
    }
    return PDF_OK;
}

int PDFReportImpl::writeXRef(uint64_t offset) {
    // Ten digits is all an entry has: a larger offset would shift every
    // later entry and corrupt the table.
    if (offset > kPdfMaxXRefOffset) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFReportImpl::addXRef: Offset %" PRIu64 " does not fit the xref table.", offset);
        return PDF_TOO_LARGE;
    }
    // Every entry is exactly 20 bytes, as readers find entries by multiplying. Offset 1234 gives
    // "0000001234 00000 n " and a newline.
    int result = m_pFile->write("%010" PRIu64 " 00000 n \n", offset);
    if (result != PDF_OK) JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFReportImpl::addXRef: Error saving to xref buffer.");
    return result;
}

// Writes the catalog, the page objects and the page tree, and returns the catalog's number for the
// trailer. The tree is built in a buffer of its own because its list of pages grows while the
// pages are being written to the file.
int PDFReportImpl::writeCatalogAndPages(uint64_t* catalog) {
    std::unique_ptr<OutputStream> tree(new (std::nothrow) OutputStream(kPdfStreamInitialKB, kPdfStreamStepKB));
    if (!tree || !tree->getBuffer()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "Error: PDFReportImpl::finalize: Unable to allocate output stream for page tree node.\n");
        return PDF_NO_MEMORY;
    }
    // Reserved before anything is written, since the catalog refers to the page tree by this
    // number although the tree comes later in the file.
    m_nPagesObject = nextObjectNumber();
    int result = tree->write("%" PRIu64 " 0 obj\n<< /Type /Pages /Count %zu /Kids[", m_nPagesObject, m_vPages.size());
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::finalize: Error writing page tree node.");
        return result;
    }
    *catalog = nextObjectNumber();
    addXRef(*catalog);
    result = m_pFile->write("%" PRIu64 " 0 obj\n<< /Type /Catalog /Pages %" PRIu64 " 0 R >>\nendobj\n", *catalog,
                            m_nPagesObject);
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::finalize: Error writing PDF catalog.");
        return result;
    }
    // The order of m_vPages is the order of the pages in the finished document.
    for (PDFPage* page : m_vPages) {
        result = page->writeData(m_pFile);
        if (result != PDF_OK) return result;
        result = tree->write(" %" PRIu64 " 0 R", page->getObjectNumber());
        if (result != PDF_OK) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::finalize: Error writing page to page tree node.");
            return result;
        }
    }
    // The tree's offset is recorded only now, when its buffer, which begins with the object
    // header, is about to enter the file.
    addXRef(m_nPagesObject);
    result = m_pFile->writeStream(tree.get());
    if (result == PDF_OK) result = m_pFile->write("]>>\nendobj\n");
    if (result != PDF_OK)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::finalize: Error writing page tree node to file.");
    return result;
}

int PDFReportImpl::writeXRefAndTrailer(uint64_t catalog) {
    // Taken before the table is written: startxref in the trailer must point at the table's
    // beginning.
    const uint64_t xrefOffset = m_pFile->getTotal();
    // Object 0, the head of the free list, has an entry too, hence the extra one: 12 objects make
    // 13 entries.
    int result = m_pFile->write("xref 0 %" PRIu64 " \n0000000000 65535 f \n", m_nObjectCount + 1);
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::finalize: Error writing XRef table to output buffer.");
        return result;
    }
    // Entries carry no object number; a reader knows them by position. The map must therefore
    // yield the objects in ascending order from 1 without gaps, or later references lead to the
    // wrong object.
    for (const auto& [number, offset] : m_mXRef) {
        result = writeXRef(offset);
        if (result != PDF_OK) return result;
    }
    result = m_pFile->write("trailer\n<< /Size %" PRIu64 " /Root %" PRIu64 " 0 R /Info %" PRIu64
                            " 0 R >> \nstartxref\n%" PRIu64 "\n%%%%EOF\n",
                            m_nObjectCount + 1, catalog, m_nInfoObject, xrefOffset);
    if (result != PDF_OK)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::finalize: Error 0x%x writing XRef table to output buffer.\n",
                static_cast<unsigned>(result));
    return result;
}

// Completes the file. The last page never went through addPage, so it is built here; then come the
// collected objects, the catalog and pages, and last the cross-reference table, which needs the
// offsets of everything before it.
int PDFReportImpl::finalize() {
    int result = buildPage();
    if (result != PDF_OK) return result;
    for (PDFDataWriter* writer : m_vDataWriters) {
        // The offset has to be recorded before the writer moves the stream on.
        addXRef(writer->getObjectNumber());
        result = writer->writeData(m_pFile);
        if (result != PDF_OK) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::finalize: Error writing image bytes.");
            return result;
        }
    }
    uint64_t catalog = 0;
    result = writeCatalogAndPages(&catalog);
    if (result == PDF_OK) result = writeXRefAndTrailer(catalog);
    if (result != PDF_OK) return result;
    // Whatever stayed below the flush threshold is still in memory and reaches the disk here.
    result = m_pFile->flush();
    if (result != PDF_OK) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error: PDFReportImpl::finalize: Error 0x%x writing to output file.",
                static_cast<unsigned>(result));
        return result;
    }
    // The document ends here: buildPage uses m_pFile without a check, so neither addPage nor
    // finalize may be called after a successful finalize. When an earlier step fails, the stream
    // is kept.
    delete m_pFile;
    m_pFile = nullptr;
    return PDF_OK;
}
