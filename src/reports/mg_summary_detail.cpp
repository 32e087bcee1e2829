// The second summary phase: reduced key sets, counters built from the
// detail records of use-detail items (one per-report counters file per
// visited hour), and the row-key space of the report before the merge.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_pagedavl_template.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter_match.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_summary.h"
#include "reports/mg_summary_internal.h"

namespace {

// Finalises the query items one after another and lays out the row-key space for the merge.
// FinalizeSummaryQuery walks the items; one that counts from detail is handed to
// BuildCountersFromDetail, which handles one hour per run and returns the task with
// currentQueryItem already advanced. The two phases share the report's currentQueryItem, hourIndex
// and readBuffer, while task->data alternates between the report itself and a ReportMergeState
// pointing to it. LayOutRows ends the walk and hands the task to the merge. Failures end in Fail,
// which clears the task's data before failing the report, so a ReportMergeState must be freed
// before that.
PhaseResult Fail(VMTTask* task, ReportData* report, int code) {
    task->data = nullptr;
    return PhaseResult(FailReportGeneration(report, code));
}

// The reduced key set of an item: every id of `source` whose components
// its filter sets accept. 0 or the data set's result.
int BuildReducedKeySet(ReportData* report, ReportQueryItem* item, DataSet* source) {
    ProfileContext* context = report->databaseContext;
    const int32_t fields[3] = {source->fieldIndex1, source->fieldIndex2, source->fieldIndex3};
    DataSet* reduced = nullptr;
    const int result = CreateTempDataSet(context, DST_SINGLE, fields[0], fields[1], fields[2], &reduced);
    if (result != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Error %d when creating the reduced data set for (%d, %d, %d)",
                result, fields[0], fields[1], fields[2]);
        return result;
    }
    // The id bound is read once, so the loop covers the ids present at this moment.
    const uint32_t count = AvlNextIndex(source->tree);
    const uint32_t components = DataSetFieldCount(source);
    const DataSetIdSplitter splitter(source);
    for (uint32_t id = 0; id < count; ++id) {
        uint32_t ids[3] = {0, 0, 0};
        splitter.Split(id, ids);
        // What is stored as the value is the source id itself, not its components. The reduced set
        // thus numbers the accepted source ids compactly, and its own ids can serve as row keys.
        if (MatchSummaryKey(item->filterSets, fields, ids, components, false, true, 0))
            SingleToId(reduced, id);
    }
    // The old reduced set is replaced only once the new one is filled, so a failed creation leaves
    // the item as it was.
    FreeDataSet(item->reducedKeySet);
    item->reducedKeySet = reduced;
    item->reducedKeyCount = AvlNextIndex(reduced->tree);
    return RC_SUCCESS;
}

