// Node values: text access, the forgiving typed readers, formatted and
// translated values, time values, and the writers.
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "core/mg_date_time.h"
#include "core/mg_journal.h"
#include "settings/mg_cfg_node.h"

namespace {
// Null until SetTranslateLookup installs a function; GetNodeTranslatedValue then returns the value
// untranslated. Atomic, so that an exchange can run while other threads read values.
std::atomic<CfgNode::TranslateFn> g_translate{nullptr};

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first non-blank character of the value, or null when there is none.
const char* FirstNonBlank(const std::string& value) {
    const char* p = value.c_str();
    while (IsBlank(*p)) ++p;
    return *p ? p : nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal conversion from p (a digit or sign), saturating at 64 bits.
int64_t ConvertInt64(const char* p) { return int64_t(strtoll(p, nullptr, 10)); }

// Clamps instead of wrapping: "3000000000" gives 2147483647 and "-3000000000" gives -2147483648.
int32_t ConvertInt32(const char* p) {
    int64_t v = ConvertInt64(p);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return int32_t(v);
}

// Needs size >= 1, because size - 1 would wrap at 0; both callers test that first. Longer text is
// cut and still terminated: "alpha" into 4 bytes gives "alp", and the callers return true all the
// same.
void CopyBounded(char* buffer, size_t size, const std::string& text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

// ---- text access --------------------------------------------------------

bool CfgNode::GetNodeName(std::string& out) const {
    try {
        out = m_name;
        return true;
    } catch (const std::bad_alloc&) {
        // Emptied so that a caller that ignores the result does not go on with a half-set or older
        // text.
        out.clear();
        return false;
    }
}

bool CfgNode::GetNodeName(char* buffer, size_t size) const {
    if (!buffer || size == 0) return false;
    CopyBounded(buffer, size, m_name);
    return true;
}

bool CfgNode::GetNodeValue(std::string& out) const {
    try {
        out = m_value;
        return true;
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

bool CfgNode::GetNodeValue(char* buffer, size_t size) const {
    if (!buffer || size == 0) return false;
    CopyBounded(buffer, size, m_value);
    return true;
}

// Compares bytes, so case matters, and narrows the result to -1, 0 or 1. A null text compares as
// an empty one.
int CfgNode::CompareNodeValue(const char* text) const {
    int c = m_value.compare(text ? text : "");
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Turns the two characters \n, \r and \t into the control characters; a backslash before anything
// else, or at the end, is copied as it is. There is no escape for the backslash itself: \\n gives
// one backslash followed by a newline.
bool CfgNode::GetNodeFormattedValue(std::string& out) const {
    try {
        out.clear();
        for (const char* p = m_value.c_str(); *p; ++p) {
            if (*p == '\\') {
                char next = p[1];
                if (next == 'n' || next == 'r' || next == 't') {
                    out += next == 'n' ? '\n' : (next == 'r' ? '\r' : '\t');
                    ++p;
                    continue;
                }
            }
            out += *p;
        }
        return true;
    } catch (const std::bad_alloc&) {
        out.clear();
        JOURNAL(JL_ALW, JS_ERRO, JC_CONFI, "Out of memory getting node value for %s",
                JournalName());
        return false;
    }
}

// Returns the function that was installed before, so a caller can put it back; null switches
// translation off.
CfgNode::TranslateFn CfgNode::SetTranslateLookup(TranslateFn lookup) {
    return g_translate.exchange(lookup, std::memory_order_acq_rel);
}

bool CfgNode::GetNodeTranslatedValue(const char* userName, std::string& out) const {
    try {
        TranslateFn translate = g_translate.load(std::memory_order_acquire);
        // Only a value that begins with '_' is taken as a key. Without a lookup, or when the
        // lookup returns null, the value itself is returned and still counts as success.
        if (!m_value.empty() && m_value[0] == '_' && translate) {
            if (char* text = translate(m_value.c_str(), userName)) {
                try {
                    // The lookup's text is heap memory that this method must free. The copy can
                    // throw, so the text is freed on that path too before the outer handler
                    // reports the failure.
                    out = text;
                } catch (...) {
                    free(text);
                    throw;
                }
                free(text);
                return true;
            }
        }
        out = m_value;
        return true;
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

// ---- typed readers --------------------------------------------------------

bool CfgNode::GetNodeValue(bool& out) const {
    const char* p = FirstNonBlank(m_value);
    if (!p) return false;
    // The words are searched anywhere after the first non-blank character,
    // lower case first, so 'untrue' is true and 'false and true' is true.
    static const struct {
        const char* word;
        bool value;
    } kWords[] = {{"true", true},  {"false", false}, {"True", true},
                  {"False", false}, {"TRUE", true},  {"FALSE", false}};
    for (const auto& w : kWords) {
        if (strstr(p, w.word)) {
            out = w.value;
            return true;
        }
    }
    // Reached only when none of the words occurs. Just the first character counts, so "10" is true
    // and "2" is refused with out left as it was.
    if (*p == '0' || *p == '1') {
        out = *p == '1';
        return true;
    }
    return false;
}

bool CfgNode::GetNodeValue(int& out) const {
    const char* p = FirstNonBlank(m_value);
    // strtoll returns 0 for text that is not a number, so the first character decides whether
    // there is one. "12abc" gives 12, "abc" returns false and leaves out alone, and a lone "-" is
    // accepted as 0.
    if (!p || !(IsDigit(*p) || *p == '-' || *p == '+')) return false;
    out = ConvertInt32(p);
    return true;
}

bool CfgNode::GetNodeValue(unsigned& out) const {
    const char* p = FirstNonBlank(m_value);
    // A minus sign is refused, so no negative number is converted to a huge unsigned one. The
    // conversion goes through the signed reader and therefore stops at 2147483647.
    if (!p || !(IsDigit(*p) || *p == '+')) return false;
    out = unsigned(ConvertInt32(p));
    return true;
}

bool CfgNode::GetNodeValue(int64_t& out) const {
    const char* p = FirstNonBlank(m_value);
    if (!p || !(IsDigit(*p) || *p == '-' || *p == '+')) return false;
    out = ConvertInt64(p);
    return true;
}

bool CfgNode::GetNodeValue(uint64_t& out) const {
    const char* p = FirstNonBlank(m_value);
    // As in the unsigned reader, '-' is refused, and the signed 64-bit conversion caps the result
    // at 9223372036854775807.
    if (!p || !(IsDigit(*p) || *p == '+')) return false;
    out = uint64_t(ConvertInt64(p));
    return true;
}

bool CfgNode::GetNodeValue(double& out) const {
    const char* p = FirstNonBlank(m_value);
    // The test on the first character keeps out words that strtod would accept, such as "inf" and
    // "nan".
    if (!p || !(IsDigit(*p) || *p == '-' || *p == '+' || *p == '.')) return false;
    out = strtod(p, nullptr);
    return true;
}

int CfgNode::GetNodeIntValue(int def) const {
    int v = def;
    return GetNodeValue(v) ? v : def;
}

// Reads six numbers with the separators between them, then builds a UTC time. "2/29/2024 12:30:00"
// becomes tm_mon 1, tm_mday 29, tm_year 124, 12:30:00. Text after the seconds is ignored, and
// seconds is written only on success.
bool CfgNode::GetNodeValue_time_Formatted(int64_t& seconds) const {
    if (m_value.empty()) return false;
    // "%d/%d/%d %d:%d:%d": month, day, year, hour, minute, second.
    static const char kSeparators[5] = {'/', '/', ' ', ':', ':'};
    int64_t f[6];
    const char* p = m_value.c_str();
    for (int i = 0; i < 6; ++i) {
        char* end = nullptr;
        long long v = strtoll(p, &end, 10);
        if (end == p) return false;
        // The fields of struct tm are ints, so a larger number is clamped here rather than cut by
        // the casts below.
        f[i] = v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : v);
        p = end;
        if (i == 5) break;
        if (kSeparators[i] == ' ') {
            while (IsBlank(*p)) ++p;
        } else if (*p++ != kSeparators[i]) {
            return false;
        }
    }
    // A month outside 1..12 has no place in the calendar: it does not parse.
    if (f[0] < 1 || f[0] > 12) return false;
    struct tm tm {};
    tm.tm_mon = int(f[0] - 1);
    tm.tm_mday = int(f[1]);
    // Subtracting 1900 from a year near INT_MIN would leave the range of int; such a year stays at
    // INT_MIN.
    tm.tm_year = f[2] < INT_MIN + 1900 ? INT_MIN : int(f[2] - 1900);
    tm.tm_hour = int(f[3]);
    tm.tm_min = int(f[4]);
    tm.tm_sec = int(f[5]);
    seconds = UtcTmToEpochSeconds(tm);
    return true;
}

// ---- writers ----------------------------------------------------------------

bool CfgNode::SetNodeValue(const char* value, bool touch) {
    try {
        m_value = value ? value : "";
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Out of memory setting pszValue for node %s",
                JournalName());
        return false;
    }
    // Reached only after the value was stored. A node with m_noTouch set never advances its
    // version here, whatever the caller passes for touch.
    if (touch && !m_noTouch) TouchNodeVersion();
    return true;
}

bool CfgNode::SetNodeValue(int value) {
    char text[kCfgNumberBufferSize];
    snprintf(text, sizeof text, "%d", value);
    return SetNodeValue(text, true);
}

bool CfgNode::SetNodeValue(int64_t value) {
    char text[kCfgNumberBufferSize];
    snprintf(text, sizeof text, "%" PRId64, value);
    return SetNodeValue(text, true);
}

bool CfgNode::SetNodeValue_time_Formatted(int64_t seconds) {
    // Zero stands for the current time, so the epoch itself cannot be written through this method.
    if (seconds == 0) seconds = sm_clock();
    time_t t = time_t(seconds);
    struct tm tm {};
    char text[kCfgNumberBufferSize];
    if (!gmtime_r(&t, &tm) || strftime(text, sizeof text, kCfgTimeFormat, &tm) == 0) return false;
    try {
        m_value = text;
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_NOR, JS_ERRO, JC_CONFI, "Out of memory setting value for time node %s",
                JournalName());
        return false;
    }
    if (!m_noTouch) TouchNodeVersion();
    return true;
}
