// Detail reports: the hours, the loading of records and the output of rows;
// see mg_detail_report.h.
#include "reports/mg_detail_report.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_json_builder.h"
#include "core/mg_result.h"
#include "core/mg_thread.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_anonymize.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_strings.h"
#include "reports/mg_filter_match.h"
#include "reports/mg_output.h"
#include "reports/mg_report_format.h"
#include "reports/mg_report_guards.h"
#include "reports/mg_report_generation.h"
#include "reports/mg_report_row_texts.h"
#include "reports/mg_summary.h"

namespace {

// Turns an hour's start time into the hour number that the file and index functions take: 7200 /
// 3600 is hour 2.
constexpr int64_t kSecondsPerHour = 3600;
// A category value packs four 8-bit ids into 32 bits, slot 0 in the lowest byte.
constexpr uint32_t kCategorySlots = 4;
// A signed copy, so that it compares with the int32_t record counts without mixing signs.
constexpr int32_t kRecordsPerRead = int32_t(kDetailRecordsPerRead);

// An index out of range falls back to item 0, so null means that the report has no items.
// SetUpDetailReport refuses such a report, which is why the loading and output phases use the
// result without testing it.
ReportQueryItem* CurrentItem(ReportData* report) {
    if (!report->queryItems || report->queryItemCount < 1) return nullptr;
    const int32_t index = report->currentQueryItem >= 0 && report->currentQueryItem < report->queryItemCount
                              ? report->currentQueryItem
                              : 0;
    return &report->queryItems[index];
}

// Ends the task's hold of the report: the phase returns PR_DONE.
ReportData* TakeReport(VMTTask* task) {
    // Clearing the task's pointer before the phase goes on leaves the report with one holder at a
    // time: whoever queues the next task or completes the report.
    ReportData* report = static_cast<ReportData*>(task->data);
    task->data = nullptr;
    return report;
}

// The part flags that follow the rows in the row buffer.
uint8_t* RowPartFlags(ReportData* report) {
    // With 11 rows of 40 bytes the flags start at byte 440 and end at byte 450. The factors are
    // widened before the multiplication so that a large buffer does not overflow 32 bits. A flag
    // of 1 marks a row from a video hour.
    return static_cast<uint8_t*>(report->rowBuffer) + size_t(report->rowLimit) * size_t(report->rowSize);
}
// The index is not checked: callers keep it below rowLimit, since from there on the part flags
// begin.
uint8_t* RowAt(ReportData* report, int32_t index) {
    return static_cast<uint8_t*>(report->rowBuffer) + size_t(index) * size_t(report->rowSize);
}

// The single must-match clause with one id on the user-index field in the
// first filter set; null when there is none.
const FilterClause* UserClause(const ProfileContext* context, const ReportQueryItem& item) {
    // The shortcut follows one user through the index, so a clause list with several clauses, or a
    // clause with several ids, does not qualify and the hours are read in full.
    if (context->userIndexField < 0 || item.filterSets.empty()) return nullptr;
    const std::vector<FilterClause>* clauses = item.filterSets[0].ClausesOf(context->userIndexField);
    if (!clauses || clauses->size() != 1) return nullptr;
    const FilterClause& clause = (*clauses)[0];
    if (clause.type != kClauseMustMatch || clause.ids.size() != 1) return nullptr;
    return &clause;
}

// Step 4 of the set-up: the hours in range that pass the hour filters.
// 0, 1 for an hour that cannot be broken down, 2 out of memory.
int ListHours(ReportData* report, ReportQueryItem* item) {
    // The old arrays are freed and nulled before the new allocation, so a failure part way leaves
    // no dangling pointer. On a failed localtime_r, hourCount covers just the hours listed so far.
    ProfileContext* context = report->databaseContext;
    delete[] item->hours;
    delete[] item->hourVideoFlags;
    item->hours = nullptr;
    item->hourVideoFlags = nullptr;
    item->hourCount = 0;
    // Held over the whole listing, because the sizes taken here must still fit the two hour lists
    // when the loop indexes them.
    ScopedMutexLock lock(context->ltcProfileModify);
    const size_t mainCount = report->videoReport ? 0 : context->mainHours.size();
    const size_t total = mainCount + context->videoHours.size();
    // Sized for the case that no hour is filtered out; hourCount tells how many entries are in
    // use.
    item->hours = new (std::nothrow) int64_t[total ? total : 1];
    item->hourVideoFlags = new (std::nothrow) uint8_t[total ? total : 1];
    if (!item->hours || !item->hourVideoFlags) return RC_OUT_OF_MEMORY;
    // Walks the main and video hours as one sequence. With 3 main and 2 video hours, i = 3 reads
    // videoHours[0]; for a video report mainCount is 0 and the sequence starts with the video
    // hours.
    for (size_t i = 0; i < total; ++i) {
        const bool video = i >= mainCount;
        const int64_t hour = video ? context->videoHours[i - mainCount] : context->mainHours[i];
        // Both ends are inclusive and are compared with the hour's start: an endTime of 7200 still
        // takes in the hour that begins at 7200.
        if (hour < report->startTime || hour > report->endTime) continue;
        const time_t clock = time_t(hour);
        struct tm local {};
        if (!localtime_r(&clock, &local)) return RC_FAILURE;
        // Judged on local time, and before any file is opened, so an hour that fails the hour
        // filters costs no reading.
        if (!MatchHourConditions(item->filterSets, local)) continue;
        item->hours[item->hourCount] = hour;
        item->hourVideoFlags[item->hourCount] = video ? 1 : 0;
        ++item->hourCount;
    }
    return RC_SUCCESS;
}

// On failure the report is still the caller's, which has to end it with FailReportGeneration.
int QueueLoad(ReportData* report) {
    return CreateReportQueryTask("LoadDetailReportData", &LoadDetailReportData, report)
               ? RC_SUCCESS
               : RC_QUEUE_FAILED;
}

int QueueOutput(ReportData* report) {
    return CreateReportOutputTask("OutputDetailReport", &OutputDetailReport, report)
               ? RC_SUCCESS
               : RC_QUEUE_FAILED;
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

// One load run's reading position; the report's fields carry it between
// runs.
class DetailLoader {
public:
    // Reads the record size through the database context, so the context must be set;
    // SetUpDetailReport has checked that before a load is queued.
    DetailLoader(ReportData* report, ReportQueryItem* item)
        : m_report(report), m_item(item), m_context(report->databaseContext),
          m_recordSize(report->databaseContext->layout.recordSize) {}
    // The file is closed at the end of each run and not kept over a yield. The next run opens it
    // again and seeks to the report's recordPosition.
    ~DetailLoader() {
        if (m_file) fclose(m_file);
    }
    DetailLoader(const DetailLoader&) = delete;
    DetailLoader& operator=(const DetailLoader&) = delete;

    // Runs the loading; true when it is finished (row limit or all hours).
    bool Run() {
        // One run alternates between reading a batch and filtering it into rows. It returns false
        // to let other tasks work, once it has left an hour or read kRecordsPerRead records, and
        // the next run resumes from the report's fields.
        ReportData* report = m_report;
        // A run that returns false leaves the buffer below the limit, so a full buffer here means
        // that an output run came in between. That run wrote rowLimit - 1 rows. With a limit of
        // 11, rows 0 to 9 are out and row 10 moves to slot 0 with its part flag.
        if (report->rowsStored >= report->rowLimit && report->rowLimit > 0) {
            // The last row was read but not written by the output run.
            memmove(RowAt(report, 0), RowAt(report, report->rowLimit - 1), size_t(report->rowSize));
            RowPartFlags(report)[0] = RowPartFlags(report)[report->rowLimit - 1];
            report->rowsStored = 1;
        }
        for (;;) {
            // A new batch is read only when the old one is used up. When the row limit stops the
            // filtering in mid-batch, the rest stays in the read buffer and the next run goes on
            // with it.
            if (report->batchNext >= report->batchRecords && !HoursDone()) ReadBatch();
            TakeBatch();
            if (report->rowsStored >= report->rowLimit) return true;
            // Both tests are needed: ReadBatch moves past the last hour as soon as it meets the
            // end of the file, while the records it just read still wait to be filtered.
            if (HoursDone() && report->batchNext >= report->batchRecords) return true;
            if (m_movedHour || m_readThisRun >= kRecordsPerRead) return false;
        }
    }

private:
    bool HoursDone() const { return m_report->hourIndex >= m_item->hourCount; }
    // Valid only while HoursDone() is false, as the index is not checked here.
    int64_t HourStart() const { return m_item->hours[m_report->hourIndex]; }
    bool HourIsVideo() const {
        return m_report->videoReport || m_item->hourVideoFlags[m_report->hourIndex];
    }
    void HourText(char* text, size_t size) const {
        snprintf(text, size, "%" PRId64, HourStart() / kSecondsPerHour);
    }

    // Drops what belongs to the hour: open file, user index, range and position. A position of 0
    // together with a null index is what tells ReadBatch that an hour has just begun, so both must
    // be reset here. The batch already read is left alone.
    void NextHour() {
        ReportData* report = m_report;
        if (m_file) {
            fclose(m_file);
            m_file = nullptr;
        }
        UserIndexFree(report->userIndex);
        report->userIndex = nullptr;
        report->userRange = 0;
        report->recordPosition = 0;
        ++report->hourIndex;
        m_movedHour = true;
        // The hours share kDetailLoadPercent equally: with 4 hours, leaving one adds a quarter of
        // it. Skipped hours count too, so the progress does not depend on how an hour ended.
        if (m_item->hourCount > 0)
            SetReportPercentDone(report, ReportPercentDone(report) + kDetailLoadPercent / float(m_item->hourCount));
    }

    // Null stands both for an hour read without an index and for a range that cannot be used; the
    // caller tells them apart by looking at userIndex. Range number 0 means "none".
    const UserIndexRange* CurrentRange() const {
        const UserIndex* index = m_report->userIndex;
        if (!index || m_report->userRange == 0 || m_report->userRange >= index->rangesUsed) return nullptr;
        const UserIndexRange* range = &index->ranges[m_report->userRange];
        return range->first <= range->last ? range : nullptr;
    }

    // At the hour's first record with the shortcut: the user's ranges, or
    // the whole hour when the hour has no readable index. False when the
    // hour holds nothing of the user (the run moved on).
    bool StartUserRanges() {
        ReportData* report = m_report;
        const int64_t hourNumber = HourStart() / kSecondsPerHour;
        int result = 0;
        // A null index with result 0 is not journalled, any other result is. Either way the hour
        // is read in full, which is slower but gives the same rows, because TakeBatch applies the
        // filters to each record anyway.
        UserIndex* index = LoadUserIndex(m_context, hourNumber, false, HourIsVideo(), &result);
        if (!index) {
            if (result != 0) {
                char hour[24];
                HourText(hour, sizeof hour);
                JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "Error opening .uix file for hour %s", hour);
            }
            return true;  // read in full
        }
        // The index answers for the whole hour: a user without a node has no records in it, so the
        // records file need not be opened.
        const UserIndexNode* node = UserIndexFind(index, m_item->userId);
        if (!node) {
            UserIndexFree(index);
            NextHour();
            return false;
        }
        if (node->closedRanges == 0 || node->firstRange == 0 || node->firstRange >= index->rangesUsed) {
            UserIndexFree(index);  // no usable ranges: read in full
            return true;
        }
        // From here the report owns the index, and NextHour or a new set-up frees it. The non-null
        // pointer also keeps ReadBatch from starting the hour again when the first range begins at
        // record 0.
        report->userIndex = index;
        report->userRange = node->firstRange;
        report->recordPosition = int32_t(index->ranges[node->firstRange].first);
        return true;
    }

    // Opens the hour's ".main" (once per run) and seeks to the position.
    bool OpenAndSeek() {
        char hour[24];
        if (!m_file) {
            // A result of 0 or less and a missing stream both count as failure. m_file is nulled
            // so that neither NextHour nor the destructor closes a stream that was not opened.
            if (OpenDatabaseFile(m_context, HourStart() / kSecondsPerHour, DFK_RECORDS, DFM_READ, nullptr,
                                 &m_file, nullptr, HourIsVideo()) <= 0 ||
                !m_file) {
                HourText(hour, sizeof hour);
                JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "Unable to open .main file for hour %s", hour);
                m_file = nullptr;
                return false;
            }
        }
        // recordPosition is signed but holds an unsigned record number, so it goes through
        // uint32_t before it is widened; a position from 0x80000000 on would otherwise give a
        // negative offset. Record 1000 of 40 bytes lies at byte 40000.
        const off_t offset = off_t(uint32_t(m_report->recordPosition)) * off_t(m_recordSize);
        if (fseeko(m_file, offset, SEEK_SET) != 0) {
            HourText(hour, sizeof hour);
            JOURNAL(JL_NOR, JS_ERRO, JC_REPOR, "seek failure in .main file for hour %s", hour);
            return false;
        }
        return true;
    }

