/*
 * Exercises a lenient JSON reader, the tree it builds, and the writer that puts an object back
 * into a file. Parsing returns a code and sets the caller's pointer, to a tree the caller must
 * delete or to null on failure. Dump turns a tree into compact text, so most cases are just an
 * input, a code and an expected string. Length and nesting limits are probed on both sides of the
 * boundary, and the file tests work in a temporary directory.
 */
#include "core/mg_json.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// A compact rendering of a tree: strings quoted, containers in brackets.
std::string Dump(const JSONValue* value) {
    // The type tag decides which cast below is valid. Containers call Dump again for their
    // children. Strings are not escaped, so a value holding a"b comes out as "a"b".
    switch (value->GetType()) {
        case JSON_STRING: return "\"" + value->GetText() + "\"";
        case JSON_INTEGER: return std::to_string(value->GetInt());
        case JSON_BOOLEAN: return value->GetBool() ? "true" : "false";
        case JSON_NULL: return "null";
        case JSON_ARRAY: {
            auto* array = static_cast<const JSONArray*>(value);
            std::string out = "[";
            for (size_t i = 0; i < array->size(); ++i) out += (i ? "," : "") + Dump(array->at(i));
            return out + "]";
        }
        case JSON_OBJECT: {
            auto* object = static_cast<const JSONObject*>(value);
            std::string out = "{";
            // Members come out in key order, not input order: {b:1,a:2,ab:3} gives a, ab, b.
            // Expected texts have to be written that way.
            for (auto it = object->begin(); it != object->end(); ++it)
                out += (it == object->begin() ? "" : ",") + it->first + ":" + Dump(it->second);
            return out + "}";
        }
    }
    return "?";
}

struct Case {
    const char* input;
    int rc;
    const char* tree;  // Dump of the result when rc is 0
};

void CheckObject(const std::string& input, int rc, const char* tree) {
    // Some inputs run to 100000 characters and more, so the trace shows only the first 80.
    SCOPED_TRACE(input.size() > 80 ? input.substr(0, 80) + "..." : input);
    // Starts as a non-null dummy address, so a parser that failed without setting the pointer
    // would be caught by the null check below.
    JSONObject* object = reinterpret_cast<JSONObject*>(1);
    EXPECT_EQ(ParseJSONObject(&object, input.c_str(), false), rc);
    if (rc == kJsonOk) {
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(Dump(object), tree);
    } else {
        EXPECT_EQ(object, nullptr);
    }
    // After a failed parse this is null, and deleting null does nothing.
    delete object;
}

// Same procedure as CheckObject, but the top value may be of any kind.
void CheckValue(const std::string& input, int rc, const char* tree) {
    SCOPED_TRACE(input.size() > 80 ? input.substr(0, 80) + "..." : input);
    JSONValue* value = reinterpret_cast<JSONValue*>(1);
    EXPECT_EQ(ParseJSONValue(&value, input.c_str(), false), rc);
    if (rc == kJsonOk) {
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(Dump(value), tree);
    } else {
        EXPECT_EQ(value, nullptr);
    }
    delete value;
}

