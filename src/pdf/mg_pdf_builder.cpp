// The page frame: the document, header and footer placement, the body
// layout, page breaks and table pages.
#include "pdf/mg_pdf_builder.h"

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_json.h"
#include "core/mg_language.h"
#include "core/mg_root_paths.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_fixed_size_pane.h"
#include "pdf/mg_pdf_image.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_report_item.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_table.h"
#include "settings/mg_cfg_node.h"

namespace {
// The value of a user's setting, reached by exact child names: a user,
// role or database name holding "." never addresses another node. Empty
// when it is missing.
std::string UserSetting(std::initializer_list<std::string_view> names) {
    CfgNode* root = CfgTree::sm_settingsTree;
    std::string value;
    if (!root) return value;
    // The lock covers both the search and the reading of the value, so the node cannot change
    // between the two.
    ScopedTreeLock lock(root);
    if (CfgNode* node = root->FindChildPath(names)) node->GetNodeValue(value);
    return value;
}

// Colours of the footer.
constexpr double kGeneratedByColour[] = {0, 0.188, 0.4};
constexpr double kFilterNoteColour[] = {0.2, 0.2, 0.2};
constexpr double kLeftBandColour[] = {0.502, 0.58, 0.675};
constexpr double kRightBandColour[] = {0, 0.188, 0.4};
}  // namespace

int FontTypeForLanguage(const std::string& language) {
    if (language == "zh-tw") return 3;
    if (language == "zh" || language == "zh-cn") return 2;
    if (language == "ja") return 1;
    return 0;
}

std::string PDFBuilder::dataFile(const char* name) {
    const char* root = RootPathTable[RPT_SETTINGS_DEFAULT];
    // With no root path set, the bare name is returned.
    return std::string(root ? root : "") + name;
}

std::string PDFBuilder::localized(const char* key) {
    const std::string user = m_pDocument ? m_pDocument->getUserName() : std::string();
    // The returned text is freed here after being copied; when the lookup gives null, the key
    // itself is printed.
    char* text = GetLocalizedStringForUser(key, user.c_str());
    std::string value = text ? text : key;
    free(text);
    return value;
}

// Sets the builder up in stages and stops at the first one missing, leaving the later pointers
// null. A failed layout allocation ends the same way as a missing logo, since the later steps test
// only m_pPageLayout.
PDFBuilder::PDFBuilder(const char* fileName, const char* userName, int orientation) : m_nOrientation(orientation) {
    const std::string user = userName ? userName : "";
    const int fontType = FontTypeForLanguage(UserSetting({"user_info", user, "preferences", "language"}));
    const std::string font = dataFile(kPdfDefaultFontFile);
    m_pDocument = PDFReport::create(fileName, user.c_str(), font.c_str(), fontType);
    if (!m_pDocument) return;
    const bool landscape = orientation == kPdfLandscape;
    // The two constants swap roles for portrait: 612 wide and 792 high.
    m_pDocument->setPageWidth(landscape ? kPdfLandscapeWidth : kPdfLandscapeHeight);
    m_pDocument->setPageHeight(landscape ? kPdfLandscapeHeight : kPdfLandscapeWidth);
    m_pDocument->getImage(dataFile(kPdfLogoFile).c_str(), &m_pLogo);
    if (!m_pLogo) return;
    m_pPageLayout = new (std::nothrow) PDFFixedPaneLayout(m_pDocument->getPageWidth(), m_pDocument->getPageHeight());
    if (m_pPageLayout) m_pDocument->setContentPane(m_pPageLayout);
}

// The current footer is not deleted, as it points to one of the two footers deleted here; the
// images stay with the document they were obtained from. The document goes last because the panes
// were built on it.
PDFBuilder::~PDFBuilder() {
    delete m_pFirstHeader;
    delete m_pAlternateHeader;
    delete m_pNoteFooter;
    delete m_pPlainFooter;
    delete m_pRoleFilterPane;
    delete m_pPageLayout;
    delete m_pBodyLayout;
    SafeDelete(m_pDocument);
}

int PDFBuilder::setRoleStrings(const char* role, const char* database) {
    if (!m_pDocument) return PDF_OK;
    // Role "sales" on database "web" is stored under the single name "sales__web". This has to run
    // before buildFooter, which chooses the footer by whether the text is empty.
    const std::string key = std::string(role ? role : "") + "__" + (database ? database : "");
    const std::string text = UserSetting({"user_info", m_pDocument->getUserName(), "preferences", "roleStrings", key});
    m_sRoleFilter = StripBackslashEscapes(text.c_str());
    return PDF_OK;
}

