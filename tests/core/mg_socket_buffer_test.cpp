/*
 * Drives a growing text buffer through a recording allocator, so that the tests see both the
 * resulting text and the exact sizes requested. SetUp installs the recorder and clears its log and
 * failure switches; the SB calls then leave their trail in g_allocs, which a table row compares
 * with the requests it expects. The switches turn requests into null results, to show that a
 * failure keeps the old text and journals one entry. The recorder is global, so a test resets it
 * before the step it measures.
 */
#include "core/mg_socket_buffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "core/mg_journal.h"
#include "support/journal_capture.h"

namespace {

// Allocation recorder: every size the SB calls ask for, and a switch that
// makes the next requests fail.
std::vector<std::string> g_allocs;
// A switch stays on until it is cleared, so it fails repeated requests, not just the next one. The
// wrappers record the size before they look at the switch, so a refused request is logged too.
bool g_failMalloc = false;
bool g_failRealloc = false;

void* RecordingMalloc(size_t size) {
    g_allocs.push_back("malloc " + std::to_string(size));
    return g_failMalloc ? nullptr : malloc(size);
}

void* RecordingRealloc(void* p, size_t size) {
    g_allocs.push_back("realloc " + std::to_string(size));
    return g_failRealloc ? nullptr : realloc(p, size);
}

class SocketBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_allocs.clear();
        g_failMalloc = g_failRealloc = false;
        SBSetAllocatorForTest(RecordingMalloc, RecordingRealloc);
    }
    void TearDown() override {
        SBFree(&m_sb);
        SBSetAllocatorForTest(nullptr, nullptr);
    }

    // The record holds exactly `text`, NUL-terminated, within its capacity.
    void ExpectText(const std::string& text) {
        ASSERT_NE(m_sb.m_pData, nullptr);
        EXPECT_EQ(m_sb.m_nLength, int(text.size()));
        // Strictly less, because the NUL needs a byte as well: a capacity of 2048 holds at most
        // 2047 characters.
        EXPECT_LT(m_sb.m_nLength, m_sb.m_nCapacity);
        EXPECT_EQ(std::string(m_sb.m_pData), text);
    }

    SocketBuffer m_sb;
    JournalCapture m_journal;
};

// Growth and capacities: start from a buffer of `initCapacity` (0: no data)
// holding `prefill` bytes, then append or print `textLength` characters.
struct GrowthCase {
    const char* name;
    int initCapacity;
    int prefill;
    bool print;
    int textLength;
    int expectCapacity;
    std::vector<std::string> expectAllocs;  // after the set-up
};

// An append without data asks for the text length plus 10240. With data it grows once length +
// text + 1 exceeds the capacity: 100 + 1947 + 1 = 2048 fits, while 1948 gives 2049 and asks for
// 2048 + 1948 + 10240 = 14236. A print starts at 2048, wants at least 1024 bytes free and grows in
// steps of 10240: 1000 + 11300 characters pass 12288, so the size becomes 22528.
const GrowthCase kGrowthCases[] = {
    {"append empty text to a buffer without data", 0, 0, false, 0, 10240, {"malloc 10240"}},
    {"append to a buffer without data", 0, 0, false, 5, 10245, {"malloc 10245"}},
    {"append 3000 into 2048 holding 100", 2048, 100, false, 3000, 2048 + 3000 + 10240,
     {"realloc 15288"}},
    {"append that just fits", 2048, 100, false, 1947, 2048, {}},
    {"append one byte too many", 2048, 100, false, 1948, 2048 + 1948 + 10240, {"realloc 14236"}},
    {"print 5000 into an empty buffer", 0, 0, true, 5000, 12288,
     {"malloc 2048", "realloc 12288"}},
    {"print one character with 1023 free", 2048, 1025, true, 1, 12288, {"realloc 12288"}},
    {"print one character with 1024 free", 2048, 1024, true, 1, 2048, {}},
    {"print 1024 characters with 1024 free", 2048, 1024, true, 1024, 12288, {"realloc 12288"}},
    // The text needs three steps; the block grows to that size at once.
    {"print 25000 into an empty buffer", 0, 0, true, 25000, 32768,
     {"malloc 2048", "realloc 32768"}},
    {"print 10239 into 2048 holding 1000", 2048, 1000, true, 10239, 12288, {"realloc 12288"}},
    {"print 11300 into 2048 holding 1000", 2048, 1000, true, 11300, 22528, {"realloc 22528"}},
};

