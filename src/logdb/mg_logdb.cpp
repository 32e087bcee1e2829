// Log database files: hour and day numbers, OpenDatabaseFile, and the
// ".main" record and ".sum" layouts.
#include "logdb/mg_logdb.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "logdb/mg_crc32.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_profile_context.h"

// ---------------------------------------------------------------------------
// Hours and days
// ---------------------------------------------------------------------------

namespace {

// Floor division, so that times before 1970 still fall into whole hours and
// days (the hour of the day stays 0..23).
int64_t FloorDiv(int64_t value, int64_t divisor) {
    // C++ division truncates toward zero, so a negative inexact quotient comes out one too high.
    // For -1 / 3600 the quotient is 0 with remainder -1; the signs differ, so it drops to -1.
    // Exact multiples such as -3600 / 3600 have no remainder and stay at -1.
    int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
    return quotient;
}

}  // namespace

int64_t HourNumberOfTime(int64_t seconds) { return FloorDiv(seconds, kSecondsPerHour); }

// Rounding down to a multiple of 24 keeps the result an hour number: hour 49 gives 48, and hour -1
// gives -24.
int64_t DayOfHour(int64_t hour) { return FloorDiv(hour, kHoursPerDay) * kHoursPerDay; }

// DayOfHour never exceeds the hour and lies at most 23 below it, so the narrowing to uint32_t
// loses nothing. Hour 49 gives 1, hour -1 gives 23.
uint32_t HourOfDay(int64_t hour) { return uint32_t(hour - DayOfHour(hour)); }

// ---------------------------------------------------------------------------
// OpenDatabaseFile
// ---------------------------------------------------------------------------

