// The processing steps of the log entry processor, run by one processor task
// driven on the test's thread: the files they write against those of the
// test record writer, category values, the 1024-record block with its check
// word, databases without records or without a user-index field, and the
// failures that must release a batch and keep the task running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ingest/lep_test_support.h"
#include "ingest/mg_log_entry_processor.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "support/journal_capture.h"
#include "support/record_writer.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHour = kTestDay + 8;
// Fixture field indexes (logdb_test_support.h).
constexpr int32_t kCIp = 2, kUser = 3, kHost = 4, kPath = 6, kCategory = 7;

class LepStepsTest : public ::testing::Test {
protected:
    void SetUp() override { GlobalContext::SetMasterClock(1000); }

    // Runs the task until it sleeps with nothing left to do.
    void Drain() {
        ASSERT_TRUE(tasks.RunUntilIdle());
        EXPECT_EQ(LogEntryProcessor::QueuedWorkNodes(), 0u);
    }
    // Queues `count` fixture entries of `hour` (from entry `first`) and
    // flushes the reader.
    void QueueHour(LepDatabase& d, int64_t hour, uint32_t count, uint32_t first = 0,
                   bool video = false) {
        for (uint32_t n = first; n < first + count; ++n)
            ASSERT_EQ(d.Queue(MakeEntry(hour, n, video)), RC_SUCCESS);
        ASSERT_EQ(d.Flush(), RC_SUCCESS);
    }
    // The database's flush through a marker batch, as the database task
    // asks for it.
    void FlushDatabase(LepDatabase& d) {
        LogEntryProcessor::QueueDatabaseFlush(d.context);
        Drain();
        EXPECT_EQ(d.context->newDataFlags.load(), 0u);
    }
    std::string Hour(const LepDatabase& d, int64_t hour, const std::string& suffix) {
        return HourFile(d.db, hour, suffix);
    }
    // The value of `field` in record `r` of a ".main" file's bytes, or of
    // the hour's file.
    static uint32_t RecordValue(const LepDatabase& d, const std::string& bytes, uint32_t r,
                                int32_t field) {
        const FieldLayout& layout = d.context->layout;
        return U32At(bytes, size_t(r) * layout.recordSize + 8 +
                                4 * size_t(field - int32_t(layout.firstDataField)));
    }
    uint32_t RecordValue(const LepDatabase& d, int64_t hour, uint32_t r, int32_t field) {
        return RecordValue(d, FileBytes(Hour(d, hour, ".main")), r, field);
    }

    ProcessorScope processor{1};
    DirectTasks tasks{1};
};

// Every file the processor writes for three hours of main and video entries
// (all step kinds of the fixture: single fields, categories, the string
// bag, pairs, a pair and a triplet with categories, the records) is byte for
// byte what the test record writer, which ran the steps one entry at a
// time, wrote for the same entries: batches change nothing of the order in
// which ids are handed out and counters added. Run with categories counted
// separately and merged.
TEST_F(LepStepsTest, BatchesWriteWhatTheEntryAtATimeWriterWrote) {
    for (const bool merged : {false, true}) {
        SCOPED_TRACE(merged ? "merged categories" : "separate categories");
        DatabaseText text;
        if (merged) text.options = "        merge_category = \"true\"\n";
        LepDatabase processed, written;
        ASSERT_EQ(processed.Load(text), RC_SUCCESS);
        ASSERT_EQ(written.Load(text), RC_SUCCESS);
        processed.List();
        {
            RecordWriter writer(written.context);
            for (const auto& [hour, count, video] :
                 std::vector<std::tuple<int64_t, uint32_t, bool>>{
                     {kHour, 1500, false}, {kHour + 1, 700, false}, {kHour, 300, true}}) {
                QueueHour(processed, hour, count, 0, video);
                WriteHour(writer, hour, count, 0, video);
            }
            Drain();
            FlushDatabase(processed);
            ASSERT_EQ(writer.Flush(), RC_SUCCESS);
        }
        const auto mine = TreeFiles(processed.db.profile.rootDirectory);
        const auto theirs = TreeFiles(written.db.profile.rootDirectory);
        ASSERT_EQ(mine.size(), theirs.size());
        for (const auto& [path, bytes] : theirs) {
            ASSERT_TRUE(mine.count(path)) << path;
            EXPECT_TRUE(mine.at(path) == bytes) << path;
        }
        const RecordFile records =
            ReadRecordFile(Hour(processed, kHour, ".main"), processed.context->layout.recordSize);
        EXPECT_EQ(records.records, 1500u);
        EXPECT_EQ(records.checkedBlocks, 1u);
        EXPECT_TRUE(records.checkWordsRight);
        EXPECT_EQ(processed.db.profile.dbRequests.load(), 2500);
    }
}

