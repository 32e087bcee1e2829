// Text layout of content panes with the shipped Helvetica metrics and the
// shipped line-break characters (" -/"): measuring, wrapping, shortening
// and the text objects written for a block and a line. Widths below are
// the metrics' thousandths (a 556, b 556, c 500, "." 278, " " 278 ...),
// so at size 1000 a width in points is the metrics' sum.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>

#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/pdf_test_support.h"
#include "reports/report_text_support.h"
#include "support/journal_capture.h"

namespace {

std::string Text(OutputStream* stream) { return std::string(stream->getBuffer(), stream->getLength()); }

class PDFTextLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        strings_.map = {{"server.pdf.pdf_line_break_chars", " -/"}};
        SetLanguageStore(&strings_);
        path_ = data_.file("text.pdf");
        doc_.reset(PDFReport::create(path_.c_str(), "ann", data_.afm("Helvetica.afm").c_str(), PDF_FONT_TYPE1));
        ASSERT_TRUE(doc_);
        pane_ = std::make_unique<PDFContentPane>(doc_.get(), 500);
    }
    void TearDown() override { SetLanguageStore(nullptr); }

    MapLanguageStore strings_;
    PdfDataDir data_;
    std::string path_;
    std::unique_ptr<PDFReport> doc_;
    std::unique_ptr<PDFContentPane> pane_;
};

TEST_F(PDFTextLayoutTest, HeightsAndWidthsComeFromTheMetrics) {
    EXPECT_DOUBLE_EQ(pane_->getLineHeight(10), 7.2 + 2.07);
    EXPECT_DOUBLE_EQ(pane_->getAscent(10), 7.18);
    EXPECT_DOUBLE_EQ(pane_->getDescent(10), 2.07);
    EXPECT_DOUBLE_EQ(pane_->getMaxCharWidth(1000), static_cast<double>(pane_->getCurrentFont()->getMaxWidth()));
    EXPECT_DOUBLE_EQ(pane_->getStringWidth("abc", 10, 0), 16.12);
    EXPECT_DOUBLE_EQ(pane_->getStringWidth("abc", 10, 2), 11.12);
    EXPECT_EQ(pane_->getStringWidth(nullptr, 10, 0), 0);
    // Character spacing counts only when a byte count is given.
    pane_->setCharSpacing(100);
    EXPECT_DOUBLE_EQ(pane_->getStringWidth("abc", 10, 0), 16.12);
    EXPECT_DOUBLE_EQ(pane_->getStringWidth("abc", 10, 2), 11.12 + 2);
    EXPECT_DOUBLE_EQ(pane_->getStringWidth("abc", 10, 9), 16.12 + 3);
}

TEST_F(PDFTextLayoutTest, LinesBreakAfterBreakCharactersOrInsideAWordThatDoesNotFit) {
    struct Case {
        const char* what;
        const char* text;
        uint64_t size, width;
        uint64_t lines;
        std::vector<uint64_t> breaks;
        bool brokeInWord;
        bool overlap;
    } cases[] = {
        {"a text that fits", "hello", 10, 100, 1, {}, false, false},
        {"an empty text", "", 10, 1, 1, {}, false, false},
        // "hello wor" is 40.01 points at size 10; "hello worl" 42.23.
        {"after the blank", "hello world", 10, 41, 2, {6}, false, false},
        // "abc" is exactly 1612: a line ends a character early inside a word.
        {"inside a word", "abcdefgh", 1000, 1612, 3, {2, 4}, true, false},
        {"narrower than any character", "abc", 10, 1, 4, {0, 1, 2}, true, true},
        {"after a hyphen", "ab-cde", 1000, 2000, 2, {3}, false, false},
        // A line that starts with a break character may end right after
        // it; that character alone is no opportunity to end before it.
        {"after a leading blank", " abcd", 1000, 1890, 2, {1}, false, false},
        {"only a leading blank fits", " ab", 1000, 600, 2, {0}, true, true},
        // The scan ends at the text's end: a last character that does not
        // fit stays on the last line.
        {"the last character overhangs", "ab-cd", 1000, 2000, 1, {}, false, false},
    };
    for (const Case& c : cases) {
        JournalCapture journal(JL_NOR);
        bool broke = !c.brokeInWord;
        uint64_t breaks[8] = {};
        uint64_t count = 8;
        EXPECT_EQ(pane_->computeTextLines(c.text, c.size, c.width, &broke, breaks, &count), c.lines) << c.what;
        EXPECT_EQ(count, c.breaks.size()) << c.what;
        EXPECT_EQ(std::vector<uint64_t>(breaks, breaks + count), c.breaks) << c.what;
        EXPECT_EQ(broke, c.brokeInWord) << c.what;
        EXPECT_EQ(journal.Matching("Characters may overlap in the layout. String: ").size(), c.overlap ? 1u : 0u)
            << c.what;
    }
    EXPECT_EQ(pane_->computeTextLines(nullptr, 10, 1, nullptr, nullptr, nullptr), 1u);
}

TEST_F(PDFTextLayoutTest, NoMoreLineEndsAreStoredThanThereIsRoomFor) {
    uint64_t breaks[3] = {0, 0, 99};
    uint64_t count = 2;
    EXPECT_EQ(pane_->computeTextLines("abcdefgh", 1000, 1612, nullptr, breaks, &count), 3u);
    EXPECT_EQ(count, 2u);
    count = 1;
    EXPECT_EQ(pane_->computeTextLines("a b c d e", 1000, 1400, nullptr, breaks, &count), 4u);
    EXPECT_EQ(count, 3u);  // every line end found, one stored
    EXPECT_EQ(breaks[0], 2u);
    EXPECT_EQ(breaks[1], 4u);  // from the first call, untouched
    EXPECT_EQ(breaks[2], 99u);
}

