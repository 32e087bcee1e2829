// User index: ranges of records per user, the tree and its growth, the
// ".uix" bytes and byte-identical round trips, damaged files, and what
// happens to the hour's file when the index cannot be trusted or saved.
#include "logdb/mg_indexes.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "logdb/mg_file_rewrite.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// 480000 is a multiple of 24, so hour 480008 is hour 8 of the day that starts at hour 480000. The
// day number names the directory and the 8 names the file, which is why UixPath() ends in
// "480000/8.uix".
constexpr int64_t kDay = 480000;
constexpr int64_t kHour = kDay + 8;

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Frees an index at the end of a scope.
struct IndexDeleter {
    void operator()(UserIndex* index) const { UserIndexFree(index); }
};
using IndexPtr = std::unique_ptr<UserIndex, IndexDeleter>;

// The index comes back even when UserIndexInit() fails, because EXPECT_EQ only records the
// failure. The default sizes keep arrays from growing early; tests that need growth soon pass
// smaller ones.
IndexPtr NewIndex(uint32_t nodes = kUserIndexInitialNodes,
                  uint32_t ranges = kUserIndexInitialRanges) {
    IndexPtr index(AllocateUserIndex());
    EXPECT_EQ(UserIndexInit(index.get(), nodes, ranges), RC_SUCCESS);
    return index;
}

// The user's records as ranges: its closed ranges in order, then its open
// range.
Ranges RangesOf(UserIndex* index, uint32_t user) {
    Ranges out;
    const UserIndexNode* node = UserIndexFind(index, user);
    if (!node) return out;
    // Range 0 is a reserved slot that holds no records, so a link of 0 ends the list. The open
    // range is kept in the node itself, not in the array, and has to be added separately.
    for (uint32_t r = node->firstRange; r != 0; r = index->ranges[r].next)
        out.push_back({index->ranges[r].first, index->ranges[r].last});
    if (node->openRange) out.push_back({node->openFirst, node->openLast});
    return out;
}

// Copying avoids an unaligned read, since fields can sit at any offset in the string. Nothing
// checks the bounds: the caller must know that four bytes exist at the offset.
uint32_t U32At(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}

// The interval is half open: the byte at `to` is left out. For a stored block that is where its
// checksum begins, so the same offset serves as the end here and as the position of the stored
// value.
uint32_t CrcOf(const std::string& bytes, size_t from, size_t to) {
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()) + from, uInt(to - from)));
}

// Refuses the allocation steps named in `g_refused` while a test runs.
const char* g_refused = nullptr;
// Only an exact match of the step's name is refused, so a test can fail one allocation and let the
// others through. With `g_refused` null every step is allowed.
bool RefuseNamedStep(const char* step) { return g_refused && strcmp(step, g_refused) == 0; }

// Gives each test a profile with directories of its own, a journal that captures messages, and
// short ways to load and save the index of one hour. The allocation hook is a global, so it is set
// before and cleared after each test.
class UserIndexTest : public ::testing::Test {
protected:
    // The handle, label, type and directories are filled in before the context is made and copies
    // the profile's identity. Both parts get their day directory here, so a test can write an
    // ".uix" file at once.
    void SetUp() override {
        profile.handle = "db1";
        profile.label.Set("Users");
        profile.type = DBT_V9_2;
        ASSERT_EQ(profile.SetDirectories(dir.path().c_str()), RC_SUCCESS);
        context = std::make_unique<ProfileContext>(&profile);
        context->CopyProfileIdentity();
        fs::create_directories(profile.mainPath + std::to_string(kDay));
        fs::create_directories(profile.videoPath + std::to_string(kDay));
        g_userIndexAllocFault = RefuseNamedStep;
    }
    void TearDown() override {
        g_userIndexAllocFault = nullptr;
        g_refused = nullptr;
    }

