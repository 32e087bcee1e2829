// Report cell formatting; see mg_report_format.h.
#include "reports/mg_report_format.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/mg_utf8.h"
#include "ingest/mg_log_entry_processor.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_punycode_url.h"
#include "reports/mg_reports.h"

namespace {

// FormatReportValue decodes punycode only for a field with exactly this name; the comparison is
// case-sensitive.
constexpr const char kHostField[] = "cs_host";
// Stored counters the calculated columns read: bytes in and out (3, 4),
// time (2), and the bytes the difference subtracts (6).
constexpr uint32_t kCounterTime = 2;
constexpr uint32_t kCounterBytesA = 3;
constexpr uint32_t kCounterBytesB = 4;
constexpr uint32_t kCounterBytesC = 6;
// A pack is a 32-bit value holding up to four category ids of one byte each, so ids run from 0 to
// 255.
constexpr uint32_t kCategorySlots = 4;
constexpr uint32_t kCategoryIds = 256;

// The escape of one byte for a JSON string literal, or null when it is
// copied as it is. `buffer` holds 7 bytes.
const char* JsonEscape(unsigned char c, char* buffer) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    if (c >= 0x20) return nullptr;
    snprintf(buffer, 7, "\\u%04x", c);
    return buffer;
}

// Copies `text` (escaped when `browser`) into out[0 .. room - 1] with a
// terminator, cutting only between whole escapes and, escaped, between
// whole characters. Escaped, an ill-formed UTF-8 sequence becomes U+FFFD:
// log values are the log's bytes, and JSON readers refuse anything else.
size_t CopyText(bool browser, char* out, size_t room, const char* text) {
    // Room 0 leaves no place even for the terminator. From here on n stays below room, which is
    // what makes the final write to out[n] valid.
    if (room == 0) return 0;
    size_t n = 0;
    char buffer[8];
    for (const char* p = text ? text : ""; *p;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // In the other formats every byte takes this branch, so a cut there can fall inside a
        // multi-byte character.
        if (!browser || c < 0x80) {
            // Most cell texts are ASCII: one byte, escaped or as it is.
            const char* escape = browser ? JsonEscape(c, buffer) : nullptr;
            const size_t length = escape ? strlen(escape) : 1;
            // The test keeps one byte for the terminator. With room 8 and n 5 a two-byte escape
            // still fits (7 < 8), while a six-byte one ends the copy before any part of it is
            // written.
            if (n + length >= room) break;
            if (escape)
                memcpy(out + n, escape, length);
            else
                out[n] = *p;
            n += length;
            ++p;
            continue;
        }
        bool valid = false;
        const size_t taken = Utf8Sequence(p, &valid);
        const char* written = valid ? p : kUtf8ReplacementCharacter;
        // The input advances by the bytes read and the output by the bytes written. The two differ
        // for an ill-formed sequence, where the bytes taken are replaced by the three of U+FFFD.
        const size_t length = valid ? taken : sizeof(kUtf8ReplacementCharacter) - 1;
        if (n + length >= room) break;
        memcpy(out + n, written, length);
        n += length;
        p += taken;
    }
    out[n] = '\0';
    return n;
}

// snprintf's count cut to what fits.
size_t Written(int n, size_t room) {
    // snprintf returns the length the whole text would have had. For "12345" and room 4 it returns
    // 5 but stores "123", so the result here is 3.
    if (n < 0 || room == 0) return 0;
    return size_t(n) < room ? size_t(n) : room - 1;
}

// A cost as "%.2f"; no text for one that is not a number (a cost setting
// of "inf" or "nan", or a product past the double range): the browser's
// document takes the text as a bare number, and "nan" would break it.
size_t CostText(char* out, size_t room, double cost) {
    // Nothing is written in this case, not even a terminator, so a caller has to go by the
    // returned length and not by the buffer.
    if (!std::isfinite(cost)) return 0;
    return Written(snprintf(out, room, "%.2f", cost), room);
}

const DataSet* StepDataSet(const ProfileContext* context, int32_t step) {
    for (const DataSet* d : context->multiDataSets)
        if (d && d->stepIndex == step) return d;
    return nullptr;
}

bool ObscuresAny(const ReportFormatScope& report, std::initializer_list<NamedField> fields) {
    if (!report.obscurer || !report.context) return false;
    for (NamedField f : fields) {
        // A negative index marks a field this database does not have; it cannot be obscured and is
        // passed over.
        const int32_t index = report.context->named.field[f];
        if (index >= 0 && report.obscurer->IsObscured(report.context->fields[size_t(index)].name.c_str()))
            return true;
    }
    return false;
}

}  // namespace

