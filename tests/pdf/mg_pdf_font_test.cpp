/*
 * Feeds PDFFont small AFM files built from text and checks what it keeps: validity, widths, Panose
 * bytes, line-break characters and journal messages. Afm assembles the text, and Parse writes it
 * into the test's own data directory and builds the font from it. A derived fixture goes further:
 * it writes a whole PDF with the font and searches the bytes for the font objects. The
 * SubsetPrefix test needs no font, but its first value, AAAAAB+, turns up again in the Type1
 * document.
 */
#include "pdf/mg_pdf_font.h"

#include <gtest/gtest.h>

#include <memory>

#include "pdf/mg_pdf_font_impl.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/pdf_test_support.h"
#include "support/journal_capture.h"

namespace {

// A metrics file of our own: the header lines, then the metrics block.
std::string Afm(const std::string& header, const std::string& metrics, const char* eol = "\n") {
    std::string text;
    // Swaps each '\n' for eol, so the same literals serve LF and CR LF files. Text passed in must
    // be empty or end in '\n': otherwise find gives npos, npos + 1 wraps to 0, and the loop starts
    // over.
    auto add = [&](const std::string& lines) {
        size_t at = 0;
        while (at < lines.size()) {
            size_t end = lines.find('\n', at);
            text += lines.substr(at, end - at) + eol;
            at = end + 1;
        }
    };
    add("StartFontMetrics 2.0\nFontName Test-Font\n" + header);
    // The count stays 3 whatever the block holds. The cases with no lines or with four therefore
    // also show that the number of characters kept comes from the lines, not from this figure.
    add("StartCharMetrics 3\n" + metrics + "EndCharMetrics\n");
    add("EndFontMetrics\n");
    return text;
}

// Ends in a newline so that tests can append further header lines, such as DefaultWidth or Panose,
// directly.
const std::string kHeader = "Ascender 718\nDescender -207\nFontBBox -166 -225 1000 931\n";
const std::string kMetrics = "C 32 ; WX 278 ; N space ;\nC 65 ; WX 667 ; N A ;\nC 98 ; WX 556 ; N b ;\n";

class PDFFontTest : public ::testing::Test {
protected:
    // Every call overwrites the same test.afm, and the path string dies on return, so its pointer
    // is good only while the constructor runs.
    std::unique_ptr<PDFFont> Parse(const std::string& text, int type = PDF_FONT_TYPE1) {
        const std::string path = data_.file("test.afm");
        WriteFile(path, text);
        return std::make_unique<PDFFont>(path.c_str(), type, nullptr);
    }
    PdfDataDir data_;
};

// An invalid font may still hold its metrics: without an ascender or descender the three
// characters are parsed all the same. An ascender of 0 counts as a missing one, down to the
// message.
TEST_F(PDFFontTest, MetricsFilesAndTheirValidity) {
    struct Case {
        const char* what;
        std::string text;
        bool valid;
        size_t characters;
        std::string journal;  // expected, when not empty
    } cases[] = {
        {"complete", Afm(kHeader, kMetrics), true, 3, ""},
        {"CR LF line ends", Afm(kHeader, kMetrics, "\r\n"), true, 3, ""},
        {"no ascender", Afm("Descender -207\n", kMetrics), false, 3,
         "PDFFont::PDFFont: Ascender not found in AFM file."},
        {"ascender 0", Afm("Ascender 0\nDescender -207\n", kMetrics), false, 3,
         "PDFFont::PDFFont: Ascender not found in AFM file."},
        {"no descender", Afm("Ascender 718\n", kMetrics), false, 3,
         "PDFFont::PDFFont: Descender not found in AFM file."},
        {"no metrics block", "FontName X\nAscender 718\nDescender -207\n", false, 0,
         "PDFFont::PDFFont: Char metrics not found in AFM file."},
        {"empty metrics block", Afm(kHeader, ""), false, 0, ""},
        {"code -1 skipped", Afm(kHeader, "C -1 ; WX 250 ; N space ;\n" + kMetrics), true, 3, ""},
        {"first of duplicate codes wins", Afm(kHeader, kMetrics + "C 65 ; WX 999 ; N A ;\n"), true, 3, ""},
    };
    for (const Case& c : cases) {
        // Set up before Parse, because the expected messages come while the font is built, and
        // anew for each case so that a count of 1 belongs to that case alone.
        JournalCapture journal;
        auto font = Parse(c.text);
        EXPECT_EQ(font->isValid(), c.valid) << c.what;
        EXPECT_EQ(font->getCharMetrics().size(), c.characters) << c.what;
        if (!c.journal.empty()) {
            EXPECT_EQ(journal.Count(c.journal), 1) << c.what;
        }
        if (c.valid) {
            EXPECT_EQ(font->getFontName(), "Test-Font") << c.what;  // no CR carried along
            // Also settles the duplicate case: the later line for code 65 says 999, and 667 must
            // survive it.
            EXPECT_EQ(font->getCharWidth(65), 667u) << c.what;
            // The file gives -207; the getter returns the depth without its sign.
            EXPECT_EQ(font->getDescender(), 207) << c.what;
        }
    }
}

TEST_F(PDFFontTest, DefaultWidthIsTheAverageUnlessGiven) {
    auto font = Parse(Afm(kHeader, kMetrics));
    // Integer division: 1501 / 3 gives 500, the fraction dropped.
    EXPECT_EQ(font->getDefaultWidth(), (278u + 667u + 556u) / 3);
    EXPECT_EQ(font->getMaxWidth(), 667u);
    // Code 200 has no line in the metrics, so it falls back to the default width.
    EXPECT_EQ(font->getCharWidth(200), font->getDefaultWidth());
    auto given = Parse(Afm(kHeader + "DefaultWidth 1000\n", kMetrics));
    EXPECT_EQ(given->getDefaultWidth(), 1000u);
}

// The value is 24 digits, read as twelve pairs in decimal, not hex: "41" gives the byte 41. With
// 23 or 25 digits the value is dropped with a warning, and all twelve bytes are 0.
TEST_F(PDFFontTest, PanoseValues) {
    struct Case {
        const char* value;
        bool warned;
        unsigned char bytes[12];
    } cases[] = {
        {"010502020400000000000000", false, {1, 5, 2, 2, 4, 0, 0, 0, 0, 0, 0, 0}},
        {"01050202040000000000000", true, {0}},
        {"4041920000000000000000991", true, {0}},
        {"404192000000000000000099", false, {40, 41, 92, 0, 0, 0, 0, 0, 0, 0, 0, 99}},
    };
    for (const Case& c : cases) {
        JournalCapture journal;
        auto font = Parse(Afm(kHeader + "Panose " + c.value + "\n", kMetrics));
        EXPECT_EQ(journal.Count("Panose value was not 24 bytes. It will be ignored."), c.warned ? 1 : 0) << c.value;
        // Compared with an explicit length of 12, since a zero byte would end a plain C string
        // comparison early.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(font->getPanose()), 12),
                  std::string(reinterpret_cast<const char*>(c.bytes), 12))
            << c.value;
    }
}