    std::string UixPath(bool video = false) const {
        return (video ? profile.videoPath : profile.mainPath) + std::to_string(kDay) + "/8.uix";
    }
    // Check the pointer as well as the code: a missing file with `create` false gives null
    // together with RC_SUCCESS. The result starts at -1, so the expected code has to come from
    // LoadUserIndex() itself.
    IndexPtr Load(bool create, int expected = RC_SUCCESS, bool video = false) {
        int result = -1;
        IndexPtr index(LoadUserIndex(context.get(), kHour, create, video, &result));
        EXPECT_EQ(result, expected);
        return index;
    }
    int Save(UserIndex* index, bool video = false) {
        return SaveUserIndex(context.get(), index, kHour, video);
    }
    // An index with a few hundred users, some with many ranges, closed and
    // saved; the file's bytes. From record `refuseLookupFrom` on, the user
    // lookup table cannot be made or grown.
    std::string SaveBusyIndex(uint32_t refuseLookupFrom = UINT32_MAX) {
        // This picks up an existing file instead of starting empty, so a test that calls the
        // helper twice must remove the file in between to get comparable bytes.
        IndexPtr index = Load(true);
        // The fixed seed repeats the same sequence of users on every call, which lets files from
        // separate calls be compared byte for byte. With 700 users a user's next record is about
        // 700 away on average, so most records start a new range.
        std::mt19937 random(17);
        for (uint32_t record = 0; record < 20000; ++record) {
            // The refusal stays in force after the helper returns; the caller resets `g_refused`
            // before it relies on the lookup table again.
            if (record == refuseLookupFrom) g_refused = "UserIndexLookup";
            UserIndexAddRecord(index.get(), random() % 700 + 1, record);
        }
        UserIndexCloseRanges(index.get());
        EXPECT_EQ(Save(index.get()), RC_SUCCESS);
        return ReadFile(UixPath());
    }

    // Members are destroyed in reverse order, so the context goes before the profile it was given
    // a pointer to, and the journal goes last. Keep this order when adding members.
    JournalCapture journal{JL_NOR};
    TempDir dir;
    Profile profile;
    std::unique_ptr<ProfileContext> context;
};

// ---------------------------------------------------------------------------
// Ranges and the tree
// ---------------------------------------------------------------------------

