// The output phases of summary reports: the sorted rows of the report's row
// list handed, as texts, to the report's writer; see mg_summary.h.
//
// A grouped run stops only where a first-level group begins, so the next
// run rebuilds its current group from the row at the next output row; the
// walk position and the first-level groups counted survive in the slot.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_result.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_detail_report.h"
#include "reports/mg_filter_match.h"
#include "reports/mg_output.h"
#include "reports/mg_report_format.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_row_texts.h"
#include "reports/mg_summary.h"

namespace {

// Everything one run of an output phase works with.
struct OutputRun {
    ReportData* report = nullptr;
    ProfileContext* context = nullptr;
    cOutput* out = nullptr;
    const RPTRowList* list = nullptr;
    uint32_t rows = 0;          // rows that may be walked
    uint32_t counters = 0;
    ReportFormatScope scope;
    bool categoryObscured = false;
    RPTCounterVectors firstLevel;
    RPTCounterVectors secondLevel;
    ReportRowTexts* texts = nullptr;

    const RPTRow& Row(uint32_t position) const { return list->GetSortedRow(position); }
    const ReportQueryItem* Item(uint32_t index) const {
        return report->queryItems && index < uint32_t(report->queryItemCount)
                   ? &report->queryItems[index]
                   : nullptr;
    }
    int32_t Field(const ReportQueryItem* item, int column) const {
        return item && column >= 0 && column < kReportMaxColumns ? item->columnFields[column] : -1;
    }
    // Totals vector `index` of a totals buffer; null when it lies outside.
    const uint64_t* Totals(const RPTCounterVectors& buffer, uint32_t index) const {
        return buffer.vectors && index < buffer.count ? buffer.vectors + size_t(index) * counters
                                                      : nullptr;
    }
};

bool Within(int64_t count, int32_t limit) { return limit < 0 || count < limit; }

bool IsTimeField(const OutputRun& run, int32_t field) {
    return field >= 0 && uint32_t(field) < run.context->layout.firstDataField;
}

const char* FieldName(const OutputRun& run, int32_t field) {
    return field >= 0 && size_t(field) < run.context->fields.size()
               ? run.context->fields[size_t(field)].name.c_str()
               : "";
}

// The text of a key column: a time group ("%u") or a first value of a time
// field, or the value's text in its field's data set.
void KeyText(OutputRun& run, int32_t field, uint32_t id, int64_t firstValue) {
    if (IsTimeField(run, field)) {
        run.texts->Put(1, [&](char* out, size_t room) {
            if (field == kDayOfWeekField || field == kHourOfDayField)
                return size_t(snprintf(out, room, "%u", id));
            return size_t(snprintf(out, room, "%" PRId64, firstValue));
        });
        return;
    }
    const DataSet* dataSet = FieldDataSet(run.context, field);
    char buffer[kIdToStringBufferSize];
    const char* text = dataSet ? IdToString(dataSet, id, buffer) : kNoValueText;
    run.texts->Put(0, [&](char* out, size_t room) {
        return FormatReportValue(run.scope, out, room, text, id, FieldName(run, field));
    });
}

void LabelText(OutputRun& run, const char* label) {
    run.texts->Put(0, [&](char* out, size_t room) {
        return EscapeReportText(run.scope, out, room, label ? label : "");
    });
}

void CountText(OutputRun& run, int64_t count) {
    run.texts->Put(1, [&](char* out, size_t room) {
        return size_t(snprintf(out, room, "%" PRId64, count));
    });
}

// The text of a column that is not a key: a counter, a calculated value, a
// leaf's category names (`hostId` given), or "-". Null counters (a totals
// vector that does not exist) read as zeros.
void MeasureText(OutputRun& run, int32_t field, const uint64_t* counters, bool categories,
                 uint32_t hostId) {
    static const uint64_t kZeros[kRPTMaxCounters] = {};
    if (!counters) counters = kZeros;
    const FieldLayout& layout = run.context->layout;
    const uint32_t flags =
        field >= 0 && size_t(field) < run.context->fields.size() ? run.context->fields[size_t(field)].flags : 0;
    if (field >= 0 && uint32_t(field) >= layout.firstCounterField) {
        const uint32_t position = uint32_t(field) - layout.firstCounterField;
        if (position < layout.counterCount) {
            run.texts->Put(1, [&](char* out, size_t room) {
                return size_t(snprintf(out, room, "%" PRIu64, counters[position]));
            });
            return;
        }
        if (flags & DFF_CALCULATED_FIELD) {
            char text[64];
            const size_t length = FormatCalculatedValue(
                run.scope, text, sizeof text, reinterpret_cast<const int64_t*>(counters), position);
            run.texts->Add(length ? text : kEmptyCellText, length ? 1 : 0);
            return;
        }
    }
    if ((flags & DFF_CATEGORY_TEXT_FIELD) && categories) {
        run.texts->Put(0, [&](char* out, size_t room) {
            return FormatCategoriesText(run.scope, out, room, hostId, run.categoryObscured);
        });
        return;
    }
    run.texts->Add(kEmptyCellText, 0);
}

// Columns `from` .. count - 1 of `item` (text i from column i - shift).
void MeasureColumns(OutputRun& run, const ReportQueryItem* item, int from, int shift,
                    const uint64_t* counters, bool categories, uint32_t hostId) {
    const int last = run.report->columnCount + shift;
    for (int i = from; i < last; ++i)
        MeasureText(run, run.Field(item, i - shift), counters, categories, hostId);
}

void WriteLeaf(OutputRun& run, int nesting) {
    run.out->RowHead();
    run.out->RowOut(run.texts->Count(), run.texts->Texts(), run.texts->Numeric(), nesting, 1);
    run.out->RowTail();
}

void WriteSummary(OutputRun& run, int level) {
    run.out->RowOut(run.texts->Count(), run.texts->Texts(), run.texts->Numeric(), level, 0);
}

// The field of the report's database that holds the categories.
int32_t CategoryField(const ProfileContext* context) {
    for (size_t f = 0; f < context->fields.size(); ++f)
        if (context->fields[f].flags & DFF_CATEGORY_FIELD) return int32_t(f);
    return -1;
}

PhaseResult Finish(OutputRun& run, uint32_t tailCount) {
    run.out->ReportTail(run.report, tailCount);
    CompleteReportGeneration(run.report, false, nullptr);
    return PR_DONE;
}

// ---------------------------------------------------------------------------
// One level
// ---------------------------------------------------------------------------

PhaseResult OneLevel(OutputRun& run, bool firstRun) {
    ReportData* report = run.report;
    if (firstRun) {
        if (report->firstLevelRows < 0) report->firstLevelRows = int32_t(report->matchedRows);
        if (report->showLast && uint32_t(report->firstLevelRows) < report->matchedRows)
            report->startRow = int32_t(report->matchedRows) - report->firstLevelRows;
        if (report->startRow < 0) report->startRow = 0;
        report->nextOutputRow = uint32_t(report->startRow);
        run.out->ReportHead(report);
    }
    const ReportQueryItem* item = run.Item(0);
    const uint32_t start = uint32_t(report->startRow);
    const int32_t column0 = run.Field(item, 0);
    uint32_t written = 0;
    while (int64_t(report->nextOutputRow) - start < report->firstLevelRows &&
           report->nextOutputRow < run.rows && written < kOneLevelRowsPerRun) {
        const RPTRow& row = run.Row(report->nextOutputRow);
        if (report->nextOutputRow != start) run.out->RowSeparator();
        run.texts->Clear();
        KeyText(run, column0, row.dimension1, row.rawValue);
        MeasureColumns(run, item, 1, 0, row.counters, true, row.dimension1);
        WriteLeaf(run, 0);
        ++report->nextOutputRow;
        ++written;
    }
    if (int64_t(report->nextOutputRow) - start < report->firstLevelRows &&
        report->nextOutputRow < run.rows)
        return PR_YIELD;
    return Finish(run, report->matchedRows);
}

// ---------------------------------------------------------------------------
// The grouped walks
// ---------------------------------------------------------------------------

// The first-level bookkeeping shared by the grouped members.
class GroupWalk {
public:
    GroupWalk(OutputRun& run, bool firstRun) : m_run(run), m_firstRun(firstRun) {
        ReportData* report = run.report;
        if (report->startRow < 0) report->startRow = 0;
        if (firstRun) SkipStartGroups();
    }

