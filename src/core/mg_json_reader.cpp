// The lenient JSON reader: token and string scans over an InputStream, and
// the recursive reading of values, object members and array items.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/mg_json.h"

char InputStream::Peek() const {
    if (!m_pszText || m_nPosition == INT32_MAX) return '\0';
    return m_pszText[m_nPosition];
}

void InputStream::Advance() {
    if (Peek() != '\0') ++m_nPosition;
}

FileInputStream::FileInputStream(const char* path) : InputStream(nullptr) {
    if (!path) return;
    FILE* file = fopen(path, "rbe");
    if (!file) return;
    // Only a regular file has a meaningful size; a directory or a device
    // would report a bogus one.
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) && fseek(file, 0, SEEK_END) == 0) {
        long size = ftell(file);
        if (size >= 0 && size < INT32_MAX && fseek(file, 0, SEEK_SET) == 0) {
            char* buffer = static_cast<char*>(malloc(size_t(size) + 1));
            if (buffer && fread(buffer, 1, size_t(size), file) == size_t(size)) {
                buffer[size] = '\0';
                m_pszBuffer = buffer;
                m_pszText = buffer;
            } else {
                free(buffer);
            }
        }
    }
    fclose(file);
}

FileInputStream::~FileInputStream() { free(m_pszBuffer); }

namespace {

bool IsStructural(char c) {
    return c == ',' || c == '"' || c == '[' || c == ']' || c == '{' || c == '}' || c == ':';
}

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// A bare word read as a decimal integer: optional sign and digits, trailing
// characters ignored, values beyond 32 bits clamped to the limits.
int32_t BareWordInteger(const std::string& word) {
    size_t i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
    int64_t value = 0;
    for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
        if (value <= int64_t(INT32_MAX) + 1) value = value * 10 + (word[i] - '0');
    }
    if (negative) value = -value;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return int32_t(value);
}

JSONValue* BareWordValue(const std::string& word) {
    int32_t number = BareWordInteger(word);
    if (number != 0 || word == "0") return JSONValueImpl::MakeInt(number);
    if (word == "true") return JSONValueImpl::MakeBool(true);
    if (word == "false") return JSONValueImpl::MakeBool(false);
    if (word == "null") return JSONValueImpl::MakeNull();
    return JSONValueImpl::MakeString(std::move(word));
}

}  // namespace

// Owns its stream for the one call it lives for. Allocation failures leave
// as std::bad_alloc and become -104 at the entry points.
class JSONParserImpl : public JSONParser {
public:
    explicit JSONParserImpl(InputStream* stream) : m_pStream(stream) {}
    ~JSONParserImpl() override { delete m_pStream; }

    int ParseObject(JSONObject** out);
    int ParseValue(JSONValue** out);

private:
    // Consumes one character into *c; a backslash and the character after
    // it give that character with *escaped set. The end of the text gives
    // -101.
    int NextChar(char* c, bool* escaped);
    // Reads up to the next structural character, which is consumed and
    // stored in *delim. Non-blank characters go into *token (when not null);
    // the (maxLength + 1)th gives -102. The end of the text gives -101.
    int ScanToken(std::string* token, char* delim, int maxLength);
    // Reads a string after its opening quote, up to the unescaped closing
    // quote, which is consumed.
    int ScanString(std::string* text);
    // Reads one value; `depth` is the number of levels open around it. The
    // delimiter that ended it goes into *delim: the opening quote, bracket or
    // brace for strings, arrays and objects.
    int ReadValue(std::unique_ptr<JSONValue>* out, char* delim, int depth);
    int ReadObjectMembers(JSONObjectImpl* object, int depth);
    int ReadArrayItems(JSONArrayImpl* array, int depth);

    InputStream* m_pStream;
};

int JSONParserImpl::NextChar(char* c, bool* escaped) {
    *c = m_pStream->Peek();
    if (*c == '\0') return kJsonErrEnd;
    m_pStream->Advance();
    *escaped = *c == '\\';
    if (!*escaped) return kJsonOk;
    *c = m_pStream->Peek();
    if (*c == '\0') return kJsonErrEnd;
    m_pStream->Advance();
    return kJsonOk;
}

int JSONParserImpl::ScanToken(std::string* token, char* delim, int maxLength) {
    int count = 0;
    for (;;) {
        char c;
        bool escaped;
        int rc = NextChar(&c, &escaped);
        if (rc != kJsonOk) return rc;
        if (!escaped && IsStructural(c)) {
            *delim = c;
            return kJsonOk;
        }
        if (!escaped && IsBlank(c)) continue;
        if (++count > maxLength) return kJsonErrTooLong;
        if (token) token->push_back(c);
    }
}