namespace {

// A path built piece by piece into a fixed buffer; once a piece does not
// fit, the path is marked too long and keeps what fitted.
class PathBuilder {
public:
    // The format attribute counts the implicit object as argument 1, so the format string is 2 and
    // the variable arguments start at 3. Once a piece has failed to fit, later calls add nothing,
    // so a short later piece cannot land after a cut one.
    void Append(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (m_tooLong) return;
        va_list args;
        va_start(args, format);
        int written = vsnprintf(m_text + m_length, sizeof m_text - m_length, format, args);
        va_end(args);
        // vsnprintf returns the length the whole piece needs, without the terminator. A result
        // equal to the remaining space is therefore already too long.
        if (written < 0 || size_t(written) >= sizeof m_text - m_length) {
            m_tooLong = true;
            // The cut piece is terminated inside the buffer, so measuring the text again keeps
            // m_length in step with it, which CopyTo relies on.
            m_length = strlen(m_text);
            return;
        }
        m_length += size_t(written);
    }
    const char* Text() const { return m_text; }
    bool TooLong() const { return m_tooLong; }
    size_t Length() const { return m_length; }
    // Copies the terminator too, at most kDatabasePathSize bytes, so `out` must be that large
    // unless it is null.
    void CopyTo(char* out) const {
        if (out) memcpy(out, m_text, m_length + 1);
    }

private:
    char m_text[kDatabasePathSize] = "";
    size_t m_length = 0;
    bool m_tooLong = false;
};

// The kind numbers have gaps, so each one is listed; a range test would let unused numbers
// through.
bool IsKnownKind(int kind) {
    switch (kind) {
        case DFK_HOUR_SUMS:
        case DFK_RECORDS:
        case DFK_HOUR_COUNTERS:
        case DFK_DATASET:
        case DFK_STRING_BAG:
        case DFK_USER_INDEX:
        case DFK_DAY_COUNTERS:
        case DFK_IN_PROGRESS:
        case DFK_RECORDS_BACKUP:
            return true;
        default:
            return false;
    }
}

// These are the kinds whose file names contain the dataset's field ids, so no path can be built
// for them without a dataset.
bool NeedsDataSet(int kind) {
    return kind == DFK_HOUR_COUNTERS || kind == DFK_DATASET || kind == DFK_DAY_COUNTERS;
}

// Opens the stream unless the path did not fit (then errno ENAMETOOLONG).
FILE* Open(const PathBuilder& path, const char* mode) {
    if (path.TooLong()) {
        // Setting errno lets the failure messages in OpenDatabaseFile report a cause, and keeps
        // DFM_UPDATE from taking an overlong path for a missing file.
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return MgxFile_Fopen(path.Text(), mode);
}

// Makes the day directory `day` in `part` unless it exists. One made here is
// made durable (the part directory synced): the hour's files are made
// durable in it, and would vanish with it in a power cut.
bool MakeDayDirectory(const char* day, const char* part) {
    // Only a directory created by this call leads to the sync of its parent. EEXIST goes on to
    // MgxDir_Create, whose result decides; any other code fails.
    const int made = MgxDir_Make(day);
    if (made == 0) return MgxDir_Sync(part);
    return made == EEXIST && MgxDir_Create(day);
}

// Without a `stream` to receive it, the file is closed at once, so a caller that only wants it
// created or tested has nothing to release.
int Opened(FILE* file, FILE** stream, int result) {
    if (stream)
        *stream = file;
    else
        fclose(file);
    return result;
}

}  // namespace

int OpenDatabaseFile(ProfileContext* context, int64_t hour, int kind, int mode,
                     const DataSet* dataSet, FILE** stream, char* path, bool video, int n,
                     bool suffix, uint32_t id) {
    // Cleared before any check, so every failing return leaves the caller with null.
    if (stream) *stream = nullptr;
    PathBuilder builder;
    if (!context || !IsKnownKind(kind)) {
        builder.CopyTo(path);
        return DFR_INVALID;
    }
    const uint32_t hourOfDay = HourOfDay(hour);
    if (kind == DFK_DATASET)
        builder.Append("%s", context->rootDirectory);
    else
        builder.Append("%s%u/", video ? context->videoPath : context->mainPath,
                       uint32_t(DayOfHour(hour)));
    // Copied before the file name is appended, because creating an in-progress marker needs the
    // directory path alone.
    const PathBuilder dayDirectory = builder;
    if (NeedsDataSet(kind) && !dataSet) {
        builder.CopyTo(path);
        return DFR_NO_DATASET;
    }
    char fieldIds[kDataSetFieldIdsSize] = "";
    if (dataSet) FormatDataSetFieldIds(dataSet, fieldIds);
    // For hour 49, fields 3 and 12, n = 2 and id = 7, an hour counters path ends in
    // "48/10312_2_7.cnt": day 48, hour 1 of the day, field ids "0312", then the suffix.
    switch (kind) {
        case DFK_HOUR_SUMS: builder.Append("%u.sum", hourOfDay); break;
        case DFK_RECORDS: builder.Append("%u.main", hourOfDay); break;
        case DFK_HOUR_COUNTERS:
            builder.Append("%u%s", hourOfDay, fieldIds);
            if (suffix) builder.Append("_%d_%u", n, id);
            builder.Append(".cnt");
            break;
        case DFK_DATASET: builder.Append("%s.set", fieldIds); break;
        case DFK_STRING_BAG: builder.Append("%u.bag", hourOfDay); break;
        case DFK_USER_INDEX: builder.Append("%u.uix", hourOfDay); break;
        case DFK_DAY_COUNTERS: builder.Append("%s.dct", fieldIds); break;
        case DFK_IN_PROGRESS: builder.Append("%u.hip", hourOfDay); break;
        case DFK_RECORDS_BACKUP: builder.Append("%u.main.back", hourOfDay); break;
    }
    builder.CopyTo(path);
    const char* text = builder.Text();

    FILE* file = nullptr;
    switch (mode) {
        case DFM_DELETE:
            // A cut path could name some other file, so the length is tested before anything is
            // removed.
            return !builder.TooLong() && MgxFile_Remove(text) ? DFR_DELETED : DFR_DELETE_FAILED;
        case DFM_READ:
            file = Open(builder, "rb");
            return file ? Opened(file, stream, DFR_OPENED) : DFR_READ_FAILED;
        case DFM_WRITE:
            // The in-progress marker is the first file of an hour: its day
            // directory may not exist yet.
            if (kind == DFK_IN_PROGRESS &&
                (dayDirectory.TooLong() ||
                 !MakeDayDirectory(dayDirectory.Text(),
                                   video ? context->videoPath : context->mainPath)))
                return DFR_NO_DAY_DIRECTORY;
            file = Open(builder, "wb");
            if (file) return Opened(file, stream, DFR_CREATED);
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB,
                    "Failed to fopen '%s' for write mode (type = %d, errno = %d)", text, kind, errno);
            return DFR_WRITE_FAILED;
        case DFM_UPDATE:
            // The errno of this open decides what follows: ENOENT leads to a create, anything else
            // is a failure that leaves the file's contents alone.
            file = Open(builder, "r+b");
            if (file) return Opened(file, stream, DFR_OPENED);
            // Only a missing file is created: "w+b" would truncate an
            // existing one that merely could not be opened for update.
            if (errno == ENOENT) {
                file = Open(builder, "w+b");
                if (file) return Opened(file, stream, DFR_CREATED);
            }
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB,
                    "Failed to fopen '%s' for read/write mode (type = %d, errno = %d)", text, kind,
                    errno);
            return DFR_WRITE_FAILED;
        case DFM_APPEND:
            file = Open(builder, "ab");
            if (file) return Opened(file, stream, DFR_APPENDING);
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB,
                    "Failed to fopen '%s' for append mode (type = %d, errno = %d)", text, kind, errno);
            return DFR_READ_FAILED;
        case DFM_EXISTS:
            return !builder.TooLong() && MgxFile_Exists(text) ? DFR_OPENED : DFR_ABSENT;
        case DFM_RENAME_BACKUP: {
            // The copy inherits the too-long mark, so one test covers both paths. The extra five
            // characters can also overflow by themselves: a path of 507 characters fits, its
            // backup name does not.
            PathBuilder backup = builder;
            backup.Append(".back");
            if (backup.TooLong()) return DFR_RENAME_FAILED;
            return MgxFile_Rename(text, backup.Text()) ? DFR_RENAMED : DFR_RENAME_FAILED;
        }
        default:
            JOURNAL(JL_ALW, JS_ERRO, JC_DATAB,
                    "Failed to open database file '%s' because of invalid mode = %d (type = %d)",
                    text, mode, kind);
            return DFR_INVALID;
    }
}

