/*
 * Builds small PDF reports on disk and checks the finished bytes: object numbers, cross-reference
 * offsets, resource names, flushing and the result codes of failures. A test creates a report,
 * adds resources or pages and gives it a content pane, without which finalize() fails. Finish()
 * then finalizes and reads the file back through the path that Create() stored. ObjectAt follows
 * the cross-reference table itself to show which object got which number.
 */
#include "pdf/mg_pdf_report_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>

#include "pdf/mg_pdf_font_impl.h"
#include "pdf/mg_pdf_graphics_state.h"
#include "pdf/mg_pdf_image.h"
#include "pdf/pdf_test_support.h"
#include "support/journal_capture.h"

namespace {

// The reports are locals of the tests and die before the fixture, so the address of pane_ stays
// valid for as long as they hold it. path_ names one file at a time, the last one created.
class PDFReportTest : public ::testing::Test {
protected:
    std::unique_ptr<PDFReport> Create(const std::string& name, int fontType = PDF_FONT_TYPE1) {
        path_ = data_.file(name);
        return std::unique_ptr<PDFReport>(
            PDFReport::create(path_.c_str(), "ann", data_.afm("Helvetica.afm").c_str(), fontType));
    }
    // EXPECT_EQ is used because ASSERT_EQ returns without a value and so works only in functions
    // returning void.
    std::string Finish(PDFReport* doc) {
        doc->setContentPane(&pane_);
        EXPECT_EQ(doc->finalize(), PDF_OK);
        return ReadFile(path_);
    }
    static PDFReportImpl* Impl(PDFReport* doc) { return static_cast<PDFReportImpl*>(doc); }

    PdfDataDir data_;
    OperatorPane pane_;
    std::string path_;
};

// The start of object n, found through the cross-reference table.
std::string ObjectAt(const std::string& pdf, unsigned n) {
    size_t xref = std::stoull(pdf.substr(pdf.rfind("startxref\n") + 10));
    // An entry is 20 bytes: ten offset digits, a blank, five generation digits, a blank, a letter
    // and two bytes of line end. Object 3 is therefore 60 bytes past entry 0.
    size_t line = pdf.find('\n', xref) + 1 + 20 * n;
    size_t offset = std::stoull(pdf.substr(line, 10));
    return pdf.substr(offset, 160);
}

// The font, the information dictionary and the first page take 1 to 3 when the report is created.
// The content stream, font descriptor, page tree and catalog follow as 4 to 7.
TEST_F(PDFReportTest, OnePageWithTheDefaultFontNumbersItsObjectsInCreationOrder) {
    auto doc = Create("one.pdf");
    ASSERT_TRUE(doc);
    const std::string pdf = Finish(doc.get());
    EXPECT_EQ(pdf.substr(0, 9), "%PDF-1.4\n");
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
    EXPECT_NE(ObjectAt(pdf, 1).find("/Subtype /Type1"), std::string::npos);
    EXPECT_NE(ObjectAt(pdf, 2).find("/Creator (Velmora Tallyvane)"), std::string::npos);
    EXPECT_NE(ObjectAt(pdf, 3).find("/Type /Page "), std::string::npos);
    EXPECT_NE(ObjectAt(pdf, 4).find("/Filter [/ASCII85Decode /FlateDecode]"), std::string::npos);
    EXPECT_NE(ObjectAt(pdf, 5).find("/Type /FontDescriptor"), std::string::npos);
    EXPECT_NE(ObjectAt(pdf, 6).find("/Type /Pages /Count 1 /Kids[ 3 0 R]"), std::string::npos);
    EXPECT_NE(ObjectAt(pdf, 7).find("/Type /Catalog /Pages 6 0 R"), std::string::npos);
    // Seven objects and the free entry 0 make /Size 8.
    EXPECT_NE(pdf.find("trailer\n<< /Size 8 /Root 7 0 R /Info 2 0 R >> \nstartxref\n"), std::string::npos);
    EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
    // A page without states, shadings, fonts or images ends its resources
    // right after the ProcSet array.
    EXPECT_NE(pdf.find("/ProcSet [/PDF /Text /ImageB /ImageC /ImageI] >> >>"), std::string::npos);
}

// A CJK font refers to a CMap object, here number 2, so the information dictionary moves to 3 and
// the trailer's /Info has to follow it.
TEST_F(PDFReportTest, CjkDefaultFontPutsItsCMapBeforeTheInformationDictionary) {
    auto doc = Create("cjk.pdf", PDF_FONT_JAPANESE);
    ASSERT_TRUE(doc);
    const std::string pdf = Finish(doc.get());
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
    EXPECT_NE(ObjectAt(pdf, 1).find("/BaseFont /HeiseiMin-W3-UniJIS-UTF8-H /Encoding 2 0 R"), std::string::npos);
    EXPECT_NE(ObjectAt(pdf, 2).find("/Type /CMap /CMapName /UniJIS-UTF8-H"), std::string::npos);
    EXPECT_NE(ObjectAt(pdf, 3).find("/Creator"), std::string::npos);
    EXPECT_NE(pdf.find("/Info 3 0 R"), std::string::npos);
}

// With reuse set, asking for a font file the report already holds returns the same object and
// leaves the object count as it was.
TEST_F(PDFReportTest, ReusedFontsGiveTheirNumbersBack) {
    auto doc = Create("fonts.pdf");
    ASSERT_TRUE(doc);
    PDFReportImpl* impl = Impl(doc.get());
    PDFFont* first = nullptr;
    PDFFont* again = nullptr;
    PDFFont* bold = nullptr;
    const uint64_t before = impl->getObjectCount();
    ASSERT_EQ(doc->getFont(data_.afm("Helvetica.afm").c_str(), true, &first), PDF_OK);
    EXPECT_EQ(impl->getObjectCount(), before);  // the default font itself
    ASSERT_EQ(doc->getFont(data_.afm("Helvetica-Bold.afm").c_str(), true, &bold), PDF_OK);
    ASSERT_EQ(doc->getFont(data_.afm("Helvetica.afm").c_str(), true, &again), PDF_OK);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, bold);
    EXPECT_EQ(static_cast<PDFFontImpl*>(first)->getResourceName(), "F1");
    EXPECT_EQ(static_cast<PDFFontImpl*>(bold)->getResourceName(), "F2");
    EXPECT_EQ(impl->getObjectCount(), before + 1);
    ASSERT_EQ(doc->getFont(data_.afm("Helvetica.afm").c_str(), false, &again), PDF_OK);
    EXPECT_NE(first, again);  // without reuse a new font
}

