// Log database files: paths and results of OpenDatabaseFile for every kind
// and mode, day boundaries, and the ".main" record and ".sum" layouts.
#include "logdb/mg_logdb.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "logdb/logdb_test_support.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_profile_context.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Hour 8 of the day whose first hour is 480000 (a multiple of 24).
constexpr int64_t kDay = 480000;
constexpr int64_t kHour = kDay + 8;

// A context of a layout-2 (or other) database below a temporary directory,
// with a dataset of fields 3 and 12.
class DatabaseFileTest : public ::testing::Test {
protected:
    // Also callable from within a test to switch layouts. The context works from its own copy of
    // the profile's paths, so SetDirectories must come before CopyProfileIdentity.
    void SetUpContext(uint32_t type) {
        profile.handle = "db1";
        profile.label.Set("Files");
        profile.type = type;
        ASSERT_EQ(profile.SetDirectories(dir.path().c_str()), RC_SUCCESS);
        context = std::make_unique<ProfileContext>(&profile);
        context->CopyProfileIdentity();
        // Only the two part roots are made here. Day directories are left out, so a test that
        // opens a file inside one has to create it first or expect the open to fail.
        fs::create_directories(profile.mainPath);
        fs::create_directories(profile.videoPath);
        pair.type = DST_PAIR;
        pair.fieldIndex1 = 3;
        pair.fieldIndex2 = 12;
        // -1 marks an unused field, so this dataset appears in file names as "0312": fields 3 and
        // 12, two digits each.
        pair.fieldIndex3 = -1;
        // Set again on each call, because a second SetUpContext destroys the context the pair
        // pointed to before.
        pair.context = context.get();
    }
    void SetUp() override { SetUpContext(DBT_V9_2); }

    // Leaves the built path in `path` and returns the DFR_ result. A null stream is accepted even
    // for a mode that opens the file, when only the result or the path matters.
    int Call(int kind, int mode, const DataSet* dataSet = nullptr, bool video = false,
             int64_t hour = kHour, FILE** stream = nullptr) {
        return OpenDatabaseFile(context.get(), hour, kind, mode, dataSet, stream, path, video);
    }
    std::string Root() const { return dir.path() + "/db1/"; }

    JournalCapture journal{JL_NOR};
    TempDir dir;
    Profile profile;
    // Declared after the profile it points to, so it is destroyed first.
    std::unique_ptr<ProfileContext> context;
    DataSet pair{};
    char path[kDatabasePathSize] = "";
};

