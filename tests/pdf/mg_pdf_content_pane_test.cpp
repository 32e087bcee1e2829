// Content panes: the exact operator texts of every drawing operation, the
// space reservation that grows a pane around its cursor, the state stack,
// images, and rendering with the page tokens filled in.
#include "pdf/mg_pdf_content_pane.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>

#include "pdf/jpeg_fixtures.h"
#include "pdf/mg_pdf_fixed_size_pane.h"
#include "pdf/mg_pdf_graphics_state.h"
#include "pdf/mg_pdf_image.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_shading.h"
#include "pdf/pdf_test_support.h"
#include "support/journal_capture.h"

namespace {

// Checks content panes by comparing the exact PDF operator text and the pane's resulting size with
// fixed expectations. The tests draw on panes bound to a fresh report, then read the pane's own
// stream through the helper below, or a separate target stream after rendering. Most behaviours
// are listed as case tables whose lambdas act on a new pane, so an open path, a paint flag or a
// grown height cannot reach the next case. Refused operations are checked as well: their result
// code, the unchanged pane and, for some, the journal message.
std::string Text(OutputStream* stream) { return std::string(stream->getBuffer(), stream->getLength()); }

class PDFContentPaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = data_.file("pane.pdf");
        doc_.reset(PDFReport::create(path_.c_str(), "ann", data_.afm("Helvetica.afm").c_str(), PDF_FONT_TYPE1));
        // A fatal failure in SetUp keeps the test body from running, so the tests can use doc_
        // without checking it again.
        ASSERT_TRUE(doc_);
    }
    // Declared before doc_ and therefore destroyed after it: the report goes first, while the
    // directory object that supplied its file paths still exists.
    PdfDataDir data_;
    std::string path_;
    std::unique_ptr<PDFReport> doc_;
};