    // First-level groups counted beyond the start row exceed the limit.
    bool Exceeded() const {
        const ReportData* report = m_run.report;
        return report->firstLevelRows >= 0 &&
               int64_t(report->firstLevelGroupsOutput) - report->startRow > report->firstLevelRows;
    }
    bool MoreAllowed() const {
        const ReportData* report = m_run.report;
        return report->firstLevelRows < 0 ||
               int64_t(report->firstLevelGroupsOutput) - report->startRow < report->firstLevelRows;
    }

    // Takes up a first-level group; false when its rows are left for the
    // next run (the limit is exceeded, or this run's cap of groups is met).
    bool BeginGroup(bool firstOfRun) {
        ReportData* report = m_run.report;
        if (!firstOfRun || m_firstRun) ++report->firstLevelGroupsOutput;
        else m_run.out->RowSeparator();  // counted when the last run left it
        ++m_begun;
        return !Exceeded() && m_begun <= kGroupsPerRun;
    }
    // After a group's summary row, when another group may follow.
    void AfterSummary() {
        if (MoreAllowed() && m_begun < kGroupsPerRun) m_run.out->RowSeparator();
    }

    // The end of a run that stopped at `position`.
    PhaseResult End(uint32_t position) {
        m_run.report->nextOutputRow = position;
        if (position < m_run.rows && !Exceeded()) return PR_YIELD;
        return Finish(m_run, m_run.report->nonZeroFirstLevelRows);
    }

private:
    // The first run passes over the start row's first-level groups.
    void SkipStartGroups() {
        ReportData* report = m_run.report;
        uint32_t position = 0, groups = 0;
        while (position < m_run.rows && groups < uint32_t(report->startRow)) {
            const uint32_t key = m_run.Row(position).dimension1;
            while (position < m_run.rows && m_run.Row(position).dimension1 == key) ++position;
            ++groups;
        }
        report->nextOutputRow = position;
        report->firstLevelGroupsOutput = groups;
        m_run.out->ReportHead(report);
    }

