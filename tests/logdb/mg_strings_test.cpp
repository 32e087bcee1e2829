// String bag: the ".bag" bytes, offsets, buffering and refusals of the
// writer, and the reader's block cache (short reads, texts that reach the
// block's end, the main and video bags of one hour).
#include "logdb/mg_strings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Hour 8 of the day whose first hour is 480000.
constexpr int64_t kDay = 480000;
constexpr int64_t kHour = kDay + 8;

const std::string kHeader("\x04\x00\x00\x00", 4);

// A layout-2 database below a temporary directory whose day directories of
// kDay and the next day exist in both parts.
class StringBagTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile.handle = "db1";
        profile.label.Set("Strings");
        profile.type = DBT_V9_2;
        ASSERT_EQ(profile.SetDirectories(dir.path().c_str()), RC_SUCCESS);
        context = std::make_unique<ProfileContext>(&profile);
        context->CopyProfileIdentity();
        for (const std::string& part : {profile.mainPath, profile.videoPath})
            for (int64_t day : {kDay, kDay + 24}) fs::create_directories(part + std::to_string(day));
    }
    void TearDown() override { CloseStringBagReader(&reader); }

    std::string BagPath(int64_t hour = kHour, bool video = false) const {
        return (video ? profile.videoPath : profile.mainPath) + std::to_string(DayOfHour(hour)) +
               "/" + std::to_string(HourOfDay(hour)) + ".bag";
    }
    StringBag* Open(int32_t bufferSize = 64, int64_t hour = kHour, bool video = false) {
        StringBag* bag = nullptr;
        EXPECT_EQ(OpenStringBag(&bag, context.get(), hour, video, bufferSize), RC_SUCCESS);
        return bag;
    }
    uint32_t Append(StringBag* bag, const std::string& text, int* error = nullptr) {
        int ignored = 0;
        return StringToOffset(bag, text.data(), uint32_t(text.size()), error ? error : &ignored);
    }
    // Writes a whole bag (header and texts) in one go; the offsets of the
    // texts in order.
    std::vector<uint32_t> WriteBag(const std::vector<std::string>& texts, int64_t hour = kHour,
                                   bool video = false) {
        StringBag* bag = Open(1 << 16, hour, video);
        std::vector<uint32_t> offsets;
        for (const std::string& text : texts) offsets.push_back(Append(bag, text));
        EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
        return offsets;
    }
    std::string Read(uint32_t offset, int64_t hour = kHour, bool video = false) {
        uint32_t length = 99;
        const char* text = OffsetToString(context.get(), &reader, hour, offset, &length, video);
        EXPECT_EQ(length, strlen(text));
        return text;
    }

    JournalCapture journal{JL_NOR};
    TempDir dir;
    Profile profile;
    std::unique_ptr<ProfileContext> context;
    StringBagReader reader{};
};

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

TEST_F(StringBagTest, NewBagIsItsHeaderAndTextsFollowInOrder) {
    StringBag* bag = Open();
    ASSERT_NE(bag, nullptr);
    EXPECT_EQ(ReadFile(BagPath()), kHeader);  // on disk at once
    EXPECT_EQ(Append(bag, "abc"), 4u);
    EXPECT_EQ(Append(bag, "de"), 8u);  // 4 + 3 + 1
    EXPECT_EQ(ReadFile(BagPath()), kHeader) << "texts stay buffered until a flush";
    EXPECT_EQ(FlushStringBag(bag), RC_SUCCESS);
    EXPECT_EQ(ReadFile(BagPath()), kHeader + std::string("abc\0de\0", 7));
    EXPECT_EQ(Append(bag, "f"), 11u);
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
    EXPECT_EQ(ReadFile(BagPath()), kHeader + std::string("abc\0de\0f\0", 9));
    EXPECT_TRUE(journal.Empty()) << journal.All();
}

TEST_F(StringBagTest, ReopenedBagContinuesAtItsLength) {
    WriteFile(BagPath(), kHeader + std::string(96, 'x'));  // 100 bytes
    StringBag* bag = Open();
    EXPECT_EQ(bag->nextOffset, 100u);
    EXPECT_EQ(Append(bag, "next"), 100u);
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
    EXPECT_EQ(ReadFile(BagPath()).substr(100), std::string("next\0", 5));
}

TEST_F(StringBagTest, TornHeaderIsCompletedBeforeAnyTextGoesIn) {
    WriteFile(BagPath(), std::string("\x04\x00", 2));
    StringBag* bag = Open();
    EXPECT_EQ(Append(bag, "a"), 4u);
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
    EXPECT_EQ(ReadFile(BagPath()), kHeader + std::string("a\0", 2));
}