TEST_F(PDFContentPaneTest, DrawingOperationsWriteTheirOperators) {
    PDFShadingPattern* shading = nullptr;
    ASSERT_EQ(doc_->getShadingPattern(&shading), PDF_OK);
    PDFExtGraphicsState* state = nullptr;
    ASSERT_EQ(doc_->getExtGraphicsState(&state), PDF_OK);
    // The lambdas that use the shading or the graphics state capture these locals by reference,
    // which holds because the locals outlive the table.
    struct Case {
        const char* what;
        std::function<int(PDFContentPane&)> draw;  // its result is the last operation's
        int result;
        // Compared whole, including trailing spaces and line ends. Shapes are given by centre: the
        // triangle at (10, 10), 4 wide and 6 high, has its top at y 10 + 3 = 13 and its base at y
        // 7 from x 8 to 12. The circle of radius 10 puts its curve control points at 5.520, which
        // is 0.552 of the radius.
        std::string content;
    } cases[] = {
        {"closePath paints with f", [](auto& p) { p.moveTo(1, 2); return p.closePath(); }, PDF_OK,
         "1.000 2.000 m\nf\n"},
        {"a line strokes with s", [](auto& p) { return p.insertLine(0, 0, 10, 0); }, PDF_OK,
         "0.000 0.000 m 10.000 0.000 l s\n"},
        {"fill and stroke: B", [](auto& p) { p.setFillStrokeOp(FS_STROKE | FS_FILL, nullptr); return p.insertRectangle(0, 0, 10, 5); },
         PDF_OK, "0.000 0.000 10.000 5.000 re B\n"},
        {"stroke: S", [](auto& p) { p.setFillStrokeOp(FS_STROKE, nullptr); return p.insertRectangle(1, 2, 3, 4); },
         PDF_OK, "1.000 2.000 3.000 4.000 re S\n"},
        {"fill: f", [](auto& p) { p.setFillStrokeOp(FS_FILL, nullptr); return p.insertLine(0, 0, 1, 1); }, PDF_OK,
         "0.000 0.000 m 1.000 1.000 l f\n"},
        {"shading clipped to the path",
         [&](auto& p) { p.setFillStrokeOp(FS_SHADE, shading); return p.insertRectangle(0, 0, 10, 5); }, PDF_OK,
         "0.000 0.000 10.000 5.000 re q W n /shptrn1 sh Q\nf\n"},
        {"shading flag without a shading",
         [](auto& p) { p.setFillStrokeOp(FS_SHADE, nullptr); return p.insertRectangle(0, 0, 10, 5); }, PDF_OK,
         "0.000 0.000 10.000 5.000 re f\n"},
        {"nothing is painted while a path is open",
         [](auto& p) { p.moveTo(0, 0); return p.insertRectangle(0, 0, 1, 1); }, PDF_OK,
         "0.000 0.000 m\n0.000 0.000 1.000 1.000 re "},
        {"circle", [](auto& p) { return p.insertCircle(0, 0, 10); }, PDF_OK,
         "10.000 0.000 m\n10.000 5.520 5.520 10.000 0.000 10.000 c\n-5.520 10.000 -10.000 5.520 -10.000 0.000 c\n"
         "-10.000 -5.520 -5.520 -10.000 0.000 -10.000 c\n5.520 -10.000 10.000 -5.520 10.000 0.000 c\nf\n"},
        {"circle while a path is open", [](auto& p) { p.moveTo(0, 0); return p.insertCircle(0, 0, 10); },
         PDF_PATH_OPEN, "0.000 0.000 m\n"},
        {"triangle", [](auto& p) { return p.insertTriangle(10, 10, 4, 6); }, PDF_OK,
         "10.000 13.000 m\n12.000 7.000 l\n8.000 7.000 l\n10.000 13.000 l\nf\n"},
        {"triangle while a path is open", [](auto& p) { p.moveTo(0, 0); return p.insertTriangle(0, 0, 1, 1); },
         PDF_PATH_OPEN, "0.000 0.000 m\n"},
        {"curve", [](auto& p) { return p.curveTo(1, 2, 3, 4, 5, 6.25); }, PDF_OK,
         "1.000 2.000 3.000 4.000 5.000 6.250 c\n"},
        {"colours and line width",
         [](auto& p) { p.setFillColor(0.1, 0.2, 0.3); p.setStrokeColor(1, 0.5, 0); return p.setLineWidth(0.5); },
         PDF_OK, "0.100 0.200 0.300 rg\n1.000 0.500 0.000 RG\n0.500 w\n"},
        {"dashes", [](auto& p) { p.setDash(3, 2, 1); p.setEvenDash(4, 0); return p.clearDash(); }, PDF_OK,
         "[3.000 2.000] 1.000 d\n[4.000] 0.000 d\n[] 0 d\n"},
        {"transparency state", [&](auto& p) { return p.setGraphicsState(state); }, PDF_OK, "/egs1 gs\n"},
        {"character spacing", [](auto& p) { return p.setCharSpacing(1.5); }, PDF_OK, "1.500 Tc\n"},
        {"pop without push", [](auto& p) { return p.popState(); }, PDF_STACK_EMPTY, ""},
        {"push and pop", [](auto& p) { p.pushState(); return p.popState(); }, PDF_OK, "q\nQ\n"},
    };
    for (const Case& c : cases) {
        PDFContentPane pane(doc_.get(), 200);
        ASSERT_TRUE(pane.isValid());
        // Opened anew for this case before drawing, so the count of exactly one message below
        // cannot include a message from an earlier case.
        JournalCapture journal;
        EXPECT_EQ(c.draw(pane), c.result) << c.what;
        EXPECT_EQ(Text(pane.getContent()), c.content) << c.what;
        if (c.result == PDF_STACK_EMPTY) {
            EXPECT_EQ(journal.Count("PDFContentPane::popState: Stack is empty."), 1);
        }
        // The expected text stops before the shape is named, so the circle and triangle cases can
        // share this check. Their content shows the other half of the rule: after the refusal the
        // stream still holds just the moveTo.
        if (c.result == PDF_PATH_OPEN) {
            EXPECT_TRUE(journal.Has("You must close the path before adding a")) << c.what;
        }
    }
}

