// The documents of the smoke program (pdf_smoke.cpp) as outside readers see
// them: qpdf checks the structure, poppler's tools read the information
// dictionary, extract the text and render the pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "pdf/pdf_test_support.h"
#include "support/shell.h"

namespace {

struct Rgb {
    int r, g, b;
};

// The pixel at (x, y) of a binary PPM file ("P6").
Rgb PixelAt(const std::string& ppm, int x, int y) {
    int width = 0, height = 0, max = 0, consumed = 0;
    if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &consumed) != 3 || x >= width || y >= height)
        return {-1, -1, -1};
    size_t at = consumed + 1 + (static_cast<size_t>(y) * width + x) * 3;
    if (at + 3 > ppm.size()) return {-1, -1, -1};
    auto byte = [&](size_t i) { return static_cast<unsigned char>(ppm[i]); };
    return {byte(at), byte(at + 1), byte(at + 2)};
}

class PDFSmokeTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        data_ = new PdfDataDir;
        const std::string root = data_->pdf().parent_path().string() + "/";
        ASSERT_EQ(system((std::string(MG_PDF_SMOKE) + " " + root + " " + data_->file("") + " > /dev/null").c_str()),
                  0);
    }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
    }
    std::string Path() const { return data_->file(GetParam()); }

    static PdfDataDir* data_;
};
PdfDataDir* PDFSmokeTest::data_ = nullptr;

TEST_P(PDFSmokeTest, QpdfFindsNoErrorsAndTheTableIsExact) {
    const std::string check = Shell("qpdf --check " + Path() + " 2>&1");
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    EXPECT_EQ(check.find("reconstruct"), std::string::npos) << check;
    EXPECT_EQ(CheckXRefOffsets(ReadFile(Path())), "");
}

TEST_P(PDFSmokeTest, PdfinfoShowsVersionPagesAndCreator) {
    const std::string info = Shell("pdfinfo " + Path() + " 2>&1");
    EXPECT_TRUE(std::regex_search(info, std::regex("\nPDF version: +1\\.4\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +2\n"))) << info;
    EXPECT_TRUE(std::regex_search(info, std::regex("(^|\n)Creator: +Velmora Tallyvane\n"))) << info;
}

TEST_P(PDFSmokeTest, TextComesBackOut) {
    const std::string text = Shell("pdftotext -enc UTF-8 " + Path() + " - 2>/dev/null");
    if (std::string(GetParam()) == "japanese.pdf") {
        EXPECT_NE(text.find("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\xA0\xB1\xE5\x91\x8A"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB8 2"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find("Caf\xC3\xA9 au lait (page one)"), std::string::npos) << text;
        EXPECT_NE(text.find("D\xC3\xA9j\xC3\xA0 vu \\ page two"), std::string::npos) << text;
    }
    const std::string pdf = ReadFile(Path());
    EXPECT_EQ(pdf.find("<< /Length ") != std::string::npos && pdf.find("/FlateDecode] >>\nstream") == std::string::npos,
              std::string(GetParam()) == "latin-plain.pdf");
}

// At 50 dpi the middle of the rectangle (100 400 200 100 re, points from
// the bottom-left of a 792-point page) is pixel (138, 237).
TEST_P(PDFSmokeTest, RenderedPagesShowTheFilledRectangles) {
    const std::string prefix = data_->file(std::string(GetParam()) + "-page");
    ASSERT_EQ(Shell("pdftoppm -r 50 " + Path() + " " + prefix + " 2>&1; echo $?"), "0\n");
    struct Page {
        const char* suffix;
        Rgb colour;
    } pages[] = {{"-1.ppm", {255, 0, 0}}, {"-2.ppm", {0, 0, 255}}};
    for (const Page& page : pages) {
        Rgb pixel = PixelAt(ReadFile(prefix + page.suffix), 138, 237);
        EXPECT_EQ(pixel.r, page.colour.r) << page.suffix;
        EXPECT_EQ(pixel.g, page.colour.g) << page.suffix;
        EXPECT_EQ(pixel.b, page.colour.b) << page.suffix;
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, PDFSmokeTest,
                         ::testing::Values("latin-compressed.pdf", "latin-plain.pdf", "japanese.pdf"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