// ---------------------------------------------------------------------------
// Records and hour sums
// ---------------------------------------------------------------------------

namespace {

void PutU32(uint8_t* out, uint32_t value) {
    // Shifting writes the lowest byte first on any host: 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

void PutI64(uint8_t* out, int64_t value) {
    // The unsigned copy makes the shifts work on the plain bit pattern, so negative counters keep
    // all their bits.
    const uint64_t bits = uint64_t(value);
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(bits >> (8 * i));
}

int64_t GetI64(const uint8_t* in) {
    uint64_t bits = 0;
    // Starts at the highest byte, and each round moves the earlier bytes up by eight bits, which
    // undoes PutI64.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | in[i];
    return int64_t(bits);
}

}  // namespace

void EncodeMainRecord(uint8_t* record, uint32_t secondOfHour, const uint32_t* values,
                      uint32_t dataFields, const int64_t* counters, uint32_t counterCount,
                      bool checkWord) {
    PutU32(record, secondOfHour);
    uint8_t* p = record + kMainRecordHeaderSize;
    for (uint32_t i = 0; i < dataFields; ++i, p += 4) PutU32(p, values[i]);
    for (uint32_t i = 0; i < counterCount; ++i, p += 8) PutI64(p, counters[i]);
    const uint32_t size = MainRecordSize(dataFields, counterCount);
    // Computed last because it covers the values and counters written above. With 3 data fields
    // and 2 counters the record is 36 bytes and the CRC runs over the last 28.
    PutU32(record + 4, checkWord ? Crc32(record + kMainRecordHeaderSize,
                                         size - kMainRecordHeaderSize)
                                 : 0);
}

uint32_t MainRecordValue(const ProfileContext* context, const uint8_t* record, int32_t field) {
    const FieldLayout& layout = context->layout;
    // The bounds are compared as signed numbers, so a negative field index also returns 0. Past
    // this test the unsigned subtraction below cannot wrap.
    if (field < int32_t(layout.firstDataField) || field >= int32_t(layout.firstCounterField))
        return 0;
    const uint8_t* p = record + kMainRecordHeaderSize + 4 * (uint32_t(field) - layout.firstDataField);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void DecodeMainRecordCounters(const uint8_t* record, uint32_t dataFields, int64_t* counters,
                              uint32_t counterCount) {
    // Counters start right after the 4-byte values, so an odd number of data fields puts them off
    // 8-byte alignment; GetI64 reads single bytes and does not mind.
    const uint8_t* p = record + kMainRecordHeaderSize + 4 * dataFields;
    for (uint32_t i = 0; i < counterCount; ++i, p += 8) counters[i] = GetI64(p);
}

int RecordCounters::Decode(const ProfileContext* context, const uint8_t* record) {
    const FieldLayout& layout = context->layout;
    // Reset on every call, so that after a failed resize Data() points at the inline array and not
    // at an earlier heap buffer.
    m_counters = m_stack;
    if (layout.counterCount > kStackRecordCounters) {
        try {
            m_heap.resize(layout.counterCount);
        } catch (const std::bad_alloc&) {
            return RC_OUT_OF_MEMORY;
        }
        // Taken after the resize, which may move the vector's storage.
        m_counters = m_heap.data();
    }
    DecodeMainRecordCounters(record, layout.firstCounterField - layout.firstDataField, m_counters,
                             layout.counterCount);
    return RC_SUCCESS;
}

uint32_t ReadHourSums(FILE* file, int64_t* sums, uint32_t counterCount) {
    uint32_t read = 0;
    uint8_t bytes[8];
    // Stops at the first incomplete value and drops its bytes. A 20-byte file read for 4 counters
    // yields 2 sums, then two zeros, and returns 2.
    while (file && read < counterCount && fread(bytes, 1, sizeof bytes, file) == sizeof bytes)
        sums[read++] = GetI64(bytes);
    for (uint32_t i = read; i < counterCount; ++i) sums[i] = 0;
    return read;
}

bool WriteHourSums(FILE* file, const int64_t* sums, uint32_t counterCount) {
    uint8_t bytes[8];
    for (uint32_t i = 0; i < counterCount; ++i) {
        PutI64(bytes, sums[i]);
        // Success means the stream accepted the bytes; since stdio buffers them, a disk error may
        // only show when the caller flushes or closes the file.
        if (fwrite(bytes, 1, sizeof bytes, file) != sizeof bytes) return false;
    }
    return true;
}