// Plain text before the opening brace is skipped, and reading stops at the matching close, so
// trailing text is ignored. Stray commas are dropped, and of two equal keys the first wins:
// {a:1,a:2} gives 1. Bare words lose their blanks (t rue is true), while quoted text keeps them. A
// backslash just keeps the next character, so \n becomes the letter n. An empty string survives as
// a member value but is dropped from an array.
const Case kObjectCases[] = {
    // Objects, commas, keys.
    {"{}", kJsonOk, "{}"},
    {"  {a:1,}", kJsonOk, "{a:1}"},
    {"{,,a:1}", kJsonOk, "{a:1}"},
    {"{a : 1}", kJsonOk, "{a:1}"},
    {"{\"a b\":1}", kJsonOk, "{a b:1}"},
    {"{a b:1}", kJsonOk, "{ab:1}"},
    {"{\"a\":\"x\" \"b\":\"y\"}", kJsonOk, "{a:\"x\",b:\"y\"}"},
    {"{a:1,a:2}", kJsonOk, "{a:1}"},
    {"{a:}", kJsonOk, "{a:\"\"}"},
    {"{a:\"\"}", kJsonOk, "{a:\"\"}"},
    {"{\"a\" junk :1}", kJsonOk, "{a:1}"},
    {"{b:1,a:2,ab:3}", kJsonOk, "{a:2,ab:3,b:1}"},
    {"{a:{b:{}},c:[]} trailing text", kJsonOk, "{a:{b:{}},c:[]}"},
    // Bare words.
    {"{v:1.5}", kJsonOk, "{v:1}"},
    {"{v:0.5}", kJsonOk, "{v:\"0.5\"}"},
    {"{v:00}", kJsonOk, "{v:\"00\"}"},
    {"{v:0}", kJsonOk, "{v:0}"},
    {"{v:-7}", kJsonOk, "{v:-7}"},
    {"{v:+7x}", kJsonOk, "{v:7}"},
    {"{v:99999999999}", kJsonOk, "{v:2147483647}"},
    {"{v:-99999999999}", kJsonOk, "{v:-2147483648}"},
    {"{v:t rue}", kJsonOk, "{v:true}"},
    {"{v:false}", kJsonOk, "{v:false}"},
    {"{v:null}", kJsonOk, "{v:null}"},
    {"{v:True}", kJsonOk, "{v:\"True\"}"},
    {"{v:a\\,b}", kJsonOk, "{v:\"a,b\"}"},
    // Arrays.
    {"{v:[]}", kJsonOk, "{v:[]}"},
    {"{v:[1,,2]}", kJsonOk, "{v:[1,2]}"},
    {"{v:[\"\" \"x\"]}", kJsonOk, "{v:[\"x\"]}"},
    {"{v:[\"x\" \"y\"]}", kJsonOk, "{v:[\"x\",\"y\"]}"},
    {"{v:[[1],[2]]}", kJsonOk, "{v:[[1],[2]]}"},
    {"{v:[{a:1},{b:true}]}", kJsonOk, "{v:[{a:1},{b:true}]}"},
    // Strings.
    {"{v:\"a\\\"b\"}", kJsonOk, "{v:\"a\"b\"}"},
    {"{v:\"a\\nb\"}", kJsonOk, "{v:\"anb\"}"},
    {"{v:\"[{,:}] \"}", kJsonOk, "{v:\"[{,:}] \"}"},
    // Errors.
    {"[1]", kJsonErrUnexpected, nullptr},
    {"{a[1]}", kJsonErrUnexpected, nullptr},
    {"{\"a\",1}", kJsonErrUnexpected, nullptr},
    {"{a::1}", kJsonErrUnexpected, nullptr},
    {"{a:1", kJsonErrEnd, nullptr},
    {"{a:1,", kJsonErrEnd, nullptr},
    {"{a:\"x", kJsonErrEnd, nullptr},
    {"{a:\"x\\", kJsonErrEnd, nullptr},
    {"{a:[1,2", kJsonErrEnd, nullptr},
    {"", kJsonErrEnd, nullptr},
    {"no brace at all", kJsonErrEnd, nullptr},
};

// Bare numbers are read as integers: 1.5 gives 1 and +7x gives 7, while 0.5 and 00 stay strings.
// Values beyond the int range are clamped, so 99999999999 gives 2147483647. Among the errors,
// kJsonErrUnexpected marks a misplaced character, and kJsonErrEnd marks text that ran out first.
TEST(JsonReader, ObjectCases) {
    for (const Case& c : kObjectCases) CheckObject(c.input, c.rc, c.tree);
}

