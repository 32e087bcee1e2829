// Hour tables: the hour lists, the open-table list, opening and finding
// tables with their references and files, room at the maximum and idle
// closes, changing the limits, saving and flushing, and the failures that
// must leave an hour for the next load to repair (its ".hip" kept).
#include "logdb/mg_logtable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mg_global_context.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "logdb/dataset_test_support.h"
#include "logdb/logtable_test_support.h"
#include "logdb/mg_counters.h"
#include "logdb/mg_logday.h"
#include "logdb/mg_strings.h"
#include "support/journal_capture.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kHour = kTestDay + 8;

class LogTableTest : public ::testing::Test {
protected:
    void SetUp() override { GlobalContext::SetMasterClock(1000); }
    void TearDown() override {
        for (LogTableHandle& handle : held) ReleaseLogTableHandle(&handle);
        if (context) CloseAllLogTables(context, true);
    }

    void Load(const std::string& type = "v9_2", uint32_t maximum = 0, bool records = true) {
        DatabaseText text;
        text.databaseType = type;
        if (!records) text.statistics += "      save_detail_data = \"false\"\n";
        ASSERT_EQ(db.OpenFixture(text), RC_SUCCESS);
        ASSERT_EQ(FinishLoad(db, maximum), RC_SUCCESS);
        context = db.context.get();
    }

    // Opens (or finds) the table with a slot of its own, which is given
    // back: the returned handle holds the one reference left.
    LogTableHandle Open(int64_t hour, bool video = false) {
        LogTableHandle slot{}, handle{};
        EXPECT_EQ(GetLogTableCache(context, &slot, hour, &handle, video), RC_SUCCESS);
        ReleaseLogTableHandle(&slot);
        return handle;
    }
    // Opens the table and gives back its reference at once.
    void Touch(int64_t hour, bool video = false) {
        LogTableHandle handle = Open(hour, video);
        ReleaseLogTableHandle(&handle);
    }
    // Opens the table and keeps its reference until the test ends.
    void Hold(int64_t hour, bool video = false) { held.push_back(Open(hour, video)); }

    // The hours and kinds of the open tables, head to tail ("8", "8v").
    std::vector<std::string> Listed() const {
        std::vector<std::string> out;
        for (LogTableIndex* n = context->openTablesHead; n; n = n->next)
            out.push_back(std::to_string(n->hour - kTestDay) + (n->video ? "v" : ""));
        return out;
    }
    bool IsOpen(int64_t hour, bool video = false) {
        return FindLogTableIndex_nolock(context, hour, video) != nullptr;
    }
    std::string Marker(int64_t hour, bool video = false) const {
        return HourFile(db, hour, ".hip", video);
    }

    TestDatabase db;
    ProfileContext* context = nullptr;
    std::vector<LogTableHandle> held;
};

TEST(LogHourListTest, ListsGrowBy240StaySortedAndAreSearched) {
    DataSetContext db;
    ProfileContext* context = db.get();
    for (int64_t hour = 10; hour < 250; ++hour) ASSERT_TRUE(AddMainLogHour(context, hour, false));
    EXPECT_EQ(context->mainHours.capacity(), kHourListGrowth);
    ASSERT_TRUE(AddMainLogHour(context, 5, false));  // unsorted without the flag
    EXPECT_EQ(context->mainHours.capacity(), 2 * kHourListGrowth);
    EXPECT_EQ(context->mainHours.back(), 5 * 3600);
    std::sort(context->mainHours.begin(), context->mainHours.end());
    ASSERT_TRUE(AddMainLogHour(context, 7, true));  // sorted again
    EXPECT_TRUE(std::is_sorted(context->mainHours.begin(), context->mainHours.end()));
    EXPECT_TRUE(IsLogHourRegistered(context, 7, false));
    EXPECT_TRUE(IsLogHourRegistered(context, 249, false));
    EXPECT_FALSE(IsLogHourRegistered(context, 250, false));
    EXPECT_FALSE(IsLogHourRegistered(context, 7, true));
    ASSERT_TRUE(AddVideoLogHour(context, 7, true));
    EXPECT_TRUE(IsLogHourRegistered(context, 7, true));
}

