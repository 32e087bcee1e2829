// Layouts: sizes that follow the children, fixed layouts that refuse
// children reaching beyond them, the transformation each writes around
// its children, and the frame layout's border, title box and inset body.
#include "pdf/mg_pdf_layout.h"

#include <gtest/gtest.h>

#include <memory>

#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_frame_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/pdf_test_support.h"
#include "support/journal_capture.h"
#include "support/refused_nothrow_new.h"

namespace {

// The string is built from the buffer's length, not from a terminator, and is a copy, so a later
// flush or render leaves it alone.
std::string Text(OutputStream* stream) { return std::string(stream->getBuffer(), stream->getLength()); }

// A pane that writes the rectangle it is rendered into.
class RectPane : public OperatorPane {
public:
    int render(OutputStream* target, uint64_t x, uint64_t y, uint64_t w, uint64_t h) override {
        // The rectangle is printed as received, so the expected texts show what a layout passes
        // down: the child's own coordinates, unscaled. The write's result becomes the render
        // status.
        return target->write("[%lu %lu %lu %lu]\n", x, y, w, h);
    }
    // Counts the calls instead of emptying anything, which lets a test see how often a layout
    // passed the request on to this pane.
    int removeAllPanes() override {
        ++emptied;
        return PDF_OK;
    }
    int emptied = 0;
};

TEST(PDFLayoutTest, APositionLayoutIsAsLargeAsItsChildren) {
    PDFFixedPanePositionLayout layout;
    RectPane a, b, never;
    OutputStream out(1, 8);
    EXPECT_EQ(layout.getWidth(), 0u);
    EXPECT_EQ(layout.getHeight(), 0u);
    ASSERT_EQ(layout.render(&out, 5, 6, 100, 100), PDF_OK);
    EXPECT_EQ(Text(&out), "q\n1.000 0 0 1.000 5 6 cm\nQ\n");  // no children: scale 1

    ASSERT_EQ(layout.addPane(&a, 0, 0, 100, 20), PDF_OK);
    // The layout grows to the furthest edge: the width stays max(100, 100) = 100, while the height
    // becomes 20 + 30 = 50.
    ASSERT_EQ(layout.addPane(&b, 0, 20, 100, 30), PDF_OK);
    EXPECT_EQ(layout.getWidth(), 100u);
    EXPECT_EQ(layout.getHeight(), 50u);
    // Without this the buffer would still hold the empty layout's output in front of the next
    // rendering.
    out.flush();
    // Scaling is left to the "cm" operator: 200 / 100 = 2 across and 25 / 50 = 0.5 down, with the
    // target's origin as the offset.
    ASSERT_EQ(layout.render(&out, 10, 20, 200, 25), PDF_OK);
    EXPECT_EQ(Text(&out), "q\n2.000 0 0 0.500 10 20 cm\n[0 0 100 20]\n[0 20 100 30]\nQ\n");

    EXPECT_EQ(layout.findPane(&b)->y, 20u);
    EXPECT_EQ(layout.findPane(&never), nullptr);
    ASSERT_EQ(layout.removePane(&b), PDF_OK);
    EXPECT_EQ(layout.getHeight(), 50u);  // the size stays
    JournalCapture journal;
    // The pane is already gone, so a second removal must return the error and journal it once.
    EXPECT_EQ(layout.removePane(&b), PDF_NO_PANE);
    EXPECT_EQ(journal.Count("PDFFixedPaneLayout::removePane: Unable to find requested pane. Pane must be added "
                            "before it can be removed.\n"),
              1);
}

TEST(PDFLayoutTest, RemovingAllPanesEmptiesNestedLayoutsWithoutDeletingPanes) {
    PDFFixedPanePositionLayout outer, inner;
    RectPane leaf;
    ASSERT_EQ(inner.addPane(&leaf, 0, 0, 10, 10), PDF_OK);
    ASSERT_EQ(outer.addPane(&inner, 5, 5, 10, 10), PDF_OK);
    // The leaf now sits in both layouts, so it is reached directly from the outer one and again
    // through the inner one, giving the count of 2 below.
    ASSERT_EQ(outer.addPane(&leaf, 0, 0, 1, 1), PDF_OK);
    ASSERT_EQ(outer.removeAllPanes(), PDF_OK);
    EXPECT_EQ(outer.getPaneCount(), 0u);
    EXPECT_EQ(inner.getPaneCount(), 0u);
    EXPECT_EQ(leaf.emptied, 2);
    // The nested layout's edge, 5 + 10 = 15, still sets the width although no pane is left.
    EXPECT_EQ(outer.getWidth(), 15u);
}

TEST(PDFLayoutTest, AFixedLayoutRefusesChildrenBeyondItsSize) {
    PDFFixedPaneLayout page(612, 792);
    RectPane pane;
    // A child that exactly fills the page is accepted, so the bound is inclusive.
    EXPECT_EQ(page.addPane(&pane, 0, 0, 612, 792), PDF_OK);
    JournalCapture journal;
    // One point too far across: 1 + 612 = 613 against 612. The next call fails on height instead,
    // 700 + 93 = 793 against 792.
    EXPECT_EQ(page.addPane(&pane, 1, 0, 612, 10), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(page.addPane(&pane, 0, 700, 10, 93), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(journal.Count("Pane size or coordinates exceed max size for this layout. x: 1 Pane Width: 612 Width: "
                            "612 y: 0 Pane Height: 10 Height: 792\n"),
              1);
    EXPECT_EQ(page.getPaneCount(), 1u);
    EXPECT_EQ(page.getWidth(), 612u);
    EXPECT_EQ(page.getHeight(), 792u);
}

class PDFFrameLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = data_.file("frame.pdf");
        doc_.reset(PDFReport::create(path_.c_str(), "ann", data_.afm("Helvetica.afm").c_str(), PDF_FONT_TYPE1));
        ASSERT_TRUE(doc_);
    }
    // A 200 x 100 frame with margin 10 around one child.
    std::unique_ptr<PDFFramePaneLayout> Frame(const char* title) {
        auto frame = std::make_unique<PDFFramePaneLayout>(doc_.get(), 10, title);
        frame->addPane(&child_, 0, 0, 200, 100);
        // Must follow addPane: the child gives the frame its 200-point width, which the title is
        // measured against.
        frame->computeTitleHeight();
        return frame;
    }
    // Members are destroyed in reverse order, so the report goes before the directory that holds
    // its file.
    PdfDataDir data_;
    std::string path_;
    std::unique_ptr<PDFReport> doc_;
    RectPane child_;
};

TEST_F(PDFFrameLayoutTest, WithoutATitleOneRectangleFramesTheInsetBody) {
    auto frame = Frame(nullptr);
    OutputStream out(1, 8);
    // At scale 0.8 the body is 180 x 0.8 = 144 wide, hence 144 / 200 = 0.72 across and a left edge
    // of (200 - 144) / 2 = 28.
    ASSERT_EQ(frame->render(&out, 0, 0, 200, 100), PDF_OK);
    // The body: 180 x 80 inside the margins, scaled by 80 / 100 and centred.
    EXPECT_EQ(Text(&out),
              "q\n1.000 0 0 1.000 0 0 cm\nq\n0.100 w\n0.698 0.698 0.698 RG\n0.000 0.000 200.000 100.000 re S\nQ\nQ\n"
              "q\n0.720 0 0 0.800 28 10 cm\n[0 0 200 100]\nQ\n");
    // Hiding the frame drops its margins as well: the child gets the full target at scale 1.
    frame->setShowFrame(false);
    out.flush();
    ASSERT_EQ(frame->render(&out, 3, 4, 200, 100), PDF_OK);
    EXPECT_EQ(Text(&out), "q\n1.000 0 0 1.000 3 4 cm\n[0 0 200 100]\nQ\n");
}

TEST_F(PDFFrameLayoutTest, ATitleGetsARoundedBoxAndPushesTheBodyDown) {
    auto frame = Frame("Top sites");
    frame->setShowTitle(true);
    EXPECT_EQ(frame->getTitleHeight(), 15u);  // a 10-point line (9.27) and 6
    // The title area adds one margin to the box: 15 + 10 = 25. The inner width loses a margin on
    // both sides: 200 - 2 x 10 = 180.
    EXPECT_EQ(frame->getTitleAreaHeight(), 25u);
    EXPECT_EQ(frame->getInnerWidth(), 180u);
    OutputStream out(1, 8);
    // The title box takes the top 15 points, so the border below it is 85 high. The body's half
    // scale makes it 180 x 0.5 = 90 wide, which centres at (200 - 90) / 2 = 55.
    ASSERT_EQ(frame->render(&out, 0, 0, 200, 100), PDF_OK);
    const std::string text = Text(&out);
    // Corner radius min(15, 5): the curves reach 5 points in from the corners.
    EXPECT_NE(text.find("0.000 0.000 200.000 85.000 re S\n0.882 0.914 0.949 rg\n200.000 85.000 m\n200.000 95.000 l\n"
                        "200.000 97.760 197.760 100.000 195.000 100.000 c\n5.000 100.000 l\n"
                        "2.240 100.000 0.000 97.240 0.000 95.000 c\n0.000 85.000 l\n200.000 85.000 l\nB\n"),
              std::string::npos)
        << text;
    // One line centred in the box: the cursor at 100 - ((15 - 9.27) / 2 +
    // 9.27), the baseline a descent (2.07) over it.
    EXPECT_NE(text.find("0.275 0.275 0.275 rg\nBT\n/F1 10 Tf 6.000 89.935 Td (Top sites) Tj\nET\nQ\n"),
              std::string::npos)
        << text;
    // The body: 100 - 2 x 10 - 15, less the title height again, is 50.
    EXPECT_NE(text.find("q\n0.450 0 0 0.500 55 10 cm\n[0 0 200 100]\nQ\n"), std::string::npos) << text;
    // A longer title takes two lines at the width and a box twice as high.
    auto twoLines = Frame("Top sites by bytes received in the whole of the last week");
    // Twice the one-line height of 15, so the 6 points of padding count per line. The height is
    // known even though setShowTitle was not called on this frame.
    EXPECT_EQ(twoLines->getTitleHeight(), 30u);
}

TEST_F(PDFFrameLayoutTest, ABodyWiderThanTheTargetStartsAtItsLeftEdge) {
    PDFFramePaneLayout frame(doc_.get(), 0, nullptr);
    frame.addPane(&child_, 0, 0, 400, 100);
    OutputStream out(1, 8);
    // Scale 100 / 50 makes the body 800 wide in a 100-wide target.
    ASSERT_EQ(frame.render(&out, 0, 0, 100, 50), PDF_OK);
    // Centring would put the left edge at (100 - 800) / 2 = -350, which the unsigned coordinates
    // cannot hold, so the offset is expected to be 0.
    EXPECT_NE(Text(&out).find("q\n2.000 0 0 1.000 0 0 cm\n[0 0 400 100]\nQ\n"), std::string::npos) << Text(&out);
}

TEST_F(PDFFrameLayoutTest, RenderingThatCannotWorkIsRefusedAndDrawsNothing) {
    auto frame = Frame("T");
    OutputStream out(1, 8);
    JournalCapture journal;
    // A zero height must be refused before anything is written, or the stream would keep an
    // unfinished block.
    EXPECT_EQ(frame->render(&out, 0, 0, 200, 0), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(Text(&out), "");

    const std::string title(77, 'T');
    // The refusal is armed by size: 77 characters and the terminator make 78 bytes, the title's
    // copy.
    RefuseNextNothrowNew(title.size() + 1);
    PDFFramePaneLayout uncopied(doc_.get(), 10, title.c_str());
    RefuseNextNothrowNew(0);
    // A constructor returns no status, so the failed copy shows in the object's state, and the
    // calls below must cope with a missing title and frame pane.
    EXPECT_FALSE(uncopied.hasTitle());
    EXPECT_EQ(uncopied.getFramePane(), nullptr);
    uncopied.computeTitleHeight();
    EXPECT_EQ(uncopied.getTitleHeight(), 0u);
    EXPECT_EQ(uncopied.render(&out, 0, 0, 200, 100), PDF_NO_MEMORY);
    EXPECT_EQ(uncopied.clearTitlePane(), PDF_OK);
    // The stream was not flushed since the first refusal, so this covers both failed renders.
    EXPECT_EQ(Text(&out), "");
}

}  // namespace
