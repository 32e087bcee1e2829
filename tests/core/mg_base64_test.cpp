/*
 * Checks the Base64 encoder, its MIME variant and the decoder, first against fixed cases and then
 * against the base64 program of coreutils. Small helpers turn the malloc'ed results into
 * std::string values and free them, so the tests compare plain values. The last test writes its
 * inputs to a temporary directory, encodes them in two shell runs and walks both outputs in the
 * order of the input lengths.
 */
#include "core/mg_base64.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns a malloc'ed result.
struct Text {
    char* p;
    explicit Text(char* text) : p(text) {}
    ~Text() { free(p); }
    // A null result reads as "<null>", so a failed call shows up as a mismatch instead of a crash.
    std::string str() const { return p ? std::string(p) : std::string("<null>"); }
};

// The temporary Text lives until the end of the full expression, so str() has copied the
// characters before the destructor frees them.
std::string Encode(const std::string& bytes) {
    return Text(Base64Encode(bytes.data(), bytes.size())).str();
}
std::string EncodeMime(const std::string& bytes) {
    return Text(Base64EncodeMime(bytes.data(), bytes.size())).str();
}
// Without a count the whole text is passed. A given count goes through unchanged, even when it is
// larger than the text.
std::string Decode(const std::string& text, size_t count = std::string::npos) {
    // Starts at a length no case expects, so a value the decoder left unset cannot pass for a
    // result.
    size_t length = 12345;
    char* bytes = Base64Decode(text.c_str(), count == std::string::npos ? text.size() : count,
                               &length);
    EXPECT_NE(bytes, nullptr);
    // The decoder must put a NUL behind the counted bytes: "TWFu" gives length 3 and bytes[3] is
    // the NUL.
    EXPECT_EQ(bytes[length], '\0');
    std::string result(bytes, length);
    free(bytes);
    return result;
}

std::string RunCapture(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    std::string output;
    char chunk[4096];
    // Appends by the count read, since a chunk carries no terminator. The loop ends when fread
    // returns 0.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

TEST(Base64, EncodeGroupsAndPadding) {
    struct Case {
        // A std::string and not a char pointer, so that the case of three zero bytes keeps its
        // length.
        std::string in;
        std::string out;
    };
    const Case kCases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xfe\xfd", "//79"},
        {"any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw=="},
    };
    for (const auto& c : kCases) EXPECT_EQ(Encode(c.in), c.out) << c.in;
    // A null input gives an empty text even with a count of 10, not a null result.
    EXPECT_EQ(Text(Base64Encode(nullptr, 10)).str(), "");
    EXPECT_EQ(Text(Base64EncodeMime(nullptr, 10)).str(), "");
    EXPECT_EQ(EncodeMime(""), "");
}

TEST(Base64, MimeLinesAre76ColumnsWithCrLf) {
    // 57 bytes are 19 groups of three, and 19 * 4 = 76 characters: exactly one full line, which
    // must not be followed by a break.
    std::string line57(57, 'x');
    std::string one = EncodeMime(line57);
    EXPECT_EQ(one.size(), 76u);
    EXPECT_EQ(one.find('\r'), std::string::npos);

    // The 58th byte opens a second line: 76 characters, CR LF, then one padded group of 4, which
    // makes 82.
    std::string two = EncodeMime(std::string(58, 'x'));
    ASSERT_EQ(two.size(), 76u + 2 + 4);
    EXPECT_EQ(two.substr(76, 2), "\r\n");
    EXPECT_EQ(two.substr(78), "eA==");

    // A long input: every line but the last is exactly 76 characters.
    std::string big = EncodeMime(std::string(10000, '\x5a'));
    // 10000 bytes give 3334 groups, or 13336 characters: 175 full lines and a last one of 36. No
    // break follows the last line, so it is checked after the loop.
    size_t start = 0;
    for (size_t brk; (brk = big.find("\r\n", start)) != std::string::npos; start = brk + 2)
        EXPECT_EQ(brk - start, 76u);
    EXPECT_GT(big.size() - start, 0u);
    EXPECT_LE(big.size() - start, 76u);
}