// Step 3 of a run: the row-key space, the row list and the grand totals;
// then the merge. 0 or 2.
int LayOutRows(VMTTask* task, ReportData* report) {
    const ProfileContext* context = report->databaseContext;
    // A row takes the counters, 4 bytes for each level and 8 bytes more: with 40 counter bytes and
    // 3 levels that is 40 + 12 + 8 = 60.
    report->rowSize = int32_t(context->layout.counterBytes + 4 * report->levels + 8);
    report->rowSpaceSize = 0;
    report->mergedCounterRows = 0;
    uint64_t base = 0;
    for (int32_t i = 0; i < report->queryItemCount; ++i) {
        ReportQueryItem* item = &report->queryItems[i];
        const uint64_t keys = item->reducedKeySet ? item->reducedKeyCount : item->keyValueCount;
        // One key is reserved for every combination of both time groups and a key value, whether
        // or not data exists for it. With time group counts 24 and 1 and 50 keys the item gets
        // 1200 row keys.
        item->rowSpace = uint64_t(item->timeGroupCounts[1]) * uint64_t(item->timeGroupCounts[0]) * keys;
        // Each item's range starts where the previous one ends, so equal keys of different items
        // never share a row. Items of 1200 and 300 keys get the bases 0 and 1200, and the list is
        // sized for 1500.
        item->rowKeyBase = base;
        base += item->rowSpace;
        report->rowSpaceSize += item->rowSpace;
    }
    delete report->rowList;
    report->rowList = new (std::nothrow) RPTRowList(report->rowSpaceSize);
    if (!report->rowList) return RC_OUT_OF_MEMORY;
    // Finalising left currentQueryItem past the last item; the merge has to start again at the
    // first item and hour.
    report->currentQueryItem = 0;
    report->hourIndex = 0;
    free(report->grandTotals);
    report->grandTotals = static_cast<uint64_t*>(
        calloc(std::max<uint32_t>(context->layout.counterCount, 1), sizeof(uint64_t)));
    if (!report->grandTotals) return RC_OUT_OF_MEMORY;
    ReportMergeState* state = new (std::nothrow) ReportMergeState;
    if (!state) return RC_OUT_OF_MEMORY;
    state->report = report;
    // An item without hours still counts one step, so the share stays finite.
    const int32_t hours = std::max(report->queryItems[0].hourCount, 1);
    // Spreads the progress still missing to 73 evenly, using the first item's hours. At 64 with 3
    // hours and 3 items, each hour adds 9 / 3 / 3 = 1.
    state->step = (kMergePercentDone - ReportPercentDone(report)) / float(hours) /
                  float(std::max(report->queryItemCount, 1));
    // Switched only after every allocation has succeeded: until then task->data is still the
    // report, and the caller can fail it without a state to free.
    task->data = state;
    task->phase = &MergeSummaryReportData;
    task->phaseName = "MergeSummaryReportData";
    return RC_SUCCESS;
}

// Slots 1 to 3 of a category value through the translation table, up to
// the first empty one; slot 0 always.
void TranslateRecordCategory(const ProfileContext* context, uint8_t* record, int32_t categoryField) {
    if (categoryField < 0) return;
    // Data fields are 4-byte words after the record header, numbered from firstDataField. If that
    // is 5, field 7 lies 8 bytes behind the header.
    uint8_t* word = record + kMainRecordHeaderSize + 4 * (uint32_t(categoryField) - context->layout.firstDataField);
    uint32_t value;
    memcpy(&value, word, sizeof value);
    value = TranslateCategorySlots(context, value);
    memcpy(word, &value, sizeof value);
}

}  // namespace

DataSet* DetailCountersDataSet(const ReportQueryItem* item) {
    // The build and the deletion of the per-report files both choose through here. They have to
    // agree, because the data set is part of what identifies the file.
    return item->keyDataSet ? item->keyDataSet : item->countersDataSet;
}

