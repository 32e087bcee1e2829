// The CMap of a CJK font's encoding: a stream object whose body is the CMap
// file of the same name below "<settings_default>/pdf/", copied unchanged
// (deflated and ASCII85-encoded when the document compresses). Fonts that
// share an encoding share one CMap object.
#pragma once

#include <cstdint>
#include <string>

#include "pdf/mg_pdf_data_writer.h"

class PDFReportImpl;

class CMap : public PDFDataWriter {
public:
    CMap(PDFReportImpl* document, const std::string& name, const std::string& registry,
         const std::string& ordering, int supplement, uint64_t objectNumber);

    const std::string& getName() const { return m_sName; }
    uint64_t getObjectNumber() override { return m_nObject; }
    // Reads the CMap file and writes the stream object: 0, -201, or -203
    // when the file is missing, empty or cannot be read.
    int writeData(OutputStream* file) override;

private:
    PDFReportImpl* m_pDocument;
    std::string m_sName;
    std::string m_sRegistry;
    std::string m_sOrdering;
    int m_nSupplement;
    uint64_t m_nObject;
};
