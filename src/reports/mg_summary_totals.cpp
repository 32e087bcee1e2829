// The totals phases of summary reports: grand totals, first-level totals by
// dimension 1, the pair decomposition and second-level totals of three-level
// reports, and the empty rows of group reports; each then starts the sort.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_pagedavl_template.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_report_format.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_summary.h"

namespace {

constexpr const char* kNoMemoryMessage = "Insufficient memory to generate the report.";

struct TotalsRun {
    ReportData* report;
    RPTRowList* list;
    uint32_t counters;  // counters per row and per totals vector
};

// Adds the row's counters into `totals`. A vector counts as started once
// its first counter is not 0. Adding into a zeroed vector equals the copy
// of a group's first row, and a row whose first counter is 0 never wipes
// what earlier rows of its group added to the other counters.
// True when this row started the vector.
bool Accumulate(uint64_t* totals, const RPTRow& row, uint32_t counters) {
    const bool started = totals[0] != 0;
    for (uint32_t c = 0; c < counters; ++c) totals[c] += row.counters[c];
    return !started && totals[0] != 0;
}

// Adds `vectors` totals vectors into the grand totals.
void AddToGrand(const TotalsRun& run, const uint64_t* totals, size_t vectors) {
    uint64_t* grand = run.report->grandTotals;
    for (size_t v = 0; v < vectors; ++v)
        for (uint32_t c = 0; c < run.counters; ++c) grand[c] += totals[v * run.counters + c];
}

// A zeroed buffer of `vectors` totals vectors, or null.
uint64_t* ZeroedTotals(size_t vectors, uint32_t counters) {
    return static_cast<uint64_t*>(calloc(std::max<size_t>(vectors, 1), counters * sizeof(uint64_t)));
}

// The number of first-level values: the time groups of a time column, else
// the value count of the column's data set. Rows may name values interned
// after the report's start; the totals are sized to hold them too, so that
// no row indexes past its buffer.
size_t FirstLevelValueCount(const TotalsRun& run) {
    const ReportData* report = run.report;
    const ProfileContext* context = report->databaseContext;
    size_t n = 0;
    const int32_t field = report->queryItems ? report->queryItems[0].columnFields[0] : -1;
    if (field >= 0 && uint32_t(field) < context->layout.firstDataField) {
        n = size_t(std::max<int64_t>(report->queryItems[0].timeGroupCounts[0], 0));
    } else if (const DataSet* dataSet = FieldDataSet(context, field)) {
        n = AvlNextIndex(dataSet->tree);
    }
    return std::max(n, run.list->GetDimension1Bound());
}

// Allocates the grand totals and the first-level totals (when `firstLevel`
// is not 0). False when memory runs out.
bool AllocateTotals(TotalsRun& run, size_t firstLevel) {
    ReportData* report = run.report;
    free(report->grandTotals);
    report->grandTotals = ZeroedTotals(1, run.counters);
    free(report->firstLevelTotals);
    report->firstLevelTotals = nullptr;
    report->nonZeroFirstLevelRows = 0;
    if (!report->grandTotals) return false;
    if (firstLevel == 0) return true;
    report->firstLevelTotals = ZeroedTotals(firstLevel, run.counters);
    return report->firstLevelTotals != nullptr;
}

// Adds the row (item, 0, 0) of every query item without rows.
bool AddEmptyGroupRows(TotalsRun& run) {
    ReportData* report = run.report;
    for (int32_t i = 0; i < report->queryItemCount; ++i) {
        if (report->queryItems[i].rowCount != 0) continue;
        if (run.list->AppendRow(uint32_t(i), 0, 0) == kRPTNoRow) return false;
        ++report->matchedRows;
    }
    return true;
}

// Fills the first-level totals (zeroed, `firstLevel` vectors) by dimension
// 1, and from them the grand totals: every row lies in exactly one group,
// so the groups' sums are the rows' sums. The sums the row list kept while
// the rows were merged are taken as they are; else the rows are read in
// creation order, the order they lie in memory (sums do not depend on it).
void AccumulateFirstLevel(TotalsRun& run, size_t firstLevel) {
    uint64_t* totals = run.report->firstLevelTotals;
    const RPTRowList* list = run.list;
    const uint32_t counters = run.counters;
    uint32_t started = 0;
    if (const std::vector<uint64_t>* sums = list->GetDimension1Sums()) {
        const size_t kept = std::min(firstLevel, sums->size() / kRPTMaxCounters);
        for (size_t v = 0; v < kept; ++v) {
            const uint64_t* sum = sums->data() + v * kRPTMaxCounters;
            std::copy(sum, sum + counters, totals + v * counters);
            started += sum[0] != 0;
        }
    } else {
        for (size_t r = 0; r < list->GetRowCount(); ++r) {
            const RPTRow& row = list->GetRow(r);
            started += Accumulate(totals + size_t(row.dimension1) * counters, row, counters);
        }
    }
    run.report->nonZeroFirstLevelRows += started;
    AddToGrand(run, totals, firstLevel);
}

// Binds the view (with the totals' lengths), selects the comparator and
// queues the sort; fails the report when that cannot be done.
PhaseResult StartSort(TotalsRun& run, size_t firstLevel, size_t secondLevel) {
    ReportData* report = run.report;
    if (!report->rowView) report->rowView = new (std::nothrow) SummaryRowView(report);
    if (!report->rowView) return PhaseResult(FailReportGeneration(report, RC_QUEUE_FAILED));
    static_cast<SummaryRowView*>(report->rowView)->SetTotalsCounts(firstLevel, secondLevel);
    const int result = QueueSortSummaryReportData(report);
    if (result != 0) return PhaseResult(FailReportGeneration(report, result));
    return PR_DONE;
}

// The common beginning: null when the phase ends here (release requested,
// or no row list to total).
ReportData* BeginTotals(VMTTask* task, TotalsRun* run) {
    ReportData* report = static_cast<ReportData*>(task->data);
    task->data = nullptr;
    if (!report) return nullptr;
    if (IsReportReleaseRequested(report)) {
        CompleteReportGeneration(report, false, nullptr);
        return nullptr;
    }
    if (!report->rowList) report->rowList = new (std::nothrow) RPTRowList();
    if (!report->rowList) {
        FailReportGeneration(report, RC_OUT_OF_MEMORY);
        return nullptr;
    }
    *run = {report, report->rowList, report->databaseContext->layout.counterCount};
    return report;
}

PhaseResult NoMemory(ReportData* report) {
    return PhaseResult(FailReportGeneration(report, RC_OUT_OF_MEMORY));
}

}  // namespace