TEST_F(PDFTextLayoutTest, ShorteningKeepsWhatFitsBesideTheSuffix) {
    struct Case {
        const char* what;
        const char* text;
        double width;
        double spacing;
        std::string result;
        bool warned;
    } cases[] = {
        // "abc..." is 2446 wide and "abcd..." 3002.
        {"cut", "abcdef", 2500, 0, "abc...", false},
        {"fits whole", "abc", 2500, 0, "abc", false},
        {"not one character beside the suffix", "abcdef", 800, 0, "", true},
        // With a negative spacing every count fits: the text's end bounds it.
        {"negative character spacing", "abcdef", 2500, -2000, "abcdef...", false},
    };
    for (const Case& c : cases) {
        pane_->setCharSpacing(c.spacing);
        JournalCapture journal;
        char* out = nullptr;
        ASSERT_EQ(pane_->shortenString(c.text, "...", 1000, c.width, &out), PDF_OK) << c.what;
        EXPECT_EQ(std::string(out), c.result) << c.what;
        free(out);
        EXPECT_EQ(journal.Count("Allowed label size (3) is smaller than the suffix. The label won't be shown.\n"),
                  c.warned ? 1 : 0)
            << c.what;
    }
}

TEST_F(PDFTextLayoutTest, TextBlocksAndLinesAreWrittenAtTheCursor) {
    struct Case {
        const char* what;
        const char* text;
        uint64_t size, wrap;
        int alignment;
        std::string content;
    } cases[] = {
        // The first baseline is the descent over the cursor (100); each
        // further line is a line height and 2 points lower.
        {"wrapped at the blank", "hello world", 10, 41, 0,
         "BT\n/F1 10 Tf 5.000 102.070 Td (hello )Tj\nET\nBT\n/F1 10 Tf 5.000 90.800 Td (world) Tj\nET\n"},
        // "hello" is 21.12 wide.
        {"centred", "hello", 10, 100, 1, "BT\n/F1 10 Tf 44.440 102.070 Td (hello) Tj\nET\n"},
        {"right-aligned", "hello", 10, 100, 2, "BT\n/F1 10 Tf 83.880 102.070 Td (hello) Tj\nET\n"},
        {"aligned without a wrap width", "hello", 10, 0, 2, "BT\n/F1 10 Tf 5.000 102.070 Td (hello) Tj\nET\n"},
        {"size 0 is 12", "(x)", 0, 0, 0, "BT\n/F1 12 Tf 5.000 102.484 Td (\\(x\\)) Tj\nET\n"},
        // Narrower than a character: the first line is empty.
        {"first line empty", "ab", 10, 1, 0,
         "BT\n/F1 10 Tf 5.000 102.070 Td ()Tj\nET\nBT\n/F1 10 Tf 5.000 90.800 Td (a)Tj\nET\n"
         "BT\n/F1 10 Tf 5.000 79.530 Td (b) Tj\nET\n"},
    };
    for (const Case& c : cases) {
        PDFContentPane pane(doc_.get(), 500);
        ASSERT_EQ(pane.setCursor(100), PDF_OK);
        EXPECT_EQ(pane.insertText(c.text, c.size, 5, c.wrap, c.alignment), PDF_OK) << c.what;
        EXPECT_EQ(Text(pane.getContent()), c.content) << c.what;
        EXPECT_DOUBLE_EQ(pane.getCursor(), 100) << c.what;
    }
    PDFContentPane pane(doc_.get(), 500);
    ASSERT_EQ(pane.setCursor(100), PDF_OK);
    ASSERT_EQ(pane.setCurrentFont(pane.getCurrentFont()), PDF_OK);
    EXPECT_EQ(pane.insertTextLine("x", 0, 1.5), PDF_OK);
    EXPECT_EQ(Text(pane.getContent()), "BT\n/F1 12 Tf 1.500 102.000 Td (x) Tj\nET\n");
}

// A block needing more line ends than insertText keeps draws the lines it
// has ends for, then the rest as one line cut to the width.
TEST_F(PDFTextLayoutTest, ABlockOfMoreLinesThanLineEndsEndsInOneShortenedLine) {
    std::string text;
    for (int i = 0; i < 1100; ++i) text += "abc ";  // "abc " is 18.9 wide, "abc abc" 35.02
    PDFContentPane pane(doc_.get(), 500);
    ASSERT_EQ(pane.insertText(text.c_str(), 10, 0, 30, 0), PDF_OK);
    const std::string content = Text(pane.getContent());
    const std::regex object("BT\n/F1 10 Tf 0.000 -?[0-9.]+ Td \\(([^)]*)\\) ?Tj\nET\n");
    std::vector<std::string> lines;
    for (std::sregex_iterator it(content.begin(), content.end(), object), end; it != end; ++it)
        lines.push_back((*it)[1]);
    ASSERT_EQ(lines.size(), kPdfMaxTextBreaks + 1);
    EXPECT_EQ(lines[0], "abc ");
    EXPECT_EQ(lines[kPdfMaxTextBreaks - 1], "abc ");
    EXPECT_EQ(lines.back(), "abc ...");
}

}  // namespace
