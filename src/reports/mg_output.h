// The output writer of a report (cOutput): one per report slot, created by
// InitNewReport from the report's format and deleted when the slot is
// freed. The set-up calls Init and ReportSetup once the slot is filled; the
// output phases drive the row operations (ReportHead, then per leaf row
// RowSeparator (not before the first), RowHead, RowOut, RowTail; a group's
// summary row as a bare RowOut; RowHead + EmptyRowOut for an empty group of
// a one-level group report; ReportTail with the row count) or NoRecords
// alone; CompleteReportGeneration calls Finalize under the slot lock to
// deliver the result (mg_output_finalize.cpp).
//
// A writer belongs to one report and is used by that report's phases one at
// a time: it takes no lock of its own. Settings reads take the settings
// tree lock themselves.
//
// Results are ResultCodes: 0 success, 2 out of memory, 28 no delivery
// target, 30 not supported for this writer's target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "reports/mg_archive.h"
#include "reports/mg_output_row_cache.h"
#include "reports/mg_reports.h"

class CfgNode;
class JSONBuilder;
struct SocketBuffer;

// Bytes of a writer's scratch text and of the multi-level label texts.
constexpr size_t kOutputScratchSize = 12288;
constexpr size_t kOutputLabelSize = 512;
// Least room of a value formatter's output text.
constexpr size_t kOutputFormatRoom = 512;
// Seconds between a week's start and its last day.
constexpr int64_t kOutputWeekSpan = 518400;

// Result codes of the writer operations beyond those of core/mg_result.h.
constexpr int kOutputNoTarget = 28;
constexpr int kOutputNotSupported = 30;

// A value formatter: writes the text of `input` into `output` (at least
// kOutputFormatRoom bytes) and returns `output`. `context` is unused.
typedef char* (*OutputFormatFn)(char* output, const char* input, ReportData* report,
                                intptr_t context);

struct ColumnFormatter {
    uint8_t visible = 0;
    OutputFormatFn format = nullptr;       // the cell's value
    OutputFormatFn totalsLabel = nullptr;  // a cell written as a total's label
};

class cOutput {
public:
    virtual ~cOutput();
    cOutput(const cOutput&) = delete;
    cOutput& operator=(const cOutput&) = delete;

    // Binds the writer to its report: on screen (action 1) a JSON builder
    // over the report's result text, any other action an archive set up
    // below the user's directory (temporary unless the action is 4). Sets the
    // multi-level flag (types 2-5) and three-level flag (type 3) with their
    // label texts. 0, 1 archive failure, 2 out of memory. Not overridden.
    int Init(ReportData* report);
    // Reads the writer's options from the report definition; the base
    // answers 0 for an HTML report, else 1.
    virtual int ReportSetup(ReportData* report, CfgNode* definition);
    virtual int ReportHead(ReportData* report);
    virtual int RowHead();
    // `numeric` holds a byte per text, non-zero when the text is a number.
    // Leaf rows: leaf 1, nesting = leading key columns shared with the
    // previous leaf; group summary rows: leaf 0, nesting = the group level.
    virtual int RowOut(int count, const char* const* texts, const uint8_t* numeric,
                       int nesting, int leaf);
    virtual int EmptyRowOut(int count, const char* const* texts, const uint8_t* numeric);
    virtual int RowTail();
    virtual int RowSeparator();
    virtual int ReportTail(ReportData* report, uint32_t rowCount);
    virtual int NoRecords(ReportData* report);
    // Delivers the finished report by its action; the caller holds the slot
    // lock. 0 or 2. Clears the report's completion callback in every case.
    int Finalize(ReportData* report);

    // Builds one ColumnFormatter per report column (the column map of the
    // current query item). 0, or 1 out of memory (what was built stays and
    // the destructor frees it).
    int SetupColumnFormatters(ReportData* report);
    const ColumnFormatter* ColumnFormatterAt(int column) const {
        return column >= 0 && column < m_nFormatterCount ? m_ppFormatters[column] : nullptr;
    }

    // "(" start " - " end ")" in the user's short date pattern.
    std::string GetDateRange(ReportData* report);

