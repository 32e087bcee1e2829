// The first summary phase: per query item, the key and time columns, the
// filter-only fields, the data sets whose counters are read, and the log
// hours visited with their time groups.
#include <strings.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_thread.h"
#include "core/mg_result.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_pagedavl_template.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_filter_match.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_summary.h"

namespace {

// Spare key data sets number key combinations with these field numbers,
// which name no database field.
constexpr int32_t kSpareKeyFields[3] = {99, 98, 97};

// Up to three field numbers that a data set has to contain. Entries from `count` on hold filler (0
// or -1) and must not be compared.
struct Wanted {
    int32_t fields[3];
    int32_t count;
};

// Finds `want` among the fields of `dataSet` (any order): the position of
// each wanted field in `positions`. False when one is missing.
bool Covers(const DataSet* dataSet, const Wanted& want, int32_t* positions) {
    const int32_t have[3] = {dataSet->fieldIndex1, dataSet->fieldIndex2, dataSet->fieldIndex3};
    for (int32_t w = 0; w < want.count; ++w) {
        // Positions are written while the search is still running, so a false return leaves
        // `positions` partly overwritten. For a data set on fields (5, 9, 12), wanting {12, 5}
        // gives positions {2, 0}; wanting {12, 7} fails after position 0 has already become 2.
        positions[w] = -1;
        for (int32_t h = 0; h < 3; ++h)
            if (have[h] >= 0 && have[h] == want.fields[w]) positions[w] = h;
        if (positions[w] < 0) return false;
    }
    return true;
}

// The first multi-field data set of `type` covering `want`, with its
// counters slot and positions; null when none does.
DataSet* FindMulti(const ProfileContext* context, int32_t type, const Wanted& want, int32_t* slot,
                   int32_t* positions) {
    for (size_t i = 0; i < context->multiDataSets.size(); ++i) {
        DataSet* dataSet = context->multiDataSets[i];
        // Entries may be null, but they still count in `i`, so the slot numbers of later data sets
        // do not shift.
        if (!dataSet || dataSet->type != type) continue;
        if (!Covers(dataSet, want, positions)) continue;
        *slot = int32_t(context->singleDataSets.size() + i);
        // Counters slots number the single-field data sets first and the multi-field ones after
        // them: with 10 single sets, the multi-field set at index 2 has slot 12.
        return dataSet;
    }
    return nullptr;
}

// The single-field data set of `field` with its counters slot.
DataSet* Single(const ProfileContext* context, int32_t field, int32_t* slot) {
    if (field < 0 || size_t(field) >= context->fields.size()) return nullptr;
    const int32_t index = context->fields[size_t(field)].dataSetIndex;
    // On this path and the one above, `slot` is not written, so a caller has to start it at -1 or
    // reset it when null comes back.
    if (index < 0 || size_t(index) >= context->singleDataSets.size()) return nullptr;
    *slot = index;
    return context->singleDataSets[size_t(index)];
}


// The time unit of an internal field: the group a new hour starts.
bool StartsNewGroup(int32_t unit, const struct tm& previous, const struct tm& current) {
    switch (unit) {
        case 0: return current.tm_year != previous.tm_year;
        // The year is compared too, because the list can jump from January of one year to January
        // of the next when no hours lie between.
        case 1: return current.tm_year != previous.tm_year || current.tm_mon != previous.tm_mon;
        case 2: {
            // Week start (Sunday 00:00) as a day count of its own calendar.
            struct tm a = previous, b = current;
            // Going back by the weekday may give a day of 0 or less; mktime carries that into the
            // month before. Wednesday the 2nd becomes day -1, which is the Sunday three days
            // earlier.
            a.tm_mday -= a.tm_wday;
            b.tm_mday -= b.tm_wday;
            a.tm_hour = b.tm_hour = 0;
            // With -1, mktime works out daylight saving for the Sunday itself. Keeping the flag of
            // the original hour could move the two week starts apart by an hour and split a week
            // in which the clock changes.
            a.tm_isdst = b.tm_isdst = -1;
            return mktime(&a) != mktime(&b);
        }
        case 3:
            return current.tm_year != previous.tm_year || current.tm_mon != previous.tm_mon ||
                   current.tm_mday != previous.tm_mday;
        case 4: return true;
        default: return false;
    }
}

// One log hour on its way into the item's arrays; `video` is 1 when it came from the video hours,
// so the same time may occur once for each source.
struct HourEntry {
    int64_t time;
    uint8_t video;
};

// Everything one run works with.
struct Preparation {
    ReportData* report;
    ProfileContext* context;
    ReportQueryItem* item;
    // Time columns in column order. The index here is also the index of the column's group in
    // `timeGroups` and `timeGroupCounts`.
    int32_t timeFields[2];
    int32_t timeCount;
    // Key fields in column order, with -1 in unused places. PrepareItem relies on that filler when
    // it creates a data set for fewer than three keys.
    int32_t keyFields[3];
    int32_t keyCount;
};

// Steps 3: the key columns. 0, or 1 for too many.
int ClassifyColumns(Preparation& p, bool punycode) {
    const FieldLayout& layout = p.context->layout;
    p.timeCount = p.keyCount = 0;
    ReportQueryItem* item = p.item;
    for (int32_t c = 0; c < p.report->columnCount && c < kReportMaxColumns; ++c) {
        const int32_t field = item->columnFields[c];
        // The key columns come first: the first empty column or counter field ends the scan, and
        // any later column is ignored.
        if (field < 0 || uint32_t(field) >= layout.firstCounterField) break;
        if (uint32_t(field) < layout.firstDataField) {
            // The arrays in Preparation hold two time fields and three key fields, so the check
            // must come before the entry is stored.
            if (p.timeCount == 2) return RC_FAILURE;
            p.timeFields[p.timeCount++] = field;
            item->wholeDays = 0;
            continue;
        }
        if (p.keyCount == 3) return RC_FAILURE;
        // 0 stands for "not an application field" here. For now the slot follows the key column
        // order; ChooseDataSets rearranges the markers to match the data set that is read.
        p.report->applicationFieldIndex[p.keyCount] = 0;
        p.keyFields[p.keyCount++] = field;
        const std::string& name = p.context->fields[size_t(field)].name;
        if (name == "cs_host" && punycode) p.report->decodePunycode = 1;
        if (name == "x_velmora_application_name" || name == "x_velmora_application_operation") {
            p.report->applicationField = 1;
            p.report->applicationFieldIndex[p.keyCount - 1] = field;
        }
    }
    return RC_SUCCESS;
}

// Steps 4 and 5: the filter-only fields, or use of detail.
void CollectFilterFields(Preparation& p) {
    ReportQueryItem* item = p.item;
    const FieldLayout& layout = p.context->layout;
    item->filterOnlyCount = 0;
    for (const FilterSet& set : item->filterSets) {
        for (uint32_t field = layout.firstDataField; field < layout.firstCounterField; ++field) {
            // Conditions on data fields alone are looked at here. Those on time are applied hour
            // by hour in BuildHourList.
            if (!set.ClausesOf(int32_t(field))) continue;
            item->filtered = 1;
            // A field that is already a key column needs no extra place, since the data set chosen
            // for the keys contains it.
            if (std::find(p.keyFields, p.keyFields + p.keyCount, int32_t(field)) != p.keyFields + p.keyCount)
                continue;
            if (item->filterOnlyCount == 3) {
                item->useDetail = 1;
                break;
            }
            item->filterOnlyFields[item->filterOnlyCount++] = int32_t(field);
        }
        if (item->useDetail) break;
    }
    // No data set names more than three fields. Two keys with two filter-only fields make four, so
    // such a query has to read the detail.
    if (p.keyCount + item->filterOnlyCount > 3) item->useDetail = 1;
    // With the list emptied, ChooseDataSets looks for a data set on the keys alone, because the
    // filter is no longer served by a combined one.
    if (item->useDetail) item->filterOnlyCount = 0;
}

// Steps 6 and 7: the key and counters data sets.
void ChooseDataSets(Preparation& p) {
    ReportQueryItem* item = p.item;
    ProfileContext* context = p.context;
    const int32_t d = p.keyCount, f = item->filterOnlyCount;
    // Three places are enough because CollectFilterFields leaves a sum of keys and filter-only
    // fields of at most three.
    Wanted all{{0, 0, 0}, 0};
    for (int32_t k = 0; k < d; ++k) all.fields[all.count++] = p.keyFields[k];
    for (int32_t k = 0; k < f; ++k) all.fields[all.count++] = item->filterOnlyFields[k];
    const Wanted keys{{p.keyFields[0], p.keyFields[1], p.keyFields[2]}, d};
    int32_t scheme = -1;
    DataSet* schemeSet = Single(context, FindDatabaseField(context, "cs_uri_scheme"), &scheme);

    // Counters data set: what covers key and filter-only fields together.
    if (f > 0 || d == 0) {
        const int32_t n = d + f;
        if (n == 0) {
            // With neither keys nor filter-only fields, the data set of cs_uri_scheme supplies the
            // counters for the single total row.
            item->countersDataSet = schemeSet;
            item->countersSlot = schemeSet ? scheme : -1;
        } else if (n == 1) {
            item->countersDataSet = Single(context, all.fields[0], &item->countersSlot);
            item->countersPositions[0] = 0;
        } else {
            item->countersDataSet = FindMulti(context, n == 2 ? DST_PAIR : DST_TRIPLET, all,
                                              &item->countersSlot, item->countersPositions);
        }
        // The lookup can set a slot and still return a null entry, so the slot is cleared to keep
        // it in step with the pointer.
        if (!item->countersDataSet) item->countersSlot = -1;
    }
    // Key data set: what numbers the rows.
    if (d == 1) {
        item->keyDataSet = Single(context, p.keyFields[0], &item->keyCountersSlot);
        item->keyPositions[0] = 0;
    } else if (d > 1) {
        item->keyDataSet = FindMulti(context, d == 2 ? DST_PAIR : DST_TRIPLET, keys,
                                     &item->keyCountersSlot, item->keyPositions);
    }
    if (!item->keyDataSet) item->keyCountersSlot = -1;

    if (p.report->applicationField) {
        // The markers must follow the field order of the data set that is read, not that of the
        // columns. If field 40 is key column 0 and the data set holds (12, 40), the markers change
        // from {40, 0, 0} to {0, 40, 0}.
        const DataSet* read = item->countersDataSet ? item->countersDataSet : item->keyDataSet;
        const int32_t have[3] = {read ? read->fieldIndex1 : -1, read ? read->fieldIndex2 : -1,
                                 read ? read->fieldIndex3 : -1};
        int32_t markers[3] = {0, 0, 0};
        for (int32_t k = 0; k < 3; ++k)
            for (int32_t m = 0; m < 3; ++m)
                if (have[k] >= 0 && p.report->applicationFieldIndex[m] == have[k]) markers[k] = have[k];
        std::copy(markers, markers + 3, p.report->applicationFieldIndex);
    }

    // Without keys there is one row. With keys but no data set for them, the keys are numbered in
    // a data set that PrepareItem creates later. Detail is needed for this unless a counters set
    // already covers the keys: keys A and B with a filter on C can use a triplet (A, B, C) even
    // when no pair (A, B) exists.
    if (!item->keyDataSet) {
        item->keyValueCount = 1;
        if (d > 0) {
            item->keyFromDetail = 1;
            if (!item->countersDataSet) item->useDetail = 1;
        }
    } else {
        item->keyValueCount = AvlNextIndex(item->keyDataSet->tree);
    }
    // No data set combines the keys with the filter-only fields, so the filter has to be checked
    // against the detail. Unlike in CollectFilterFields, the filter-only list is kept here.
    if (f > 0 && !item->countersDataSet) {
        item->useDetail = 1;
        if (d == 0) {
            item->countersDataSet = schemeSet;
            item->countersSlot = schemeSet ? scheme : -1;
        }
    }
}

// Step 8: the visited hours and their time groups. 0, 1 for a date that
// cannot be broken down, 2 out of memory.
int BuildHourList(Preparation& p) {
    ReportData* report = p.report;
    ProfileContext* context = p.context;
    ReportQueryItem* item = p.item;
    // The item may still hold arrays from an earlier preparation. Clearing the pointers at once
    // keeps a return halfway through from leaving freed memory in the item.
    delete[] item->hours;
    delete[] item->hourVideoFlags;
    delete[] item->timeGroups;
    item->hours = nullptr;
    item->hourVideoFlags = nullptr;
    item->timeGroups = nullptr;
    item->hourCount = 0;
    item->firstHourIncluded = 0;

    std::vector<HourEntry> sorted;
    std::map<int64_t, int64_t> groups[2];
    std::vector<int64_t> counters(2, 0);
    {
        // The lock covers the copying of both hour lists from the shared context, and stays held
        // until the item's arrays are filled.
        ScopedMutexLock lock(context->ltcProfileModify);
        try {
            if (!report->videoReport)
                for (int64_t h : context->mainHours) sorted.push_back({h, 0});
            for (int64_t h : context->videoHours) sorted.push_back({h, 1});
        } catch (const std::bad_alloc&) {
            return RC_OUT_OF_MEMORY;
        }
        // Main hours were added first, so the stable sort puts the main entry before the video
        // entry of the same time.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const HourEntry& a, const HourEntry& b) { return a.time < b.time; });

        // Groups are numbered over the whole sorted list, before the date range and the filter are
        // applied, so a group can have a number and no visited hour. By day, the hours Mon 23:00,
        // Tue 00:00 and Tue 01:00 get 0, 1 and 1.
        struct tm previous {};
        for (size_t i = 0; i < sorted.size(); ++i) {
            const time_t clock = time_t(sorted[i].time);
            struct tm local {};
            if (!localtime_r(&clock, &local)) return RC_FAILURE;
            for (int32_t c = 0; c < p.timeCount; ++c) {
                const int32_t unit = p.timeFields[c];
                if (unit > 4) continue;
                if (i > 0 && StartsNewGroup(unit, previous, local)) ++counters[size_t(c)];
                // The map is keyed by time, so a main and a video entry of the same hour end up
                // with the same number, the one stored last.
                groups[c][sorted[i].time] = counters[size_t(c)];
            }
            previous = local;
        }

        const size_t capacity = sorted.size();
        // The arrays have room for every entry, though the loop below may keep fewer; `hourCount`
        // tells how many are filled. At least one element is allocated even for an empty list.
        item->hours = new (std::nothrow) int64_t[std::max<size_t>(capacity, 1)];
        item->hourVideoFlags = new (std::nothrow) uint8_t[std::max<size_t>(capacity, 1)];
        item->timeGroups = new (std::nothrow) int64_t[std::max<size_t>(capacity, 1) * 2];
        if (!item->hours || !item->hourVideoFlags || !item->timeGroups) return RC_OUT_OF_MEMORY;
        for (size_t i = 0; i < sorted.size(); ++i) {
            const int64_t hour = sorted[i].time;
            // Both ends are inclusive and the start of the hour is what counts: with a start time
            // of 10:30, the hour of 10:00 is left out.
            if (hour < report->startTime || hour > report->endTime) continue;
            const time_t clock = time_t(hour);
            struct tm local {};
            if (!localtime_r(&clock, &local)) return RC_FAILURE;
            if (!MatchHourConditions(item->filterSets, local)) {
                // An hour inside the range but refused by the filter means that a day may be only
                // partly counted. Hours outside the range do not clear the flag.
                item->wholeDays = 0;
                continue;
            }
            const int32_t h = item->hourCount++;
            item->hours[h] = hour;
            item->hourVideoFlags[h] = sorted[i].video;
            // Both group places are written for each hour, with 0 where there is no second time
            // column, so readers can step by two. Hour 3, column 1 is at index 7.
            for (int32_t c = 0; c < 2; ++c) {
                int64_t group = 0;
                if (c < p.timeCount) {
                    const int32_t unit = p.timeFields[c];
                    if (unit == kDayOfWeekField) group = local.tm_wday;
                    else if (unit == kHourOfDayField) group = local.tm_hour;
                    else if (unit <= 4) group = groups[c][hour];
                }
                item->timeGroups[size_t(h) * 2 + size_t(c)] = group;
            }
            // Set only when the earliest entry of the whole list passed both the range and the
            // filter.
            if (i == 0) item->firstHourIncluded = 1;
            ++report->hoursCounted;
        }
    }
    for (int32_t c = 0; c < 2; ++c) {
        // Counts start at 1, so a missing time column or an empty hour list still gives one group.
        // Sequential units use the last number plus one, which includes groups without visited
        // hours.
        int64_t count = 1;
        if (c < p.timeCount) {
            const int32_t unit = p.timeFields[c];
            if (unit == kDayOfWeekField) count = 7;
            else if (unit == kHourOfDayField) count = 24;
            else if (unit <= 4) count = counters[size_t(c)] + 1;
        }
        item->timeGroupCounts[c] = count;
    }
    return RC_SUCCESS;
}

// `fields` must point to three entries, with -1 for an unused one. A failure is logged here and
// returned unchanged, so callers need only pass it on.
int CreateItemDataSet(ProfileContext* context, int type, const int32_t* fields, DataSet** out) {
    const int result = CreateTempDataSet(context, type, fields[0], fields[1], fields[2], out);
    if (result == RC_OUT_OF_MEMORY)
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR,
                "Out of memory in InitSummaryReportGeneration() when creating the data set (%d, %d, %d)",
                fields[0], fields[1], fields[2]);
    else if (result != RC_SUCCESS)
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR,
                "Error %d in InitSummaryReportGeneration() when creating the data set (%d, %d, %d)",
                result, fields[0], fields[1], fields[2]);
    return result;
}