    // Reads the next batch of the current hour into the read buffer, or
    // moves on to the next hour.
    void ReadBatch() {
        ReportData* report = m_report;
        // Emptied first, so that the early returns below leave TakeBatch with nothing to do
        // instead of with old records.
        report->batchNext = report->batchRecords = 0;
        if (m_item->userIndexShortcut && report->recordPosition == 0 && !report->userIndex &&
            !StartUserRanges())
            return;
        // An hour whose file cannot be opened or positioned is journalled and skipped; the report
        // goes on with the remaining hours.
        if (!OpenAndSeek()) {
            NextHour();
            return;
        }
        // Without an index, null is normal and the hour is read from front to back. With an index,
        // null means that the range cannot be used.
        const UserIndexRange* range = CurrentRange();
        if (report->userIndex && !range) {
            NextHour();  // a damaged list of ranges ends the hour
            return;
        }
        int32_t batch = kRecordsPerRead;
        if (range) {
            // In 64 bits: a range up to record 0xFFFFFFFF (a damaged index)
            // would otherwise leave 0 records to read, and the run would
            // read nothing, forever.
            const uint64_t left = uint64_t(range->last) - uint32_t(report->recordPosition) + 1;
            // A range from record 100 to 149, read from its start, leaves 50 records. Stopping
            // there keeps records of the gap after the range out of the batch.
            if (left < uint64_t(batch)) batch = int32_t(left);
        }
        // The record size is the element size, so fread returns whole records and an incomplete
        // one at the end of the file is not counted.
        const size_t read = fread(report->readBuffer, m_recordSize, size_t(batch), m_file);
        report->batchRecords = int32_t(read);
        // Kept apart from hourIndex, because NextHour below may move on before TakeBatch computes
        // the times of these records.
        report->batchHour = HourStart();
        m_batchVideo = HourIsVideo();
        report->recordPosition += int32_t(read);
        m_readThisRun += int32_t(read);
        if (!range) {
            // Fewer records than asked for means the end of the file. A file that holds an exact
            // multiple of kRecordsPerRead takes one more read, which returns 0 and ends the hour.
            if (read < size_t(kRecordsPerRead)) NextHour();
            return;
        }
        if (read < size_t(batch)) {
            NextHour();  // the index names records the file does not hold
            return;
        }
        // A range longer than one batch stays current, and the next call continues in it. Only
        // when the position has passed the range's last record is the next range looked up.
        if (uint32_t(report->recordPosition) > range->last) {
            const uint32_t next = range->next;
            const UserIndex* index = report->userIndex;
            // Ranges follow each other in the file; anything else ends the
            // list, so a damaged index cannot loop.
            if (next == 0 || next >= index->rangesUsed || index->ranges[next].first <= range->last) {
                NextHour();
                return;
            }
            // Range and position change together; the next ReadBatch seeks to the new position,
            // and so jumps over the records between the two ranges.
            report->userRange = next;
            report->recordPosition = int32_t(index->ranges[next].first);
        }
    }