TEST(LogTableListTest, NodesKeepHourOrderWithBothKindsOfAnHourSideBySide) {
    DataSetContext db;
    ProfileContext* context = db.get();
    struct Case {
        int64_t hour;
        bool video;
        int result;
    };
    const Case kCases[] = {{10, false, 0}, {12, false, 0}, {11, true, 0}, {10, true, 0},
                           {12, true, 0},  {11, false, 0}, {8, false, 0}, {14, true, 0},
                           {11, true, kLogTableAlreadyListed}};
    std::vector<LogTableIndex*> nodes;
    for (const Case& c : kCases) {
        LogTableIndex* node = NewLogTableIndex(nullptr);
        node->hour = c.hour;
        node->video = c.video;
        EXPECT_EQ(InsertLogTableIndexIntoList_nolock(context, node), c.result) << c.hour;
        if (c.result == RC_SUCCESS)
            nodes.push_back(node);
        else
            delete node;
    }
    std::vector<std::string> order, backwards;
    for (LogTableIndex* n = context->openTablesHead; n; n = n->next)
        order.push_back(std::to_string(n->hour) + (n->video ? "v" : ""));
    for (LogTableIndex* n = context->openTablesTail; n; n = n->previous)
        backwards.insert(backwards.begin(), std::to_string(n->hour) + (n->video ? "v" : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"8", "10v", "10", "11", "11v", "12", "12v", "14v"}));
    EXPECT_EQ(backwards, order);
    EXPECT_EQ(context->openTableCount, 8u);
    EXPECT_EQ(FindLogTableIndex_nolock(context, 11, true)->hour, 11);
    EXPECT_EQ(FindLogTableIndex_nolock(context, 13, false), nullptr);

    auto stranger = std::make_unique<LogTableIndex>();
    EXPECT_EQ(RemoveLogTableIndexFromList_nolock(context, stranger.get()), RC_NOT_FOUND);
    EXPECT_EQ(RemoveLogTableIndexFromList_nolock(context, nullptr), RC_INVALID_ARGUMENT);
    for (LogTableIndex* node : nodes)
        EXPECT_EQ(RemoveLogTableIndexFromList_nolock(context, node), RC_SUCCESS);
    EXPECT_EQ(context->openTablesHead, nullptr);
    EXPECT_EQ(context->openTablesTail, nullptr);
    EXPECT_EQ(context->openTableCount, 0u);
}

// An open makes the marker, the record file and the bag, lists the hour,
// and gives the handle and the slot a reference each; a second request
// finds the table and trades the old references for new ones.
TEST_F(LogTableTest, OpeningAndFindingCountReferencesAndMakeTheHoursFiles) {
    Load();
    LogTableHandle slot{}, handle{};
    ASSERT_EQ(GetLogTableCache(context, &slot, kHour, &handle, false), RC_SUCCESS);
    EXPECT_EQ(handle.status, LTS_OPENED);
    EXPECT_EQ(handle.hour, kHour);
    EXPECT_EQ(slot.index, handle.index);
    EXPECT_EQ(handle.index->references.load(), 2);
    EXPECT_EQ(handle.index->useStamp.load(), 1);
    EXPECT_EQ(handle.index->lastUse.load(), 1000);
    for (const char* suffix : {".hip", ".main", ".bag"})
        EXPECT_TRUE(fs::exists(HourFile(db, kHour, suffix))) << suffix;
    EXPECT_TRUE(IsLogHourRegistered(context, kHour, false));
    EXPECT_EQ(handle.table->day->references.load(), 1);
    EXPECT_NE(handle.table->userIndex, nullptr);

    GlobalContext::SetMasterClock(1005);
    ASSERT_EQ(GetLogTableCache(context, &slot, kHour, &handle, false), RC_SUCCESS);
    EXPECT_EQ(handle.status, LTS_FOUND);
    EXPECT_EQ(handle.index->references.load(), 2);
    EXPECT_EQ(handle.index->useStamp.load(), 2);
    EXPECT_EQ(handle.index->lastUse.load(), 1005);

    // The same hour of the other kind is another table, beside it.
    LogTableHandle video = Open(kHour, true);
    EXPECT_NE(video.table, handle.table);
    EXPECT_TRUE(fs::exists(Marker(kHour, true)));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"8v", "8"}));
    ReleaseLogTableHandle(&video);
    ReleaseLogTableHandle(&handle);
    ReleaseLogTableHandle(&slot);

    EXPECT_EQ(CloseAllLogTables(context, true), RC_SUCCESS);
    EXPECT_FALSE(fs::exists(Marker(kHour)));
    EXPECT_FALSE(fs::exists(Marker(kHour, true)));
    EXPECT_EQ(context->openDays, nullptr);
}

