/*
 * Covers the string helpers: URL encoding and decoding, form fields, comma lists, paths,
 * wildcards, character classes and the masking of secret values. Nearly every test walks a table
 * of inputs and expected results, with rows for empty, null, truncated and malformed input. Where
 * a function writes to a caller's buffer, the tests also look at the returned pointer, the
 * terminator and the size limit.
 */
#include "core/mg_utility.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(UrlEncode, EncodesAndCutsBetweenWholeEscapes) {
    struct Case {
        const char* text;
        size_t size;
        const char* out;
    };
    // Encoding goes on only while 4 bytes are left, enough for one escape and the terminator. With
    // size 10, seven letters leave 3 bytes and it stops, though a plain letter would still fit.
    // With size 6, "ab" leaves 4, so "%26" goes in; "abc" leaves 3, so the "&" does not.
    const Case kCases[] = {
        {"line\nfeed", 64, "line%0Afeed"},
        {"a b&c", 64, "a+b%26c"},
        {"abcdefghij", 10, "abcdefg"},         // stops with fewer than 4 bytes left
        {"ab&cd", 6, "ab%26"},                // the escape still fits with 4 left
        {"abc&d", 6, "abc"},                  // never half an escape
        {"$-_.!*'()", 64, "$-_.!*'()"},
        {"\xc3\xa9/=?~", 64, "%C3%A9%2F%3D%3F%7E"},
        {"abc", 3, ""},
        {"", 8, ""},
        {nullptr, 8, ""},
    };
    for (const auto& c : kCases) {
        char buffer[64];
        // The fill makes a missing terminator visible, since no zero byte is there by chance.
        memset(buffer, 'X', sizeof(buffer));
        char* end = UrlEncode(c.text, buffer, c.size);
        EXPECT_STREQ(buffer, c.out) << (c.text ? c.text : "null");
        // The returned pointer is the position of the terminator, so a caller can append from
        // there.
        EXPECT_EQ(end, buffer + strlen(c.out));
        EXPECT_EQ(*end, '\0');
    }
    // With size 0 there is no room even for a terminator, so nothing may be written.
    char untouched = 'X';
    EXPECT_EQ(UrlEncode("abc", &untouched, 0), &untouched);
    EXPECT_EQ(untouched, 'X');
}

TEST(UrlDecode, DecodesEscapesAndPlus) {
    struct Case {
        const char* text;
        bool lower;
        const char* out;
    };
    // Lower-casing applies to the decoded characters, so "%41" becomes "a". A "%" without two hex
    // digits after it is copied and reading resumes at the very next character: in "%%41" the
    // first "%" stays and "%41" still becomes "A".
    const Case kCases[] = {
        {"100%", false, "100%"},
        {"%41%4a", true, "aj"},
        {"%41%4a", false, "AJ"},
        {"a+b%2Bc", false, "a b+c"},
        {"%zz%4", false, "%zz%4"},
        {"%%41", false, "%A"},
        {"MiXeD+Case", true, "mixed case"},
        {"", false, ""},
        {nullptr, false, ""},
    };
    for (const auto& c : kCases) {
        // UrlDecode is given no size, so the buffer must hold the whole result. Decoding never
        // lengthens the text, so the input's length plus one is enough.
        char buffer[32];
        UrlDecode(c.text, buffer, c.lower);
        EXPECT_STREQ(buffer, c.out) << (c.text ? c.text : "null");
    }
}

