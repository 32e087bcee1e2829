#include "logdb/mg_punycode_url.h"

#include <idn-free.h>
#include <punycode.h>
#include <stringprep.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/mg_journal.h"

namespace {

// The name the load failure reports.
constexpr const char* kLibIDNName = "libidn";
// The largest Unicode code point; the surrogate range is no code point of
// text either. Decoded labels outside them would make invalid UTF-8.
constexpr uint32_t kMaxCodePoint = 0x10FFFF;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;

std::atomic<bool> g_loaded{false};
std::atomic<bool> g_missing{false};

// Appends texts to a caller's buffer, never past its end: once a text does
// not fit, nothing more is appended and the result counts as overflowed.
class BoundedText {
public:
    BoundedText(char* out, size_t size) : m_out(out), m_size(size) { m_out[0] = '\0'; }
    void Append(std::string_view text) {
        if (m_overflow || m_length + text.size() + 1 > m_size) {
            m_overflow = true;
            return;
        }
        memcpy(m_out + m_length, text.data(), text.size());
        m_length += text.size();
        m_out[m_length] = '\0';
    }
    bool Empty() const { return m_length == 0; }
    bool Overflowed() const { return m_overflow; }

private:
    char* m_out;
    size_t m_size;
    size_t m_length = 0;
    bool m_overflow = false;
};

// Calls `each` with every non-empty label of the host, in order.
template <typename Fn>
void ForEachLabel(std::string_view host, Fn each) {
    while (!host.empty()) {
        size_t dot = host.find('.');
        std::string_view label = host.substr(0, dot);
        if (!label.empty()) each(label);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
}

bool IsTextCodePoint(uint32_t c) {
    return c != 0 && c <= kMaxCodePoint && (c < kSurrogateFirst || c > kSurrogateLast);
}

// Appends the UTF-8 form of an "xn--" label; false (nothing appended) when
// its Punycode does not decode to text.
bool AppendDecodedLabel(BoundedText& out, std::string_view label) {
    std::string_view code = label.substr(strlen(kPunycodeAcePrefix));
    punycode_uint points[kPunycodeMaxCodePoints];
    size_t count = kPunycodeMaxCodePoints;
    if (punycode_decode(code.size(), code.data(), &count, points, nullptr) != PUNYCODE_SUCCESS)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (!IsTextCodePoint(points[i])) return false;
    size_t written = 0;
    char* text = stringprep_ucs4_to_utf8(points, static_cast<ssize_t>(count), nullptr, &written);
    bool decoded = text && written > 0;
    if (decoded) out.Append(std::string_view(text, written));
    idn_free(text);
    return decoded;
}

// Appends the Punycode form of a label that is not plain ASCII; false
// (nothing appended) for an ASCII label and for one that cannot be encoded.
bool AppendEncodedLabel(BoundedText& out, std::string_view label) {
    size_t count = 0;
    uint32_t* points =
        stringprep_utf8_to_ucs4(label.data(), static_cast<ssize_t>(label.size()), &count);
    if (!points) return false;
    char code[kPunycodeEncodedLabelSize] = {};
    size_t length = sizeof code;
    int rc = punycode_encode(count, points, nullptr, &length, code);
    idn_free(points);
    if (rc != PUNYCODE_SUCCESS || length == 0) return false;
    std::string_view encoded(code, length);
    // Plain ASCII comes back as the label and a closing "-".
    if (encoded.back() == '-' && encoded.starts_with(label)) return false;
    out.Append(kPunycodeAcePrefix);
    out.Append(encoded);
    return true;
}

// The host's length when it fits a work buffer, else npos.
size_t BoundedHostLength(const char* host) {
    if (!host) return 0;
    size_t length = strnlen(host, kPunycodeHostBufferSize);
    return length < kPunycodeHostBufferSize ? length : std::string_view::npos;
}

}  // namespace

void SetLibIDNMissingForTest(bool missing) {
    g_missing = missing;
    if (missing) g_loaded = false;
}

bool LoadLibIDNLibrary() {
    if (g_loaded) return true;
    if (g_missing || stringprep_check_version(nullptr) == nullptr) {
        JOURNAL(JL_ALW, JS_WARN, JC_UTILI, "Failed to locate LIBIDN library '%s'", kLibIDNName);
        return false;
    }
    g_loaded = true;
    return true;
}

bool DecodePunycodeHost(const char* host, char* out, size_t outSize) {
    if (!g_loaded || !out || outSize == 0) return false;
    BoundedText text(out, outSize);
    size_t length = BoundedHostLength(host);
    if (length == std::string_view::npos) return false;
    bool decoded = false;
    ForEachLabel(std::string_view(host, length), [&](std::string_view label) {
        if (!text.Empty()) text.Append(".");
        if (label.starts_with(kPunycodeAcePrefix) && AppendDecodedLabel(text, label))
            decoded = true;
        else
            text.Append(label);
    });
    if (text.Overflowed()) {
        out[0] = '\0';
        return false;
    }
    return decoded;
}

bool EncodePunycodeHost(const char* host, char* out, size_t outSize) {
    if (!out || outSize == 0) return false;
    BoundedText text(out, outSize);
    size_t length = BoundedHostLength(host);
    if (!g_loaded || length == std::string_view::npos) return false;
    bool encoded = false;
    ForEachLabel(std::string_view(host, length), [&](std::string_view label) {
        if (!text.Empty()) text.Append(".");
        if (AppendEncodedLabel(text, label))
            encoded = true;
        else
            text.Append(label);
    });
    if (text.Overflowed()) {
        out[0] = '\0';
        return false;
    }
    return encoded;
}
