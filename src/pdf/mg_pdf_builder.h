// The page frame of every PDF report and dashboard export.
//
// For one output file PDFBuilder creates the document, picks the page size
// by orientation and the font type by the user's language, and lays every
// page out as one fixed page layout of three panes: the header at the top
// (title, subtitle, logo, picture stripe), the footer at the bottom
// (picture strip, label, generated-by line and, under a role filter, a
// filter note) and the body layout between them, where callers place their
// items. From the second page on the first-page header is exchanged for an
// alternate header of the same height.
//
// Calling order: constructor; check getDocument (null: the file cannot be
// written); set the document's user label and title and the subtitle;
// setRoleStrings; buildHeader; buildFooter; buildBodyLayout; place items in
// the body layout, and at each page break addPage, empty the body layout
// and place the items again; finishItem or finishTable (or addRoleFilter);
// the document's finalize; destructor.
//
// Without the document or the logo there is no page layout: every build
// step then answers -210 and touches nothing.
//
// A builder belongs to the task that builds its document; no locks (the
// settings-tree lock is taken for the settings it reads).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PDFContentPane;
class PDFFixedPaneLayout;
class PDFFixedSizePane;
class PDFImage;
class PDFReport;
class PDFReportItemBuilder;
class PDFTable;

// Orientation value of a landscape document; anything else is portrait.
constexpr int kPdfLandscape = 1;
// Page sizes in points.
constexpr uint64_t kPdfLandscapeWidth = 792;
constexpr uint64_t kPdfLandscapeHeight = 612;
// Points between footer and body (twice between body and header); callers
// also stack panes this far apart.
constexpr uint64_t kPdfBuilderGap = 5;
// Font sizes of the footer's label and of its smaller lines (generated-by,
// filter note, role filter).
constexpr uint64_t kPdfFooterLabelSize = 10;
constexpr uint64_t kPdfFooterTextSize = 8;
// A picture narrower than its pane by less than this ratio is stretched to
// the pane's width.
constexpr double kPdfStretchRatio = 1.1;
// Line ends one piece of the role filter keeps per measurement.
constexpr uint64_t kRoleFilterBreaks = 256;

// Files below the settings-defaults directory.
inline constexpr char kPdfDefaultFontFile[] = "pdf/Helvetica.afm";
inline constexpr char kPdfBoldFontFile[] = "pdf/Helvetica-Bold.afm";
inline constexpr char kPdfObliqueFontFile[] = "pdf/Helvetica-Oblique.afm";
inline constexpr char kPdfLogoFile[] = "pdf/logo.jpg";

// Language keys of the frame's texts.
inline constexpr char kPdfTitleSeparatorKey[] = "server.pdf.pdf_title_seperator";
inline constexpr char kPdfFooterLabelKey[] = "server.pdf.pdf_footer_label";
inline constexpr char kPdfGeneratedByKey[] = "server.pdf.pdf_generated_by";
inline constexpr char kPdfFilterNoteKey[] = "server.pdf.pdf_filter_note";
inline constexpr char kPdfRoleFilterKey[] = "server.pdf.pdf_role_filter";

// The font type of a user's language: "zh-tw" 3, "zh" and "zh-cn" 2, "ja"
// 1, anything else (compared exactly) 0.
int FontTypeForLanguage(const std::string& language);

// `text` cut before every line feed, each piece wrapped at `width` with
// the pane's current font at `size`; one string per line, line feeds (and
// a carriage return before one) dropped. 0, or -201.
int splitTextToLines(const char* text, PDFContentPane* pane, uint64_t size, uint64_t width,
                     std::vector<std::string>* lines);

class PDFBuilder {
public:
    // A document writing `fileName` for `userName`, landscape for
    // orientation 1. getDocument is null when it cannot be made.
    PDFBuilder(const char* fileName, const char* userName, int orientation);
    virtual ~PDFBuilder();
    PDFBuilder(const PDFBuilder&) = delete;
    PDFBuilder& operator=(const PDFBuilder&) = delete;

