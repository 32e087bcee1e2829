#include "reports/mg_replace_tokens.h"

std::string ReplaceTokens(const std::string& text,
                          const std::map<std::string, std::string>& values) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // A token needs "{", a name and "}" at the least after its "$".
        const bool token = text[i] == '$' && text.size() - i - 1 >= 3 && text[i + 1] == '{';
        if (!token) {
            out += text[i++];
            continue;
        }
        const size_t close = text.find('}', i + 2);
        if (close != std::string::npos) {
            const auto found = values.find(text.substr(i + 2, close - i - 2));
            if (found != values.end()) {
                out += found->second;
                i = close + 1;
                continue;
            }
        }
        ++i;  // the "$" is dropped; the braces and name follow as plain text
    }
    return out;
}
