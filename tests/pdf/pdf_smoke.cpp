// Writes small PDF documents through the document writer, for the smoke
// test to check with outside readers (qpdf, poppler's tools):
//   latin-compressed.pdf, latin-plain.pdf  two pages of Helvetica text with
//                                          "é" and "€", compressed and plain
//   japanese.pdf                           two pages of Japanese text
// Each page holds one line of text and one filled rectangle: red on the
// first page, blue on the second (the test samples its middle).
//   drawing.pdf                            one page drawn with the drawing
//                                          kit: every drawing operation,
//                                          the JPEG files colour.jpg and
//                                          gray.jpg of the output directory
//                                          (the test makes them), and a
//                                          wrapped paragraph in a frame
//
// Usage: mg_pdf_smoke <settings_default directory, ending in "/"> <output directory>
#include <cstdio>
#include <string>

#include "core/mg_language.h"
#include "core/mg_root_paths.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_fixed_size_pane.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_frame_layout.h"
#include "pdf/mg_pdf_graphics_state.h"
#include "pdf/mg_pdf_image.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_shading.h"
#include "pdf/mg_pdf_page.h"
#include "pdf/mg_pdf_pane.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"
#include "pdf_smoke_drawing.h"

namespace {

// A pane of its own: one text line and one filled rectangle per page,
// written as content operators directly.
class SmokePane : public PDFPane {
public:
    // Takes over the two texts by move but merely borrows the font, which belongs to the document
    // that handed it out.
    SmokePane(PDFFont* font, std::string first, std::string second)
        : m_pFont(font), m_texts{std::move(first), std::move(second)} {}

