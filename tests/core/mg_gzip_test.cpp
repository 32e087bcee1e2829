#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mg_zip.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Inflates a gzip stream that arrives in pieces, the way the log reader
// does: unconsumed input is kept and the next piece appended to it.
// Returns false (with a reason) when the helpers refuse the stream or input
// is left over at the end.
bool InflatePieces(const std::string& gz, const std::vector<size_t>& cuts, std::string* out,
                   std::string* why) {
    z_stream s{};
    std::string pending;
    bool started = false, inMember = false;
    Bytef chunk[4096];
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(gz.size());
    auto point = [&] {
        s.next_in = reinterpret_cast<Bytef*>(pending.data());
        s.avail_in = uInt(pending.size());
    };
    auto consume = [&] { pending.erase(0, pending.size() - s.avail_in); };
    auto fail = [&](const std::string& reason) {
        *why = reason;
        if (started) inflateEnd(&s);
        return false;
    };
    for (size_t end : ends) {
        pending.append(gz, from, end - from);
        from = end;
        for (;;) {
            point();
            s.next_out = chunk;
            s.avail_out = sizeof chunk;
            if (!started) {
                started = true;
                int rc = InflateGZMemberStart(&s);
                consume();
                if (rc == 0)
                    inMember = true;
                else if (rc != 1)
                    return fail("start " + std::to_string(rc));
                continue;
            }
            if (!inMember) {
                int rc = InflateGZMemberNext(&s);
                consume();
                if (rc == 1) break;
                if (rc != 0) return fail("next " + std::to_string(rc));
                inMember = true;
                continue;
            }
            int rc = inflate(&s, Z_NO_FLUSH);
            out->append(reinterpret_cast<char*>(chunk), sizeof chunk - s.avail_out);
            consume();
            if (rc == Z_STREAM_END) {
                inMember = false;
                continue;
            }
            if (rc == Z_BUF_ERROR) break;
            if (rc != Z_OK) return fail("inflate " + std::to_string(rc));
            if (s.avail_out != 0 && pending.empty()) break;
        }
    }
    if (started) inflateEnd(&s);
    if (inMember || !pending.empty()) {
        *why = "left over: " + std::to_string(pending.size()) + " bytes, in member " +
               std::to_string(inMember);
        return false;
    }
    return true;
}

class GzipTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(m_root + "/a.log") << Lines("alpha", 300);
        std::ofstream(m_root + "/b.log") << Lines("beta", 40);
        std::ofstream(m_root + "/empty.log");
        // With the name (FNAME), without it, from a pipe, and an empty member.
        Run("gzip -c a.log > a.gz && gzip -n -c b.log > b.gz && gzip -c empty.log > e.gz && "
            "printf 'piped line\\n' | gzip > p.gz && cat a.gz b.gz e.gz p.gz a.gz > multi.gz");
    }

    static std::string Lines(const char* word, int count) {
        std::string s;
        for (int i = 0; i < count; ++i)
            s += std::string(word) + " " + std::to_string(i * 7919 % 1000) + " 10.0.0." +
                 std::to_string(i % 250) + "\n";
        return s;
    }
    void Run(const std::string& command) const {
        ASSERT_EQ(system(("cd '" + m_root + "' && " + command).c_str()), 0) << command;
    }
    std::string Zcat(const std::string& name) const {
        return Shell("zcat '" + m_root + "/" + name + "'");
    }

    // Header start offsets of the members of multi.gz.
    std::vector<size_t> MemberStarts() const {
        std::vector<size_t> starts;
        size_t at = 0;
        for (const char* name : {"a.gz", "b.gz", "e.gz", "p.gz", "a.gz"}) {
            starts.push_back(at);
            at += fs::file_size(m_root + "/" + name);
        }
        return starts;
    }

    TempDir m_temp{"mg_gzip_test."};
    std::string m_root = m_temp.path();
};

