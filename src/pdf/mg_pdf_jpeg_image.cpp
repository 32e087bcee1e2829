/*
 * Loads a JPEG file into memory, checks its headers and later writes the same bytes out as an
 * image stream. getImage runs ReadWholeFile, gives the block to a new image object and lets
 * parseHeaders fill the frame fields, which writeData prints into the dictionary. The minimum size
 * enforced while reading is what allows parseHeaders to use the fixed JFIF offsets without further
 * checks.
 */
#include "pdf/mg_pdf_jpeg_image.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

namespace {

// JPEG markers the header walk looks for (the byte after 0xFF).
constexpr unsigned char kMarkerPrefix = 0xFF;
constexpr unsigned char kStartOfFrameBaseline = 0xC0;
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kEndOfImage = 0xD9;
// Bytes of a frame header the walk reads, counted from its marker:
// marker (2), length (2), precision (1), height (2), width (2), components (1).
constexpr uint64_t kFrameHeaderBytes = 10;
// The JFIF APP0 fields at fixed offsets of the file.
constexpr uint64_t kApp0LengthOffset = 4;
constexpr uint64_t kJfifIdOffset = 6;
constexpr uint64_t kXDensityOffset = 14;
constexpr uint64_t kYDensityOffset = 16;

constexpr char kReadFailed[] = "PDFImageImpl::getImage: Unable to read image from file. Error %d. File %s\n";
constexpr char kHeaderIncorrect[] =
    "PDFJPEGImage::getImage: JPEG header is incorrect. It's not a valid JPEG. File: %s.\n";

// JPEG stores 16-bit numbers with the high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
unsigned BigEndian16(const unsigned char* p) { return (static_cast<unsigned>(p[0]) << 8) | p[1]; }

// The whole file in a new block (*size bytes): 0, -202, -203 or -204 (too
// small), -201. The size is checked before anything is allocated.
int ReadWholeFile(const char* path, unsigned char** data, uint64_t* size) {
    *data = nullptr;
    bool isDirectory = false;
    if (!MgxFile_Stat(path, size, nullptr, &isDirectory, nullptr) || isDirectory) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, kReadFailed, PDF_FILE_ERROR, path);
        return PDF_FILE_ERROR;
    }
    if (*size > kJpegMaximumFileSize) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, kReadFailed, PDF_TOO_LARGE, path);
        return PDF_TOO_LARGE;
    }
    if (*size < kJpegMinimumFileSize) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "PDFJPEGImage::getImage: JPEG file is to small to contain JPEG headers. It's not a valid JPEG. "
                "File: %s.\n",
                path);
        return PDF_BAD_JPEG;
    }
    // The deleter is free, so the failing returns below release the block. On success release()
    // hands it to the caller, who must free it with free, not delete.
    std::unique_ptr<unsigned char, decltype(&free)> block(static_cast<unsigned char*>(malloc(*size)), &free);
    if (!block) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, kReadFailed, PDF_NO_MEMORY, path);
        return PDF_NO_MEMORY;
    }
    FILE* file = MgxFile_Fopen(path, "rb");
    // One byte more than the size is asked for: a file that grew since it
    // was examined is refused rather than embedded cut.
    const size_t read = file ? fread(block.get(), 1, *size, file) : 0;
    // An fread that got exactly the bytes it asked for has not yet tried to go past them, so one
    // more fgetc is needed to see whether the file continues.
    const bool longer = file && read == *size && fgetc(file) != EOF;
    if (file) fclose(file);
    // A file that could not be opened ends here too: read is then 0, while *size is at least
    // kJpegMinimumFileSize.
    if (read != *size || longer) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, kReadFailed, PDF_FILE_ERROR, path);
        return PDF_FILE_ERROR;
    }
    *data = block.release();
    return PDF_OK;
}

}  // namespace

PDFJPEGImage::PDFJPEGImage(uint64_t objectNumber, uint64_t index) : PDFImageImpl(objectNumber, index) {}

int PDFJPEGImage::getImage(const char* path, uint64_t objectNumber, uint64_t index, PDFJPEGImage** image) {
    *image = nullptr;
    unsigned char* data = nullptr;
    uint64_t size = 0;
    int result = ReadWholeFile(path, &data, &size);
    if (result != PDF_OK) return result;
    // Until the image takes the block nothing owns it, which is why the failure branch frees it by
    // hand.
    std::unique_ptr<PDFJPEGImage> created(new (std::nothrow) PDFJPEGImage(objectNumber, index));
    if (!created) {
        free(data);
        return PDF_NO_MEMORY;
    }
    // From here on the image's destructor frees the block, so a failed parse only has to return
    // and let the unique_ptr destroy the image.
    created->m_pData = data;
    created->m_nDataSize = size;
    result = created->parseHeaders(path);
    if (result != PDF_OK) return result;
    *image = created.release();
    return PDF_OK;
}