TEST_F(SocketBufferTest, GrowthFollowsTheStepTable) {
    for (const auto& c : kGrowthCases) {
        SCOPED_TRACE(c.name);
        SBFree(&m_sb);
        std::string prefix(size_t(c.prefill), 'p');
        // Rows with capacity 0 must have a prefill of 0, since the prefix is appended in this
        // branch but expected in the final text in either case.
        if (c.initCapacity) {
            ASSERT_EQ(SBInit(&m_sb, c.initCapacity), 0);
            ASSERT_EQ(SBAppend(&m_sb, prefix.c_str()), 0);
            ASSERT_EQ(m_sb.m_nCapacity, c.initCapacity);
        }
        g_allocs.clear();
        std::string text(size_t(c.textLength), 'x');
        int rc = c.print ? SBPrint(&m_sb, "%s", text.c_str()) : SBAppend(&m_sb, text.c_str());
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(m_sb.m_nCapacity, c.expectCapacity);
        EXPECT_EQ(g_allocs, c.expectAllocs);
        ExpectText(prefix + text);
    }
    EXPECT_TRUE(m_journal.Empty());
}

TEST_F(SocketBufferTest, InitRoundsUpAndResetsCounts) {
    struct Case {
        int size;
        int expect;
    };
    for (const Case& c : {Case{100, 2048}, Case{-5, 2048}, Case{2048, 2048}, Case{5000, 5000}}) {
        SCOPED_TRACE(c.size);
        // A non-zero position shows that SBInit resets it, not that it was 0 already. Sizes below
        // 2048, negative ones included, are raised to 2048, while 5000 is taken as it is.
        m_sb.m_nPosition = 7;
        ASSERT_EQ(SBInit(&m_sb, c.size), 0);
        EXPECT_EQ(m_sb.m_nCapacity, c.expect);
        EXPECT_EQ(m_sb.m_nPosition, 0);
        ExpectText("");
    }
}

TEST_F(SocketBufferTest, FreeResetsAndTheRecordWorksAgain) {
    ASSERT_EQ(SBPrint(&m_sb, "%d-%s", 42, "abc"), 0);
    m_sb.m_nPosition = 3;
    SBFree(&m_sb);
    EXPECT_EQ(m_sb.m_pData, nullptr);
    EXPECT_EQ(m_sb.m_nLength, 0);
    EXPECT_EQ(m_sb.m_nPosition, 0);
    EXPECT_EQ(m_sb.m_nCapacity, 0);
    SBFree(&m_sb);  // harmless twice

    ASSERT_EQ(SBAppend(&m_sb, "one "), 0);
    ASSERT_EQ(SBPrint(&m_sb, "%s %d", "two", 3), 0);
    ExpectText("one two 3");
}

TEST_F(SocketBufferTest, GrowingKeepsTheConsumerPosition) {
    ASSERT_EQ(SBInit(&m_sb, 2048), 0);
    ASSERT_EQ(SBAppend(&m_sb, "abc"), 0);
    m_sb.m_nPosition = 2;
    // 3 + 5000 characters do not fit into 2048, so this append must reallocate; the position is a
    // number, not a pointer, and stays valid when the block moves.
    ASSERT_EQ(SBAppend(&m_sb, std::string(5000, 'y').c_str()), 0);
    EXPECT_EQ(m_sb.m_nPosition, 2);
}

// Each formatting attempt reads the arguments again, so a print that needs
// several attempts must still see every argument intact.
TEST_F(SocketBufferTest, RetriedPrintFormatsEveryArgument) {
    std::string a(3000, 'a'), b(9000, 'b');
    // The result has 12024 characters: the first 2048 bytes are too few and one step to 12288 is
    // enough, so the arguments are formatted more than once. A va_list already used up by
    // vsnprintf cannot be read again, and the mix of strings, int, 64-bit and double would show an
    // argument read from the wrong place.
    ASSERT_EQ(SBPrint(&m_sb, "%s|%d|%s|%lld|%.2f", a.c_str(), -17, b.c_str(), 1234567890123LL, 2.5),
              0);
    ExpectText(a + "|-17|" + b + "|1234567890123|2.50");

    ScopedSB scoped;
    scoped.Print("%s:%u", b.c_str(), 9u);
    EXPECT_EQ(scoped.ToString(), b + ":9");
    EXPECT_EQ(FormatString("%s/%s/%d", a.c_str(), b.c_str(), 5), a + "/" + b + "/5");
}

TEST_F(SocketBufferTest, TextWithEmbeddedNulCountsOnlyUpToTheNul) {
    // %c of 0 puts a NUL into the text; the length still counts it.
    ASSERT_EQ(SBPrint(&m_sb, "a%cb", 0), 0);
    // ExpectText cannot be used here: its std::string would stop after the "a" and compare 1
    // character with the length 3.
    EXPECT_EQ(m_sb.m_nLength, 3);
    EXPECT_EQ(m_sb.m_pData[3], '\0');
}

