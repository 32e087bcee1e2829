// Checkpoint records and files; the ordered file queue.
#include "ingest/mg_log_checkpoint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

TEST(LogCheckpoint, RecordLayoutRoundTripsAndTextsEndInsideTheirFields) {
    LogCheckpoint r;
    r.kind = 17;
    r.compressed = 1;
    r.processSubdirectories = 1;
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
    DecodeLogCheckpoint(bytes, &back);
    EXPECT_EQ(strlen(back.host), kCheckpointHostSize - 1);
    EXPECT_EQ(strlen(back.pattern), kCheckpointPatternSize - 1);
    EXPECT_EQ(strlen(back.fileName), kLogPathSize - 1);
}

TEST(LogCheckpoint, FileIsWrittenWholeReadOnceAndShortFilesFail) {
    TempDir dir;
    char path[kLogPathSize];
    EXPECT_FALSE(MakeCheckpointPath(std::string(500, 'd').c_str(), "assigned_1", path));
    ASSERT_TRUE(MakeCheckpointPath((dir.path() + "/").c_str(), "assigned_1", path));
    EXPECT_EQ(std::string(path), dir.file("assigned_1_checkpoint.dat"));

    LogCheckpoint r, back;
    CheckpointReadStep step;
    EXPECT_EQ(ReadCheckpointRecord(path, &back, &step), ENOENT);
    r.kind = 17;
    r.linesRead = 10;
    strcpy(r.fileName, "/x/a.log");
    bool created = false;
    ASSERT_EQ(WriteCheckpointRecord(path, r, &created), 0);
    EXPECT_EQ(ReadFile(path).size(), kLogCheckpointSize);
    EXPECT_FALSE(std::filesystem::exists(std::string(path) + ".tmp"));
    ASSERT_EQ(ReadCheckpointRecord(path, &back, &step), 0);
    EXPECT_EQ(back.linesRead, 10u);
    EXPECT_STREQ(back.fileName, "/x/a.log");
    EXPECT_FALSE(std::filesystem::exists(path));  // consumed

    WriteFile(path, std::string(100, '\0'));
    EXPECT_NE(ReadCheckpointRecord(path, &back, &step), 0);
    EXPECT_EQ(step, CRS_READ);
    EXPECT_TRUE(std::filesystem::exists(path));  // kept: the load must fail
}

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

std::vector<std::string> Names(const LogFileQueue& q) {
    std::vector<std::string> out;
    for (CacheNode* n = q.head; n; n = n->next) out.push_back(n->name);
    return out;
}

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
    CacheNode* first = q.TakeFirst();
    EXPECT_STREQ(first->name, "/l/b.log");
    delete first;
    EXPECT_EQ(q.count, 4);
    EXPECT_EQ(q.bytes, 32);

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
    EXPECT_FALSE(q.Insert(LOM_NUMERIC, std::string(kLogPathSize, 'n').c_str(), 0, false));
}

}  // namespace
