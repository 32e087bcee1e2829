// Writes report documents through the page frame, for the report smoke test
// to check with outside readers (qpdf, poppler's tools):
//   report.pdf     landscape, user "ann" (English): a table of
//                  kReportSmokeRows rows that runs over several pages, then
//                  a role filter of kReportSmokeFilterLines lines that
//                  continues on a page of its own
//   report-ja.pdf  the same for user "kenji", whose language is "ja", with
//                  a Japanese title
// and for each "<name>.txt": "row2 <x> <y>", a point (page
// coordinates) inside the first cell of the second row of page 1.
//
// The frame's texts come from the shipped English language file.
//
// Usage: mg_pdf_report_smoke <settings_default directory, ending in "/">
//                            <language file> <output directory>
#include <cstdio>
#include <string>

#include "core/mg_language.h"
#include "core/mg_root_paths.h"
#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_table.h"
#include "pdf_report_smoke.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_cfg_text.h"

namespace {

// The strings of one language file, looked up by their path.
class FileLanguage : public LanguageStore {
public:
    explicit FileLanguage(CfgNode* strings) : m_strings(strings) {}
    bool GetServerLanguage(std::string* language) override {
        *language = "en";
        return true;
    }
    bool GetUserLanguage(const char*, std::string*) override { return false; }
    LanguageLookupResult LookupString(const char*, const char* path, std::string* text) override {
        CfgNode* node = m_strings->FindPath(path, false);
        if (!node) return LLR_MISSING;
        return node->GetNodeFormattedValue(*text) ? LLR_FOUND : LLR_NO_MEMORY;
    }

private:
    CfgNode* m_strings;
};

int WriteReport(const std::string& dir, const char* name, const char* user, const char* title) {
    const std::string path = dir + "/" + name + ".pdf";
    PDFBuilder builder(path.c_str(), user, kPdfLandscape);
    PDFReport* doc = builder.getDocument();
    if (!doc) return PDF_FILE_ERROR;
    doc->setTitle(title);
    doc->setUserLabel(user);
    builder.setSubtitle(kReportSmokeSubtitle);
    builder.setRoleStrings(kReportSmokeRole, kReportSmokeDatabase);
    int r = builder.buildHeader();
    if (r == PDF_OK) r = builder.buildFooter();
    if (r == PDF_OK) r = builder.buildBodyLayout();
    if (r != PDF_OK) return r;
    PDFFixedPaneLayout* body = builder.getBodyLayout();
    PDFTable table(doc, body->getWidth(), body->getHeight());
    if (!table.isValid()) return PDF_NO_MEMORY;
    for (const ReportSmokeColumn& c : kReportSmokeColumns)
        if ((r = table.addColumn(c.name, c.relativeWidth, c.alignment, 0)) != PDF_OK) return r;
    r = builder.placeTable(&table);
    double row2x = 0, row2y = 0;
    for (int i = 1; i <= kReportSmokeRows && r == PDF_OK; ++i) {
        const std::string first = ReportSmokeFirstCell(i);
        const std::string second = ReportSmokeSecondCell(i);
        const std::string hits = std::to_string(i * 37);
        const char* cells[] = {first.c_str(), second.c_str(), hits.c_str()};
        const double top = table.getCursor();
        r = builder.addTableRow(&table, cells, 3);
        if (i == 2) {
            // The body's place on the page plus the cell's middle.
            PDFPaneAndLayoutCoords* record = builder.getPageLayout()->findPane(body);
            row2x = static_cast<double>(record->x) + table.getColumns()[0]->m_dWidth - 3;
            row2y = static_cast<double>(record->y) + (top + table.getCursor()) / 2;
        }
    }
    if (r == PDF_OK) r = builder.finishTable(&table);
    if (r == PDF_OK) r = doc->finalize();
    if (r != PDF_OK) return r;
    FILE* facts = fopen((dir + "/" + name + ".txt").c_str(), "w");
    if (!facts) return PDF_FILE_ERROR;
    fprintf(facts, "row2 %.0f %.0f\n", row2x, row2y);
    fclose(facts);
    return PDF_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <settings_default dir/> <language file> <output dir>\n", argv[0]);
        return 2;
    }
    RootPathTable[RPT_SETTINGS_DEFAULT] = argv[1];
    CfgNode* strings = new CfgNode("strings", "");
    if (!ReadCfgTree_FromFile(strings, argv[2])) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    FileLanguage language(strings);
    SetLanguageStore(&language);

    CfgNode* settings = new CfgNode("settings", "");
    settings->SetDirectoryFlag(true);
    settings->CreateTreeLock();
    const std::string text = ReportSmokeSettings();
    if (!CreateTreeFromBuffer(settings, text.c_str(), text.size())) return 1;
    CfgTree::sm_settingsTree = settings;

    int result = WriteReport(argv[3], "report", "ann", kReportSmokeTitle);
    if (result == PDF_OK) result = WriteReport(argv[3], "report-ja", "kenji", kReportSmokeJapaneseTitle);

    CfgTree::sm_settingsTree = nullptr;
    SetLanguageStore(nullptr);
    settings->DestroyTreeLock();
    CfgNode::DeleteNode(&settings);
    CfgNode::DeleteNode(&strings);
    if (result != PDF_OK) fprintf(stderr, "error %d\n", result);
    return result == PDF_OK ? 0 : 1;
}