    JSONBuilder* Builder() const { return m_pBuilder; }
    cArchive* Archive() const { return m_pArchive; }
    // Set by a file writer whose file could not be made whole: Finalize then
    // reports the delivery as failed instead of sending or keeping it.
    bool FileFailed() const { return m_bFileFailed; }

protected:
    cOutput() = default;

    SocketBuffer* m_pResult = nullptr;     // on screen only; the report's
    JSONBuilder* m_pBuilder = nullptr;     // owned; on screen only
    cArchive* m_pArchive = nullptr;        // owned; every other action
    ColumnFormatter** m_ppFormatters = nullptr;  // count + 1 entries, last null
    char* m_pszFirstLabel = nullptr;       // kOutputLabelSize bytes, owned
    char* m_pszSecondLabel = nullptr;
    bool m_bFileFailed = false;
    uint8_t m_bMultiLevel = 0;
    uint8_t m_bThreeLevel = 0;
    uint32_t m_nReportType = 0;
    int32_t m_nFormatterCount = 0;
    char m_szScratch[kOutputScratchSize] = "";
    ReportData* m_pReport = nullptr;

private:
    void FreeFormatters();
};

// The browser's JSON document (format 1); mg_output_html.cpp.
class cHTMLoutput : public cOutput {
public:
    int ReportHead(ReportData* report) override;
    int RowHead() override;
    int RowOut(int count, const char* const* texts, const uint8_t* numeric, int nesting,
               int leaf) override;
    int EmptyRowOut(int count, const char* const* texts, const uint8_t* numeric) override;
    int RowTail() override;
    int RowSeparator() override;
    int ReportTail(ReportData* report, uint32_t rowCount) override;
    int NoRecords(ReportData* report) override;

private:
    // 0 when rows can be written, else 30 (archive) or 28 (no builder).
    int RowTarget() const;
    void AppendTotals(ReportData* report);
};

// The CSV file (format 2); mg_output_csv.cpp. Cells are RFC 4180 quoted
// (quotes doubled), lines end in CR LF, the last line has no break. A text
// cell that a spreadsheet would take for a formula (it begins with "=", "+",
// "-", "@", a tab or a CR) gets a "'" inside its quotes; numbers the report
// formats (numeric flag set) and the lone "-" of an empty cell are written
// as they are. Without
// an archive (shown on screen) the rows return 28 and only RowSeparator's
// line breaks reach the result text.
class cCSVoutput : public cOutput {
public:
    int ReportSetup(ReportData* report, CfgNode* definition) override;
    int ReportHead(ReportData* report) override;
    int RowHead() override { return 0; }
    int RowOut(int count, const char* const* texts, const uint8_t* numeric, int nesting,
               int leaf) override;
    int EmptyRowOut(int count, const char* const* texts, const uint8_t* numeric) override;
    int RowTail() override { return 0; }
    int RowSeparator() override;
    int ReportTail(ReportData* report, uint32_t rowCount) override;
    int NoRecords(ReportData* report) override;

private:
    // Closes the file and records the archive entry; `failure` is the
    // journal text, followed by the report label, of a failed entry.
    void FinishFile(ReportData* report, const char* failure);
    // Writes one quoted cell into the archive's open file, after a ","
    // when `comma` is set; `number`: the report formatted the text from a
    // number, so it is not guarded against formulas.
    void Cell(const char* text, bool comma, bool number = false);
};

// The row cache writer (format 4): writes nothing anywhere; it keeps every
// row the phases hand it as copied texts and a copy of the report's grand
// totals, read back by the dashboard export once the report completed.
// mg_output_cache.cpp.
class cCacheOutput : public cOutput {
public:
    cCacheOutput() = default;
    ~cCacheOutput() override;

    int ReportSetup(ReportData* report, CfgNode*) override {
        return SetupColumnFormatters(report);
    }
    // The row's copy goes into the cache: 0, -201 out of memory, -1 a row
    // too large for a cached row record (journalled; nothing stored).
    int RowOut(int count, const char* const* texts, const uint8_t* numeric, int nesting,
               int leaf) override;
    // Copies the grand totals (none for a report without them); always 0.
    int ReportTail(ReportData* report, uint32_t rowCount) override;