// A new hour's counters start with key indexes the size of the open hour
// before's of the same part (hours of a log are alike), and count as any;
// without an open hour before, an index is built on first use as always.
TEST_F(LogTableTest, AnHoursCountersIndexesAreSizedByTheOpenHourBefore) {
    Load();
    ASSERT_GE(context->singleDataSets.size(), 2u);
    const std::vector<int64_t> one(context->layout.counterCount, 1);
    LogTableHandle before = Open(kHour);
    CTree* busy = before.table->singleCounters[0];
    for (uint32_t key = 1; key <= 5000; ++key)
        ASSERT_EQ(CTreeAddCounters(busy, key, one.data(), context), RC_SUCCESS);
    ASSERT_NE(busy->index.groups, nullptr);

    LogTableHandle next = Open(kHour + 1);
    const CTree* sized = next.table->singleCounters[0];
    EXPECT_EQ(DataSetIndexBytes(sized->index), DataSetIndexBytes(busy->index));
    EXPECT_EQ(sized->index.count, 0u);
    // A dataset that had no keys the hour before gets the smallest table.
    EXPECT_EQ(next.table->singleCounters[1]->index.bits, kDataSetIndexInitialBits);
    // Neither the other part's hour nor an hour after a gap has one before.
    LogTableHandle video = Open(kHour + 1, true);
    LogTableHandle later = Open(kHour + 3);
    EXPECT_EQ(video.table->singleCounters[0]->index.groups, nullptr);
    EXPECT_EQ(later.table->singleCounters[0]->index.groups, nullptr);

    CTree* counting = next.table->singleCounters[0];
    for (uint32_t key : {7u, 3u, 7u})
        ASSERT_EQ(CTreeAddCounters(counting, key, one.data(), context), RC_SUCCESS);
    EXPECT_EQ(CTreeCount(counting), 3u);
    EXPECT_EQ(CTreeFindOrMake(counting, 7)[0], 2);
    EXPECT_EQ(CTreeFindOrMake(counting, 3)[0], 1);
    for (LogTableHandle* handle : {&before, &next, &video, &later}) ReleaseLogTableHandle(handle);
}

// A reopened hour counts the records its ".main" holds and starts with
// zero sums when its ".sum" is missing or short; a partial record at the
// end of ".main" (a crash during a write) is cut off.
TEST_F(LogTableTest, ReopenCountsWholeRecordsAndCutsAPartialOne) {
    Load();
    const uint32_t size = context->layout.recordSize;
    Touch(kHour);
    Touch(kHour + 1);
    ASSERT_EQ(CloseAllLogTables(context, true), RC_SUCCESS);
    WriteFile(HourFile(db, kHour, ".main"), std::string(2500 * size, '\x01'));
    WriteFile(HourFile(db, kHour + 1, ".main"), std::string(3 * size + 5, '\x02'));
    WriteFile(HourFile(db, kHour + 1, ".sum"), std::string(12, '\x03'));  // short

    LogTableHandle full = Open(kHour);
    EXPECT_EQ(full.table->recordCount, 2500u);
    EXPECT_EQ(full.table->buffered, 0u);
    EXPECT_EQ(full.table->hourSums[0], 0);
    // An hour with records but no index file gets none (it is read whole).
    EXPECT_EQ(full.table->userIndex, nullptr);
    ReleaseLogTableHandle(&full);

    JournalCapture journal;
    LogTableHandle cut = Open(kHour + 1);
    EXPECT_EQ(cut.table->recordCount, 3u);
    EXPECT_EQ(cut.table->hourSums[0], 0);
    EXPECT_EQ(cut.table->hourSums[1], 0);
    EXPECT_EQ(fs::file_size(HourFile(db, kHour + 1, ".main")), 3 * size);
    EXPECT_EQ(journal.Matching("Cutting a partial record of 5 bytes off the end of main file").size(),
              1u)
        << journal.All();
    ReleaseLogTableHandle(&cut);
}

// With the maximum reached and every table referenced, the open goes on
// above the maximum.
TEST_F(LogTableTest, AllReferencedTablesAtTheMaximumOpenTheNextOneAbove) {
    Load("v9_2", kDefaultLogTableMaxCount);
    for (int64_t h = 0; h < 50; ++h) Hold(kTestDay + h);
    EXPECT_EQ(context->openTableCount, 50u);
    Hold(kTestDay + 50);
    EXPECT_EQ(context->openTableCount, 51u);
    for (int64_t h = 0; h <= 50; ++h) EXPECT_TRUE(IsOpen(kTestDay + h));
}