// A number kept by a resource that failed would leave a gap in the cross-reference table, so the
// count must be the same after a missing image and a missing font.
TEST_F(PDFReportTest, FailedResourcesLeaveTheNumbersDense) {
    auto doc = Create("dense.pdf");
    ASSERT_TRUE(doc);
    PDFReportImpl* impl = Impl(doc.get());
    const uint64_t before = impl->getObjectCount();
    PDFImage* image = nullptr;
    EXPECT_EQ(doc->getImage(data_.file("missing.jpg").c_str(), &image), PDF_FILE_ERROR);
    EXPECT_EQ(image, nullptr);
    PDFFont* font = nullptr;
    EXPECT_EQ(doc->getFont(data_.file("missing.afm").c_str(), true, &font), PDF_NO_MEMORY);
    EXPECT_EQ(impl->getObjectCount(), before);
    PDFExtGraphicsState* state = nullptr;
    ASSERT_EQ(doc->getExtGraphicsState(&state), PDF_OK);
    EXPECT_EQ(static_cast<PDFExtGraphicsStateImpl*>(state)->getResourceName(), "egs1");
    const std::string pdf = Finish(doc.get());
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
    // The count is read after Finish(), since finalizing adds objects of its own; the extra one is
    // entry 0.
    EXPECT_NE(pdf.find("/Size " + std::to_string(impl->getObjectCount() + 1) + " "), std::string::npos);
}

