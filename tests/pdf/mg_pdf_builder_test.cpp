// The report page frame and its header: the font type by language, the
// settings read by exact names, the missing logo or document, the logo and
// stripe sizes, a stripe 2 too tall, titles and subtitle runs, the footer
// and the body between them, and the page break.
#include "pdf/mg_pdf_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pdf/jpeg_fixtures.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_report_header.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"
#include "pdf/mg_pdf_table.h"
#include "pdf/pdf_test_support.h"
#include "reports/report_text_support.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"

namespace {

// Takes what has been written to the pane so far, so it must be called after the build step whose
// drawing operators or texts a test looks for.
std::string Content(PDFContentPane* pane) {
    return std::string(pane->getContent()->getBuffer(), pane->getContent()->getLength());
}

// Tests put their pictures in place, or delete files, before they call Builder(), and then run the
// build steps in the order header, footer, body.
class PDFBuilderTest : public ::testing::Test {
protected:
    void SetUp() override {
        strings_.map = {{"server.pdf.pdf_line_break_chars", " -/"},
                        {"server.pdf.pdf_title_seperator", ":"},
                        {"server.pdf.pdf_footer_label", "Page ${PageNum}"},
                        {"server.pdf.pdf_generated_by", "Generated for ${UserLabel}"},
                        {"server.pdf.pdf_filter_note", "Filtered: see the last page"},
                        {"server.pdf.pdf_role_filter", "Role filter: "}};
        // The store is registered by address, so TearDown() has to unregister it before strings_
        // is destroyed.
        SetLanguageStore(&strings_);
        // Only kenji has a language of his own. The role key joins the role and the second name
        // with two underscores, and its dot is part of the name. The nested x.y and a.b entries
        // are decoys that only a lookup splitting names at dots would reach.
        settings_.Load(
            "user_info = {\n"
            "  kenji = {\n    preferences = {\n      language = \"ja\"\n    }\n  }\n"
            // What "user_info.x.y.preferences..." would reach for user "x.y".
            "  x = {\n    y = {\n      preferences = {\n        language = \"ja\"\n      }\n    }\n  }\n"
            "  ann = {\n    preferences = {\n      roleStrings = {\n"
            "        analysts__web.logs = \"host is 10.0.0.1\"\n"
            // What "...roleStrings.a.b__web.logs" would reach for role "a.b".
            "        a = {\n          b__web = {\n            logs = \"not this one\"\n          }\n        }\n"
            "      }\n    }\n  }\n}\n");
    }
    void TearDown() override { SetLanguageStore(nullptr); }

    // A picture of `width` x `height` points replacing `name` in the data.
    void Picture(const char* name, int width, int height) {
        const std::string path = MakeJpeg(data_.pdf().string(), name, width, height, {40, 80, 160}, false);
        // A failed ASSERT leaves only this helper, not the test that called it, which goes on with
        // whatever picture is in place.
        ASSERT_FALSE(path.empty());
        std::string jpeg = ReadFile(path);
        // A point is 1/72 inch, so only at this density do the pixel sizes given by the tests
        // equal the sizes in points they expect to see drawn.
        SetJfifDensity(&jpeg, 72, 72);  // a pixel per point
        WriteFile(path, jpeg);
    }
    // The document can be null when its font metrics are missing, so the title is set only if
    // there is one. The builder is still returned, for tests of that very state.
    std::unique_ptr<PDFBuilder> Builder(const char* user = "ann", const char* title = "Traffic") {
        auto builder = std::make_unique<PDFBuilder>(data_.file("frame.pdf").c_str(), user, kPdfLandscape);
        if (builder->getDocument()) builder->getDocument()->setTitle(title);
        return builder;
    }
    // The cast is unchecked, so the builder must have a document.
    static int FontType(PDFBuilder& builder) {
        return static_cast<PDFReportImpl*>(builder.getDocument())->getDocumentFont()->getFontType();
    }