    // The record's category value through the translation table.
    void TranslateCategories(uint8_t* record) const {
        // Applies only when the category is a stored data field; a database without that field, or
        // with an index outside the data fields, keeps its records as they are.
        const int32_t field = m_context->named.field[NF_SC_FILTER_CATEGORY];
        if (field < 0 || uint32_t(field) < m_context->layout.firstDataField ||
            uint32_t(field) >= m_context->layout.firstCounterField)
            return;
        // Data fields are 4-byte words behind the record header: the third one, two after
        // firstDataField, starts 8 bytes past the header. The value is copied with memcpy since
        // the word need not be aligned.
        uint8_t* word = record + kMainRecordHeaderSize + 4 * (uint32_t(field) - m_context->layout.firstDataField);
        uint32_t value;
        memcpy(&value, word, 4);
        uint32_t translated = 0;
        // Slot 0 is translated even when its id is 0; a later 0 ends the list. For 0x00000503, ids
        // 3 and 5 are looked up and slot 2 ends the loop. If the table gives 9 and 7, the result
        // is 0x00000709.
        for (uint32_t slot = 0; slot < kCategorySlots; ++slot) {
            const uint32_t id = (value >> (8 * slot)) & 0xFF;
            if (slot > 0 && id == 0) {
                translated |= value & ~((1u << (8 * slot)) - 1);  // the rest stays as it was
                break;
            }
            translated |= uint32_t(m_context->categoryTable[id]) << (8 * slot);
        }
        memcpy(word, &translated, 4);
    }