    // Reads the user's role-filter text for `role` on `database`; a
    // missing setting leaves it empty. Always 0.
    int setRoleStrings(const char* role, const char* database);
    // Both headers (first page and alternate); the first is placed.
    int buildHeader();
    // The footer (with the filter note under a role filter), placed.
    int buildFooter();
    // The body layout between header and footer, placed.
    int buildBodyLayout();
    // Emits the page and starts the next; the alternate header replaces
    // the first-page header once. The caller empties the body layout.
    int addPage();
    // Ends the report: the role filter under the item's table (null: no
    // table), or on a fresh page when the table filled this one.
    int finishTable(PDFTable* table);
    // The same for a report item (null: none): under its table when the
    // table was placed.
    int finishItem(PDFReportItemBuilder* item);
    // The role filter in the `available` points at the bottom of the body.
    int addRoleFilter(uint64_t available);

    // Places `table` over the whole (emptied) body and starts its page:
    // the table's height becomes the body's. A header that does not fit
    // the empty body gives -205, never a reason for another page.
    int placeTable(PDFTable* table);
    // One row of `table`; when it does not fit, the next page is started,
    // the table placed again and the row offered shortened. -205 when it
    // does not fit an empty page either.
    int addTableRow(PDFTable* table, const char* const* cells, uint64_t count);

    // Lays a header out with `stripe` under the title; 0 and *pane (the
    // caller's), or -205 when it needs more than `requiredHeight` (0: any).
    int layoutHeader(PDFImage* stripe, uint64_t requiredHeight, PDFContentPane** pane);

    PDFReport* getDocument() const { return m_pDocument; }
    PDFFixedPaneLayout* getBodyLayout() const { return m_pBodyLayout; }
    PDFFixedPaneLayout* getPageLayout() const { return m_pPageLayout; }
    PDFContentPane* getFirstPageHeader() const { return m_pFirstHeader; }
    PDFContentPane* getAlternateHeader() const { return m_pAlternateHeader; }
    PDFContentPane* getCurrentFooter() const { return m_pCurrentFooter; }
    PDFFixedSizePane* getRoleFilterPane() const { return m_pRoleFilterPane; }
    uint64_t getGap() const { return m_nGap; }
    const std::string& getRoleFilterText() const { return m_sRoleFilter; }
    void setSubtitle(const char* subtitle) { m_sSubtitle = subtitle ? subtitle : ""; }

protected:
    // A footer pane of the page's width less the margins; with the filter
    // note when `withNote`.
    int buildFooterPane(bool withNote, PDFContentPane** pane);
    // The text of a language key in the document user's language.
    std::string localized(const char* key);
    // The settings-defaults path of a data file.
    static std::string dataFile(const char* name);
    // Writes the role-filter lines, continuing on new pages.
    int writeRoleFilterLines(const std::vector<std::string>& lines, double labelWidth, double lineStep,
                             bool placedBelowItem);

    PDFReport* m_pDocument = nullptr;  // owned
    PDFImage* m_pLogo = nullptr;       // the document's
    PDFImage* m_pFooterImage = nullptr;
    int m_nOrientation;
    bool m_bFirstPage = true;
    PDFContentPane* m_pFirstHeader = nullptr;      // owned
    PDFContentPane* m_pAlternateHeader = nullptr;  // owned
    std::string m_sRoleFilter;
    PDFContentPane* m_pNoteFooter = nullptr;   // owned
    PDFContentPane* m_pPlainFooter = nullptr;  // owned
    PDFContentPane* m_pCurrentFooter = nullptr;
    PDFFixedSizePane* m_pRoleFilterPane = nullptr;  // owned
    PDFFixedPaneLayout* m_pPageLayout = nullptr;    // owned
    PDFFixedPaneLayout* m_pBodyLayout = nullptr;    // owned
    uint64_t m_nGap = kPdfBuilderGap;
    std::string m_sSubtitle;
};
