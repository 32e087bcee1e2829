// Writes small PDF documents through the document writer, for the smoke
// test to check with outside readers (qpdf, poppler's tools):
//   latin-compressed.pdf, latin-plain.pdf  two pages of Helvetica text with
//                                          "é", compressed and plain
//   japanese.pdf                           two pages of Japanese text
// Each page holds one line of text and one filled rectangle: red on the
// first page, blue on the second (the test samples its middle).
//
// Usage: mg_pdf_smoke <settings_default directory, ending in "/"> <output directory>
#include <cstdio>
#include <string>

#include "core/mg_root_paths.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_page.h"
#include "pdf/mg_pdf_pane.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

namespace {

// A pane of its own: one text line and one filled rectangle per page,
// written as content operators directly.
class SmokePane : public PDFPane {
public:
    SmokePane(PDFFont* font, std::string first, std::string second)
        : m_pFont(font), m_texts{std::move(first), std::move(second)} {}

    int render(OutputStream* target, uint64_t, uint64_t, uint64_t, uint64_t) override {
        const std::string& text = m_texts[m_nPage % 2];
        const char* fill = m_nPage % 2 ? "0 0 1 rg\n" : "1 0 0 rg\n";
        ++m_nPage;
        int result = target->write("BT /F1 24 Tf 72 700 Td (");
        if (result == PDF_OK) result = target->writeString(text.c_str(), m_pFont->isCjk(), 0);
        if (result == PDF_OK) result = target->write(") Tj ET\n%s100 400 200 100 re f\n", fill);
        return result;
    }
    int addImagesToPage(PDFPage*) override { return PDF_OK; }
    int addGraphicsStatesToPage(PDFPage*) override { return PDF_OK; }
    int addShadingsToPage(PDFPage*) override { return PDF_OK; }
    int addFontsToPage(PDFPage* page) override { return page->addFont(m_pFont); }
    int removeAllPanes() override { return PDF_OK; }

private:
    PDFFont* m_pFont;
    std::string m_texts[2];
    int m_nPage = 0;
};

int Write(const std::string& path, const std::string& fontPath, int fontType, bool compress,
          const std::string& first, const std::string& second) {
    PDFReport* doc = PDFReport::create(path.c_str(), "smoke", fontPath.c_str(), fontType);
    if (!doc) {
        fprintf(stderr, "cannot create %s\n", path.c_str());
        return 1;
    }
    PDFFont* font = nullptr;
    int result = doc->getDefaultFont(true, &font);
    SmokePane pane(font, first, second);
    doc->setCompression(compress);
    doc->setContentPane(&pane);
    if (result == PDF_OK) result = doc->addPage();
    if (result == PDF_OK) result = doc->finalize();
    delete doc;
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
    const std::string helvetica = std::string(argv[1]) + "pdf/Helvetica.afm";
    const std::string out = std::string(argv[2]) + "/";
    const std::string first = "Caf\xC3\xA9 au lait (page one)";
    const std::string second = "D\xC3\xA9j\xC3\xA0 vu \\ page two";
    int failures = Write(out + "latin-compressed.pdf", helvetica, PDF_FONT_TYPE1, true, first, second);
    failures += Write(out + "latin-plain.pdf", helvetica, PDF_FONT_TYPE1, false, first, second);
    failures += Write(out + "japanese.pdf", "", PDF_FONT_JAPANESE, true,
                      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE5\xA0\xB1\xE5\x91\x8A",
                      "\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB8 2");
    return failures ? 1 : 0;
}
