// Summary reports (types 1 to 5): preparation of the query items, their
// finalisation (reduced key sets, counters built from the detail records),
// the merge of hour and day counters into the row list, the totals phases
// and the sort of the row index, which then hands the report to its output
// phase.
//
// The query task runs "PrepareSummaryReportQuery" (one query item per run)
// -> "FinalizeSummaryQuery" (which passes use-detail items through
// "BuildCountersFromDetail", one visited hour per run, and comes back) ->
// "MergeSummaryReportData" (one counters table per run). Each runs alone on
// the report's query task, so the report needs no lock of its own. The
// merge searches the open hour and day tables and loads counters files
// only while it holds the process-wide data-read gate
// (GlobalContext::sm_nDataReadGate, shared with the detail reader), and
// reads a table that ingestion may still write under the step lock of the
// table's data set.
//
// Then: merge -> "TotalOneLevelSummaryReport" /
// "TotalTwoLevelSummaryReport" / "TotalThreeLevelSummaryReport" (a new task
// on the report-sort table; each fills the report's grand, first-level and
// second-level totals, adds the empty rows of group reports, binds the row
// list to the report's SummaryRowView and queues the first sort task) ->
// "SortSummaryReportData" (one or more tasks on the report-sort table) ->
// QueueReportOutput, by the last sort task to end.
//
// While the totals phase runs no other phase of the report runs, so it
// needs no lock. The sort tasks of one report work on disjoint ranges of
// the row index and only read rows, totals and the view; the report's
// tasks-in-flight counter (atomic increments and decrements) elects the
// last of them, which alone continues the report.
#pragma once

#include <cstdint>
#include <vector>

#include "core/mg_task.h"
#include "logdb/mg_counters.h"
#include "reports/mg_reports.h"
#include "reports/mg_rptrowlist.h"

// Pending ranges one sort task can hold; pushing the larger side of every
// partition keeps the stack below log2(rows) entries.
constexpr int32_t kSortRangeStackSize = 40;
// Index entries a sort run partitions before it yields its worker.
constexpr uint32_t kSortEntriesPerRun = 100000;
// Both sides of a partition must exceed this many entries before one side
// is handed to a further sort task.
constexpr uint32_t kSortSplitMinimum = 10000;
// Progress shown while a report is sorted.
constexpr float kSortPercentDone = 85.0f;
constexpr const char kReportSortStateTag[8] = "=RPSORT";
constexpr const char kReportMergeStateTag[8] = "=RPMERG";
// Records read from an hour's ".main" file per read while counters are
// built from the detail records.
constexpr uint32_t kDetailRecordsPerRead = 400;
// Keys the counters table of one hour built from detail starts with.
constexpr uint32_t kDetailCountersKeys = 512;
// Progress: counting from detail adds up to this much, spread over the
// hours of all items; the merge then rises to kMergePercentDone.
constexpr float kDetailPercentShare = 64.0f;
constexpr float kMergePercentDone = 73.0f;
// Whether cs_host values are shown decoded from punycode (default false).
constexpr const char* kEnablePunycodeDecodePath =
    "preferences.report_generation_settings.enable_punycode_decode";

// The preference above, read under the settings-tree lock (false without
// settings).
bool ReadPunycodePreference();

// Task data of one sort task; owned by the task, freed by its last run.
struct ReportSortState {
    char heapTag[8] = {'=', 'R', 'P', 'S', 'O', 'R', 'T', '\0'};
    ReportData* report = nullptr;  // not owned
    uint64_t pivot = 0;            // scratch: the last pivot's row number
    uint32_t rangeStarts[kSortRangeStackSize] = {};
    uint32_t rangeEnds[kSortRangeStackSize] = {};
    int32_t rangeCount = 0;        // a stack: the last pushed is taken first
};

// Task data of "BuildCountersFromDetail" and "MergeSummaryReportData";
// owned by the task, freed when its phase hands the task on.
struct ReportMergeState {
    char heapTag[8] = {'=', 'R', 'P', 'M', 'E', 'R', 'G', '\0'};
    ReportData* report = nullptr;  // not owned
    float step = 0;                // progress added per finished hour
    // The merge's record of the values it has put into the report's
    // second- and third-level value sets (1 at a value's index), so that a
    // set is searched once per distinct value, not once per new row.
    std::vector<uint8_t> secondLevelSeen;
    std::vector<uint8_t> thirdLevelSeen;
    // Per part (main, video) of the current query item, the day (hour
    // number of its first hour) last merged from its day table; -1 none.
    // The other part's hours lie between a day's hours in the item's hour
    // list, so hours of such a day may still come after it: they are in
    // its table already.
    int64_t dayFromTable[2] = {-1, -1};
};

