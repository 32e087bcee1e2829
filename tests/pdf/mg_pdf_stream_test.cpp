/*
 * Checks the buffers that PDF output is collected in, from formatted writes and escaped strings to
 * flushing and compression. Text goes into an OutputStream, which grows as needed and counts all
 * that was written, while FileOutputStream also moves its buffer to disk on a flush and on
 * destruction. The UTF-8 and Base85 helpers are tested on their own with fixed vectors. At the
 * end, compressed buffers are decoded by Python, so that an independent decoder confirms the
 * encoding.
 */
#include "pdf/mg_pdf_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pdf/mg_pdf_base85.h"
#include "pdf/mg_pdf_mac_roman.h"
#include "pdf/mg_pdf_result.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

// The length is passed along so that zero bytes in the buffer do not end the string early.
std::string Contents(OutputStream& s) { return std::string(s.getBuffer(), s.getLength()); }

// A count of 0 stands for the whole string; any other count limits the bytes read from it.
std::string WriteString(const std::string& text, bool raw, uint64_t count = 0) {
    OutputStream s(1, 1);
    EXPECT_EQ(s.writeString(text.c_str(), raw, count), PDF_OK);
    return Contents(s);
}

// Well-formed UTF-8 becomes one Mac Roman byte, or "?" when there is none, and a byte that starts
// no valid sequence is copied. A count of 4 cuts the five bytes of "ab" and the euro sign inside
// the sign, and what is left of it becomes a single "?".
TEST(OutputStreamTest, LiteralStringBodiesEscapeAndConvertToMacRoman) {
    struct Case {
        const char* what;
        std::string text;
        bool raw;
        uint64_t count;
        std::string expected;
    } cases[] = {
        {"delimiters and backslash", "a(b)c\\", false, 0, "a\\(b\\)c\\\\"},
        {"e acute", "\xC3\xA9", false, 0, "\x8E"},
        {"euro sign", "\xE2\x82\xAC", false, 0, "\xDB"},
        {"check mark has no byte", "\xE2\x9C\x93", false, 0, "?"},
        {"raw keeps UTF-8", "\xC3\xA9\xE2\x82\xAC\xE2\x9C\x93", true, 0, "\xC3\xA9\xE2\x82\xAC\xE2\x9C\x93"},
        {"lone 0xE9 is copied", "\xE9x", false, 0, "\xE9x"},
        {"lone 0xE9 raw", "\xE9x", true, 0, "\xE9x"},
        {"sequence cut by the count", "ab\xE2\x82\xAC", false, 4, "ab?"},
        {"overlong ASCII has no byte", "\xC1\x81", false, 0, "?"},
        {"control bytes go as they are", "a\nb\tc\r", false, 0, "a\nb\tc\r"},
        {"escapes in raw mode too", "(\xE3\x81\x82)", true, 0, "\\(\xE3\x81\x82\\)"},
    };
    for (const Case& c : cases) EXPECT_EQ(WriteString(c.text, c.raw, c.count), c.expected) << c.what;
    // Six characters and three added backslashes make 9.
    EXPECT_EQ(WriteString("a(b)c\\", false).size(), 9u);
}

