// IPv4 address and network texts, and port numbers.
#include "core/mg_utility.h"

#include <cstdio>
#include <cstring>

namespace {

// The usual form, four runs of one to three digits joined by dots, read
// without sscanf (every log line's client address passes here); false for
// any other text, which sscanf then reads with its own rules.
bool ReadPlainDottedQuad(const char* text, uint32_t* address) {
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *text++ != '.') return false;
        uint32_t number = 0;
        int digits = 0;
        for (; digits < 3 && *text >= '0' && *text <= '9'; ++digits)
            number = number * 10 + uint32_t(*text++ - '0');
        if (digits == 0 || (*text >= '0' && *text <= '9')) return false;
        value = (value << 8) | number;  // sscanf's result too: 300 spills into the byte above
    }
    *address = value;
    return true;
}

// Reads four dotted "%u" numbers into one host-order value; false when the
// text does not hold four.
bool ReadDottedQuad(const char* text, uint32_t* address) {
    if (ReadPlainDottedQuad(text, address)) return true;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (sscanf(text, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
    *address = (((((uint32_t(a) << 8) | b) << 8) | c) << 8) | d;
    return true;
}

}  // namespace

int ParseIPv4Address(const char* text, uint32_t* address) {
    if (text == nullptr || !ReadDottedQuad(text, address)) {
        *address = 0;
        return 1;
    }
    return 0;
}

int ParseIPv4Network(const char* text, uint32_t* address, uint32_t* mask) {
    if (text == nullptr) {
        *address = 0;
        *mask = 0;
        return 1;
    }
    if (!ReadDottedQuad(text, address)) {
        *address = 0;
        return 1;
    }
    const char* slash = strchr(text, '/');
    if (slash == nullptr) {
        *mask = 0xFFFFFFFFu;
        return 0;
    }
    unsigned bits = 0;
    if (sscanf(slash, "/%u", &bits) != 1 || bits > 32) {
        *mask = 0xFFFFFFFFu;
        return 1;
    }
    // A shift by 32 is undefined, so /0 is spelled out.
    *mask = bits == 0 ? 0u : 0xFFFFFFFFu << (32 - bits);
    *address &= *mask;
    return 0;
}

char* FormatIPv4Address(uint32_t address, char* buffer) {
    snprintf(buffer, kIPv4TextSize, "%u.%u.%u.%u", (address >> 24) & 0xFFu,
             (address >> 16) & 0xFFu, (address >> 8) & 0xFFu, address & 0xFFu);
    return buffer;
}

bool ParsePortNumber(const char* text, unsigned* port) {
    *port = 0;
    if (!text || !*text) return false;
    unsigned value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        value = value * 10 + unsigned(*p - '0');
        if (value > kMaxPortNumber) return false;
    }
    *port = value;
    return true;
}