int PDFJPEGImage::parseHeaders(const char* path) {
    const unsigned char* d = m_pData;
    const uint64_t size = m_nDataSize;
    static const unsigned char kJfifStart[] = {0xFF, 0xD8, 0xFF, 0xE0};
    static const unsigned char kJfifId[] = {'J', 'F', 'I', 'F', 0};
    // These comparisons and the density reads further down reach byte 17 at most, inside the 20
    // bytes a file must have. The identifier is compared with its terminating zero.
    if (memcmp(d, kJfifStart, sizeof kJfifStart) != 0 || memcmp(d + kJfifIdOffset, kJfifId, sizeof kJfifId) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, kHeaderIncorrect, path);
        return PDF_BAD_JPEG;
    }
    // Each step reads a marker and its length only when they lie inside
    // the file, and moves on only to a position the length keeps inside it.
    uint64_t pos = BigEndian16(d + kApp0LengthOffset) + kApp0LengthOffset;
    // The APP0 length counts from its own offset, 4, so a length of 16 starts the walk at byte 20,
    // just behind the segment. A position equal to size is not damage: the loop is skipped and the
    // missing dimensions are reported below.
    bool damaged = pos > size;
    while (!damaged && pos < size) {
        if (d[pos] != kMarkerPrefix) {
            damaged = true;
            break;
        }
        while (pos + 1 < size && d[pos + 1] == kMarkerPrefix) ++pos;  // fill bytes before a marker
        // Only fill bytes were left, so there is no marker code to read.
        if (pos + 1 >= size) {
            damaged = true;
            break;
        }
        const unsigned char marker = d[pos + 1];
        // The frame header comes before the first scan; what follows a scan
        // header is coded data, not segments.
        if (marker == kStartOfScan || marker == kEndOfImage) break;
        if (marker == kStartOfFrameBaseline) {
            if (pos + kFrameHeaderBytes > size) {
                damaged = true;
                break;
            }
            // Offsets count from the 0xFF of the marker: the two marker bytes and two length bytes
            // come first, so precision is at 4, height at 5, width at 7 and the component count at
            // 9.
            m_nBitsPerComponent = d[pos + 4];
            m_nHeight = BigEndian16(d + pos + 5);
            m_nWidth = BigEndian16(d + pos + 7);
            m_nComponents = d[pos + 9];
            break;
        }
        // A length field cut off by the end of the file becomes 0 and fails the next test. A real
        // length includes its own two bytes, so anything below 2 is damage.
        const uint64_t length = pos + 4 <= size ? BigEndian16(d + pos + 2) : 0;
        if (length < 2 || pos + 2 + length > size) {
            damaged = true;
            break;
        }
        // The length leaves out the two marker bytes, hence the + 2: a segment at 20 with length
        // 67 leads to 89. As length is at least 2, the position grows by 4 or more and the loop
        // must end.
        pos += length + 2;
    }
    if (damaged) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, kHeaderIncorrect, path);
        return PDF_BAD_JPEG;
    }
    // Both stay 0 when the walk stopped at a scan, at the end marker or at the end of the data
    // without meeting a baseline frame header.
    if (m_nWidth && m_nHeight) {
        if (m_nBitsPerComponent != 8) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                    "PDFJPEGImage::getImage: JPEG must have eight bits per component. This one has %d.\n",
                    m_nBitsPerComponent);
            return PDF_BAD_JPEG;
        }
        if (m_nComponents != 1 && m_nComponents != 3) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "PDFJPEGImage::getImage: JPEG contains an invlaid colorscale: %d\n",
                    m_nComponents);
            return PDF_BAD_JPEG;
        }
    } else {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF,
                "PDFJPEGImage::getImage: Unable to obtain width and height from image header.\n");
        return PDF_BAD_JPEG;
    }
    unsigned xDensity = BigEndian16(d + kXDensityOffset);
    unsigned yDensity = BigEndian16(d + kYDensityOffset);
    if (xDensity == 0) xDensity = kJpegDefaultDensity;
    if (yDensity == 0) yDensity = kJpegDefaultDensity;
    // The cast drops the fraction: 601 pixels at density 144 give 300.5 and are stored as 300, and
    // a single pixel at 300 becomes 0 points.
    m_nDisplayWidth = static_cast<int>(72.0 / xDensity * static_cast<double>(m_nWidth));
    m_nDisplayHeight = static_cast<int>(72.0 / yDensity * static_cast<double>(m_nHeight));
    return PDF_OK;
}

int PDFJPEGImage::writeData(OutputStream* file) {
    // parseHeaders lets only 1 or 3 components through, so whatever is not RGB here is gray.
    int result = file->write("%" PRIu64 " 0 obj\n<</Type /XObject /Subtype /Image /Name /%s /Filter /DCTDecode "
                             "/ColorSpace /%s /Width %" PRIu64 " /Height %" PRIu64
                             " /BitsPerComponent %d /Length %" PRIu64 ">>\nstream\n",
                             m_nObject, m_sName.c_str(), m_nComponents == 3 ? "DeviceRGB" : "DeviceGray", m_nWidth,
                             m_nHeight, m_nBitsPerComponent, m_nDataSize);
    // Image data may contain zero bytes and percent signs, so it is written by count and not as a
    // format string.
    if (result == PDF_OK) result = file->writeBytes(m_pData, m_nDataSize);
    if (result == PDF_OK) result = file->write("endstream\nendobj\n");
    if (result != PDF_OK)
        JOURNAL(JL_NOR, JS_INFO, JC_PDF, "PDFJPEGImage::writeData: Error writing image dictionary.");
    return result;
}