// The result is at least 1, even for an empty string or a broken sequence, so a caller stepping
// through text always moves on and has to test for the end itself.
TEST(OutputStreamTest, Utf8SequenceLengths) {
    struct Case {
        const char* text;
        int length;
    } cases[] = {
        {"", 1}, {"a", 1}, {"\xC3\xA9", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
        {"\x80", 1}, {"\xF8\x80\x80\x80", 1}, {"\xE2\x82", 1}, {"\xE9x", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8SequenceLength(c.text), c.length) << c.text;
    // The length is in bytes, not characters: 1 + 2 + 3.
    EXPECT_EQ(Utf8StringLength("a\xC3\xA9\xE2\x82\xAC"), 6u);
}

std::string Encode(const std::string& in, uint64_t capacity, int* result) {
    std::string out(capacity, '\0');
    // Goes in as the capacity of the output and comes back as the length written.
    uint64_t length = capacity;
    *result = Base85Encode(out.data(), &length,
                           reinterpret_cast<const unsigned char*>(in.data()), in.size());
    return *result == 0 ? out.substr(0, length) : "";
}

// Four bytes become five characters, or "z" when all are zero; a last group of n bytes becomes n +
// 1 characters, so a single zero byte is "!!" and not "z". "Man " encodes to 7 characters with its
// end mark, yet a capacity of 7 is refused: the buffer must be larger than the text.
TEST(Base85EncodeTest, Vectors) {
    struct Case {
        const char* what;
        std::string in;
        uint64_t capacity;
        int result;
        std::string out;
    } cases[] = {
        {"four zero bytes", std::string(4, '\0'), 64, 0, "z~>"},
        {"one zero byte", std::string(1, '\0'), 64, 0, "!!~>"},
        {"Man blank", "Man ", 64, 0, "9jqo^~>"},
        {"Ma", "Ma", 64, 0, "9jn~>"},
        {"capacity 7", "Man ", 7, -1, ""},
        {"empty input", "", 64, -1, ""},
        {"zeros then a short group", std::string(4, '\0') + "M", 64, 0, "z9`~>"},
        {"exactly enough for zz", std::string(8, '\0'), 8, 0, "zz~>"},
        // Without a check before "z", these zeros ran past the capacity.
        {"zeros beyond the capacity", std::string(64, '\0'), 8, -1, ""},
        {"full groups beyond the capacity", std::string(8, 'x'), 12, -1, ""},
    };
    for (const Case& c : cases) {
        int result = 0;
        std::string out = Encode(c.in, c.capacity, &result);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(out, c.out) << c.what;
    }
}

TEST(OutputStreamTest, WriteGrowsStepByStepAndCountsOnlyTheText) {
    OutputStream s(1, 1);
    ASSERT_EQ(s.write("%s", "abc"), PDF_OK);
    const std::string text(5000, 'x');
    ASSERT_EQ(s.write("%s|%d", text.c_str(), 42), PDF_OK);
    EXPECT_EQ(Contents(s), "abc" + text + "|42");
    EXPECT_EQ(s.getTotal(), 3 + text.size() + 3);
    // The text is 3 + 5000 + 3 = 5006 bytes, which 4096 cannot hold and 5120 can.
    EXPECT_EQ(s.getCapacity(), 5u * 1024);  // 1 KB start, four 1 KB steps
    EXPECT_EQ(s.write("%0.3f", 0.5), PDF_OK);
    EXPECT_EQ(Contents(s).substr(s.getLength() - 5), "0.500");
}

TEST(OutputStreamTest, FlushEmptiesTheBufferButKeepsTheTotal) {
    OutputStream s(1, 8);
    ASSERT_EQ(s.write("hello"), PDF_OK);
    ASSERT_EQ(s.flush(), PDF_OK);
    EXPECT_EQ(s.getLength(), 0u);
    EXPECT_EQ(s.getTotal(), 5u);
    // Changing the length by hand moves the end of the buffer only; the total keeps counting what
    // was written.
    ASSERT_EQ(s.setLength(3), PDF_OK);
    EXPECT_EQ(s.getTotal(), 5u);
}

TEST(FileOutputStreamTest, WritesOnDestructionAndAppendsOnEveryFlush) {
    TempDir dir;
    const std::string path = dir.file("out.pdf");
    {
        FileOutputStream s(path.c_str(), 1, 8);
        ASSERT_EQ(s.write("one "), PDF_OK);
        EXPECT_FALSE(std::filesystem::exists(path));  // nothing before the first flush
        ASSERT_EQ(s.flush(), PDF_OK);
        // Left without a flush so that the destructor at the end of the block has to write it.
        ASSERT_EQ(s.write("two"), PDF_OK);
    }
    EXPECT_EQ(ReadFile(path), "one two");
    {
        FileOutputStream s(path.c_str(), 1, 8);
        ASSERT_EQ(s.write("new"), PDF_OK);
    }
    EXPECT_EQ(ReadFile(path), "new");  // the first flush truncates
}

TEST(FileOutputStreamTest, UnopenableFileFailsWithFileErrorAndKeepsTheBuffer) {
    FileOutputStream s("/nonexistent-dir/out.pdf", 1, 8);
    ASSERT_EQ(s.write("data"), PDF_OK);
    EXPECT_EQ(s.flush(), PDF_FILE_ERROR);
    // The four bytes stay in the buffer after the failed flush, so the data is not lost with the
    // error.
    EXPECT_EQ(s.getLength(), 4u);
}

// Compressed copies of random buffers (every length mod 4, runs of zeros
// that become "z") decode with Python's own ASCII85 and zlib to the bytes
// they were made from.
TEST(OutputStreamTest, CompressedBufferDecodesWithPython) {
    TempDir dir;
    // A fixed seed gives the same buffers on every run.
    std::mt19937 random(7);
    std::string list;
    for (int length = 0; length <= 9; ++length) {
        for (int variant = 0; variant < 3; ++variant) {
            // 4096 is a multiple of 4, so each variant keeps the remainder of its length; the
            // sizes run from 0 to 9 + 2 * 4096 = 8201.
            std::string bytes(length + variant * 4096, '\0');
            for (char& b : bytes) b = static_cast<char>(random() % 256);
            // The middle third becomes zeros: for 8192 bytes, 2730 of them from offset 2730.
            if (variant == 2) bytes.replace(bytes.size() / 3, bytes.size() / 3, bytes.size() / 3, '\0');
            OutputStream s(1, 8);
            // The bytes are random and may include zeros, so they are written with an explicit
            // length and not through a format string.
            ASSERT_EQ(s.writeBytes(bytes.data(), bytes.size()), PDF_OK);
            char* encoded = nullptr;
            uint64_t encodedLength = 0;
            ASSERT_EQ(s.getCompressedBuffer(&encoded, &encodedLength), PDF_OK);
            std::string text(encoded, encodedLength);
            // The buffer belongs to the caller and goes back to the stream's own release method,
            // after its contents have been copied.
            s.freeCompressedBuffer(encoded);
            ASSERT_EQ(text.substr(text.size() - 2), "~>");
            const std::string name = std::to_string(length) + "_" + std::to_string(variant);
            WriteFile(dir.file(name + ".raw"), bytes);
            WriteFile(dir.file(name + ".a85"), text);
            list += name + "\n";
        }
    }
    WriteFile(dir.file("list"), list);
    // The encoder writes the end mark "~>" but no "<~", which Python expects in its Adobe mode, so
    // the script adds it. It prints the names of the buffers that differ.
    const std::string script =
        "import base64, sys, zlib\n"
        "d = sys.argv[1]\n"
        "bad = [n for n in open(d + '/list').read().split()\n"
        "       if zlib.decompress(base64.a85decode(b'<~' + open(d + '/' + n + '.a85', 'rb').read(), adobe=True))\n"
        "          != open(d + '/' + n + '.raw', 'rb').read()]\n"
        "print('ok' if not bad else 'differ: ' + ' '.join(bad))\n";
    WriteFile(dir.file("check.py"), script);
    EXPECT_EQ(Shell("python3 " + dir.file("check.py") + " " + dir.path() + " 2>&1"), "ok\n");
}

}  // namespace
