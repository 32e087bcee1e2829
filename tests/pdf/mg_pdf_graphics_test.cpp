/*
 * Checks the text of PDF resource objects, first one at a time and then inside finished documents.
 * Transparency states and shadings are created directly, changed through their fields and written
 * to a memory stream. CMaps are reached through a Japanese report instead: the tests finalize it
 * and search the file, or damage the CMap file first and expect finalize to fail.
 */
#include <gtest/gtest.h>

#include <memory>

#include "pdf/mg_pdf_cmap.h"
#include "pdf/mg_pdf_graphics_state.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_shading.h"
#include "pdf/pdf_test_support.h"
#include "support/journal_capture.h"

namespace {

// Uses a new stream for each call, so an object can be written again after a change and the result
// holds just that one copy.
std::string Written(PDFDataWriter* writer) {
    OutputStream out(1, 8);
    EXPECT_EQ(writer->writeData(&out), PDF_OK);
    return std::string(out.getBuffer(), out.getLength());
}

TEST(PDFGraphicsResourcesTest, TransparencyStatesAndShadings) {
    PDFExtGraphicsStateImpl* state = nullptr;
    // The first number becomes the object number in "4 0 obj", the second the suffix of the
    // resource name egs2.
    ASSERT_EQ(PDFExtGraphicsStateImpl::getInstance(4, 2, &state), PDF_OK);
    std::unique_ptr<PDFExtGraphicsStateImpl> hold(state);
    EXPECT_EQ(state->getResourceName(), "egs2");
    EXPECT_EQ(Written(state), "4 0 obj\n<< /ca 0.000 /CA 0.000 >>\nendobj\n");  // nobody set the alphas
    // Set after the first write: the alphas are read when the object is written, not when it is
    // created.
    state->m_dFillAlpha = 0.6;
    state->m_dStrokeAlpha = 1;
    EXPECT_EQ(Written(state), "4 0 obj\n<< /ca 0.600 /CA 1.000 >>\nendobj\n");

    PDFShadingPatternImpl* shading = nullptr;
    ASSERT_EQ(PDFShadingPatternImpl::getInstance(9, 1, &shading), PDF_OK);
    std::unique_ptr<PDFShadingPatternImpl> holdShading(shading);
    EXPECT_EQ(shading->getResourceName(), "shptrn1");
    shading->m_dX1 = 100.5;
    // Numbers go out as set, with three decimals: 12.25 becomes 12.250, the first entry of /C0.
    shading->m_dStartRed = 12.25;
    shading->m_dEndBlue = 0.5;
    EXPECT_EQ(Written(shading),
              "9 0 obj\n<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0.000 0.000 100.500 0.000] "
              "/Extend [false false]/Function << /FunctionType 2 /Domain [0 1] /C0 [12.250 0.000 0.000] "
              "/C1 [0.000 0.000 0.500] /N 1 >> >>\nendobj\n");
}

class CMapTest : public ::testing::Test {
protected:
    std::unique_ptr<PDFReport> Create() {
        out_ = data_.file("cjk.pdf");
        return std::unique_ptr<PDFReport>(PDFReport::create(out_.c_str(), "ann", "", PDF_FONT_JAPANESE));
    }
    PdfDataDir data_;
    OperatorPane pane_;
    std::string out_;
};

TEST_F(CMapTest, CopiesTheFileUnchangedWhenNotCompressing) {
    auto doc = Create();
    ASSERT_TRUE(doc);
    // Must come before finalize; a compressed stream could not be compared with the file's own
    // bytes.
    doc->setCompression(false);
    doc->setContentPane(&pane_);
    ASSERT_EQ(doc->finalize(), PDF_OK);
    const std::string cmap = ReadFile(data_.pdf() / "UniJIS-UTF8-H");
    const std::string pdf = ReadFile(out_);
    // The length is the CMap file's size, and endstream follows its last byte with nothing put
    // between.
    EXPECT_NE(pdf.find("<</Type /CMap /CMapName /UniJIS-UTF8-H /CIDSystemInfo << /Registry (Adobe) /Ordering "
                       "(Japan1) /Supplement 7 >> /Length " + std::to_string(cmap.size()) + " >>\nstream\n" + cmap +
                       "endstream\n"),
              std::string::npos);
}

TEST_F(CMapTest, FontsOfOneEncodingShareOneCMap) {
    auto doc = Create();
    ASSERT_TRUE(doc);
    PDFFont* other = nullptr;
    // Adds a second font beside the one the report was created with, giving the CMap two users.
    ASSERT_EQ(doc->getFont("another", false, &other), PDF_OK);
    doc->setContentPane(&pane_);
    ASSERT_EQ(doc->finalize(), PDF_OK);
    const std::string pdf = ReadFile(out_);
    size_t first = pdf.find("/Type /CMap");
    ASSERT_NE(first, std::string::npos);
    // Searching on from just past the first match proves there is no second CMap object.
    EXPECT_EQ(pdf.find("/Type /CMap", first + 1), std::string::npos);
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
}

TEST_F(CMapTest, MissingOrEmptyCMapFileFailsFinalize) {
    struct Case {
        const char* what;
        bool remove;
        std::string message;
    } cases[] = {
        {"missing", true, "Unable to stat CMap file "},
        {"empty", false, "Error reading from CMap file "},
    };
    for (const Case& c : cases) {
        auto doc = Create();
        ASSERT_TRUE(doc) << c.what;
        const fs::path cmap = data_.pdf() / "UniJIS-UTF8-H";
        // Both cases share one data directory, so the contents are kept here and put back at the
        // end of the loop for the next document.
        const std::string saved = ReadFile(cmap);
        // The file is spoiled after the report exists, so the error has to come from finalize. A
        // missing file fails at stat; an empty one passes that and fails at reading, hence the two
        // messages.
        if (c.remove) fs::remove(cmap);
        else WriteFile(cmap, "");
        doc->setContentPane(&pane_);
        JournalCapture journal;
        EXPECT_EQ(doc->finalize(), PDF_FILE_ERROR) << c.what;
        EXPECT_EQ(journal.Count(c.message + cmap.string()), 1) << c.what;
        WriteFile(cmap, saved);
    }
}

}  // namespace
