// The output writer base: binding, column formatters, value formatters.
#include "reports/mg_output.h"
#include "reports/mg_output_pdf.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

#include "core/mg_date_time.h"
#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_language.h"
#include "core/mg_result.h"
#include "logdb/mg_profile_context.h"
#include "settings/mg_cfg_node.h"

// Turns a report's raw column texts into text for the user's language and holds the common part of
// the output writers. CreateReportOutput picks a writer by format, Init binds it to a report with
// either a JSON builder or an archive as its target, and SetupColumnFormatters gives each column a
// value formatter and a totals-label formatter. Formatters share one signature, so tables and
// column records can hold them as plain function pointers. They take decimal text in and write
// bounded text out, and the wording, date patterns and separators come from ReportUserText, which
// falls back to the key itself. Code that reads the shared settings tree holds the tree lock for
// the lookup and copies what it needs before releasing it.
std::string ReportUserText(const ReportData* report, const char* key) {
    if (!key) key = "";
    char* text = GetLocalizedStringForUser(key, report ? report->userName : nullptr);
    std::string out = text ? text : key;
    FreeAndNull(&text);
    return out;
}

namespace {

// Local time of decimal seconds (64-bit) with the zone label.
ZonedTime LocalTime(const char* input) {
    ZonedTime zoned{};
    // Text without leading digits parses as 0, the start of the epoch, so callers check
    // StartsWithDigit before they come here.
    const time_t t = time_t(strtoll(input, nullptr, 10));
    if (DateTime::IsLoaded()) {
        DateTime::TimeForZone(t, &zoned, nullptr);
    } else {
        // No zone database (a tool or an early start): the C library's
        // local time, labelled with its zone abbreviation.
        localtime_r(&t, &zoned.tm);
        snprintf(zoned.label, sizeof zoned.label, "%s", zoned.tm.tm_zone ? zoned.tm.tm_zone : "");
    }
    return zoned;
}

// Copies at most kOutputFormatRoom - 1 bytes of `input`, terminated.
char* Copy(char* output, const char* input) {
    const size_t length = input ? strnlen(input, kOutputFormatRoom - 1) : 0;
    if (length) memmove(output, input, length);
    output[length] = '\0';
    return output;
}

// The cast matters because isdigit is undefined for negative values, which a plain char holding a
// UTF-8 byte can be. Null and empty input both answer false.
bool StartsWithDigit(const char* input) {
    return input && isdigit(static_cast<unsigned char>(input[0]));
}

// The 12-hour clock: 0 shows 12, 13 and later minus 12.
int TwelveHour(int hour) { return hour == 0 ? 12 : hour > 12 ? hour - 12 : hour; }

// Joins date, time and zone label. It does not check the input itself: FormatHourOrDateTime has
// already turned away text that does not begin with a digit.
char* FormatDateTime(char* output, const char* input, ReportData* report) {
    char date[kOutputFormatRoom];
    FormatDatePattern(date, input, report, "gregorian.dateFormat-medium");
    const ZonedTime zoned = LocalTime(input);
    const struct tm& t = zoned.tm;
    const std::string pattern = ReportUserText(report, "gregorian.timeFormat-medium");
    // Room for the whole date and zone label; cut to the output afterwards.
    char text[sizeof date + sizeof zoned.label + 64];
    // The time pattern is compared as a whole, not interpreted. For 09:04:05 the first form gives
    // "9:04:05 AM", the second "9:04:05", and any other pattern falls back to the two-digit
    // "09:04:05".
    if (pattern == "h:mm:ss a")
        snprintf(text, sizeof text, "%s %d:%02d:%02d %s %s", date,
                 TwelveHour(t.tm_hour), t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM",
                 zoned.label);
    else if (pattern == "H:mm:ss")
        snprintf(text, sizeof text, "%s %d:%02d:%02d %s", date, t.tm_hour, t.tm_min,
                 t.tm_sec, zoned.label);
    else
        snprintf(text, sizeof text, "%s %02d:%02d:%02d %s", date, t.tm_hour, t.tm_min,
                 t.tm_sec, zoned.label);
    return Copy(output, text);
}

char* FormatYear(char* output, const char* input, ReportData*, intptr_t) {
    if (!StartsWithDigit(input)) return Copy(output, input);
    const ZonedTime zoned = LocalTime(input);
    strftime(output, kOutputFormatRoom, "%Y", &zoned.tm);
    return output;
}

char* FormatMonth(char* output, const char* input, ReportData* report, intptr_t) {
    if (!StartsWithDigit(input)) return Copy(output, input);
    const ZonedTime zoned = LocalTime(input);
    char key[96];
    // tm_mon counts from 0, so the language keys do too: January ends in ".0" and December in
    // ".11". The year needs 1900 added because tm_year counts from there.
    snprintf(key, sizeof key, "gregorian.months-standAlone-wide.%d", zoned.tm.tm_mon);
    snprintf(output, kOutputFormatRoom, "%s %d", ReportUserText(report, key).c_str(),
             zoned.tm.tm_year + 1900);
    return output;
}

// Shows a week as its first and last day. The input is the week's start in seconds; adding 518400,
// which is 6 times 86400, lands on the seventh day, so 1700000000 is paired with 1700518400.
char* FormatWeek(char* output, const char* input, ReportData* report, intptr_t) {
    char start[kOutputFormatRoom];
    char end[kOutputFormatRoom];
    FormatDatePattern(start, input, report, "gregorian.dateFormat-medium");
    // For input that is not a time, FormatDatePattern has copied the text unchanged into start, so
    // it is returned alone rather than as a range.
    if (!StartsWithDigit(input)) return Copy(output, start);
    const std::string later = std::to_string(strtoll(input, nullptr, 10) + kOutputWeekSpan);
    FormatDatePattern(end, later.c_str(), report, "gregorian.dateFormat-medium");
    return Copy(output, (std::string(start) + " - " + end).c_str());
}

char* FormatDay(char* output, const char* input, ReportData* report, intptr_t) {
    return FormatDatePattern(output, input, report, "gregorian.dateFormat-medium");
}

char* FormatHourOrDateTime(char* output, const char* input, ReportData* report, intptr_t) {
    if (!StartsWithDigit(input)) return Copy(output, input);
    return FormatDateTime(output, input, report);
}

char* FormatDayOfWeek(char* output, const char* input, ReportData* report, intptr_t) {
    if (!StartsWithDigit(input)) return Copy(output, input);
    // Here the input is a day number rather than a time, and it becomes the end of the language
    // key as it stands: "3" looks up "gregorian.days-standAlone-wide.3".
    const std::string key = std::string("gregorian.days-standAlone-wide.") + input;
    return Copy(output, ReportUserText(report, key.c_str()).c_str());
}

// The input is an hour number, not a time in seconds. "0" gives "12:00 AM", "12" gives "12:00 PM"
// and "15" gives "3:00 PM"; null or text without a number counts as hour 0.
char* FormatHourOfDay(char* output, const char* input, ReportData*, intptr_t) {
    const int hour = atoi(input ? input : "0");
    snprintf(output, kOutputFormatRoom, "%d:00 %s", TwelveHour(hour), hour < 12 ? "AM" : "PM");
    return output;
}

// "input key-text": the count of a total followed by the word for the unit.
template <const char* Key>
char* FormatTotalsLabel(char* output, const char* input, ReportData* report, intptr_t) {
    snprintf(output, kOutputFormatRoom, "%s %s", input ? input : "",
             ReportUserText(report, Key).c_str());
    return output;
}
// These are named arrays because a string literal cannot be a template argument. Each key yields
// its own function with the plain OutputFormatFn signature, so the key needs no extra parameter.
constexpr char kTotalYears[] = "server.pdf.pdf_total_years";
constexpr char kTotalMonths[] = "server.pdf.pdf_total_months";
constexpr char kTotalWeeks[] = "server.pdf.pdf_total_weeks";
constexpr char kTotalDays[] = "server.pdf.pdf_total_days";
constexpr char kTotalHours[] = "server.pdf.pdf_total_hours";
constexpr char kTotalDaysWeek[] = "server.pdf.pdf_total_days_week";
constexpr char kTotalHoursDay[] = "server.pdf.pdf_total_hours_day";

constexpr int kTimeUnitCount = 8;
// Indexed by time unit, which is also the field number of a time column. The order must match
// kTimeTotals and kTimeUnitCount, since SetupColumnFormatters reads both tables with the same
// index.
constexpr OutputFormatFn kTimeValue[kTimeUnitCount] = {
    FormatYear, FormatMonth, FormatWeek, FormatDay,
    FormatHourOrDateTime, FormatDayOfWeek, FormatHourOfDay, FormatHourOrDateTime};
// The last unit has no count label: its totals cell is formatted as a date and time, by the same
// function that formats its values.
constexpr OutputFormatFn kTimeTotals[kTimeUnitCount] = {
    FormatTotalsLabel<kTotalYears>,    FormatTotalsLabel<kTotalMonths>,
    FormatTotalsLabel<kTotalWeeks>,    FormatTotalsLabel<kTotalDays>,
    FormatTotalsLabel<kTotalHours>,    FormatTotalsLabel<kTotalDaysWeek>,
    FormatTotalsLabel<kTotalHoursDay>, FormatHourOrDateTime};

// Appends printf text to `out` (each piece limited to 512 bytes).
void AppendPiece(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void AppendPiece(std::string& out, const char* format, ...) {
    char piece[kOutputFormatRoom];
    va_list args;
    va_start(args, format);
    vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    out += piece;
}

}  // namespace

// ------------------------------------------------------------------ writer

cOutput::~cOutput() {
    delete m_pBuilder;
    delete m_pArchive;
    free(m_pszFirstLabel);
    free(m_pszSecondLabel);
    FreeFormatters();
}

void cOutput::FreeFormatters() {
    if (m_ppFormatters) {
        // Entries that were never filled are null, which delete accepts, so a set-up that stopped
        // halfway can be released here as well.
        for (int32_t i = 0; i < m_nFormatterCount; ++i) delete m_ppFormatters[i];
        free(m_ppFormatters);
    }
    // Clearing both fields lets this run again, from a repeated SetupColumnFormatters or from the
    // destructor, without freeing anything twice.
    m_ppFormatters = nullptr;
    m_nFormatterCount = 0;
}

int cOutput::Init(ReportData* report) {
    m_pReport = report;
    // A writer gets one target, never both: the screen action leaves the archive null and every
    // other action leaves the builder and m_pResult null. Row code has to check which one it has.
    if (report->action == RA_SCREEN) {
        m_pResult = &report->resultText;
        m_pBuilder = new (std::nothrow) JSONBuilder(m_pResult);
        if (!m_pBuilder) return RC_OUT_OF_MEMORY;
    } else {
        m_pArchive = new (std::nothrow) cArchive();
        if (!m_pArchive) return 1;
        const char* database = report->databaseContext ? report->databaseContext->handle : nullptr;
        if (!m_pArchive->SetupArchive(report->userName, database, report->action != RA_ARCHIVE))
            return 1;
    }
    // Labels from an earlier call are released and nulled first, so a failed allocation below
    // leaves null pointers that the destructor can free.
    free(m_pszFirstLabel);
    free(m_pszSecondLabel);
    m_pszFirstLabel = m_pszSecondLabel = nullptr;
    m_nReportType = uint32_t(report->reportType);
    // The three-level type 3 lies within the range 2 to 5, so a report with a second label also
    // has a first one. calloc makes both start as empty strings.
    m_bMultiLevel = m_nReportType >= 2 && m_nReportType <= 5;
    m_bThreeLevel = m_nReportType == 3;
    // A label that cannot be had fails the set-up: the JSON writer needs it
    // to recognise a group it already opened.
    if (m_bMultiLevel && !(m_pszFirstLabel = static_cast<char*>(calloc(1, kOutputLabelSize))))
        return RC_OUT_OF_MEMORY;
    if (m_bThreeLevel && !(m_pszSecondLabel = static_cast<char*>(calloc(1, kOutputLabelSize))))
        return RC_OUT_OF_MEMORY;
    return RC_SUCCESS;
}

// These base answers apply wherever a writer does not override the operation, with 1 meaning
// refused. cHTMLoutput inherits this one, so a report whose unknown format was given that writer
// by CreateReportOutput is refused here.
int cOutput::ReportSetup(ReportData* report, CfgNode*) {
    return report->format == RF_HTML ? RC_SUCCESS : 1;
}
int cOutput::ReportHead(ReportData* report) { return report->format == RF_HTML ? 0 : 1; }
int cOutput::RowHead() { return 1; }
int cOutput::RowOut(int, const char* const*, const uint8_t*, int, int) { return 1; }
int cOutput::EmptyRowOut(int, const char* const*, const uint8_t*) { return 1; }
int cOutput::RowTail() { return 1; }
int cOutput::RowSeparator() { return 1; }
int cOutput::ReportTail(ReportData*, uint32_t) { return 1; }
int cOutput::NoRecords(ReportData*) { return 1; }

int cOutput::SetupColumnFormatters(ReportData* report) {
    FreeFormatters();
    const int32_t count = report->columnCount;
    // The extra entry keeps a null at the end of the array and makes the request non-empty even
    // for a report without columns, so a null result means that memory ran out.
    m_ppFormatters = static_cast<ColumnFormatter**>(calloc(size_t(count) + 1, sizeof(ColumnFormatter*)));
    if (!m_ppFormatters) return 1;
    // Set before the loop so that FreeFormatters covers the columns already built if a later
    // allocation fails; the rest are still null from calloc.
    m_nFormatterCount = count;
    const ProfileContext* context = report->databaseContext;
    const ReportQueryItem* item =
        report->queryItems ? &report->queryItems[report->currentQueryItem] : nullptr;
    for (int32_t i = 0; i < count; ++i) {
        ColumnFormatter* column = new (std::nothrow) ColumnFormatter();
        if (!column) return 1;
        m_ppFormatters[i] = column;
        column->visible = report->columnVisible[i];
        // Plain text is the default for both functions. Each continue below leaves it in place for
        // columns that get no special format.
        column->format = column->totalsLabel = FormatText;
        // The report column is mapped to a field number through the current query item. Without an
        // item the field is -1 and the column stays plain text.
        const int32_t field = item ? item->columnFields[i] : -1;
        if (!context || field < 0) continue;
        const FieldLayout& layout = context->layout;
        // Fields before firstDataField are key columns. The first eight are the time units and use
        // the tables; other key columns stay plain text.
        if (uint32_t(field) < layout.firstDataField) {
            if (field < kTimeUnitCount) {
                column->format = kTimeValue[field];
                column->totalsLabel = kTimeTotals[field];
            }
            continue;
        }
        // Data columns are formatted only for the PDF and cache writers. The other formats keep
        // the raw digits, so 1536 bytes stays "1536" instead of becoming "1.50 KB".
        if (report->format != RF_PDF && report->format != RF_CACHE) continue;
        // The end is exclusive. With firstCounterField 20 and counterCount 5, fields 20 to 24 are
        // counters and field 25 is the first calculated one, k = 0 below.
        const uint32_t counterEnd = layout.firstCounterField + layout.counterCount;
        if (uint32_t(field) >= layout.firstCounterField && uint32_t(field) < counterEnd) {
            // The loaded field table holds the names in the definition's
            // field order, so no settings read is needed here.
            const std::string& name =
                size_t(field) < context->fields.size() ? context->fields[field].name : "";
            OutputFormatFn fn = FormatGroupedNumber;
            // The test is for "byte" anywhere in the name, while the duration fields must match
            // exactly. Any counter that matches neither is shown as a grouped number.
            if (name.find("byte") != std::string::npos) fn = FormatByteSize;
            else if (name == "browse_time" || name == "time_taken") fn = FormatDuration;
            column->format = column->totalsLabel = fn;
            continue;
        }
        // Calculated fields: total bytes, cost of bytes, cost of time, bytes
        // difference.
        const int32_t k = field - int32_t(counterEnd);
        // k is negative for a data field that lies before the first counter. Such a field, or one
        // past the calculated fields, stays plain text.
        if (k < 0 || uint32_t(k) >= layout.calculatedCount) continue;
        if (k == 0 || k == 3) column->format = column->totalsLabel = FormatByteSize;
        else if (k == 1 || k == 2) column->format = column->totalsLabel = FormatCost;
    }
    return RC_SUCCESS;
}

std::string cOutput::GetDateRange(ReportData* report) {
    const std::string start = std::to_string(report->startTime);
    const std::string end = std::to_string(report->endTime);
    std::string range = "(";
    // Both dates use the same scratch buffer. This works because += copies the first date into
    // range before the second call overwrites it, so the two calls must not be merged into one
    // expression.
    range += FormatDatePattern(m_szScratch, start.c_str(), report, "gregorian.dateFormat-short");
    range += " - ";
    range += FormatDatePattern(m_szScratch, end.c_str(), report, "gregorian.dateFormat-short");
    range += ")";
    JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cOutput::GetDateRange:strFilter: %s", range.c_str());
    return range;
}

// The nothrow form returns null when memory runs out, so the caller must check the result before
// calling Init.
cOutput* CreateReportOutput(uint32_t format) {
    switch (format) {
        case RF_CSV: return new (std::nothrow) cCSVoutput();
        case RF_PDF: return CreatePdfOutput();
        case RF_CACHE: return new (std::nothrow) cCacheOutput();
        default: return new (std::nothrow) cHTMLoutput();
    }
}

// -------------------------------------------------------------- formatters

char* FormatText(char* output, const char* input, ReportData*, intptr_t) {
    return Copy(output, input);
}

char* FormatGroupedNumber(char* output, const char* input, ReportData* report, intptr_t) {
    const size_t length = input ? strlen(input) : 0;
    // Three characters or fewer need no separator, which also avoids the language lookup. This
    // path takes null input too, whose length counts as 0.
    if (length <= 3) return Copy(output, input);
    const std::string separator = ReportUserText(report, "number.group");
    if (separator.empty()) return Copy(output, input);
    // The separator may be a multi-byte character (a no-break space): the
    // whole character goes in, never only its first byte.
    const unsigned char lead = static_cast<unsigned char>(separator[0]);
    // The first byte of a UTF-8 character tells its length: 0xF0 and up is four bytes, 0xE0 three,
    // 0xC0 two, anything lower one. A no-break space, bytes C2 A0, therefore has width 2.
    const size_t width = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The limit covers a text that ends before the length its first byte announces.
    const size_t bytes = std::min(width, separator.size());
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        // A separator goes in wherever the number of digits left is a multiple of three. For
        // "1234567" that is at i = 1 and i = 4, giving "1,234,567" with a comma; i > 0 stops
        // "123456" from starting with one.
        if (i > 0 && (length - i) % 3 == 0) out.append(separator, 0, bytes);
        out += input[i];
    }
    return Copy(output, out.c_str());
}