// Category values cut at ';' (at most four parts, empty parts storing 0, no
// empty part after a final ';'): the packed word of the record and the keys
// of the category and (host, category) counters, counted separately.
TEST_F(LepStepsTest, CategoryValuesPackUpToFourPartsAndCountEachOrTheWord) {
    struct Case {
        const char* value;  // null: no category column
        uint32_t parts;     // ids expected in bytes 0..3 ("-" for 0)
        std::vector<std::string> bytes;
    };
    const Case kCases[] = {
        {"a;b;c;d;e", 4, {"a", "b", "c", "d"}},
        {"a;;c", 3, {"a", "-", "c"}},
        {"a;", 1, {"a"}},
        {";z", 2, {"-", "z"}},
        {"", 0, {}},
        {nullptr, 0, {}},
    };
    LepDatabase d;
    ASSERT_EQ(d.Load(), RC_SUCCESS);
    d.List();
    uint32_t n = 0;
    for (const Case& c : kCases) {
        TestLogEntry entry;
        entry.time = kHour * 3600 + n++;
        entry.values = {{"cs_host", "h"}};
        if (c.value) entry.values.push_back({"sc_filter_category", c.value});
        entry.counters = {1, 10};
        ASSERT_EQ(d.Queue(entry), RC_SUCCESS);
    }
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    Drain();
    FlushDatabase(d);
    DataSet* categories = d.context->singleDataSets[size_t(d.context->fields[kCategory].dataSetIndex)];
    auto id = [&](const std::string& text) -> uint32_t {
        return text == "-" ? 0 : LookupStringId(d.context, categories, -1, text.c_str());
    };
    std::map<uint32_t, int64_t> expectedCategoryCounts;
    for (uint32_t r = 0; r < std::size(kCases); ++r) {
        const Case& c = kCases[r];
        uint32_t word = 0;
        for (size_t k = 0; k < c.bytes.size(); ++k) word |= id(c.bytes[k]) << (8 * k);
        EXPECT_EQ(RecordValue(d, kHour, r, kCategory), word) << (c.value ? c.value : "(none)");
        for (const std::string& part : c.bytes) ++expectedCategoryCounts[id(part)];
        if (!c.value) ++expectedCategoryCounts[0];  // no value: counted under 0
    }
    EXPECT_EQ(id("e"), 0u) << "the fifth part is not interned";
    std::map<uint32_t, int64_t> counted;
    for (const auto& [key, row] : ReadCounters(Hour(d, kHour, "07.cnt"), 2)) counted[key] = row[0];
    EXPECT_EQ(counted, expectedCategoryCounts);
    // The (host, category) pair stops at the first empty byte after the
    // lowest: "a;;c" counts only (h, a); no category counts (h, 0) once.
    DataSet* pairs = d.context->multiDataSets[0];
    int64_t pairRequests = 0;
    for (const auto& [key, row] : ReadCounters(Hour(d, kHour, "0407.cnt"), 2)) pairRequests += row[0];
    EXPECT_EQ(pairRequests, 4 + 1 + 1 + 2 + 1 + 1);
    EXPECT_NE(LookupPairId(d.context, pairs, -1, RecordValue(d, kHour, 1, kHost), id("a")), 0u);
}