TEST_F(PDFContentPaneTest, TheStateStackRestoresFlagsSpacingAndShading) {
    PDFShadingPattern* shading = nullptr;
    ASSERT_EQ(doc_->getShadingPattern(&shading), PDF_OK);
    PDFContentPane pane(doc_.get(), 100);
    ASSERT_EQ(pane.setFillStrokeOp(FS_SHADE, shading), PDF_OK);
    ASSERT_EQ(pane.pushState(), PDF_OK);
    pane.setCharSpacing(1);
    // Keeps FS_SHADE set but takes the shading away. If popState restored the flags alone, the
    // rectangle below would be painted with a plain f, and the flag check by itself would not
    // notice.
    pane.setFillStrokeOp(FS_SHADE | FS_FILL, nullptr);
    ASSERT_EQ(pane.popState(), PDF_OK);
    EXPECT_EQ(pane.getCharSpacing(), 0);
    EXPECT_EQ(pane.getFillStrokeOp(), FS_SHADE);
    // Drops the operators written by the push, the spacing change and the pop, so the final
    // comparison sees the rectangle alone.
    pane.getContent()->flush();
    pane.insertRectangle(0, 0, 1, 1);  // the shading came back with the flags
    EXPECT_EQ(Text(pane.getContent()), "0.000 0.000 1.000 1.000 re q W n /shptrn1 sh Q\nf\n");
}

TEST_F(PDFContentPaneTest, AGrowablePaneGrowsAroundItsCursor) {
    struct Case {
        const char* what;
        std::function<int(PDFContentPane&)> draw;
        int result;
        // Whole points, rounded up from the highest point reserved: a top at 29.5 gives 30, and a
        // cursor at 12.2 gives 13. Moving the cursor back down does not shrink the pane: up 5 and
        // down 2 leaves height 5 with the cursor at 3.
        uint64_t height;
        // Keeps its fraction, unlike the height. A refused move leaves it alone: after going up 5,
        // a move down by 6 would end at -1, so the cursor stays at 5.
        double cursor;
    } cases[] = {
        {"a rectangle's top, rounded up", [](auto& p) { return p.insertRectangle(0, 0, 10, 29.5); }, PDF_OK, 30, 0},
        {"a line under the bottom", [](auto& p) { return p.insertLine(0, -1, 10, 5); }, PDF_OUT_OF_BOUNDS, 0, 0},
        // The part under 0 counts as 0 (its conversion to whole points is clamped).
        {"a rectangle starting under the bottom", [](auto& p) { return p.insertRectangle(0, -5, 10, 10); }, PDF_OK,
         5, 0},
        {"moving the cursor up", [](auto& p) { return p.moveCursorUp(12.2); }, PDF_OK, 13, 12.2},
        {"moving the cursor down below 0", [](auto& p) { p.moveCursorUp(5); return p.moveCursorDown(6); },
         PDF_NO_ROOM, 5, 5},
        {"moving the cursor down", [](auto& p) { p.moveCursorUp(5); return p.moveCursorDown(2); }, PDF_OK, 5, 3},
        {"setting the cursor above the top", [](auto& p) { return p.setCursor(40); }, PDF_OK, 40, 40},
        {"setting the cursor under 0", [](auto& p) { return p.setCursor(-1); }, PDF_OUT_OF_BOUNDS, 0, 0},
        {"text reserves its first line", [](auto& p) { p.setCursor(100); return p.insertTextLine("x", 10, 0); },
         PDF_OK, 108, 100},
    };
    for (const Case& c : cases) {
        PDFContentPane pane(doc_.get(), 200);
        EXPECT_EQ(c.draw(pane), c.result) << c.what;
        EXPECT_EQ(pane.getHeight(), c.height) << c.what;
        // Compared with a tolerance of a few rounding steps, because a value such as 12.2 has no
        // exact binary form.
        EXPECT_DOUBLE_EQ(pane.getCursor(), c.cursor) << c.what;
    }
}

