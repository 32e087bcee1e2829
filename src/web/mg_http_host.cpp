/*
 * Cuts a Host header value in place into host text and port number, checking the bracketed IPv6
 * form and the plain form by separate paths that share ReadPort for the part after the host.
 */
#include "web/mg_http_host.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

bool IsHostNameCharacter(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

bool IsIpv6Character(char c) {
    return isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
}

// An optional ":digits" at `text`; the port is stored and the colon ended.
bool ReadPort(char* text, int* port) {
    if (*text == '\0') return true;
    if (*text != ':') return false;
    *text = '\0';
    const char* digits = text + 1;
    const size_t length = strlen(digits);
    // At most five digits keep atoi within int (99999 at worst), and the digits-only test shuts
    // out the signs and spaces atoi would accept; the range test below then refuses 65536 and up.
    if (length == 0 || length > 5 || strspn(digits, "0123456789") != length) return false;
    *port = atoi(digits);
    return *port <= 65535;
}

}  // namespace

bool SplitHostHeader(char* value, int* port) {
    *port = 0;
    if (value[0] == '[') {
        // "[::1]:443" becomes "[::1]" with port 443; the terminator goes after the bracket, so the
        // brackets stay.
        char* close = strchr(value, ']');
        if (!close || close == value + 1) return false;
        for (const char* p = value + 1; p < close; ++p)
            if (!IsIpv6Character(*p)) return false;
        const bool portValid = ReadPort(close + 1, port);
        close[1] = '\0';
        return portValid;
    }
    char* colon = strchr(value, ':');
    bool valid = value[0] != '\0' && value[0] != ':';
    for (const char* p = value; *p && p != colon; ++p)
        if (!IsHostNameCharacter(*p)) valid = false;
    if (colon) {
        if (!ReadPort(colon, port)) {
            *colon = '\0';
            *port = atoi(colon + 1);
            return false;
        }
    }
    return valid;
}
