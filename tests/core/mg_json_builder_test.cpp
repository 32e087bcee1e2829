/*
 * Exercises the streaming JSON builder, the exception it throws on misuse, and the string escaper.
 * The fixture owns one SocketBuffer; a test lays a fresh JSONBuilder over it, chains calls, and
 * compares the text that ends up in the buffer. Table-driven tests free the buffer before each
 * row, so output from one row cannot reach the next. Whether a document is complete is asked of
 * the builder, since the buffer may hold other text around it.
 */
#include "core/mg_json_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "core/mg_journal.h"

namespace {

class JsonBuilderTest : public ::testing::Test {
protected:
    // Releases whatever the test left, including half a document after a throw. Tests also call
    // SBFree and go on using the same buffer, so it has to leave an empty, reusable one.
    void TearDown() override { SBFree(&m_sb); }
    // The data pointer is null until something has been written, and that reads as empty text.
    // Otherwise the copy runs to the first NUL, so it relies on the buffer being terminated.
    std::string Text() const { return m_sb.m_pData ? std::string(m_sb.m_pData) : std::string(); }

    SocketBuffer m_sb;
};

TEST_F(JsonBuilderTest, WritesCommasAndFinishes) {
    // No call here asks for a comma. The builder puts one before "b" and before "y", but none
    // after a key or an opening bracket.
    JSONBuilder json(&m_sb);
    json.object()
        .key("a").appendInt(1)
        .key("b").array().append("x", true).append("y", true).endArray()
        .endObject();
    EXPECT_EQ(Text(), "{\"a\":1,\"b\":[\"x\",\"y\"]}");
    EXPECT_TRUE(json.IsFinished());
}

TEST_F(JsonBuilderTest, ValueKinds) {
    struct Case {
        const char* name;
        std::function<void(JSONBuilder&)> write;
        const char* text;
    };
    const Case kCases[] = {
        {"nested empty arrays",
         [](JSONBuilder& j) { j.array().array().endArray().array().endArray().endArray(); },
         "[[],[]]"},
        {"numbers",
         [](JSONBuilder& j) {
             // 4000000000 does not fit a signed 32-bit int, and 18446744073709551615 is the
             // largest 64-bit unsigned value. The second argument of appendDouble sets the
             // decimals: 2.5 with 0 gives 2, as when an exact half is rounded to even, and 1/3
             // with 2 gives 0.33.
             j.array().appendInt(-5).appendUnsigned(4000000000u)
                 .appendUInt64(18446744073709551615ull).appendDouble(2.5, 0)
                 .appendDouble(1.0 / 3, 2).endArray();
         },
         "[-5,4000000000,18446744073709551615,2,0.33]"},
        {"quoting escapes quote, backslash and control characters",
         [](JSONBuilder& j) { j.array().append("a\"b\\c\nd\x01", true).append("raw\"", false).endArray(); },
         "[\"a\\\"b\\\\c\\nd\\u0001\",raw\"]"},
        {"appendf escapes what it writes",
         [](JSONBuilder& j) { j.object().key("t").appendf("%s:%d", "say \"hi\"\n", 7).endObject(); },
         "{\"t\":\"say \\\"hi\\\"\\n:7\"}"},
        {"pre-escaped text is quoted as it is",
         [](JSONBuilder& j) { j.array().appendPreEscaped("a\\\"b\\n").endArray(); },
         "[\"a\\\"b\\n\"]"},
        {"containers as members and elements",
         [](JSONBuilder& j) {
             // After a key, a whole container counts as the one value, so closing it makes the
             // next key legal again. Passing false to append writes the text bare, which is how
             // "null" becomes a JSON null rather than a string.
             j.object().key("o").object().key("k").append("v", true).endObject()
                 .key("l").array().object().endObject().object().key("z").appendInt(0)
                 .endObject().endArray()
                 .key("n").append("null", false).endObject();
         },
         "{\"o\":{\"k\":\"v\"},\"l\":[{},{\"z\":0}],\"n\":null}"},
        {"keys are escaped",
         [](JSONBuilder& j) { j.object().key("a\"b\n").appendInt(1).endObject(); },
         "{\"a\\\"b\\n\":1}"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SBFree(&m_sb);
        JSONBuilder json(&m_sb);
        c.write(json);
        EXPECT_EQ(Text(), c.text);
        EXPECT_TRUE(json.IsFinished());
    }
}

TEST_F(JsonBuilderTest, AppendsToWhatTheBufferHolds) {
    ASSERT_EQ(SBAppend(&m_sb, "prefix="), 0);
    JSONBuilder json(&m_sb);
    json.array().appendInt(1);
    ResponsePrintf(json, "/*%d*/", 2);
    json.appendInt(3).endArray();
    EXPECT_EQ(Text(), "prefix=[1/*2*/,3]");
}

TEST_F(JsonBuilderTest, MisuseThrows500WithTheOperationsName) {
    struct Case {
        const char* name;
        std::function<void(JSONBuilder&)> misuse;
        const char* message;
        // This can differ from the operation named in the message: endObject and endArray both
        // report JSONBuilder::end, and appendInt and appendf both report JSONBuilder::append.
        const char* function;
    };
    // The last call of a chain is the one meant to throw; the calls before it only bring the
    // builder into the state under test.
    const Case kCases[] = {
        {"key at the start", [](JSONBuilder& j) { j.key("a"); }, "Misplaced key.",
         "JSONBuilder::key"},
        {"two keys in a row", [](JSONBuilder& j) { j.object().key("a").key("b"); },
         "Misplaced key.", "JSONBuilder::key"},
        {"key in an array", [](JSONBuilder& j) { j.array().key("a"); }, "Misplaced key.",
         "JSONBuilder::key"},
        {"endObject right after a key", [](JSONBuilder& j) { j.object().key("a").endObject(); },
         "Misplaced endObject.", "JSONBuilder::end"},
        {"endObject in an array", [](JSONBuilder& j) { j.array().endObject(); },
         "Misplaced endObject.", "JSONBuilder::end"},
        {"endArray in an object", [](JSONBuilder& j) { j.object().endArray(); },
         "Misplaced endArray.", "JSONBuilder::end"},
        {"endArray at the start", [](JSONBuilder& j) { j.endArray(); }, "Misplaced endArray.",
         "JSONBuilder::end"},
        {"value at the start", [](JSONBuilder& j) { j.appendInt(1); }, "Value out of sequence.",
         "JSONBuilder::append"},
        {"value in an object without key",
         [](JSONBuilder& j) { j.object().append("x", true); }, "Value out of sequence.",
         "JSONBuilder::append"},
        {"value after finishing", [](JSONBuilder& j) { j.array().endArray().appendf("x"); },
         "Value out of sequence.", "JSONBuilder::append"},
        {"second object", [](JSONBuilder& j) { j.object().endObject().object(); },
         "Misplaced object.", "JSONBuilder::object"},
        {"object in an object without key", [](JSONBuilder& j) { j.object().object(); },
         "Misplaced object.", "JSONBuilder::object"},
        {"second array", [](JSONBuilder& j) { j.array().endArray().array(); },
         "Misplaced array.", "JSONBuilder::array"},
        {"array in an object without key", [](JSONBuilder& j) { j.object().array(); },
         "Misplaced array.", "JSONBuilder::array"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SBFree(&m_sb);
        JSONBuilder json(&m_sb);
        try {
            c.misuse(json);
            ADD_FAILURE() << "no exception";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.GetStatus(), 500);
            EXPECT_EQ(e.GetMessage(), c.message);
            EXPECT_STREQ(e.GetFunction(), c.function);
            // File and line move whenever the builder is edited, so only their presence is
            // checked.
            EXPECT_NE(e.GetFile(), nullptr);
            EXPECT_GT(e.GetLine(), 0);
        }
    }
}

TEST_F(JsonBuilderTest, ThirtyLevelsAllowedThirtyFirstRefused) {
    struct Case {
        const char* name;
        bool objects;
    };
    for (const Case& c : {Case{"arrays", false}, Case{"objects", true}}) {
        SCOPED_TRACE(c.name);
        SBFree(&m_sb);
        JSONBuilder json(&m_sb);
        // Each object level gets a key, because an object opened without one would fail as
        // "Misplaced object." before depth mattered. With it, the extra container below is well
        // placed and only the depth limit can refuse it.
        auto open = [&] { c.objects ? json.object().key("k") : json.array(); };
        for (int i = 0; i < kJsonBuilderMaxDepth; ++i) open();
        try {
            c.objects ? json.object() : json.array();
            ADD_FAILURE() << "no exception";
        } catch (const HttpException& e) {
            EXPECT_EQ(e.GetStatus(), 500);
            EXPECT_EQ(e.GetMessage(), "Nesting too deep.");
            EXPECT_STREQ(e.GetFunction(), "JSONBuilder::push");
        }
    }
    // The 30 levels close again into a complete document.
    SBFree(&m_sb);
    JSONBuilder json(&m_sb);
    for (int i = 0; i < kJsonBuilderMaxDepth; ++i) json.array();
    for (int i = 0; i < kJsonBuilderMaxDepth; ++i) json.endArray();
    // The literal 30 pins the limit: changing kJsonBuilderMaxDepth makes this comparison fail.
    EXPECT_EQ(Text(), std::string(30, '[') + std::string(30, ']'));
    EXPECT_TRUE(json.IsFinished());
}

// These two fail each request, which simulates exhausted memory once they are installed.
void* NoMalloc(size_t) { return nullptr; }
void* NoRealloc(void*, size_t) { return nullptr; }
void IgnoreJournal(const char*, int, const char*, unsigned, int, int, JournalComponent,
                   const char*, ...) {}

TEST_F(JsonBuilderTest, OutOfMemoryThrowsBadAlloc) {
    JournalCallbackFn saved = JournalCallback;
    JournalCallback = IgnoreJournal;
    SBSetAllocatorForTest(NoMalloc, NoRealloc);
    // The buffer is still empty here, so writing the first bracket has to allocate.
    JSONBuilder json(&m_sb);
    EXPECT_THROW(json.array(), std::bad_alloc);
    // EXPECT_THROW does not leave the test when it fails, so the allocator and the journal
    // callback are put back either way and later tests are unaffected.
    SBSetAllocatorForTest(nullptr, nullptr);
    JournalCallback = saved;
}

TEST(HttpException, StatusAndMessage) {
    struct Case {
        int status;
        const char* reason;
    };
    const Case kCases[] = {{400, "Bad Request"},       {401, "Unauthorized"},
                           {404, "Not Found"},         {500, "Internal Server Error"},
                           {503, "Service Not Available"}, {418, "Unknown Error"},
                           {200, "OK"}};
    for (const Case& c : kCases) {
        // WithStatus fills in the reason for the code; 418 stands for a code without a reason of
        // its own.
        HttpException e = HttpException("f.cpp", 3, "A::B").WithStatus(c.status);
        EXPECT_EQ(e.GetStatus(), c.status);
        EXPECT_EQ(e.GetMessage(), c.reason);
    }
    HttpException fresh("f.cpp", 3, "A::B");
    EXPECT_EQ(fresh.GetStatus(), 0);
    EXPECT_EQ(fresh.GetMessage(), "");
    // The message is formatted printf-style, and the result keeps the file and line given to the
    // original exception.
    HttpException e = fresh.WithMessage(200, "No %s Given", "SR");
    EXPECT_EQ(e.GetStatus(), 200);
    EXPECT_EQ(e.GetMessage(), "No SR Given");
    EXPECT_STREQ(e.GetFile(), "f.cpp");
    EXPECT_EQ(e.GetLine(), 3);
}

// In the last check, \xE9 before a blank is one broken sequence and gives one U+FFFD. \xED\xA0\x80
// gives three, because \xA0 may not follow \xED and each byte then fails alone. The cut-off
// \xF0\x9F\x98 is a valid beginning, so it gives just one.
TEST(JsonEscapeString, Cases) {
    EXPECT_EQ(JsonEscapeString(nullptr), "");
    EXPECT_EQ(JsonEscapeString("a\"b\\c\n\r\t\x01\x1f\x7f"),
              "a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\\u007f");
    // Well-formed UTF-8 passes; each ill-formed subpart becomes U+FFFD.
    EXPECT_EQ(JsonEscapeString("\xC3\xA9 \xF0\x9F\x98\x80 caf\xE9 \xED\xA0\x80 \xF0\x9F\x98"),
              "\xC3\xA9 \xF0\x9F\x98\x80 caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
              "\xEF\xBF\xBD");
}

}  // namespace