    // Filters the buffered records into rows until the row limit.
    void TakeBatch() {
        ReportData* report = m_report;
        uint8_t* records = static_cast<uint8_t*>(report->readBuffer);
        // The limit is tested before a record is touched. This matters because TranslateCategories
        // changes the record in place: a record left for the next run is still untranslated, so
        // none is translated twice.
        for (; report->batchNext < report->batchRecords && report->rowsStored < report->rowLimit;
             ++report->batchNext) {
            uint8_t* record = records + size_t(report->batchNext) * m_recordSize;
            TranslateCategories(record);
            // Runs after the translation, so category filters are compared with the translated
            // ids.
            if (!MatchRecordConditions(m_context, m_item->filterSets, record, true)) continue;
            // Matches before startRow are counted but not stored. With a startRow of 20, matches 0
            // to 19 only raise matchedRows, and the next match becomes the first stored row.
            if (report->matchedRows >= uint32_t(report->startRow)) {
                uint8_t* row = RowAt(report, report->rowsStored);
                uint32_t second;
                memcpy(&second, record, 4);
                // The record starts with its second within the hour: batch hour 7200 and second 65
                // give 7265.
                const int64_t time = report->batchHour + int64_t(second);
                memcpy(row, &time, 8);
                // The 8-byte time replaces the record header and the field values follow
                // unchanged. A row has the size of a record, so this fits only as long as the
                // header is at least 8 bytes.
                memcpy(row + 8, record + kMainRecordHeaderSize, m_recordSize - kMainRecordHeaderSize);
                RowPartFlags(report)[report->rowsStored] = m_batchVideo ? 1 : 0;
                ++report->rowsStored;
            }
            ++report->matchedRows;
        }
    }

