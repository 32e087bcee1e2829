// Test helpers of the PDF writer: a settings-defaults directory holding the
// PDF data files as the program directory has them, and a small pane that
// draws given content operators.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/mg_root_paths.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_page.h"
#include "pdf/mg_pdf_pane.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

// "<temp>/settings_default/pdf/" with the shipped .fnt files and the
// generated metrics and CMaps; the settings-defaults root points at it
// while the object lives.
class PdfDataDir {
public:
    PdfDataDir() : m_previous(RootPathTable[RPT_SETTINGS_DEFAULT]) {
        m_root = m_dir.file("settings_default/");
        fs::create_directories(pdf());
        for (const fs::path& from : {fs::path(MG_SOURCE_DIR) / "data/settings_default/pdf",
                                    fs::path(MG_GENERATED_DATA_DIR) / "settings_default/pdf"})
            fs::copy(from, pdf(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        RootPathTable[RPT_SETTINGS_DEFAULT] = m_root.c_str();
    }
    ~PdfDataDir() { RootPathTable[RPT_SETTINGS_DEFAULT] = m_previous; }

    fs::path pdf() const { return fs::path(m_root) / "pdf"; }
    std::string afm(const char* name) const { return (pdf() / name).string(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }

private:
    TempDir m_dir{"mg_pdf_"};
    std::string m_root;
    const char* m_previous;
};

// A pane that writes `content` as it is and lists the given resources.
class OperatorPane : public PDFPane {
public:
    std::string content;
    std::vector<PDFFont*> fonts;
    std::vector<PDFExtGraphicsState*> states;
    std::vector<PDFShadingPattern*> shadings;
    int renderResult = PDF_OK;

    int render(OutputStream* target, uint64_t, uint64_t, uint64_t, uint64_t) override {
        if (renderResult != PDF_OK) return renderResult;
        return target->writeBytes(content.data(), content.size());
    }
    int addImagesToPage(PDFPage*) override { return PDF_OK; }
    int addGraphicsStatesToPage(PDFPage* page) override {
        for (auto* s : states) page->addExtGraphicsState(s);
        return PDF_OK;
    }
    int addShadingsToPage(PDFPage* page) override {
        for (auto* s : shadings) page->addShadingPattern(s);
        return PDF_OK;
    }
    int addFontsToPage(PDFPage* page) override {
        for (auto* f : fonts) page->addFont(f);
        return PDF_OK;
    }
    int removeAllPanes() override { return PDF_OK; }
};

// Every "N 0 obj" offset named by the file's cross-reference table points
// at "N 0 obj"; returns the first entry that does not (empty when all do,
// or a description of what is wrong with the table).
inline std::string CheckXRefOffsets(const std::string& pdf) {
    size_t startxref = pdf.rfind("startxref\n");
    if (startxref == std::string::npos) return "no startxref";
    size_t xref = std::stoull(pdf.substr(startxref + 10));
    if (pdf.compare(xref, 4, "xref") != 0) return "startxref does not point at xref";
    size_t line = pdf.find('\n', xref) + 1;
    unsigned count = std::stoul(pdf.substr(xref + 7));
    line += 20;  // the free entry of object 0
    for (unsigned n = 1; n < count; ++n, line += 20) {
        if (pdf.compare(line + 10, 10, " 00000 n \n") != 0) return "malformed entry " + std::to_string(n);
        size_t offset = std::stoull(pdf.substr(line, 10));
        std::string expect = std::to_string(n) + " 0 obj";
        if (pdf.compare(offset, expect.size(), expect) != 0) return "entry " + std::to_string(n) + " is off";
    }
    if (pdf.compare(line, 7, "trailer") != 0) return "the table has more entries than its count";
    return "";
}