PhaseResult FinalizeSummaryQuery(VMTTask* task) {
    ReportData* report = static_cast<ReportData*>(task->data);
    if (IsReportReleaseRequested(report)) {
        task->data = nullptr;
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    const ProfileContext* context = report->databaseContext;
    // The loop resumes at the stored index, so items finished in earlier runs are not handled
    // again.
    for (; report->currentQueryItem < report->queryItemCount; ++report->currentQueryItem) {
        ReportQueryItem* item = &report->queryItems[report->currentQueryItem];
        // A key data set made for the report is empty until detail records
        // fill it: stored counters cannot number its rows.
        if (item->keyFromDetail && item->hourCount > 0) item->useDetail = 1;
        if (item->hourCount > 0 && item->useDetail) {
            // Allocated once and kept by the report, so later items and hours reuse it.
            if (!report->readBuffer)
                report->readBuffer = malloc(size_t(kDetailRecordsPerRead) * context->layout.recordSize);
            ReportMergeState* state = new (std::nothrow) ReportMergeState;
            if (!report->readBuffer || !state) {
                delete state;
                return Fail(task, report, RC_OUT_OF_MEMORY);
            }
            // The detail counters are written per hour, so the merge must not take a whole day's
            // table for this item.
            item->wholeDays = 0;
            report->hourIndex = 0;
            state->report = report;
            // The 64 percent are shared by items, then by hours: with 2 items and 8 hours in this
            // one, each hour adds 64 / 8 / 2 = 4.
            state->step = kDetailPercentShare / float(item->hourCount) /
                          float(std::max(report->queryItemCount, 1));
            task->data = state;
            task->phase = &BuildCountersFromDetail;
            task->phaseName = "BuildCountersFromDetail";
            return PR_YIELD;
        }
        // The counters data set comes first here, the reverse of DetailCountersDataSet, because
        // this item's rows come from stored counters.
        DataSet* source = item->countersDataSet ? item->countersDataSet : item->keyDataSet;
        const bool levels = report->reportType == RPT_TWO_LEVEL_SUMMARY ||
                            report->reportType == RPT_THREE_LEVEL_SUMMARY;
        if (source && !HoldsCategoryField(context, source) && item->keyDataSet && item->filtered &&
            levels) {
            const int result = BuildReducedKeySet(report, item, source);
            if (result != RC_SUCCESS) return Fail(task, report, result);
        }
    }
    const int result = LayOutRows(task, report);
    if (result != RC_SUCCESS) return Fail(task, report, result);
    return PR_YIELD;
}

int AddRecordToReportCounters(ReportData* report, const uint8_t* record, CTree* table) {
    ProfileContext* context = report->databaseContext;
    const ReportQueryItem* item = &report->queryItems[report->currentQueryItem];
    DataSet* dataSet = DetailCountersDataSet(item);
    if (!dataSet) return RC_SUCCESS;
    RecordCounters counters;
    const int decoded = counters.Decode(context, record);
    if (decoded != RC_SUCCESS) return decoded;
    const int32_t fields[3] = {dataSet->fieldIndex1, dataSet->fieldIndex2, dataSet->fieldIndex3};
    uint32_t values[3] = {0, 0, 0};
    int32_t category = -1;
    for (int k = 0; k < 3; ++k) {
        // A negative field is an unused component; its value stays 0.
        if (fields[k] < 0) continue;
        values[k] = MainRecordValue(context, record, fields[k]);
        // Only the first category component is remembered, and only that one is expanded by slot
        // below.
        if (category < 0 && IsCategoryField(context, fields[k])) category = k;
    }
    // The counters are decoded once and added in full under each key, so a record in two
    // categories counts fully in both.
    auto add = [&](uint32_t key) { return CTreeAddCounters(table, key, counters.Data(), context); };
    const bool multi = dataSet->type == DST_PAIR || dataSet->type == DST_TRIPLET;
    if (!multi) {
        if (category < 0) return add(values[0]);
        // Slots are filled from the front, so the first 0 ends the list: 7, 3, 0 adds under 7 and
        // 3. A record whose first slot is 0 adds nothing.
        for (int slot = 0; slot < kCategorySlots; ++slot) {
            const uint32_t value = CategorySlot(values[0], slot);
            if (value == 0) break;
            if (const int result = add(value)) return result;
        }
        return RC_SUCCESS;
    }
    // Ingestion interns into a stored pair or triplet under its step lock.
    OptionalStepLock hold(context, dataSet->stepIndex);
    auto keyOf = [&](const uint32_t* v) {
        return dataSet->type == DST_TRIPLET ? TripletToId(dataSet, v[0], v[1], v[2])
                                            : PairToId(dataSet, v[0], v[1]);
    };
    int result = RC_SUCCESS;
    if (category < 0) {
        result = add(keyOf(values));
    } else {
        // The packed word is saved because the loop overwrites its place in values with one slot
        // at a time. A pair of 12 and a word holding 7 and 3 is counted as (12, 7) and (12, 3).
        const uint32_t word = values[category];
        for (int slot = 0; slot < kCategorySlots && result == RC_SUCCESS; ++slot) {
            values[category] = CategorySlot(word, slot);
            if (values[category] == 0) break;
            result = add(keyOf(values));
        }
    }
    return result;
}

PhaseResult BuildCountersFromDetail(VMTTask* task) {
    ReportMergeState* state = static_cast<ReportMergeState*>(task->data);
    ReportData* report = state->report;
    if (EndMergeIfReleased(task, state)) return PR_DONE;
    ProfileContext* context = report->databaseContext;
    const int32_t itemIndex = report->currentQueryItem;
    ReportQueryItem* item = &report->queryItems[itemIndex];
    DataSet* source = DetailCountersDataSet(item);
    const int64_t hour = HourNumberOfTime(item->hours[report->hourIndex]);
    const bool part = report->videoReport || item->hourVideoFlags[report->hourIndex];
    // Frees the state only; the table and any open file must be released before it is called.
    auto fail = [&](int code) {
        delete state;
        return Fail(task, report, code);
    };

    CTree* table = new (std::nothrow) CTree;
    if (!table || CTreeInit(table, kDetailCountersKeys, context->layout.counterBytes) != RC_SUCCESS) {
        CTreeFree(&table);
        return fail(RC_OUT_OF_MEMORY);
    }
    FILE* file = nullptr;
    if (OpenDatabaseFile(context, hour, DFK_RECORDS, DFM_READ, nullptr, &file, nullptr, part) != DFR_OPENED) {
        CTreeFree(&table);
        return fail(RC_NOT_FOUND);
    }
    const uint32_t recordSize = context->layout.recordSize;
    const int32_t categoryField = CategoryField(context);
    uint8_t* buffer = static_cast<uint8_t*>(report->readBuffer);
    for (;;) {
        // The element size is a whole record, so read counts complete records. An hour of 950
        // gives 400, 400 and 150, and the short read ends the loop; one of exactly 800 ends with a
        // read of 0.
        const size_t read = fread(buffer, recordSize, kDetailRecordsPerRead, file);
        for (size_t r = 0; r < read; ++r) {
            uint8_t* record = buffer + r * recordSize;
            // Must come before the filter match and the counting, which both read the category
            // from this buffer. The file keeps the untranslated value.
            TranslateRecordCategory(context, record, categoryField);
            // A record the table cannot take stays partly counted; the hour
            // is written all the same.
            if (source && MatchRecordConditions(context, item->filterSets, record, false))
                AddRecordToReportCounters(report, record, table);
        }
        if (read < kDetailRecordsPerRead) break;
    }
    fclose(file);

    FILE* out = nullptr;
    // The item index and report id go into the file's identity, so two items visiting the same
    // hour write separate files.
    const int opened = source ? OpenDatabaseFile(context, hour, DFK_HOUR_COUNTERS, DFM_WRITE, source, &out,
                                                 nullptr, part, itemIndex, true, report->reportId)
                              : DFR_NO_DATASET;
    if (opened != DFR_CREATED) {
        CTreeFree(&table);
        return fail(RC_NOT_FOUND);
    }
    const int saved = CTreeSave(table, out);
    // Buffered data may reach the disk only on closing, so a failed close counts as a failed save.
    const bool closed = fclose(out) == 0;
    CTreeFree(&table);
    if (saved != RC_SUCCESS || !closed) return fail(saved != RC_SUCCESS ? saved : RC_FILE_FORMAT);

    SetReportPercentDone(report, ReportPercentDone(report) + state->step);
    if (++report->hourIndex >= item->hourCount) {
        report->hourIndex = 0;
        // The key data set made for the report grew while records were added.
        if (item->keyDataSet) item->keyValueCount = AvlNextIndex(item->keyDataSet->tree);
        ++report->currentQueryItem;
        delete state;
        // FinalizeSummaryQuery casts the task data to the report, so the pointer must be switched
        // back along with the phase. While hours remain, the state and this phase stay on the
        // task.
        task->data = report;
        task->phase = &FinalizeSummaryQuery;
        task->phaseName = "FinalizeSummaryQuery";
    }
    return PR_YIELD;
}

void DeleteReportCounterFiles(ReportData* report, int32_t itemIndex) {
    ReportQueryItem* item = &report->queryItems[itemIndex];
    const DataSet* source = DetailCountersDataSet(item);
    if (!source || !report->databaseContext || !item->hours) return;
    for (int32_t h = 0; h < item->hourCount; ++h) {
        // The part, item index and report id must be formed exactly as when the file was written,
        // or another name would be addressed.
        const bool part = report->videoReport || item->hourVideoFlags[h];
        // The result is ignored: use of detail is not checked here, and a failed report may have
        // written only some of its hours.
        OpenDatabaseFile(report->databaseContext, HourNumberOfTime(item->hours[h]), DFK_HOUR_COUNTERS,
                         DFM_DELETE, source, nullptr, nullptr, part, itemIndex, true, report->reportId);
    }
}