// ------------------------------------------------------------ header and footer

int PDFBuilder::buildHeader() {
    if (!m_pPageLayout) return PDF_NO_PANE;
    const bool landscape = m_nOrientation == kPdfLandscape;
    const char* names[] = {landscape ? "pdf/header1-landscape.jpg" : "pdf/header1-portrait.jpg",
                           landscape ? "pdf/header2-landscape.jpg" : "pdf/header2-portrait.jpg"};
    // Both pictures are loaded before any header is laid out, so a file that cannot be opened
    // leaves the page layout unchanged.
    PDFImage* stripes[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        const std::string path = dataFile(names[i]);
        int result = m_pDocument->getImage(path.c_str(), &stripes[i]);
        if (result != PDF_OK) {
            JOURNAL_AT("PDFBuilder::buildHeader", JL_ALW, JS_ERRO, JC_PDF, "Error %d opening header file %s", result,
                       path.c_str());
            return result;
        }
    }
    int result = layoutHeader(stripes[0], 0, &m_pFirstHeader);
    if (result != PDF_OK) return result;
    const uint64_t margin = m_pDocument->getMargin();
    const uint64_t height = m_pFirstHeader->getHeight();
    // Positions count upward from the page's lower edge: on a page 612 high with a margin of 36, a
    // header 80 high is placed at y = 496.
    result = m_pPageLayout->addPane(m_pFirstHeader, margin, m_pDocument->getPageHeight() - height - margin,
                                    m_pFirstHeader->getWidth(), height);
    if (result != PDF_OK) return result;
    // The alternate header must match the first one's height, because the body layout is measured
    // once from the first header and stays as it is after the exchange. It is only built here;
    // addPage places it.
    return layoutHeader(stripes[1], height, &m_pAlternateHeader);
}

int PDFBuilder::buildFooter() {
    if (!m_pPageLayout) return PDF_NO_PANE;
    const std::string path =
        dataFile(m_nOrientation == kPdfLandscape ? "pdf/footer-landscape.jpg" : "pdf/footer-portrait.jpg");
    int result = m_pDocument->getImage(path.c_str(), &m_pFooterImage);
    if (result != PDF_OK) {
        JOURNAL_AT("PDFBuilder::buildFooter", JL_ALW, JS_ERRO, JC_PDF, "Error %d opening footer file %s", result,
                   path.c_str());
        return result;
    }
    // The plain footer is built in either case, but just one footer enters the layout: the one
    // with the note when there is a role filter. buildBodyLayout later finds it through
    // m_pCurrentFooter.
    result = buildFooterPane(false, &m_pPlainFooter);
    if (result != PDF_OK) return result;
    m_pCurrentFooter = m_pPlainFooter;
    if (!m_sRoleFilter.empty()) {
        result = buildFooterPane(true, &m_pNoteFooter);
        if (result != PDF_OK) return result;
        m_pCurrentFooter = m_pNoteFooter;
    }
    const uint64_t margin = m_pDocument->getMargin();
    return m_pPageLayout->addPane(m_pCurrentFooter, margin, margin, m_pCurrentFooter->getWidth(),
                                  m_pCurrentFooter->getHeight());
}