// The report starts with a page, so two addPage() calls give /Count 3 at the end.
TEST_F(PDFReportTest, FlushThresholdDecidesWhenPagesReachTheFile) {
    auto doc = Create("flush.pdf");
    ASSERT_TRUE(doc);
    doc->setContentPane(&pane_);
    pane_.content = "0 0 m\n";
    ASSERT_EQ(doc->addPage(), PDF_OK);
    EXPECT_FALSE(fs::exists(path_));  // default threshold: nothing yet
    doc->setFlushThreshold(0);
    ASSERT_EQ(doc->addPage(), PDF_OK);
    const std::string early = ReadFile(path_);
    EXPECT_NE(early.find("stream\n"), std::string::npos);
    EXPECT_EQ(early.find("xref"), std::string::npos);
    ASSERT_EQ(doc->finalize(), PDF_OK);
    const std::string pdf = ReadFile(path_);
    // Bytes already on disk must stay as they are, because their offsets go into the table;
    // finalize() may only append.
    EXPECT_EQ(pdf.substr(0, early.size()), early);
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
    EXPECT_NE(pdf.find("/Count 3 "), std::string::npos);
}

// Only a file stream holding more than the threshold goes to disk: a page
// that brings it exactly to the threshold stays in memory.
TEST_F(PDFReportTest, AFileStreamAtTheFlushThresholdStaysInMemory) {
    pane_.content = "0 0 m\n";
    auto first = Create("measure.pdf");
    ASSERT_TRUE(first);
    first->setContentPane(&pane_);
    first->setFlushThreshold(0);
    ASSERT_EQ(first->addPage(), PDF_OK);
    const uint64_t pageBytes = fs::file_size(path_);
    ASSERT_GT(pageBytes, 0u);
    for (const uint64_t threshold : {pageBytes, pageBytes - 1}) {
        // A separate name for each threshold keeps the file of one round from satisfying the
        // exists check of another.
        auto doc = Create("flush" + std::to_string(threshold) + ".pdf");
        ASSERT_TRUE(doc);
        doc->setContentPane(&pane_);
        doc->setFlushThreshold(threshold);
        ASSERT_EQ(doc->addPage(), PDF_OK);
        // If a page took 500 bytes, a threshold of 500 would leave no file and 499 would write
        // one.
        EXPECT_EQ(fs::exists(path_), threshold < pageBytes) << threshold;
    }
}

TEST_F(PDFReportTest, UncompressedContentIsPlainText) {
    auto doc = Create("plain.pdf");
    ASSERT_TRUE(doc);
    doc->setCompression(false);
    pane_.content = "1 0 0 rg\n";
    const std::string pdf = Finish(doc.get());
    // The pane's text is nine bytes with its line break, which gives the /Length, and endstream
    // follows it directly.
    EXPECT_NE(pdf.find("<< /Length 9 >>\nstream\n1 0 0 rg\nendstream\n"), std::string::npos);
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
}

// A missing directory is not noticed by create(), because the file is first opened when the buffer
// is flushed; finalize() is where the error comes out.
TEST_F(PDFReportTest, FailuresOfFinalize) {
    {
        auto doc = Create("nopane.pdf");
        ASSERT_TRUE(doc);
        EXPECT_EQ(doc->finalize(), PDF_NO_PANE);
    }
    {
        path_ = data_.file("no-such-dir/out.pdf");
        std::unique_ptr<PDFReport> doc(
            PDFReport::create(path_.c_str(), "ann", data_.afm("Helvetica.afm").c_str(), PDF_FONT_TYPE1));
        ASSERT_TRUE(doc);
        doc->setContentPane(&pane_);
        JournalCapture journal;
        EXPECT_EQ(doc->finalize(), PDF_FILE_ERROR);
        EXPECT_EQ(journal.Count("FileOutputStream::flush: Unable to open file " + path_ + "\n"), 1);
    }
}

TEST_F(PDFReportTest, MissingDefaultFontGivesNoDocumentAndNoFile) {
    JournalCapture journal;
    path_ = data_.file("nofont.pdf");
    const std::string font = data_.file("missing.afm");
    PDFReport* doc = PDFReport::create(path_.c_str(), "ann", font.c_str(), PDF_FONT_TYPE1);
    EXPECT_EQ(doc, nullptr);
    EXPECT_FALSE(fs::exists(path_));
    // The failure is logged at each level on its way out, innermost first. The comparison is
    // exact, down to the line break that only the last message has.
    std::vector<std::string> expected = {
        "PDFFont::PDFFont: Unable to open font AFM file " + font + ".",
        "PDFFontImpl::getInstance: Unable to construct PDFFont object",
        "Error: PDFReportImpl::PDFReportImpl: Unable to construct font object from file " + font + ".\n"};
    EXPECT_EQ(journal.Messages(), expected);
    // The same for a CJK document whose .fnt file is gone.
    fs::remove(data_.pdf() / "HeiseiMin-W3.fnt");
    EXPECT_EQ(PDFReport::create(path_.c_str(), "ann", "", PDF_FONT_JAPANESE), nullptr);
}

