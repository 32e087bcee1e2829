// The sort of a summary report's row index, in slices, split over several
// sort tasks; and the view of the slot that the comparators read.
#include <atomic>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_result.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_report_format.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_summary.h"

// ---------------------------------------------------------------------------
// SummaryRowView
// ---------------------------------------------------------------------------

int32_t SummaryRowView::ReportType() const { return m_report->reportType; }
// Any nonzero sort direction counts as ascending.
bool SummaryRowView::IsAscending() const { return m_report->sortDirection != 0; }
int32_t SummaryRowView::SortColumn() const { return m_report->sortColumn; }
uint32_t SummaryRowView::FirstValueField() const {
    return m_report->databaseContext->layout.firstDataField;
}
uint32_t SummaryRowView::FirstCounterField() const {
    return m_report->databaseContext->layout.firstCounterField;
}
uint32_t SummaryRowView::CounterCount() const {
    return m_report->databaseContext->layout.counterCount;
}
uint32_t SummaryRowView::CurrentQueryItem() const {
    // A negative index is turned into 0 before the cast, which would otherwise make it a huge
    // unsigned number.
    return m_report->currentQueryItem < 0 ? 0 : uint32_t(m_report->currentQueryItem);
}
int32_t SummaryRowView::ColumnField(uint32_t item, uint32_t column) const {
    // -1 stands for "no field" and is returned for a missing item array, an item past the end or a
    // column above 2.
    if (!m_report->queryItems || item >= uint32_t(m_report->queryItemCount) || column > 2) return -1;
    return m_report->queryItems[item].columnFields[column];
}
RPTCounterVectors SummaryRowView::FirstLevelTotals() const {
    // The length is reported as 0 when the array is missing, so a reader that respects the length
    // does not touch a null pointer.
    return {m_report->firstLevelTotals, m_report->firstLevelTotals ? m_firstLevelCount : 0};
}
RPTCounterVectors SummaryRowView::SecondLevelTotals() const {
    return {m_report->secondLevelTotals, m_report->secondLevelTotals ? m_secondLevelCount : 0};
}
const char* SummaryRowView::ValueText(int32_t field, uint32_t id, char* buffer) const {
    const DataSet* dataSet = FieldDataSet(m_report->databaseContext, field);
    return dataSet ? IdToString(dataSet, id, buffer) : kNoValueText;
}
const char* SummaryRowView::CurrentItemValueText(uint32_t id, char* buffer) const {
    return ValueText(ColumnField(CurrentQueryItem(), 0), id, buffer);
}
// Returns 1 and leaves both outputs untouched when the report has no pair data set; otherwise the
// result is that of IdToPair.
int SummaryRowView::PairMembers(uint32_t pairId, uint32_t* first, uint32_t* second) const {
    if (!m_report->pairDataSet) return 1;
    return IdToPair(m_report->pairDataSet, pairId, first, second);
}

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