int PDFBuilder::buildFooterPane(bool withNote, PDFContentPane** out) {
    const uint64_t paneWidth = m_pDocument->getPageWidth() - 2 * m_pDocument->getMargin();
    auto* pane = new (std::nothrow) PDFContentPane(m_pDocument, paneWidth);
    if (!pane) return PDF_NO_MEMORY;
    // The constructor cannot return an error, so its success is asked for separately.
    if (!pane->isValid()) {
        delete pane;
        return PDF_NO_MEMORY;
    }
    const double W = static_cast<double>(paneWidth);
    double w = static_cast<double>(m_pFooterImage->m_nDisplayWidth);
    double h = static_cast<double>(m_pFooterImage->m_nDisplayHeight);
    // In a pane 720 wide, a picture 700 wide (ratio 1.03) is stretched to 720 and one of 800 is
    // shrunk to it, while one of 600 (ratio 1.2) keeps its size. The height follows in proportion
    // and must be computed before w is overwritten.
    if (w > W || (w < W && W / w < kPdfStretchRatio)) {
        h = h * W / w;
        w = W;
    }
    const double lh10 = pane->getLineHeight(kPdfFooterLabelSize);
    const double lh8 = pane->getLineHeight(kPdfFooterTextSize);
    // From the top: 4 points, the label line, 2 points, a small line, 2 points and the picture.
    // The sum is rounded up to whole points, so 68.7 gives a pane of 69.
    const uint64_t height = static_cast<uint64_t>(std::ceil(lh10 + 2 + lh8 + 2 + 4 + h));
    pane->setHeight(height);
    const double H = static_cast<double>(height);
    double side = 0;
    // From here each step runs only while the ones before it succeeded, so `result` keeps the
    // first error until the check at the end, which deletes the pane.
    int result = pane->pushState();
    // A picture left narrower than the pane gets a coloured band on either side: 600 in 720 leaves
    // two bands of 60. A picture at full width skips this and `side` stays 0.
    if (result == PDF_OK && w < W) {
        // Rounded down just as the conversion to whole points does for the picture's position
        // below, so bands and picture share a lower edge.
        const double y = std::floor(H - h);
        side = (W - w) * 0.5;
        result = pane->setFillColor(kLeftBandColour[0], kLeftBandColour[1], kLeftBandColour[2]);
        if (result == PDF_OK) result = pane->setFillStrokeOp(FS_FILL, nullptr);
        if (result == PDF_OK) result = pane->insertRectangle(0, y, side, h);
        if (result == PDF_OK) result = pane->setFillColor(kRightBandColour[0], kRightBandColour[1], kRightBandColour[2]);
        if (result == PDF_OK) result = pane->insertRectangle(W - side, y, side, h);
    }
    if (result == PDF_OK)
        result = pane->addImage(m_pFooterImage, static_cast<uint64_t>(side), static_cast<uint64_t>(H - h),
                                static_cast<uint64_t>(w), static_cast<uint64_t>(h), true);
    if (result == PDF_OK) result = pane->setCursor(H - 4 - lh10);
    if (result == PDF_OK) result = pane->insertText(localized(kPdfFooterLabelKey).c_str(), kPdfFooterLabelSize, 0, 0, 0);
    if (result == PDF_OK)
        result = pane->setFillColor(kGeneratedByColour[0], kGeneratedByColour[1], kGeneratedByColour[2]);
    if (result == PDF_OK) result = pane->moveCursorDown(lh10 + 2);
    if (result == PDF_OK) result = pane->insertText(localized(kPdfGeneratedByKey).c_str(), kPdfFooterTextSize, 0, 0, 0);
    if (result == PDF_OK && withNote) {
        result = pane->setFillColor(kFilterNoteColour[0], kFilterNoteColour[1], kFilterNoteColour[2]);
        // Set from the pane's top rather than moved from the current position, so the note's line
        // does not depend on where the generated-by text left the cursor.
        if (result == PDF_OK) result = pane->setCursor(H - 4 - lh8 - lh10 - 2);
        if (result == PDF_OK)
            result = pane->insertText(localized(kPdfFilterNoteKey).c_str(), kPdfFooterTextSize, 0, paneWidth, 2);
    }
    pane->setReplaceTokens(true);
    if (result == PDF_OK) result = pane->popState();
    if (result != PDF_OK) {
        delete pane;
        return result;
    }
    *out = pane;
    return PDF_OK;
}

// ------------------------------------------------------------ body and pages

int PDFBuilder::buildBodyLayout() {
    if (!m_pPageLayout) return PDF_NO_PANE;
    // The body is measured from the placed header and footer, so buildHeader and buildFooter must
    // have succeeded before.
    PDFPaneAndLayoutCoords* header = m_pPageLayout->findPane(m_pFirstHeader);
    PDFPaneAndLayoutCoords* footer = m_pPageLayout->findPane(m_pCurrentFooter);
    if (!header || !footer) return PDF_NO_PANE;
    const uint64_t margin = m_pDocument->getMargin();
    const uint64_t bottom = footer->y + footer->height + m_nGap;
    // Keeps the unsigned subtraction for the height from wrapping below zero; equality passes and
    // gives a body of height 0.
    if (header->y < bottom + 2 * m_nGap) return PDF_OUT_OF_BOUNDS;
    const uint64_t width = m_pDocument->getPageWidth() - 2 * margin;
    // One gap lies below the body and two above. With the footer at 36, 70 high, and the header at
    // 496, the body starts at 111 and is 375 high, ending 10 points below the header.
    const uint64_t height = header->y - (footer->y + footer->height + 3 * m_nGap);
    m_pBodyLayout = new (std::nothrow) PDFFixedPaneLayout(width, height);
    if (!m_pBodyLayout) return PDF_NO_MEMORY;
    return m_pPageLayout->addPane(m_pBodyLayout, margin, bottom, width, height);
}