// The first step of both phases that own a ReportMergeState: when the
// report's release was requested, frees the state, completes the report
// unfinished and answers true (the phase then returns PR_DONE).
bool EndMergeIfReleased(VMTTask* task, ReportMergeState* state);

// What the row list's comparators read of a report slot and its database.
// Owned by the slot (ReportData::rowView, freed with the report's results);
// made by the totals phase, which also records the totals' lengths here.
// The slot's members it reads must not change while a sort runs.
class SummaryRowView : public RPTRowReport {
public:
    explicit SummaryRowView(const ReportData* report) : m_report(report) {}

    // Vectors in the first-level / second-level totals buffers.
    void SetTotalsCounts(size_t firstLevel, size_t secondLevel) {
        m_firstLevelCount = firstLevel;
        m_secondLevelCount = secondLevel;
    }

    int32_t ReportType() const override;
    bool IsAscending() const override;
    int32_t SortColumn() const override;
    uint32_t FirstValueField() const override;
    uint32_t FirstCounterField() const override;
    uint32_t CounterCount() const override;
    uint32_t CurrentQueryItem() const override;
    int32_t ColumnField(uint32_t item, uint32_t column) const override;
    RPTCounterVectors FirstLevelTotals() const override;
    RPTCounterVectors SecondLevelTotals() const override;
    const char* ValueText(int32_t field, uint32_t id, char* buffer) const override;
    const char* CurrentItemValueText(uint32_t id, char* buffer) const override;
    int PairMembers(uint32_t pairId, uint32_t* first, uint32_t* second) const override;

private:
    const ReportData* m_report;
    size_t m_firstLevelCount = 0;
    size_t m_secondLevelCount = 0;
};

// ---------------------------------------------------------------------------
// Preparation
// ---------------------------------------------------------------------------

// Phase on the report-query table (task data: the report, after the filter
// phases). Prepares the current query item per run: key and time columns,
// filter-only fields, use of detail, the key and counters data sets (slots
// and field positions), application markers, and the visited hours
// (ascending, with part flags and per time column their group), whole days
// and first hour included; an in-memory key data set when no stored one
// covers the key columns, and the spare key data set. Reads the hour lists
// under the context's ltcProfileModify. Returns PR_YIELD after each item;
// after the last the task's next phase is FinalizeSummaryQuery. A failure
// fails the report (1 too many columns or an unusable date, 2 out of
// memory, or the data set's result) and returns PR_DONE.
PhaseResult PrepareSummaryReportQuery(VMTTask* task);

// ---------------------------------------------------------------------------
// Finalisation and counters from detail
// ---------------------------------------------------------------------------

// Phase after the preparation (task data: the report). From the current
// query item on: an item that must count from detail (and has hours) hands
// the task to BuildCountersFromDetail with a new ReportMergeState and
// returns PR_YIELD; an item of a filtered two- or three-level summary whose
// counters source holds no category field gets its reduced key set. When
// every item is done: row size, each item's row space and row key base,
// an empty row list, zeroed grand totals, and the task moves on to
// MergeSummaryReportData (PR_YIELD). A failure fails the report (2 out of
// memory, or the reduced set's result) and returns PR_DONE.
PhaseResult FinalizeSummaryQuery(VMTTask* task);

// Phase (task data: ReportMergeState): reads the ".main" records of one
// visited hour of the current query item, 400 at a time into the report's
// read buffer, counts those its filters accept (category slots translated
// first) into a new counters table and writes that table as the hour's
// per-report counters file ("<h><fields>_<item>_<report id>.cnt") in the
// hour's part. After the item's last hour the task goes back to
// FinalizeSummaryQuery with the next item. A ".main" file that does not
// open or a counters file that cannot be created fails the report with 20.
PhaseResult BuildCountersFromDetail(VMTTask* task);

// Counts one ".main" record into `table` under the keys of the current
// item's key data set (else its counters data set): a stored pair or
// triplet is interned into under its step lock; the category field adds
// once per category slot up to the first zero slot. 0, or 2 when a row
// cannot be made (the record then is partly counted).
int AddRecordToReportCounters(ReportData* report, const uint8_t* record, CTree* table);

// The data set whose name the item's per-report counters files carry, and
// whose ids key their rows: the key data set, else the counters data set.
DataSet* DetailCountersDataSet(const ReportQueryItem* item);