    ReportData* m_report;
    ReportQueryItem* m_item;
    ProfileContext* m_context;
    const uint32_t m_recordSize;
    FILE* m_file = nullptr;
    // Together with m_readThisRun this bounds one run. Both start afresh because LoadDetailRecords
    // makes a new loader for each run.
    bool m_movedHour = false;
    bool m_batchVideo = false;
    int32_t m_readThisRun = 0;
};

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

struct DetailOutput {
    // The pointers are borrowed for one output run: OutputDetailReport owns the reader and the
    // texts, and they must outlive this struct.
    ReportData* report;
    ProfileContext* context;
    ReportQueryItem* item;
    ReportFormatScope scope;
    StringBagReader* reader;
    ReportRowTexts* texts;
};

const char* FieldName(const ProfileContext* context, int32_t field) {
    return field >= 0 && size_t(field) < context->fields.size() ? context->fields[size_t(field)].name.c_str() : "";
}

// The text of data value `value` of `field` in the row: from the field's
// dataset, or from the hour's string bag. `buffer` (kIdToStringBufferSize)
// may receive it.
const char* ValueText(DetailOutput& out, int32_t field, uint32_t value, int64_t time, bool video,
                      char* buffer) {
    // The field must be a valid index, as it is not checked here. A string bag flag wins over a
    // dataset flag, since the value is then an offset into the hour's bag and not a dataset id.
    const uint32_t flags = out.context->fields[size_t(field)].flags;
    const DataSet* dataSet = FieldDataSet(out.context, field);
    if ((flags & DFF_DATASET_FIELD) && !(flags & DFF_STRING_BAG_FIELD) && dataSet)
        return IdToString(dataSet, value, buffer);
    uint32_t length = 0;
    return OffsetToString(out.context, out.reader, time / kSecondsPerHour, value, &length, video);
}

void DataFieldText(DetailOutput& out, int32_t field, const uint8_t* row, int64_t time, bool video) {
    const uint32_t value = MainRecordValue(out.context, row, field);
    const uint32_t flags = out.context->fields[size_t(field)].flags;
    const char* name = FieldName(out.context, field);
    const DataSet* dataSet = FieldDataSet(out.context, field);
    char buffer[kIdToStringBufferSize];
    // Tested before the plain dataset case: the value packs up to four ids, and looking it up as
    // one id would find the wrong text.
    if ((flags & DFF_CATEGORY_FIELD) && dataSet) {
        out.texts->Put(0, [&](char* text, size_t room) {
            size_t n = 0;
            // Joins the names of the slots with spaces. Empty slots after slot 0 are passed over
            // and do not end the list, so 0x00070003 gives the name of 3, a space and the name of
            // 7. Requiring n + 1 < room leaves space for the separator and the terminator.
            for (uint32_t slot = 0; slot < kCategorySlots && n + 1 < room; ++slot) {
                const uint32_t id = (value >> (8 * slot)) & 0xFF;
                if (slot > 0 && id == 0) continue;
                if (slot > 0) text[n++] = ' ';
                n += FormatReportValue(out.scope, text + n, room - n, IdToString(dataSet, id, buffer), id, name);
            }
            // The formatted length may reach or pass the room, in which case the terminator goes
            // into the last byte.
            text[n < room ? n : room - 1] = '\0';
            return n;
        });
        return;
    }
    if (((flags & DFF_DATASET_FIELD) && dataSet) || (flags & DFF_STRING_BAG_FIELD)) {
        const char* text = ValueText(out, field, value, time, video, buffer);
        out.texts->Put(0, [&](char* cell, size_t room) {
            return FormatReportValue(out.scope, cell, room, text, value, name);
        });
        return;
    }
    // Reached by a field with no way to a text, such as a dataset field whose dataset is missing.
    out.texts->Add(kEmptyCellText, 0);
}