// A bare word ends only at a following delimiter, which is why 5 alone runs into the end of the
// text and "5," succeeds. Quoted strings and containers carry their own end.
const Case kValueCases[] = {
    {"5", kJsonErrEnd, nullptr},
    {"5,", kJsonOk, "5"},
    {"\"x\"", kJsonOk, "\"x\""},
    {"[]", kJsonOk, "[]"},
    {"[1, \"two\", [true, null]]", kJsonOk, "[1,\"two\",[true,null]]"},
    {"{a:1}", kJsonOk, "{a:1}"},
    {":", kJsonErrUnexpected, nullptr},
    {"[1 : 2]", kJsonErrUnexpected, nullptr},
    {"", kJsonErrEnd, nullptr},
};

TEST(JsonReader, ValueCases) {
    for (const Case& c : kValueCases) CheckValue(c.input, c.rc, c.tree);
}

TEST(JsonReader, LengthLimits) {
    // 4095 characters is the longest word accepted, bare or quoted; one more gives
    // kJsonErrTooLong. Keys are refused at 4096 too.
    std::string word4095(4095, 'w'), word4096(4096, 'w');
    CheckValue("[" + word4095 + "]", kJsonOk, ("[\"" + word4095 + "\"]").c_str());
    CheckValue("[" + word4096 + "]", kJsonErrTooLong, nullptr);
    CheckValue("\"" + word4095 + "\"", kJsonOk, ("\"" + word4095 + "\"").c_str());
    CheckValue("\"" + word4096 + "\"", kJsonErrTooLong, nullptr);
    CheckObject("{" + word4096 + ":1}", kJsonErrTooLong, nullptr);
    // Blanks do not count towards a word.
    CheckValue("[" + word4095 + "   ]", kJsonOk, ("[\"" + word4095 + "\"]").c_str());

    // Text ahead of the top object has its own limit of 255 characters. Blanks do not count there
    // either, as the 1000 spaces below show.
    CheckObject(std::string(255, 'x') + "{}", kJsonOk, "{}");
    CheckObject(std::string(256, 'x') + "{}", kJsonErrTooLong, nullptr);
    CheckObject(std::string(300, 'x') + "{}", kJsonErrTooLong, nullptr);
    CheckObject(std::string(1000, ' ') + "{}", kJsonOk, "{}");
}

// Repeats the opening and closing parts around a core: two levels of "{a:" and "}" around "1" give
// {a:{a:1}}.
std::string Nested(int levels, const std::string& open, const std::string& core,
                   const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += core;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
}

// Deep input ends with an error code instead of exhausting the stack.
TEST(JsonReader, NestingIsBounded) {
    std::string deepest = Nested(kJsonMaxDepth, "[", "1", "]");
    JSONValue* value = nullptr;
    ASSERT_EQ(ParseJSONValue(&value, deepest.c_str(), false), kJsonOk);
    const JSONValue* inner = value;
    // Goes down one single-element array per step, so after kJsonMaxDepth steps it stands on the
    // integer in the middle.
    for (int i = 0; i < kJsonMaxDepth; ++i) {
        ASSERT_EQ(inner->GetType(), JSON_ARRAY);
        inner = static_cast<const JSONArray*>(inner)->at(0);
    }
    EXPECT_EQ(inner->GetInt(), 1);
    delete value;

    CheckValue(Nested(kJsonMaxDepth + 1, "[", "1", "]"), kJsonErrUnexpected, nullptr);
    // The brackets are never closed, yet the code is kJsonErrUnexpected and not kJsonErrEnd: the
    // depth check stops the reader before it gets to the end of the text.
    CheckValue(std::string(100000, '['), kJsonErrUnexpected, nullptr);
    CheckValue(Nested(100000, "[", "", "]"), kJsonErrUnexpected, nullptr);
    CheckValue(Nested(100000, "{a:", "1", "}"), kJsonErrUnexpected, nullptr);
    // Objects and arrays are bounded together, so arrays inside a member cannot escape the limit.
    CheckObject("{a:" + std::string(100000, '['), kJsonErrUnexpected, nullptr);
    // The top object of ParseJSONObject is the first level.
    CheckObject(Nested(kJsonMaxDepth, "{a:", "1", "}"), kJsonOk,
                (Nested(kJsonMaxDepth, "{a:", "1", "}")).c_str());
    CheckObject(Nested(kJsonMaxDepth + 1, "{a:", "1", "}"), kJsonErrUnexpected, nullptr);
}

