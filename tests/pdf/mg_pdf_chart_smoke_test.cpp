// The charts of the chart smoke program (pdf_chart_smoke.cpp) as outside
// readers see them: qpdf checks the structure, pdftotext finds the axis
// labels and legend texts, and the pages rendered by pdftoppm show each
// slice, column, bar, stacked segment and legend swatch in its colour at
// the points the program computed from the charts' geometry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pdf/pdf_test_support.h"
#include "pdf/ppm_pixels.h"
#include "support/shell.h"

namespace {

// Pages rendered at this resolution; a point is 100 / 72 pixels.
constexpr int kDpi = 100;
// PDF points count y up from the bottom edge while pixel rows count down from the top, so the
// rendering test subtracts y from this height.
constexpr double kPageHeight = 792;
// The page count must match the smoke program's output exactly: pdfinfo is checked against it, and
// the per-page vectors are sized from it.
constexpr int kPages = 18;
// Anti-aliasing and colour rounding move a colour this much at most.
constexpr int kTolerance = 4;

// One "pixel" line of the expectation file: a point in PDF units on a page numbered from 1, and
// the colour the rendering must show there.
struct PixelExpectation {
    int page;
    double x, y;
    Rgb colour;
    std::string what;
};

struct TextExpectation {
    int page;
    std::string text;
};

class PDFChartSmokeTest : public ::testing::Test {
protected:
    // Runs the smoke program once for the whole suite, then reads the expectations it wrote beside
    // the PDF. The first word of each line selects the record; lines starting with anything else
    // are skipped.
    static void SetUpTestSuite() {
        data_ = new PdfDataDir;
        const std::string root = data_->pdf().parent_path().string() + "/";
        ASSERT_EQ(system((std::string(MG_PDF_CHART_SMOKE) + " " + root + " " + data_->file("")).c_str()), 0);
        std::ifstream in(data_->file("charts-expected.txt"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string kind;
            fields >> kind;
            if (kind == "pixel") {
                PixelExpectation p;
                fields >> p.page >> p.x >> p.y >> p.colour.r >> p.colour.g >> p.colour.b;
                // The description may contain spaces, so it takes the rest of the line after the
                // blanks are skipped.
                std::getline(fields >> std::ws, p.what);
                pixels_.push_back(p);
            } else if (kind == "text") {
                TextExpectation t;
                fields >> t.page;
                std::getline(fields >> std::ws, t.text);
                texts_.push_back(t);
            }
        }
    }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
        // The vectors are static and filled by appending, so a repeated run in the same process
        // would otherwise hold each expectation twice.
        pixels_.clear();
        texts_.clear();
    }
    static std::string Pdf() { return data_->file("charts.pdf"); }

    static PdfDataDir* data_;
    static std::vector<PixelExpectation> pixels_;
    static std::vector<TextExpectation> texts_;
};
PdfDataDir* PDFChartSmokeTest::data_ = nullptr;
std::vector<PixelExpectation> PDFChartSmokeTest::pixels_;
std::vector<TextExpectation> PDFChartSmokeTest::texts_;

TEST_F(PDFChartSmokeTest, QpdfFindsNoErrors) {
    const std::string check = Shell("qpdf --check " + Pdf() + " 2>&1");
    EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << check;
    EXPECT_EQ(check.find("WARNING"), std::string::npos) << check;
    EXPECT_EQ(CheckXRefOffsets(ReadFile(Pdf())), "");
    const std::string info = Shell("pdfinfo " + Pdf() + " 2>&1");
    // The newlines on both sides anchor the whole line, so a count such as 180 does not match 18.
    EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +" + std::to_string(kPages) + "\n"))) << info;
}

TEST_F(PDFChartSmokeTest, TheAxisLabelsAndLegendTextsComeBackOut) {
    // An empty or cut-off expectation file would let the loop below pass without checking
    // anything.
    ASSERT_GT(texts_.size(), 100u);
    // One extra element lets the page number serve as the index; element 0 stays empty.
    std::vector<std::string> pages(kPages + 1);
    for (int page = 1; page <= kPages; ++page)
        pages[page] = Shell("pdftotext -enc UTF-8 -f " + std::to_string(page) + " -l " + std::to_string(page) + " " +
                            Pdf() + " - 2>/dev/null");
    for (const TextExpectation& t : texts_)
        EXPECT_NE(pages.at(t.page).find(t.text), std::string::npos) << "page " << t.page << ": " << t.text;
}

TEST_F(PDFChartSmokeTest, RenderedChartsShowEachShapeInItsColour) {
    const std::string prefix = data_->file("charts-page");
    // The comparison holds only if pdftoppm exits with 0 and prints nothing, since its messages
    // would come before the status.
    ASSERT_EQ(Shell("pdftoppm -r " + std::to_string(kDpi) + " " + Pdf() + " " + prefix + " 2>&1; echo $?"), "0\n");
    ASSERT_GT(pixels_.size(), 80u);
    std::vector<std::string> ppm(kPages + 1);
    for (int page = 1; page <= kPages; ++page) {
        char name[16];
        // pdftoppm pads page numbers to the width of the document's last page number, so two
        // digits fit only 10 to 99 pages.
        snprintf(name, sizeof name, "-%02d.ppm", page);
        ppm[page] = ReadFile(prefix + name);
        ASSERT_FALSE(ppm[page].empty()) << page;
    }
    const double scale = kDpi / 72.0;
    for (const PixelExpectation& p : pixels_) {
        // The casts cut down to the pixel containing the point: (50, 700) gives column 69 (69.4)
        // and row 127 (92 points from the top, 127.8).
        const Rgb got = PixelAt(ppm.at(p.page), static_cast<int>(p.x * scale),
                                static_cast<int>((kPageHeight - p.y) * scale));
        EXPECT_TRUE(abs(got.r - p.colour.r) <= kTolerance && abs(got.g - p.colour.g) <= kTolerance &&
                    abs(got.b - p.colour.b) <= kTolerance)
            << "page " << p.page << " " << p.what << " at (" << p.x << ", " << p.y << "): " << got.r << " " << got.g
            << " " << got.b << ", expected " << p.colour.r << " " << p.colour.g << " " << p.colour.b;
    }
}

// The chart texts the server looks up ship in its language file.
TEST_F(PDFChartSmokeTest, TheShippedLanguageFileHoldsTheChartTexts) {
    const std::string strings = ReadFile(std::string(MG_SOURCE_DIR) + "/data/settings_default/language/en/server.cfg");
    // Each key is matched with its spacing and opening quote, so reformatting the language file
    // fails here; the text after the quote is not checked.
    for (const char* key : {"pdf_trunc_suffix = \"", "pdf_no_values = \""})
        EXPECT_NE(strings.find(key), std::string::npos) << key;
}

}  // namespace