TEST_F(PDFContentPaneTest, AFixedSizePaneRefusesInsteadOfGrowing) {
    PDFFixedSizePane pane(doc_.get(), 200, 100);
    ASSERT_EQ(pane.setCursor(50), PDF_OK);
    // The first argument is room above the cursor, the second room below it. From cursor 50 in a
    // pane 100 high, 50 upwards ends exactly at the top and is accepted, while 51 would reach 101.
    // Going 51 downwards would reach -1, which has its own result code.
    EXPECT_EQ(pane.reserveSpace(50, 0, true), PDF_OK);
    EXPECT_EQ(pane.reserveSpace(51, 0, true), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(pane.reserveSpace(0, 51, true), PDF_NO_ROOM);
    EXPECT_EQ(pane.insertRectangle(0, 0, 10, 101), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(pane.getHeight(), 100u);
    // The refused rectangle must leave no partial operator behind, so the space has to be reserved
    // before anything is written.
    EXPECT_EQ(Text(pane.getContent()), "");
}

TEST_F(PDFContentPaneTest, ImagesAreDrawnAtTheirNaturalSizeOrFittedIntoTheBox) {
    const std::string jpeg = MakeJpeg(data_.file(""), "p.jpg", 144, 72, {200, 30, 30}, false);
    ASSERT_FALSE(jpeg.empty());
    PDFImage* image = nullptr;
    ASSERT_EQ(doc_->getImage(jpeg.c_str(), &image), PDF_OK);
    // Set by hand so that the expected sizes rest on these two values and not on the resolution
    // read from the file.
    image->m_nDisplayWidth = 144;  // as at 72 dots per inch
    image->m_nDisplayHeight = 72;
    struct Case {
        const char* what;
        // The box offered to the image. Without stretching, 144 x 72 stays as it is in a 200 x 100
        // box, and the pane grows to 20 + 72 = 92. In a 100 x 50 box it shrinks by 100/144 to 100
        // x 50, giving 20 + 50 = 70. The width check uses the box and not the image: 101 + 200 =
        // 301 exceeds 300, although 101 + 144 would fit.
        uint64_t x, y, w, h;
        bool stretch;
        int result;
        std::string content;
        uint64_t height;
    } cases[] = {
        {"natural size inside a larger box", 10, 20, 200, 100, false, PDF_OK, "q 144.000 0 0 72.000 10 20 cm /img1 Do Q\n",
         92},
        {"shrunk into a smaller box", 10, 20, 100, 50, false, PDF_OK, "q 100.000 0 0 50.000 10 20 cm /img1 Do Q\n", 70},
        {"stretched", 0, 0, 200, 100, true, PDF_OK, "q 200.000 0 0 100.000 0 0 cm /img1 Do Q\n", 72},
        {"beyond the pane's width", 101, 0, 200, 100, false, PDF_OUT_OF_BOUNDS, "", 0},
    };
    for (const Case& c : cases) {
        PDFContentPane pane(doc_.get(), 300);
        JournalCapture journal;
        EXPECT_EQ(pane.addImage(image, c.x, c.y, c.w, c.h, c.stretch), c.result) << c.what;
        EXPECT_EQ(Text(pane.getContent()), c.content) << c.what;
        EXPECT_EQ(pane.getHeight(), c.height) << c.what;
        // A single case is refused, which is why the message can be spelled out with its numbers.
        if (c.result != PDF_OK) {
            EXPECT_EQ(journal.Count("PDFContentPane::addImage: Image X coordinates are out of bounds. x: 101, width: 300\n"), 1);
        }
    }
    // Here the height is what fails. The top reported is 0 + 72, from the image's fitted height
    // and not from the box height of 100, and it lies above the fixed 50.
    PDFFixedSizePane fixed(doc_.get(), 300, 50);
    JournalCapture journal;
    EXPECT_EQ(fixed.addImage(image, 0, 0, 200, 100, false), PDF_OUT_OF_BOUNDS);
    EXPECT_EQ(journal.Count("PDFContentPane::addImage: Image Y coordinates are out of bounds. y: 0, top: 72\n"), 1);
}

TEST_F(PDFContentPaneTest, RenderScalesThePaneIntoItsRectangle) {
    PDFContentPane pane(doc_.get(), 100);
    // Fixes the vertical scale at 50/50 = 1, next to 200/100 = 2 across. Without it the rectangle
    // would leave the pane 5 high and the scale would become 10.
    pane.setHeight(50);
    pane.insertRectangle(0, 0, 5, 5);
    OutputStream target(1, 8);
    ASSERT_EQ(pane.render(&target, 10, 20, 200, 50), PDF_OK);
    EXPECT_EQ(Text(&target), "q\n2.000 0 0 1.000 10 20 cm\n0.000 0.000 5.000 5.000 re f\nQ\n");
    // With no width and no height there is nothing to divide by, and the scale is expected to fall
    // back to 1.
    PDFContentPane empty(doc_.get(), 0);
    target.flush();
    ASSERT_EQ(empty.render(&target, 0, 0, 612, 792), PDF_OK);
    EXPECT_EQ(Text(&target), "q\n1.000 0 0 1.000 0 0 cm\nQ\n");
}

TEST_F(PDFContentPaneTest, RenderFillsInThePageTokens) {
    // The parentheses are there because they delimit strings in PDF, so the title must come out
    // with backslashes before them.
    doc_->setTitle("Top (sites)");
    doc_->setUserLabel("Ann B.");
    auto today = [] {
        char date[64];
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        strftime(date, sizeof date, "%d/%b/%Y", &local);
        return std::string(date);
    };
    struct Case {
        const char* what;
        std::string content;
        // A function and not a fixed string, because the date has to be worked out at the time of
        // the comparison.
        std::function<std::string()> expected;
    } cases[] = {
        {"a token between letters and a text that is no token", "a${Date}b${Title}",
         [&] { return "a" + today() + "b${Title}"; }},
        {"two adjacent tokens", "${PageNum}${Date}", [&] { return "1" + today(); }},
        {"a token cut off by the end of the content", "p. ${PageN", [] { return std::string("p. 1"); }},
        {"title and user label, escaped", "${ReportTitle}/${UserLabel}", [] { return std::string("Top \\(sites\\)/Ann B."); }},
        {"a dollar sign alone and at the end", "$5 ${ $", [] { return std::string("$5 ${ $"); }},
    };
    for (const Case& c : cases) {
        PDFContentPane pane(doc_.get(), 100);
        pane.setReplaceTokens(true);
        // Puts the raw bytes straight into the stream, so the tokens can be tried at any position,
        // even cut off at the very end, without text operators around them.
        pane.getContent()->writeBytes(c.content.data(), c.content.size());
        OutputStream target(1, 8);
        // Taken before rendering and again afterwards, because midnight may pass in between. The
        // rendered date must then match one of the two.
        const std::string before = c.expected();
        ASSERT_EQ(pane.render(&target, 0, 0, 0, 0), PDF_OK);
        // Removes the opening lines by length. With a target rectangle of 0 by 0 the scale is
        // again expected as 1.000, which keeps that length fixed.
        const std::string body = Text(&target).substr(strlen("q\n1.000 0 0 1.000 0 0 cm\n"));
        const std::string after = c.expected() + "Q\n";
        EXPECT_TRUE(body == before + "Q\n" || body == after) << c.what << ": " << body;
    }
}

}  // namespace
