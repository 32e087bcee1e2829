// Images of a document: JPEG files embedded unchanged as image XObjects,
// placed by their name img<n>.
//
// (Stand-in: reading JPEG files comes later; until then every request for
// an image fails as a file that cannot be read, and the document gives the
// numbers it took back.)
#pragma once

#include <cstdint>
#include <string>

#include "pdf/mg_pdf_data_writer.h"

class PDFImage {
public:
    virtual ~PDFImage() = default;
    // The natural size in points.
    int64_t m_nDisplayHeight = 0;
    int64_t m_nDisplayWidth = 0;
};

class PDFImageImpl : public PDFImage, public PDFDataWriter {
public:
    // The image of the JPEG file at `path`, named img<index>: 0, or -201,
    // -202, -203, -204.
    static int getImage(const char* path, uint64_t objectNumber, uint64_t index, PDFImageImpl** image);

    uint64_t getObjectNumber() override { return m_nObject; }
    const std::string& getResourceName() const { return m_sName; }

protected:
    PDFImageImpl(uint64_t objectNumber, uint64_t index);
    uint64_t m_nObject;
    std::string m_sName;
};
