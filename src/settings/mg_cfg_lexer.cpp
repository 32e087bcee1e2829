/*
 * Turns settings text into trimmed lines and tokens, and decides how names and values are spelled
 * so that the token reader gets them back unchanged. ConvertCstringToLineVector splits the text; a
 * line is then walked by calling ExtractLineToken with the position the previous call stored in
 * next. On the writing side, CfgQuotedTextReadsBack mirrors the reader's count of backslashes
 * before a quote, and the checks on values and quoted names rest on it, so the two must change
 * together. The functions share no state.
 */
#include "settings/mg_cfg_lexer.h"

#include <cctype>
#include <cstring>
#include <new>

#include "core/mg_journal.h"

// The range test runs first, so bytes of 0x80 and above never reach isspace, whose answer for them
// depends on the locale.
bool IsCfgBlank(unsigned char c) { return c < 0x80 && isspace(c); }

namespace {

// Trims one piece of the text and appends it when it is to be kept.
void AppendTrimmedLine(const char* begin, const char* end, std::vector<std::string>& lines,
                       bool keepAll) {
    while (begin < end && IsCfgBlank(static_cast<unsigned char>(*begin))) ++begin;
    while (end > begin && IsCfgBlank(static_cast<unsigned char>(end[-1]))) --end;
    // The test for an empty piece must come before *begin is read. With keepAll an empty piece
    // still becomes an empty string, which keeps line numbers in step.
    if (keepAll || (begin < end && *begin != '#')) lines.emplace_back(begin, end);
}

}  // namespace

bool ConvertCstringToLineVector(const char* text, size_t length, std::vector<std::string>& lines,
                                bool keepAll) {
    // Reads text[length], so the buffer must hold at least length + 1 bytes.
    if (text == nullptr || text[length] != '\0') return false;
    try {
        std::vector<std::string> result;
        const char* end = text + strlen(text);
        const char* start = text;
        while (start < end) {
            const char* lf = static_cast<const char*>(memchr(start, '\n', size_t(end - start)));
            if (lf == nullptr) {
                AppendTrimmedLine(start, end, result, keepAll);
                break;
            }
            AppendTrimmedLine(start, lf, result, keepAll);
            // For "a\n" start now equals end and the loop stops, so no empty line follows "a".
            start = lf + 1;
        }
        // Appends after whatever the caller's vector already holds; it is not cleared first.
        for (std::string& line : result) lines.push_back(std::move(line));
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory");
        return false;
    }
    return true;
}

bool ExtractLineToken(const std::string& line, size_t start, bool quotesAllowed,
                      std::string& token, size_t& next, bool& quoted, bool& endOfLine) {
    token.clear();
    next = kCfgNoPosition;
    quoted = false;
    endOfLine = false;
    const size_t length = line.size();
    size_t p = start;
    while (p < length && IsCfgBlank(static_cast<unsigned char>(line[p]))) ++p;
    // A start of kCfgNoPosition is the largest size_t, so it lands here without any character
    // being read.
    if (p >= length || line[p] == '#') {
        endOfLine = true;
        return false;
    }
    if (quotesAllowed && line[p] == '"') {
        quoted = true;
        const size_t first = p + 1;
        size_t close = kCfgNoPosition;
        size_t backslashes = 0;
        for (size_t i = first; i < length; ++i) {
            // In "a\"b" the inner quote follows one backslash and is skipped; in "a\\" the last
            // quote follows two and closes the token.
            if (line[i] == '"' && backslashes % 2 == 0) {
                close = i;
                break;
            }
            backslashes = line[i] == '\\' ? backslashes + 1 : 0;
        }
        if (close == kCfgNoPosition) return false;
        if (close + 1 < length && !IsCfgBlank(static_cast<unsigned char>(line[close + 1])))
            return false;
        token.assign(line, first, close - first);
        next = close + 1 < length ? close + 1 : kCfgNoPosition;
        return true;
    }
    // Only a blank or "#" ends a bare token, so a=b is one token, while a#b gives a and leaves
    // next on the "#", where the following call reports the end of the line.
    size_t e = p;
    while (e < length && !IsCfgBlank(static_cast<unsigned char>(line[e])) && line[e] != '#') ++e;
    token.assign(line, p, e - p);
    next = e < length ? e : kCfgNoPosition;
    return true;
}

bool CfgQuotedTextReadsBack(std::string_view text) {
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\n' || c == '\0') return false;
        if (c == '"' && backslashes % 2 == 0) return false;
        backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    return backslashes % 2 == 0;
}

bool CfgValueNeedsEscape(std::string_view value) { return !CfgQuotedTextReadsBack(value); }

std::string EscapeCfgValue(std::string_view value) {
    std::string out;
    out.reserve(value.size() + value.size() / 8 + 2);
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c; break;
        }
    }
    return out;
}

bool UnescapeCfgValue(std::string_view escaped, std::string& out) {
    out.clear();
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= escaped.size()) return false;
        switch (escaped[i]) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            default: return false;
        }
    }
    return true;
}

bool CfgNameNeedsQuotes(std::string_view name) {
    for (char c : name)
        if (IsCfgBlank(static_cast<unsigned char>(c)) || c == '#') return true;
    return name.size() >= 2 && name.find("\\\"") != std::string_view::npos;
}

bool IsWritableNodeName(std::string_view name) {
    if (name.empty()) return false;
    // Names are not escaped, so one that needs quotes must survive them as it is: a b"c is
    // refused, a\"b is accepted.
    if (CfgNameNeedsQuotes(name)) return CfgQuotedTextReadsBack(name);
    // Bare: the token runs to the next blank or "#", of which there is none;
    // only a leading double quote would make it read as a quoted token.
    return name.front() != '"' && name.find('\0') == std::string_view::npos;
}

bool IsWritableNodeName(const char* name) {
    return name != nullptr && IsWritableNodeName(std::string_view(name));
}
