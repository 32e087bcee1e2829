// The reports of the report smoke program (pdf_report_smoke.cpp) as outside
// readers see them: qpdf checks the structure; poppler's tools give the
// page size and count, the text of every page, the pictures of every page
// and the rendered shading of the table's second row.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pdf/pdf_report_smoke.h"
#include "pdf/pdf_test_support.h"
#include "reports/report_text_support.h"
#include "support/shell.h"

namespace {

// 120 rows (every tenth of two lines) take five pages of a landscape body;
// the role filter of 300 clauses begins under the last rows and ends on a
// sixth page.
constexpr int kExpectedPages = 6;

class PDFReportSmokeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        data_ = new PdfDataDir;
        const std::string root = data_->pdf().parent_path().string() + "/";
        const std::string language = std::string(MG_SOURCE_DIR) + "/data/settings_default/language/en/server.cfg";
        ASSERT_EQ(system((std::string(MG_PDF_REPORT_SMOKE) + " " + root + " " + language + " " + data_->file("") +
                          " > /dev/null")
                             .c_str()),
                  0);
    }
    static void TearDownTestSuite() {
        delete data_;
        data_ = nullptr;
    }
    static std::string Path(const char* name) { return data_->file(name); }
    // The text of each page, in order.
    static std::vector<std::string> Pages(const char* name) {
        const std::string text = Shell("pdftotext -enc UTF-8 " + Path(name) + " - 2>/dev/null");
        std::vector<std::string> pages;
        std::stringstream in(text);
        for (std::string page; std::getline(in, page, '\f');) pages.push_back(page);
        if (!pages.empty() && pages.back().find_first_not_of("\n") == std::string::npos) pages.pop_back();
        return pages;
    }
    // How often `needle` occurs in `text`.
    static int Count(const std::string& text, const std::string& needle) {
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    // True when every `items` occurs exactly once in `text`, in order; the
    // first item that does not is reported.
    static std::string OnceInOrder(const std::string& text, const std::vector<std::string>& items) {
        size_t last = 0;
        for (const std::string& item : items) {
            if (Count(text, item) != 1) return item + " occurs " + std::to_string(Count(text, item)) + " times";
            const size_t at = text.find(item);
            if (at < last) return item + " is out of order";
            last = at;
        }
        return "";
    }

    static PdfDataDir* data_;
};
PdfDataDir* PDFReportSmokeTest::data_ = nullptr;

TEST_F(PDFReportSmokeTest, QpdfFindsNoErrorsInEitherReport) {
    for (const char* name : {"report.pdf", "report-ja.pdf"}) {
        const std::string check = Shell("qpdf --check " + Path(name) + " 2>&1");
        EXPECT_NE(check.find("No syntax or stream encoding errors found"), std::string::npos) << name << check;
        EXPECT_EQ(check.find("WARNING"), std::string::npos) << name << check;
        EXPECT_EQ(CheckXRefOffsets(ReadFile(Path(name))), "") << name;
    }
}

TEST_F(PDFReportSmokeTest, PdfinfoShowsLandscapePagesAndTheExpectedCount) {
    const std::string info = Shell("pdfinfo " + Path("report.pdf") + " 2>&1");
    EXPECT_TRUE(std::regex_search(info, std::regex("\nPage size: +792 x 612 pts")));
    EXPECT_TRUE(std::regex_search(info, std::regex("\nPages: +" + std::to_string(kExpectedPages) + "\n"))) << info;
}

