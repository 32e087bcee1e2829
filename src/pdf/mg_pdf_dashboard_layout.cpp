// Building a dashboard export's file: the archive entry, the page frame and
// the column layout of its items (mg_pdf_dashboard.h).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_language.h"
#include "core/mg_xplat.h"
#include "pdf/mg_pdf_builder.h"
#include "pdf/mg_pdf_content_pane.h"
#include "pdf/mg_pdf_dashboard.h"
#include "pdf/mg_pdf_layout.h"
#include "pdf/mg_pdf_report.h"
#include "pdf/mg_pdf_result.h"
#include "reports/mg_archive.h"
#include "reports/mg_output.h"

namespace {

// Font size of the single line of text on an export without items.
constexpr uint64_t kNoReportsTextSize = 12;
// The format code the archive entry is saved with in buildPdf.
constexpr int kPdfFormat = 3;

// Text of a language key in the user's language. The lookup hands back a C string that has to be
// freed here; when it returns null, the key itself serves as the text, so a missing translation
// still prints something.
std::string UserText(const char* key, const std::string& user) {
    char* text = GetLocalizedStringForUser(key, user.c_str());
    std::string value = text ? text : key;
    free(text);
    return value;
}

}  // namespace

// Shortens the name, not the suffix, so the extension survives. The limit counts bytes: with limit
// 10 and ".pdf", "dashboard" keeps 6 bytes and becomes "dashbo.pdf". If byte 6 is the second byte
// of a two-byte character, keep drops to 5 and the whole character goes. A suffix that fills the
// limit by itself is returned without any of the name.
std::string FitFileName(const std::string& name, const std::string& suffix, size_t limit) {
    if (suffix.size() >= limit) return suffix;
    size_t keep = std::min(name.size(), limit - suffix.size());
    // Never cut inside a character: back up over continuation bytes.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + suffix;
}

// Left edge of a column: the widths before it plus one gap for each. With widths 200 and 400,
// column 0 starts at 0 and column 1 at 200 plus the gap.
uint64_t DashboardColumnX(const std::vector<uint64_t>& widths, int column) {
    uint64_t x = 0;
    for (int i = 0; i < column && size_t(i) < widths.size(); ++i) x += widths[size_t(i)] + kDashboardColumnGap;
    return x;
}

// ------------------------------------------------------------ the file

int PDFDashboardManagerImpl::buildPdf() {
    std::unique_ptr<cArchive> archive(new (std::nothrow) cArchive());
    if (!archive) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct cArchive.");
        return PDF_NO_MEMORY;
    }
    std::string owner = user;
    if (owner.empty()) {
        owner = "Empty";
        JOURNAL(JL_ALW, JS_WARN, JC_PDF, "User handle for report was not set.");
    }
    // Without its directory the file would have no place of its own.
    if (!archive->SetupArchive(owner.c_str(), database.c_str(), true)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to set up the archive for dashboard export %s.", id.c_str());
        return PDF_FILE_ERROR;
    }
    // Until here fileLabel may hold a language key; from here on it holds the translated text,
    // which goes into the file name and becomes the archive's reportLabel.
    fileLabel = UserText(fileLabel.empty() ? kDashboardFileLabelKey : fileLabel.c_str(), owner);
    std::string name = fileLabel + "_" + archive->fileLabel;
    // The sanitizer edits a C string in place, hence the writable, null-terminated copy. Cutting
    // to length comes after it, so ".pdf" is added to the final characters. If sanitizing fails, a
    // fixed name is used.
    std::vector<char> safe(name.begin(), name.end());
    safe.push_back('\0');
    name = MgxFile_SanitizeName(safe.data()) ? std::string(safe.data()) : std::string(kArchiveErrorFileName);
    name = FitFileName(name, ".pdf", kDashboardFileNameMax);
    archive->fileLabel = name;
    // directoryPath now names the file itself, and path keeps the same value for the builder, the
    // size check and the removal on failure.
    archive->directoryPath += "/" + name;
    path = archive->directoryPath;
    archive->reportLabel = fileLabel;

    int result = PDF_OK;
    {
        // The builder lives only inside this block, so it is already destroyed when the file is
        // checked below.
        std::unique_ptr<PDFBuilder> builder(new (std::nothrow) PDFBuilder(path.c_str(), owner.c_str(), kPdfLandscape));
        if (!builder || !builder->getDocument()) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct PDFBuilder.");
            result = PDF_NO_MEMORY;
        } else {
            PDFReport* document = builder->getDocument();
            document->setUserLabel(GetUserLabel(owner.c_str()).c_str());
            document->setTitle(UserText(title.c_str(), owner).c_str());
            builder->setSubtitle(subtitle.c_str());
            builder->setRoleStrings(role.c_str(), database.c_str());
            // Each step runs only if the one before succeeded. The body layout has to exist before
            // either page filler, since both start from getBodyLayout.
            result = builder->buildHeader();
            if (result == PDF_OK) result = builder->buildFooter();
            if (result == PDF_OK) result = builder->buildBodyLayout();
            if (result == PDF_OK) result = pending.empty() ? buildPdfEmpty(builder.get()) : buildPdfColumns(builder.get());
        }
        // The items' panes live in the document: they go first.
        for (std::list<PDFDashboardItem*>* items : {&pending, &placed})
            for (PDFDashboardItem* item : *items) item->dropLayout();
    }
    // A build that reported success still counts as failed unless it left a regular, non-empty
    // file.
    struct stat st {};
    if (result == PDF_OK && (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0))
        result = PDF_FILE_ERROR;
    if (archive->file) {
        // The archive's own handle is closed on success and failure alike, and cleared so that
        // nothing closes it twice.
        fclose(archive->file);
        archive->file = nullptr;
    }
    if (result != PDF_OK) {
        // A partial file is no export: it goes, and no entry names it.
        JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Dashboard export %s failed with error %d.", id.c_str(), result);
        // ENOENT is no error here: the build can fail before the file was ever created.
        if (remove(path.c_str()) != 0 && errno != ENOENT)
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to delete the partial export file %s", path.c_str());
        return result;
    }
    // Without a role or database the export still succeeds and keeps its file, but no archive
    // entry is saved for it.
    if (role.empty() || database.empty()) {
        JOURNAL(JL_ALW, JS_WARN, JC_PDF, "Role or database for report was not set.");
    } else if (!archive->SaveArchiveEntry(role.c_str(), database.c_str(), kPdfFormat)) {
        remove(path.c_str());
        return PDF_FILE_ERROR;
    }
    builtGuid = archive->entryName;
    archive->CloseArchive();
    return PDF_OK;
}