// At the maximum, a request evicts the first unreferenced table of the list
// unless a later unreferenced table of the requested kind was used less
// recently; the evicted hour is saved and loses its marker.
TEST_F(LogTableTest, RoomAtTheMaximumEvictsByKindAndUseStamp) {
    Load("v9_2", 3);
    Touch(kHour + 3);        // stamp 1
    Touch(kHour + 2, true);  // stamp 2
    Touch(kHour + 1);        // stamp 3: the first of the list
    Touch(kHour + 4, true);  // a video request: the video table of stamp 2 goes
    EXPECT_EQ(Listed(), (std::vector<std::string>{"9", "11", "12v"}));
    EXPECT_FALSE(fs::exists(Marker(kHour + 2, true)));
    EXPECT_TRUE(fs::exists(Marker(kHour + 1)));

    // Only main tables unreferenced: the first of them in hour order goes,
    // although hour 11 was used less recently.
    Hold(kHour + 4, true);
    Touch(kHour + 5, true);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"11", "12v", "13v"}));

    // A main request: the first unreferenced table goes; the later video
    // table is not of the requested kind.
    Touch(kHour + 6);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"12v", "13v", "14"}));
}

// Idle tables are closed down to the target, but only once unused for more
// than the minimum age: at exactly the minimum age a table is not idle.
TEST_F(LogTableTest, IdleTablesCloseOnlyAfterMoreThanTheMinimumAge) {
    Load();
    ASSERT_EQ(AdjustLogTable(context, 0, 1, 120), RC_SUCCESS);
    Touch(kHour);      // last use 1000, stamp 1
    Touch(kHour + 1);  // last use 1000, stamp 2
    GlobalContext::SetMasterClock(1120);
    Touch(kHour + 2);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"8", "9", "10"}));
    GlobalContext::SetMasterClock(1121);
    Hold(kHour);       // found: no closes; in use, so never idle
    Touch(kHour + 3);  // hour 9 is idle now, hour 10 not yet
    EXPECT_EQ(Listed(), (std::vector<std::string>{"8", "10", "11"}));
    EXPECT_FALSE(fs::exists(Marker(kHour + 1)));
    GlobalContext::SetMasterClock(2000);
    Touch(kHour + 4);  // both idle ones close, the least recently used first
    EXPECT_EQ(Listed(), (std::vector<std::string>{"8", "12"}));
}

TEST_F(LogTableTest, AdjustingTheMaximumClosesLeastRecentlyUsedUnreferencedTables) {
    Load();
    for (int64_t h = 0; h < 5; ++h) Touch(kHour + h);
    Touch(kHour);  // hour 8 used last
    // The same maximum closes nothing, whatever is open.
    ASSERT_EQ(AdjustLogTable(context, 0, 0, 0), RC_SUCCESS);
    ASSERT_EQ(AdjustLogTable(context, 2, 0, 0), RC_SUCCESS);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"8", "12"}));
    EXPECT_EQ(AdjustLogTable(context, 2, 0, 0), RC_SUCCESS);
    EXPECT_EQ(context->hourTableLimits.maximum, 2u);

    // Referenced tables stay: the count cannot reach the new maximum.
    Hold(kHour);
    Hold(kHour + 4);
    JournalCapture journal;
    EXPECT_EQ(AdjustLogTable(context, 1, 0, 0), RC_MORE_WORK);
    EXPECT_TRUE(journal.Find("Could not reduce the count of log hours for database (db1) to its "
                             "new maximum (2 > 1)"))
        << journal.All();
    EXPECT_EQ(AdjustLogTable(nullptr, 1, 0, 0), RC_INVALID_ARGUMENT);
}

// The hour closed last of its day saves the day counters before its marker
// goes, so no day is left with stale counters and no marker.
TEST_F(LogTableTest, TheLastHourOfADayToCloseSavesTheDayCounters) {
    Load();
    {
        RecordWriter writer(context);
        WriteHour(writer, kTestDay + 23, 20);
        WriteHour(writer, kTestDay + 24, 20);
    }
    const std::string dayCounters = DayFile(db, kTestDay + 23, "04.dct");
    ASSERT_FALSE(fs::exists(dayCounters));
    ASSERT_EQ(AdjustLogTable(context, 1, 0, 0), RC_SUCCESS);
    EXPECT_FALSE(IsOpen(kTestDay + 23));
    EXPECT_TRUE(fs::exists(dayCounters));
    EXPECT_FALSE(fs::exists(Marker(kTestDay + 23)));
    // The day table itself stays listed, unreferenced, until an open walks
    // past it.
    ASSERT_NE(context->openDays, nullptr);
    EXPECT_EQ(context->openDays->next->day, kTestDay);
    EXPECT_EQ(context->openDays->next->references.load(), 0);
}

