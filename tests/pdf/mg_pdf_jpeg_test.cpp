// JPEG images: files made by cjpeg are accepted or refused by their
// headers alone, and what is accepted is embedded byte for byte. Damaged
// headers are made by editing cjpeg's bytes; the image's buffer is exactly
// the file's size, so under AddressSanitizer any read past the file fails
// the test.
#include "pdf/mg_pdf_jpeg_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "pdf/jpeg_fixtures.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace {

constexpr JpegColour kTeal = {20, 160, 150};

// Each test has its own directory. Make produces a file there, optionally damaged, and Read hands
// it to the class under test, with ownership of the result passing to a unique_ptr.
class PDFJPEGImageTest : public ::testing::Test {
protected:
    // A 144 x 72 cjpeg file, its bytes edited by `edit` (when given).
    std::string Make(const std::string& name, bool gray, const std::string& options = "",
                     const std::function<void(std::string*)>& edit = nullptr) {
        std::string path = MakeJpeg(dir_.path(), name, 144, 72, kTeal, gray, options);
        EXPECT_FALSE(path.empty()) << name;
        // The edit works on the whole file in memory and may change its length, as the truncation
        // cases do; the result replaces the file under the same path.
        if (edit) {
            std::string bytes = ReadFile(path);
            edit(&bytes);
            WriteFile(path, bytes);
        }
        return path;
    }
    // Reads `path`; the image (null on failure) goes to *image.
    int Read(const std::string& path, std::unique_ptr<PDFJPEGImage>* image) {
        // Starts as null, so if getImage fails without setting it, the caller's image is emptied
        // rather than left on an old or random pointer.
        PDFJPEGImage* created = nullptr;
        // 7 is the object number and 3 the resource number; they come back as "7 0 obj" and "img3"
        // in the tests below.
        int result = PDFJPEGImage::getImage(path.c_str(), 7, 3, &created);
        image->reset(created);
        return result;
    }
    TempDir dir_{"mg_jpeg_"};
};

// The display size is pixels * 72 / density, cut to a whole number: at 300 dpi 144 pixels give
// 34.56, so 34, and 72 pixels give 17.28, so 17. The pixel size stays 144 x 72 throughout.
TEST_F(PDFJPEGImageTest, BaselineFilesGetTheirNaturalSizeFromTheDensity) {
    struct Case {
        const char* what;
        bool gray;
        unsigned density;
        int64_t width, height;
    } cases[] = {
        {"RGB at 72 dpi", false, 72, 144, 72},
        {"RGB at 300 dpi", false, 300, 34, 17},
        {"gray at 72 dpi", true, 72, 144, 72},
        {"gray at 300 dpi", true, 300, 34, 17},
        // A density of 0 would divide by zero: it counts as 72.
        {"density 0", false, 0, 144, 72},
    };
    for (const Case& c : cases) {
        // The density is patched into the finished file, so the picture data is the same and
        // nothing but the header decides the display size.
        const std::string path =
            Make("ok.jpg", c.gray, "", [&](std::string* b) { SetJfifDensity(b, c.density, c.density); });
        std::unique_ptr<PDFJPEGImage> image;
        ASSERT_EQ(Read(path, &image), PDF_OK) << c.what;
        EXPECT_EQ(image->m_nDisplayWidth, c.width) << c.what;
        EXPECT_EQ(image->m_nDisplayHeight, c.height) << c.what;
        EXPECT_EQ(image->getPixelWidth(), 144u) << c.what;
        EXPECT_EQ(image->getPixelHeight(), 72u) << c.what;
        EXPECT_EQ(image->getComponents(), c.gray ? 1 : 3) << c.what;
        EXPECT_EQ(image->getResourceName(), "img3");
    }
}

// The expected text is built around the bytes read back from disk. /Length is exactly the file
// size, with endstream straight after the last byte, and the colour space follows the number of
// components.
TEST_F(PDFJPEGImageTest, IsWrittenAsADCTXObjectHoldingTheFileUnchanged) {
    for (bool gray : {true, false}) {
        const std::string path = Make("w.jpg", gray);
        const std::string file = ReadFile(path);
        std::unique_ptr<PDFJPEGImage> image;
        ASSERT_EQ(Read(path, &image), PDF_OK);
        OutputStream out(1, 8);
        ASSERT_EQ(image->writeData(&out), PDF_OK);
        const std::string expected =
            std::string("7 0 obj\n<</Type /XObject /Subtype /Image /Name /img3 /Filter /DCTDecode /ColorSpace /") +
            (gray ? "DeviceGray" : "DeviceRGB") + " /Width 144 /Height 72 /BitsPerComponent 8 /Length " +
            std::to_string(file.size()) + ">>\nstream\n" + file + "endstream\nendobj\n";
        // Built from pointer and length, because JPEG data contains zero bytes.
        EXPECT_EQ(std::string(out.getBuffer(), out.getLength()), expected) << gray;
    }
}