TEST(JsonReader, MemberAndItemAccess) {
    JSONObject* object = nullptr;
    ASSERT_EQ(ParseJSONObject(&object, "{list:[1,2], name:\"n\", on:true}", false), kJsonOk);
    EXPECT_EQ(object->size(), 3u);
    EXPECT_EQ(object->get("missing"), nullptr);
    EXPECT_EQ(object->get(nullptr), nullptr);
    // Unsuccessful lookups must not add members, as operator[] on a std::map would.
    EXPECT_EQ(object->size(), 3u);
    EXPECT_EQ(object->get("name")->GetText(), "n");
    EXPECT_TRUE(object->get("on")->GetBool());
    auto* list = static_cast<const JSONArray*>(object->get("list"));
    ASSERT_EQ(list->GetType(), JSON_ARRAY);
    EXPECT_EQ(list->size(), 2u);
    EXPECT_EQ(list->at(1)->GetInt(), 2);
    EXPECT_THROW(list->at(2), std::out_of_range);
    // The largest possible index has to be refused like any other, not wrap round to a valid one.
    EXPECT_THROW(list->at(size_t(-1)), std::out_of_range);
    delete object;
}

class JsonFileTest : public ::testing::Test {
protected:
    // Returns the full path, so a call can stand directly in a list of paths.
    std::string Write(const char* name, const std::string& text) {
        std::string path = (m_dir / name).string();
        WriteFile(path, text);
        return path;
    }

    // Must stay declared before m_dir, which is initialised from it; members are constructed in
    // declaration order.
    TempDir m_temp{"mg_json_test."};
    fs::path m_dir = m_temp.path();
};

TEST_F(JsonFileTest, ParsesFromFileAndUnreadableFilesAreEmptyText) {
    // The line break and the blank before the bare key pane must not become part of the key.
    std::string path = Write("layout.json", "{\"column_widths\":[10,20],\r\n pane:{x:1}}");
    JSONObject* object = nullptr;
    ASSERT_EQ(ParseJSONObject(&object, path.c_str(), true), kJsonOk);
    EXPECT_EQ(Dump(object), "{column_widths:[10,20],pane:{x:1}}");
    delete object;

    JSONValue* value = nullptr;
    ASSERT_EQ(ParseJSONValue(&value, path.c_str(), true), kJsonOk);
    EXPECT_EQ(value->GetType(), JSON_OBJECT);
    delete value;

    // A missing file, a directory and an empty file all give the same code as parsing an empty
    // string, so a caller cannot tell them apart by the result.
    for (const std::string& bad : {(m_dir / "missing.json").string(), m_dir.string(),
                                   Write("empty.json", "")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ParseJSONObject(&object, bad.c_str(), true), kJsonErrEnd);
        EXPECT_EQ(object, nullptr);
    }
    EXPECT_EQ(ParseJSONObject(&object, nullptr, true), kJsonErrEnd);
    EXPECT_EQ(ParseJSONValue(&value, nullptr, false), kJsonErrEnd);
}

