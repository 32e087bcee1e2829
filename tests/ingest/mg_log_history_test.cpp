// logsources.dat: record layout, appends, totals, the two rewrites.
#include "ingest/mg_log_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ingest/mg_profile.h"
#include "logdb/mg_profile_context.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace {

// Derives the byte counts from the line count so that tests can work out sums by hand: 10 lines
// give 1000 total bytes and a file size of 500, and each record adds 2 comment lines and 7 of
// processing time. Both texts are copied unchecked, so a handle or name passed in or copied over
// later must fit its field with the terminator.
LogHistoryRecord Record(const char* handle, uint32_t kind, int64_t lastEntry, uint64_t lines) {
    LogHistoryRecord r;
    r.kind = kind;
    r.lastLogEntry = lastEntry;
    r.totalLogLines = lines;
    r.commentLines = 2;
    r.totalBytes = lines * 100;
    r.fileSize = lines * 50;
    r.totalProcessingTime = 7;
    r.activeTime = 5;
    r.closeReason = SER_END_OF_FILE;
    r.closeStatus = CS_RENAMED;
    strcpy(r.handle, handle);
    strcpy(r.fileName, "/logs/a.log");
    return r;
}

// A database context whose directory is a temporary one.
struct HistoryDatabase {
    // Members are built in this order and destroyed in reverse: root needs the directory's path,
    // and the context is given the profile's address, so neither may move below its user.
    TempDir dir;
    std::string root = dir.path() + "/";
    Profile profile;
    ProfileContext context{&profile};
    HistoryDatabase() {
        context.rootDirectory = root.c_str();
        EXPECT_EQ(context.CreateLocks(), 0);
    }
    // Plain concatenation, which is why root is built with a trailing slash.
    std::string History() const { return root + kLogHistoryFileName; }
};

TEST(LogHistory, RecordLayoutAndBoundedTexts) {
    LogHistoryRecord r = Record("assigned_7", 17, 1700000000, 42);
    r.utcOffset = -3600;
    uint8_t bytes[kLogHistoryRecordSize];
    EncodeLogHistoryRecord(r, bytes);
    // Each numeric check here reads one byte of a wider field. That is enough because the values
    // are below 256 and the lowest byte is stored first.
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[4], 17);
    EXPECT_EQ(bytes[64], 42);
    EXPECT_EQ(bytes[104], SER_END_OF_FILE);
    EXPECT_EQ(bytes[108], CS_RENAMED);
    // The string is built up to the first zero byte, so this also requires the encoder to
    // terminate the text within its field.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 112), "/logs/a.log");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 1264), "assigned_7");
    LogHistoryRecord back;
    DecodeLogHistoryRecord(bytes, &back);
    EXPECT_EQ(back.utcOffset, -3600);
    EXPECT_EQ(back.lastLogEntry, 1700000000);
    EXPECT_EQ(back.fileTime, 0u);  // the bytes older records leave zero
    r.fileTime = 1714564800;
    EncodeLogHistoryRecord(r, bytes);
    // Puts the four bytes together lowest first: 192, 46, 50 and 102 give 1714564800. The top byte
    // is widened before its shift because a value of 128 or more would not fit a signed int.
    EXPECT_EQ(bytes[12] | bytes[13] << 8 | bytes[14] << 16 | uint32_t(bytes[15]) << 24, 1714564800u);
    DecodeLogHistoryRecord(bytes, &back);
    EXPECT_EQ(back.fileTime, 1714564800u);
    EXPECT_TRUE(back.IsValid());
    // Fills the whole handle field and leaves no terminator. The decoder has to give up the last
    // character for one, hence the length of one less than the field; otherwise strlen would run
    // past it.
    memset(bytes + 1264, 'a', kHistoryHandleSize);
    DecodeLogHistoryRecord(bytes, &back);
    EXPECT_EQ(strlen(back.handle), kHistoryHandleSize - 1);
}