    MapLanguageStore strings_;
    SettingsRoot settings_;
    PdfDataDir data_;
};

// Case counts: "zh-cn" gives 2 but "zh-CN" and "ZH" fall back to 0, as do an unlisted language and
// an empty one.
TEST_F(PDFBuilderTest, TheLanguageChoosesTheFontTypeByExactComparison) {
    struct Case {
        const char* language;
        int type;
    } cases[] = {{"zh-tw", 3}, {"zh", 2}, {"zh-cn", 2}, {"ja", 1}, {"zh-CN", 0}, {"ZH", 0}, {"en", 0}, {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(FontTypeForLanguage(c.language), c.type) << c.language;

    // The temporary builder lives until the end of the full expression, so the reference that
    // FontType() receives stays valid during the call.
    EXPECT_EQ(FontType(*Builder("kenji")), PDF_FONT_JAPANESE);
    // A user name holding "." is one name, not a path into another user.
    EXPECT_EQ(FontType(*Builder("x.y")), PDF_FONT_TYPE1);
    EXPECT_EQ(FontType(*Builder("nobody")), PDF_FONT_TYPE1);
}

// One builder is used for all three lookups on purpose: a name that is not found still returns
// PDF_OK but must clear the text found before it, so the first filter cannot leak into a later
// report.
TEST_F(PDFBuilderTest, RoleStringsAreFoundByExactNames) {
    auto builder = Builder();
    EXPECT_EQ(builder->setRoleStrings("analysts", "web.logs"), PDF_OK);
    EXPECT_EQ(builder->getRoleFilterText(), "host is 10.0.0.1");
    EXPECT_EQ(builder->setRoleStrings("a.b", "web.logs"), PDF_OK);
    EXPECT_EQ(builder->getRoleFilterText(), "");
    EXPECT_EQ(builder->setRoleStrings("analysts", "other"), PDF_OK);
    EXPECT_EQ(builder->getRoleFilterText(), "");
}

TEST_F(PDFBuilderTest, WithoutTheLogoOrTheDocumentEveryStepFailsWithoutALayout) {
    fs::remove(data_.pdf() / "logo.jpg");
    JournalCapture journal;
    auto noLogo = Builder();
    ASSERT_NE(noLogo->getDocument(), nullptr);
    // The metrics are removed only after the first builder exists, so that noLogo has a document
    // but no logo, while noDocument has neither.
    fs::remove(data_.pdf() / "Helvetica.afm");
    auto noDocument = Builder();
    ASSERT_EQ(noDocument->getDocument(), nullptr);
    for (PDFBuilder* builder : {noLogo.get(), noDocument.get()}) {
        EXPECT_EQ(builder->getPageLayout(), nullptr);
        // Role strings need the settings alone, so this call succeeds where the steps that need a
        // page layout report PDF_NO_PANE.
        EXPECT_EQ(builder->setRoleStrings("analysts", "web.logs"), PDF_OK);
        EXPECT_EQ(builder->buildHeader(), PDF_NO_PANE);
        EXPECT_EQ(builder->buildFooter(), PDF_NO_PANE);
        EXPECT_EQ(builder->buildBodyLayout(), PDF_NO_PANE);
        EXPECT_EQ(builder->addPage(), PDF_NO_PANE);
        EXPECT_EQ(builder->addRoleFilter(100), PDF_NO_PANE);
        EXPECT_EQ(builder->finishItem(nullptr), PDF_NO_PANE);
    }
}

TEST_F(PDFBuilderTest, TheLogoIsScaledIntoItsBox) {
    struct Case {
        int width, height;
        const char* drawn;  // the image's transformation
    } cases[] = {{300, 50, "q 150.000 0 0 25.000 "}, {100, 150, "q 50.000 0 0 75.000 "}, {60, 30, "q 60.000 0 0 30.000 "}};
    for (const Case& c : cases) {
        Picture("logo.jpg", c.width, c.height);
        auto builder = Builder();
        ASSERT_EQ(builder->buildHeader(), PDF_OK);
        const std::string header = Content(builder->getFirstPageHeader());
        EXPECT_NE(header.find(c.drawn), std::string::npos) << c.width << "x" << c.height << "\n" << header;
    }
}

TEST_F(PDFBuilderTest, AStripeALittleNarrowerThanTheHeaderIsStretchedElseBanded) {
    // The landscape header is 792 - 2 x 30 = 732 wide.
    struct Case {
        const char* what;
        int width, height;
        const char* drawn;
        bool bands;
    } cases[] = {
        {"5 % narrower", 697, 40, "q 732.000 0 0 42.000 ", false},  // 40 x 732 / 697 = 42.008
        {"20 % narrower", 610, 40, "q 610.000 0 0 40.000 ", true},
        {"wider", 800, 40, "q 732.000 0 0 36.000 ", false},
        {"taller than 75", 732, 100, "q 549.000 0 0 75.000 ", true},
    };
    for (const Case& c : cases) {
        // Both stripes get the same size, because an alternate header that needs more height than
        // the first one makes buildHeader() fail, as the next test shows.
        Picture("header1-landscape.jpg", c.width, c.height);
        Picture("header2-landscape.jpg", c.width, c.height);
        auto builder = Builder();
        ASSERT_EQ(builder->buildHeader(), PDF_OK) << c.what;
        const std::string header = Content(builder->getFirstPageHeader());
        EXPECT_NE(header.find(c.drawn), std::string::npos) << c.what << "\n" << header;
        // This fill colour belongs to the bands beside the stripe, so it must be absent when the
        // stripe spans the whole header.
        EXPECT_EQ(header.find("0.502 0.580 0.675 rg") != std::string::npos, c.bands) << c.what;
    }
}

TEST_F(PDFBuilderTest, AnAlternateStripeTallerThanTheFirstIsRefused) {
    // Both pictures are exactly as wide as the header and below 75 points, so neither is scaled
    // and the alternate stays 50 points taller than the first.
    Picture("header1-landscape.jpg", 732, 20);
    Picture("header2-landscape.jpg", 732, 70);
    auto builder = Builder();
    JournalCapture journal;
    EXPECT_EQ(builder->buildHeader(), PDF_OUT_OF_BOUNDS);
    // The first header survives the failure, and its height is the limit that the alternate one
    // was held to. The needed height at the end of the message is left open, so rfind with
    // position 0 compares only the beginning.
    const uint64_t first = builder->getFirstPageHeader()->getHeight();
    bool found = false;
    for (const CapturedEntry& e : journal.Entries())
        found |= e.function == "PDFBuilder::buildHeader" &&
                 e.message.rfind("Header has a requiredHeight parameter of " + std::to_string(first) +
                                     ", but needs height of ",
                                 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_EQ(builder->getAlternateHeader(), nullptr);
}

TEST_F(PDFBuilderTest, AFooterThatReachesTheHeaderLeavesNoBody) {
    // The page is 612 points high and loses 30 at each edge. A 500 point picture leaves 52 of the
    // remaining 552 for the header, the body and the gaps. Header and footer are each built
    // without complaint, and the clash shows only when the body is laid out between them.
    Picture("footer-landscape.jpg", 732, 500);
    auto builder = Builder();
    ASSERT_EQ(builder->buildHeader(), PDF_OK);
    ASSERT_EQ(builder->buildFooter(), PDF_OK);
    EXPECT_EQ(builder->buildBodyLayout(), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(builder->getBodyLayout(), nullptr);
}

TEST_F(PDFBuilderTest, TitlesOfSeveralLinesKeepTheStripeInsideTheHeader) {
    std::string title;
    // Forty words are too many for one line, so the header has to grow with the title. Finding the
    // last of them, Word39, shows that the title was not cut.
    for (int i = 0; i < 40; ++i) title += "Word" + std::to_string(i) + " ";
    for (const char* subtitle : {"", "by <i>host</i> and day"}) {
        auto builder = Builder("ann", title.c_str());
        builder->setSubtitle(subtitle);
        ASSERT_EQ(builder->buildHeader(), PDF_OK) << "subtitle \"" << subtitle << "\"";
        const std::string header = Content(builder->getFirstPageHeader());
        EXPECT_NE(header.find("Word39"), std::string::npos);
        // The separator and the subtitle's colour only with a subtitle.
        EXPECT_EQ(header.find("0.298 0.298 0.298 rg") != std::string::npos, *subtitle != 0);
        // The closing parenthesis ends a PDF text string, so only a text that ends in the
        // separator matches, with or without a space after it.
        EXPECT_EQ(header.find(":) Tj") != std::string::npos || header.find(": ) Tj") != std::string::npos,
                  *subtitle != 0)
            << header;
    }
}

TEST_F(PDFBuilderTest, SubtitleTagsGiveMarkedRunsAndAnUnclosedTagAWarning) {
    auto builder = Builder();
    PDFContentPane pane(builder->getDocument(), 600);
    PDFFont* plain = pane.getCurrentFont();
    PDFFont* marked = nullptr;
    ASSERT_EQ(builder->getDocument()->getFont(data_.afm("Helvetica-Oblique.afm").c_str(), true, &marked), PDF_OK);
    // Both tags select the same marked font. A tag or marked run that is cut short costs a warning
    // but not the text read before it: "by <i" still gives "by ", and "by <i>host" still gives a
    // marked "host".
    struct Case {
        const char* subtitle;
        std::vector<std::pair<std::string, bool>> runs;  // text, marked
        bool warning;
    } cases[] = {
        {"by <i>host</i> and day", {{"by ", false}, {"host", true}, {" and day", false}}, false},
        {"by <b>host</b>", {{"by ", false}, {"host", true}}, false},
        {"by <i", {{"by ", false}}, true},
        {"by <i>host", {{"by ", false}, {"host", true}}, true},
        {"by <i>host</i", {{"by ", false}, {"host", true}}, true},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        // A capture for each case keeps the warnings of earlier cases out of the counts below.
        JournalCapture journal;
        PDFRunList runs;
        double remaining = 500;
        ASSERT_EQ(buildSubTitleStringList(&pane, &remaining, 500, 12, c.subtitle, plain, marked, &runs), PDF_OK);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.subtitle;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i]->getString(), c.runs[i].first) << c.subtitle;
            EXPECT_EQ(runs[i]->m_pFont, c.runs[i].second ? marked : plain) << c.subtitle;
        }
        EXPECT_EQ(journal.Count(std::string("Premature end of string while parsing title substring ") + c.subtitle),
                  c.warning ? 1 : 0)
            << c.subtitle;
        // The pane must be back on its plain font even after a marked last run, or whatever is
        // written next would come out marked.
        EXPECT_EQ(pane.getCurrentFont(), plain);
    }
}

TEST_F(PDFBuilderTest, ASubtitleContinuesTheTitleLineAndWrapsAtTheLeftEdge) {
    auto builder = Builder();
    PDFContentPane pane(builder->getDocument(), 600);
    PDFFont* plain = pane.getCurrentFont();
    std::string text;
    for (int i = 0; i < 30; ++i) text += "part" + std::to_string(i) + " ";
    PDFRunList runs;
    // 200 of 500 points are left on the title's line, so the first run starts at x = 500 - 200 =
    // 300.
    double remaining = 200;
    ASSERT_EQ(buildSubTitleStringList(&pane, &remaining, 500, 12, text.c_str(), plain, plain, &runs), PDF_OK);
    // Three runs are the least that include a middle one, which both starts at the left edge and
    // moves on to a further line.
    ASSERT_GE(runs.size(), 3u);
    const double step = pane.getLineHeight(12) + 2;
    EXPECT_DOUBLE_EQ(runs[0]->m_dX, 300);
    EXPECT_DOUBLE_EQ(runs[0]->m_dAdvance, step);
    for (size_t i = 1; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i]->m_dX, 0) << i;
        // The advance is the move down after a run. The last run has none, so the position stays
        // on its line.
        EXPECT_EQ(runs[i]->m_dAdvance, i + 1 < runs.size() ? step : 0) << i;
    }
    EXPECT_NE(runs.back()->getString().find("part29"), std::string::npos);

