// The documents of the smoke program (pdf_smoke.cpp) as outside readers see
// them: qpdf checks the structure, poppler's tools read the information
// dictionary, extract the text and render the pages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "pdf/jpeg_fixtures.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/pdf_smoke_drawing.h"
#include "pdf/pdf_test_support.h"
#include "pdf/ppm_pixels.h"
#include "reports/report_text_support.h"
#include "support/shell.h"

namespace {

// The parameter is the file name of one document. The smoke program writes the documents once for
// the suite, and the tests share them through the static data_.
class PDFSmokeTest : public ::testing::TestWithParam<const char*> {
protected:
    // A derived fixture is a suite of its own and runs this again, with a new directory, after the
    // previous suite's teardown has cleared data_.
    static void SetUpTestSuite() {
        data_ = new PdfDataDir;
        const SmokePicture& c = kSmokeColourPicture;
        const SmokePicture& g = kSmokeGrayPicture;
        // The pictures must exist before the smoke program runs, as it gets this directory as an
        // argument. An empty result from MakeJpeg means that no picture was made.
        ASSERT_FALSE(MakeJpeg(data_->file(""), "colour.jpg", c.size, c.size, {c.red, c.green, c.blue}, false).empty());
        ASSERT_FALSE(MakeJpeg(data_->file(""), "gray.jpg", g.size, g.size, {g.red, g.red, g.red}, true).empty());
        const std::string root = data_->pdf().parent_path().string() + "/";
        // Only standard output is dropped, so error messages of the program still show in the test
        // log when its exit status is not 0.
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

// qpdf can repair a damaged cross-reference table and carry on, so its messages are searched for a
// warning or a reconstruction, with standard error included. The offsets are then checked
// separately.
TEST_P(PDFSmokeTest, QpdfFindsNoErrorsAndTheTableIsExact) {
    const std::string check = Shell("qpdf --check " + Path() + " 2>&1");
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    EXPECT_EQ(check.find("reconstruct"), std::string::npos) << check;
    EXPECT_EQ(CheckXRefOffsets(ReadFile(Path())), "");
}

// pdfinfo pads its labels with blanks, hence the " +" in the patterns. Creator may be the first
// line of the output, so its pattern also accepts the start of the text.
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
        EXPECT_NE(text.find("Caf\xC3\xA9 au lait 3 \xE2\x82\xAC (page one)"), std::string::npos) << text;
        EXPECT_NE(text.find("D\xC3\xA9j\xC3\xA0 vu \\ page two"), std::string::npos) << text;
    }
    const std::string pdf = ReadFile(Path());
    // One comparison serves all three documents. The left side is true when a dictionary starts
    // with its /Length and no stream follows a Flate filter; that must hold for latin-plain.pdf
    // and must not hold for the compressed ones.
    EXPECT_EQ(pdf.find("<< /Length ") != std::string::npos && pdf.find("/FlateDecode] >>\nstream") == std::string::npos,
              std::string(GetParam()) == "latin-plain.pdf");
}

// At 50 dpi the middle of the rectangle (100 400 200 100 re, points from
// the bottom-left of a 792-point page) is pixel (138, 237).
TEST_P(PDFSmokeTest, RenderedPagesShowTheFilledRectangles) {
    // The document's name is part of the prefix, so the pages of one document do not overwrite
    // those of another.
    const std::string prefix = data_->file(std::string(GetParam()) + "-page");
    // The shell prints the exit status after the tool's own output, so "0\n" shows both that
    // pdftoppm succeeded and that it had nothing to report.
    ASSERT_EQ(Shell("pdftoppm -r 50 " + Path() + " " + prefix + " 2>&1; echo $?"), "0\n");
    struct Page {
        const char* suffix;
        Rgb colour;
    } pages[] = {{"-1.ppm", {255, 0, 0}}, {"-2.ppm", {0, 0, 255}}};
    for (const Page& page : pages) {
        // The rectangle's middle is (200, 450) in points. 200 * 50 / 72 is 138.9 and (792 - 450) *
        // 50 / 72 is 237.5, both cut to whole pixels.
        Rgb pixel = PixelAt(ReadFile(prefix + page.suffix), 138, 237);
        EXPECT_EQ(pixel.r, page.colour.r) << page.suffix;
        EXPECT_EQ(pixel.g, page.colour.g) << page.suffix;
        EXPECT_EQ(pixel.b, page.colour.b) << page.suffix;
    }
}

// drawing.pdf: the drawing kit's page.
class PDFDrawingSmokeTest : public PDFSmokeTest {
protected:
    // The name is fixed because tests written with TEST_F have no parameter: Path() calls
    // GetParam() and cannot be used in them.
    static std::string Drawing() { return data_->file("drawing.pdf"); }
};

TEST_F(PDFDrawingSmokeTest, QpdfFindsNoErrorsAndThePageListsEveryResource) {
    const std::string check = Shell("qpdf --check " + Drawing() + " 2>&1");
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    const std::string pdf = ReadFile(Drawing());
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
    EXPECT_NE(pdf.find("/Font<</F1 1 0 R >>/XObject<</img1 "), std::string::npos);
    EXPECT_NE(pdf.find(" /ExtGState<</egs1 "), std::string::npos);
    EXPECT_NE(pdf.find(" /Shading <</shptrn1 "), std::string::npos);
    // Both pictures are 72 by 72, so the colour space is what tells the gray one from the coloured
    // one.
    EXPECT_NE(pdf.find("/ColorSpace /DeviceGray /Width 72 /Height 72"), std::string::npos);
    EXPECT_NE(pdf.find("/ColorSpace /DeviceRGB /Width 72 /Height 72"), std::string::npos);
}

// The paragraph's lines as this process computes them with the same font
// and line-break characters, one per line of pdftotext's output.
TEST_F(PDFDrawingSmokeTest, TheParagraphComesOutWithItsComputedLineBreaks) {
    MapLanguageStore strings;
    strings.map = {{"server.pdf.pdf_line_break_chars", kSmokeLineBreakChars}};
    SetLanguageStore(&strings);
    // This second report is never finalized; it only lends its font to the pane that measures the
    // text.
    const std::string path = data_->file("measure.pdf");
    std::unique_ptr<PDFReport> doc(
        PDFReport::create(path.c_str(), "ann", data_->afm("Helvetica.afm").c_str(), PDF_FONT_TYPE1));
    ASSERT_TRUE(doc);
    PDFContentPane pane(doc.get(), 0);
    const SmokeParagraph& p = kSmokeParagraph;
    uint64_t breaks[16];
    // Goes in as the room in breaks and comes out as the number of breaks found, one less than the
    // number of lines.
    uint64_t count = 16;
    const uint64_t lines = pane.computeTextLines(p.text, p.size, p.width, nullptr, breaks, &count);
    // Cleared ahead of the assertions below, since a failing ASSERT returns at once and `strings`
    // ends with the function.
    SetLanguageStore(nullptr);
    ASSERT_EQ(lines, count + 1);
    ASSERT_GE(lines, 3u);
    const std::string text(p.text);
    std::string expected;
    uint64_t start = 0;
    // The loop runs once more than there are breaks, for the text after the last one. With two
    // breaks the lines are [0, b0), [b0, b1) and [b1, size); blanks at a line's end are trimmed
    // before comparing.
    for (uint64_t i = 0; i <= count; ++i) {
        const uint64_t end = i < count ? breaks[i] : text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        expected += line + "\n";
        start = end;
    }
    const std::string out = Shell("pdftotext -enc UTF-8 " + Drawing() + " - 2>/dev/null");
    EXPECT_NE(out.find("Paragraph\n\n" + expected), std::string::npos) << out << "\nexpected:\n" << expected;
    EXPECT_NE(out.find("Page 1\n"), std::string::npos) << out;  // the page token filled in
}

// At 72 dpi a point is a pixel: (x, y) in points is pixel (x, 792 - y).
TEST_F(PDFDrawingSmokeTest, PicturesAndTheCircleShowTheirColoursWhereTheyWereDrawn) {
    const std::string prefix = data_->file("drawing-page");
    ASSERT_EQ(Shell("pdftoppm -r 72 " + Drawing() + " " + prefix + " 2>&1; echo $?"), "0\n");
    const std::string ppm = ReadFile(prefix + "-1.ppm");
    auto near = [](Rgb got, Rgb want, int tolerance) {
        return abs(got.r - want.r) <= tolerance && abs(got.g - want.g) <= tolerance && abs(got.b - want.b) <= tolerance;
    };
    // PDF counts y upwards from the bottom of the page and the image counts rows downwards from
    // the top, hence 792 - y.
    auto at = [&](double x, double y) { return PixelAt(ppm, static_cast<int>(x), static_cast<int>(792 - y)); };
    const SmokeCircle& c = kSmokeCircle;
    // Colour parts run from 0 to 1; adding 0.5 before the cast rounds to the nearest of 0 to 255,
    // so 0.5 becomes 128.
    const Rgb fill = {static_cast<int>(c.red * 255 + 0.5), static_cast<int>(c.green * 255 + 0.5),
                      static_cast<int>(c.blue * 255 + 0.5)};
    const Rgb white = {255, 255, 255};
    // The picture points lie 36 in from a corner, the middle of 72. The point at 0.9 of the radius
    // in both directions is about 1.27 radii from the centre, so it must be white.
    struct Case {
        const char* what;
        Rgb pixel, expected;
        int tolerance;  // JPEG coding moves colours a little
    } cases[] = {
        {"colour picture", at(kSmokeColourPicture.x + 36, kSmokeColourPicture.y + 36),
         {kSmokeColourPicture.red, kSmokeColourPicture.green, kSmokeColourPicture.blue}, 12},
        {"gray picture", at(kSmokeGrayPicture.x + 36, kSmokeGrayPicture.y + 36),
         {kSmokeGrayPicture.red, kSmokeGrayPicture.red, kSmokeGrayPicture.red}, 12},
        {"circle centre", at(c.x, c.y), fill, 1},
        // Inside the circle's bounding square but outside its radius.
        {"outside the radius", at(c.x + 0.9 * c.radius, c.y + 0.9 * c.radius), white, 0},
        {"beyond the circle", at(c.x + c.radius + 5, c.y), white, 0},
    };
    for (const Case& k : cases)
        EXPECT_TRUE(near(k.pixel, k.expected, k.tolerance))
            << k.what << ": " << k.pixel.r << " " << k.pixel.g << " " << k.pixel.b;
}

INSTANTIATE_TEST_SUITE_P(Documents, PDFSmokeTest,
                         ::testing::Values("latin-compressed.pdf", "latin-plain.pdf", "japanese.pdf"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores:
                             // "latin-plain.pdf" becomes "latin_plain_pdf".
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