// Takes one file of each kind through its life: absent, created, read, updated, appended to,
// renamed, created anew and deleted. The steps depend on each other, since each expected result
// follows from the state the previous ones left on disk.
TEST_F(DatabaseFileTest, EveryKindInEveryMode) {
    struct Case {
        int kind;
        bool withDataSet;
        bool video;
        const char* name;  // below the root
    };
    // The hour and the field digits are joined without a separator: hour 8 with fields 3 and 12
    // gives "80312.cnt". Day counters drop the hour, and the dataset file lies directly in the
    // database root, outside the part and day directories.
    const Case kCases[] = {
        {DFK_HOUR_SUMS, false, false, "main/480000/8.sum"},
        {DFK_RECORDS, false, false, "main/480000/8.main"},
        {DFK_HOUR_COUNTERS, true, false, "main/480000/80312.cnt"},
        {DFK_DATASET, true, false, "0312.set"},
        {DFK_STRING_BAG, false, true, "video/480000/8.bag"},
        {DFK_USER_INDEX, false, false, "main/480000/8.uix"},
        {DFK_DAY_COUNTERS, true, true, "video/480000/0312.dct"},
        {DFK_IN_PROGRESS, false, false, "main/480000/8.hip"},
        {DFK_RECORDS_BACKUP, false, false, "main/480000/8.main.back"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string file = Root() + c.name;
        // Needed because a write creates the file but, for kinds other than the in-progress
        // marker, not its day directory.
        fs::create_directories(fs::path(file).parent_path());
        const DataSet* dataSet = c.withDataSet ? &pair : nullptr;
        // Clears the path before the call, so a path left over from the previous mode cannot pass
        // the check. The full path is expected from failing modes too.
        auto call = [&](int mode, FILE** stream = nullptr) {
            path[0] = '\0';
            int result = Call(c.kind, mode, dataSet, c.video, kHour, stream);
            EXPECT_EQ(std::string(path), file) << "mode " << mode;
            return result;
        };
        FILE* stream = nullptr;
        EXPECT_EQ(call(DFM_EXISTS), DFR_ABSENT);
        EXPECT_EQ(call(DFM_READ, &stream), DFR_READ_FAILED);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(call(DFM_WRITE, &stream), DFR_CREATED);
        ASSERT_NE(stream, nullptr);
        fputs("abc", stream);
        fclose(stream);
        // The existence check reports a present file with the same code as a successful open,
        // although no stream is asked for.
        EXPECT_EQ(call(DFM_EXISTS), DFR_OPENED);
        EXPECT_EQ(call(DFM_READ, &stream), DFR_OPENED);
        ASSERT_NE(stream, nullptr);
        fclose(stream);
        EXPECT_EQ(call(DFM_UPDATE, &stream), DFR_OPENED);
        ASSERT_NE(stream, nullptr);
        fclose(stream);
        EXPECT_EQ(ReadFile(file), "abc");  // an update never truncates
        EXPECT_EQ(call(DFM_APPEND, &stream), DFR_APPENDING);
        ASSERT_NE(stream, nullptr);
        fputs("d", stream);
        fclose(stream);
        EXPECT_EQ(ReadFile(file), "abcd");
        EXPECT_EQ(call(DFM_RENAME_BACKUP), DFR_RENAMED);
        EXPECT_EQ(ReadFile(file + ".back"), "abcd");
        // Renaming the DFK_RECORDS file yields "8.main.back", which is the file of the last case.
        // Left in place, it would make that case's first existence check find a file.
        fs::remove(file + ".back");  // the next kind's name
        // The file has just been moved away, so a second rename and a delete both have nothing to
        // work on.
        EXPECT_EQ(call(DFM_RENAME_BACKUP), DFR_RENAME_FAILED);
        EXPECT_EQ(call(DFM_DELETE), DFR_DELETE_FAILED);
        // An update of an absent file creates it. The result tells the two apart: DFR_CREATED
        // here, DFR_OPENED above where there was content to keep.
        EXPECT_EQ(call(DFM_UPDATE, &stream), DFR_CREATED);
        ASSERT_NE(stream, nullptr);
        fclose(stream);
        EXPECT_EQ(ReadFile(file), "");
        EXPECT_EQ(call(DFM_DELETE), DFR_DELETED);
        EXPECT_FALSE(fs::exists(file));
        // 7 is not a mode. The path is still built in full, and the journal message names it
        // together with the kind's number.
        EXPECT_EQ(call(7), DFR_INVALID);
        EXPECT_TRUE(journal.Find("Failed to open database file '" + file +
                                 "' because of invalid mode = 7 (type = " + std::to_string(c.kind) +
                                 ")"))
            << journal.All();
    }
}

TEST_F(DatabaseFileTest, CountersFileSuffixAndSingleFieldNames) {
    // The trailing arguments 5, true and 65537 add "_5_65537" between the field digits and the
    // extension.
    EXPECT_EQ(OpenDatabaseFile(context.get(), kHour, DFK_HOUR_COUNTERS, DFM_EXISTS, &pair, nullptr,
                               path, false, 5, true, 65537),
              DFR_ABSENT);
    EXPECT_EQ(std::string(path), Root() + "main/480000/80312_5_65537.cnt");
    DataSet single{};
    // A field index above 99 keeps its three digits; two is the least width, not a fixed one.
    single.fieldIndex1 = 123;
    single.fieldIndex2 = -1;
    single.fieldIndex3 = -1;
    EXPECT_EQ(Call(DFK_DATASET, DFM_EXISTS, &single), DFR_ABSENT);
    EXPECT_EQ(std::string(path), Root() + "123.set");
    DataSet triplet{};
    triplet.fieldIndex1 = 7;
    // Field 0 is a real field and is written as "00"; only -1 ends the list. Fields 7, 0 and 31
    // give "070031".
    triplet.fieldIndex2 = 0;
    triplet.fieldIndex3 = 31;
    EXPECT_EQ(Call(DFK_DAY_COUNTERS, DFM_EXISTS, &triplet), DFR_ABSENT);
    EXPECT_EQ(std::string(path), Root() + "main/480000/070031.dct");
}

TEST_F(DatabaseFileTest, RefusalsAndFailures) {
    // Kinds that need a dataset: -1 and the path as far as it was built.
    struct NeedsDataSet {
        int kind;
        const char* partial;
    };
    // The path stops where the field digits would begin: after the day directory for the two
    // counters kinds, and at the root for the dataset file.
    for (const NeedsDataSet& c : {NeedsDataSet{DFK_HOUR_COUNTERS, "main/480000/"},
                                  NeedsDataSet{DFK_DATASET, ""},
                                  NeedsDataSet{DFK_DAY_COUNTERS, "main/480000/"}}) {
        // A non-null start value that is never dereferenced: finding null afterwards shows that
        // the refused call cleared the stream itself.
        FILE* stream = reinterpret_cast<FILE*>(1);
        EXPECT_EQ(Call(c.kind, DFM_WRITE, nullptr, false, kHour, &stream), DFR_NO_DATASET);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(std::string(path), Root() + c.partial);
    }
    // Unknown kinds, silently.
    for (int kind : {-1, 5, 7, 8, 9, 10, 11, 15}) EXPECT_EQ(Call(kind, DFM_WRITE), DFR_INVALID) << kind;
    // Covers the missing datasets above as well: neither kind of refusal is journalled.
    EXPECT_TRUE(journal.Empty()) << journal.All();

    // Only the in-progress marker makes its day directory.
    const int64_t laterHour = kHour + 48;
    const std::string day = Root() + "main/480048/";
    EXPECT_EQ(Call(DFK_RECORDS, DFM_WRITE, nullptr, false, laterHour), DFR_WRITE_FAILED);
    EXPECT_TRUE(journal.Find("Failed to fopen '" + day + "8.main' for write mode (type = 1, errno = " +
                             std::to_string(ENOENT) + ")"))
        << journal.All();
    EXPECT_EQ(Call(DFK_RECORDS, DFM_UPDATE, nullptr, false, laterHour), DFR_WRITE_FAILED);
    EXPECT_TRUE(journal.Find("Failed to fopen '" + day +
                             "8.main' for read/write mode (type = 1, errno = " + std::to_string(ENOENT) +
                             ")"));
    // A failed append returns the code of a failed read, but unlike a failed read it is
    // journalled.
    EXPECT_EQ(Call(DFK_RECORDS, DFM_APPEND, nullptr, false, laterHour), DFR_READ_FAILED);
    EXPECT_TRUE(journal.Find("Failed to fopen '" + day + "8.main' for append mode (type = 1, errno = " +
                             std::to_string(ENOENT) + ")"));
    // The three failed opens must not have made the directory as a side effect.
    EXPECT_FALSE(fs::exists(day));
    // Starts afresh, so that the check below speaks only for read, exists, delete and rename,
    // which fail without a message.
    journal.Clear();
    EXPECT_EQ(Call(DFK_RECORDS, DFM_READ, nullptr, false, laterHour), DFR_READ_FAILED);
    EXPECT_EQ(Call(DFK_RECORDS, DFM_EXISTS, nullptr, false, laterHour), DFR_ABSENT);
    EXPECT_EQ(Call(DFK_RECORDS, DFM_DELETE, nullptr, false, laterHour), DFR_DELETE_FAILED);
    EXPECT_EQ(Call(DFK_RECORDS, DFM_RENAME_BACKUP, nullptr, false, laterHour), DFR_RENAME_FAILED);
    EXPECT_TRUE(journal.Empty()) << journal.All();
    EXPECT_EQ(Call(DFK_IN_PROGRESS, DFM_WRITE, nullptr, false, laterHour), DFR_CREATED);
    EXPECT_TRUE(fs::exists(day + "8.hip"));
    EXPECT_EQ(fs::file_size(day + "8.hip"), 0u);

    // A day directory that cannot be made: a file stands in its place.
    WriteFile(Root() + "main/480072", "");
    // Hour 480080 belongs to day 480072, where the plain file blocks the directory. The result
    // differs from DFR_WRITE_FAILED, so a caller can tell a missing directory from a failed open.
    EXPECT_EQ(Call(DFK_IN_PROGRESS, DFM_WRITE, nullptr, false, kHour + 72), DFR_NO_DAY_DIRECTORY);
}

TEST_F(DatabaseFileTest, APathThatDoesNotFitFailsLikeAnOpenAndTouchesNothing) {
    // A root whose day directory path is 505 characters: "80312.cnt" would
    // pass 511, and the path cut to 511 must not be created instead.
    const size_t base = dir.path().size();
    // Keeps the subtraction below from wrapping around and leaves at least one 'c' for the last
    // directory name.
    ASSERT_LT(base, 94u);
    // The parts add up to 498 characters whatever the temporary directory's length: base + 1 + 200
    // + 1 + 200 + 1 + (94 - base) + 1. "480000/" adds 7, which makes 505.
    const std::string root = dir.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') +
                             "/" + std::string(94 - base, 'c') + "/";
    const std::string day = root + "480000/";
    ASSERT_EQ(day.size(), 505u);
    fs::create_directories(day);
    profile.mainPath = root;
    // The context keeps its own copy of the paths, so the new root takes effect only after this
    // call.
    context->CopyProfileIdentity();
    FILE* stream = nullptr;
    EXPECT_EQ(Call(DFK_HOUR_COUNTERS, DFM_WRITE, &pair, false, kHour, &stream), DFR_WRITE_FAILED);
    EXPECT_EQ(stream, nullptr);
    // 505 characters and the 6 of "80312." reach the limit of 511; the "cnt" is what gets cut off.
    EXPECT_EQ(std::string(path), day + "80312.");
    EXPECT_EQ(journal.Matching("errno = " + std::to_string(ENAMETOOLONG)).size(), 1u) << journal.All();
    EXPECT_EQ(Call(DFK_HOUR_COUNTERS, DFM_UPDATE, &pair), DFR_WRITE_FAILED);
    EXPECT_EQ(Call(DFK_HOUR_COUNTERS, DFM_EXISTS, &pair), DFR_ABSENT);
    // Shows that neither the write nor the update created a file under the shortened name.
    EXPECT_TRUE(fs::is_empty(day));
}

// Only the built paths matter here, so the results of the calls are ignored.
TEST_F(DatabaseFileTest, DayBoundariesAndSharedPartsOfOtherLayouts) {
    Call(DFK_RECORDS, DFM_EXISTS, nullptr, false, kDay + 23);
    EXPECT_EQ(std::string(path), Root() + "main/480000/23.main");
    Call(DFK_RECORDS, DFM_EXISTS, nullptr, false, kDay + 24);
    EXPECT_EQ(std::string(path), Root() + "main/480024/0.main");
    Call(DFK_RECORDS, DFM_EXISTS, nullptr, true, kDay + 24);
    EXPECT_EQ(std::string(path), Root() + "video/480024/0.main");

    // In this layout main and video hours share one tree: the day directories lie directly below
    // the root and the video flag does not change the path.
    SetUpContext(DBT_V9_1);
    std::string mainPath, videoPath;
    Call(DFK_RECORDS, DFM_EXISTS, nullptr, false, kHour);
    // Copied into a string because the next call overwrites the buffer.
    mainPath = path;
    Call(DFK_RECORDS, DFM_EXISTS, nullptr, true, kHour);
    videoPath = path;
    EXPECT_EQ(mainPath, Root() + "480000/8.main");
    EXPECT_EQ(videoPath, mainPath);
}

TEST(HourNumbers, HoursDaysAndHoursOfTheDay) {
    struct Case {
        int64_t hour;
        int64_t day;
        uint32_t hourOfDay;
    };
    // Days are rounded down, also below zero: hour -1 is hour 23 of the day that starts at -24,
    // since -24 + 23 = -1.
    const Case kCases[] = {{0, 0, 0}, {23, 0, 23}, {24, 24, 0}, {kHour, kDay, 8}, {-1, -24, 23}};
    for (const Case& c : kCases) {
        EXPECT_EQ(DayOfHour(c.hour), c.day) << c.hour;
        EXPECT_EQ(HourOfDay(c.hour), c.hourOfDay) << c.hour;
    }
    EXPECT_EQ(HourNumberOfTime(3599), 0);
    EXPECT_EQ(HourNumberOfTime(3600), 1);
    // One second before the epoch lies in hour -1. A plain division would round towards zero and
    // give hour 0.
    EXPECT_EQ(HourNumberOfTime(-1), -1);
    EXPECT_EQ(HourStartTime(kHour), kHour * 3600);
}

// The record and sums sizes follow from the field model: three models.
TEST(MainRecordLayout, SizesFollowTheFieldModel) {
    struct Case {
        const char* what;
        std::vector<std::string> order;
        uint32_t dataFields;
        uint32_t counters;
    };
    const Case kCases[] = {
        {"fixture", kFixtureFieldOrder, 7, 2},
        {"one data field, one counter, no internal field", {"cs_host", "requests"}, 1, 1},
        {"no data field", {"date_time", "requests", "sc_bytes", "total_bytes"}, 0, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TestDatabase db;
        DatabaseText text;
        text.fieldOrder = c.order;
        text.multiDataSets = "\n";
        ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS);
        const FieldLayout& l = db.context->layout;
        // The data fields lie directly before the counters, so their number is the distance
        // between the two first indexes. It may be 0, as in the last case.
        EXPECT_EQ(l.firstCounterField - l.firstDataField, c.dataFields);
        EXPECT_EQ(l.counterCount, c.counters);
        // 8 bytes of header, 4 for each data field and 8 for each counter. The fixture gives 8 + 4
        // * 7 + 8 * 2 = 52, the last case 8 + 0 + 16 = 24.
        EXPECT_EQ(l.recordSize, 8 + 4 * c.dataFields + 8 * c.counters);
        EXPECT_EQ(MainRecordSize(c.dataFields, c.counters), l.recordSize);
        // The sums have no header, only 8 bytes for each counter.
        EXPECT_EQ(HourSumsSize(c.counters), 8 * c.counters);
    }
}

TEST(MainRecordLayout, RecordBytesAndCheckWord) {
    // The bytes of the second value differ from one another, so a wrong byte order would show: the
    // low byte 1 must come first.
    const uint32_t values[] = {7, 0x04030201};
    const int64_t counters[] = {1, -2};
    uint8_t record[MainRecordSize(2, 2)];
    // The last argument selects the check word; with false it is stored as 0. The second 3599 is
    // 0x0E0F, hence the bytes 0F 0E.
    EncodeMainRecord(record, 3599, values, 2, counters, 2, false);
    const uint8_t expected[] = {0x0F, 0x0E, 0, 0, 0, 0, 0, 0,  // second 3599, check word 0
                                7, 0, 0, 0, 1, 2, 3, 4,        // values
                                1, 0, 0, 0, 0, 0, 0, 0,        // counter 1
                                0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(sizeof record, sizeof expected);
    EXPECT_EQ(memcmp(record, expected, sizeof record), 0);
    EncodeMainRecord(record, 3599, values, 2, counters, 2, true);
    // The checksum covers the 24 bytes after the header, so the second is not part of it. It is
    // computed from the expected bytes, not from the record under test.
    const uint32_t crc = uint32_t(crc32(0, expected + 8, sizeof expected - 8));
    uint32_t word;
    memcpy(&word, record + 4, 4);
    EXPECT_EQ(word, crc);
    EXPECT_EQ(memcmp(record + 8, expected + 8, sizeof record - 8), 0);
}

// A record's counters decoded in place up to kStackRecordCounters, on the
// heap beyond: the same values either way.
TEST(MainRecordLayout, RecordCountersDecodeFewAndMany) {
    for (uint32_t count : {2u, kStackRecordCounters, kStackRecordCounters + 8}) {
        SCOPED_TRACE(count);
        Profile profile;
        ProfileContext context(&profile);
        // Indexes 1 to 3 are the data fields, matching the three values encoded below. Decode has
        // only this layout to find the counters, which start at byte 8 + 4 * 3 = 20.
        context.layout.firstDataField = 1;
        context.layout.firstCounterField = 4;
        context.layout.counterCount = count;
        const uint32_t values[] = {5, 6, 7};
        std::vector<int64_t> counters(count);
        // Distinct and, after the first, negative values, so a shifted position or a lost sign
        // would show.
        for (uint32_t i = 0; i < count; ++i) counters[i] = int64_t(i) * -1000003;
        std::vector<uint8_t> record(MainRecordSize(3, count));
        EncodeMainRecord(record.data(), 12, values, 3, counters.data(), count, false);
        RecordCounters decoded;
        ASSERT_EQ(decoded.Decode(&context, record.data()), RC_SUCCESS);
        EXPECT_EQ(std::vector<int64_t>(decoded.Data(), decoded.Data() + count), counters);
    }
}

TEST(HourSumsLayout, WrittenReadAndShortFilesReadAsZeros) {
    TempDir dir;
    const std::string file = dir.file("8.sum");
    const int64_t sums[] = {5, 1 << 20, -3};
    FILE* out = fopen(file.c_str(), "wb");
    ASSERT_TRUE(WriteHourSums(out, sums, 3));
    fclose(out);
    EXPECT_EQ(fs::file_size(file), HourSumsSize(3));

    // Filled with 9 so that a zero found later must have been written by the read.
    int64_t read[4] = {9, 9, 9, 9};
    FILE* in = fopen(file.c_str(), "rb");
    EXPECT_EQ(ReadHourSums(in, read, 4), 3u);  // one more than the file holds
    fclose(in);
    EXPECT_EQ(read[0], 5);
    EXPECT_EQ(read[2], -3);
    EXPECT_EQ(read[3], 0);
    // 12 bytes hold one whole sum and half of the second. The half is not counted, and its place
    // is set to 0 instead of keeping the value from the read before.
    fs::resize_file(file, 12);
    in = fopen(file.c_str(), "rb");
    EXPECT_EQ(ReadHourSums(in, read, 3), 1u);
    fclose(in);
    EXPECT_EQ(read[1], 0);
    // A null stream reads as an empty file: it returns 0 and clears the array, whose first element
    // still held 5.
    EXPECT_EQ(ReadHourSums(nullptr, read, 3), 0u);
    EXPECT_EQ(read[0], 0);
}

}  // namespace