TEST_F(UserIndexTest, RecordsFormRangesOfNearbyRecords) {
    struct Case {
        const char* name;
        std::vector<uint32_t> records;
        Ranges ranges;
    };
    // A record extends the open range when it lies up to 99 past that range's last record. So 109
    // joins 10, while 110 does not. The distance is not measured from the range's start: 0, 99,
    // 198, 297 is one range although 297 is far from 0, and 397 is 100 past 297.
    const Case kCases[] = {
        {"10, 20, 150", {10, 20, 150}, {{10, 20}, {150, 150}}},
        {"99 apart is one range", {10, 109}, {{10, 109}}},
        {"100 apart starts a new one", {10, 110}, {{10, 10}, {110, 110}}},
        {"a record before the last starts a new one", {50, 60, 55}, {{50, 60}, {55, 55}}},
        {"one record", {7}, {{7, 7}}},
        {"the gap counts from the last record", {0, 99, 198, 297, 397}, {{0, 297}, {397, 397}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        IndexPtr index = NewIndex();
        for (uint32_t record : c.records) UserIndexAddRecord(index.get(), 42, record);
        UserIndexCloseRanges(index.get());
        EXPECT_EQ(RangesOf(index.get(), 42), c.ranges);
        const UserIndexNode* node = UserIndexFind(index.get(), 42);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->recordCount, c.records.size());
        EXPECT_EQ(node->closedRanges, c.ranges.size());
        EXPECT_EQ(node->openRange, 0);
        // The extra one is reserved slot 0, which counts as used from the start. With two ranges
        // the count is therefore 3.
        EXPECT_EQ(index->rangesUsed, 1 + c.ranges.size());
    }
}

TEST_F(UserIndexTest, UsersKeepTheirOwnRangesAcrossCloses) {
    IndexPtr index = NewIndex();
    UserIndexAddRecord(index.get(), 1, 0);
    UserIndexAddRecord(index.get(), 2, 1);
    UserIndexAddRecord(index.get(), 1, 2);
    UserIndexCloseRanges(index.get());  // a flush in between
    // Record 3 directly follows record 2 but cannot extend {0, 2}, because the close ended that
    // range. A flush can therefore split a run of neighbouring records into two ranges.
    UserIndexAddRecord(index.get(), 1, 3);
    UserIndexAddRecord(index.get(), 2, 500);
    EXPECT_EQ(RangesOf(index.get(), 1), (Ranges{{0, 2}, {3, 3}}));
    EXPECT_EQ(RangesOf(index.get(), 2), (Ranges{{1, 1}, {500, 500}}));
    EXPECT_EQ(UserIndexFind(index.get(), 3), nullptr);
}

TEST_F(UserIndexTest, TreeStaysBalancedAndSearchable) {
    // Ascending, descending and random ids exercise every rotation; a save
    // and load checks order and balances of the whole tree.
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i <= 3000; ++i) ids.push_back(i * 7);
    for (uint32_t i = 3000; i >= 1; --i) ids.push_back(0xFFFFFFFFu - i);
    std::mt19937 random(5);
    for (int i = 0; i < 3000; ++i) ids.push_back(uint32_t(random()));
    IndexPtr index = NewIndex();
    // The position in the list serves as the record number, so numbers rise while the ids jump
    // about. An id that occurs twice reuses its node.
    for (size_t i = 0; i < ids.size(); ++i) UserIndexAddRecord(index.get(), ids[i], uint32_t(i));
    for (uint32_t id : ids) ASSERT_NE(UserIndexFind(index.get(), id), nullptr) << id;
    EXPECT_EQ(UserIndexFind(index.get(), 8), nullptr);
    UserIndexCloseRanges(index.get());
    ASSERT_EQ(Save(index.get()), RC_SUCCESS);
    // Loading checks the links and balances of the tree, so a tree that was built wrongly would be
    // refused here even if every lookup above had succeeded.
    IndexPtr loaded = Load(false);
    ASSERT_NE(loaded, nullptr) << journal.All();
    EXPECT_EQ(loaded->nodesUsed, index->nodesUsed);
    for (uint32_t id : ids) ASSERT_NE(UserIndexFind(loaded.get(), id), nullptr) << id;
}

TEST_F(UserIndexTest, UsersAreFoundAlikeWithAndWithoutTheLookupTable) {
    // The table grows past 512 users; refused from the start, or when it
    // must grow (after 300 records some 240 users are in), the tree walk
    // alone must find every user's node just the same.
    const std::string withTable = SaveBusyIndex();
    for (uint32_t refuseFrom : {0u, 300u}) {
        // Without this the helper would load the previous file and add its 20000 records a second
        // time.
        fs::remove(UixPath());
        EXPECT_TRUE(SaveBusyIndex(refuseFrom) == withTable) << refuseFrom;
        g_refused = nullptr;
    }
    // A loaded index makes its table from the loaded tree.
    IndexPtr loaded = Load(false);
    ASSERT_NE(loaded, nullptr) << journal.All();
    // UserIndexInsert() adds a node for a user it does not find. An unchanged count after the
    // loop, together with equal pointers, shows that each insert reached the node already in the
    // tree.
    const uint32_t users = loaded->nodesUsed;
    for (uint32_t user = 1; user <= 700; ++user)
        ASSERT_EQ(UserIndexInsert(loaded.get(), user), UserIndexFind(loaded.get(), user)) << user;
    EXPECT_EQ(loaded->nodesUsed, users);
}