// One query item; 0 or the result with which the report fails.
int PrepareItem(ReportData* report, ReportQueryItem* item, bool punycode) {
    Preparation p{report, report->databaseContext, item, {-1, -1}, 0, {-1, -1, -1}, 0};
    // The later steps set these flags and pointers only on some branches, so they must be reset
    // before each preparation. `wholeDays` starts at 1 and the steps can only clear it.
    item->useDetail = 0;
    item->keyFromDetail = 0;
    item->filtered = 0;
    item->wholeDays = 1;
    item->keyCountersSlot = -1;
    item->countersSlot = -1;
    item->keyDataSet = nullptr;
    item->countersDataSet = nullptr;
    for (int32_t k = 0; k < 3; ++k) item->keyPositions[k] = item->countersPositions[k] = k;
    int result = ClassifyColumns(p, punycode);
    if (result != RC_SUCCESS) return result;
    // The order matters: the filter fields are compared with the key columns just classified, and
    // the choice of data sets depends on the filter-only list and on `useDetail`.
    CollectFilterFields(p);
    ChooseDataSets(p);
    if (item->useDetail) item->wholeDays = 0;
    result = BuildHourList(p);
    if (result != RC_SUCCESS) return result;

    // Without hours to visit there is nothing to number, so no data set is created and
    // `keyDataSet` stays null.
    if (item->keyFromDetail && item->hourCount > 0) {
        // A single key is stored in a pair whose second field is -1, as only three keys call for a
        // triplet.
        const int32_t fields[3] = {p.keyFields[0], p.keyFields[1], p.keyCount == 3 ? p.keyFields[2] : -1};
        result = CreateItemDataSet(p.context, p.keyCount == 3 ? DST_TRIPLET : DST_PAIR, fields,
                                   &item->keyDataSet);
        if (result != RC_SUCCESS) {
            item->keyDataSet = nullptr;
            return result;
        }
        // The new data set has its fields in key column order. The positions must be set again
        // because a failed search in Covers may have changed them.
        for (int32_t k = 0; k < 3; ++k) item->keyPositions[k] = k;
    }
    if (item->keyDataSet) {
        // The spare set from an earlier preparation is freed first. The new one has the same type
        // as the key data set but uses the placeholder field numbers.
        FreeDataSet(item->spareKeyDataSet);
        item->spareKeyDataSet = nullptr;
        result = CreateItemDataSet(p.context, item->keyDataSet->type, kSpareKeyFields,
                                   &item->spareKeyDataSet);
        if (result != RC_SUCCESS) {
            item->spareKeyDataSet = nullptr;
            return result;
        }
    }
    return RC_SUCCESS;
}

}  // namespace

