// Reading the update server's answer.
#include "services/mg_update_reply.h"

#include <strings.h>

#include <cctype>

namespace {

bool IsDigits(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!isdigit(c)) return false;
    return true;
}

// Numbers of any length: without leading zeros, the longer is the larger.
int CompareNumbers(const std::string& a, const std::string& b) {
    // A text of zeros alone, such as "000", becomes empty here and so equals "0". Nothing is
    // converted to an integer, so no length can overflow.
    const size_t za = a.find_first_not_of('0');
    const size_t zb = b.find_first_not_of('0');
    const std::string x = za == std::string::npos ? "" : a.substr(za);
    const std::string y = zb == std::string::npos ? "" : b.substr(zb);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

std::vector<std::string> SplitDots(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = text.find('.', start);
        // At the last part dot is npos, and substr cuts the oversized count to what remains.
        // "9.1." thus gives "9", "1" and an empty part, and an empty text gives one empty part.
        parts.push_back(text.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

bool LooksLikeUpdateReply(const std::string& reply) {
    return reply.find(kUpdateVersionKey) != std::string::npos &&
           reply.find(kUpdateUrlKey) != std::string::npos &&
           reply.find(kUpdateProductWord) != std::string::npos;
}

std::vector<std::string> TokenizeUpdateReply(const std::string& reply) {
    std::vector<std::string> tokens;
    size_t start = 0;
    // The bound is inclusive because start equal to the size is still valid for substr: an answer
    // ending in "\n" takes one more pass over an empty line and adds nothing. The last line sets
    // start to size + 1, which ends the loop.
    while (start <= reply.size()) {
        size_t end = reply.find('\n', start);
        if (end == std::string::npos) end = reply.size();
        std::string line = reply.substr(start, end - start);
        line = line.substr(0, line.find('\r'));
        std::string token;
        for (char c : line) {
            if (c == '=' || c == ' ' || c == '\t') {
                if (!token.empty()) tokens.push_back(token);
                token.clear();
            } else {
                token += c;
            }
        }
        if (!token.empty()) tokens.push_back(token);
        start = end + 1;
    }
    return tokens;
}

int CompareVersions(const std::string& a, const std::string& b) {
    const std::vector<std::string> x = SplitDots(a);
    const std::vector<std::string> y = SplitDots(b);
    for (size_t i = 0; i < x.size() || i < y.size(); ++i) {
        const std::string p = i < x.size() ? x[i] : "0";
        const std::string q = i < y.size() ? y[i] : "0";
        // For "9.10" against "9.9" the second round compares 10 with 9 and a is newer; "9.1"
        // against "9.1.0" pads the third part and stays equal. An empty part is not numeric, so it
        // compares as text.
        int order = IsDigits(p) && IsDigits(q) ? CompareNumbers(p, q) : p.compare(q);
        if (order != 0) return order < 0 ? -1 : 1;
    }
    return 0;
}

bool IsVersionText(const std::string& text) {
    if (text.empty() || text.size() > 64 || !isdigit(static_cast<unsigned char>(text[0])))
        return false;
    for (unsigned char c : text)
        if (!isalnum(c) && c != '.' && c != '-') return false;
    return true;
}

bool IsWebUrl(const std::string& text) {
    size_t hostStart = 0;
    if (strncasecmp(text.c_str(), "https://", 8) == 0) {
        hostStart = 8;
    } else if (strncasecmp(text.c_str(), "http://", 7) == 0) {
        hostStart = 7;
    } else {
        return false;
    }
    if (hostStart >= text.size() || text[hostStart] == '/') return false;
    // The bytes are taken unsigned, so those from 0x80 up pass; as negative chars they would count
    // as control bytes.
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') return false;
    return true;
}
