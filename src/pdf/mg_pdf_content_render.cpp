// Content pane: rendering into the page, the page tokens, and handing the
// pane's resources to the page.
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "core/mg_journal.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_font.h"
#include "pdf/mg_pdf_page.h"
#include "pdf/mg_pdf_report_impl.h"
#include "pdf/mg_pdf_result.h"
#include "pdf/mg_pdf_stream.h"

namespace {

// The room "%d/%b/%Y" gets for the date token.
constexpr size_t kDateTokenBytes = 256;

// The scale that maps `own` points onto `target`; 1 when either is 0.
double Scale(uint64_t target, uint64_t own) {
    // The division is done in doubles, so a pane 300 wide drawn 150 wide gives 0.5, where whole
    // numbers would give 0. A 0 on either side keeps the pane's own size and avoids a division by
    // zero.
    return target && own ? static_cast<double>(target) / static_cast<double>(own) : 1.0;
}

// The length of the token at `at` (the bytes up to `end`) or 0. A token
// cut off by the end of the content counts as that token.
size_t MatchToken(const char* at, const char* end, const char* token) {
    const size_t length = strlen(token);
    const size_t available = static_cast<size_t>(end - at);
    // Bounds the compare to the bytes that are left. For "${Date}", content ending in "${Da"
    // returns 4, and the caller then skips just those 4 bytes.
    const size_t compared = available < length ? available : length;
    return memcmp(at, token, compared) == 0 ? compared : 0;
}

// Stops at the first error and returns it; items added before it stay on the page.
template <typename Page, typename T>
int AddEach(const std::vector<T*>& list, Page* page, int (Page::*add)(T*)) {
    for (T* item : list) {
        int result = (page->*add)(item);
        if (result != PDF_OK) return result;
    }
    return PDF_OK;
}

}  // namespace

int PDFContentPane::render(OutputStream* target, uint64_t x, uint64_t y, uint64_t width, uint64_t height) {
    // q saves the graphics state and cm moves and scales, so the pane's content can use
    // coordinates that start at its own 0,0. The closing Q undoes both for whatever is drawn next.
    int result = target->write("q\n%0.3f 0 0 %0.3f %" PRIu64 " %" PRIu64 " cm\n", Scale(width, m_nWidth),
                               Scale(height, m_nHeight), x, y);
    if (result == PDF_OK) result = m_bReplaceTokens ? copyContentWithTokens(target) : target->writeStream(m_pContent);
    if (result == PDF_OK) result = target->write("Q\n");
    if (result != PDF_OK)
        JOURNAL_AT("PDFContentPane::render", JL_ALW, JS_ERRO, JC_PDF,
                   "PDFFixedPaneLayout::render: Error writing to output stream.");
    return result;
}

// `run` marks the first byte not yet written. "Page ${PageNum} of" goes out as "Page ", the
// number, then " of". The buffer itself is not changed, so a later render fills in the values
// afresh.
int PDFContentPane::copyContentWithTokens(OutputStream* target) {
    const char* content = m_pContent->getBuffer();
    const char* end = content + m_pContent->getLength();
    const char* run = content;
    for (const char* at = content; at < end;) {
        size_t matched = 0;
        const char* token = nullptr;
        // The test of `at + 1` keeps the read inside the buffer; a lone '$' as the last byte stays
        // plain text.
        if (at[0] == '$' && at + 1 < end && at[1] == '{') {
            for (const char* candidate : kPdfPageTokens) {
                matched = MatchToken(at, end, candidate);
                if (matched) {
                    token = candidate;
                    break;
                }
            }
        }
        if (!token) {
            ++at;
            continue;
        }
        int result = target->writeBytes(run, static_cast<uint64_t>(at - run));
        if (result == PDF_OK) result = writeTokenValue(target, token);
        if (result != PDF_OK) return result;
        // At least the two bytes "${" matched, so the loop moves on, and `matched` is never more
        // than the bytes left.
        at += matched;
        run = at;
    }
    return target->writeBytes(run, static_cast<uint64_t>(end - run));
}

// A listed token without a branch here writes nothing and so vanishes from the output.
int PDFContentPane::writeTokenValue(OutputStream* target, const char* token) {
    if (strcmp(token, "${PageNum}") == 0) return target->write("%" PRIu64, m_pReport->getPageCount());
    if (strcmp(token, "${Date}") == 0) {
        char date[kDateTokenBytes] = "";
        const time_t now = time(nullptr);
        // localtime_r fills this local struct, so threads do not share a static one. If it fails,
        // `date` stays empty.
        struct tm local;
        if (localtime_r(&now, &local)) strftime(date, sizeof date, "%d/%b/%Y", &local);
        return target->write("%s", date);
    }
    if (strcmp(token, "${ReportTitle}") == 0)
        return target->writeString(m_pReport->getTitle().c_str(), currentFontIsCjk(), 0);
    if (strcmp(token, "${UserLabel}") == 0)
        return target->writeString(m_pReport->getUserLabel().c_str(), currentFontIsCjk(), 0);
    return PDF_OK;
}

// Content streams refer to resources by name, and a PDF viewer looks those names up in the page's
// resources, so a page that shows the pane needs these four calls.
int PDFContentPane::addImagesToPage(PDFPage* page) { return AddEach(m_vImages, page, &PDFPage::addImage); }

int PDFContentPane::addGraphicsStatesToPage(PDFPage* page) {
    return AddEach(m_vGraphicsStates, page, &PDFPage::addExtGraphicsState);
}

int PDFContentPane::addShadingsToPage(PDFPage* page) { return AddEach(m_vShadings, page, &PDFPage::addShadingPattern); }

int PDFContentPane::addFontsToPage(PDFPage* page) { return AddEach(m_vFonts, page, &PDFPage::addFont); }