// ------------------------------------------------------------ the layout

void PDFDashboardManagerImpl::computeColumnWidths(PDFBuilder* builder, std::vector<uint64_t>* widths) {
    // Shares the body width, less the gaps between columns, in proportion to columnWidths. With
    // 600 points available and relative widths 1 and 2, the columns get 200 and 400. Fractions are
    // cut off, so the columns never add up to more than what is available. A body narrower than
    // its gaps gives zero widths instead of an unsigned wraparound.
    const uint64_t body = builder->getBodyLayout()->getWidth();
    const uint64_t gaps = kDashboardColumnGap * uint64_t(columnCount - 1);
    const double available = body > gaps ? double(body - gaps) : 0;
    double sum = 0;
    for (int i = 0; i < columnCount; ++i) sum += double(columnWidths[size_t(i)]);
    widths->assign(size_t(columnCount), 0);
    for (int i = 0; i < columnCount; ++i) {
        // Widths that add up to nothing share the page equally.
        const double relative = sum > 0 ? double(columnWidths[size_t(i)]) : 1;
        (*widths)[size_t(i)] = uint64_t(relative * (available / (sum > 0 ? sum : double(columnCount))));
    }
}

// Fills the columns from left to right, then starts a new page and goes round again until pending
// is empty. Needs at least one column, because columns[0] is read unconditionally. The column
// panes belong to this function, so the document is finalized here, before they are freed on
// return.
int PDFDashboardManagerImpl::buildPdfColumns(PDFBuilder* builder) {
    PDFFixedPaneLayout* body = builder->getBodyLayout();
    std::vector<uint64_t> widths;
    computeColumnWidths(builder, &widths);
    std::vector<std::unique_ptr<PDFFixedPaneLayout>> columns;
    for (int i = 0; i < columnCount; ++i) {
        columns.emplace_back(new (std::nothrow) PDFFixedPaneLayout(widths[size_t(i)], body->getHeight()));
        if (!columns.back()) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Unable to construct PDFFixedPaneLayout object for column pane.");
            return PDF_NO_MEMORY;
        }
        const int result =
            body->addPane(columns.back().get(), DashboardColumnX(widths, i), 0, widths[size_t(i)], body->getHeight());
        if (result != PDF_OK) return result;
    }
    // A pane of a column the dashboard no longer has goes to the nearest.
    for (PDFDashboardItem* item : pending) item->columnIndex = std::clamp(item->columnIndex, 0, columnCount - 1);

    const uint64_t bodyHeight = body->getHeight();
    int column = 0;
    uint64_t remaining = columns[0]->getHeight();
    // The smallest space left under any column of the current page; the role filter goes below
    // that point after the last item.
    uint64_t lowest = bodyHeight;
    bool progress = false;  // something placed or settled on this page
    int result = PDF_OK;
    while (!pending.empty()) {
        // Picks the item with the lowest positionIndex in this column. The comparison is strict,
        // so of two equal positions the one earlier in pending comes first.
        auto chosen = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it)
            if ((*it)->columnIndex == column && (chosen == pending.end() || (*it)->positionIndex < (*chosen)->positionIndex))
                chosen = it;
        bool nextColumn = chosen == pending.end();
        if (!nextColumn) {
            if (isCancelled()) {
                JOURNAL(JL_NOR, JS_INFO, JC_PDF, "PDF generation cancelled.");
                return kDashboardQueueFailed;
            }
            bool full = false;
            const uint64_t before = remaining;
            result = (*chosen)->placeInColumn(builder, columns[size_t(column)].get(), &remaining, &full);
            if (result != PDF_OK) return result;
            // An item can be placed in part and still report full; the space it took counts as
            // progress.
            if (remaining < before) progress = true;
            // An item that is not full is finished and moves to placed. A full one stays in
            // pending with its own record of what was placed, and is chosen again for the same
            // column on the next page.
            if (!full) {
                placed.push_back(*chosen);
                pending.erase(chosen);
                progress = true;
                // Subtracting the gap from a smaller remainder would wrap the unsigned value, so
                // such a column is closed instead.
                if (remaining <= kDashboardColumnGap)
                    full = true;
                else
                    remaining -= kDashboardColumnGap;
            }
            lowest = std::min(lowest, remaining);
            nextColumn = full;
        }
        if (!nextColumn) continue;
        if (++column < columnCount) {
            remaining = columns[size_t(column)]->getHeight();
            continue;
        }
        // The last item may have filled the last column exactly; leaving here avoids an empty page
        // at the end.
        if (pending.empty()) break;
        // A whole page that took nothing would be followed by more of the
        // same: the export stops instead of filling the disk.
        if (!progress) {
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Dashboard export %s: %u panes fit no page.", id.c_str(),
                    unsigned(pending.size()));
            return PDF_OUT_OF_BOUNDS;
        }
        // The columns are emptied only after addPage, because the finished page is written from
        // the panes they still hold.
        result = builder->addPage();
        for (auto& pane : columns)
            if (result == PDF_OK) result = pane->removeAllPanes();
        if (result != PDF_OK) return result;
        column = 0;
        remaining = columns[0]->getHeight();
        lowest = bodyHeight;
        progress = false;
    }
    result = builder->addRoleFilter(lowest);
    if (result == PDF_OK) result = builder->getDocument()->finalize();
    return result;
}