// A flush saves every open table without closing any. The day counters
// wait for the day's last hour to close: after an unclean end the repair
// rebuilds them from the records.
TEST_F(LogTableTest, FlushSavesTablesAndJournalsBothEnds) {
    Load();
    RecordWriter writer(context);
    WriteHour(writer, kHour, 30);
    JournalCapture journal(JL_NOR);
    ASSERT_EQ(writer.Flush(), RC_SUCCESS);
    EXPECT_TRUE(journal.Find("Flushing all log tables for database 'Label of db1'"));
    EXPECT_TRUE(journal.Find("Flushed all log tables for database 'Label of db1'"));
    EXPECT_EQ(fs::file_size(HourFile(db, kHour, ".main")), 30 * context->layout.recordSize);
    for (const std::string& file :
         {HourFile(db, kHour, ".sum"), HourFile(db, kHour, "04.cnt"), HourFile(db, kHour, ".uix")})
        EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(Marker(kHour)));
    EXPECT_FALSE(fs::exists(DayFile(db, kHour, "04.dct")));
    std::string sums = ReadFile(HourFile(db, kHour, ".sum"));
    ASSERT_EQ(sums.size(), 16u);
    EXPECT_EQ(WordAt(sums, 0), 30u);
    EXPECT_EQ(TakeDatabaseUnloadRequest(&db.profile), 0u);
}

// Without records the repair keeps the files as they are, so the flush
// saves the day counters with the hours.
TEST_F(LogTableTest, FlushWithoutRecordsSavesTheDayCountersToo) {
    Load("v9_2", 0, false);
    RecordWriter writer(context);
    WriteHour(writer, kHour, 30);
    ASSERT_EQ(writer.Flush(), RC_SUCCESS);
    EXPECT_FALSE(fs::exists(HourFile(db, kHour, ".main")));
    for (const std::string& file : {HourFile(db, kHour, "04.cnt"), DayFile(db, kHour, "04.dct"),
                                    DayFile(db, kHour, "0407.dct")})
        EXPECT_TRUE(fs::exists(file)) << file;
    // One hour of the day: its day counters are its hour counters.
    EXPECT_EQ(ReadFile(DayFile(db, kHour, "04.dct")), ReadFile(HourFile(db, kHour, "04.cnt")));
}

// A bag whose file cannot be made would store nothing, and its hour, found
// at load by the bag, would vanish with its records: the open fails.
TEST_F(LogTableTest, AnHourWhoseBagFileCannotBeMadeDoesNotOpen) {
    Load();
    fs::create_directories(HourFile(db, kHour, ".bag"));  // in the bag's way
    JournalCapture journal;
    LogTableHandle slot{}, handle{};
    EXPECT_EQ(GetLogTableCache(context, &slot, kHour, &handle, false), RC_OPEN_FAILED);
    EXPECT_EQ(handle.status, LTS_STRING_BAG_FAILED);
    EXPECT_EQ(handle.table, nullptr);
    EXPECT_EQ(slot.index, nullptr);
    EXPECT_TRUE(journal.Find("Failed to 'OpenStringBag' in the Log Hour Table.")) << journal.All();
    EXPECT_EQ(context->openTableCount, 0u);
    EXPECT_FALSE(fs::exists(Marker(kHour)));
    EXPECT_EQ(TakeDatabaseUnloadRequest(&db.profile), uint32_t(RC_OPEN_FAILED));
}

// A counters file that cannot be replaced: the close reports the save's
// failure first, keeps the hour's marker for the next load, and asks for the
// database's unload.
TEST_F(LogTableTest, AFailedSaveKeepsTheMarkerAndReturnsTheFirstFailure) {
    Load();
    {
        RecordWriter writer(context);
        WriteHour(writer, kHour, 10);
    }
    fs::create_directories(HourFile(db, kHour, "04.cnt.tmp"));  // in the rewrite's way
    JournalCapture journal;
    EXPECT_EQ(CloseAllLogTables(context, true), RC_OPEN_FAILED);
    EXPECT_TRUE(journal.Find("SaveCounters for db1 FAILED 10")) << journal.All();
    EXPECT_TRUE(journal.Find("Error in CloseLogTable() for db1"));
    EXPECT_EQ(journal.Matching("keeps its in-progress marker").size(), 1u);
    EXPECT_TRUE(fs::exists(Marker(kHour)));
    EXPECT_EQ(TakeDatabaseUnloadRequest(&db.profile), uint32_t(RC_OPEN_FAILED));
}