    // Ignores the area it is given and draws at fixed page coordinates. Each call counts as one
    // page, so an extra call for the same page would swap the texts and colours of what follows.
    int render(OutputStream* target, uint64_t, uint64_t, uint64_t, uint64_t) override {
        // Even counts take the first text and red, odd ones the second and blue: call 0 gives page
        // one, call 1 page two.
        const std::string& text = m_texts[m_nPage % 2];
        const char* fill = m_nPage % 2 ? "0 0 1 rg\n" : "1 0 0 rg\n";
        ++m_nPage;
        // The operators name the font as /F1, so the page's resources must list it under that
        // name; addFontsToPage registers it.
        int result = target->write("BT /F1 24 Tf 72 700 Td (");
        // The surrounding write calls supply the enclosing parentheses. The text goes separately
        // through writeString, which is told whether the font is CJK, and is never part of a
        // format string.
        if (result == PDF_OK) result = target->writeString(text.c_str(), m_pFont->isCjk(), 0);
        // The rectangle runs from (100, 400) to (300, 500), so its middle is (200, 450). Moving it
        // moves the point a pixel check has to sample.
        if (result == PDF_OK) result = target->write(") Tj ET\n%s100 400 200 100 re f\n", fill);
        return result;
    }
    // The content uses no images, graphics states or shadings, so these three have nothing to list
    // and report success.
    int addImagesToPage(PDFPage*) override { return PDF_OK; }
    int addGraphicsStatesToPage(PDFPage*) override { return PDF_OK; }
    int addShadingsToPage(PDFPage*) override { return PDF_OK; }
    int addFontsToPage(PDFPage* page) override { return page->addFont(m_pFont); }
    int removeAllPanes() override { return PDF_OK; }

private:
    PDFFont* m_pFont;
    std::string m_texts[2];
    // Never reset, so each document needs a fresh pane to start with the first text and red.
    int m_nPage = 0;
};

// Returns 0 or 1 rather than the PDF error code, so that main can add up the failures.
int Write(const std::string& path, const std::string& fontPath, int fontType, bool compress,
          const std::string& first, const std::string& second) {
    PDFReport* doc = PDFReport::create(path.c_str(), "smoke", fontPath.c_str(), fontType);
    if (!doc) {
        fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }
    PDFFont* font = nullptr;
    // An error here skips addPage and finalize through the result checks, but still reaches the
    // delete and the message below.
    int result = doc->getDefaultFont(true, &font);
    SmokePane pane(font, first, second);
    doc->setCompression(compress);
    // The pane is set before addPage and finalize so that both pages have it as their content. It
    // is a local of this function and outlives the document deleted below.
    doc->setContentPane(&pane);
    if (result == PDF_OK) result = doc->addPage();
    if (result == PDF_OK) result = doc->finalize();
    delete doc;
    if (result != PDF_OK) fprintf(stderr, "%s: error %d\n", path.c_str(), result);
    return result == PDF_OK ? 0 : 1;
}

// The line-break characters of the shipped language file.
class SmokeLanguage : public LanguageStore {
public:
    bool GetServerLanguage(std::string* language) override {
        *language = "en";
        return true;
    }
    bool GetUserLanguage(const char*, std::string*) override { return false; }
    LanguageLookupResult LookupString(const char*, const char* path, std::string* text) override {
        // One path is answered; any other lookup is reported as missing.
        if (std::string(path) != "server.pdf.pdf_line_break_chars") return LLR_MISSING;
        *text = kSmokeLineBreakChars;
        return LLR_FOUND;
    }
};

// Draws every operation of a content pane onto a fixed page-sized pane.
int DrawShapes(PDFReport* doc, PDFContentPane* p, PDFImage* colour, PDFImage* gray) {
    PDFExtGraphicsState* half = nullptr;
    PDFShadingPattern* ramp = nullptr;
    int r = doc->getExtGraphicsState(&half);
    if (r == PDF_OK) r = doc->getShadingPattern(&ramp);
    if (r != PDF_OK) return r;
    half->m_dFillAlpha = half->m_dStrokeAlpha = 0.5;
    // The ramp spans x = 50 to 250, the same extent as the rectangle filled with it below (x 50,
    // width 200). Change both together, or the colours no longer run from edge to edge.
    ramp->m_dX0 = 50;
    ramp->m_dX1 = 250;
    ramp->m_dEndBlue = 1;
    ramp->m_dStartRed = 1;

    const SmokeCircle& c = kSmokeCircle;
    // The push and pop keep the circle's fill colour from carrying over to later shapes.
    if (r == PDF_OK) r = p->pushState();
    if (r == PDF_OK) r = p->setFillColor(c.red, c.green, c.blue);
    if (r == PDF_OK) r = p->setFillStrokeOp(FS_FILL, nullptr);
    if (r == PDF_OK) r = p->insertCircle(c.x, c.y, c.radius);
    if (r == PDF_OK) r = p->popState();
    if (r == PDF_OK) r = p->setStrokeColor(0, 0, 0.5);
    if (r == PDF_OK) r = p->setLineWidth(2);
    if (r == PDF_OK) r = p->setDash(4, 2, 0);
    if (r == PDF_OK) r = p->insertLine(50, 540, 250, 540);
    if (r == PDF_OK) r = p->setEvenDash(3, 1);
    if (r == PDF_OK) r = p->insertLine(50, 530, 250, 530);
    // Without this the dash pattern would also apply to the outlines of the triangle and the free
    // path.
    if (r == PDF_OK) r = p->clearDash();
    if (r == PDF_OK) r = p->setFillStrokeOp(FS_STROKE | FS_FILL, nullptr);
    if (r == PDF_OK) r = p->insertTriangle(300, 520, 30, 30);
    if (r == PDF_OK) r = p->moveTo(350, 500);
    if (r == PDF_OK) r = p->lineTo(380, 540);
    if (r == PDF_OK) r = p->curveTo(390, 550, 400, 510, 420, 500);
    if (r == PDF_OK) r = p->closePath();
    // Shading takes the pattern as its second argument; the plain fill and stroke modes pass null.
    if (r == PDF_OK) r = p->setFillStrokeOp(FS_SHADE, ramp);
    if (r == PDF_OK) r = p->insertRectangle(50, 480, 200, 20);
    // The half-transparent state is enclosed in its own push and pop, so the black text and the
    // pictures after it are drawn opaque again.
    if (r == PDF_OK) r = p->pushState();
    if (r == PDF_OK) r = p->setGraphicsState(half);
    if (r == PDF_OK) r = p->setFillStrokeOp(FS_FILL, nullptr);
    if (r == PDF_OK) r = p->setFillColor(1, 0.5, 0);
    if (r == PDF_OK) r = p->insertRectangle(270, 480, 100, 20);
    if (r == PDF_OK) r = p->popState();
    if (r == PDF_OK) r = p->setFillColor(0, 0, 0);
    if (r == PDF_OK) r = p->setCursor(440);
    if (r == PDF_OK) r = p->setCharSpacing(1);
    if (r == PDF_OK) r = p->insertTextLine("Spaced line", 12, 50);
    // Back to zero, or the extra point between characters would also widen the lines that follow.
    if (r == PDF_OK) r = p->setCharSpacing(0);
    if (r == PDF_OK) r = p->setCursor(420);
    // The text box starts at x = 50 and is 300 wide, so the title is centred around x = 200.
    if (r == PDF_OK) r = p->insertText("Centred title", 14, 50, 300, 1);
    if (r == PDF_OK) r = p->setCurrentFont(p->getCurrentFont());
    if (r == PDF_OK) r = p->setCursor(40);
    if (r == PDF_OK) r = p->insertTextLine("Page ${PageNum}", 9, 50);
    const SmokePicture& cp = kSmokeColourPicture;
    const SmokePicture& gp = kSmokeGrayPicture;
    if (r == PDF_OK) r = p->addImage(colour, cp.x, cp.y, cp.size, cp.size, false);
    if (r == PDF_OK) r = p->addImage(gray, gp.x, gp.y, gp.size, gp.size, false);
    // Runs whatever r holds and leaves it unchanged. It takes effect before WriteDrawing finalizes
    // the document.
    p->setReplaceTokens(true);
    return r;
}

int WriteDrawing(const std::string& out, const std::string& fontPath) {
    SmokeLanguage language;
    // Must come before the paragraph is inserted, since wrapping needs the line-break characters
    // this store supplies.
    SetLanguageStore(&language);
    const std::string path = out + "drawing.pdf";
    PDFReport* doc = PDFReport::create(path.c_str(), "smoke", fontPath.c_str(), PDF_FONT_TYPE1);
    if (!doc) return 1;
    PDFImage* colour = nullptr;
    PDFImage* gray = nullptr;
    // Both JPEG files must already be in the output directory. If either fails to load, the
    // drawing steps are skipped and the null pointers are not used.
    int result = doc->getImage((out + "colour.jpg").c_str(), &colour);
    if (result == PDF_OK) result = doc->getImage((out + "gray.jpg").c_str(), &gray);
    {
        // The panes live in a block of their own because several are built on the document: they
        // are destroyed before it is deleted.
        PDFFixedPaneLayout page(doc->getPageWidth(), doc->getPageHeight());
        PDFFixedSizePane shapes(doc, doc->getPageWidth(), doc->getPageHeight());
        const SmokeParagraph& para = kSmokeParagraph;
        PDFFramePaneLayout frame(doc, 10, "Paragraph");
        PDFFixedSizePane text(doc, para.width, para.height);
        frame.setShowTitle(true);
        if (result == PDF_OK) result = DrawShapes(doc, &shapes, colour, gray);
        // Text coordinates are local to the pane and count up from its bottom, so the first line
        // starts one line height below the top edge at 150.
        if (result == PDF_OK) result = text.setCursor(para.height - text.getLineHeight(para.size));
        if (result == PDF_OK) result = text.insertText(para.text, para.size, 0, para.width, 0);
        if (result == PDF_OK) result = frame.addPane(&text, 0, 0, para.width, para.height);
        // Called once the title is switched on and before the frame is placed on the page.
        frame.computeTitleHeight();
        // The shapes pane covers the whole page from (0, 0), so its coordinates equal page points.
        // The frame then takes x 50 to 310 and y 100 to 250, between the page number line at 40
        // and the pictures and title from 400 up.
        if (result == PDF_OK) result = page.addPane(&shapes, 0, 0, doc->getPageWidth(), doc->getPageHeight());
        if (result == PDF_OK) result = page.addPane(&frame, para.x, para.y, para.width, para.height);
        doc->setContentPane(&page);
        if (result == PDF_OK) result = doc->finalize();
    }
    delete doc;
    SetLanguageStore(nullptr);
    if (result != PDF_OK) fprintf(stderr, "%s: error %d\n", path.c_str(), result);
    return result == PDF_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <settings_default dir/> <output dir>\n", argv[0]);
        return 2;
    }
    RootPathTable[RPT_SETTINGS_DEFAULT] = argv[1];
    // The directory is joined without a separator, so it must end in "/": "defaults/" gives
    // "defaults/pdf/Helvetica.afm". The output directory gets its slash added.
    const std::string helvetica = std::string(argv[1]) + "pdf/Helvetica.afm";
    const std::string out = std::string(argv[2]) + "/";
    // The texts are UTF-8 bytes. A hex escape swallows any hex digits after it, so the next
    // character must not be 0-9 or a-f; here it is a space, a "j" or another escape. The
    // parentheses and the backslash are special inside a PDF string.
    const std::string first = "Caf\xC3\xA9 au lait 3 \xE2\x82\xAC (page one)";
    const std::string second = "D\xC3\xA9j\xC3\xA0 vu \\ page two";
    // The first two documents differ in compression alone. A failure does not stop the run: if two
    // of the four fail, the sum is 2 and the exit status 1.
    int failures = Write(out + "latin-compressed.pdf", helvetica, PDF_FONT_TYPE1, true, first, second);
    failures += Write(out + "latin-plain.pdf", helvetica, PDF_FONT_TYPE1, false, first, second);
    // No metrics file is passed for Japanese; the font type selects the font.
    failures += Write(out + "japanese.pdf", "", PDF_FONT_JAPANESE, true,
                      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\xA0\xB1\xE5\x91\x8A",
                      "\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB8 2");
    failures += WriteDrawing(out, helvetica);
    return failures ? 1 : 0;
}