// A category id past 255 would pack as another category: it is stored as
// 0 and journalled once for the database.
TEST_F(LepStepsTest, CategoryIdsAbove255AreStoredAsNoCategoryJournalledOnce) {
    LepDatabase d;
    ASSERT_EQ(d.Load(), RC_SUCCESS);
    d.List();
    JournalCapture journal;
    for (uint32_t n = 0; n < 300; ++n) {
        TestLogEntry entry;
        entry.time = kHour * 3600 + n;
        entry.values = {{"sc_filter_category", "category" + std::to_string(n)}};
        entry.counters = {1, 1};
        ASSERT_EQ(d.Queue(entry), RC_SUCCESS);
    }
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    Drain();
    FlushDatabase(d);
    EXPECT_EQ(RecordValue(d, kHour, 254, kCategory), 255u);
    EXPECT_EQ(RecordValue(d, kHour, 255, kCategory), 0u);
    EXPECT_EQ(RecordValue(d, kHour, 299, kCategory), 0u);
    EXPECT_EQ(journal.Matching("does not fit in 8 bits").size(), 1u) << journal.All();
    const auto rows = ReadCounters(Hour(d, kHour, "07.cnt"), 2);
    EXPECT_EQ(rows.at(0)[0], 300 - 255);
}

// A full write buffer goes to ".main" at once, its last record carrying the
// CRC-32 check word, after the dataset items and bag texts its records
// name: the files on disk agree with each other before any flush.
TEST_F(LepStepsTest, AFullBlockReachesTheRecordFileAfterItsDatasetsAndBag) {
    LepDatabase d;
    ASSERT_EQ(d.Load(), RC_SUCCESS);
    d.List();
    QueueHour(d, kHour, 1030);
    Drain();
    const uint32_t size = d.context->layout.recordSize;
    const RecordFile records = ReadRecordFile(Hour(d, kHour, ".main"), size);
    EXPECT_EQ(records.records, kRecordsPerWriteBuffer);
    EXPECT_EQ(records.checkedBlocks, 1u);
    EXPECT_TRUE(records.checkWordsRight);
    const std::vector<std::string> hosts = ReadStringSet(d.db.dir.path() + "/dbs/db1/04.set");
    const std::string bag = FileBytes(Hour(d, kHour, ".bag"));
    const std::string main = FileBytes(Hour(d, kHour, ".main"));
    for (uint32_t r = 0; r < kRecordsPerWriteBuffer; ++r) {
        const uint32_t host = RecordValue(d, main, r, kHost);
        ASSERT_LT(host, hosts.size()) << "record " << r;
        EXPECT_EQ(hosts[host], MakeEntry(kHour, r).values[r % 13 != 0 ? 1 : 0].second);
        const uint32_t path = RecordValue(d, main, r, kPath);
        ASSERT_LT(path, bag.size()) << "record " << r;
        EXPECT_EQ(path ? std::string(bag.c_str() + path) : "",
                  r % 5 ? "/p/" + std::to_string(r % 97) : "");
    }
}

// The known gap of closing tables for room: an hour table closed to make
// room writes records and counters that name dataset ids, so the datasets
// reach their ".set" files first, although the task that opens the new
// table holds the first step's lock.
TEST_F(LepStepsTest, ATableClosedForRoomFollowsItsDatasetsToDisk) {
    LepDatabase d;
    ASSERT_EQ(d.Load(DatabaseText(), 1), RC_SUCCESS);
    d.List();
    QueueHour(d, kHour, 200);
    Drain();
    QueueHour(d, kHour + 1, 10, 200);  // opened above the maximum: the cache held kHour
    Drain();
    QueueHour(d, kHour + 2, 10, 210);  // closes kHour, now unreferenced, for room
    Drain();
    ASSERT_FALSE(fs::exists(Hour(d, kHour, ".hip"))) << "the hour was closed";
    const std::vector<std::string> hosts = ReadStringSet(d.db.dir.path() + "/dbs/db1/04.set");
    const std::vector<std::string> users = ReadStringSet(d.db.dir.path() + "/dbs/db1/03.set");
    const std::string main = FileBytes(Hour(d, kHour, ".main"));
    for (uint32_t r = 0; r < 200; ++r) {
        EXPECT_LT(RecordValue(d, main, r, kHost), hosts.size()) << "record " << r;
        EXPECT_LT(RecordValue(d, main, r, kUser), users.size()) << "record " << r;
    }
    for (const auto& [key, row] : ReadCounters(Hour(d, kHour, "04.cnt"), 2))
        EXPECT_LT(key, hosts.size());
}

