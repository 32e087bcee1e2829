// JSON reader and writer: a lenient reader that turns JSON-like text into a
// tree of values, a writer that dumps such a tree into a file, and the
// removal of backslash escapes.
//
// The reader accepts the JSON documents the browser application stores, and
// also unquoted keys, missing commas and bare words. Numbers are integers
// only; the only escape rule is that the character after a backslash is
// taken literally.
//
// No shared state: separate threads may parse and write separate trees at
// the same time. A tree must not be deleted while another thread reads it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Result codes of the reader and writer (0 is success).
constexpr int kJsonOk = 0;
// The text ended before the structural character the reader looked for.
constexpr int kJsonErrEnd = -101;
// A token or string longer than 4095 characters, or more than 255 characters
// before the opening brace of ParseJSONObject.
constexpr int kJsonErrTooLong = -102;
// A structural character that is not allowed at that place; also an opening
// bracket or brace beyond kJsonMaxDepth open levels.
constexpr int kJsonErrUnexpected = -103;
// A value or stream cannot be allocated.
constexpr int kJsonErrNoMemory = -104;
// The writer cannot open its file or a write comes up short.
constexpr int kJsonErrWrite = -105;

// Longest bare word, key or string the reader takes.
constexpr int kJsonMaxToken = 4095;
// Most characters ParseJSONObject skips before the opening brace.
constexpr int kJsonMaxLeading = 255;
// Most arrays and objects open at once. The reader recurses per level, so
// the bound keeps hostile input from exhausting the stack; it is far above
// what the browser application stores.
constexpr int kJsonMaxDepth = 128;

enum JSONType : int32_t {
    JSON_STRING = 1,
    JSON_INTEGER = 2,
    JSON_BOOLEAN = 3,
    JSON_NULL = 4,
    JSON_ARRAY = 5,
    JSON_OBJECT = 6,
};

// A text source for the parser: NUL-terminated text (not owned) and a read
// position starting at 0. A null text reads as the empty text.
class InputStream {
public:
    explicit InputStream(const char* text) : m_pszText(text) {}
    virtual ~InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;

    // The next character, or NUL at the end of the text (also at a position
    // that no longer fits the 32-bit counter).
    char Peek() const;
    // Moves past the current character; no effect at the end.
    void Advance();

protected:
    const char* m_pszText;
    int32_t m_nPosition = 0;
};

// Reads a whole file into a buffer it owns. A file that cannot be opened,
// is not a regular file of less than 2 GiB, or reads short gives no text,
// which parses as the empty text.
class FileInputStream : public InputStream {
public:
    explicit FileInputStream(const char* path);
    ~FileInputStream() override;
    bool HasText() const { return m_pszText != nullptr; }

private:
    char* m_pszBuffer = nullptr;
};

// Base of every value. Values never change after parsing.
class JSONValue {
public:
    virtual ~JSONValue() = default;
    JSONValue(const JSONValue&) = delete;
    JSONValue& operator=(const JSONValue&) = delete;

    JSONType GetType() const { return m_nType; }
    // The integer of a type-2 value (0 otherwise).
    int32_t GetInt() const { return m_nScalar; }
    // The boolean of a type-3 value (false otherwise).
    bool GetBool() const { return (m_nScalar & 0xff) != 0; }
    // The text of a type-1 value, empty for all others.
    const std::string& GetText() const { return m_strText; }

protected:
    explicit JSONValue(JSONType type) : m_nType(type) {}

    JSONType m_nType;
    int32_t m_nScalar = 0;  // integer; for a boolean 1 or 0
    std::string m_strText;
};

// A string, integer, boolean or null value.
class JSONValueImpl : public JSONValue {
public:
    static JSONValueImpl* MakeString(std::string text);
    static JSONValueImpl* MakeInt(int32_t value);
    static JSONValueImpl* MakeBool(bool value);
    static JSONValueImpl* MakeNull();

private:
    explicit JSONValueImpl(JSONType type) : JSONValue(type) {}
};

class JSONArray : public JSONValue {
public:
    // Deletes every item, first to last.
    ~JSONArray() override = default;
    virtual size_t size() const = 0;
    // The item at `index`; throws std::out_of_range when index is not below
    // size(). The array keeps ownership.
    virtual const JSONValue* at(size_t index) const = 0;

protected:
    JSONArray() : JSONValue(JSON_ARRAY) {}
};

class JSONArrayImpl : public JSONArray {
public:
    JSONArrayImpl() = default;
    ~JSONArrayImpl() override;
    size_t size() const override { return m_vItems.size(); }
    const JSONValue* at(size_t index) const override { return m_vItems.at(index); }
    // Takes ownership of `item` (also when push_back throws).
    void Add(JSONValue* item);

private:
    std::vector<JSONValue*> m_vItems;
};

class JSONObject : public JSONValue {
public:
    // Members in byte-wise key order; the object owns the values.
    using Members = std::map<std::string, JSONValue*>;
    using const_iterator = Members::const_iterator;

    ~JSONObject() override = default;
    virtual size_t size() const = 0;
    // The value of member `key`, or null when there is none. The object keeps
    // ownership.
    virtual const JSONValue* get(const char* key) const = 0;
    virtual const_iterator begin() const = 0;
    virtual const_iterator end() const = 0;
    // Writes the object at indent level 0 into `path` (replacing the file).
    // Returns 0, or -105 when the file cannot be opened or written.
    virtual int writeToFile(const char* path) const = 0;

protected:
    JSONObject() : JSONValue(JSON_OBJECT) {}
};

class JSONObjectImpl : public JSONObject {
public:
    JSONObjectImpl() = default;
    ~JSONObjectImpl() override;
    size_t size() const override { return m_mMembers.size(); }
    const JSONValue* get(const char* key) const override;
    const_iterator begin() const override { return m_mMembers.begin(); }
    const_iterator end() const override { return m_mMembers.end(); }
    int writeToFile(const char* path) const override;
    // Takes ownership of `value`. The first member of a key stays: returns
    // false and deletes `value` when `key` is present already.
    bool Add(const std::string& key, JSONValue* value);

private:
    Members m_mMembers;
};

// The parser interface; a parser lives for one call.
class JSONParser {
public:
    virtual ~JSONParser() = default;
};

// Deletes a tree (or any value) the caller owns through its virtual
// destructor and clears the pointer; a null pointer does nothing.
template <class T>
void SafeDelete(T*& value) {
    delete value;
    value = nullptr;
}

// Parses ParseJSONObject's and ParseJSONValue's text or file. `text` is the
// text itself, or with `fromFile` the path of a file to read.
// On success *out holds the new root, which the caller owns and deletes;
// on failure *out is null and the result is one of the codes above. Text
// after the object or value is ignored.
int ParseJSONObject(JSONObject** out, const char* text, bool fromFile);
int ParseJSONValue(JSONValue** out, const char* text, bool fromFile);

// Write `object` / `array` into the open `file` at `indent` (3 spaces a
// level). Strings and keys are written unescaped. Returns 0, or -105 at the
// first short write (the file then holds a part).
int WriteJsonObject(const JSONObject* object, FILE* file, int indent);
int WriteJsonArray(const JSONArray* array, FILE* file, int indent);

// `text` with every backslash dropped and the character after it copied
// unchanged; a trailing backslash is dropped. Null gives the empty string.
std::string StripBackslashEscapes(const char* text);