// The page of an export without items: one line of text in a pane two lines high, at the top of
// the body.
int PDFDashboardManagerImpl::buildPdfEmpty(PDFBuilder* builder) {
    const std::string text = UserText(kPdfNoReportsKey, user);
    PDFFixedPaneLayout* body = builder->getBodyLayout();
    std::unique_ptr<PDFContentPane> pane(new (std::nothrow) PDFContentPane(builder->getDocument(), body->getWidth()));
    if (!pane || !pane->isValid()) return PDF_NO_MEMORY;
    const double h = 2 * pane->getLineHeight(kNoReportsTextSize);
    int result = pane->setHeight(uint64_t(h));
    if (result == PDF_OK) {
        result = pane->setCursor(h);
        if (result != PDF_OK)
            JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error %d moving to y coord %u. Pane height: %u.", result, unsigned(h),
                    unsigned(pane->getHeight()));
    }
    if (result == PDF_OK) {
        result = pane->insertText(text.c_str(), kNoReportsTextSize, 0, pane->getWidth(), 1);
        if (result != PDF_OK) JOURNAL(JL_ALW, JS_ERRO, JC_PDF, "Error writing text to noReportPane. Text: %s", text.c_str());
    }
    const uint64_t height = pane->getHeight();
    // Guards the unsigned subtraction in the next two calls. The pane's y is counted from the
    // bottom of the body, so body height less pane height puts it at the top.
    if (result == PDF_OK && body->getHeight() < height) result = PDF_OUT_OF_BOUNDS;
    if (result == PDF_OK) result = body->addPane(pane.get(), 0, body->getHeight() - height, pane->getWidth(), height);
    if (result == PDF_OK) result = builder->addRoleFilter(body->getHeight() - height);
    if (result == PDF_OK) result = builder->getDocument()->finalize();
    return result;
}