    // Rewinds, then as GetNextRow. 0, or -1 without rows.
    int GetFirstRow(int* count, char*** texts, int* nesting, int* leaf);
    // The row at the cursor, then the cursor advances; -1 past the last row.
    // The texts stay valid until the writer is deleted.
    int GetNextRow(int* count, char*** texts, int* nesting, int* leaf);

    cOutputRowCache& rowCache() { return m_rowCache; }
    bool hasTotals() const { return m_bHasTotals; }
    const uint64_t* totals() const { return m_pTotals; }
    int32_t counterCount() const { return m_nCounterCount; }

private:
    cOutputRowCache m_rowCache;
    uint8_t m_bHasTotals = 0;
    uint64_t* m_pTotals = nullptr;  // malloc'ed
    int32_t m_nTotalsSize = 0;
    int32_t m_nCounterCount = 0;
};

// The writer of a report format (2 CSV, 3 PDF, 4 row cache, any other
// HTML/JSON), owned by the caller; null when memory runs out, and for PDF
// when no PDF writer is installed (mg_output_pdf.h).
cOutput* CreateReportOutput(uint32_t format);

// Value formatters (see OutputFormatFn).
char* FormatText(char* output, const char* input, ReportData* report, intptr_t context);
char* FormatGroupedNumber(char* output, const char* input, ReportData* report, intptr_t context);
char* FormatDuration(char* output, const char* input, ReportData* report, intptr_t context);
char* FormatByteSize(char* output, const char* input, ReportData* report, intptr_t context);
// The currency symbol of the database's "cost.currencyCode" (settings lock
// taken) followed by the input; the input alone without a code.
char* FormatCost(char* output, const char* input, ReportData* report, intptr_t context);
// Time columns: value and totals-label formatters by time unit (0 year ..
// 7 date and time); null for a unit without one.
OutputFormatFn TimeValueFormatter(int unit);
OutputFormatFn TimeTotalsFormatter(int unit);
// Decimal seconds `input` (64-bit) in the user's text of `patternKey`,
// broken down in the server's local time. Input not beginning with a digit
// is copied.
char* FormatDatePattern(char* output, const char* input, ReportData* report,
                        const char* patternKey);
// " where <label> is|are [not] v1 or|and v2 ..." for the field filters of
// a role's database entry (a detached copy, owned by the caller); empty
// without field filters.
std::string BuildFilterString(CfgNode* node, const char* user);
// The "username" of the user below "local_users", else "ldap_users", else
// empty; takes the settings lock.
std::string GetUserLabel(const char* user);
std::string UInt64ToString(uint64_t value);
// The report user's text of a language key (the key itself when there is
// none; a null report reads the server's language).
std::string ReportUserText(const ReportData* report, const char* key);

// ---------------------------------------------------------------- delivery

// The delivery of an e-mailed or archived report, handed to
// ActionCompleteCallBack, which frees it.
struct ReportDelivery {
    int32_t action = 0;
    char* filePath = nullptr;  // malloc'ed; null without an archive
    ReportCompletionFn callback = nullptr;
    void* context = nullptr;   // the settings node with to, cc, bcc, subject, body
};

// Reports the outcome (0 success, anything else failure) to the record's
// callback (1 delivered, 2 failed), deletes an e-mail attachment, frees the
// record. Called by Finalize and, once a send attempt ends, by the e-mail
// sender.
void ActionCompleteCallBack(ReportDelivery* delivery, int status);

// The e-mail queue: queues `message` with the attachment and, once the send
// attempt ended, calls done(context, result) (result 0 sent). Returns 0 when
// queued; any other value means nothing was queued and done is not called.
typedef void (*EmailDoneFn)(void* context, int status);
typedef int (*EmailSendFn)(const char* to, const char* cc, const char* bcc,
                           const char* message, bool sendNow, const char* attachmentPath,
                           const char* attachmentName, EmailDoneFn done, void* context);
// Installed by the e-mail service (null: none; e-mail deliveries fail).
void Output_SetEmailSender(EmailSendFn sender);
// "Subject: " [=?utf-8?B?<base64>?=] "\n\n" body "\n\n"; empty on no memory.
std::string BuildEmailMessage(const char* subject, const char* body);