int JSONParserImpl::ScanString(std::string* text) {
    for (;;) {
        char c;
        bool escaped;
        int rc = NextChar(&c, &escaped);
        if (rc != kJsonOk) return rc;
        if (!escaped && c == '"') return kJsonOk;
        if (text->size() >= size_t(kJsonMaxToken)) return kJsonErrTooLong;
        text->push_back(c);
    }
}

int JSONParserImpl::ReadValue(std::unique_ptr<JSONValue>* out, char* delim, int depth) {
    std::string token;
    int rc = ScanToken(&token, delim, kJsonMaxToken);
    if (rc != kJsonOk) return rc;
    switch (*delim) {
        case '"': {
            std::string text;
            rc = ScanString(&text);
            if (rc != kJsonOk) return rc;
            out->reset(JSONValueImpl::MakeString(std::move(text)));
            return kJsonOk;
        }
        case ',':
        case ']':
        case '}':
            out->reset(BareWordValue(token));
            return kJsonOk;
        case '[': {
            if (depth >= kJsonMaxDepth) return kJsonErrUnexpected;
            auto array = std::make_unique<JSONArrayImpl>();
            rc = ReadArrayItems(array.get(), depth + 1);
            if (rc != kJsonOk) return rc;
            *out = std::move(array);
            return kJsonOk;
        }
        case '{': {
            if (depth >= kJsonMaxDepth) return kJsonErrUnexpected;
            auto object = std::make_unique<JSONObjectImpl>();
            rc = ReadObjectMembers(object.get(), depth + 1);
            if (rc != kJsonOk) return rc;
            *out = std::move(object);
            return kJsonOk;
        }
        default:  // a colon where a value should start
            return kJsonErrUnexpected;
    }
}

int JSONParserImpl::ReadObjectMembers(JSONObjectImpl* object, int depth) {
    for (;;) {
        std::string key;
        char delim = 0;
        int rc = ScanToken(&key, &delim, kJsonMaxToken);
        if (rc != kJsonOk) return rc;
        if (delim == '"') {
            key.clear();
            rc = ScanString(&key);
            if (rc != kJsonOk) return rc;
            rc = ScanToken(nullptr, &delim, kJsonMaxToken);
            if (rc != kJsonOk) return rc;
            if (delim != ':') return kJsonErrUnexpected;
        } else if (delim == ',') {
            continue;  // commas are optional and may repeat
        } else if (delim == '}') {
            return kJsonOk;
        } else if (delim != ':') {
            return kJsonErrUnexpected;
        }
        std::unique_ptr<JSONValue> value;
        rc = ReadValue(&value, &delim, depth);
        if (rc != kJsonOk) return rc;
        object->Add(key, value.release());
        if (delim == '}') return kJsonOk;
    }
}

int JSONParserImpl::ReadArrayItems(JSONArrayImpl* array, int depth) {
    for (;;) {
        std::unique_ptr<JSONValue> value;
        char delim = 0;
        int rc = ReadValue(&value, &delim, depth);
        if (rc != kJsonOk) return rc;
        // Empty bare words between a closing quote, a nested container or a
        // comma and the next comma or bracket are dropped, and so is an
        // explicit empty string.
        if (value->GetType() != JSON_STRING || !value->GetText().empty()) array->Add(value.release());
        if (delim == ']') return kJsonOk;
    }
}

int JSONParserImpl::ParseObject(JSONObject** out) {
    char delim = 0;
    int rc = ScanToken(nullptr, &delim, kJsonMaxLeading);
    if (rc != kJsonOk) return rc;
    if (delim != '{') return kJsonErrUnexpected;
    auto object = std::make_unique<JSONObjectImpl>();
    rc = ReadObjectMembers(object.get(), 1);
    if (rc != kJsonOk) return rc;
    *out = object.release();
    return kJsonOk;
}

int JSONParserImpl::ParseValue(JSONValue** out) {
    std::unique_ptr<JSONValue> value;
    char delim = 0;
    int rc = ReadValue(&value, &delim, 0);
    if (rc != kJsonOk) return rc;
    *out = value.release();
    return kJsonOk;
}

namespace {

InputStream* OpenStream(const char* text, bool fromFile) {
    if (fromFile) return new FileInputStream(text);
    return new InputStream(text);
}

}  // namespace

int ParseJSONObject(JSONObject** out, const char* text, bool fromFile) {
    *out = nullptr;
    try {
        JSONParserImpl parser(OpenStream(text, fromFile));
        return parser.ParseObject(out);
    } catch (const std::bad_alloc&) {
        return kJsonErrNoMemory;
    }
}

int ParseJSONValue(JSONValue** out, const char* text, bool fromFile) {
    *out = nullptr;
    try {
        JSONParserImpl parser(OpenStream(text, fromFile));
        return parser.ParseValue(out);
    } catch (const std::bad_alloc&) {
        return kJsonErrNoMemory;
    }
}