TEST_F(PDFReportSmokeTest, TextShowsPageNumbersRowsAndFilterLinesOnceInOrder) {
    const std::vector<std::string> pages = Pages("report.pdf");
    ASSERT_EQ(pages.size(), static_cast<size_t>(kExpectedPages));
    std::string all;
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(Count(pages[i], "Page " + std::to_string(i + 1) + " | "), 1) << "page " << i + 1;
        all += pages[i];
    }
    std::vector<std::string> rows, clauses;
    for (int i = 1; i <= kReportSmokeRows; ++i) rows.push_back(ReportSmokeFirstCell(i) + "\n");
    for (int i = 1; i <= kReportSmokeFilterClauses; ++i) clauses.push_back(ReportSmokeClause(i).substr(0, kReportSmokeClauseWord));
    EXPECT_EQ(OnceInOrder(all, rows), "");
    EXPECT_EQ(OnceInOrder(all, clauses), "");
    EXPECT_EQ(Count(all, "Role filter:"), 1);
    // The note points at the filter from every page before it, never from
    // a page that shows it.
    const std::string note = "A role filter applies to this report";
    for (size_t i = 0; i < pages.size(); ++i) {
        const bool showsFilter = pages[i].find("rule") != std::string::npos;
        EXPECT_EQ(Count(pages[i], note), showsFilter ? 0 : 1) << "page " << i + 1;
    }
}

TEST_F(PDFReportSmokeTest, PicturesShowHeaderOneAndTheLogoFirstThenHeaderTwo) {
    const std::string list = Shell("pdfimages -list " + Path("report.pdf") + " 2>&1");
    // page, width and height of every image line.
    std::vector<std::vector<std::string>> images(kExpectedPages + 1);
    std::regex line("^ *([0-9]+) +[0-9]+ +image +([0-9]+) +([0-9]+) ");
    std::stringstream in(list);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_search(text, m, line)) {
            const size_t page = std::stoul(m[1]);
            ASSERT_LT(page, images.size()) << list;
            images[page].push_back(m[2].str() + "x" + m[3].str());
        }
    }
    auto has = [&](int page, const char* size) {
        return std::find(images[page].begin(), images[page].end(), size) != images[page].end();
    };
    // Pixel sizes of the shipped pictures: header1 1280 x 120, header2
    // 1280 x 80, the logo 240 x 120.
    EXPECT_TRUE(has(1, "1280x120")) << list;
    EXPECT_TRUE(has(1, "240x120")) << list;
    EXPECT_FALSE(has(1, "1280x80")) << list;
    for (int page = 2; page <= kExpectedPages; ++page) {
        EXPECT_TRUE(has(page, "1280x80")) << "page " << page << "\n" << list;
        EXPECT_TRUE(has(page, "240x120")) << "page " << page;
        EXPECT_FALSE(has(page, "1280x120")) << "page " << page;
    }
}

// At 72 dpi a point is a pixel: (x, y) in points is pixel (x, 612 - y).
TEST_F(PDFReportSmokeTest, TheSecondRowIsShaded) {
    int x = 0, y = 0;
    ASSERT_EQ(sscanf(ReadFile(Path("report.txt")).c_str(), "row2 %d %d", &x, &y), 2);
    const std::string prefix = data_->file("report-page");
    ASSERT_EQ(Shell("pdftoppm -r 72 -f 1 -l 1 " + Path("report.pdf") + " " + prefix + " 2>&1; echo $?"), "0\n");
    const std::string ppm = ReadFile(prefix + "-1.ppm");
    int width = 0, height = 0, max = 0, consumed = 0;
    ASSERT_EQ(sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &consumed), 3);
    const size_t at = consumed + 1 + (static_cast<size_t>(612 - y) * width + x) * 3;
    ASSERT_LT(at + 2, ppm.size());
    // (0.949, 0.961, 0.976) of 255.
    const int expected[] = {242, 245, 249};
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(static_cast<unsigned char>(ppm[at + c]), expected[c], 1) << "component " << c;
}

TEST_F(PDFReportSmokeTest, TheJapaneseReportGivesItsTitleBack) {
    const std::string text = Shell("pdftotext -enc UTF-8 " + Path("report-ja.pdf") + " - 2>/dev/null");
    EXPECT_NE(text.find(kReportSmokeJapaneseTitle), std::string::npos) << text.substr(0, 400);
}

}  // namespace
