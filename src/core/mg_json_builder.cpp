/*
 * Turns a sequence of calls into JSON text appended straight to a SocketBuffer, and fills in the
 * exception that reports a call made out of order. A state, a stack of open levels and a comma
 * flag decide what may come next. A scalar passes through BeginValue, a write and EndValue; a
 * container goes through push when it opens and through Close and pop when it ends. Text is
 * escaped before it is written, except where the caller asks for it unchanged. Closing the
 * outermost level finishes the document, and later builder calls that add JSON throw.
 */
#include "core/mg_json_builder.h"

#include <cinttypes>
#include <cstdio>
#include <new>

#include "core/mg_utf8.h"

// A macro, so that __LINE__ is the line of the failed check. The message is used as a printf
// format, so a percent sign in it must be doubled.
#define JSON_BUILDER_THROW(function, message) \
    throw HttpException(__FILE__, __LINE__, function).WithMessage(500, message)

HttpException HttpException::WithStatus(int status) {
    m_nStatus = status;
    m_strMessage = HttpStatusReason(status);
    return *this;
}

HttpException HttpException::WithMessage(int status, const char* format, ...) {
    m_nStatus = status;
    va_list args;
    va_start(args, format);
    try {
        m_strMessage = FormatStringV(format, args);
    } catch (...) {
        // va_end has to run on the throwing path too, before the exception leaves the function.
        va_end(args);
        throw;
    }
    va_end(args);
    return *this;
}

const char* HttpStatusReason(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Not Available";
        default: return "Unknown Error";
    }
}

namespace {

// A raw control character ends a JSON string for a strict reader: each
// gets its short escape or \u00XX.
void AppendEscapedAscii(std::string* out, unsigned char c) {
    switch (c) {
        case '\\': *out += "\\\\"; return;
        case '"': *out += "\\\""; return;
        case '\n': *out += "\\n"; return;
        case '\r': *out += "\\r"; return;
        case '\t': *out += "\\t"; return;
        default: break;
    }
    if (c < 0x20 || c == 0x7f) {
        char escape[8];
        snprintf(escape, sizeof escape, "\\u%04x", c);
        *out += escape;
        return;
    }
    out->push_back(char(c));
}

}  // namespace

std::string JsonEscapeString(const char* text) {
    std::string out;
    if (!text) return out;
    // The body moves the pointer: one byte for ASCII, otherwise to wherever AppendUtf8Character
    // returns.
    for (const char* p = text; *p;) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            AppendEscapedAscii(&out, c);
            ++p;
            continue;
        }
        // Values may be a log's bytes: what is not UTF-8 would make the
        // whole document unreadable to a strict parser.
        p = AppendUtf8Character(&out, p);
    }
    return out;
}

// Turns a failed append into an exception, so the chained methods need no result checks.
void JSONBuilder::Write(const char* text) {
    if (SBAppend(m_pOut, text) != 0) throw std::bad_alloc();
}

void JSONBuilder::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = SBPrintV(m_pOut, format, args);
    va_end(args);
    if (rc != 0) throw std::bad_alloc();
}

// Keeps the state equal to the kind of the innermost open level; a new level is empty, so its
// first entry gets no comma.
void JSONBuilder::push(int32_t kind) {
    if (m_nDepth >= kJsonBuilderMaxDepth)
        JSON_BUILDER_THROW("JSONBuilder::push", "Nesting too deep.");
    m_aLevels[m_nDepth++] = kind;
    m_nState = kind;
    m_bComma = false;
}

void JSONBuilder::pop(int32_t kind) {
    if (m_nDepth < 1 || m_aLevels[m_nDepth - 1] != kind)
        JSON_BUILDER_THROW("JSONBuilder::pop", "Nesting error.");
    --m_nDepth;
    // The enclosing level's kind is restored, not kValueExpected, which also completes a member
    // whose value was a container. After the inner bracket of {"a":[1]} closes, the state is
    // kInObject with a comma due, so another key would start with a comma.
    m_nState = m_nDepth > 0 ? m_aLevels[m_nDepth - 1] : int32_t(kFinished);
    m_bComma = true;
}

JSONBuilder& JSONBuilder::array() {
    // Checked before anything is written, so a refused level leaves no "[".
    if (m_nDepth >= kJsonBuilderMaxDepth)
        JSON_BUILDER_THROW("JSONBuilder::push", "Nesting too deep.");
    if (m_nState == kFinished || m_nState == kInObject)
        JSON_BUILDER_THROW("JSONBuilder::array", "Misplaced array.");
    if (m_nState == kInArray && m_bComma) Write(",");
    Write("[");
    push(kInArray);
    return *this;
}