TEST_F(UserIndexTest, ArraysGrowByAnEighth) {
    IndexPtr index = NewIndex();
    // Node 0 is reserved, so 510 users occupy 511 of the 512 slots and nothing grows yet. The next
    // user fills the array, and nodes grow as soon as they are full: 512 + 512 / 8 = 576.
    for (uint32_t user = 1; user <= 510; ++user) UserIndexAddRecord(index.get(), user, user);
    EXPECT_EQ(index->nodeCapacity, 512u);
    UserIndexAddRecord(index.get(), 511, 511);  // fills node 511 of 0..511
    EXPECT_EQ(index->nodesUsed, 512u);
    EXPECT_EQ(index->nodeCapacity, 576u);

    // 511 closed ranges fill the range array; the next one grows it.
    IndexPtr ranges = NewIndex();
    // Records 1000 apart each start a range. After 512 of them 511 are closed and one is open in
    // the node, which with slot 0 makes 512 used. Unlike the nodes, a full range array waits: it
    // grows only when the next close needs a slot.
    for (uint32_t i = 0; i < 512; ++i) UserIndexAddRecord(ranges.get(), 9, i * 1000);
    EXPECT_EQ(ranges->rangesUsed, 512u);
    EXPECT_EQ(ranges->rangeCapacity, 512u);
    UserIndexAddRecord(ranges.get(), 9, 512 * 1000);
    EXPECT_EQ(ranges->rangeCapacity, 576u);

    IndexPtr tiny = NewIndex(0, 0);  // node 0 and range 0 always exist
    EXPECT_EQ(tiny->nodeCapacity, 1u);
    UserIndexAddRecord(tiny.get(), 1, 0);
    UserIndexAddRecord(tiny.get(), 1, 1000);
    EXPECT_EQ(RangesOf(tiny.get(), 1), (Ranges{{0, 0}, {1000, 1000}}));
    // An eighth of 1 rounds down to 0, so the minimum step of 10 applies instead: 1 + 10 = 11.
    EXPECT_EQ(tiny->nodeCapacity, 11u);
}

TEST_F(UserIndexTest, NullAndUninitialisedIndexes) {
    EXPECT_EQ(UserIndexInit(nullptr, 1, 1), RC_WRONG_STATE);
    UserIndexAddRecord(nullptr, 1, 1);
    UserIndexCloseRanges(nullptr);
    EXPECT_EQ(UserIndexFind(nullptr, 1), nullptr);
    EXPECT_EQ(UserIndexInsert(nullptr, 1), nullptr);
    // A null index means there is nothing to save and counts as success, even with a null file.
    EXPECT_EQ(UserIndexSave(nullptr, nullptr), RC_SUCCESS);
    EXPECT_EQ(Save(nullptr), RC_SUCCESS);
    UserIndexFree(nullptr);
    IndexPtr bare(AllocateUserIndex());
    // Eight bytes are compared for seven characters, so the terminating zero is checked too.
    EXPECT_EQ(memcmp(bare->tag, "=USERIX", 8), 0);
    EXPECT_EQ(UserIndexInsert(bare.get(), 1), nullptr);
    // The file pointer is valid here, so the refusal comes from the index, which was allocated but
    // never initialised.
    EXPECT_EQ(UserIndexSave(bare.get(), stdout), RC_FILE_FORMAT);
    EXPECT_EQ(UserIndexLoad(bare.get(), nullptr), RC_FILE_FORMAT);
    EXPECT_TRUE(journal.Has("UserIndexLoad called without a file pointer"));
}

// ---------------------------------------------------------------------------
// The file
// ---------------------------------------------------------------------------

