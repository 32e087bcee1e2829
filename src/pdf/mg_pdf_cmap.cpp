/*
 * Writes one CMap stream object into a PDF. writeData loads the whole CMap file into a temporary
 * OutputStream, then sends the object header with its CIDSystemInfo values, the body and the
 * closing keywords to the output. The file is read completely before the first write, so one that
 * is missing or short leaves the output untouched. The document's compression setting chooses
 * between two branches, which differ in the body they send and in the Length and Filter entries.
 */
#include "pdf/mg_pdf_cmap.h"

#include <cinttypes>
#include <cstdio>
#include <memory>

#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

CMap::CMap(PDFReportImpl* document, const std::string& name, const std::string& registry,
           const std::string& ordering, int supplement, uint64_t objectNumber)
    : m_pDocument(document), m_sName(name), m_sRegistry(registry), m_sOrdering(ordering),
      m_nSupplement(supplement), m_nObject(objectNumber) {}

int CMap::writeData(OutputStream* file) {
    const char* root = GetRootPath(RPT_SETTINGS_DEFAULT);
    // The name serves both as the file name here and as CMapName in the object header. A null root
    // leaves a path relative to the working directory.
    const std::string path = std::string(root ? root : "") + "pdf/" + m_sName;
    uint64_t size = 0;
    if (!MgxFile_Stat(path.c_str(), &size, nullptr, nullptr, nullptr)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to stat CMap file %s", path.c_str());
        return PDF_FILE_ERROR;
    }
    std::unique_ptr<OutputStream> body(new (std::nothrow) OutputStream(kPdfStreamInitialKB, kPdfStreamStepKB));
    // fread fills this buffer directly, so its capacity must reach the file size beforehand. A
    // stream object without a buffer counts as out of memory too.
    if (!body || !body->getBuffer() || (size > body->getCapacity() && body->growBuffer(size) != PDF_OK)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to allocate %" PRIu64 " bytes for CMap file", size);
        return PDF_NO_MEMORY;
    }
    FILE* in = MgxFile_Fopen(path.c_str(), "rb");
    if (!in) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to stat CMap file %s for reading", path.c_str());
        return PDF_FILE_ERROR;
    }
    // An empty file reads as a short read: a CMap without a body is no CMap.
    const size_t got = size ? fread(body->getBuffer(), 1, size, in) : 0;
    // Closed before the result is checked, so the error return below needs no cleanup of its own.
    fclose(in);
    if (size == 0 || got != size) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error reading from CMap file %s", path.c_str());
        return PDF_FILE_ERROR;
    }
    // fread went past the stream's own write calls, so the length has to be set by hand before the
    // body is compressed or copied.
    body->setLength(size);

    int result;
    if (m_pDocument->isCompressionEnabled()) {
        char* encoded = nullptr;
        uint64_t length = 0;
        result = body->getCompressedBuffer(&encoded, &length);
        if (result != PDF_OK) return result;
        // Length counts the bytes as they stand in the PDF: the encoded length here, the plain
        // file size in the other branch. Filters are listed in decoding order, so ASCII85 comes
        // first although it was applied last.
        result = file->write("%" PRIu64 " 0 obj\n<</Type /CMap /CMapName /%s /CIDSystemInfo << /Registry (%s) /Ordering (%s)"
                             " /Supplement %d >> /Length %" PRIu64 " /Filter [/ASCII85Decode /FlateDecode]>>\nstream\n",
                             m_nObject, m_sName.c_str(), m_sRegistry.c_str(), m_sOrdering.c_str(), m_nSupplement, length);
        if (result != PDF_OK) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error %d writing character map resources to output buffer.", result);
        } else {
            result = file->writeBytes(encoded, length);
            if (result == PDF_OK) result = file->write("endstream\nendobj\n");
            if (result != PDF_OK)
                JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error %d writing to compressed character map to output stream.", result);
        }
        // Reached after failed writes as well as successful ones, so the encoded copy is released
        // either way.
        body->freeCompressedBuffer(encoded);
        return result;
    }
    result = file->write("%" PRIu64 " 0 obj\n<</Type /CMap /CMapName /%s /CIDSystemInfo << /Registry (%s) /Ordering (%s)"
                         " /Supplement %d >> /Length %" PRIu64 " >>\nstream\n",
                         m_nObject, m_sName.c_str(), m_sRegistry.c_str(), m_sOrdering.c_str(), m_nSupplement, size);
    if (result == PDF_OK) result = file->writeStream(body.get());
    if (result == PDF_OK) result = file->write("endstream\nendobj\n");
    if (result != PDF_OK)
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error %d writing font CMap resources to output buffer.", result);
    return result;
}