    // Less than 20 points left: the run starts on the next line.
    PDFRunList next;
    // Set again because the function takes the remaining width by pointer and the first call may
    // have changed it.
    remaining = 15;
    ASSERT_EQ(buildSubTitleStringList(&pane, &remaining, 500, 12, "day", plain, plain, &next), PDF_OK);
    ASSERT_EQ(next.size(), 2u);
    // The first run is empty and serves only to carry the step down, so the text itself begins at
    // x = 0 on the next line.
    EXPECT_EQ(next[0]->getString(), "");
    EXPECT_DOUBLE_EQ(next[0]->m_dAdvance, step);
    EXPECT_EQ(next[1]->m_dX, 0);
}

TEST_F(PDFBuilderTest, TheBodyLiesBetweenFooterAndHeaderAndPagesSwapTheHeader) {
    for (bool filtered : {false, true}) {
        auto builder = Builder();
        if (filtered) builder->setRoleStrings("analysts", "web.logs");
        ASSERT_EQ(builder->buildHeader(), PDF_OK);
        ASSERT_EQ(builder->buildFooter(), PDF_OK);
        ASSERT_EQ(builder->buildBodyLayout(), PDF_OK);
        // The layout object stays the same across page breaks, so `page` can still be used after
        // addPage(). The records that findPane() returns do not last as long and have to be looked
        // up again.
        PDFFixedPaneLayout* page = builder->getPageLayout();
        PDFPaneAndLayoutCoords* header = page->findPane(builder->getFirstPageHeader());
        PDFPaneAndLayoutCoords* footer = page->findPane(builder->getCurrentFooter());
        PDFPaneAndLayoutCoords* body = page->findPane(builder->getBodyLayout());
        ASSERT_TRUE(header && footer && body);
        EXPECT_EQ(footer->x, 30u);
        EXPECT_EQ(footer->y, 30u);
        // y grows upwards from the bottom of the 612 point page, so the header's top edge lies at
        // 582. The body keeps 5 points above the footer and 10 below the header, and its width is
        // 792 - 2 x 30 = 732.
        EXPECT_EQ(header->y + header->height, 612u - 30u);
        EXPECT_EQ(body->y, footer->y + footer->height + 5);
        EXPECT_EQ(body->y + body->height, header->y - 10);
        EXPECT_EQ(body->width, 732u);
        // The note only under a role filter.
        EXPECT_EQ(Content(builder->getCurrentFooter()).find("Filtered: see the last page") != std::string::npos,
                  filtered);

        const uint64_t headerY = header->y;  // the record goes with the page break
        ASSERT_EQ(builder->addPage(), PDF_OK);
        // A page break takes the first header out and puts the alternate one at the same y, so the
        // body keeps its size. The second break below starts from a page that already has the
        // alternate header.
        EXPECT_EQ(page->findPane(builder->getFirstPageHeader()), nullptr);
        PDFPaneAndLayoutCoords* alternate = page->findPane(builder->getAlternateHeader());
        ASSERT_NE(alternate, nullptr);
        EXPECT_EQ(alternate->y, headerY);
        ASSERT_EQ(builder->addPage(), PDF_OK);

        // Without a role filter the report ends with nothing more.
        ASSERT_EQ(builder->finishItem(nullptr), PDF_OK);
        EXPECT_EQ(builder->getRoleFilterPane() != nullptr, filtered);
        // A second filter replaces the first in the body, never leaving a
        // deleted pane there to be drawn.
        ASSERT_EQ(builder->addRoleFilter(50), PDF_OK);
        // With a filter, finishItem() has already placed one pane, so a count of 1 rather than 2
        // shows the replacement. Without one, neither call adds a pane.
        EXPECT_EQ(builder->getBodyLayout()->getPaneCount(), filtered ? 1u : 0u);
        ASSERT_EQ(builder->getDocument()->finalize(), PDF_OK);
    }
}

