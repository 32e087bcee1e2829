// Checkpoint records and files; the ordered file queue.
#include "ingest/mg_log_checkpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ingest/ingest_test_support.h"
#include "support/temp_dir.h"

namespace {

// The fixed offsets matter because a checkpoint written by one run is decoded by a later one. A
// field that moved would still round-trip within a single build, so the raw bytes are checked as
// well as the decoded record.
TEST(LogCheckpoint, RecordLayoutRoundTripsAndTextsEndInsideTheirFields) {
    LogCheckpoint r;
    r.kind = 17;
    r.compressed = 1;
    r.processSubdirectories = 1;
    // Eight different bytes make width and byte order visible: the lowest, 0x08, must land at
    // offset 8 and the highest, 0x01, at offset 15.
    r.linesRead = 0x0102030405060708ull;
    r.fileSize = 123456789;
    strcpy(r.pattern, "*.log");
    strcpy(r.directory, "/logs/");
    strcpy(r.fileName, "/logs/a.log.gz");
    uint8_t bytes[kLogCheckpointSize];
    EncodeLogCheckpoint(r, bytes);
    // Fixed offsets, little-endian.
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[2], 17);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_EQ(bytes[5], 1);
    EXPECT_EQ(bytes[8], 0x08);
    EXPECT_EQ(bytes[15], 0x01);
    // Building the string from a bare pointer stops at the first NUL, so this checks the
    // terminator after the text as well as its offset.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 540), "*.log");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 924), "/logs/");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 1436), "/logs/a.log.gz");

    LogCheckpoint back;
    DecodeLogCheckpoint(bytes, &back);
    EXPECT_EQ(back.kind, 17);
    EXPECT_EQ(back.linesRead, r.linesRead);
    EXPECT_EQ(back.fileSize, r.fileSize);
    EXPECT_STREQ(back.fileName, r.fileName);

    // A damaged file without NULs still decodes to bounded texts.
    memset(bytes, 'x', sizeof bytes);
    // With 'x' in every byte no text has a terminator of its own. Decoding must end each one in
    // the last byte of its field, which is why the lengths below are the field size less one.
    DecodeLogCheckpoint(bytes, &back);
    EXPECT_EQ(strlen(back.host), kCheckpointHostSize - 1);
    EXPECT_EQ(strlen(back.pattern), kCheckpointPatternSize - 1);
    EXPECT_EQ(strlen(back.fileName), kLogPathSize - 1);
}

TEST(LogCheckpoint, FileIsWrittenWholeReadOnceAndShortFilesFail) {
    TempDir dir;
    char path[kLogPathSize];
    // A path that does not fit is refused, not cut: 500 characters of root, 10 of "assigned_1" and
    // 15 of "_checkpoint.dat" make 525.
    EXPECT_FALSE(MakeCheckpointPath(std::string(500, 'd').c_str(), "assigned_1", path));
    ASSERT_TRUE(MakeCheckpointPath((dir.path() + "/").c_str(), "assigned_1", path));
    EXPECT_EQ(std::string(path), dir.file("assigned_1_checkpoint.dat"));

    LogCheckpoint r, back;
    CheckpointReadStep step;
    // A checkpoint that is absent gives ENOENT, which a caller can tell from a file that exists
    // but cannot be read, as in the short file below.
    EXPECT_EQ(ReadCheckpointRecord(path, &back, &step), ENOENT);
    r.kind = 17;
    r.linesRead = 10;
    strcpy(r.fileName, "/x/a.log");
    bool created = false;
    ASSERT_EQ(WriteCheckpointRecord(path, r, &created), 0);
    EXPECT_EQ(ReadFile(path).size(), kLogCheckpointSize);
    // No ".tmp" sibling may remain after a successful write; the record is found under its final
    // name only.
    EXPECT_FALSE(std::filesystem::exists(std::string(path) + ".tmp"));
    // A successful read also removes the file, so the same position cannot be resumed from twice.
    ASSERT_EQ(ReadCheckpointRecord(path, &back, &step), 0);
    EXPECT_EQ(back.linesRead, 10u);
    EXPECT_STREQ(back.fileName, "/x/a.log");
    EXPECT_FALSE(std::filesystem::exists(path));  // consumed

    // 100 bytes are fewer than kLogCheckpointSize, so the file opens but yields no whole record;
    // the step reported is therefore the read.
    WriteFile(path, std::string(100, '\0'));
    EXPECT_NE(ReadCheckpointRecord(path, &back, &step), 0);
    EXPECT_EQ(step, CRS_READ);
    EXPECT_TRUE(std::filesystem::exists(path));  // kept: the load must fail
}