TEST(Base64, DecodeStopsAtFirstOutsideCharacter) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A blank is an outside character too, so " TWFu" ends before its first group and gives
    // nothing.
    const Case kCases[] = {
        {"TWFu", "Man"},
        {"TWFuTWFu", "ManMan"},
        {"TWFu\r\nTWFu", "Man"},     // a line break ends the input
        {"TWE=TWFu", "Ma"},          // so does the pad character
        {"TWE", "Ma"},               // 3 pending characters give 2 bytes
        {"TQ", "M"},                 // 2 give 1
        {"TWFuT", "Man"},            // a single one gives nothing
        {"TWFuTW*Fu", "ManM"},       // an asterisk ends it, the partial group still counts
        {"AAAA", std::string("\0\0\0", 3)},
        {"", ""},
        {" TWFu", ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(Decode(c.in), c.out) << c.in;
    EXPECT_EQ(Decode("TWFuTWFu", 4), "Man");  // the count bounds the input
    EXPECT_EQ(Decode("TWFu", 1000), "Man");   // and a NUL ends it before the count

    size_t length = 7;
    // A null input still gives an allocated result that must be freed, and the length is set to 0
    // over the 7 it held.
    char* none = Base64Decode(nullptr, 5, &length);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(length, 0u);
    free(none);
}

TEST(Base64, MatchesCoreutilsForRandomInputs) {
    TempDir temp("mg_base64_test_");
    fs::path dir = temp.path();

    // The fixed seed gives the same inputs on each run, so a failing length can be reproduced.
    std::mt19937 random(20240601);
    std::vector<std::string> inputs;
    // Lengths 0 to 300 meet each padding form many times, and reach six MIME lines: 300 bytes are
    // 400 characters, five full lines and 20 more.
    for (size_t length = 0; length <= 300; ++length) {
        std::string bytes(length, '\0');
        for (char& b : bytes) b = char(random() & 0xFF);
        inputs.push_back(bytes);
        WriteFile(dir / std::to_string(length), bytes);
    }
    // One shell run per variant; each result is followed by a separator line.
    std::string loop = "cd '" + dir.string() + "' && for i in $(seq 0 300); do base64 ";
    // With -w 0 the program writes no line end, so the first echo supplies it and each result ends
    // in "\n#\n". The '#' is not a Base64 character and cannot occur in a result.
    std::string plain = RunCapture(loop + "-w 0 $i; echo; echo '#'; done");
    // With -w 76 a non-empty result already ends in a line feed, so the separator is only "#\n".
    std::string mime = RunCapture(loop + "-w 76 $i; echo '#'; done");

    size_t plainAt = 0, mimeAt = 0;
    for (size_t length = 0; length <= 300; ++length) {
        size_t end = plain.find("\n#\n", plainAt);
        ASSERT_NE(end, std::string::npos);
        std::string expected = plain.substr(plainAt, end - plainAt);
        plainAt = end + 3;
        EXPECT_EQ(Encode(inputs[length]), expected) << "length " << length;

        end = mime.find("#\n", mimeAt);
        ASSERT_NE(end, std::string::npos);
        std::string lines = mime.substr(mimeAt, end - mimeAt);
        mimeAt = end + 2;
        std::string expectedMime;
        // The program ends its lines with a bare line feed, the encoder with CR LF, so a CR goes
        // in before each one.
        for (char c : lines) {
            if (c == '\n') expectedMime += '\r';
            expectedMime += c;
        }
        // The encoder puts no break after its last line, so the final CR LF is cut off. An input
        // of length 0 has none to cut.
        if (!expectedMime.empty()) expectedMime.resize(expectedMime.size() - 2);  // final line end
        EXPECT_EQ(EncodeMime(inputs[length]), expectedMime) << "length " << length;

        EXPECT_EQ(Decode(expected), inputs[length]) << "length " << length;
    }
}

}  // namespace