JSONBuilder& JSONBuilder::object() {
    if (m_nState == kFinished || m_nState == kInObject)
        JSON_BUILDER_THROW("JSONBuilder::object", "Misplaced object.");
    if (m_nState == kInArray && m_bComma) Write(",");
    Write("{");
    push(kInObject);
    return *this;
}

JSONBuilder& JSONBuilder::key(const char* name) {
    if (m_nState != kInObject) JSON_BUILDER_THROW("JSONBuilder::key", "Misplaced key.");
    if (m_bComma) Write(",");
    Write("\"");
    Write(JsonEscapeString(name).c_str());
    Write("\":");
    // Until a value or container follows, another key or endObject is refused.
    m_nState = kValueExpected;
    m_bComma = false;
    return *this;
}

// A scalar is refused at the very start, so the outermost value must be an array or object. No
// comma is needed after a key, because the colon was just written.
void JSONBuilder::BeginValue() {
    if (m_nState != kValueExpected && m_nState != kInArray)
        JSON_BUILDER_THROW("JSONBuilder::append", "Value out of sequence.");
    if (m_nState == kInArray && m_bComma) Write(",");
}

void JSONBuilder::EndValue() {
    // A value after a key completes the member; in an array it is an element.
    if (m_nState == kValueExpected) m_nState = kInObject;
    m_bComma = true;
}

JSONBuilder& JSONBuilder::append(const char* text, bool quote) {
    BeginValue();
    if (quote) {
        Write("\"");
        Write(JsonEscapeString(text).c_str());
        Write("\"");
    } else {
        Write(text ? text : "");
    }
    EndValue();
    return *this;
}

JSONBuilder& JSONBuilder::appendInt(int32_t value) {
    BeginValue();
    Print("%d", value);
    EndValue();
    return *this;
}

JSONBuilder& JSONBuilder::appendUnsigned(uint32_t value) {
    BeginValue();
    Print("%u", value);
    EndValue();
    return *this;
}

JSONBuilder& JSONBuilder::appendUInt64(uint64_t value) {
    BeginValue();
    Print("%" PRIu64, value);
    EndValue();
    return *this;
}

// Fixed notation without an exponent: 2.5 with precision 2 gives 2.50.
JSONBuilder& JSONBuilder::appendDouble(double value, int precision) {
    BeginValue();
    Print("%.*f", precision, value);
    EndValue();
    return *this;
}

// Formats into a string first, so that quotes and control characters brought in by the arguments
// are escaped as well.
JSONBuilder& JSONBuilder::appendf(const char* format, ...) {
    BeginValue();
    va_list args;
    va_start(args, format);
    std::string text;
    try {
        text = FormatStringV(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    Write("\"");
    Write(JsonEscapeString(text.c_str()).c_str());
    Write("\"");
    EndValue();
    return *this;
}

JSONBuilder& JSONBuilder::appendPreEscaped(const char* text) {
    BeginValue();
    Write("\"");
    Write(text ? text : "");
    Write("\"");
    EndValue();
    return *this;
}

JSONBuilder& JSONBuilder::endArray() {
    if (m_nState != kInArray) JSON_BUILDER_THROW("JSONBuilder::end", "Misplaced endArray.");
    Close(kInArray);
    return *this;
}

JSONBuilder& JSONBuilder::endObject() {
    if (m_nState != kInObject) JSON_BUILDER_THROW("JSONBuilder::end", "Misplaced endObject.");
    Close(kInObject);
    return *this;
}

// Checks the level before writing, so a mismatch leaves no stray bracket; pop then updates the
// state.
void JSONBuilder::Close(int32_t kind) {
    if (m_nDepth < 1 || m_aLevels[m_nDepth - 1] != kind)
        JSON_BUILDER_THROW("JSONBuilder::pop", "Nesting error.");
    Write(kind == kInArray ? "]" : "}");
    pop(kind);
}

// Bypasses the comma and order checks, so the caller must make sure the text fits at this point of
// the output.
void ResponsePrintf(JSONBuilder& builder, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int rc = SBPrintV(builder.Output(), format, args);
    va_end(args);
    if (rc != 0) throw std::bad_alloc();
}