// Picks the largest unit that fits the seconds: "45" gives "45 seconds", "90" gives "1.5 minutes"
// and "5400" gives "1.5 hours". A year counts as 365 days. Text not starting with a digit, such as
// "-", is passed through.
char* FormatDuration(char* output, const char* input, ReportData*, intptr_t) {
    if (!StartsWithDigit(input)) return Copy(output, input);
    const double v = strtod(input, nullptr);
    if (v < 60) snprintf(output, kOutputFormatRoom, "%d seconds", int(v));
    else if (v < 3600) snprintf(output, kOutputFormatRoom, "%.1f minutes", v / 60);
    else if (v < 86400) snprintf(output, kOutputFormatRoom, "%.1f hours", v / 3600);
    else if (v < 31536000) snprintf(output, kOutputFormatRoom, "%.1f days", v / 86400);
    else snprintf(output, kOutputFormatRoom, "%.1f years", v / 31536000);
    return output;
}

// Units step by 1024: "1536" gives "1.50 KB" and "1048576" gives "1.00 MB". Gigabytes are the
// largest unit, so bigger values just show more of them. Null counts as 0.
char* FormatByteSize(char* output, const char* input, ReportData*, intptr_t) {
    const double v = input ? strtod(input, nullptr) : 0;
    if (v < 1024) snprintf(output, kOutputFormatRoom, "%d Bytes", int(v));
    else if (v < 1048576) snprintf(output, kOutputFormatRoom, "%.2f KB", v / 1024);
    else if (v < 1073741824) snprintf(output, kOutputFormatRoom, "%.2f MB", v / 1048576);
    else snprintf(output, kOutputFormatRoom, "%.2f GB", v / 1073741824);
    return output;
}