// Deletes the per-report counters files of query item `itemIndex` (one per
// visited hour, in the hour's part). Called while the slot is freed, before
// the item's key data set is.
void DeleteReportCounterFiles(ReportData* report, int32_t itemIndex);

// ---------------------------------------------------------------------------
// Merge
// ---------------------------------------------------------------------------

// Phase (task data: ReportMergeState): merges one counters table per run
// into the report's row list: a whole UTC day's table where the item may
// use day counters, else the hour's (the open table of the hour, else its
// counters file, else for a use-detail item its per-report file). Returns
// PR_YIELD while hours remain or the data-read gate is busy; after the last
// item it queues the totals phase of the report type (progress 73) and
// returns PR_DONE, the merge state freed. Out of memory fails the report
// with 2, a totals task that cannot be queued with 38.
PhaseResult MergeSummaryReportData(VMTTask* task);
// The rows from which a table whose rows each make a row of a key of their
// own is read and merged by several threads; 0 restores the shipped
// threshold. For tests, which reach that path with small tables.
void SetSpreadWalkRowsForTest(uint32_t rows);

// ---------------------------------------------------------------------------
// Totals (task phases; task data: the report, which has a row list and a
// database context). Each returns 0: its task ends after queueing the sort,
// or after failing or completing the report.
// ---------------------------------------------------------------------------

// Grand totals only (type 1, and any type without its own phase).
PhaseResult TotalOneLevelSummaryReport(VMTTask* task);
// Types 2 and 4: first-level totals by dimension 1; type 4 first adds an
// empty row (item index, 0, 0) for every query item without rows.
PhaseResult TotalTwoLevelSummaryReport(VMTTask* task);
// Types 3 and 5: rewrites dimension 2 of every row to the id of the pair
// (dimension 1, dimension 2) in the report's pair data set, then first- and
// second-level totals; type 5 first adds an empty row for every group
// missing under a first-level value that has data.
PhaseResult TotalThreeLevelSummaryReport(VMTTask* task);
// The totals phase of a report type.
PhaseFunction SummaryTotalsPhase(int32_t reportType, const char** phaseName);

// ---------------------------------------------------------------------------
// Sorting
// ---------------------------------------------------------------------------

// Sort task phase (task data: ReportSortState). Returns PR_YIELD while its
// ranges are not done, else PR_DONE (its state freed); the last sort task
// of the report moves it on to QueueReportOutput.
PhaseResult SortSummaryReportData(VMTTask* task);

// Starts the sort of a report whose totals are built: binds the row list to
// the report's view, progress 85, and queues one sort task over the whole
// index. The caller has set the report running with tasks in flight 1.
// 0 queued; 38 when the state or the task cannot be made (nothing queued).
int QueueSortSummaryReportData(ReportData* report);

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// The output phases walk the sorted rows from the report's next output row
// and hand them as texts to the report's writer (ReportHead once, leaf rows
// between RowHead and RowTail, group summary rows as bare RowOut, an empty
// group of a one-level group report through EmptyRowOut, ReportTail at the
// end, or NoRecords alone). A run writes at most kOneLevelRowsPerRun rows
// (one level) or begins at most kGroupsPerRun first-level groups and then
// yields; a grouped run stops only where a first-level group begins. The
// report's start row, limits (first, second and third level; negative:
// all) and show-last flag decide what is written; the last run writes the
// tail and completes the report.

// Rows one run of the one-level member writes at most.
constexpr uint32_t kOneLevelRowsPerRun = 1000;
// First-level groups one run of a grouped member begins at most.
constexpr uint32_t kGroupsPerRun = 100;
// Progress shown once the output is queued.
constexpr float kOutputPercentDone = 97.0f;

// Queues the output phase of the report's type on the report-output table
// (type 6: "OutputDetailReport", progress unchanged; others progress 97).
// 0 queued, 38 when the table is full. Called by the last sort task, by the
// detail phases and by a paging request that has reset the limits (the
// next output row and groups output are 0 after every completion).
int QueueReportOutput(ReportData* report);

// The output phases (task data: the report, which has a sorted row list
// with its totals). PR_YIELD while rows remain, PR_DONE after ReportTail
// (or NoRecords) and CompleteReportGeneration. A writer call out of order
// fails the report instead of the worker.
PhaseResult OutputOneLevelSummaryReport(VMTTask* task);
PhaseResult OutputTwoLevelSummaryReport(VMTTask* task);
PhaseResult OutputThreeLevelSummaryReport(VMTTask* task);
PhaseResult OutputOneLevelGroupReport(VMTTask* task);
PhaseResult OutputTwoLevelGroupReport(VMTTask* task);
