// Report cell formatting: the texts of report cells made from value ids and
// counters before the output writer gets them: a dimension value (obscured
// for the role, punycode hosts decoded, escaped for the output format), the
// escaping alone, the composed URL of a detail row, calculated counters,
// the category names recorded for a host, and whether a column holds a
// counter.
//
// Escaping. The browser format (HTML/JSON) places every cell text inside a
// JSON string literal. The texts made here are escaped once, completely,
// for that place: '"' and '\' get a backslash, line feed, carriage return
// and tab become \n, \r and \t, every other byte below 0x20 becomes
// \u00XX, and each ill-formed UTF-8 sequence becomes U+FFFD (core/mg_utf8.h),
// so a log value in any encoding still gives a document strict JSON readers
// take. The browser writer must therefore put a cell text between quotes
// as it is, never through an escaping of its own (JSONBuilder::append with
// quote clear, inside its own quotes): escaping twice shows backslashes to
// the user. Other formats get the text unchanged.
//
// Room. Every function writes at most `room` bytes into `out`, terminator
// included (nothing for room 0), and cuts a longer text; a cut never splits
// an escape sequence or (browser format) a character, so a cut browser text
// is still a valid literal body.
// Each returns the characters written, terminator not counted.
//
// Locks. FormatCategoriesText takes the step lock of the database's
// host-and-category step (spinning briefly, then yielding) only while it
// collects the host's category packs. The rest read the report's own
// fields and the datasets (which need no lock for reading ids).
#pragma once

#include <cstddef>
#include <cstdint>

class DBObscureField;
class ProfileContext;
struct DataSet;
struct ReportData;

// Output formats of a report.
enum ReportOutputFormat : uint32_t {
    ROF_BROWSER = 1,  // HTML/JSON
    ROF_CSV = 2,
    ROF_PDF = 3,
    ROF_CACHE = 4,
};

// Category packs of one host that FormatCategoriesText collects at most.
constexpr uint32_t kMaxHostCategoryPacks = 128;
// The text of an empty cell.
constexpr const char kEmptyCellText[] = "-";
// Positions of the calculated columns among the calculated fields.
enum CalculatedColumn : uint32_t {
    CC_TOTAL_BYTES = 0,
    CC_COST_OF_BYTES = 1,
    CC_COST_OF_TIME = 2,
    CC_BYTES_DIFFERENCE = 3,
};

// What the formatting reads of a report. The pointers are the report's and
// stay valid while it is formatted; `obscurer` may be null (nothing is
// obscured) and must already serve the report's database and role.
struct ReportFormatScope {
    uint32_t format = ROF_BROWSER;
    DBObscureField* obscurer = nullptr;
    bool decodePunycode = false;
    ProfileContext* context = nullptr;
    double costPerByte = 0;
    double costPerSecond = 0;
};

// The scope of a report slot: its format, obscurer, punycode flag,
// database and costs. The slot must stay valid while the scope is used.
ReportFormatScope FormatScopeOf(const ReportData* report);

// The text of one dimension value: obscured (from its id) when the
// obscurer hides `field`; else, with decodePunycode and field "cs_host",
// the host decoded from punycode when a label decodes; else `text`. Then
// escaped for the format.
size_t FormatReportValue(const ReportFormatScope& report, char* out, size_t room,
                         const char* text, uint32_t id, const char* field);

// `text` escaped for the report's format (see the top of this file).
size_t EscapeReportText(const ReportFormatScope& report, char* out, size_t room,
                        const char* text);

// The text of a calculated column: `position` counts among the stored
// counters and then the calculated fields; `counters` holds the row's
// stored counters (the context's counter count of them). Total bytes
// c[3]+c[4], cost of bytes (c[3]+c[4]) x cost per byte "%.2f", cost of
// time c[2] x cost per second "%.2f", bytes difference c[4]-c[6] (unsigned
// 64-bit). 0 (no text) for any other position, in a roamlet database,
// when the database stores too few counters for the column, and for a cost
// that is not a finite number.
size_t FormatCalculatedValue(const ReportFormatScope& report, char* out, size_t room,
                             const int64_t* counters, uint32_t position);

// The names of the categories recorded for the host `hostId`, each once, in
// ascending category id, separated by ", " ("-" when none is recorded or
// the database has no host-and-category dataset); with `obscure` every
// name obscured as a category-field value. Escaped for the format. Wakes
// the log entry processors after giving the step lock back (they may have
// gone to sleep waiting for it).
size_t FormatCategoriesText(const ReportFormatScope& report, char* out, size_t room,
                            uint32_t hostId, bool obscure);

// The texts of a detail row's composed URL, from the database's scheme,
// host, path and query fields.
struct UrlParts {
    uint32_t schemeId = 0;
    const char* scheme = "";
    uint32_t hostId = 0;
    const char* host = "";
    const char* path = "";
    const char* query = "";
};
// "scheme://" host path query, the host decoded from punycode with
// decodePunycode. "-" when the database lacks one of the four fields or the
// scheme id is 0. When the role obscures any of the four fields the whole
// text is the host field's obscured text for the host id: showing the
// clear path or query inside the URL would reveal what obscuring hides.
// Escaped for the format.
size_t FormatComposedUrl(const ReportFormatScope& report, char* out, size_t room,
                         const UrlParts& parts);

// Whether the field of a report column is a counter (stored or
// calculated). False for an index outside the field table.
bool IsCounterColumn(const ProfileContext* context, int32_t field);
// The single-field data set of database field `field`; null when the field
// has none.
const DataSet* FieldDataSet(const ProfileContext* context, int32_t field);
// Whether column `column` of the report (its field in the first query
// item's column map) holds a counter.
bool IsCounterColumn(const ReportData* report, int32_t column);