// An entry has room for ten offset digits. kPdfMaxXRefOffset, 9999999999, still fits; one more
// would need eleven and shift the entries after it, so finalize() refuses it.
TEST_F(PDFReportTest, OffsetBeyondTenDigitsFailsInsteadOfCorruptingTheTable) {
    auto doc = Create("huge.pdf");
    ASSERT_TRUE(doc);
    doc->setContentPane(&pane_);
    // Object 3 (the first page) as if it lay past 9999999999 bytes.
    Impl(doc.get())->addXRef(3, kPdfMaxXRefOffset + 1);
    EXPECT_EQ(doc->finalize(), PDF_TOO_LARGE);
    auto ok = Create("ten.pdf");
    ok->setContentPane(&pane_);
    Impl(ok.get())->addXRef(3, kPdfMaxXRefOffset);
    ASSERT_EQ(ok->finalize(), PDF_OK);
    EXPECT_NE(ReadFile(path_).find("9999999999 00000 n \n"), std::string::npos);
}

// Numbers 1 to 3 are taken at creation, so the state gets 4 and the shading 5. The pane names the
// font and the state twice, yet each may appear once in the dictionary.
TEST_F(PDFReportTest, PageResourceGroupsListEachResourceOnce) {
    auto doc = Create("res.pdf");
    ASSERT_TRUE(doc);
    PDFFont* font = nullptr;
    PDFExtGraphicsState* state = nullptr;
    PDFShadingPattern* shading = nullptr;
    ASSERT_EQ(doc->getDefaultFont(true, &font), PDF_OK);
    ASSERT_EQ(doc->getExtGraphicsState(&state), PDF_OK);
    ASSERT_EQ(doc->getShadingPattern(&shading), PDF_OK);
    pane_.fonts = {font, font};
    pane_.states = {state, state};
    pane_.shadings = {shading};
    const std::string pdf = Finish(doc.get());
    EXPECT_NE(pdf.find("/Font<</F1 1 0 R >> /ExtGState<</egs1 4 0 R >>  /Shading <</shptrn1 5 0 R >> >> >>"),
              std::string::npos);
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
}

// Every legend takes a font of its own: names stay six capitals and "+".
TEST_F(PDFReportTest, ThirtyFontsHaveValidSubsetNames) {
    auto doc = Create("thirty.pdf");
    ASSERT_TRUE(doc);
    std::vector<PDFFont*> fonts;
    // Reuse is off, so two AFM files give 29 separate fonts; the default font makes 30.
    for (int i = 0; i < 29; ++i) {
        PDFFont* font = nullptr;
        ASSERT_EQ(doc->getFont(data_.afm(i % 2 ? "Helvetica-Bold.afm" : "Helvetica.afm").c_str(), false, &font),
                  PDF_OK);
        fonts.push_back(font);
    }
    pane_.fonts = fonts;
    const std::string pdf = Finish(doc.get());
    std::regex baseFont("/BaseFont /([^ ]+) ");
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(pdf.begin(), pdf.end(), baseFont); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        EXPECT_TRUE(std::regex_match(name, std::regex("[A-Z]{6}\\+Helvetica(-Bold)?"))) << name;
        // Only the six letters and the plus sign are kept: the two face names repeat, but the tags
        // must not.
        names.insert(name.substr(0, 7));
    }
    EXPECT_EQ(names.size(), 30u);
    EXPECT_NE(pdf.find("/F30 "), std::string::npos);
    // Read in base 26 with A as 0, AAAABD is 1 * 26 + 3 = 29.
    EXPECT_NE(pdf.find("AAAABD+Helvetica"), std::string::npos);  // font 29
    EXPECT_EQ(CheckXRefOffsets(pdf), "");
}

}  // namespace