char* FormatCost(char* output, const char* input, ReportData* report, intptr_t) {
    std::string code;
    bool found = false;
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (settings && report && report->databaseContext) {
        // The lock must cover both the lookup and the read, because the node belongs to the shared
        // tree. The code is copied into a local string, so the language lookup can run after the
        // lock is released.
        settings->LockTree();
        CfgNode* database =
            settings->FindChildPath({"databases", report->databaseContext->handle});
        if (database) found = database->GetChildValue(code, "cost.currencyCode", "");
        settings->UnlockTree();
    }
    if (!found) return Copy(output, input);
    // The symbol is itself a language text: a code of "EUR" looks up "currency.EUR_symbol". When
    // there is no such text, the key is what appears before the amount.
    const std::string key = "currency." + code + "_symbol";
    return Copy(output, (ReportUserText(report, key.c_str()) + (input ? input : "")).c_str());
}

OutputFormatFn TimeValueFormatter(int unit) {
    return unit >= 0 && unit < kTimeUnitCount ? kTimeValue[unit] : nullptr;
}
OutputFormatFn TimeTotalsFormatter(int unit) {
    return unit >= 0 && unit < kTimeUnitCount ? kTimeTotals[unit] : nullptr;
}

// Walks the pattern and replaces runs of d, M and y, copying every other character. For 5 March
// 2024, "dd/MM/yyyy" gives "05/03/2024" and "d.M.yy" gives "5.3.24".
char* FormatDatePattern(char* output, const char* input, ReportData* report,
                        const char* patternKey) {
    if (!StartsWithDigit(input)) return Copy(output, input);
    const ZonedTime zoned = LocalTime(input);
    const struct tm& t = zoned.tm;
    const std::string pattern = ReportUserText(report, patternKey);
    std::string out;
    for (size_t i = 0; i < pattern.size();) {
        const char c = pattern[i];
        size_t run = 1;
        if (c == 'd' || c == 'M' || c == 'y')
            while (i + run < pattern.size() && pattern[i + run] == c) ++run;
        if (c == 'd') {
            AppendPiece(out, run == 1 ? "%d" : "%02d", t.tm_mday);
            // Each branch cuts run to the longest form it handles. The loop then advances by that
            // amount only, so surplus letters start a new run; without the cut they would be
            // skipped.
            run = std::min(run, size_t(2));
        } else if (c == 'M') {
            run = std::min(run, size_t(5));
            if (run <= 2) {
                AppendPiece(out, run == 1 ? "%d" : "%02d", t.tm_mon + 1);
            } else {
                static const char* const kKeys[] = {"gregorian.months-format-abbr",
                                                    "gregorian.months-format-wide",
                                                    "gregorian.months-format-narrow"};
                char key[96];
                // Runs of 3, 4 and 5 letters select entries 0, 1 and 2: abbreviated, wide and
                // narrow month names. The cut to 5 above keeps the index inside the array.
                snprintf(key, sizeof key, "%s.%d", kKeys[run - 3], t.tm_mon);
                // The translated name is passed as an argument, not as the format, so a percent
                // sign in it is printed literally.
                AppendPiece(out, "%s", ReportUserText(report, key).c_str());
            }
        } else if (c == 'y') {
            run = std::min(run, size_t(4));
            // tm_year counts from 1900, so 2024 is held as 124: the remainder by 100 gives "24",
            // and adding 1900 gives "2024".
            if (run == 2) AppendPiece(out, "%02d", t.tm_year % 100);
            else if (run == 4) AppendPiece(out, "%04d", t.tm_year + 1900);
            else out.append(run, 'y');
        } else {
            out += c;
        }
        i += run;
    }
    return Copy(output, out.c_str());
}