// What the disk is told, in order: "sync <inode> <size>" for a file,
// "dirsync <path>" and "remove <path>".
class DiskEvents : public MgxFileTrace {
public:
    DiskEvents() { MgxFile_SetTrace(this); }
    ~DiskEvents() override { MgxFile_SetTrace(nullptr); }
    void Before(const MgxFileEvent&) override {}
    void After(const MgxFileEvent& event) override {
        std::lock_guard<std::mutex> hold(lock);
        struct stat st;
        if (event.op == MgxFileOp::kSync && fstat(event.fd, &st) == 0)
            lines.push_back("sync " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size));
        else if (event.op == MgxFileOp::kSyncDirectory)
            lines.push_back("dirsync " + fs::path(event.path).lexically_normal().string());
        else if (event.op == MgxFileOp::kRemove)
            lines.push_back("remove " + std::string(event.path));
    }
    // The place of `line` among the events; -1 when it is not there.
    int At(const std::string& line) const {
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return int(i);
        return -1;
    }
    // The event of the file at `path` synced whole, as it is now.
    static std::string SyncedWhole(const std::string& path) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return "no file " + path;
        return "sync " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size);
    }

    std::mutex lock;
    std::vector<std::string> lines;
};

// After a power cut an hour without its marker is trusted as it is: a close
// removes the marker only once the hour's records, its bag's texts and its
// directory's entries (its files, its counters renamed in place) are on
// disk.
TEST_F(LogTableTest, AClosedHoursFilesAreOnDiskBeforeItsMarkerGoes) {
    Load();
    {
        RecordWriter writer(context);
        WriteHour(writer, kTestDay + 23, 1500);  // a full block written, more buffered
        WriteHour(writer, kTestDay + 24, 20);
    }
    DiskEvents disk;
    ASSERT_EQ(AdjustLogTable(context, 1, 0, 0), RC_SUCCESS);
    ASSERT_FALSE(IsOpen(kTestDay + 23));
    const int markerGone = disk.At("remove " + Marker(kTestDay + 23));
    ASSERT_GE(markerGone, 0);
    for (const std::string& synced :
         {DiskEvents::SyncedWhole(HourFile(db, kTestDay + 23, ".main")),
          DiskEvents::SyncedWhole(HourFile(db, kTestDay + 23, ".bag")),
          "dirsync " + fs::path(DayFile(db, kTestDay + 23, "")).parent_path().string()}) {
        const int at = disk.At(synced);
        EXPECT_GE(at, 0) << synced;
        EXPECT_LT(at, markerGone) << synced;
    }
}

// The hours the log has left are forced to disk at their early save, so
// the resume point at the log's end syncs only what is still open; a
// table whose files are on disk is not synced again.
TEST_F(LogTableTest, AnHourSavedAheadIsSyncedThenAndNotAgainByTheResumePoint) {
    Load();
    RecordWriter writer(context);
    WriteHour(writer, kHour, 1500);
    WriteHour(writer, kHour + 1, 30);
    writer.ReleaseCache();
    DiskEvents disk;
    ASSERT_EQ(SaveLeftHourTables(context, kHour), RC_SUCCESS);
    const std::string records = DiskEvents::SyncedWhole(HourFile(db, kHour, ".main"));
    EXPECT_GE(disk.At(records), 0);
    EXPECT_GE(disk.At(DiskEvents::SyncedWhole(HourFile(db, kHour, ".bag"))), 0);
    disk.lines.clear();
    {
        ScopedMutexLock outer(context->ltcProfileModify);
        ASSERT_EQ(SyncOpenLogTables(context), RC_SUCCESS);
    }
    EXPECT_EQ(disk.At(records), -1);
    // The next hour's records reached its file only as a table is saved:
    // still buffered, none is on disk to sync; its bag and directory are.
    EXPECT_GE(disk.At(DiskEvents::SyncedWhole(HourFile(db, kHour + 1, ".bag"))), 0);
}

// The hours a log has left behind close, least recently used first, while
// more than the minimum count of tables are open; tables still referenced
// and those of later hours stay. A closed hour's files hold its entries.
TEST_F(LogTableTest, HoursLeftBehindCloseDownToTheMinimumCount) {
    Load();
    {
        RecordWriter writer(context);
        for (int64_t h = 0; h < 5; ++h) WriteHour(writer, kHour + h, 30);
    }
    Touch(kHour + 1);  // hour 9 used after hour 10
    Hold(kHour);
    context->hourTableLimits.minimum = 4;
    ASSERT_EQ(CloseLeftHourTables(context, kHour + 2), RC_SUCCESS);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"8", "9", "11", "12"}));
    EXPECT_FALSE(fs::exists(Marker(kHour + 2)));
    context->hourTableLimits.minimum = 2;
    ASSERT_EQ(CloseLeftHourTables(context, kHour + 2), RC_SUCCESS);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"8", "11", "12"}));

    LogTableHandle reopened = Open(kHour + 2);
    EXPECT_EQ(reopened.table->recordCount, 30u);
    EXPECT_EQ(reopened.table->hourSums[0], 30);
    ReleaseLogTableHandle(&reopened);
}