TEST(GetFormField, FindsDecodesAndBoundsValues) {
    struct Case {
        const char* data;
        const char* name;
        size_t size;
        const char* out;  // null: no field
    };
    // An empty value counts as no field and gives null, while a value cut to nothing by size 1
    // gives the buffer with an empty string. Names match without regard to case. An escape must be
    // complete inside its own field: in "a=1%&b=2" the "%" stays and "&" still ends the value.
    const Case kCases[] = {
        {"user=Bob&pass=x", "USER", 32, "Bob"},
        {"user=Bob&pass=x", "pass", 32, "x"},
        {"user=Bob&pass=x", "pass", 1, ""},          // buffer full at once
        {"user=Bob&pass=xyz", "pass", 3, "xy"},      // size - 1 bytes kept
        {"user=&pass=x", "user", 32, nullptr},       // empty value
        {"user=Bob&pass=", "pass", 32, nullptr},
        {"user=Bob", "pass", 32, nullptr},
        {"xuser=Bob", "user", 32, nullptr},          // only at the start or after "&"
        {"user", "user", 32, nullptr},               // "=" required
        {"a=1&b=x+y%26z%0d%0A", "b", 32, "x y&z\n"}, // CR dropped
        {"a=%41%4a%4A", "a", 32, "AJJ"},
        {"a=1%4", "a", 32, "1%4"},                   // short escape at the end
        {"a=1%&b=2", "a", 32, "1%"},                 // nor past the field
        {"a=%", "a", 32, "%"},
        {"", "a", 32, nullptr},
        {nullptr, "a", 32, nullptr},
    };
    for (const auto& c : kCases) {
        char buffer[32];
        memset(buffer, 'Q', sizeof(buffer));
        char* result = GetFormField(c.data, c.name, buffer, c.size);
        if (c.out == nullptr) {
            EXPECT_EQ(result, nullptr) << (c.data ? c.data : "null") << " " << c.name;
        } else {
            EXPECT_EQ(result, buffer) << c.data << " " << c.name;
            EXPECT_STREQ(buffer, c.out) << c.data << " " << c.name;
        }
    }
    // With size 0 even a field that exists gives null.
    char one;
    EXPECT_EQ(GetFormField("a=1", "a", &one, 0), nullptr);
}

