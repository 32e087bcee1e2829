// JSONBuilder: the streaming JSON writer over a SocketBuffer, and the
// HttpException it reports misuse with.
//
// The builder writes no whitespace, places commas itself and checks that
// objects, arrays, keys and values come in a legal order, so a caller that
// misuses it gets an error instead of broken JSON. There is no document
// tree: long arrays of report rows cost no memory beyond their text.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <string>

#include "core/mg_socket_buffer.h"

// Most arrays and objects a builder keeps open at once.
constexpr int kJsonBuilderMaxDepth = 30;

// The web layer's exception: an HTTP status with a detailed message and the
// place it was thrown from. Created with (file, line, function), which gives
// status 0 and an empty message, and completed with WithStatus or
// WithMessage, which return a copy for throwing.
class HttpException : public std::exception {
public:
    HttpException(const char* file, int line, const char* function)
        : m_pszFile(file), m_nLine(line), m_pszFunction(function) {}
    ~HttpException() override = default;

    // Sets the status and makes the message the status's reason text.
    HttpException WithStatus(int status);
    // Sets the status and the printf-formatted message.
    HttpException WithMessage(int status, const char* format, ...)
        __attribute__((format(printf, 3, 4)));

    int GetStatus() const { return m_nStatus; }
    const std::string& GetMessage() const { return m_strMessage; }
    const char* GetFile() const { return m_pszFile; }
    int GetLine() const { return m_nLine; }
    // "Class::Method" of the throw site, as journal entries name functions.
    const char* GetFunction() const { return m_pszFunction; }

private:
    int32_t m_nStatus = 0;
    std::string m_strMessage;
    const char* m_pszFile;
    int32_t m_nLine;
    const char* m_pszFunction;
};

// Reason text of an HTTP status: "OK", "Bad Request", "Unauthorized", "Not
// Found", "Internal Server Error", "Service Not Available", else "Unknown
// Error".
const char* HttpStatusReason(int status);

// `text` ready for the inside of a JSON string: backslash and double quote
// preceded by a backslash, LF, CR and TAB as \n, \r, \t, other control
// characters (and DEL) as \u00XX, each ill-formed UTF-8 sequence replaced
// by U+FFFD (core/mg_utf8.h); every other byte is copied. Null gives "".
std::string JsonEscapeString(const char* text);

// Writes JSON into a caller's SocketBuffer (appending; the buffer is not
// cleared). `*out` must stay live while the builder is used; the builder
// does not own it.
//
// Every operation returns the builder so calls chain. Misuse throws
// HttpException with status 500 and one of the messages "Misplaced key.",
// "Value out of sequence.", "Misplaced array.", "Misplaced object.",
// "Nesting too deep.", "Misplaced endArray.", "Misplaced endObject.",
// "Nesting error."; a buffer that cannot grow throws std::bad_alloc. After a
// throw the output holds partial JSON, which the caller discards.
class JSONBuilder {
public:
    // States of m_nState, and level kinds of m_aLevels.
    enum : int32_t {
        kStart = 0,
        kFinished = 1,
        kValueExpected = 2,
        kInArray = 3,
        kInObject = 4,
    };

    explicit JSONBuilder(SocketBuffer* out) : m_pOut(out) {}
    JSONBuilder(const JSONBuilder&) = delete;
    JSONBuilder& operator=(const JSONBuilder&) = delete;

    // Open "{" or "[" where a value may stand: at the very start, after a
    // key, or inside an array.
    JSONBuilder& object();
    JSONBuilder& array();
    // Inside an object: "," when a member precedes, then the name as a JSON
    // string (JsonEscapeString) and ":".
    JSONBuilder& key(const char* name);
    // One value after a key or inside an array: quoted after
    // JsonEscapeString when `quote` is set, unchanged otherwise.
    JSONBuilder& append(const char* text, bool quote);
    JSONBuilder& appendInt(int32_t value);
    JSONBuilder& appendUnsigned(uint32_t value);
    JSONBuilder& appendUInt64(uint64_t value);
    // "%.*f" with `precision`, unquoted.
    JSONBuilder& appendDouble(double value, int precision);
    // The formatted text as a JSON string (JsonEscapeString).
    JSONBuilder& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // `text` between double quotes as it is: only for text that is already
    // escaped for the inside of a JSON string (the report writers' cells),
    // so that nothing is escaped twice.
    JSONBuilder& appendPreEscaped(const char* text);
    JSONBuilder& endArray();
    JSONBuilder& endObject();

    // True once the outermost array or object is closed.
    bool IsFinished() const { return m_nState == kFinished; }
    SocketBuffer* Output() const { return m_pOut; }

private:
    // Checks the state for a value and writes its leading comma.
    void BeginValue();
    // Records a written value.
    void EndValue();
    void Close(int32_t kind);
    void push(int32_t kind);
    void pop(int32_t kind);
    void Write(const char* text);
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));

    bool m_bComma = false;
    int32_t m_nState = kStart;
    int32_t m_aLevels[kJsonBuilderMaxDepth] = {};
    int32_t m_nDepth = 0;
    SocketBuffer* m_pOut;
};

// Prints raw text into the builder's output without changing its state;
// throws std::bad_alloc when the output cannot grow.
void ResponsePrintf(JSONBuilder& builder, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