TEST_F(StringBagTest, TextsNotStored) {
    struct Case {
        const char* name;
        int32_t bufferSize;
        std::string text;
        uint32_t offset;
        int error;
        bool journalled;
    };
    const Case kCases[] = {
        {"empty text", 16, "", 0, RC_SUCCESS, false},
        {"one byte below the buffer", 16, "abcdefghijklmno", 4, RC_SUCCESS, false},
        {"as long as the buffer", 16, "abcdefghijklmnop", 0, RC_FILE_FORMAT, true},
        {"buffer of 0", 0, "a", 0, RC_FILE_FORMAT, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        fs::remove(BagPath());
        journal.Clear();
        StringBag* bag = Open(c.bufferSize);
        int error = -1;
        EXPECT_EQ(Append(bag, c.text, &error), c.offset);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(journal.Has("Corruption detected in StringToOffset() for " + BagPath()),
                  c.journalled);
        EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
    }
    int error = -1;
    EXPECT_EQ(StringToOffset(nullptr, "a", 1, &error), 0u);
    EXPECT_EQ(error, RC_SUCCESS);
}

TEST_F(StringBagTest, FullBufferIsWrittenBeforeTheTextThatWouldNotFit) {
    StringBag* bag = Open(16);
    EXPECT_EQ(Append(bag, "0123456"), 4u);   // 8 bytes buffered
    EXPECT_EQ(Append(bag, "abcdef"), 12u);   // 15 buffered
    EXPECT_EQ(ReadFile(BagPath()), kHeader);
    EXPECT_EQ(Append(bag, "XY"), 19u);       // 15 + 2 reaches 16: the buffer goes first
    EXPECT_EQ(ReadFile(BagPath()), kHeader + std::string("0123456\0abcdef\0", 15));
    EXPECT_EQ(bag->buffered, 3);
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
    EXPECT_EQ(ReadFile(BagPath()), kHeader + std::string("0123456\0abcdef\0XY\0", 18));
}

TEST_F(StringBagTest, BagWithoutFileStoresNothing) {
    StringBag* bag = Open(64, kHour + 48);  // its day directory does not exist
    ASSERT_NE(bag, nullptr);
    EXPECT_EQ(bag->file, nullptr);
    int error = -1;
    EXPECT_EQ(Append(bag, "lost", &error), 0u);
    EXPECT_EQ(error, RC_SUCCESS);
    EXPECT_EQ(FlushStringBag(bag), RC_SUCCESS);
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
    EXPECT_TRUE(journal.Has("for read/write mode")) << journal.All();
}

TEST_F(StringBagTest, BagFullAtFourGiB) {
    // A text that would end past 4 GiB - 1 fills the bag.
    StringBag* bag = Open();
    bag->nextOffset = kStringBagMaxFileSize - 5;
    EXPECT_EQ(Append(bag, "abcd"), kStringBagMaxFileSize - 5);  // ends at the last offset
    int error = -1;
    EXPECT_EQ(Append(bag, "e", &error), 0u);
    EXPECT_EQ(error, RC_SUCCESS);
    EXPECT_EQ(bag->nextOffset, 0u);
    EXPECT_EQ(Append(bag, "f"), 0u);
    bag->buffered = 0;  // the buffered text belongs to no real offset
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);

    // A file of 4 GiB when opened (sparse) is full from the start.
    fs::resize_file(BagPath(), uint64_t(kStringBagMaxFileSize) + 1);
    bag = Open();
    EXPECT_EQ(bag->nextOffset, 0u);
    EXPECT_EQ(Append(bag, "g"), 0u);
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
}