// Accepts "true" in any letter case or exactly "1"; another value, a missing entry or missing
// settings give false. The value is copied into a local string under the tree lock, so it can be
// compared after unlocking.
bool ReadPunycodePreference() {
    TaskSettings* settings = TaskEngine_Settings();
    if (!settings) return false;
    std::string value;
    settings->LockTree();
    const bool found = settings->FindValue(kEnablePunycodeDecodePath, &value);
    settings->UnlockTree();
    return found && (strcasecmp(value.c_str(), "true") == 0 || value == "1");
}

// Prepares one query item per call and yields, with `currentQueryItem` as the cursor between
// calls. A release request is checked before each item, so a cancelled report stops at the next
// call.
PhaseResult PrepareSummaryReportQuery(VMTTask* task) {
    ReportData* report = static_cast<ReportData*>(task->data);
    if (IsReportReleaseRequested(report)) {
        task->data = nullptr;
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    const bool punycode = ReadPunycodePreference();
    report->unflushedData = report->databaseContext->newDataFlags.load();
    if (report->currentQueryItem < 0 || report->currentQueryItem >= report->queryItemCount) {
        // The task gives up its pointer before the report is handed to the failure path, and so it
        // does on the other ending paths.
        task->data = nullptr;
        return PhaseResult(FailReportGeneration(report, RC_FAILURE));
    }
    const int result = PrepareItem(report, &report->queryItems[report->currentQueryItem], punycode);
    if (result != RC_SUCCESS) {
        task->data = nullptr;
        return PhaseResult(FailReportGeneration(report, result));
    }
    // After the last item the cursor goes back to 0, so that the next phase starts with the first
    // item again.
    if (++report->currentQueryItem >= report->queryItemCount) {
        report->currentQueryItem = 0;
        task->phase = &FinalizeSummaryQuery;
        task->phaseName = "FinalizeSummaryQuery";
    }
    return PR_YIELD;
}