// Goes from the field to its data set index and from there to the data set, checking both indexes.
// Callers may therefore pass the -1 of a named field the database lacks, as FormatCategoriesText
// does.
const DataSet* FieldDataSet(const ProfileContext* context, int32_t field) {
    if (field < 0 || size_t(field) >= context->fields.size()) return nullptr;
    const int32_t index = context->fields[size_t(field)].dataSetIndex;
    if (index < 0 || size_t(index) >= context->singleDataSets.size()) return nullptr;
    return context->singleDataSets[size_t(index)];
}


// Format, punycode flag and costs are copied, so a later change in the slot does not reach a scope
// already made. The obscurer and the context stay shared with the report.
ReportFormatScope FormatScopeOf(const ReportData* report) {
    ReportFormatScope scope;
    scope.format = report->format;
    scope.obscurer = report->obscurer;
    scope.decodePunycode = report->decodePunycode != 0;
    scope.context = report->databaseContext;
    scope.costPerByte = report->costPerByte;
    scope.costPerSecond = report->costPerSecond;
    return scope;
}

bool IsCounterColumn(const ReportData* report, int32_t column) {
    // The column is checked against the size of the map, not against the report's own column
    // count. Item 0 answers for the whole report, whichever item is current.
    if (!report || !report->queryItems || report->queryItemCount < 1 || column < 0 ||
        column >= kReportMaxColumns)
        return false;
    return IsCounterColumn(report->databaseContext, report->queryItems[0].columnFields[column]);
}

size_t EscapeReportText(const ReportFormatScope& report, char* out, size_t room,
                        const char* text) {
    return CopyText(report.format == ROF_BROWSER, out, room, text);
}

size_t FormatReportValue(const ReportFormatScope& report, char* out, size_t room,
                         const char* text, uint32_t id, const char* field) {
    // Obscuring comes first and returns, so the clear text of a hidden field is never written to
    // out, decoded or not.
    if (report.obscurer && report.obscurer->IsObscured(field)) {
        char obscured[kObscuredValueBufferSize];
        report.obscurer->ObscureValue(field, text, id, obscured);
        return EscapeReportText(report, out, room, obscured);
    }
    if (report.decodePunycode && field && strcmp(field, kHostField) == 0 && text) {
        char decoded[kPunycodeHostBufferSize];
        if (DecodePunycodeHost(text, decoded, sizeof decoded))
            return EscapeReportText(report, out, room, decoded);
    }
    return EscapeReportText(report, out, room, text);
}

size_t FormatCalculatedValue(const ReportFormatScope& report, char* out, size_t room,
                             const int64_t* counters, uint32_t position) {
    const ProfileContext* context = report.context;
    if (!context || context->roamlet || room == 0) return 0;
    const uint32_t stored = context->layout.counterCount;
    // A position below the stored count is a stored counter and gets no text here; the test also
    // keeps the unsigned subtraction below from wrapping. With 7 stored counters, position 7 is
    // total bytes and position 10 the bytes difference.
    if (position < stored) return 0;
    // Unsigned arithmetic is defined for every pair of counters, where a signed sum could
    // overflow.
    auto c = [&](uint32_t i) { return uint64_t(counters[i]); };
    int n;
    switch (position - stored) {
        case CC_TOTAL_BYTES:
            if (stored <= kCounterBytesB) return 0;
            n = snprintf(out, room, "%" PRIu64, c(kCounterBytesA) + c(kCounterBytesB));
            break;
        case CC_COST_OF_BYTES:
            // Counter 4 is the highest one read, so at least five must be stored. Counters of 1500
            // and 500 bytes at a cost of 0.001 per byte give "2.00".
            if (stored <= kCounterBytesB) return 0;
            return CostText(out, room,
                            double(c(kCounterBytesA) + c(kCounterBytesB)) * report.costPerByte);
        case CC_COST_OF_TIME:
            if (stored <= kCounterTime) return 0;
            return CostText(out, room, double(c(kCounterTime)) * report.costPerSecond);
        case CC_BYTES_DIFFERENCE:
            // This column reads counter 6 and so needs at least seven stored counters.
            if (stored <= kCounterBytesC) return 0;
            n = snprintf(out, room, "%" PRIu64, c(kCounterBytesB) - c(kCounterBytesC));
            break;
        default: return 0;
    }
    return Written(n, room);
}

