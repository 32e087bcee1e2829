// Database optimisation: the ".main" records of every hour and the user
// indexes keyed by their ids.
#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "logdb/mg_db_optimize.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logdb.h"

namespace {

// Data fields held by each record: what lies between the header and the
// stored counters.
uint32_t DataFieldsOfRecord(const ProfileContext* context) {
    const FieldLayout& layout = context->layout;
    return (layout.recordSize - kMainRecordHeaderSize - layout.counterBytes) / 4;
}

}  // namespace

ResultCode DBOpt::StartModifyMainFile() {
    ProfileContext* context = m_old.context;
    JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Optimizing main file database");
    const size_t bytes = size_t(kOptimizeRecordsPerRead) * context->layout.recordSize;
    uint8_t* buffer = static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
    if (!buffer) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Out of memory in StartModifyMainFile()");
        return RC_OUT_OF_MEMORY;
    }
    // Every hour, those of 1 January 1970 included: records left with old
    // ids would name other values.
    ResultCode result = RC_SUCCESS;
    for (uint32_t k = 0; k < m_hours.size() && result == RC_SUCCESS; ++k) {
        result = RewriteRecords(m_hours[k], buffer);
        Advance(0, k + 1);
    }
    free(buffer);
    return result;
}

void DBOpt::RemapRecord(uint8_t* record) const {
    const ProfileContext* context = m_old.context;
    const uint32_t first = context->layout.firstDataField;
    const uint32_t count = DataFieldsOfRecord(context);
    for (uint32_t n = 0; n < count && first + n < context->fields.size(); ++n) {
        const DatabaseFieldRow& row = context->fields[first + n];
        if (!(row.flags & DFF_DATASET_FIELD) || row.dataSetIndex < 0 ||
            uint32_t(row.dataSetIndex) >= kOptimizeIdMaps)
            continue;
        const std::vector<uint32_t>& map = m_idMaps[row.dataSetIndex];
        auto mapped = [&](uint32_t id) {
            return id < map.size() && map[id] != kOptimizeUnmapped ? map[id] : 0u;
        };
        uint8_t* slot = record + kMainRecordHeaderSize + 4 * n;
        uint32_t value;
        memcpy(&value, slot, sizeof value);
        if (row.flags & DFF_CATEGORY_FIELD) {
            // Byte by byte up to the first zero byte after the first, as the
            // counters' words: a value with an empty first part (";Games")
            // keeps its second.
            uint32_t word = 0;
            for (int shift = 0; shift < 32; shift += 8) {
                const uint32_t byte = (value >> shift) & 0xFF;
                if (shift != 0 && byte == 0) break;
                word |= (mapped(byte) & 0xFF) << shift;
            }
            value = word;
        } else {
            value = mapped(value);
        }
        memcpy(slot, &value, sizeof value);
    }
}

ResultCode DBOpt::RewriteRecords(const Hour& hour, uint8_t* buffer) {
    ProfileContext* context = m_old.context;
    const uint32_t recordSize = context->layout.recordSize;
    char path[kDatabasePathSize] = "";
    if (OpenDatabaseFile(context, hour.hour, DFK_RECORDS, DFM_EXISTS, nullptr, nullptr, path,
                         hour.video) != DFR_OPENED)
        return RC_SUCCESS;
    uint64_t size = 0;
    if (MgxFile_Stat(path, &size, nullptr, nullptr, nullptr) && size == 0) return RC_SUCCESS;
    FILE* in = nullptr;
    if (OpenDatabaseFile(context, hour.hour, DFK_RECORDS, DFM_READ, nullptr, &in, nullptr,
                         hour.video) != DFR_OPENED) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to open '%s' for optimization", path);
        return RC_FILE_FORMAT;
    }
    // The hour's user index is keyed by user ids: rebuilt from the new
    // records when the hour has one.
    char indexPath[kDatabasePathSize] = "";
    UserIndex* index = nullptr;
    bool indexed = context->userIndexField >= 0 &&
                   OpenDatabaseFile(context, hour.hour, DFK_USER_INDEX, DFM_EXISTS, nullptr,
                                    nullptr, indexPath, hour.video) == DFR_OPENED;
    if (indexed) {
        index = AllocateUserIndex();
        if (index &&
            UserIndexInit(index, kUserIndexInitialNodes, kUserIndexInitialRanges) != RC_SUCCESS)
            index->incomplete = true;
    }
    ResultCode result = RC_SUCCESS;
    FILE* out = m_commit->Open(path);
    if (!out) result = RC_FILE_FORMAT;
    uint32_t number = 0;
    size_t read = kOptimizeRecordsPerRead;
    while (result == RC_SUCCESS && read == kOptimizeRecordsPerRead) {
        read = fread(buffer, recordSize, kOptimizeRecordsPerRead, in);
        // A short read is the last one, and its records count as much.
        for (size_t i = 0; i < read; ++i, ++number) {
            uint8_t* record = buffer + i * recordSize;
            RemapRecord(record);
            if (index)
                UserIndexAddRecord(index, MainRecordValue(context, record, context->userIndexField),
                                   number);
        }
        if (read != 0 && fwrite(buffer, recordSize, read, out) != read) result = RC_FILE_FORMAT;
    }
    if (result == RC_SUCCESS && ferror(in)) result = RC_FILE_FORMAT;
    // A record cut short by a crash is kept as it is: it holds no whole value.
    while (result == RC_SUCCESS) {
        const size_t tail = fread(buffer, 1, recordSize, in);
        if (tail == 0) break;
        if (fwrite(buffer, 1, tail, out) != tail) result = RC_FILE_FORMAT;
    }
    fclose(in);
    if (result == RC_SUCCESS && !m_commit->Finish()) result = RC_FILE_FORMAT;
    if (result == RC_SUCCESS && indexed) {
        if (index) UserIndexCloseRanges(index);
        if (!index || index->incomplete) {
            // Readers scan an hour without an index.
            if (!m_commit->Remove(indexPath)) result = RC_FILE_FORMAT;
        } else {
            FILE* file = m_commit->Open(indexPath);
            if (!file || UserIndexSave(index, file) != RC_SUCCESS || !m_commit->Finish())
                result = RC_FILE_FORMAT;
        }
    }
    UserIndexFree(index);
    if (result != RC_SUCCESS) {
        m_commit->Abandon();
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to write the optimized records of '%s'", path);
    }
    return result;
}