TEST_F(StringBagTest, FailedWriteKeepsEveryGivenOffsetTrue) {
    StringBag* bag = Open(16);
    const int fd = fileno(bag->file);
    const int saved = dup(fd);
    const int readOnly = open(BagPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readOnly, 0);
    EXPECT_EQ(Append(bag, "0123456789"), 4u);
    ASSERT_EQ(dup2(readOnly, fd), fd);  // writes now fail

    int error = -1;
    EXPECT_EQ(Append(bag, "abcdef", &error), 0u);
    EXPECT_EQ(error, RC_FILE_FORMAT);
    EXPECT_EQ(FlushStringBag(bag), RC_FILE_FORMAT);
    EXPECT_TRUE(journal.Has("Failure writing string data in FlushStringBag()"));

    ASSERT_EQ(dup2(saved, fd), fd);  // the disk is back
    EXPECT_EQ(Append(bag, "abcdef"), 15u);
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
    close(saved);
    close(readOnly);
    ASSERT_EQ(InitStringBagReader(&reader), RC_SUCCESS);
    EXPECT_EQ(Read(4), "0123456789");
    EXPECT_EQ(Read(15), "abcdef");
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

TEST_F(StringBagTest, ReaderGivesTextsByOffset) {
    const std::vector<uint32_t> offsets = WriteBag({"first", "second", std::string(5000, 'L'), "end"});
    ASSERT_EQ(InitStringBagReader(&reader), RC_SUCCESS);
    EXPECT_EQ(Read(offsets[1]), "second");
    EXPECT_EQ(Read(offsets[0]), "first");
    EXPECT_EQ(Read(offsets[2]), std::string(kStringBagMaxTextLength, 'L'));
    EXPECT_EQ(Read(offsets[2]), std::string(kStringBagMaxTextLength, 'L')) << "again, cached";
    EXPECT_EQ(Read(offsets[3]), "end");
    EXPECT_EQ(Read(0), "");
    EXPECT_EQ(Read(offsets[3] + 100), "") << "beyond the file";
    EXPECT_EQ(Read(offsets[0], kHour + 1), "") << "an hour without bag";
    EXPECT_EQ(Read(offsets[0]), "first");
    EXPECT_TRUE(journal.Empty()) << journal.All();
}

TEST_F(StringBagTest, ReaderSwitchesHours) {
    WriteBag({"of hour h"}, kHour);
    WriteBag({"of the next hour, in the next day"}, kHour + 16);
    ASSERT_EQ(InitStringBagReader(&reader), RC_SUCCESS);
    EXPECT_EQ(Read(4, kHour + 16), "of the next hour, in the next day");
    EXPECT_EQ(Read(4, kHour), "of hour h");
    EXPECT_EQ(reader.hour, kHour);
}

TEST_F(StringBagTest, TextsAppendedAfterAShortReadAreFound) {
    // The reader's first read stops at the end of the file; what the writer
    // adds afterwards lies inside the block's range but was never read.
    StringBag* bag = Open();
    EXPECT_EQ(Append(bag, "early"), 4u);
    ASSERT_EQ(FlushStringBag(bag), RC_SUCCESS);
    ASSERT_EQ(InitStringBagReader(&reader), RC_SUCCESS);
    memset(reader.block, 'Z', size_t(reader.blockSize));  // stale bytes beyond the read
    EXPECT_EQ(Read(4), "early");
    EXPECT_EQ(Append(bag, "late"), 10u);
    ASSERT_EQ(FlushStringBag(bag), RC_SUCCESS);
    EXPECT_EQ(Read(10), "late");
    EXPECT_EQ(CloseStringBag(bag), RC_SUCCESS);
}

TEST_F(StringBagTest, LongTextReachingTheBlockEndIsReadFromItsOwnOffset) {
    // The second text starts 4096 bytes into the block read for the first,
    // so its first 4096 characters end exactly at the block's end.
    const std::vector<uint32_t> offsets =
        WriteBag({std::string(4095, 'a'), std::string(5000, 'b')});
    ASSERT_EQ(offsets[1], 4u + 4096u);
    ASSERT_EQ(InitStringBagReader(&reader), RC_SUCCESS);
    EXPECT_EQ(Read(offsets[0]), std::string(4095, 'a'));
    EXPECT_EQ(Read(offsets[1]), std::string(kStringBagMaxTextLength, 'b'));
    EXPECT_EQ(reader.blockOffset, offsets[1]);
}

TEST_F(StringBagTest, MainAndVideoBagsOfOneHourStayApart) {
    WriteBag({"main text"}, kHour, false);
    WriteBag({"video text"}, kHour, true);
    ASSERT_EQ(InitStringBagReader(&reader), RC_SUCCESS);
    EXPECT_EQ(Read(4, kHour, false), "main text");
    EXPECT_EQ(Read(4, kHour, true), "video text");
    EXPECT_EQ(Read(4, kHour, false), "main text");
}

TEST_F(StringBagTest, UnterminatedTailGivesTheBytesThere) {
    // A text whose NUL is not on disk (a write cut short) ends at the end of
    // the file, terminated inside the block.
    WriteFile(BagPath(), kHeader + "partial");
    ASSERT_EQ(InitStringBagReader(&reader), RC_SUCCESS);
    EXPECT_EQ(Read(4), "partial");
    EXPECT_EQ(Read(6), "rtial");
}

}  // namespace