size_t FormatCategoriesText(const ReportFormatScope& report, char* out, size_t room,
                            uint32_t hostId, bool obscure) {
    ProfileContext* context = report.context;
    uint32_t packs[kMaxHostCategoryPacks];
    uint32_t count = 0;
    const int32_t step = context ? context->hostCategoryStep : -1;
    const DataSet* pairs = step >= 0 ? StepDataSet(context, step) : nullptr;
    if (pairs) {
        {
            // The inner block ends the lock before the processors are woken and before any name is
            // looked up or formatted; only the copying into packs runs under it.
            ScopedStepLock lock(context, uint32_t(step));
            // A failed collection counts as no categories, so the cell shows the empty text and
            // not a partial list.
            if (CollectPairSecondIds(pairs, hostId, kMaxHostCategoryPacks, &count, packs) != 0)
                count = 0;
        }
        WakeLogEntryProcessors();
    }
    if (count == 0) return EscapeReportText(report, out, room, kEmptyCellText);

    // Marking ids in a table drops duplicates across packs, and walking it from 0 upwards gives
    // the ascending order without a sort.
    bool present[kCategoryIds] = {};
    for (uint32_t i = 0; i < count; ++i)
        for (uint32_t slot = 0; slot < kCategorySlots; ++slot) {
            const uint32_t id = (packs[i] >> (8 * slot)) & 0xFF;
            // A zero ends the pack except in the lowest byte, where it stands for category 0
            // itself. Pack 0x00000305 yields ids 5 and 3 and stops at the third byte.
            if (slot > 0 && id == 0) break;
            present[id] = true;
        }
    // The context cannot be null here: packs are collected only when a context supplied the pair
    // data set.
    const int32_t categoryField = context->named.field[NF_SC_FILTER_CATEGORY];
    const DataSet* names = FieldDataSet(context, categoryField);
    const char* fieldName =
        categoryField >= 0 ? context->fields[size_t(categoryField)].name.c_str() : "";
    std::string text;
    for (uint32_t id = 0; id < kCategoryIds; ++id) {
        if (!present[id]) continue;
        char buffer[kIdToStringBufferSize];
        const char* name = names ? IdToString(names, id, buffer) : kNoValueText;
        char obscured[kObscuredValueBufferSize];
        if (obscure && report.obscurer) {
            // The caller decides through obscure whether names are hidden; this function does not
            // ask the obscurer about the field. Each name is obscured by itself, so the separators
            // stay readable.
            report.obscurer->ObscureValue(fieldName, name, id, obscured);
            name = obscured;
        }
        if (!text.empty()) text += ", ";
        text += name;
    }
    // The joined text is escaped once, here. Escaping the single names as well would double their
    // backslashes in the browser format.
    return EscapeReportText(report, out, room, text.c_str());
}

size_t FormatComposedUrl(const ReportFormatScope& report, char* out, size_t room,
                         const UrlParts& parts) {
    const ProfileContext* context = report.context;
    const bool complete = context && context->named.field[NF_CS_URI_SCHEME] >= 0 &&
                          context->named.field[NF_CS_HOST] >= 0 &&
                          context->named.field[NF_CS_URI_PATH] >= 0 &&
                          context->named.field[NF_CS_URI_QUERY] >= 0;
    if (!complete || parts.schemeId == 0) return EscapeReportText(report, out, room, kEmptyCellText);
    // A true result also proves that the obscurer is set, so it is used below without another
    // test.
    if (ObscuresAny(report, {NF_CS_URI_SCHEME, NF_CS_HOST, NF_CS_URI_PATH, NF_CS_URI_QUERY})) {
        char obscured[kObscuredValueBufferSize];
        const int32_t host = context->named.field[NF_CS_HOST];
        report.obscurer->ObscureValue(context->fields[size_t(host)].name.c_str(), parts.host,
                                      parts.hostId, obscured);
        return EscapeReportText(report, out, room, obscured);
    }
    const char* host = parts.host ? parts.host : "";
    char decoded[kPunycodeHostBufferSize];
    // The buffer is declared outside this statement because host may point into it until the URL
    // has been built.
    if (report.decodePunycode && DecodePunycodeHost(host, decoded, sizeof decoded)) host = decoded;
    std::string url;
    // Only "://" is added. A slash before the path or a question mark before the query must
    // already be part of those texts.
    url.append(parts.scheme ? parts.scheme : "").append("://").append(host);
    url.append(parts.path ? parts.path : "").append(parts.query ? parts.query : "");
    return EscapeReportText(report, out, room, url.c_str());
}

bool IsCounterColumn(const ProfileContext* context, int32_t field) {
    if (!context || field < 0 || size_t(field) >= context->fields.size()) return false;
    // Either flag is enough, so stored and calculated counters are treated alike.
    return (context->fields[size_t(field)].flags & (DFF_COUNTER_FIELD | DFF_CALCULATED_FIELD)) != 0;
}