// Every row of a set of counters tables: (table, key) -> counters.
using CounterRows = std::map<std::pair<size_t, uint32_t>, std::vector<int64_t>>;
CounterRows Rows(const ProfileContext* context, CTree* const* single, CTree* const* multi) {
    CounterRows rows;
    const size_t singles = context->singleDataSets.size();
    const size_t tables = singles + context->multiDataSets.size();
    for (size_t t = 0; t < tables; ++t) {
        CTree* tree = t < singles ? single[t] : multi[t - singles];
        for (uint32_t n = 1; n < CTreeCount(tree); ++n) {
            const int64_t* row = CTreeRowAt(tree, n);
            rows[{t, CTreeKeyAt(tree, n)}].assign(row, row + context->layout.counterCount);
        }
    }
    return rows;
}
CounterRows& operator+=(CounterRows& sum, const CounterRows& more) {
    for (const auto& [key, row] : more) {
        std::vector<int64_t>& to = sum[key];
        to.resize(row.size());
        for (size_t c = 0; c < row.size(); ++c) to[c] += row[c];
    }
    return sum;
}

// A day table closes once the log has left the whole day behind and
// nothing holds it: the next day's opens never walk past it, so it would
// otherwise stay in memory all through that day. A late line reopens the
// day from its file, and its counters stay the sum of its hours'.
TEST_F(LogTableTest, ADayTheLogHasLeftBehindClosesOnceNothingHoldsIt) {
    Load();
    context->hourTableLimits.minimum = 1;
    const int64_t lastHour = kTestDay + 23;
    auto days = [&] {
        std::vector<int64_t> out;
        for (LogDay* day = context->openDays; day; day = day->next) out.push_back(day->day);
        return out;
    };
    const std::vector<int64_t> both{lastHour + 1, kTestDay}, next{lastHour + 1};
    {
        RecordWriter writer(context);
        WriteHour(writer, lastHour - 1, 30);
        WriteHour(writer, lastHour + 1, 30);  // the next day
    }
    // Its open hours closed, but the log not past its end: the day stays
    // for the hours still to come, which find it.
    ASSERT_EQ(CloseLeftHourTables(context, lastHour - 1), RC_SUCCESS);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"24"}));
    EXPECT_EQ(days(), both);
    LogDay* day = context->openDays->next;
    {
        RecordWriter writer(context);
        WriteHour(writer, lastHour, 30);
    }
    EXPECT_EQ(context->openDays->next, day);

    // Left behind whole: a reader's reference keeps it until given back.
    day->references.fetch_add(1);
    ASSERT_EQ(CloseLeftHourTables(context, lastHour), RC_SUCCESS);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"24"}));
    EXPECT_EQ(days(), both);
    EXPECT_EQ(day->references.fetch_sub(1), 1);
    ASSERT_EQ(CloseLeftHourTables(context, lastHour), RC_SUCCESS);
    EXPECT_EQ(days(), next);
    EXPECT_TRUE(fs::exists(DayFile(db, kTestDay, "04.dct")));
    EXPECT_FALSE(fs::exists(Marker(lastHour)));

    {
        RecordWriter writer(context);
        WriteHour(writer, lastHour - 1, 10, 30);  // late lines
    }
    EXPECT_EQ(days(), (std::vector<int64_t>{kTestDay, lastHour + 1}));
    LogTableHandle hour22 = Open(lastHour - 1), hour23 = Open(lastHour);
    ASSERT_EQ(hour22.table->day, hour23.table->day);
    CounterRows hours = Rows(context, hour22.table->singleCounters, hour22.table->multiCounters);
    hours += Rows(context, hour23.table->singleCounters, hour23.table->multiCounters);
    EXPECT_EQ(hour22.table->hourSums[0], 40);
    EXPECT_EQ(Rows(context, hour22.table->day->singleCounters, hour22.table->day->multiCounters),
              hours);
    ReleaseLogTableHandle(&hour22);
    ReleaseLogTableHandle(&hour23);
}