TEST_F(UserIndexTest, NewIndexSavesAs96Bytes) {
    IndexPtr index = Load(true);
    ASSERT_NE(index, nullptr);
    ASSERT_EQ(Save(index.get()), RC_SUCCESS);
    const std::string bytes = ReadFile(UixPath());
    // The version takes 12 bytes. The tree block takes 12 for its header, 44 for node 0 and 4 for
    // its checksum; the range block takes 8, 12 and 4. That makes 12 + 60 + 24 = 96.
    ASSERT_EQ(bytes.size(), 96u);
    EXPECT_EQ(bytes.substr(0, 12), "VERSION_3.00");
    EXPECT_EQ(U32At(bytes, 12), 512u);  // node capacity
    EXPECT_EQ(U32At(bytes, 16), 1u);    // N
    EXPECT_EQ(U32At(bytes, 20), 0u);    // root
    // Node 0 is written although it holds no user, so that positions in the file match the indexes
    // used by the links.
    EXPECT_EQ(bytes.substr(24, 44), std::string(44, '\0'));
    // Each checksum covers its block's header as well as its records, so a changed capacity or
    // count is noticed too. The version lies outside both.
    EXPECT_EQ(U32At(bytes, 68), CrcOf(bytes, 12, 68));
    EXPECT_EQ(U32At(bytes, 72), 512u);  // range capacity
    EXPECT_EQ(U32At(bytes, 76), 1u);    // M
    EXPECT_EQ(bytes.substr(80, 12), std::string(12, '\0'));
    EXPECT_EQ(U32At(bytes, 92), CrcOf(bytes, 72, 92));
    EXPECT_FALSE(fs::exists(UixPath() + kRewriteSuffix));
}

TEST_F(UserIndexTest, NodeAndRangeBytes) {
    IndexPtr index = NewIndex(16, 16);
    for (uint32_t record : {10u, 20u, 150u}) UserIndexAddRecord(index.get(), 0x01020304, record);
    UserIndexCloseRanges(index.get());
    ASSERT_EQ(Save(index.get()), RC_SUCCESS);
    const std::string bytes = ReadFile(UixPath());
    // The fixed parts are 12 for the version, 12 + 4 around the nodes and 8 + 4 around the ranges,
    // 40 in all. Two nodes and three ranges, each including the reserved one, bring the file to
    // 164 bytes.
    ASSERT_EQ(bytes.size(), 40u + 44 * 2 + 12 * 3);
    EXPECT_EQ(U32At(bytes, 20), 1u);  // root
    const size_t node = 24 + 44;
    // The words start with the user and its 3 records, and the third is the first range, 1. The
    // 150 is the last record, which stays in the node after its range is closed. Byte 32 holds the
    // balance and byte 36 a link, both 0 for a lone node.
    const uint32_t expected[] = {0x01020304, 3, 1, 2, 2, 0, 0, 150, 0, 0, 0};
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(U32At(bytes, node + 4 * i), expected[i]) << i;
    const size_t ranges = 36 + 44 * 2;
    // Three words per range: first, last and next. Range 0 is empty, range 1 is 10 to 20 and links
    // to 2, and range 2 is 150 alone and ends the list.
    const uint32_t expectedRanges[] = {0, 0, 0, 10, 20, 2, 150, 150, 0};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(U32At(bytes, ranges + 4 * i), expectedRanges[i]) << i;
}

TEST_F(UserIndexTest, RoundTripsAreByteIdentical) {
    const std::string first = SaveBusyIndex();
    IndexPtr loaded = Load(false);
    ASSERT_NE(loaded, nullptr) << journal.All();
    ASSERT_EQ(Save(loaded.get()), RC_SUCCESS);
    EXPECT_EQ(ReadFile(UixPath()), first);

    // Growing on after a load keeps the stored capacities and the ranges.
    const uint32_t capacity = loaded->nodeCapacity;
    UserIndexAddRecord(loaded.get(), 100000, 30000);
    EXPECT_EQ(loaded->nodeCapacity, capacity);
    EXPECT_EQ(RangesOf(loaded.get(), 100000), (Ranges{{30000, 30000}}));
}

TEST_F(UserIndexTest, MissingFile) {
    EXPECT_EQ(Load(false), nullptr);  // reports read the hour whole
    IndexPtr created = Load(true);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->nodeCapacity, kUserIndexInitialNodes);
    EXPECT_EQ(created->rangeCapacity, kUserIndexInitialRanges);
    EXPECT_EQ(created->initialised, 1);
    // Even when the caller asks for a new index, running out of memory gives null and an error
    // code, not a half-made index.
    g_refused = "UserIndexInit:ranges";
    EXPECT_EQ(Load(true, RC_OUT_OF_MEMORY), nullptr);
}