TEST_F(PDFJPEGImageTest, RefusedFilesNameTheirFault) {
    const std::string kHeader = "PDFJPEGImage::getImage: JPEG header is incorrect. It's not a valid JPEG. File: ";
    // Expected for a width of 0 and also for files with no baseline frame header: progressive and
    // arithmetic files mark their frame with a code other than 0xC0.
    const std::string kNoSize = "PDFJPEGImage::getImage: Unable to obtain width and height from image header.\n";
    struct Case {
        const char* what;
        std::string options;
        // Offsets in the edits count from the segment's 0xFF byte: +2 and +3 hold the segment
        // length, high byte first. In the frame header (0xC0), +4 is the bits per sample, +7 and
        // +8 the width, and +9 the number of components.
        std::function<void(std::string*)> edit;
        int result;
        std::string message;  // "" for the header text with the path
    } cases[] = {
        {"progressive", "-progressive", nullptr, PDF_BAD_JPEG, kNoSize},
        {"arithmetic", "-arithmetic", nullptr, PDF_BAD_JPEG, kNoSize},
        {"four components",
         "",
         [](std::string* b) { (*b)[JpegSegmentOffset(*b, 0xC0) + 9] = 4; },
         PDF_BAD_JPEG,
         "PDFJPEGImage::getImage: JPEG contains an invlaid colorscale: 4\n"},
        {"12-bit samples",
         "",
         [](std::string* b) { (*b)[JpegSegmentOffset(*b, 0xC0) + 4] = 12; },
         PDF_BAD_JPEG,
         "PDFJPEGImage::getImage: JPEG must have eight bits per component. This one has 12.\n"},
        {"no width",
         "",
         [](std::string* b) { (*b)[JpegSegmentOffset(*b, 0xC0) + 7] = (*b)[JpegSegmentOffset(*b, 0xC0) + 8] = 0; },
         PDF_BAD_JPEG,
         kNoSize},
        {"Exif first", "", [](std::string* b) { (*b)[3] = '\xE1'; }, PDF_BAD_JPEG, ""},
        {"not JFIF", "", [](std::string* b) { (*b)[9] = 'X'; }, PDF_BAD_JPEG, ""},
        {"19 bytes",
         "",
         [](std::string* b) { b->resize(19); },
         PDF_BAD_JPEG,
         "PDFJPEGImage::getImage: JPEG file is to small to contain JPEG headers. It's not a valid JPEG. File: "},
        {"truncated frame header", "", [](std::string* b) { b->resize(JpegSegmentOffset(*b, 0xC0) + 7); },
         PDF_BAD_JPEG, ""},
        {"segment cut by the end",
         "",
         [](std::string* b) { b->resize(JpegSegmentOffset(*b, 0xDB) + 30); },
         PDF_BAD_JPEG,
         ""},
        {"segment length past the end",
         "",
         [](std::string* b) {
             // Sets the length to 0xFFF0, or 65520, so the segment claims to run beyond the file.
             // Following that length without a check would read outside the buffer.
             const size_t dqt = JpegSegmentOffset(*b, 0xDB);
             (*b)[dqt + 2] = '\xFF';
             (*b)[dqt + 3] = '\xF0';
         },
         PDF_BAD_JPEG,
         ""},
        {"APP0 length past the end",
         "",
         [](std::string* b) {
             (*b)[4] = '\xFF';
             (*b)[5] = '\xFF';
         },
         PDF_BAD_JPEG,
         ""},
        {"segment length below its own size",
         "",
         [](std::string* b) { (*b)[JpegSegmentOffset(*b, 0xDB) + 3] = 1; },
         PDF_BAD_JPEG,
         ""},
        {"no marker where a segment must start",
         "",
         [](std::string* b) { (*b)[JpegSegmentOffset(*b, 0xDB)] = 0x12; },
         PDF_BAD_JPEG,
         ""},
    };
    for (const Case& c : cases) {
        const std::string path = Make("bad.jpg", false, c.options, c.edit);
        // Created after Make, so what it captures comes from reading the damaged file.
        JournalCapture journal;
        std::unique_ptr<PDFJPEGImage> image;
        EXPECT_EQ(Read(path, &image), c.result) << c.what;
        // A refused file must leave no image behind, not a half-filled one.
        EXPECT_EQ(image, nullptr) << c.what;
        const std::string message = c.message.empty() ? kHeader : c.message;
        // A message ending in a space is a prefix that still needs the path and ".\n"; the others
        // are complete as they stand. back() needs a non-empty string, which the line above
        // ensures by putting kHeader in place of "".
        const std::string expected = message.back() == ' ' ? message + path + ".\n" : message;
        EXPECT_EQ(journal.Count(expected), 1) << c.what << "\n" << journal.All();
    }
}

TEST_F(PDFJPEGImageTest, FilesThatCannotBeReadOrAreTooLarge) {
    const std::string huge = dir_.file("huge.jpg");
    // A sparse file: nothing is written, and nothing may be allocated for it.
    WriteFile(huge, "");
    // Extends the empty file to 2^31 bytes, one more than the largest signed 32-bit number,
    // without writing data. The size alone must lead to the refusal.
    ASSERT_EQ(truncate(huge.c_str(), 2147483648LL), 0);
    // The directory is listed beside the missing file because its path exists, yet it cannot be
    // read as a file; both must give the same error.
    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {dir_.file("missing.jpg"), PDF_FILE_ERROR},
        {dir_.path(), PDF_FILE_ERROR},
        {huge, PDF_TOO_LARGE},
    };
    for (const Case& c : cases) {
        JournalCapture journal;
        std::unique_ptr<PDFJPEGImage> image;
        EXPECT_EQ(Read(c.path, &image), c.result) << c.path;
        // The journal line carries the same number that the call returns, so the expected text is
        // built from c.result, and it must appear exactly once.
        EXPECT_EQ(journal.Count("PDFImageImpl::getImage: Unable to read image from file. Error " +
                                std::to_string(c.result) + ". File " + c.path + "\n"),
                  1)
            << journal.All();
    }
}

}  // namespace