TEST_F(SocketBufferTest, AllocationFailuresKeepTheOldTextAndJournal) {
    struct Case {
        const char* name;
        bool withData;
        bool print;
        int textLength;
        const char* function;
        const char* message;
    };
    const Case kCases[] = {
        {"append without data", false, false, 5, "SBAppend",
         "Failed to malloc 10245 initial buffer memory."},
        {"append with data", true, false, 3000, "SBAppend",
         "Failed to realloc 15288 total buffer memory."},
        {"print without data", false, true, 5, "SBPrintV",
         "Failed to malloc 2048 initial buffer memory."},
        {"print that does not fit", true, true, 5000, "SBPrintV",
         "Failed to realloc 12288 total buffer memory."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SBFree(&m_sb);
        g_failMalloc = g_failRealloc = false;
        if (c.withData) {
            ASSERT_EQ(SBInit(&m_sb, 2048), 0);
            ASSERT_EQ(SBAppend(&m_sb, std::string(100, 'o').c_str()), 0);
        }
        m_journal.Clear();
        // Both fail, so the row does not depend on which of the two the call uses; the function
        // and size in the message tell them apart. With 100 characters held, a print of 5000 asks
        // for 2048 + 10240 = 12288.
        g_failMalloc = g_failRealloc = true;
        std::string text(size_t(c.textLength), 'x');
        int rc = c.print ? SBPrint(&m_sb, "%s", text.c_str()) : SBAppend(&m_sb, text.c_str());
        EXPECT_EQ(rc, -1);
        std::vector<CapturedEntry> journal = m_journal.Entries();
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].function, c.function);
        EXPECT_EQ(journal[0].message, c.message);
        EXPECT_EQ(journal[0].level, JL_ALW);
        EXPECT_EQ(journal[0].severity, JS_ERRO);
        EXPECT_EQ(journal[0].component, JC_WEBSE);
        if (c.withData) {
            EXPECT_EQ(m_sb.m_nCapacity, 2048);
            // The old NUL at index 100 must be in place even if a formatting attempt had already
            // written past it.
            ExpectText(std::string(100, 'o'));
        } else {
            EXPECT_EQ(m_sb.m_pData, nullptr);
            EXPECT_EQ(m_sb.m_nCapacity, 0);
        }
        // The buffer stays usable once memory is back.
        g_failMalloc = g_failRealloc = false;
        ASSERT_EQ(SBPrint(&m_sb, "%s", "!"), 0);
        ExpectText((c.withData ? std::string(100, 'o') : std::string()) + "!");
    }
}

TEST_F(SocketBufferTest, InitFailureLeavesNoData) {
    g_failMalloc = true;
    EXPECT_EQ(SBInit(&m_sb, 100), -1);
    EXPECT_EQ(m_sb.m_pData, nullptr);
    EXPECT_EQ(m_sb.m_nCapacity, 0);
    std::vector<CapturedEntry> journal = m_journal.Entries();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].function, "SBInit");
    EXPECT_EQ(journal[0].message, "SBInitbuf failed to malloc initial buffer memory.");
}

TEST_F(SocketBufferTest, FormatErrorKeepsOldTextAndJournals) {
    ASSERT_EQ(SBAppend(&m_sb, "abc"), 0);
    // In the C locale a wide character beyond ASCII cannot be converted.
    EXPECT_EQ(SBPrint(&m_sb, "%lc", wint_t(0x100)), -1);
    ExpectText("abc");
    std::vector<CapturedEntry> journal = m_journal.Entries();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].function, "SBPrintV");
    // 3 is the length kept and 10243 the capacity that the append of "abc" asked for, 3 + 10240;
    // the format itself ends the message.
    EXPECT_EQ(journal[0].message,
              "Internal Error: 'vsnprintf' failed after 3 of 10243 bytes processed (%lc)");
}

TEST_F(SocketBufferTest, ScopedBufferAndFormatStringThrowOnFailure) {
    {
        ScopedSB scoped;
        EXPECT_EQ(scoped.GetText(), nullptr);
        EXPECT_EQ(scoped.ToString(), "");
        EXPECT_EQ(scoped.Print("%s=%d", "n", 5), 0);
        EXPECT_STREQ(scoped.GetText(), "n=5");
        EXPECT_EQ(scoped.Buffer()->m_nCapacity, 2048);
        g_failRealloc = true;
        EXPECT_THROW(scoped.Print("%s", std::string(5000, 'z').c_str()), std::bad_alloc);
        EXPECT_EQ(scoped.ToString(), "n=5");
    }
    // malloc still works here, so this failure comes from the conversion; the caller gets
    // bad_alloc for it just as for a lack of memory.
    EXPECT_THROW(FormatString("%lc", wint_t(0x100)), std::bad_alloc);
    g_failMalloc = true;
    EXPECT_THROW(FormatString("%d", 1), std::bad_alloc);
}

}  // namespace