TEST_F(GzipTest, MultiMemberFileInflatesToWhatZcatGives) {
    std::string gz = ReadFile(m_root + "/multi.gz");
    std::string expected = Zcat("multi.gz");
    ASSERT_FALSE(expected.empty());
    std::string out, why;
    ASSERT_TRUE(InflatePieces(gz, {}, &out, &why)) << why;
    EXPECT_EQ(out, expected);
}

TEST_F(GzipTest, AnySplitInTwoPiecesIsAccepted) {
    std::string gz = ReadFile(m_root + "/multi.gz");
    std::string expected = Zcat("multi.gz");
    for (size_t cut = 0; cut <= gz.size(); ++cut) {
        std::string out, why;
        ASSERT_TRUE(InflatePieces(gz, {cut}, &out, &why)) << "cut " << cut << ": " << why;
        ASSERT_EQ(out, expected) << "cut " << cut;
    }
}

// Every header and trailer arrives one byte per read, and every member
// boundary is split at each offset around it.
TEST_F(GzipTest, ByteByByteAndBoundarySplitsAreAccepted) {
    std::string gz = ReadFile(m_root + "/multi.gz");
    std::string expected = Zcat("multi.gz");
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < gz.size(); ++i) everyByte.push_back(i);
    std::string out, why;
    ASSERT_TRUE(InflatePieces(gz, everyByte, &out, &why)) << why;
    EXPECT_EQ(out, expected);

    for (size_t start : MemberStarts()) {
        size_t from = start >= 12 ? start - 12 : 0;
        for (size_t a = from; a < start + 24 && a < gz.size(); ++a) {
            for (size_t b = a + 1; b < start + 24 && b < gz.size(); ++b) {
                out.clear();
                ASSERT_TRUE(InflatePieces(gz, {a, b}, &out, &why)) << a << "," << b << ": " << why;
                ASSERT_EQ(out, expected) << a << "," << b;
            }
        }
    }
}

// A header with every optional part: extra field, name, comment and header
// CRC, as RFC 1952 allows (the gzip tool writes only the name).
TEST_F(GzipTest, HeaderWithEveryOptionalPart) {
    std::string plain = ReadFile(m_root + "/b.gz");  // written with -n: flags 0
    ASSERT_EQ(plain[3], 0);
    std::string header = plain.substr(0, 10);
    header[3] = 0x02 | 0x04 | 0x08 | 0x10;
    header += std::string("\x05\x00" "ab\0cd", 7);
    header += std::string("name.log\0", 9);
    header += std::string("a comment\0", 10);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(header.data()), uInt(header.size()));
    header.push_back(char(crc & 0xFF));
    header.push_back(char((crc >> 8) & 0xFF));
    std::string member = header + plain.substr(10);
    std::ofstream(m_root + "/full.gz", std::ios::binary) << member << member;
    std::string expected = Zcat("full.gz");
    ASSERT_EQ(expected, ReadFile(m_root + "/b.log") + ReadFile(m_root + "/b.log"));

    std::string gz = ReadFile(m_root + "/full.gz");
    for (size_t cut = 0; cut <= gz.size(); ++cut) {
        std::string out, why;
        ASSERT_TRUE(InflatePieces(gz, {cut}, &out, &why)) << "cut " << cut << ": " << why;
        ASSERT_EQ(out, expected) << "cut " << cut;
    }
}

// Inflates one whole member of gz (started with InflateGZMemberStart and, if
// needed, InflateGZMemberNext) and leaves the stream at its end.
void InflateFirstMember(z_stream* s, std::string& gz, Bytef* out, size_t outSize) {
    s->next_in = reinterpret_cast<Bytef*>(gz.data());
    s->avail_in = uInt(gz.size());
    s->next_out = out;
    s->avail_out = uInt(outSize);
    int rc = InflateGZMemberStart(s);
    if (rc == 1) rc = InflateGZMemberNext(s);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(inflate(s, Z_NO_FLUSH), Z_STREAM_END);
}