void ComposedUrlText(DetailOutput& out, const uint8_t* row, int64_t time, bool video) {
    const NamedFieldIndexes& named = out.context->named;
    UrlParts parts;
    char buffers[4][kIdToStringBufferSize];
    // The texts of path and query may come from the same string bag, whose
    // text lives only until the bag's next read: copy each.
    std::string texts[4];
    // The order is fixed: the indexes 0 to 3 are used below to pick the scheme and host ids and to
    // assign the four texts.
    const int kinds[4] = {NF_CS_URI_SCHEME, NF_CS_HOST, NF_CS_URI_PATH, NF_CS_URI_QUERY};
    bool complete = true;
    for (int i = 0; i < 4; ++i) {
        const int32_t field = named.field[kinds[i]];
        // The four parts must all be stored data fields. If one is not, the cell shows no partial
        // URL.
        if (field < 0 || uint32_t(field) < out.context->layout.firstDataField ||
            uint32_t(field) >= out.context->layout.firstCounterField) {
            complete = false;
            continue;
        }
        const uint32_t value = MainRecordValue(out.context, row, field);
        if (i == 0) parts.schemeId = value;
        if (i == 1) parts.hostId = value;
        texts[i] = ValueText(out, field, value, time, video, buffers[i]);
    }
    if (complete) {
        parts.scheme = texts[0].c_str();
        parts.host = texts[1].c_str();
        parts.path = texts[2].c_str();
        parts.query = texts[3].c_str();
    } else {
        parts.schemeId = 0;  // "-"
    }
    out.texts->Put(0, [&](char* cell, size_t room) { return FormatComposedUrl(out.scope, cell, room, parts); });
}

void RowTextsOf(DetailOutput& out, const uint8_t* row, bool video) {
    const FieldLayout& layout = out.context->layout;
    int64_t time;
    memcpy(&time, row, 8);
    // Every stored counter: a database may store more of them than a
    // summary row holds, and any of them may be a column.
    RecordCounters decoded;
    // A failed decode is raised as bad_alloc, so OutputDetailReport ends the report with
    // RC_OUT_OF_MEMORY.
    if (decoded.Decode(out.context, row) != RC_SUCCESS) throw std::bad_alloc();
    const int64_t* counters = decoded.Data();
    out.texts->Clear();
    for (int c = 0; c < out.report->columnCount && c < kReportMaxColumns; ++c) {
        const int32_t field = out.item->columnFields[c];
        // An unusable column still gets a cell, otherwise the columns after it would shift to the
        // left.
        if (field < 0 || size_t(field) >= out.context->fields.size()) {
            out.texts->Add(kEmptyCellText, 0);
            continue;
        }
        const uint32_t flags = out.context->fields[size_t(field)].flags;
        // The branches follow the order of the field numbers: time fields, then data fields, then
        // the counter range. In that range the URL flag is tested before the stored counters and
        // the calculated fields.
        if (uint32_t(field) < layout.firstDataField) {
            const time_t clock = time_t(time);
            struct tm local {};
            localtime_r(&clock, &local);
            out.texts->Put(1, [&](char* cell, size_t room) {
                // Weekday and hour come from local time, with 0 for Sunday; the other time fields
                // print the row's time in seconds.
                if (field == kDayOfWeekField) return size_t(snprintf(cell, room, "%d", local.tm_wday));
                if (field == kHourOfDayField) return size_t(snprintf(cell, room, "%d", local.tm_hour));
                return size_t(snprintf(cell, room, "%" PRId64, time));
            });
        } else if (uint32_t(field) < layout.firstCounterField) {
            DataFieldText(out, field, row, time, video);
        } else if (flags & DFF_URL_FIELD) {
            ComposedUrlText(out, row, time, video);
        } else if (uint32_t(field) - layout.firstCounterField < layout.counterCount) {
            // Counters are numbered from firstCounterField: if that is 60, field 62 reads
            // counters[2].
            const uint64_t counter = uint64_t(counters[uint32_t(field) - layout.firstCounterField]);
            out.texts->Put(1, [&](char* cell, size_t room) {
                return size_t(snprintf(cell, room, "%" PRIu64, counter));
            });
        } else if (flags & DFF_CALCULATED_FIELD) {
            char text[64];
            const size_t n = FormatCalculatedValue(out.scope, text, sizeof text, counters,
                                                   uint32_t(field) - layout.firstCounterField);
            // A length of 0 means that there is no value to show, so the cell becomes the empty
            // text and is added with 0 instead of 1.
            out.texts->Add(n ? text : kEmptyCellText, n ? 1 : 0);
        } else {
            out.texts->Add(kEmptyCellText, 0);
        }
    }
}