TEST_F(PDFBuilderTest, ATablePageThatCannotHoldItsHeaderOrARowIsAnErrorNotMorePages) {
    auto builder = Builder();
    ASSERT_EQ(builder->buildHeader(), PDF_OK);
    ASSERT_EQ(builder->buildFooter(), PDF_OK);
    ASSERT_EQ(builder->buildBodyLayout(), PDF_OK);
    PDFReportImpl* doc = static_cast<PDFReportImpl*>(builder->getDocument());
    const uint64_t body = builder->getBodyLayout()->getHeight();
    // One column per band: a header line (19.4 points) per band, and a row
    // needs at least a line (8.5) and 6 points per band: 25 points a band
    // leave room for the header but not for a row.
    auto bands = [&](int count) {
        auto table = std::make_unique<PDFTable>(doc, 732, body);
        for (int i = 0; i < count; ++i) table->addColumn(("c" + std::to_string(i)).c_str(), 1, 0, i);
        return table;
    };
    JournalCapture journal;
    // One band for every 19 points, each needing 19.4: a body of 418 points would get 22 bands,
    // whose headers need 426.8.
    auto tall = bands(static_cast<int>(body / 19));
    EXPECT_EQ(builder->placeTable(tall.get()), PDF_OUT_OF_BOUNDS);

    // The second table is as high as the body, so the body is emptied of anything the refused
    // table may have left there.
    ASSERT_EQ(builder->getBodyLayout()->removeAllPanes(), PDF_OK);
    // In a body of 418 points this makes 16 bands. Their headers take 310.4 points and leave
    // 107.6, while a row needs 16 x 14.5 = 232, so a fresh page does not help either.
    auto crowded = bands(static_cast<int>(body / 25));
    ASSERT_EQ(builder->placeTable(crowded.get()), PDF_OK);
    std::vector<const char*> cells(body / 19, "x");
    EXPECT_EQ(builder->addTableRow(crowded.get(), cells.data(), cells.size()), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(doc->getPageCount(), 2u);  // one new page was tried, no more
    // The message names the height left below the table's header, rounded to the nearest point, so
    // 107.6 would read 108. A count of one shows that the row was given up after a single empty
    // page.
    EXPECT_EQ(journal.Count("PDFTable::renderRows: The row does not fit an empty page of " +
                            std::to_string(static_cast<int>(crowded->getCursor() + 0.5)) + " points."),
              1);
}

}  // namespace