// Each level indents by three spaces, and the closing brace follows the last member on the same
// line. A nested object writes its own indentation even after "o: ", hence the run of four blanks
// before its brace. Its closing brace is indented likewise and followed by a newline, which puts
// the array's ] on a new line.
TEST_F(JsonFileTest, WriterLayout) {
    struct WriteCase {
        const char* input;
        const char* text;
    };
    const WriteCase kCases[] = {
        {"{}", "{\n}\n"},
        {"{b:2,a:\"s\"}", "{\n   a: \"s\",\n   b: 2}\n"},
        {"{b:[1,\"x\",true,null,[2],{c:3}],a:\"s\"}",
         "{\n   a: \"s\",\n   b: [1, \"x\", true, null, [2],    {\n      c: 3   }\n]}\n"},
        {"{o:{p:-1}}", "{\n   o:    {\n      p: -1   }\n}\n"},
        // Texts are written as they are, without escaping.
        {"{q:\"a\\\"b\"}", "{\n   q: \"a\"b\"}\n"},
    };
    // All cases write to this one path, so each write must fully replace the previous contents,
    // even when the new text is shorter.
    std::string path = (m_dir / "out.json").string();
    for (const WriteCase& c : kCases) {
        SCOPED_TRACE(c.input);
        JSONObject* object = nullptr;
        ASSERT_EQ(ParseJSONObject(&object, c.input, false), kJsonOk);
        EXPECT_EQ(object->writeToFile(path.c_str()), kJsonOk);
        EXPECT_EQ(ReadFile(path), c.text);
        delete object;
    }
}

TEST_F(JsonFileTest, WriterReportsFailures) {
    JSONObject* object = nullptr;
    ASSERT_EQ(ParseJSONObject(&object, "{a:[1,2,3],b:\"text\"}", false), kJsonOk);
    EXPECT_EQ(object->writeToFile((m_dir / "no" / "such" / "dir.json").c_str()), kJsonErrWrite);
    EXPECT_EQ(object->writeToFile(nullptr), kJsonErrWrite);
    // On Linux this device can be opened, but writing to it fails with "no space left". With a
    // buffered stream the error may appear only on flush or close, so writeToFile has to check
    // those as well. Where the device does not exist, the check is skipped.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ(object->writeToFile("/dev/full"), kJsonErrWrite);
    }

    // An unbuffered stream on a full device fails at the first write.
    if (FILE* full = fopen("/dev/full", "w")) {
        // Has to come before any output on the stream, or the buffering mode may not change.
        setvbuf(full, nullptr, _IONBF, 0);
        EXPECT_EQ(WriteJsonObject(object, full, 0), kJsonErrWrite);
        EXPECT_EQ(WriteJsonArray(static_cast<const JSONArray*>(object->get("a")), full, 0),
                  kJsonErrWrite);
        fclose(full);
    }
    delete object;
}

TEST(StripBackslashEscapes, Cases) {
    struct StripCase {
        const char* input;
        const char* output;
    };
    // A backslash is removed and the character after it is kept without being examined again, so
    // four backslashes give two. A lone backslash at the end disappears, and null gives an empty
    // string.
    const StripCase kCases[] = {
        {"a\\b", "ab"},         {"a\\\\", "a\\"},           {"ab\\", "ab"},
        {"", ""},               {nullptr, ""},              {"\\\"x\\\"", "\"x\""},
        {"plain", "plain"},     {"\\\\\\\\", "\\\\"},
    };
    for (const StripCase& c : kCases) {
        SCOPED_TRACE(c.input ? c.input : "(null)");
        EXPECT_EQ(StripBackslashEscapes(c.input), c.output);
    }
}

// The settings tree keeps layouts with escaped quotes; stripping them gives
// text the reader takes.
TEST(StripBackslashEscapes, StrippedSettingParses) {
    // In memory each quote is preceded by one backslash: {\"pane_config\":[{\"id\":3}]}.
    std::string stored = "{\\\"pane_config\\\":[{\\\"id\\\":3}]}";
    JSONObject* object = nullptr;
    // The stripped text is a temporary that lives only until this statement ends, long enough for
    // the parse; the tree is dumped after it is gone.
    ASSERT_EQ(ParseJSONObject(&object, StripBackslashEscapes(stored.c_str()).c_str(), false),
              kJsonOk);
    EXPECT_EQ(Dump(object), "{pane_config:[{id:3}]}");
    delete object;
}

}  // namespace
