// The token rule of W3C lines, shared by "#Fields: " headers and data lines.
// Internal to the log reader.
#pragma once

#include <cstdint>
#include <cstring>

// Reads the token at `cursor` and moves the cursor to the next one. A token
// that starts with '"' runs to the next '"' (its value is the text between;
// scanning resumes two characters after the closing quote, past its
// separator) or, with no closing quote, to the end of the line (scanning
// resumes there, never beyond). Any other token runs to the first byte of
// code 32 or less. The value is NUL-terminated in place. Then bytes of code
// 1 to 32 are skipped. False, nothing read, at the end of the line.
//
// The line must end in two NULs (GetLogLine guarantees it), so the jump past
// a closing quote at the end of the line stays inside it.
inline bool NextW3CToken(char*& cursor, char*& value, int32_t& length) {
    char* p = cursor;
    if (*p == '\0') return false;
    if (*p == '"') {
        value = p + 1;
        char* close = strchrnul(value, '"');
        length = int32_t(close - value);
        if (*close == '"') {
            *close = '\0';
            p = close + 2;
        } else {
            p = close;
        }
    } else {
        value = p;
        while (static_cast<unsigned char>(*p) > 32) ++p;
        length = int32_t(p - value);
        if (*p != '\0') *p++ = '\0';
    }
    // Bytes 1..32; a NUL (-1 here) and bytes of 128 and above stop it.
    while (static_cast<unsigned char>(*p - 1) < 32) ++p;
    cursor = p;
    return true;
}