// A database that keeps no records still counts every entry in its hour
// sums and request total; no record file, no user index entries.
TEST_F(LepStepsTest, ADatabaseWithoutRecordsCountsEveryEntry) {
    DatabaseText text;
    text.statistics += "      save_detail_data = \"false\"\n";
    LepDatabase d;
    ASSERT_EQ(d.Load(text), RC_SUCCESS);
    ASSERT_EQ(d.context->saveDetailData, 0);
    d.List();
    QueueHour(d, kHour, 1100);
    Drain();
    FlushDatabase(d);
    EXPECT_FALSE(fs::exists(Hour(d, kHour, ".main")));
    const std::string sums = FileBytes(Hour(d, kHour, ".sum"));
    ASSERT_EQ(sums.size(), 16u);
    EXPECT_EQ(I64At(sums, 0), 1100);
    EXPECT_EQ(d.db.profile.dbRequests.load(), 1100);
    const std::string index = FileBytes(Hour(d, kHour, ".uix"));
    ASSERT_GE(index.size(), 20u);
    EXPECT_EQ(U32At(index, 16), 1u) << "no user in the index";
}

// Without a user-index field the records are kept, with no index entries.
TEST_F(LepStepsTest, ADatabaseWithoutUserIndexFieldKeepsRecordsWithoutIndex) {
    DatabaseText text;
    text.fieldOrder = {"date_time", "time",     "cs_host", "cs_uri_scheme", "cs_uri_path",
                       "sc_filter_category", "search_term", "requests", "sc_bytes",
                       "total_bytes"};
    text.statistics = "\n      session_timeout = \"420\"\n";
    LepDatabase d;
    ASSERT_EQ(d.Load(text), RC_SUCCESS);
    ASSERT_EQ(d.context->userIndexField, -1);
    d.List();
    QueueHour(d, kHour, 50);
    Drain();
    FlushDatabase(d);
    EXPECT_EQ(ReadRecordFile(Hour(d, kHour, ".main"), d.context->layout.recordSize).records, 50u);
    const std::string index = FileBytes(Hour(d, kHour, ".uix"));
    ASSERT_GE(index.size(), 20u);
    EXPECT_EQ(U32At(index, 16), 1u);
}

// A string-bag value the bag cannot take (longer than its buffer) is
// stored as offset 0, journalled once for its batch; the other values of
// the batch are stored.
TEST_F(LepStepsTest, AStringBagValueThatCannotBeStoredGetsOffsetZero) {
    LepDatabase d;
    ASSERT_EQ(d.Load(), RC_SUCCESS);
    d.List();
    JournalCapture journal;
    for (uint32_t n = 0; n < 3; ++n) {
        TestLogEntry entry = MakeEntry(kHour, 1);
        entry.time += n;
        entry.values.push_back({"cs_uri_path", n == 1 ? std::string(kTestStringBagBuffer + 10, 'x')
                                                      : "/p/" + std::to_string(n)});
        entry.values.erase(entry.values.begin() + 4);  // the entry's own path
        ASSERT_EQ(d.Queue(entry), RC_SUCCESS);
    }
    ASSERT_EQ(d.Flush(), RC_SUCCESS);
    Drain();
    FlushDatabase(d);
    EXPECT_NE(RecordValue(d, kHour, 0, kPath), 0u);
    EXPECT_EQ(RecordValue(d, kHour, 1, kPath), 0u);
    EXPECT_NE(RecordValue(d, kHour, 2, kPath), 0u);
    EXPECT_EQ(journal.Matching("string-bag values of log hour").size(), 1u) << journal.All();
    EXPECT_EQ(TakeDatabaseUnloadRequest(&d.db.profile), 0u);
}