PhaseResult TotalOneLevelSummaryReport(VMTTask* task) {
    TotalsRun run{};
    ReportData* report = BeginTotals(task, &run);
    if (!report) return PR_DONE;
    if (!AllocateTotals(run, 0)) return NoMemory(report);
    for (size_t r = 0; r < run.list->GetRowCount(); ++r)
        AddToGrand(run, run.list->GetRow(r).counters, 1);
    return StartSort(run, 0, 0);
}

PhaseResult TotalTwoLevelSummaryReport(VMTTask* task) {
    TotalsRun run{};
    ReportData* report = BeginTotals(task, &run);
    if (!report) return PR_DONE;
    size_t n = 0;
    if (report->reportType == RPT_ONE_LEVEL_GROUP) {
        if (!AddEmptyGroupRows(run)) {
            JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "%s", kNoMemoryMessage);
            return NoMemory(report);
        }
        n = std::max(size_t(report->queryItemCount), run.list->GetDimension1Bound());
    } else {
        n = FirstLevelValueCount(run);
    }
    if (!AllocateTotals(run, n)) return NoMemory(report);
    AccumulateFirstLevel(run, n);
    return StartSort(run, n, 0);
}

PhaseResult TotalThreeLevelSummaryReport(VMTTask* task) {
    TotalsRun run{};
    ReportData* report = BeginTotals(task, &run);
    if (!report) return PR_DONE;
    const size_t n = FirstLevelValueCount(run);
    if (!AllocateTotals(run, n)) return NoMemory(report);

    FreeDataSet(report->pairDataSet);
    report->pairDataSet = nullptr;
    const ReportQueryItem& item = report->queryItems[0];
    const int created = CreateTempDataSet(report->databaseContext, DST_PAIR, item.columnFields[0],
                                          item.columnFields[1], -1, &report->pairDataSet);
    if (created != RC_SUCCESS) return PhaseResult(FailReportGeneration(report, created));

    // Dimension 2 becomes the pair (dimension 1, dimension 2).
    for (size_t p = 0; p < run.list->GetRowCount(); ++p) {
        const RPTRow& row = run.list->GetSortedRow(p);
        const uint32_t pair = PairToId(report->pairDataSet, row.dimension1, row.dimension2);
        if (pair == 0) return NoMemory(report);
        if (run.list->SetRowDimensions(p, row.dimension1, pair, row.dimension3) != 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Invalid row index %d in Report data", int(p));
            return PhaseResult(FailReportGeneration(report, RC_CAPACITY_EXHAUSTED));
        }
    }
    AccumulateFirstLevel(run, n);

    // Every first-level value with data lists every group.
    if (report->reportType == RPT_TWO_LEVEL_GROUP) {
        for (size_t v = 0; v < n; ++v) {
            if (report->firstLevelTotals[v * run.counters] == 0) continue;
            for (int32_t j = 0; j < report->queryItemCount; ++j) {
                int isNew = 0;
                const uint32_t pair = PairToId_FlagNew(report->pairDataSet, uint32_t(v), uint32_t(j), &isNew);
                if (pair == 0) return NoMemory(report);
                if (!isNew) continue;
                if (run.list->AppendRow(uint32_t(v), pair, 0) == kRPTNoRow) {
                    JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "%s", kNoMemoryMessage);
                    return NoMemory(report);
                }
                ++report->matchedRows;
            }
        }
    }

    const size_t pairs = AvlNextIndex(report->pairDataSet->tree);
    free(report->secondLevelTotals);
    report->secondLevelTotals = ZeroedTotals(pairs, run.counters);
    report->secondLevelTotalsCount = 0;
    if (!report->secondLevelTotals) return NoMemory(report);
    for (size_t p = 0; p < run.list->GetRowCount(); ++p) {
        const RPTRow& row = run.list->GetSortedRow(p);
        if (Accumulate(report->secondLevelTotals + size_t(row.dimension2) * run.counters, row,
                       run.counters))
            ++report->secondLevelTotalsCount;
    }
    return StartSort(run, n, pairs);
}

PhaseFunction SummaryTotalsPhase(int32_t reportType, const char** phaseName) {
    switch (reportType) {
        case RPT_TWO_LEVEL_SUMMARY:
        case RPT_ONE_LEVEL_GROUP:
            *phaseName = "TotalTwoLevelSummaryReport";
            return &TotalTwoLevelSummaryReport;
        case RPT_THREE_LEVEL_SUMMARY:
        case RPT_TWO_LEVEL_GROUP:
            *phaseName = "TotalThreeLevelSummaryReport";
            return &TotalThreeLevelSummaryReport;
        default:
            *phaseName = "TotalOneLevelSummaryReport";
            return &TotalOneLevelSummaryReport;
    }
}