TEST(LogHistory, AppendsSumIntoSourceAndDatabaseTotals) {
    HistoryDatabase db;
    ASSERT_TRUE(AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 3600, 10)));
    ASSERT_TRUE(AppendLogHistoryRecord(db.root.c_str(), Record("assigned_2", 15, 3600, 5)));
    ASSERT_TRUE(AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 7200, 20)));
    // Counts towards neither total below: its 99 lines would show at once in the file sum of 30 or
    // the push sum of 5.
    ASSERT_TRUE(AppendLogHistoryRecord(db.root.c_str(), Record("unassigned", 17, 7200, 99)));
    EXPECT_EQ(ReadFile(db.History()).size(), 4 * kLogHistoryRecordSize);

    LogSourceRunningTotals source;
    LogHistoryRecord last;
    bool found = false;
    // Only the handle selects records here: 10 + 20 lines and 1000 + 2000 bytes, with the last
    // matching record in file order handed back as well.
    ASSERT_TRUE(SumLogSourceHistory(db.root.c_str(), "assigned_1", &source, &last, &found));
    EXPECT_TRUE(found);
    EXPECT_EQ(source.linesRead, 30u);
    EXPECT_EQ(source.bytesAllFiles, 3000u);
    EXPECT_EQ(last.lastLogEntry, 7200);

    // The kind decides the side: the two assigned records of kind 17 go to the file totals (file
    // size 500 + 1000), the one of kind 15 to the push totals. The push record is not counted as a
    // file session.
    LoadLogSourceStatsFromDisk(&db.context);
    const LogSourceTotals& t = db.context.logSourceTotals;
    EXPECT_EQ(t.fileSessions, 2);
    EXPECT_EQ(t.file[LSS_LINES_READ], 30);
    EXPECT_EQ(t.file[LSS_COMMENT_LINES], 4);
    EXPECT_EQ(t.file[LSS_FILE_SIZE], 1500);
    EXPECT_EQ(t.push[LSS_LINES_READ], 5);
    EXPECT_EQ(t.push[LSS_BYTES_READ], 500);
}

// A file's last record decides whether its post action waits: read whole
// (end of file or no headers) with status "failed". A later record of the
// same name (the action done, or the file read anew) ends the wait; other
// sources' records and failures of other kinds never start one.
TEST(LogHistory, FilesAwaitingTheirPostActionAreThoseWhoseLastRecordSaysSo) {
    HistoryDatabase db;
    auto record = [](const char* handle, const char* name, uint32_t reason, uint32_t status) {
        LogHistoryRecord r = Record(handle, 16, 3600, 10);
        strcpy(r.fileName, name);
        r.closeReason = reason;
        r.closeStatus = status;
        return r;
    };
    const LogHistoryRecord records[] = {
        record("assigned_ftp", "/logs/a.log", SER_END_OF_FILE, CS_FAILED),  // then moved
        record("assigned_ftp", "/logs/b.log", SER_NO_HEADERS, CS_FAILED),   // waits
        record("assigned_ftp", "/logs/c.log", SER_ERROR, CS_FAILED),        // a failed read
        record("assigned_other", "/logs/d.log", SER_END_OF_FILE, CS_FAILED),
        record("assigned_ftp", "/logs/a.log", SER_END_OF_FILE, CS_MOVED),
        record("assigned_ftp", "/logs/e.log", SER_END_OF_FILE, CS_FAILED),  // waits
    };
    for (const LogHistoryRecord& r : records) ASSERT_TRUE(AppendLogHistoryRecord(db.root.c_str(), r));
    std::vector<LogHistoryRecord> waiting;
    ASSERT_TRUE(ListFilesAwaitingPostAction(db.root.c_str(), "assigned_ftp", &waiting));
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_STREQ(waiting[0].fileName, "/logs/b.log");
    EXPECT_STREQ(waiting[1].fileName, "/logs/e.log");
    HistoryDatabase empty;
    // The vector still holds the two names from the call above, so this checks that old results
    // are cleared, and that a database with no history yet counts as success.
    EXPECT_TRUE(ListFilesAwaitingPostAction(empty.root.c_str(), "assigned_ftp", &waiting));
    EXPECT_TRUE(waiting.empty());
}

