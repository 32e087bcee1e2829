// A baseline JFIF JPEG file as an image XObject. The file is read whole
// when the image is made and written unchanged with /DCTDecode at
// finalize; only its headers are parsed, by hand, so that nothing of a
// file that comes from outside is ever decoded.
//
// Accepted: files of at least kJpegMinimumFileSize bytes and at most
// kJpegMaximumFileSize, starting with SOI and a JFIF APP0 segment, whose
// first frame header is baseline (SOF0) with 8-bit samples and 1 (gray)
// or 3 (RGB) components. Progressive, arithmetic-coded and other frame
// kinds have no SOF0 and are refused for want of a size. Every segment
// length is checked against the bytes left, so a damaged file is refused
// without a read outside it.
#pragma once

#include <cstdint>

#include "pdf/mg_pdf_image.h"

// Below this a file cannot hold SOI, the JFIF APP0 segment and a frame.
constexpr uint64_t kJpegMinimumFileSize = 20;
// The largest file embedded: /Length and the offsets are written as ints.
constexpr uint64_t kJpegMaximumFileSize = 2147483647;
// Taken for a JFIF density of 0, which would leave the size undefined.
constexpr unsigned kJpegDefaultDensity = 72;

class PDFJPEGImage : public PDFImageImpl {
public:
    PDFJPEGImage(uint64_t objectNumber, uint64_t index);

    // Reads and checks the file: 0 with *image set, or -201 memory, -202
    // too large, -203 cannot be examined, opened or read, -204 not an
    // acceptable JPEG (each journalled). The natural size is 72 / density
    // x pixels per axis, the JFIF densities taken as dots per inch
    // whatever the units byte says.
    static int getImage(const char* path, uint64_t objectNumber, uint64_t index, PDFJPEGImage** image);

    int writeData(OutputStream* file) override;

private:
    // Walks the headers of the file's bytes (already held) and fills the
    // frame fields and the natural size.
    int parseHeaders(const char* path);
};
