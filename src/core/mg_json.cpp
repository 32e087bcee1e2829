// JSON values, the tree writer and StripBackslashEscapes.
#include "core/mg_json.h"

#include <cstring>
#include <memory>

// Builds JSON values on the heap, keeps them in arrays and objects that delete their contents, and
// writes such a tree as indented text. Writing starts in writeToFile, and the object and array
// writers hand each element to WriteValue, which calls them again for nested containers. The first
// error code ends the recursion and is passed up unchanged. StripBackslashEscapes works on plain
// text, apart from the tree.
JSONValueImpl* JSONValueImpl::MakeString(std::string text) {
    auto* value = new JSONValueImpl(JSON_STRING);
    value->m_strText = std::move(text);
    return value;
}

JSONValueImpl* JSONValueImpl::MakeInt(int32_t number) {
    auto* value = new JSONValueImpl(JSON_INTEGER);
    value->m_nScalar = number;
    return value;
}

JSONValueImpl* JSONValueImpl::MakeBool(bool flag) {
    auto* value = new JSONValueImpl(JSON_BOOLEAN);
    value->m_nScalar = flag ? 1 : 0;
    return value;
}

JSONValueImpl* JSONValueImpl::MakeNull() { return new JSONValueImpl(JSON_NULL); }

JSONArrayImpl::~JSONArrayImpl() {
    for (JSONValue* item : m_vItems) delete item;
}

// Takes ownership at once: if push_back throws, `owned` deletes the item, and it lets go only when
// the vector holds the pointer.
void JSONArrayImpl::Add(JSONValue* item) {
    std::unique_ptr<JSONValue> owned(item);
    m_vItems.push_back(item);
    owned.release();
}

JSONObjectImpl::~JSONObjectImpl() {
    for (auto& member : m_mMembers) delete member.second;
}

const JSONValue* JSONObjectImpl::get(const char* key) const {
    if (!key) return nullptr;
    auto it = m_mMembers.find(key);
    return it == m_mMembers.end() ? nullptr : it->second;
}

// On a duplicate key the first value stays, the new one is deleted and the result is false, so the
// caller must not touch `value` after the call.
bool JSONObjectImpl::Add(const std::string& key, JSONValue* value) {
    std::unique_ptr<JSONValue> owned(value);
    if (!m_mMembers.emplace(key, value).second) return false;
    owned.release();
    return true;
}

int JSONObjectImpl::writeToFile(const char* path) const {
    if (!path) return kJsonErrWrite;
    FILE* file = fopen(path, "we");
    if (!file) return kJsonErrWrite;
    // The file is closed whatever the result, and an earlier write error is kept over one from
    // fclose.
    int rc = WriteJsonObject(this, file, 0);
    // Buffered writes surface a full disk only when the file is flushed.
    if (fclose(file) != 0 && rc == kJsonOk) rc = kJsonErrWrite;
    return rc;
}

namespace {

// The explicit length lets text with embedded NUL bytes through whole; a length of 0 counts as
// success.
bool Put(FILE* file, const char* text, size_t length) {
    return fwrite(text, 1, length, file) == length;
}

bool Put(FILE* file, const char* text) { return Put(file, text, strlen(text)); }

bool PutIndent(FILE* file, int level) {
    for (int i = 0; i < level * 3; ++i) {
        if (fputc(' ', file) == EOF) return false;
    }
    return true;
}

// A value inside an object or array; nested containers are written at
// `level`.
int WriteValue(const JSONValue* value, FILE* file, int level) {
    bool ok = true;
    switch (value->GetType()) {
        case JSON_STRING:
            ok = Put(file, "\"") && Put(file, value->GetText().data(), value->GetText().size()) &&
                 Put(file, "\"");
            break;
        case JSON_INTEGER:
            ok = fprintf(file, "%d", value->GetInt()) >= 0;
            break;
        case JSON_BOOLEAN:
            ok = Put(file, value->GetBool() ? "true" : "false");
            break;
        case JSON_NULL:
            ok = Put(file, "null");
            break;
        case JSON_ARRAY:
            return WriteJsonArray(static_cast<const JSONArray*>(value), file, level);
        case JSON_OBJECT:
            return WriteJsonObject(static_cast<const JSONObject*>(value), file, level);
    }
    return ok ? kJsonOk : kJsonErrWrite;
}

}  // namespace

int WriteJsonObject(const JSONObject* object, FILE* file, int indent) {
    if (!PutIndent(file, indent) || !Put(file, "{\n")) return kJsonErrWrite;
    bool first = true;
    for (const auto& [key, value] : *object) {
        // The separator goes before each member except the first, so none trails the last one.
        if (!first && !Put(file, ",\n")) return kJsonErrWrite;
        first = false;
        if (!PutIndent(file, indent + 1) || !Put(file, key.data(), key.size()) || !Put(file, ": "))
            return kJsonErrWrite;
        int rc = WriteValue(value, file, indent + 1);
        if (rc != kJsonOk) return rc;
    }
    if (!PutIndent(file, indent) || !Put(file, "}\n")) return kJsonErrWrite;
    return kJsonOk;
}

int WriteJsonArray(const JSONArray* array, FILE* file, int indent) {
    if (!Put(file, "[")) return kJsonErrWrite;
    for (size_t i = 0; i < array->size(); ++i) {
        if (i > 0 && !Put(file, ", ")) return kJsonErrWrite;
        int rc = WriteValue(array->at(i), file, indent);
        if (rc != kJsonOk) return rc;
    }
    return Put(file, "]") ? kJsonOk : kJsonErrWrite;
}

std::string StripBackslashEscapes(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        // The character after a backslash is copied as it is: a doubled backslash gives one, and
        // backslash n gives the letter n, not a newline.
        if (*p == '\\') {
            // A lone backslash at the end is dropped; stopping here keeps the loop's increment
            // from stepping past the terminator.
            if (!*++p) break;
        }
        out.push_back(*p);
    }
    return out;
}