// A damaged history may hold any count: the database's sums stop at
// INT64_MAX, whatever the records add up to.
TEST(LogHistory, HugeCountsSaturateTheDatabaseTotals) {
    HistoryDatabase db;
    // The three counts meet the limit differently: the lines and the file size are already too
    // large for a signed total, while the comment lines just fit once and overflow on the second
    // record.
    LogHistoryRecord huge = Record("assigned_1", 17, 3600, UINT64_MAX);
    huge.commentLines = uint64_t(INT64_MAX);
    huge.fileSize = uint64_t(INT64_MAX) + 1;
    ASSERT_TRUE(AppendLogHistoryRecord(db.root.c_str(), huge));
    ASSERT_TRUE(AppendLogHistoryRecord(db.root.c_str(), huge));
    // A small record after the limit is reached must not wrap the sums. It is still counted, as
    // the three sessions and the processing time of 21 show.
    ASSERT_TRUE(AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 3600, 1)));
    LoadLogSourceStatsFromDisk(&db.context);
    const LogSourceTotals& t = db.context.logSourceTotals;
    EXPECT_EQ(t.fileSessions, 3);
    EXPECT_EQ(t.file[LSS_LINES_READ], INT64_MAX);
    EXPECT_EQ(t.file[LSS_COMMENT_LINES], INT64_MAX);
    EXPECT_EQ(t.file[LSS_FILE_SIZE], INT64_MAX);
    EXPECT_EQ(t.file[LSS_PROCESSING_MS], 3 * 7);
}

TEST(LogHistory, ValidationDropsInvalidAndCutRecordsOnly) {
    HistoryDatabase db;
    AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 3600, 10));
    AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 3600, 11));
    struct stat before {};
    // The inode number tells whether the file was replaced: a new file put under the same name
    // would have another one, even with equal content.
    stat(db.History().c_str(), &before);
    {
        JournalCapture journal;
        ValidateLogSourceStatsFromDisk(&db.context);
        EXPECT_TRUE(journal.Empty());
        struct stat after {};
        stat(db.History().c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino);  // left untouched
    }
    AppendLogHistoryRecord(db.root.c_str(), Record("bad_handle", 17, 3600, 12));
    // A valid record behind the bad one, to show that the scan goes on after a drop.
    AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 3600, 13));
    // A crash in the middle of an append leaves part of a record.
    std::string content = ReadFile(db.History()) + std::string(100, 'x');
    WriteFile(db.History(), content);
    JournalCapture journal;
    ValidateLogSourceStatsFromDisk(&db.context);
    // Records are numbered from 1 by their place in the old file: 3 is the bad handle, and 5 is
    // the 100-byte tail, which is reported like a whole record. Records 1, 2 and 4 remain.
    EXPECT_EQ(journal.Count("Dropping invalid record 3 from log session history file '" +
                            db.History() + "'\n"),
              1);
    EXPECT_EQ(journal.Count("Dropping invalid record 5 from log session history file '" +
                            db.History() + "'\n"),
              1);
    EXPECT_EQ(ReadFile(db.History()).size(), 3 * kLogHistoryRecordSize);
    EXPECT_FALSE(std::filesystem::exists(db.root + kLogHistoryTempName));
}

TEST(LogHistory, ExpiryKeepsRecordsOfStoredHoursOnly) {
    HistoryDatabase db;
    AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 3600 * 10 + 59, 1));
    AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 3600 * 11 + 1, 2));
    AppendLogHistoryRecord(db.root.c_str(), Record("assigned_1", 17, 3600 * 12, 3));
    // Stored hours are given by their starting second, so a record's time must be rounded down to
    // match: 3600 * 11 + 1 belongs to hour 11, while 3600 * 10 + 59 belongs to hour 10, which
    // neither list holds. Being in one of the two lists is enough to keep a record.
    db.context.mainHours = {3600 * 11};
    db.context.videoHours = {3600 * 12};
    ExpireLogSourceStatsFromDisk(&db.context);
    // Loads the totals from the file again, so the checks see what expiry left on disk: two
    // sessions with 2 + 3 lines.
    LoadLogSourceStatsFromDisk(&db.context);
    EXPECT_EQ(db.context.logSourceTotals.fileSessions, 2);
    EXPECT_EQ(db.context.logSourceTotals.file[LSS_LINES_READ], 5);
}

}  // namespace