int PDFBuilder::addPage() {
    if (!m_pPageLayout) return PDF_NO_PANE;
    // The page must be emitted before the headers are exchanged, or the first page would carry the
    // alternate header. Once the exchange is done, later calls end at the check after this one.
    int result = m_pDocument->addPage();
    if (result != PDF_OK || !m_bFirstPage) return result;
    result = m_pPageLayout->removePane(m_pFirstHeader);
    if (result != PDF_OK) {
        JOURNAL_AT("PDFBuilder::addPage", JL_ALW, JS_ERRO, JC_PDF, "Error %d removing first page header from layout.",
                   result);
        return result;
    }
    const uint64_t margin = m_pDocument->getMargin();
    const uint64_t height = m_pAlternateHeader->getHeight();
    result = m_pPageLayout->addPane(m_pAlternateHeader, margin, m_pDocument->getPageHeight() - margin - height,
                                    m_pAlternateHeader->getWidth(), height);
    if (result != PDF_OK) {
        JOURNAL_AT("PDFBuilder::addPage", JL_ALW, JS_ERRO, JC_PDF, "Error %d adding alt header to layout.", result);
        return result;
    }
    // Cleared only after both layout changes succeeded.
    m_bFirstPage = false;
    return PDF_OK;
}

int PDFBuilder::finishTable(PDFTable* table) {
    if (!m_pBodyLayout) return PDF_NO_PANE;
    const uint64_t bodyHeight = m_pBodyLayout->getHeight();
    // The free room is what lies below the table's used part: a table at y = 0, 375 high with 300
    // used, leaves 75 points for the role filter. A null table, or one not placed in the body,
    // leaves the whole body height.
    if (PDFPaneAndLayoutCoords* record = table ? m_pBodyLayout->findPane(table) : nullptr) {
        const uint64_t used = table->getUsedHeight();
        const uint64_t top = record->y + record->height;
        // Held at 0 when the table used more than lies below its top edge, since the unsigned
        // difference would wrap.
        const uint64_t bottom = top > used ? top - used : 0;
        // More than the body's height can remain only when the table's top edge lies above the
        // body; the filter then starts on a new, emptied page.
        if (bottom <= bodyHeight) return addRoleFilter(bottom);
        int result = addPage();
        if (result == PDF_OK) result = m_pBodyLayout->removeAllPanes();
        if (result != PDF_OK) return result;
    }
    return addRoleFilter(bodyHeight);
}

int PDFBuilder::finishItem(PDFReportItemBuilder* item) { return finishTable(item ? item->table() : nullptr); }

int PDFBuilder::placeTable(PDFTable* table) {
    if (!m_pBodyLayout) return PDF_NO_PANE;
    const uint64_t height = m_pBodyLayout->getHeight();
    // The table gets the full body height before flushRows, whose PDF_NO_ROOM is judged against an
    // otherwise empty page.
    table->setHeight(height);
    int result = m_pBodyLayout->addPane(table, 0, 0, table->getWidth(), height);
    if (result == PDF_OK) result = table->flushRows();
    if (result == PDF_NO_ROOM) {
        // The body is empty: a header taller than it never fits any page.
        JOURNAL_AT("PDFBuilder::placeTable", JL_ALW, JS_ERRO, JC_PDF,
                   "The table header needs more than the page body's %" PRIu64 " points.", height);
        // The code differs from PDF_NO_ROOM on purpose of meaning: a caller that answers "no room"
        // with a page break would otherwise repeat it without end.
        return PDF_OUT_OF_BOUNDS;
    }
    return result;
}

int PDFBuilder::addTableRow(PDFTable* table, const char* const* cells, uint64_t count) {
    int result = table->renderRows(cells, count);
    // Success and real errors go straight back; only a lack of room leads to a page break. The
    // body layout must exist by then, as it is used below without a check.
    if (result != PDF_NO_ROOM) return result;
    // The order matters: addPage emits the page while the filled table is still in the body. Only
    // then is the table taken out, its content cleared and the same object placed again for the
    // next page.
    result = addPage();
    if (result == PDF_OK) result = m_pBodyLayout->removeAllPanes();
    if (result == PDF_OK) result = table->clearContent();
    if (result == PDF_OK) result = placeTable(table);
    if (result != PDF_OK) return result;
    // Shortening is allowed for this single attempt on the fresh page and switched off whatever
    // the outcome, so later rows again move to a new page in full before being cut.
    table->setShortenToFit(true);
    result = table->renderRows(cells, count);
    table->setShortenToFit(false);
    return result;
}