    OutputRun& m_run;
    bool m_firstRun;
    uint32_t m_begun = 0;
};

struct Group {
    bool open = false;
    uint32_t key = 0;
    uint32_t first = 0;   // position of its first row
    int64_t rows = 0;     // rows (or second-level entries) met
    int64_t written = 0;  // entries written
    int64_t leaves = 0;   // third-level rows (three-level reports)
};

// The walk every grouped member shares: the rows from the next output row,
// by first-level group. `closeGroup(first)` writes what ends a group (its
// summary row); `openGroup()` resets what the member keeps below a new
// group; `eachRow(row, position, first)` takes one row of the group.
template <class CloseGroup, class OpenGroup, class EachRow>
PhaseResult WalkGroups(OutputRun& run, bool firstRun, CloseGroup closeGroup, OpenGroup openGroup,
                       EachRow eachRow) {
    GroupWalk walk(run, firstRun);
    Group first;
    uint32_t position = run.report->nextOutputRow;
    for (; position < run.rows; ++position) {
        const RPTRow& row = run.Row(position);
        if (!first.open || row.dimension1 != first.key) {
            const bool firstOfRun = !first.open;
            if (first.open) {
                closeGroup(first);
                walk.AfterSummary();
            }
            first = Group{true, row.dimension1, position};
            openGroup();
            if (!walk.BeginGroup(firstOfRun)) {
                first.open = false;
                break;
            }
        }
        eachRow(row, position, first);
    }
    if (first.open) closeGroup(first);
    return walk.End(position);
}

// The summary row of a first-level group in a two- or three-level report
// (`levels`); a three-level one also counts all of the group's rows.
void FirstLevelSummary(OutputRun& run, const Group& first, int levels) {
    const ReportQueryItem* item = run.Item(0);
    run.texts->Clear();
    KeyText(run, run.Field(item, 0), first.key, run.Row(first.first).rawValue);
    CountText(run, first.rows);
    if (levels == 3) CountText(run, first.leaves);
    MeasureColumns(run, item, levels, 0, run.Totals(run.firstLevel, first.key), false, 0);
    WriteSummary(run, 1);
}

// Two levels ----------------------------------------------------------------

PhaseResult TwoLevel(OutputRun& run, bool firstRun) {
    const ReportData* report = run.report;
    const ReportQueryItem* item = run.Item(0);
    return WalkGroups(
        run, firstRun, [&](const Group& first) { FirstLevelSummary(run, first, 2); }, [] {},
        [&](const RPTRow& row, uint32_t, Group& group) {
            if (Within(group.rows, report->secondLevelRows)) {
                if (group.rows > 0) run.out->RowSeparator();
                run.texts->Clear();
                KeyText(run, run.Field(item, 0), group.key, run.Row(group.first).rawValue);
                KeyText(run, run.Field(item, 1), row.dimension2, row.rawValue);
                MeasureColumns(run, item, 2, 0, row.counters, true, row.dimension2);
                WriteLeaf(run, group.rows > 0 ? 1 : 0);
            }
            ++group.rows;
        });
}

// Three levels --------------------------------------------------------------

// The second value of a pair id (0 when the pair is unknown).
uint32_t SecondOfPair(const OutputRun& run, uint32_t pair) {
    uint32_t first = 0, second = 0;
    if (!run.report->pairDataSet || IdToPair(run.report->pairDataSet, pair, &first, &second) != 0)
        return 0;
    return second;
}

void ThreeLevelSecondSummary(OutputRun& run, const Group& first, const Group& second) {
    const ReportQueryItem* item = run.Item(0);
    run.texts->Clear();
    KeyText(run, run.Field(item, 0), first.key, run.Row(first.first).rawValue);
    KeyText(run, run.Field(item, 1), SecondOfPair(run, second.key), run.Row(second.first).rawValue);
    CountText(run, second.rows);
    MeasureColumns(run, item, 3, 0, run.Totals(run.secondLevel, second.key), false, 0);
    WriteSummary(run, 2);
}

PhaseResult ThreeLevel(OutputRun& run, bool firstRun) {
    const ReportData* report = run.report;
    const ReportQueryItem* item = run.Item(0);
    Group second;
    int nesting = 0;  // of the next leaf: shared key columns with the last written
    // A second-level group gets its summary row only when its own rows
    // were written: the writer's nesting closes what its first leaf opened.
    auto closeSecond = [&](const Group& first) {
        if (second.open && second.written > 0) ThreeLevelSecondSummary(run, first, second);
        second.open = false;
    };
    auto closeFirst = [&](const Group& first) {
        closeSecond(first);
        FirstLevelSummary(run, first, 3);
    };
    auto openFirst = [&] {
        second.open = false;
        nesting = 0;
    };
    auto eachRow = [&](const RPTRow& row, uint32_t position, Group& first) {
        if (!second.open || row.dimension2 != second.key) {
            closeSecond(first);
            second = Group{true, row.dimension2, position};
            ++first.rows;
            nesting = std::min(nesting, 1);
        }
        // second-level position (1-based) at most the limit; leaf below it
        if ((report->secondLevelRows < 0 || first.rows <= report->secondLevelRows) &&
            Within(second.rows, report->thirdLevelRows)) {
            if (nesting > 0) run.out->RowSeparator();
            run.texts->Clear();
            KeyText(run, run.Field(item, 0), first.key, run.Row(first.first).rawValue);
            KeyText(run, run.Field(item, 1), SecondOfPair(run, second.key),
                    run.Row(second.first).rawValue);
            KeyText(run, run.Field(item, 2), row.dimension3, row.rawValue);
            MeasureColumns(run, item, 3, 0, row.counters, true, row.dimension3);
            WriteLeaf(run, nesting);
            nesting = 2;
            ++second.written;
        }
        ++second.rows;
        ++first.leaves;
    };
    return WalkGroups(run, firstRun, closeFirst, openFirst, eachRow);
}

// One-level group reports ---------------------------------------------------

void GroupSummaryRow(OutputRun& run, const Group& group) {
    const ReportQueryItem* item = run.Item(group.key);
    run.texts->Clear();
    LabelText(run, item ? item->groupLabel : nullptr);
    CountText(run, group.rows);
    MeasureColumns(run, item, 2, 1, run.Totals(run.firstLevel, group.key), false, 0);
    WriteSummary(run, 1);
}

PhaseResult OneLevelGroup(OutputRun& run, bool firstRun) {
    const ReportData* report = run.report;
    return WalkGroups(
        run, firstRun, [&](const Group& group) { GroupSummaryRow(run, group); }, [] {},
        [&](const RPTRow& row, uint32_t, Group& group) {
            const ReportQueryItem* item = run.Item(group.key);
            if (row.counters[0] == 0) {
                // The placeholder of a group without data.
                run.texts->Clear();
                LabelText(run, item ? item->groupLabel : nullptr);
                run.out->RowHead();
                run.out->EmptyRowOut(1, run.texts->Texts(), run.texts->Numeric());
                group.rows = 0;
                return;
            }
            if (Within(group.rows, report->secondLevelRows)) {
                if (group.rows > 0) run.out->RowSeparator();
                run.texts->Clear();
                LabelText(run, item ? item->groupLabel : nullptr);
                KeyText(run, run.Field(item, 0), row.dimension2, row.rawValue);
                MeasureColumns(run, item, 2, 1, row.counters, false, 0);
                WriteLeaf(run, group.rows > 0 ? 1 : 0);
            }
            ++group.rows;
        });
}

// Two-level group reports ---------------------------------------------------

// The query item (group) of a pair (first-level value, group number).
uint32_t GroupOfPair(const OutputRun& run, uint32_t pair) { return SecondOfPair(run, pair); }

void TwoLevelGroupRow(OutputRun& run, Group& first, const Group& group) {
    const ReportData* report = run.report;
    if (!Within(first.written, report->secondLevelRows)) return;
    const ReportQueryItem* item0 = run.Item(0);
    const ReportQueryItem* item = run.Item(GroupOfPair(run, group.key));
    run.texts->Clear();
    KeyText(run, run.Field(item0, 0), first.key, run.Row(first.first).rawValue);
    LabelText(run, item ? item->groupLabel : nullptr);
    MeasureColumns(run, item, 2, 0, run.Totals(run.secondLevel, group.key), false, 0);
    WriteLeaf(run, first.written > 0 ? 1 : 0);
    ++first.written;
    if (Within(first.written, report->secondLevelRows)) run.out->RowSeparator();
}

PhaseResult TwoLevelGroup(OutputRun& run, bool firstRun) {
    Group group;
    auto closeFirst = [&](Group& first) {
        if (group.open) TwoLevelGroupRow(run, first, group);
        FirstLevelSummary(run, first, 2);
    };
    auto openFirst = [&] { group.open = false; };
    auto eachRow = [&](const RPTRow& row, uint32_t position, Group& first) {
        if (!group.open || row.dimension2 != group.key) {
            if (group.open) TwoLevelGroupRow(run, first, group);
            group = Group{true, row.dimension2, position};
            ++first.rows;
        }
    };
    return WalkGroups(run, firstRun, closeFirst, openFirst, eachRow);
}

// ---------------------------------------------------------------------------
// The common frame
// ---------------------------------------------------------------------------

typedef PhaseResult (*OutputMember)(OutputRun& run, bool firstRun);

PhaseResult RunOutput(VMTTask* task, OutputMember member) {
    ReportData* report = static_cast<ReportData*>(task->data);
    if (!report) return PR_DONE;
    OutputRun run;
    run.report = report;
    run.context = report->databaseContext;
    run.out = report->output;
    run.list = report->rowList;
    if (IsReportReleaseRequested(report)) {
        task->data = nullptr;
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    if (!run.out) {
        // Nothing to write to (a slot made without a writer): the report
        // ends with what it computed.
        task->data = nullptr;
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    if (!run.context) {
        task->data = nullptr;
        return PhaseResult(FailReportGeneration(report, RC_FAILURE));
    }
    run.rows = run.list ? uint32_t(std::min<size_t>(report->matchedRows, run.list->GetRowCount())) : 0;
    if (report->matchedRows == 0 || run.rows == 0) {
        task->data = nullptr;
        run.out->NoRecords(report);
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    std::unique_ptr<ReportRowTexts> texts(new (std::nothrow) ReportRowTexts());
    if (!texts) {
        task->data = nullptr;
        return PhaseResult(FailReportGeneration(report, RC_OUT_OF_MEMORY));
    }
    run.texts = texts.get();
    const bool firstRun = report->nextOutputRow == 0;

    if (report->obscurer) {
        report->obscurer->SetRoleDatabase(run.context->handle, report->role);
        const int32_t category = CategoryField(run.context);
        run.categoryObscured = category >= 0 && report->obscurer->IsObscured(FieldName(run, category));
    }
    run.scope = FormatScopeOf(report);
    run.counters = run.context->layout.counterCount;
    if (const auto* view = static_cast<const SummaryRowView*>(report->rowView)) {
        run.firstLevel = view->FirstLevelTotals();
        run.secondLevel = view->SecondLevelTotals();
    }

    PhaseResult result = PR_DONE;
    try {
        result = member(run, firstRun);
    } catch (const HttpException&) {
        // The writer refused a call out of order: the report fails rather
        // than the worker.
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Report output out of order: reportID=\"%d\"",
                int32_t(report->reportId));
        result = PhaseResult(FailReportGeneration(report, RC_FAILURE));
    } catch (const std::bad_alloc&) {
        result = PhaseResult(FailReportGeneration(report, RC_OUT_OF_MEMORY));
    }
    if (result == PR_DONE) task->data = nullptr;
    return result;
}

}  // namespace

PhaseResult OutputOneLevelSummaryReport(VMTTask* task) { return RunOutput(task, &OneLevel); }
PhaseResult OutputTwoLevelSummaryReport(VMTTask* task) { return RunOutput(task, &TwoLevel); }
PhaseResult OutputThreeLevelSummaryReport(VMTTask* task) { return RunOutput(task, &ThreeLevel); }
PhaseResult OutputOneLevelGroupReport(VMTTask* task) { return RunOutput(task, &OneLevelGroup); }
PhaseResult OutputTwoLevelGroupReport(VMTTask* task) { return RunOutput(task, &TwoLevelGroup); }

int QueueReportOutput(ReportData* report) {
    PhaseFunction phase = &OutputOneLevelSummaryReport;
    const char* name = "OutputOneLevelSummaryReport";
    switch (report->reportType) {
        case RPT_LOG_DETAIL:
            return CreateReportOutputTask("OutputDetailReport", &OutputDetailReport, report)
                       ? RC_SUCCESS
                       : RC_QUEUE_FAILED;
        case RPT_TWO_LEVEL_SUMMARY:
            phase = &OutputTwoLevelSummaryReport;
            name = "OutputTwoLevelSummaryReport";
            break;
        case RPT_THREE_LEVEL_SUMMARY:
            phase = &OutputThreeLevelSummaryReport;
            name = "OutputThreeLevelSummaryReport";
            break;
        case RPT_ONE_LEVEL_GROUP:
            phase = &OutputOneLevelGroupReport;
            name = "OutputOneLevelGroupReport";
            break;
        case RPT_TWO_LEVEL_GROUP:
            phase = &OutputTwoLevelGroupReport;
            name = "OutputTwoLevelGroupReport";
            break;
        default: break;
    }
    SetReportPercentDone(report, kOutputPercentDone);
    return CreateReportOutputTask(name, phase, report) ? RC_SUCCESS : RC_QUEUE_FAILED;
}
