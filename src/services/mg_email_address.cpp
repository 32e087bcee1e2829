/*
 * Cuts comma-separated address lists into pieces and drops the pieces that could break out of an
 * SMTP command or a header line.
 */
#include "services/mg_email_address.h"

bool IsSafeEmailAddress(const std::string& address) {
    // The length 5 is given because the NUL inside the literal would otherwise end the set after
    // CR LF.
    return address.find_first_of(std::string("\r\n\0<>", 5)) == std::string::npos;
}

std::vector<std::string> SplitEmailAddressList(const std::string& list) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        pieces.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) return pieces;
        start = comma + 1;
    }
}

std::string SafeEmailAddressList(const std::string& list) {
    std::string out;
    bool first = true;
    for (const std::string& piece : SplitEmailAddressList(list)) {
        if (!IsSafeEmailAddress(piece)) continue;
        if (!first) out += ',';
        out += piece;
        first = false;
    }
    return out;
}