// Without records a kill's restart could not take a closed hour back to the
// resume point: such tables wait for the flush.
TEST_F(LogTableTest, HoursLeftBehindWithoutRecordsStayOpen) {
    Load("v9_2", 0, false);
    {
        RecordWriter writer(context);
        for (int64_t h = 0; h < 4; ++h) WriteHour(writer, kHour + h, 30);
    }
    ASSERT_EQ(CloseLeftHourTables(context, kHour + 2), RC_SUCCESS);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"8", "9", "10", "11"}));
}

// A flush saves its hour tables on several threads: a table that fails
// ends the flush with its code, journalled, and the database's unload.
TEST_F(LogTableTest, AFlushWithATableThatFailsReturnsItsCodeAndAsksForTheUnload) {
    Load();
    RecordWriter writer(context);
    for (int64_t hour = kHour; hour < kHour + 4; ++hour) WriteHour(writer, hour, 10);
    fs::create_directories(HourFile(db, kHour + 3, "04.cnt.tmp"));  // the first table flushed
    JournalCapture journal;
    EXPECT_EQ(writer.Flush(), RC_OPEN_FAILED);
    EXPECT_TRUE(journal.Find("SaveCounters for db1 FAILED 10")) << journal.All();
    EXPECT_TRUE(journal.Find("Return code of 10 when writing log table file for db1"));
    EXPECT_FALSE(journal.Find("Flushed all log tables"));
    EXPECT_EQ(TakeDatabaseUnloadRequest(&db.profile), uint32_t(RC_OPEN_FAILED));
}

// A record write that fails part-way (the file size limit stands in for a
// full disk) is cut back to whole records, and the records stay buffered
// for the next save.
TEST_F(LogTableTest, AShortRecordWriteIsCutBackToWholeRecords) {
    Load();
    RecordWriter writer(context);
    WriteHour(writer, kHour, 20);
    const uint32_t size = context->layout.recordSize;
    JournalCapture journal;  // the child's messages stay in the child
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for 5 records and half of the 6th.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{5 * size + size / 2, 5 * size + size / 2};
        setrlimit(RLIMIT_FSIZE, &limit);
        ScopedMutexLock outer(context->ltcProfileModify);
        LogHourTable* table = writer.Cache().table;
        const int result = SaveLogTable(context, table);
        const bool cut = fs::file_size(HourFile(db, kHour, ".main")) == 0;
        _exit(result == RC_FILE_FORMAT && cut && table->buffered == 20 && table->saveFailed ? 0
                                                                                             : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Here, without the limit, the same records reach the file whole.
    ASSERT_EQ(writer.Flush(), RC_SUCCESS);
    EXPECT_EQ(fs::file_size(HourFile(db, kHour, ".main")), 20 * size);
}

// Two log readers write hours of one database at once while the maximum
// keeps changing: tables are found, opened, evicted and closed under the
// list locks, and every entry reaches its hour's records and sums.
TEST_F(LogTableTest, ReadersWritingAtOnceWhileTheMaximumChanges) {
    Load("v9_2", 2);
    constexpr uint32_t kEntries = 150;
    const std::vector<std::vector<int64_t>> hours = {{1, 2, 3, 1}, {11, 12, 2, 13}};
    std::vector<std::thread> readers;
    std::atomic<int> failures{0};
    for (const std::vector<int64_t>& mine : hours)
        readers.emplace_back([&, mine] {
            RecordWriter writer(context);
            for (size_t i = 0; i < mine.size(); ++i)
                for (uint32_t n = 0; n < kEntries; ++n)
                    if (writer.Write(MakeEntry(kTestDay + mine[i], uint32_t(i) * kEntries + n)) !=
                        RC_SUCCESS)
                        ++failures;
        });
    for (int round = 0; round < 40; ++round)
        AdjustLogTable(context, round % 2 ? 1 : 3, 0, 0);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(CloseAllLogTables(context, true), RC_SUCCESS);
    std::map<int64_t, uint32_t> expected;
    for (const std::vector<int64_t>& mine : hours)
        for (int64_t hour : mine) expected[hour] += kEntries;
    for (const auto& [hour, count] : expected) {
        SCOPED_TRACE(hour);
        EXPECT_EQ(fs::file_size(HourFile(db, kTestDay + hour, ".main")),
                  count * context->layout.recordSize);
        EXPECT_EQ(WordAt(ReadFile(HourFile(db, kTestDay + hour, ".sum")), 0), count);
        EXPECT_FALSE(fs::exists(Marker(kTestDay + hour)));
    }
    EXPECT_EQ(db.profile.dbRequests.load(), int64_t(8 * kEntries));
}

}  // namespace