std::string BuildFilterString(CfgNode* node, const char* user) {
    std::string text;
    try {
        CfgNode* filters = node ? node->FindPath("filter.fieldfilters", false) : nullptr;
        if (!filters) return text;
        if (filters->HasChildren()) text += " where ";
        // index is the iteration cursor shared by GetFirstChild and GetNextChild, so the loop body
        // must leave it alone.
        int index = 0;
        for (CfgNode* filter = filters->GetFirstChild(index); filter;
             filter = filters->GetNextChild(index)) {
            std::string fieldName, matchesText;
            filter->GetChildValue(fieldName, "fieldname", "");
            filter->GetChildValue(matchesText, "matches", "");
            // Only the exact text "true" counts as a match. A missing or different value makes the
            // filter read as negated.
            const bool matches = matchesText == "true";
            CfgNode* values = filter->FindChild("values");
            const int count = values ? values->GetChildCount() : 0;
            char key[600];
            // The key chooses a singular or plural field name. A field called "host" with two
            // values looks up "shared.host_flds", with one or none "shared.host_fld".
            snprintf(key, sizeof key, "%s.%s_%s", "shared", fieldName.c_str(),
                     count >= 2 ? "flds" : "fld");
            char* label = GetLocalizedStringForUser(key, user);
            text += label ? label : key;
            FreeAndNull(&label);
            text += count >= 2 ? " are" : " is";
            if (!matches) text += " not";
            for (int i = 0; i < count; ++i) {
                // The joining word follows the logic of the filter: a match accepts any listed
                // value, "are a or b", while a negated one excludes them all, "are not a and b".
                if (i > 0) text += matches ? " or" : " and";
                const std::string& value = values->GetChildByIndex(i)->Value();
                // A lone "-" stands for an empty value and is spelled out so that the reader does
                // not take it for punctuation.
                if (value == "-") {
                    text += " -EMPTY-";
                } else {
                    text += ' ';
                    text += value;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Unable to build filter string");
        // Returns an empty string instead of the part built so far, so a caller never shows a
        // filter description that breaks off midway.
        return std::string();
    }
    JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "BuildFilterString:strFilter: %s", text.c_str());
    return text;
}

std::string GetUserLabel(const char* user) {
    std::string label;
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (!settings || !user) return label;
    settings->LockTree();
    CfgNode* entry = settings->FindChildPath({"local_users", user});
    // The LDAP entry is consulted only when there is no local one, so a local user hides an LDAP
    // user of the same name, even if the local entry has no username.
    if (!entry) entry = settings->FindChildPath({"ldap_users", user});
    // The name is copied into label while the lock is held; entry must not be used after
    // UnlockTree.
    if (entry) entry->GetChildValue(label, "username", "");
    settings->UnlockTree();
    return label;
}

std::string UInt64ToString(uint64_t value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}