// Writes the stored rows. True when the report is done.
bool WriteRows(DetailOutput& out) {
    ReportData* report = out.report;
    cOutput* writer = report->output;
    const uint32_t start = uint32_t(report->startRow);
    // nextOutputRow starts at startRow and runs on over several output runs, so the difference is
    // the number of rows written so far. The last slot of a full buffer is held back for the next
    // load run; a negative firstLevelRows sets no limit.
    for (int32_t i = 0; (report->firstLevelRows < 0 ||
                         int64_t(report->nextOutputRow) - start < report->firstLevelRows) &&
                        i < report->rowsStored && i < report->rowLimit - 1;
         ++i) {
        // Written between rows only, also between the last row of one output run and the first of
        // the next.
        if (report->nextOutputRow != start) writer->RowSeparator();
        writer->RowHead();
        RowTextsOf(out, RowAt(report, i), RowPartFlags(report)[i] != 0);
        writer->RowOut(out.texts->Count(), out.texts->Texts(), out.texts->Numeric(), 0, 1);
        writer->RowTail();
        ++report->nextOutputRow;
    }
    // Done when the requested number of rows is out, or when the buffer was not filled. In the
    // second case the loader ran out of hours, and the loop above has written the stored rows to
    // the end.
    return (report->firstLevelRows >= 0 &&
            int64_t(report->nextOutputRow) - start >= report->firstLevelRows) ||
           report->rowsStored < report->rowLimit;
}

}  // namespace

// One slot more than requested, because WriteRows holds back the last slot: 10 rows need a limit
// of 11, and one load then suffices. Zero, negative and large requests get kDetailRowLimit, with
// as many load and output rounds as they need.
int32_t DetailRowLimit(int32_t firstLevelRows) {
    return firstLevelRows >= 1 && firstLevelRows < kDetailRowLimit - 1 ? firstLevelRows + 1 : kDetailRowLimit;
}

int SetUpDetailReport(ReportData* report, bool* load) {
    *load = false;
    ReportQueryItem* item = CurrentItem(report);
    ProfileContext* context = report->databaseContext;
    if (!item || !context) return RC_FAILURE;
    report->rowSize = int32_t(context->layout.recordSize);
    report->rowLimit = DetailRowLimit(report->firstLevelRows);
    report->rowsStored = 0;
    report->matchedRows = 0;
    report->hourIndex = report->recordPosition = 0;
    report->batchNext = report->batchRecords = 0;
    report->nextOutputRow = 0;
    // The report may still hold an index from an earlier load; it is freed before the pointer is
    // cleared.
    UserIndexFree(report->userIndex);
    report->userIndex = nullptr;
    report->userRange = 0;
    item->userIndexShortcut = 0;
    const int code = ListHours(report, item);
    // No hours is a success with *load left false: the output phase then finds no stored rows and
    // writes the "no records" result.
    if (code != RC_SUCCESS || item->hourCount == 0) return code;
    if (const FilterClause* clause = UserClause(context, *item)) {
        item->userIndexShortcut = 1;
        item->userId = clause->ids[0];
        // A user the dataset does not know has no record anywhere.
        if (item->userId == kFilterIdNotFound) return RC_SUCCESS;
    }
    free(report->readBuffer);
    free(report->rowBuffer);
    report->readBuffer = calloc(size_t(kRecordsPerRead), context->layout.recordSize);
    // The rows, then one part flag per row.
    report->rowBuffer = calloc(size_t(report->rowLimit), size_t(report->rowSize) + 1);
    // If one allocation fails, the other buffer stays with the report, and *load stays false.
    if (!report->readBuffer || !report->rowBuffer) return RC_OUT_OF_MEMORY;
    *load = true;
    return RC_SUCCESS;
}