TEST_F(PDFFontTest, StringWidths) {
    auto helvetica = std::make_unique<PDFFont>(data_.afm("Helvetica.afm").c_str(), PDF_FONT_TYPE1, nullptr);
    ASSERT_TRUE(helvetica->isValid());
    EXPECT_EQ(helvetica->getStringWidth("Ab", 0), helvetica->getCharWidth(65) + helvetica->getCharWidth(98));
    // In a Type1 font every non-ASCII character is one default width.
    EXPECT_EQ(helvetica->getStringWidth("\xC3\xA9", 0), helvetica->getDefaultWidth());
    // The second argument limits how much of the string is measured; 0, as above, measures the
    // whole of it.
    EXPECT_EQ(helvetica->getStringWidth("Ab", 1), helvetica->getCharWidth(65));
    // The generated metrics give "é" the width of its Mac OS Roman code.
    EXPECT_EQ(helvetica->getCharWidth(0x8E), 556u);
    EXPECT_EQ(helvetica->getAscender(), 718);
    EXPECT_EQ(helvetica->getDescender(), 207);

    auto cjk = std::make_unique<PDFFont>("", PDF_FONT_JAPANESE, nullptr);
    ASSERT_TRUE(cjk->isValid());
    EXPECT_EQ(cjk->getEncoding(), "UniJIS-UTF8-H");
    EXPECT_EQ(cjk->getStringWidth("A\xE6\x97\xA5", 0), 500u + 1000u);  // "A" and a kanji
    EXPECT_EQ(cjk->getStringWidth("\xC3\xA9", 0), 1000u);  // no metric for its byte
}

TEST_F(PDFFontTest, LineBreakCharactersComeFromTheLanguageKey) {
    // Without language strings the look-up gives the key itself, whose
    // characters then serve.
    auto font = Parse(Afm(kHeader, kMetrics));
    EXPECT_EQ(font->getLineBreakChars(), kLineBreakCharsKey);
    EXPECT_TRUE(font->isLineBreakChar("."));
    EXPECT_TRUE(font->isLineBreakChar("pq"));
    EXPECT_FALSE(font->isLineBreakChar(" "));
}