// No hour table for a batch (its day directory cannot be made): the batch
// is released with its entries and counts, the database's unload is
// requested, and the task goes on with the next batch.
TEST_F(LepStepsTest, ABatchWithoutHourTableIsReleasedAndTheTaskGoesOn) {
    LepDatabase d;
    ASSERT_EQ(d.Load(), RC_SUCCESS);
    d.List();
    const std::string day = d.db.profile.mainPath + std::to_string(DayOfHour(kHour));
    { std::ofstream(day) << "in the day directory's way"; }
    JournalCapture journal;
    QueueHour(d, kHour, 200);
    Drain();
    EXPECT_EQ(journal.Matching("'PhasedLogEntryProcessor' failed to obtain a log table (uGLTC = "
                               "1070) for database Label of db1")
                  .size(),
              2u)
        << journal.All();
    EXPECT_EQ(d.reader.inFlight.load(), 0);
    EXPECT_EQ(d.context->workInProgress.load(), 0u);
    EXPECT_FALSE(d.context->stepLocks[0].IsHeld());
    EXPECT_EQ(TakeDatabaseUnloadRequest(&d.db.profile), uint32_t(RC_OPEN_FAILED));
    EXPECT_EQ(LogEntryProcessor::SlotState(0), LPS_RUNNING);
    QueueHour(d, kHour + 24, 10);
    Drain();
    EXPECT_EQ(ReadRecordFile(Hour(d, kHour + 24, ".main"), d.context->layout.recordSize).records,
              0u);  // buffered until the flush
    FlushDatabase(d);
    EXPECT_EQ(ReadRecordFile(Hour(d, kHour + 24, ".main"), d.context->layout.recordSize).records,
              10u);
}

// A block write that fails (the record file is a full device): journalled,
// the file cut back, the database's unload requested with the write error;
// the block stays buffered (the buffer is never written past), later
// records of the hour are not kept, and the task goes on.
TEST_F(LepStepsTest, AFailedBlockWriteRequestsTheUnloadAndKeepsTheTaskRunning) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    LepDatabase d;
    ASSERT_EQ(d.Load(), RC_SUCCESS);
    d.List();
    fs::create_directories(d.db.profile.mainPath + std::to_string(DayOfHour(kHour)));
    fs::create_symlink("/dev/full", Hour(d, kHour, ".main"));
    JournalCapture journal;
    QueueHour(d, kHour, 1100);
    Drain();
    EXPECT_EQ(journal.Matching("Failed to write 1024 records to the record file of log hour")
                  .size(),
              1u)
        << journal.All();
    EXPECT_EQ(journal.Matching("76 records of log hour").size(), 1u) << journal.All();
    EXPECT_EQ(TakeDatabaseUnloadRequest(&d.db.profile), uint32_t(RC_WRITE_FAILED));
    LogHourTable* table = d.reader.tableCache.table;
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->buffered, kRecordsPerWriteBuffer);
    EXPECT_EQ(table->recordCount, kRecordsPerWriteBuffer);
    EXPECT_EQ(table->hourSums[0], 1100);
    EXPECT_EQ(LogEntryProcessor::SlotState(0), LPS_RUNNING);
    EXPECT_FALSE(d.context->stepLocks[d.context->stepCount - 1].IsHeld());
    QueueHour(d, kHour + 1, 5);
    Drain();
    FlushDatabase(d);
    EXPECT_EQ(ReadRecordFile(Hour(d, kHour + 1, ".main"), d.context->layout.recordSize).records,
              5u);
}

}  // namespace