bool LoadDetailRecords(ReportData* report) {
    // The hour's user index stays loaded while the hour is read, also over
    // an output run that the row limit called for; moving on frees it.
    DetailLoader loader(report, CurrentItem(report));
    return loader.Run();
}

PhaseResult InitDetailReportGeneration(VMTTask* task) {
    ReportData* report = TakeReport(task);
    if (!report) return PR_DONE;
    if (IsReportReleaseRequested(report)) {
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    bool load = false;
    int code = SetUpDetailReport(report, &load);
    // Once a task is queued it holds the report, so this phase does not touch the report again
    // after a success.
    if (code == RC_SUCCESS) code = load ? QueueLoad(report) : QueueOutput(report);
    if (code != RC_SUCCESS) FailReportGeneration(report, code);
    return PR_DONE;
}

PhaseResult LoadDetailReportData(VMTTask* task) {
    ReportData* report = static_cast<ReportData*>(task->data);
    if (!report) return PR_DONE;
    // Tested on each run, so a release asked for while the task had yielded ends the report before
    // more is read.
    if (IsReportReleaseRequested(report)) {
        task->data = nullptr;
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    if (!report->decodePunycode) report->decodePunycode = ReadPunycodePreference() ? 1 : 0;
    // Without the gate nothing is read, and task->data stays set so that the next call finds the
    // report again.
    if (!TakeDataReadGate()) return PR_YIELD;
    const bool finished = LoadDetailRecords(report);
    // Given back before the yield, so the gate is not held while other tasks run.
    ReleaseDataReadGate();
    if (!finished) return PR_YIELD;
    task->data = nullptr;
    const int code = QueueOutput(report);
    if (code != RC_SUCCESS) FailReportGeneration(report, code);
    return PR_DONE;
}

PhaseResult OutputDetailReport(VMTTask* task) {
    ReportData* report = TakeReport(task);
    if (!report) return PR_DONE;
    if (IsReportReleaseRequested(report)) {
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    cOutput* writer = report->output;
    if (!writer) {
        // Nothing to write to (a slot made without a writer).
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    // Happens only when no row was ever stored: after a full buffer the loader carries one row
    // over, so later output runs find at least one.
    if (report->rowsStored == 0) {
        writer->NoRecords(report);
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    StringBagReader reader {};
    std::unique_ptr<ReportRowTexts> texts(new (std::nothrow) ReportRowTexts());
    if (!texts || InitStringBagReader(&reader) != RC_SUCCESS)
        return PhaseResult(FailReportGeneration(report, RC_OUT_OF_MEMORY));
    if (report->startRow < 0) report->startRow = 0;
    bool done = false;
    try {
        // Still 0 only in the first output run, so the head is written once. A run that has to
        // load again has written at least one row and has thereby moved the number past 0.
        if (report->nextOutputRow == 0) {
            report->nextOutputRow = uint32_t(report->startRow);
            writer->ReportHead(report);
        }
        if (report->obscurer) report->obscurer->SetRoleDatabase(report->databaseContext->handle, report->role);
        DetailOutput out{report, report->databaseContext, CurrentItem(report), FormatScopeOf(report), &reader,
                         texts.get()};
        done = WriteRows(out);
        CloseStringBagReader(&reader);
        // The tail belongs to the last run. The count includes the matches skipped before
        // startRow.
        if (done) writer->ReportTail(report, report->matchedRows);
    } catch (const HttpException&) {
        CloseStringBagReader(&reader);
        JOURNAL(JL_ALW, JS_ERRO, JC_REPOR, "Report output out of order: reportID=\"%d\"",
                int32_t(report->reportId));
        return PhaseResult(FailReportGeneration(report, RC_FAILURE));
    } catch (const std::bad_alloc&) {
        CloseStringBagReader(&reader);
        return PhaseResult(FailReportGeneration(report, RC_OUT_OF_MEMORY));
    }
    if (done) {
        CompleteReportGeneration(report, false, nullptr);
        return PR_DONE;
    }
    // Not done means that the buffer was full and more rows are wanted. The next load run first
    // moves the held-back row to the front.
    const int code = QueueLoad(report);
    if (code != RC_SUCCESS) FailReportGeneration(report, code);
    return PR_DONE;
}