TEST_F(GzipTest, MemberHelperResults) {
    Bytef out[65536];
    {
        // Start with a named header asks for the full parse; Next does it.
        std::string gz = ReadFile(m_root + "/a.gz");
        ASSERT_TRUE(gz[3] & 0x08);
        z_stream s{};
        s.next_in = reinterpret_cast<Bytef*>(gz.data());
        s.avail_in = uInt(gz.size());
        s.next_out = out;
        s.avail_out = sizeof out;
        EXPECT_EQ(InflateGZMemberStart(&s), 1);
        EXPECT_EQ(s.avail_in, gz.size());
        EXPECT_EQ(InflateGZMemberNext(&s), 0);
        EXPECT_EQ(s.avail_in, gz.size() - 10 - strlen("a.log") - 1);
        inflateEnd(&s);
    }
    {
        // A plain header is skipped by Start; exactly the last trailer ends the data.
        std::string gz = ReadFile(m_root + "/b.gz");
        z_stream s{};
        InflateFirstMember(&s, gz, out, sizeof out);
        EXPECT_EQ(s.avail_in, 8u);
        EXPECT_EQ(InflateGZMemberNext(&s), 1);
        EXPECT_EQ(s.avail_in, 0u);
        inflateEnd(&s);
    }
    struct Case {
        const char* what;
        std::string after;  // bytes after the first member's trailer
        int result;
    } const kCases[] = {
        {"not a header", "hello world, not gzip", -5},
        {"method 7", std::string("\x1f\x8b\x07\x00\0\0\0\0\0\3", 10), -3},
        {"reserved flag", std::string("\x1f\x8b\x08\x20\0\0\0\0\0\3", 10), -3},
        {"header CRC wrong", std::string("\x1f\x8b\x08\x02\0\0\0\0\0\3\0\0", 12), -3},
        {"header cut short", std::string("\x1f\x8b\x08\x08\0\0\0\0\0\3na", 12), 1},
    };
    for (const auto& c : kCases) {
        std::string gz = ReadFile(m_root + "/b.gz") + c.after;
        z_stream s{};
        InflateFirstMember(&s, gz, out, sizeof out);
        EXPECT_EQ(InflateGZMemberNext(&s), c.result) << c.what;
        EXPECT_EQ(s.avail_in, 8 + c.after.size()) << c.what;  // nothing consumed
        inflateEnd(&s);
    }
    {
        z_stream s{};
        Bytef in[16] = {0x1f, 0x8b, 8, 0};
        s.next_in = in;
        s.avail_in = sizeof in;
        EXPECT_EQ(InflateGZMemberStart(&s), -5);  // no output buffer
        s.next_out = out;
        s.avail_out = sizeof out;
        s.avail_in = 5;
        EXPECT_EQ(InflateGZMemberStart(&s), 1);  // too short to tell
        inflateEnd(&s);
    }
}

// A trailer whose CRC begins with the gzip magic bytes, followed by a named
// header: the bytes alone could be read as a header at the trailer; the
// inflater's state says a trailer is due.
TEST_F(GzipTest, TrailerThatLooksLikeAHeader) {
    std::string b = ReadFile(m_root + "/b.gz");
    std::string a = ReadFile(m_root + "/a.gz");
    std::string member = b;
    size_t trailer = member.size() - 8;
    member[trailer] = '\x1f';
    member[trailer + 1] = '\x8b';
    member[trailer + 2] = '\x08';
    member[trailer + 3] = '\x08';
    std::string gz = member + a;
    std::string out, why;
    ASSERT_TRUE(InflatePieces(gz, {}, &out, &why)) << why;
    EXPECT_EQ(out, ReadFile(m_root + "/b.log") + ReadFile(m_root + "/a.log"));
    for (size_t cut = trailer; cut < trailer + 30; ++cut) {
        out.clear();
        ASSERT_TRUE(InflatePieces(gz, {cut}, &out, &why)) << cut << ": " << why;
        EXPECT_EQ(out, ReadFile(m_root + "/b.log") + ReadFile(m_root + "/a.log"));
    }
}

}  // namespace
