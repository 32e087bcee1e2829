// cHTMLoutput: the report as the JSON document the browser reads, appended
// to the report's result text through the writer's JSONBuilder. Texts come
// already escaped for the inside of a JSON string, so they are written as
// they are. A writer with an archive (e-mail, archive, download) writes
// nothing. Out of memory inside the builder gives 2; what was written stays.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_result.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_output.h"
#include "reports/mg_report_format.h"

namespace {

// A text that arrives already escaped for the inside of a JSON string,
// written between quotes as it is.
void AppendQuoted(JSONBuilder& json, const char* text) { json.appendPreEscaped(text); }

// Runs a builder sequence; std::bad_alloc becomes 2. The builder's
// HttpException (a call out of order) is left to the caller.
template <typename Fn>
int Guarded(Fn&& fn) {
    try {
        fn();
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// Cuts the text to kOutputLabelSize - 1 characters. EmptyRowOut compares exactly that many, so a
// long label that was cut still matches itself.
void CopyLabel(char* label, const char* text) {
    snprintf(label, kOutputLabelSize, "%s", text);
}

void AppendEffectiveRange(JSONBuilder& json, const ReportData* report) {
    char number[24];
    json.key("effectiveRange").object();
    snprintf(number, sizeof number, "%lld", static_cast<long long>(report->startTime));
    json.key("start").append(number, false);
    snprintf(number, sizeof number, "%lld", static_cast<long long>(report->endTime));
    json.key("end").append(number, false);
    json.endObject();
}

void AppendLastRun(JSONBuilder& json) {
    char number[24];
    snprintf(number, sizeof number, "%lld",
             static_cast<long long>(GlobalContext::GetMasterClock()));
    json.key("last_run").append(number, false);
}

// The first column after the report's key columns.
int FirstValueColumn(int32_t reportType) {
    // Types 2 and 5 have two key columns and type 3 has three. AppendTotals starts here, because
    // key columns have no total.
    switch (reportType) {
        case 2: case 5: return 2;
        case 3: return 3;
        default: return 1;
    }
}

}  // namespace

// RC_SUCCESS means a row may be written. The row methods return any other value as it is, before
// they touch the builder.
int cHTMLoutput::RowTarget() const {
    if (m_pArchive) return kOutputNotSupported;
    return m_pBuilder ? RC_SUCCESS : kOutputNoTarget;
}

int cHTMLoutput::ReportHead(ReportData* report) {
    // Emptied so that labels remembered from an earlier report cannot make EmptyRowOut take the
    // first group of this one as already written.
    if (m_bMultiLevel && m_pszFirstLabel) m_pszFirstLabel[0] = '\0';
    if (m_bThreeLevel && m_pszSecondLabel) m_pszSecondLabel[0] = '\0';
    int result = RC_SUCCESS;
    if (!m_pArchive) {
        if (!m_pBuilder) return kOutputNoTarget;
        // The object and its "items" array stay open for the rows; ReportTail closes both.
        result = Guarded([&] { m_pBuilder->object().key("items").array(); });
    }
    JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cOutput::ReportHead: %u", report->reportId);
    return result;
}

int cHTMLoutput::RowHead() {
    if (int target = RowTarget()) return target;
    return Guarded([&] { m_pBuilder->array(); });
}

int cHTMLoutput::RowTail() {
    if (int target = RowTarget()) return target;
    return Guarded([&] { m_pBuilder->endArray(); });
}

int cHTMLoutput::RowSeparator() {
    if (m_pArchive) return kOutputNotSupported;
    return m_pResult ? RC_SUCCESS : kOutputNoTarget;
}

// Nests the rows of group reports by leaving arrays open between calls. With RowHead and RowTail
// around each leaf, a two-level group grows as ["A",[[1,2],[3,4]],2,4,6]: the first leaf (nesting
// 0) writes "A" and opens the list and its first row, later leaves add only their values, and the
// summary row (leaf 0) closes the list, writes count and totals and closes the group. Changing one
// of these steps unbalances the document.
int cHTMLoutput::RowOut(int count, const char* const* texts, const uint8_t* numeric,
                        int nesting, int leaf) {
    if (int target = RowTarget()) return target;
    JSONBuilder& json = *m_pBuilder;
    return Guarded([&] {
        for (int i = 0; i < count; ++i) {
            if (m_bMultiLevel && i == 0) {
                if (leaf == 1 && nesting == 0) {
                    // The first leaf of a group: the group's value, its list
                    // of rows and its first row.
                    AppendQuoted(json, texts[0]);
                    json.array().array();
                    if (m_bThreeLevel && count > 1) {
                        AppendQuoted(json, texts[1]);
                        json.array().array();
                        // The loop's ++i moves on to text 2, so the second key just written is not
                        // written again as a value.
                        i = 1;
                    }
                } else if (leaf == 0) {
                    // A group's summary row: close its rows (if any), then
                    // the counts and totals.
                    const int from = nesting == 2 ? 2 : 1;
                    if (from >= count) continue;
                    const uint32_t rows = uint32_t(strtoul(texts[from], nullptr, 10));
                    // A count of 0 leaves no list to close here; the 0 itself is still written.
                    if (rows > 0) json.endArray();
                    json.appendUnsigned(rows);
                    // The outer summary of a three-level report carries two counts. For the texts
                    // "A", "3", "12", "40" it writes 3 and 12 here, and the loop goes on with 40.
                    if (m_bThreeLevel && nesting == 1 && count > 2) {
                        json.appendUnsigned(uint32_t(strtoul(texts[2], nullptr, 10)));
                        i = 2;
                    } else {
                        i = from;
                    }
                }
                continue;
            }
            if (m_bThreeLevel && i == 1 && leaf == 1) {
                // Nesting 1 starts a new second-level group inside the open first-level one. For a
                // deeper leaf that group is already open, so its key text is skipped.
                if (nesting == 1) {
                    AppendQuoted(json, texts[1]);
                    json.array().array();
                }
                continue;
            }
            // Numbers go out without quotes. Without the numeric flags every text is written as a
            // string.
            if (numeric && numeric[i]) json.append(texts[i], false);
            else AppendQuoted(json, texts[i]);
        }
        // Closes the array of the group that this summary row ends.
        if (leaf == 0) json.endArray();
    });
}

// Writes a group that has no rows, and only when its label differs from the remembered one, so
// repeated calls for one group add it once. Reports without groups write nothing and still
// succeed.
int cHTMLoutput::EmptyRowOut(int count, const char* const* texts, const uint8_t*) {
    if (m_pArchive) return kOutputNotSupported;
    if (!m_pResult) return kOutputNoTarget;
    if (!m_pBuilder) return kOutputNoTarget;
    if (!m_bMultiLevel || count < 1 || !m_pszFirstLabel) return RC_SUCCESS;
    JSONBuilder& json = *m_pBuilder;
    return Guarded([&] {
        bool secondDone = false;
        if (strncmp(texts[0], m_pszFirstLabel, kOutputLabelSize - 1) != 0) {
            CopyLabel(m_pszFirstLabel, texts[0]);
            if (!m_bThreeLevel) {
                AppendQuoted(json, texts[0]);
                // In a two-level report null stands where the group's list of rows would be.
                json.append("null", false);
            } else if (count > 1 && m_pszSecondLabel) {
                // The second value is written without comparing it: under a new first value it
                // starts a new group even if it equals the last one remembered.
                AppendQuoted(json, texts[0]);
                json.array().array();
                AppendQuoted(json, texts[1]);
                json.array();
                CopyLabel(m_pszSecondLabel, texts[1]);
                secondDone = true;
            }
        }
        if (m_bThreeLevel && !secondDone && count > 1 && m_pszSecondLabel &&
            strncmp(texts[1], m_pszSecondLabel, kOutputLabelSize - 1) != 0) {
            AppendQuoted(json, texts[1]);
            json.array();
            CopyLabel(m_pszSecondLabel, texts[1]);
        }
    });
}

// Writes the level counts first and then one entry for each value column. A column without a total
// gets "-" instead of being left out, so the entries keep the order of the columns.
void cHTMLoutput::AppendTotals(ReportData* report) {
    JSONBuilder& json = *m_pBuilder;
    const size_t second = report->secondLevelValues ? report->secondLevelValues->size() : 0;
    const size_t third = report->thirdLevelValues ? report->thirdLevelValues->size() : 0;
    json.key("totals").array();
    if (m_bMultiLevel) json.appendUnsigned(report->nonZeroFirstLevelRows);
    if (m_bThreeLevel) json.appendUInt64(second);
    // The last count is that of the deepest level: a flat report writes only the second-level
    // size, a three-level one writes second and then third.
    json.appendUInt64(m_bThreeLevel ? third : second);
    const ProfileContext* context = report->databaseContext;
    const ReportQueryItem* item = report->queryItems ? &report->queryItems[0] : nullptr;
    const ReportFormatScope scope = FormatScopeOf(report);
    for (int column = FirstValueColumn(report->reportType); column < report->columnCount;
         ++column) {
        const int32_t field = item ? item->columnFields[column] : -1;
        // The test for a negative field must come before the cast: -1 as uint32_t is a huge number
        // and would pass as a counter field.
        if (!context || !report->grandTotals || field < 0 ||
            uint32_t(field) < context->layout.firstCounterField) {
            json.append("-", true);
            continue;
        }
        // Fields from firstCounterField on are the stored counters, followed by the calculated
        // values. With firstCounterField 10 and counterCount 5, field 12 gives position 2 and is
        // read from grandTotals, while field 16 gives position 6 and is calculated.
        const uint32_t position = uint32_t(field) - context->layout.firstCounterField;
        if (position < context->layout.counterCount) {
            json.appendUInt64(report->grandTotals[position]);
            continue;
        }
        char text[32];
        const size_t length = FormatCalculatedValue(
            scope, text, sizeof text, reinterpret_cast<const int64_t*>(report->grandTotals),
            position);
        // A length of 0 means that no text was produced, so the buffer must not be used.
        if (length == 0) json.append("-", true);
        else json.append(text, false);
    }
    json.endArray();
}

// Ends the document that ReportHead began: the "items" array has to be closed before further keys
// can follow in the object. Type 6 gets neither totals nor "last_run".
int cHTMLoutput::ReportTail(ReportData* report, uint32_t rowCount) {
    int result = RC_SUCCESS;
    if (report->reportType == 6) {
        if (m_pBuilder)
            result = Guarded([&] {
                m_pBuilder->endArray().key("numRows").appendUnsigned(rowCount);
                AppendEffectiveRange(*m_pBuilder, report);
                m_pBuilder->endObject();
            });
    } else if (!m_pArchive && m_pBuilder) {
        result = Guarded([&] {
            m_pBuilder->endArray();
            AppendTotals(report);
            m_pBuilder->key("numRows").appendUnsigned(rowCount);
            AppendLastRun(*m_pBuilder);
            AppendEffectiveRange(*m_pBuilder, report);
            m_pBuilder->endObject();
        });
    }
    JOURNAL(JL_DUM, JS_INFO, JC_REPOR, "cOutput::ReportTail: %u", report->reportId);
    return result;
}

// Writes a whole document with an empty "items" array. It opens its own object, so it takes the
// place of ReportHead and ReportTail and must not follow ReportHead.
int cHTMLoutput::NoRecords(ReportData* report) {
    if (m_pArchive || !m_pBuilder) return RC_SUCCESS;
    return Guarded([&] {
        m_pBuilder->object().key("numRows").appendInt(0).key("items").array().endArray();
        AppendLastRun(*m_pBuilder);
        AppendEffectiveRange(*m_pBuilder, report);
        m_pBuilder->endObject();
    });
}