// A source stops after the lines it handed out; its checkpoint records
// every line read so far (comments included), so that a resume from it
// hands out first the line after the last one handed out: one line more
// would lose a line, one less count it twice.
TEST(WriteCheckpointFile, AResumeFromItGoesOnAtTheLineAfterTheLastOneRead) {
    constexpr int32_t kHoldSize = 4096;
    IngestDatabase db;
    ASSERT_EQ(db.OpenShipped(), RC_SUCCESS);
    TempDir dir;
    const std::string root = dir.path() + "/";
    db.context->rootDirectory = root.c_str();
    W3CLine line;
    std::string text = "#Software: proxy\n" + line.Header();
    // Each data line carries its own port, 1 to 10, so the value read after the resume tells
    // exactly which line came first.
    for (int port = 1; port <= 10; ++port)
        text += line.Set("cs-uri-port", std::to_string(port)).Text();

    LogReader reader;
    reader.handle = "assigned_cp";
    reader.kind = TK_DIRECTORY_SOURCE;
    reader.databaseContext = db.context.get();
    LogReaderContext c;
    // Reader and context refer to each other: the checkpoint is written from the reader, while
    // position, file name and size are set in the context.
    reader.context = &c;
    c.owner = &reader;
    c.kind = TK_DIRECTORY_SOURCE;
    c.TakeLabels("db", "src");
    c.holdBuffer = static_cast<char*>(malloc(kHoldSize + 1));
    c.holdSize = kHoldSize;
    c.readPosition = c.holdBuffer;
    ASSERT_TRUE(c.AttachDatabase(db.context.get()));
    // The names are only copied into the record. No such file has to exist, since the whole text
    // is put into the hold buffer below.
    snprintf(c.directory, sizeof c.directory, "/logs/");
    snprintf(c.pattern, sizeof c.pattern, "*.log");
    snprintf(c.currentFile, sizeof c.currentFile, "/logs/a.log");
    c.fileName = c.currentFile;
    c.fileSize = text.size();
    // Nothing checks the length here: the text has to stay within kHoldSize, and fill must then
    // give its exact size, as it marks the end of the valid bytes.
    memcpy(c.holdBuffer, text.data(), text.size());
    c.fill = int32_t(text.size());
    // The first call passes over the two comment lines before it hands out port 1. Four calls
    // therefore read six lines and stop at port 4.
    for (int handed = 0; handed < 4; ++handed) {
        GetLogLine(&c);
        ASSERT_NE(c.currentLine, nullptr);
    }
    LogReader::WriteCheckpointFile(&reader);

    char path[kLogPathSize];
    // The same root and the reader's handle must lead to the file just written, or the read below
    // fails with ENOENT.
    ASSERT_TRUE(MakeCheckpointPath(root.c_str(), "assigned_cp", path));
    LogCheckpoint record;
    CheckpointReadStep step;
    ASSERT_EQ(ReadCheckpointRecord(path, &record, &step), 0);
    EXPECT_EQ(record.linesRead, 6u);  // the two comment lines and four data lines
    EXPECT_EQ(record.fileSize, text.size());
    EXPECT_STREQ(record.fileName, "/logs/a.log");

    // A fresh source gets the full text again, as a reopened file would give it. With a count of 6
    // it passes the two comment lines and ports 1 to 4, so the first entry is port 5.
    LineSource resumed(db.context.get(), kHoldSize);
    resumed.lines.resumePending = 1;
    resumed.lines.resumeLineCount = record.linesRead;
    resumed.Fill(text);
    ASSERT_EQ(resumed.Next(), TR_ENTRY);
    EXPECT_EQ(resumed.Value("cs_uri_port"), "5");
}

