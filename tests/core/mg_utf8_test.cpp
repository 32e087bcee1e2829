// UTF-8 sequences: well-formed characters of every length pass whole; each
// kind of ill-formed sequence is one replacement per maximal subpart.
#include "core/mg_utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// `text` walked as a JSON writer walks it, each ill-formed subpart shown
// as "<R>".
std::string Replaced(const char* text) {
    std::string out;
    // The loop advances only by the returned length, so that length must be at least 1 and must
    // not step over the terminating null. For a lone "\xC3" it has to be 1, which leaves p on the
    // terminator.
    for (const char* p = text; *p;) {
        bool valid = false;
        const size_t length = Utf8Sequence(p, &valid);
        out += valid ? std::string(p, length) : std::string("<R>");
        p += length;
    }
    return out;
}

TEST(Utf8Sequence, WellFormedPassesAndEachIllFormedSubpartIsReplacedOnce) {
    struct Case {
        const char* what;
        const char* text;
        const char* expected;
    };
    // After E0 the next byte must lie in A0..BF, so in E0 80 AF the E0 stands alone and 80 and AF
    // are strays: three replacements. F0 9F 98 is a valid beginning, so those three bytes make
    // one. The "-" in "\xBF-b" keeps the b from being read as another hex digit of the escape.
    const Case kCases[] = {
        {"ASCII", "a-z\x7F", "a-z\x7F"},
        {"two bytes", "\xC2\x80 \xC3\xA9 \xDF\xBF", "\xC2\x80 \xC3\xA9 \xDF\xBF"},
        {"three bytes", "\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD",
         "\xE0\xA0\x80 \xE2\x82\xAC \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBD"},
        {"four bytes", "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\xF0\x90\x80\x80 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"overlong two bytes", "\xC0\xAF \xC1\xBF", "<R><R> <R><R>"},
        {"overlong three bytes", "\xE0\x80\xAF \xE0\x9F\xBF", "<R><R><R> <R><R><R>"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", "<R><R><R><R>"},
        {"surrogates", "\xED\xA0\x80 \xED\xBF\xBF", "<R><R><R> <R><R><R>"},
        {"past U+10FFFF", "\xF4\x90\x80\x80 \xF5\x80 \xF8 \xFF", "<R><R><R><R> <R><R> <R> <R>"},
        {"cut short by the end", "\xC3", "<R>"},
        {"three cut short by the end", "x\xE2\x82", "x<R>"},
        {"four cut short by the end", "\xF0\x9F\x98", "<R>"},
        {"cut short by a character", "\xE2\x82x \xF0\x9F\x98\xC3\xA9 \xC3\xC3\xA9",
         "<R>x <R>\xC3\xA9 <R>\xC3\xA9"},
        {"stray continuations", "\x80 a\xBF\xBF-b", "<R> a<R><R>-b"},
        {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a<R><R><R>b<R>c<R><R>d"},
    };
    // The label is printed instead of the text, since many of the inputs are not printable.
    for (const Case& c : kCases) EXPECT_EQ(Replaced(c.text), c.expected) << c.what;
}

}  // namespace