// Six digits in base 26 with A as 0, then a plus sign. For 30 = 1 * 26 + 4 the last two letters
// are B and E. The + 1 on the last literal skips its first A, so 676 = 26 * 26 must give AAABAA+.
TEST(SubsetPrefixTest, SixCapitalsInBase26) {
    struct Case {
        uint64_t index;
        const char* prefix;
    } cases[] = {{1, "AAAAAB+"}, {2, "AAAAAC+"}, {25, "AAAAAZ+"}, {26, "AAAABA+"},
                 {27, "AAAABB+"}, {30, "AAAABE+"}, {26 * 26, "AAAABAA+" + 1}};
    for (const Case& c : cases) EXPECT_EQ(SubsetPrefix(c.index), c.prefix) << c.index;
}

class PDFFontObjectsTest : public PDFFontTest {
protected:
    // Builds a one-font document and returns the bytes of the finished file. The check on doc
    // cannot be an ASSERT, which returns no value; the empty string makes the caller's searches
    // fail instead.
    std::string Write(const std::string& afmText, int type) {
        WriteFile(data_.file("font.afm"), afmText);
        const std::string out = data_.file("out.pdf");
        std::unique_ptr<PDFReport> doc(
            PDFReport::create(out.c_str(), "ann", data_.file("font.afm").c_str(), type));
        EXPECT_TRUE(doc);
        if (!doc) return "";
        doc->setContentPane(&pane_);
        EXPECT_EQ(doc->finalize(), PDF_OK);
        return ReadFile(out);
    }
    // The document keeps being used with this pane's address until finalize, so the pane lives in
    // the fixture and outlasts the local doc.
    OperatorPane pane_;
};

TEST_F(PDFFontObjectsTest, Type1WidthsRunFromFirstToLastCodeWithGapsAsZero) {
    const std::string pdf =
        Write(Afm(kHeader + "CapHeight 718\n", "C 32 ; WX 278 ;\nC 34 ; WX 355 ;\nC 251 ; WX 500 ;\n"), 0);
    // Code 33 lies between two given codes and has no metric, so a 0 holds its place: a reader
    // finds a width by code minus FirstChar, and a missing entry would shift all later ones.
    EXPECT_NE(pdf.find("/BaseFont /AAAAAB+Test-Font /Encoding << /Type /Encoding /BaseEncoding /MacRomanEncoding "
                       "/Differences [219 /Euro] >> /FirstChar 32 /LastChar 251 /Widths[ 278 0 355 0"),
              std::string::npos);
    EXPECT_NE(pdf.find(" 0 500] >>\nendobj\n"), std::string::npos);
    // Here the descent keeps the sign it has in the file, unlike the value from getDescender.
    EXPECT_NE(pdf.find("/FontName /AAAAAB+Test-Font /StemV 88 /StemH 76 /Flags 32 /FontBBox[-166 -225 1000 931] "
                       "/ItalicAngle 0 /Ascent 718 /Descent -207 /CapHeight 718 >>"),
              std::string::npos);
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
}

// Panose digit pairs 40, 41 and 92 are "(", ")" and "\": escaped, the
// string stays one string.
TEST_F(PDFFontObjectsTest, CjkPanoseBytesAreEscaped) {
    std::string fnt = ReadFile(data_.pdf() / "HeiseiMin-W3.fnt");
    const std::string plain = "Panose 010502020400000000000000";
    // If the .fnt file does not contain this exact line, find gives npos and replace throws, so
    // the test cannot pass on unchanged data.
    fnt.replace(fnt.find(plain), plain.size(), "Panose 404192000000000000000099");
    WriteFile(data_.pdf() / "HeiseiMin-W3.fnt", fnt);
    // The AFM text names Test-Font, yet the output must carry HeiseiMin-W3, without a subset
    // prefix: the CJK font is described by its .fnt file.
    const std::string pdf = Write(Afm(kHeader, kMetrics), PDF_FONT_JAPANESE);
    // The eight zero bytes are added as a counted string because a literal would stop at the first
    // one. The closing c is byte 99, the last digit pair.
    EXPECT_NE(pdf.find(std::string("/Style << /Panose (\\(\\)\\\\") + std::string(8, '\0') + "c) >> >>\nendobj\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("/Subtype /CIDFontType0 /BaseFont /HeiseiMin-W3 /FontDescriptor"), std::string::npos);
    EXPECT_NE(pdf.find("/DW 1000 /CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 7 >> /W [1 [500] "),
              std::string::npos);
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
}

}  // namespace