TEST(CommaListContains, MatchesEntriesAsPrefixes) {
    struct Case {
        const char* list;
        const char* text;
        bool match;
    };
    // The list entry must be a prefix of the text, not the other way round: "beta" matches
    // "BETAmax", but "alp" is too short for "alpha". Case is ignored. A trailing comma adds an
    // empty entry, which matches everything, whereas an empty list has no entries and matches
    // nothing.
    const Case kCases[] = {
        {"alpha,beta", "BETAmax", true},
        {"alpha,beta", "alp", false},
        {"alpha,beta", "alpha", true},
        {"alpha,beta", "gamma", false},
        {"alpha,,beta", "gamma", true},  // an empty entry matches anything
        {"alpha,", "x", true},
        {"", "alpha", false},
        {nullptr, "alpha", false},
        {"alpha", nullptr, false},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(CommaListContains(c.list, c.text), c.match)
            << (c.list ? c.list : "null") << " / " << (c.text ? c.text : "null");
}

TEST(Paths, NormalizeSeparatorsAndLastComponent) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Backslashes are taken from left to right, and a doubled one is kept as a pair. In a\\\b the
    // first two stay and the third, now single, becomes a slash.
    const Case kCases[] = {
        {"C:\\logs\\day\\x.log", "C:/logs/day/x.log"},
        {"a\\\"b\\c", "a\\\"b/c"},          // a backslash before a quote stays
        {"\\\\server\\share", "\\\\server/share"},  // a doubled backslash stays
        {"a\\\\\\b", "a\\\\/b"},
        {"trailing\\", "trailing/"},
        {"/already/fine", "/already/fine"},
        {"", ""},
    };
    for (const auto& c : kCases) {
        char buffer[64];
        // The function edits its argument in place, so each case is copied out of its literal
        // first.
        strcpy(buffer, c.in);
        EXPECT_EQ(NormalizePathSeparators(buffer), 0);
        EXPECT_STREQ(buffer, c.out) << c.in;
    }
    EXPECT_EQ(NormalizePathSeparators(nullptr), 0);

    const char* dir = "dir/";
    // The result points into the given string. After a trailing slash it is the terminator, an
    // empty name and not null.
    EXPECT_EQ(GetLastPathComponent(dir), dir + 4);
    EXPECT_STREQ(GetLastPathComponent("file"), "file");
    EXPECT_STREQ(GetLastPathComponent("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(GetLastPathComponent(static_cast<const char*>(nullptr)), nullptr);
}

TEST(Paths, PathLiesBelowTakesWholeComponentsAndNoDotComponents) {
    struct Case {
        const char* directory;
        const char* path;
        bool below;
    };
    // The directory may be given with or without its final slash, but the match has to end at a
    // component boundary, which is what separates "/logs" from "/logs2". Any component that is
    // exactly "." or ".." is refused, even in "/logs/./a.log", which would still name a file
    // below.
    const Case kCases[] = {
        {"/logs/", "/logs/a.log", true},
        {"/logs", "/logs/a.log", true},
        {"/logs/", "/logs/sub/deeper/a.log", true},
        {"/logs/", "/logs/..a.log", true},  // a name that only begins with dots
        {"/logs/", "/logs/a.log..", true},
        {"/logs", "/logs2/a.log", false},   // a sibling that shares the prefix
        {"/logs/", "/logs2/a.log", false},
        {"/logs/", "/logs/", false},        // the directory itself
        {"/logs", "/logs", false},
        {"/logs/", "/log", false},
        {"/logs/", "/etc/hostname", false},
        {"/logs/", "/logs/../etc/hostname", false},
        {"/logs/", "/logs/sub/../../etc/hostname", false},
        {"/logs/", "/logs/sub/..", false},
        {"/logs/", "/logs/./a.log", false},
        {"/logs/", "/logs/sub/.", false},
        {"/logs/", "/logs/..", false},
        {"", "/logs/a.log", false},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(PathLiesBelow(c.directory, c.path), c.below) << c.directory << " " << c.path;
    EXPECT_FALSE(PathLiesBelow(nullptr, "/logs/a.log"));
    EXPECT_FALSE(PathLiesBelow("/logs/", nullptr));
}

TEST(WildcardMatch, PatternsAgainstTexts) {
    struct Case {
        const char* pattern;
        const char* text;
        bool caseSensitive;
        bool match;
    };
    // For "*ab" on "aab" the star first takes nothing, "a" matches, and "b" fails on the second
    // "a". The star then takes one character and the rest matches. "a*c" on "abcbc" must likewise
    // give up the first "c", because the pattern has to reach the end of the text. The literal is
    // split before "c" because "c" is a hex digit and would join the escape.
    const Case kCases[] = {
        {"*.log", "access.log", true, true},
        {"*.log", "access.log.gz", true, false},
        {"a?c", "a\xc3\xa9" "c", true, true},   // "?" takes a whole UTF-8 character
        {"a??c", "a\xc3\xa9" "c", true, false},
        {"a?c", "abc", true, true},
        {"\\*", "*", true, true},
        {"\\*", "x", true, false},
        {"a\\?", "a?", true, true},
        {"a\\?", "ab", true, false},
        {"ab\\", "ab", true, false},             // a pending escape never matches
        {"AB*", "abc", true, false},
        {"AB*", "abc", false, true},
        {"*", "", true, true},
        {"**", "anything", true, true},
        {"", "", true, true},
        {"", "x", true, false},
        {"x", "", true, false},
        {"a*b", "a", true, false},
        {"*ab", "aab", true, true},              // needs a retry after a false start
        {"*a*b*c", "xxaxxbxxc", true, true},
        {"*a*b*c", "xxaxxcxxb", true, false},
        {"a*c", "abcbc", true, true},
        {"*issip*", "mississippi", true, true},
        {"*.LOG", "access.log", false, true},
        {"10.0.*", "10.0.0.1", true, true},
        {"??", "\xc3\xa9\xc3\xa9", true, true},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.text, c.caseSensitive), c.match)
            << c.pattern << " vs " << c.text << (c.caseSensitive ? " (cs)" : " (ci)");

    // Null counts as the empty string on either side, so only an empty pattern or one made of
    // stars matches a null text.
    EXPECT_TRUE(WildcardMatch(nullptr, nullptr, true));
    EXPECT_TRUE(WildcardMatch(nullptr, "", true));
    EXPECT_FALSE(WildcardMatch(nullptr, "x", true));
    EXPECT_TRUE(WildcardMatch("", nullptr, true));
    EXPECT_TRUE(WildcardMatch("***", nullptr, true));
    EXPECT_FALSE(WildcardMatch("*a", nullptr, true));
}

TEST(Strings, LowerAndReplaceAll) {
    std::string s = "MiXeD 123 \xc3\x89";
    StringToLower(s);
    EXPECT_EQ(s, "mixed 123 \xc3\x89");  // bytes above 127 untouched in the C locale

    struct Case {
        const char* source;
        const char* search;
        const char* replacement;
        const char* out;
    };
    // Inserted text is not searched again. Otherwise replacing "%" with "%%" would find its own
    // output and never finish.
    const Case kCases[] = {
        {"a.b.c", ".", "::", "a::b::c"},
        {"aaaa", "aa", "b", "bb"},          // non-overlapping, left to right
        {"aaa", "aa", "x", "xa"},
        {"abc", "x", "y", "abc"},
        {"abc", "", "y", "abc"},            // an empty search changes nothing
        {"", "a", "b", ""},
        {"%s%n", "%", "%%", "%%s%%n"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(StringReplaceAll(c.source, c.search, c.replacement), c.out) << c.source;
}

TEST(Strings, CharacterClasses) {
    struct Case {
        const char* text;
        bool digits, alnumDash, configPaths, identifiers;
    };
    // The classes differ in punctuation: "." passes only as a config path, "," in both list
    // classes, and "-" in config paths or when passed as the extra character. The whole string is
    // checked, so the newline in "12\n" fails it. An empty string passes all four, and callers
    // that need content must test for that themselves.
    const Case kCases[] = {
        {"0123", true, true, true, true},
        {"abc_1", false, true, true, true},
        {"a-b", false, true, true, false},
        {"a.b,c", false, false, true, false},
        {"a_b,c", false, false, true, true},
        {"a b", false, false, false, false},
        {"a/b", false, false, false, false},
        {"\xc3\xa9", false, false, false, false},
        {"12\n", false, false, false, false},
        {"", true, true, true, true},
    };
    for (const auto& c : kCases) {
        std::string s = c.text;
        EXPECT_EQ(IsAllDigits(s), c.digits) << c.text;
        EXPECT_EQ(IsAlnumUnderscoreOr(s, '-'), c.alnumDash) << c.text;
        EXPECT_EQ(IsConfigPathList(s), c.configPaths) << c.text;
        EXPECT_EQ(IsIdentifierList(s), c.identifiers) << c.text;
    }
}

TEST(SecretNames, ValuesOfSecretsAreMaskedForTheJournal) {
    struct Case {
        const char* name;
        bool secret;
    };
    // "password" counts with text before or after it, but "key" only as the whole name or after an
    // underscore at the end. So "api_key" is secret while "monkey", "keymap" and "key_file" are
    // not. Case is ignored.
    const Case kCases[] = {
        {"password", true},         {"ssl-Password", true},       {"PASSWORDS", true},
        {"password_checksum", true}, {"key_passphrase", true},    {"client_secret", true},
        {"key", true},              {"api_key", true},            {"PRIVATE_KEY", true},
        {"username", false},        {"passwd", false},            {"settings-root", false},
        {"keymap", false},          {"monkey", false},            {"key_file", false},
        {nullptr, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name ? c.name : "(null)");
        EXPECT_EQ(IsSecretName(c.name), c.secret);
        // A one-character value still gives eight asterisks, so the mask does not show the value's
        // length.
        EXPECT_STREQ(ValueForJournal(c.name, "x"), c.secret ? "********" : "x");
    }
    // A null value becomes an empty string, so the result can be printed as it is.
    EXPECT_STREQ(ValueForJournal("name", nullptr), "");
}

}  // namespace