// The key comes from the digits before the extension, and a compression suffix such as ".gz" does
// not hide them. Date methods keep only the rightmost digits of the run: for YYMMDDHHMMSS the last
// 12 of 20240102030405 give 240102030405. Names without digits get 0 and sort first.
TEST(LogFileQueue, OrderingKeys) {
    struct Case {
        uint32_t method;
        const char* name;
        int64_t key;
    };
    const Case cases[] = {
        {LOM_NUMERIC, "/l/a20240101.log", 20240101},
        {LOM_NUMERIC, "/l/a20231231.log.gz", 20231231},
        {LOM_NUMERIC, "/l/b.log", 0},
        {LOM_NUMERIC, "/l/.log", 0},                               // extension at the start
        {LOM_NUMERIC, "/l/x12.y34.txt", 34},                       // the last '.'
        {LOM_NUMERIC, "/l/x123", 123},                             // no extension
        {LOM_NUMERIC, "/l/a.log12/b7.log", 7},                     // the file name part only
        {LOM_NUMERIC, "/l/a12345678901234567890.log", INT64_MAX},  // saturates
        {LOM_NUMERIC, "/l/a9223372036854775807.log", INT64_MAX},
        {LOM_DATE_YYYYMMDDHHMMSS, "/l/sg_20240102030405.log", 20240102030405},
        {LOM_DATE_YYMMDDHHMMSS, "/l/sg_20240102030405.log", 240102030405},
        {LOM_DATE_MMDDHHMMSS, "/l/sg_123.log", 123},  // shorter run taken whole
        {LOM_MG_DEFAULT, "/l/ip_1920000000020240102030405.log", 240102030405},  // last 13
        {LOM_JULIAN_JJJHHMMSS, "/l/s_2024123235959.log", 123235959},
        {99, "/l/a7.log", 7},  // unknown method: numeric
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogOrderingKey(c.method, c.name), c.key);
    }
}

// Follows the next links from the head, so it shows the order in which TakeFirst would hand the
// files out. The names are copied and stay valid after nodes are deleted.
std::vector<std::string> Names(const LogFileQueue& q) {
    std::vector<std::string> out;
    for (CacheNode* n = q.head; n; n = n->next) out.push_back(n->name);
    return out;
}

// Keys decide first and arrival breaks ties. b.log and c.log both have key 0 and keep their order,
// while m20240000 falls between 20231231 and 20240101. The byte total is 10 + 20 + 30 + 1 + 1 =
// 62.
TEST(LogFileQueue, InsertKeepsOrderAndArrivalForEqualKeys) {
    LogFileQueue q;
    q.Insert(LOM_NUMERIC, "/l/a20240101.log", 10, false);
    q.Insert(LOM_NUMERIC, "/l/a20231231.log.gz", 20, true);
    q.Insert(LOM_NUMERIC, "/l/b.log", 30, false);
    q.Insert(LOM_NUMERIC, "/l/c.log", 1, false);          // equal key 0: after b.log
    q.Insert(LOM_NUMERIC, "/l/m20240000.log", 1, false);  // between
    EXPECT_EQ(Names(q), (std::vector<std::string>{"/l/b.log", "/l/c.log", "/l/a20231231.log.gz",
                                                  "/l/m20240000.log", "/l/a20240101.log"}));
    EXPECT_EQ(q.count, 5);
    EXPECT_EQ(q.bytes, 62);
    // The node leaves the queue and belongs to the caller, who deletes it. Count and bytes drop
    // with it: b.log's 30 bytes leave 32.
    CacheNode* first = q.TakeFirst();
    EXPECT_STREQ(first->name, "/l/b.log");
    delete first;
    EXPECT_EQ(q.count, 4);
    EXPECT_EQ(q.bytes, 32);

    // The same three files separate the two methods: LOM_FILENAME compares a, b, c after the last
    // slash, LOM_PATH compares from the first character, so the directories decide.
    LogFileQueue byName, byPath;
    for (const char* n : {"/z/a.log", "/a/c.log", "/m/b.log"}) {
        byName.Insert(LOM_FILENAME, n, 0, false);
        byPath.Insert(LOM_PATH, n, 0, false);
    }
    EXPECT_EQ(Names(byName), (std::vector<std::string>{"/z/a.log", "/m/b.log", "/a/c.log"}));
    EXPECT_EQ(Names(byPath), (std::vector<std::string>{"/a/c.log", "/m/b.log", "/z/a.log"}));
    byPath.Clear();
    EXPECT_TRUE(byPath.Empty());
    EXPECT_EQ(byPath.count, 0);
    // A name of kLogPathSize characters leaves no room for its terminating NUL, so Insert refuses
    // it and returns false.
    EXPECT_FALSE(q.Insert(LOM_NUMERIC, std::string(kLogPathSize, 'n').c_str(), 0, false));
}