namespace {

// The count is a plain integer in the report but is changed by several sort tasks at once, so this
// file reaches it only through this atomic view.
std::atomic_ref<int32_t> TasksInFlight(ReportData* report) {
    return std::atomic_ref<int32_t>(report->tasksInFlight);
}

void MarkFailed(ReportData* report) {
    // The release store pairs with the acquire load in HasFailed.
    std::atomic_ref<uint8_t>(report->failed).store(1, std::memory_order_release);
}

bool HasFailed(ReportData* report) {
    return std::atomic_ref<uint8_t>(report->failed).load(std::memory_order_acquire) != 0;
}

// A sort state over first..last, or null when memory runs out.
ReportSortState* NewSortState(ReportData* report, uint32_t first, uint32_t last) {
    ReportSortState* state = new (std::nothrow) ReportSortState();
    if (!state) return nullptr;
    state->report = report;
    // Ranges include both ends, so a range with equal ends holds one row and needs no sorting.
    state->rangeStarts[0] = first;
    state->rangeEnds[0] = last;
    state->rangeCount = 1;
    return state;
}

// There is no bounds check. SortSlice keeps the stack small by pushing the larger side and going
// on with the smaller, which is at most half as long; a million rows need about 20 entries.
void Push(ReportSortState* state, uint32_t first, uint32_t last) {
    state->rangeStarts[state->rangeCount] = first;
    state->rangeEnds[state->rangeCount] = last;
    ++state->rangeCount;
}

// Hands first..last to a new sort task when a processor is free for it.
// 0 handed over; -1 no processor free (the caller sorts it); 2 or 38 when
// the new task could not be made (the report is then marked failed).
int SplitOff(ReportSortState* state, uint32_t first, uint32_t last) {
    ReportData* report = state->report;
    // The place is claimed before the limit is checked, so two tasks cannot both take the last
    // one. With 4 processors and 4 tasks running, the sum is 5 and the claim is taken back. It
    // also makes the new task count before it can run and finish.
    const int32_t count = TasksInFlight(report).fetch_add(1) + 1;
    if (count > int32_t(GlobalContext::GetProcessorCount())) {
        TasksInFlight(report).fetch_sub(1);
        return -1;
    }
    ReportSortState* other = NewSortState(report, first, last);
    int result = 0;
    if (!other) {
        result = RC_OUT_OF_MEMORY;
    } else {
        SetReportPercentDone(report, kSortPercentDone);
        if (!CreateReportSortTask("SortSummaryReportData", &SortSummaryReportData, other)) {
            // The state was not taken over by a task, so it is still owned here.
            delete other;
            result = RC_QUEUE_FAILED;
        }
    }
    if (result != 0) {
        // The calling task still counts itself, so the count cannot reach 0 before the failure is
        // marked.
        TasksInFlight(report).fetch_sub(1);
        MarkFailed(report);
    }
    return result;
}

// Sorts ranges until about kSortEntriesPerRun entries were partitioned.
// 0, or the result of a failed split.
int SortSlice(ReportSortState* state) {
    RPTRowList* list = state->report->rowList;
    uint32_t examined = 0;
    while (examined < kSortEntriesPerRun && state->rangeCount > 0) {
        --state->rangeCount;
        uint32_t start = state->rangeStarts[state->rangeCount];
        uint32_t end = state->rangeEnds[state->rangeCount];
        while (start < end && examined < kSortEntriesPerRun) {
            uint32_t mid = start + (end - start) / 2;
            // The budget is checked between partitions, so a range longer than the limit is still
            // partitioned in one go.
            examined += end - start;
            // `mid` goes in as the suggested pivot position and comes back as the place where the
            // pivot ended up. That row is final, so both sides leave it out.
            if (!list->PartitionRows(start, end, &mid, &state->pivot)) {
                start = end;  // in order
                break;
            }
            // Only when both sides are long enough is the left one offered to another task; this
            // one goes on with the right. If no processor is free, the code below handles both
            // sides here.
            if (mid - start > kSortSplitMinimum && end - mid > kSortSplitMinimum) {
                const int split = SplitOff(state, start, mid - 1);
                if (split > 0) return split;
                if (split == 0) {
                    start = mid + 1;
                    continue;
                }
            }
            // For 0..9 with the pivot at 7, the right side is smaller: 0..6 is pushed and 8..9 is
            // sorted next.
            if (end - mid < mid - start) {
                Push(state, start, mid - 1);
                start = mid + 1;
            } else {
                if (mid < end) Push(state, mid + 1, end);
                if (mid == 0) {
                    start = end;  // nothing left of a pivot at position 0
                    break;
                }
                end = mid - 1;
            }
        }
        // A range cut short by the budget goes back on the stack, so the next slice resumes with
        // it.
        if (start < end) Push(state, start, end);
    }
    return 0;
}

// The end of a sort task: the last one continues the report.
void FinishSortTask(ReportSortState* state, int result) {
    ReportData* report = state->report;
    delete state;
    // A count already at 0 (a run not begun by the report's first phase)
    // counts as the last task too, so the report still ends.
    if (TasksInFlight(report).fetch_sub(1) > 1) return;
    // The report goes on as a single task, so the count is put back to 1.
    TasksInFlight(report).store(1);
    if (HasFailed(report)) {
        // The failure may have happened in another task, in which case this one can have a result
        // of 0; 1 is then reported instead.
        FailReportGeneration(report, result ? result : 1);
    } else if (IsReportReleaseRequested(report)) {
        CompleteReportGeneration(report, false, nullptr);
    } else {
        report->currentQueryItem = 0;
        const int output = QueueReportOutput(report);
        if (output != 0) FailReportGeneration(report, output);
    }
}

}  // namespace

PhaseResult SortSummaryReportData(VMTTask* task) {
    ReportSortState* state = static_cast<ReportSortState*>(task->data);
    ReportData* report = state->report;
    int result = 0;
    if (HasFailed(report)) {
        result = 1;
    } else if (!IsReportReleaseRequested(report)) {
        result = SortSlice(state);
        // While ranges remain, the task keeps its state and sorts another slice on its next run. A
        // failed or released report skips the sorting and drops the remaining ranges.
        if (result == 0 && state->rangeCount > 0) return PR_YIELD;
    }
    task->data = nullptr;
    FinishSortTask(state, result);
    return PR_DONE;
}

int QueueSortSummaryReportData(ReportData* report) {
    if (!report->rowView) report->rowView = new (std::nothrow) SummaryRowView(report);
    if (!report->rowView || !report->rowList) return RC_QUEUE_FAILED;
    report->rowList->SelectRowComparator(report->rowView);
    SetReportPercentDone(report, kSortPercentDone);
    const size_t rows = report->rowList->GetRowCount();
    // An empty list gives the range 0..0, which compares nothing. The task is still queued,
    // because it is FinishSortTask that moves the report on to its output.
    ReportSortState* state = NewSortState(report, 0, rows ? uint32_t(rows - 1) : 0);
    if (!state) return RC_QUEUE_FAILED;
    if (!CreateReportSortTask("SortSummaryReportData", &SortSummaryReportData, state)) {
        delete state;
        return RC_QUEUE_FAILED;
    }
    return 0;
}
