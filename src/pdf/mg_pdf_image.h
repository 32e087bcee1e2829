// Images of a document: pictures placed by panes under their name img<n>.
// The only kind is the baseline JFIF JPEG file (mg_pdf_jpeg_image.h),
// embedded unchanged; nothing is decoded.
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
    ~PDFImageImpl() override;
    PDFImageImpl(const PDFImageImpl&) = delete;
    PDFImageImpl& operator=(const PDFImageImpl&) = delete;

    // The image of the JPEG file at `path`, named img<index>: 0, or -201,
    // -202, -203, -204 (journalled); *image is null on failure.
    static int getImage(const char* path, uint64_t objectNumber, uint64_t index, PDFImageImpl** image);

    uint64_t getObjectNumber() override { return m_nObject; }
    const std::string& getResourceName() const { return m_sName; }
    uint64_t getPixelWidth() const { return m_nWidth; }
    uint64_t getPixelHeight() const { return m_nHeight; }
    int getBitsPerComponent() const { return m_nBitsPerComponent; }
    int getComponents() const { return m_nComponents; }
    // The file's bytes as they are embedded.
    const unsigned char* getData() const { return m_pData; }
    uint64_t getDataSize() const { return m_nDataSize; }

protected:
    PDFImageImpl(uint64_t objectNumber, uint64_t index);

    uint64_t m_nObject;
    std::string m_sName;
    unsigned char* m_pData = nullptr;  // owned (malloc)
    uint64_t m_nDataSize = 0;
    uint64_t m_nWidth = 0;
    uint64_t m_nHeight = 0;
    int m_nBitsPerComponent = 0;
    int m_nComponents = 0;
};