// Whatever the order of arrival (runs of dated logs of several appliances,
// runs going back, a shuffle), the queue holds the order of a stable sort by
// key, also as files are taken off between insertions.
TEST(LogFileQueue, InsertionsInAnyOrderGiveTheStableKeyOrder) {
    // 84 names share 28 keys, three files to a day. The appliances arrive as b, a, c, so breaking
    // ties by name instead of arrival would show. The zero keeps every date at eight digits;
    // without it, 2024051 would sort as a much smaller number.
    std::vector<std::string> runs;
    for (const char* appliance : {"b", "a", "c"})
        for (int day = 1; day <= 28; ++day)
            runs.push_back("/l/" + std::string(appliance) + "_202405" + (day < 10 ? "0" : "") +
                           std::to_string(day) + ".log");
    std::vector<std::string> backwards(runs.rbegin(), runs.rend());
    std::vector<std::string> shuffled = runs;
    // The fixed seed repeats the same shuffle on each run, so a failure can be reproduced.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const std::vector<std::string>* order : {&runs, &backwards, &shuffled}) {
        std::vector<std::string> expected = *order;
        // The expected order uses the same key function as the queue, so this loop checks where
        // nodes are placed; the keys themselves are checked in OrderingKeys.
        std::stable_sort(expected.begin(), expected.end(),
                         [](const std::string& a, const std::string& b) {
                             return LogOrderingKey(LOM_NUMERIC, a.c_str()) <
                                    LogOrderingKey(LOM_NUMERIC, b.c_str());
                         });
        LogFileQueue q;
        for (const std::string& name : *order)
            ASSERT_TRUE(q.Insert(LOM_NUMERIC, name.c_str(), 1, false));
        EXPECT_EQ(Names(q), expected);
    }

    // The node queued last is taken off: the next insertion between two
    // nodes starts at the head.
    LogFileQueue q;
    // Day 03 arrives last but is placed second, giving 01, 03, 05, 06. Two removals then take off
    // 01 and 03.
    for (const char* day : {"01", "05", "06", "03"})
        q.Insert(LOM_NUMERIC, ("/l/x_202405" + std::string(day) + ".log").c_str(), 1, false);
    delete q.TakeFirst();
    delete q.TakeFirst();  // the 3rd, queued last
    // The node inserted last has been deleted by now, so the search for a place must not begin
    // from it. The key equals that of x_20240505, so the new file goes after it and before day 06.
    q.Insert(LOM_NUMERIC, "/l/y_20240505.log", 1, false);
    EXPECT_EQ(Names(q), (std::vector<std::string>{"/l/x_20240505.log", "/l/y_20240505.log",
                                                  "/l/x_20240506.log"}));
}

}  // namespace