TEST_F(UserIndexTest, DamagedFilesAreRefused) {
    const std::string good = SaveBusyIndex();
    const uint32_t n = U32At(good, 16);
    const size_t rangesAt = 28 + 44 * size_t(n);
    const uint32_t m = U32At(good, rangesAt + 4);
    // A change with both checksums made right again: only the structure
    // checks can tell.
    auto resealed = [&](std::string bytes) {
        // The offsets come from the counts of the undamaged file. A case that changes N or M must
        // not go through here, because its checksums would belong elsewhere.
        const uint32_t treeCrc = CrcOf(bytes, 12, 24 + 44 * size_t(n));
        memcpy(bytes.data() + 24 + 44 * size_t(n), &treeCrc, 4);
        const uint32_t rangeCrc = CrcOf(bytes, rangesAt, rangesAt + 8 + 12 * size_t(m));
        memcpy(bytes.data() + rangesAt + 8 + 12 * size_t(m), &rangeCrc, 4);
        return bytes;
    };
    auto with = [&](size_t at, uint32_t value) {
        std::string bytes = good;
        memcpy(bytes.data() + at, &value, 4);
        return bytes;
    };
    // The most an array of `count` records grows to: it grows by an eighth
    // only when full (both counts here are past the initial capacities).
    auto oneStepPast = [](uint32_t count) {
        return count + std::max(count / 8, kUserIndexMinimumGrowth);
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    // The plain cases break the lengths, counts or checksums; the resealed ones reach the checks
    // behind them. Valid indexes run from 0 to n - 1 and 0 to m - 1, so n and m are the smallest
    // values out of range. "N beyond the file" raises the capacity too, so that N passes the
    // capacity check and the read itself falls short.
    const Case kCases[] = {
        {"empty file", "", "Failed to read correct number of objects in UserIndexLoad()"},
        {"other version", "VERSION_4.00" + good.substr(12),
         "ERROR: Data mismatch found in user index file, it may be corrupt."},
        {"N above the capacity", with(16, U32At(good, 12) + 1),
         "ERROR: User index file is corrupt"},
        {"N of 0", with(16, 0), "ERROR: User index file is corrupt"},
        {"N beyond the file", with(12, 0xFFFFFFFF).substr(0, 16) + with(16, 0x7FFFFFFF).substr(16),
         "Failed to read correct number of objects in UserIndexLoad()"},
        {"node bytes changed", with(24 + 44 + 4, 12345), "ERROR: User index file is corrupt"},
        {"range bytes changed", with(rangesAt + 8 + 12, 0xABCDEF),
         "ERROR: User index file is corrupt"},
        {"M above the range capacity", with(rangesAt + 4, U32At(good, rangesAt) + 1),
         "ERROR: User index file is corrupt"},
        {"cut in the ranges", good.substr(0, good.size() - 20),
         "Failed to read correct number of objects in UserIndexLoad()"},
        {"cut before the ranges", good.substr(0, rangesAt + 2),
         "Failed to read correct number of objects in UserIndexLoad()"},
        {"link out of range", resealed(with(24 + 44 + 36, n)), "ERROR: User index file is corrupt"},
        {"root out of range", resealed(with(20, n)), "ERROR: User index file is corrupt"},
        {"balance wrong", resealed(with(24 + 44 * size_t(U32At(good, 20)) + 32, 5)),
         "ERROR: User index file is corrupt"},
        {"range list running back", resealed(with(rangesAt + 8 + 12 * 2 + 8, 1)),
         "ERROR: User index file is corrupt"},
        {"first range out of range", resealed(with(24 + 44 + 8, m)),
         "ERROR: User index file is corrupt"},
        {"node capacity beyond growth", resealed(with(12, oneStepPast(n) + 1)),
         "ERROR: User index file is corrupt"},
        {"range capacity beyond growth", resealed(with(rangesAt, oneStepPast(m) + 1)),
         "ERROR: User index file is corrupt"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        WriteFile(UixPath(), c.bytes);
        journal.Clear();
        // Asking to create does not turn a damaged file into an empty index: the load still fails
        // with RC_FILE_FORMAT.
        EXPECT_EQ(Load(true, RC_FILE_FORMAT), nullptr);
        EXPECT_TRUE(journal.Has(c.message)) << journal.All();
    }
    WriteFile(UixPath(), resealed(good));
    EXPECT_NE(Load(false), nullptr) << "resealing alone changes nothing";
    for (size_t at : {size_t(12), rangesAt}) {
        // In both blocks the count follows its capacity by four bytes, hence `at + 4`. The largest
        // capacity that growth can reach must still load: with 701 nodes that is 701 + 87 = 788,
        // and 789 is refused above.
        WriteFile(UixPath(), resealed(with(at, oneStepPast(U32At(good, at + 4)))));
        IndexPtr loaded = Load(false);
        ASSERT_NE(loaded, nullptr) << "capacity at " << at << ": " << journal.All();
        EXPECT_EQ(at == 12 ? loaded->nodeCapacity : loaded->rangeCapacity,
                  oneStepPast(U32At(good, at + 4)));
    }
}

TEST_F(UserIndexTest, LoadOutOfMemory) {
    SaveBusyIndex();
    g_refused = "UserIndexLoad:nodes";
    EXPECT_EQ(Load(false, RC_OUT_OF_MEMORY), nullptr);
    EXPECT_TRUE(journal.Has("Out of memory in UserIndexLoad() - a->pTree malloc failed"));
    g_refused = "UserIndexLoad:ranges";
    EXPECT_EQ(Load(false, RC_OUT_OF_MEMORY), nullptr);
    EXPECT_TRUE(journal.Has(
        "Error: Failed to malloc enough room for the indexes data block in UserIndexLoad()"));
}

TEST_F(UserIndexTest, FailedWritesAreReported) {
    IndexPtr index = NewIndex();
    // Room for the version and the tree block of an empty index, not for its
    // ranges.
    char memory[12 + 12 + 44 + 4 + 10];
    FILE* file = fmemopen(memory, sizeof memory, "wb");
    ASSERT_NE(file, nullptr);
    // Without buffering each write reaches the small memory file at once. Otherwise the shortage
    // could stay hidden until fclose(), after UserIndexSave() had returned.
    setvbuf(file, nullptr, _IONBF, 0);
    EXPECT_EQ(UserIndexSave(index.get(), file), RC_FILE_FORMAT);
    fclose(file);
    EXPECT_EQ(journal.Messages(), (std::vector<std::string>{
                                      "Error: Saving the INDEXES data block",
                                      "Problem saving in UserIndexSave(): Error 6"}));
}

// ---------------------------------------------------------------------------
// What the hour's file becomes when the index cannot be trusted or saved
// ---------------------------------------------------------------------------

TEST_F(UserIndexTest, IndexMissingRecordsIsNeverSaved) {
    // Each way memory can run out while records go in leaves a record out;
    // the saved file from before must go, so reports read the whole hour.
    struct Case {
        const char* name;
        const char* refused;
        void (*fill)(UserIndex*);
    };
    const Case kCases[] = {
        {"a new user", "GrowNodes",
         [](UserIndex* index) {
             // User 1 already has a node, so users 2 to 7 fill the eight slots, and the loop to 20
             // cannot finish without growing.
             for (uint32_t user = 1; user <= 20; ++user) UserIndexAddRecord(index, user, user);
         }},
        {"a new range", "GrowRanges",
         [](UserIndex* index) {
             // Slot 0 and the range closed earlier leave six free slots, while twenty records 1000
             // apart close nineteen ranges.
             for (uint32_t i = 0; i < 20; ++i) UserIndexAddRecord(index, 1, i * 1000);
         }},
        {"closing the open ranges", "GrowRanges",
         [](UserIndex* index) {
             // Adding the users needs no range slot, because each open range stays in its node.
             // Closing then needs eight slots where six are free, so it is the close that runs
             // out.
             for (uint32_t user = 1; user <= 8; ++user) UserIndexAddRecord(index, user, user);
             UserIndexCloseRanges(index);
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        g_refused = nullptr;
        IndexPtr index = NewIndex(8, 8);
        UserIndexAddRecord(index.get(), 1, 0);
        UserIndexCloseRanges(index.get());
        ASSERT_EQ(Save(index.get()), RC_SUCCESS);  // an earlier flush
        ASSERT_TRUE(fs::exists(UixPath()));
        journal.Clear();

        g_refused = c.refused;
        c.fill(index.get());
        EXPECT_TRUE(index->incomplete);
        UserIndexCloseRanges(index.get());
        // Leaving the hour without an index counts as success; the missing file is what tells a
        // report to read all records.
        EXPECT_EQ(Save(index.get()), RC_SUCCESS);
        EXPECT_FALSE(fs::exists(UixPath()));
        EXPECT_TRUE(journal.Has("User index incomplete (out of memory)")) << journal.All();
        EXPECT_TRUE(journal.Has("User index '" + UixPath() + "' removed (incomplete)"));
        EXPECT_EQ(Load(false), nullptr);
        // Later saves of the hour keep it without an index.
        g_refused = nullptr;
        // Memory is available again, but the index still lacks the earlier record. The incomplete
        // mark therefore has to outlast the shortage, or this save would write a file that hides
        // records.
        UserIndexAddRecord(index.get(), 999, 99999);
        EXPECT_EQ(Save(index.get()), RC_SUCCESS);
        EXPECT_FALSE(fs::exists(UixPath()));
    }
}

TEST_F(UserIndexTest, IndexThatCannotBeWrittenRemovesTheStaleFile) {
    IndexPtr index = Load(true);
    UserIndexAddRecord(index.get(), 1, 0);
    UserIndexCloseRanges(index.get());
    ASSERT_EQ(Save(index.get()), RC_SUCCESS);
    UserIndexAddRecord(index.get(), 2, 1);  // the file lags behind now

    // Something in the way of the temporary file.
    fs::create_directory(UixPath() + kRewriteSuffix);
    // The failed write also removes the old file, which does not know user 2. Left in place, it
    // would load without complaint and make a report miss that user's record.
    EXPECT_EQ(Save(index.get()), RC_OPEN_FAILED);
    EXPECT_FALSE(fs::exists(UixPath()));
    EXPECT_TRUE(journal.Has("Failed to fopen '" + UixPath() + ".tmp' for write mode"))
        << journal.All();
    EXPECT_EQ(Load(false), nullptr);

    // Once the way is clear the next save writes it again.
    fs::remove(UixPath() + kRewriteSuffix);
    EXPECT_EQ(Save(index.get()), RC_SUCCESS);
    IndexPtr loaded = Load(false);
    ASSERT_NE(loaded, nullptr);
    // This range was still open at the save, as no close came after record 1 was added. It is
    // found after loading all the same.
    EXPECT_EQ(RangesOf(loaded.get(), 2), (Ranges{{1, 1}}));
}

TEST_F(UserIndexTest, PartsKeepTheirOwnIndexes) {
    // The main and video parts of one hour have files of their own.
    IndexPtr main = Load(true);
    UserIndexAddRecord(main.get(), 1, 0);
    IndexPtr video = Load(true, RC_SUCCESS, true);
    UserIndexAddRecord(video.get(), 2, 0);
    ASSERT_EQ(Save(main.get()), RC_SUCCESS);
    ASSERT_EQ(Save(video.get(), true), RC_SUCCESS);
    IndexPtr loaded = Load(false, RC_SUCCESS, true);
    ASSERT_NE(loaded, nullptr);
    // Each part was given a different user, so finding user 1 here would mean that the video part
    // had read or overwritten the main part's file.
    EXPECT_EQ(UserIndexFind(loaded.get(), 1), nullptr);
    EXPECT_NE(UserIndexFind(loaded.get(), 2), nullptr);
}

}  // namespace
