// Compressed log streams: gzip data in pieces from a connection, and local
// log files plain or gzip, on files made by the real gzip and zip tools.
#include "ingest/mg_log_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ingest/mg_logreader.h"
#include "support/journal_capture.h"
#include "support/shell.h"
#include "support/temp_dir.h"

namespace {

std::string LogText(int lines, const char* tag) {
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += std::string(tag) + " line " + std::to_string(i) + " some text to compress\n";
    return text;
}

// Makes `name` holding `text` with the gzip tool and returns the compressed
// bytes. The tool stores the file name (the general header form) and time;
// `plain`: neither (the short form, the same bytes every time).
std::string Gzip(const TempDir& dir, const std::string& name, const std::string& text,
                 bool plain = false) {
    WriteFile(dir.file(name), text);
    Shell(std::string(plain ? "gzip -f -n " : "gzip -f ") + dir.file(name));
    return ReadFile(dir.file(name + ".gz"));
}

// Feeds `gz` through InflateGZStream in pieces cut at `cuts` (a connection
// delivering it), taking the text out between calls as a reader would, and
// closes the connection after the last piece. Returns the last result.
struct Feed {
    std::string text;
    int result = 0;
    uint64_t bytesRead = 0;
};

// `rawSize` 0: a raw buffer that holds the whole stream.
Feed Inflate(const std::string& gz, size_t piece, int32_t holdSize = 256,
             bool resynchronise = false, size_t rawSize = 0) {
    Feed feed;
    std::vector<char> rawBytes(rawSize != 0 ? rawSize : gz.size() + 16), hold(size_t(holdSize) + 1);
    LogRawBuffer raw{rawBytes.data(), int32_t(rawBytes.size()), 0, rawBytes.data()};
    LogLineContext text;
    text.holdBuffer = hold.data();
    text.holdSize = holdSize;
    text.readPosition = hold.data();
    GzStreamState state;
    GzStreamOwner owner{"db", "src", "file.gz", resynchronise};
    size_t sent = 0;
    for (int guard = 0; guard < 1000000; ++guard) {
        // The connection appends what arrived after the unread rest.
        if (raw.readPosition != raw.buffer && raw.fill > 0)
            memmove(raw.buffer, raw.readPosition, size_t(raw.fill));
        raw.readPosition = raw.buffer;
        size_t n = std::min({piece, gz.size() - sent, rawBytes.size() - size_t(raw.fill)});
        memcpy(raw.buffer + raw.fill, gz.data() + sent, n);
        raw.fill += int32_t(n);
        sent += n;
        bool open = sent < gz.size();
        feed.result = InflateGZStream(&state, owner, &raw, &text, open, &feed.bytesRead);
        int32_t produced = text.fill;
        feed.text.append(text.readPosition, size_t(text.fill));
        text.fill = 0;
        if (feed.result == GZR_ERROR) break;
        // Closed and nothing more came out: the stream ended cleanly.
        if (!open && produced == 0 && feed.result == GZR_TEXT) break;
    }
    EndGZStream(&state);
    return feed;
}

TEST(InflateGZStream, ConcatenatedMembersGiveAllTextWhateverThePieces) {
    TempDir dir;
    std::string a = LogText(40, "a"), b = LogText(25, "b");
    std::string gz = Gzip(dir, "a.log", a) + Gzip(dir, "b.log", b);
    for (size_t piece :
         {size_t(1), size_t(3), size_t(9), size_t(10), size_t(11), size_t(64), size_t(4096)}) {
        SCOPED_TRACE(piece);
        JournalCapture journal;
        Feed feed = Inflate(gz, piece);
        EXPECT_EQ(feed.result, GZR_TEXT);
        EXPECT_EQ(feed.text, a + b);
        EXPECT_EQ(feed.bytesRead, (a + b).size());
        EXPECT_TRUE(journal.Empty());
    }
}

TEST(InflateGZStream, SplitHeaderAndExactTrailerEndAreNotErrorsWhileOpen) {
    TempDir dir;
    std::string gz = Gzip(dir, "with-a-long-stored-file-name.log", LogText(5, "x"));
    std::vector<char> rawBytes(gz.begin(), gz.end()), hold(1025);
    LogLineContext text;
    text.holdBuffer = hold.data();
    text.holdSize = 1024;
    text.readPosition = hold.data();
    GzStreamState state;
    GzStreamOwner owner{"db", "src", "f", false};
    uint64_t bytes = 0;
    JournalCapture journal;
    // 12 bytes: the 10-byte prefix is there but the stored name is not.
    LogRawBuffer raw{rawBytes.data(), int32_t(rawBytes.size()), 12, rawBytes.data()};
    EXPECT_EQ(InflateGZStream(&state, owner, &raw, &text, true, &bytes), GZR_NEED_HEADER);
    raw.fill = int32_t(gz.size()) - int32_t(raw.readPosition - raw.buffer);
    EXPECT_EQ(InflateGZStream(&state, owner, &raw, &text, true, &bytes), GZR_TEXT);
    EXPECT_EQ(std::string(text.readPosition, size_t(text.fill)), LogText(5, "x"));
    EXPECT_EQ(raw.fill, 0);
    // Still open, nothing more: a new member header is awaited.
    text.fill = 0;
    EXPECT_EQ(InflateGZStream(&state, owner, &raw, &text, true, &bytes), GZR_NEED_HEADER);
    // Closed right there: a clean end.
    EXPECT_EQ(InflateGZStream(&state, owner, &raw, &text, false, &bytes), GZR_TEXT);
    EXPECT_TRUE(journal.Empty());
    EndGZStream(&state);
}

TEST(InflateGZStream, DamageIsAClearError) {
    TempDir dir;
    std::string good = Gzip(dir, "a.log", LogText(200, "a"));
    struct Case {
        const char* name;
        std::string gz;
        const char* message;
    };
    std::string corruptBody = good, badCrc = good, badLength = good;
    for (size_t i = 30; i < 60; ++i) corruptBody[i] = char(0xFF);
    badCrc[good.size() - 8] ^= 0x01;
    badLength[good.size() - 1] ^= 0x01;
    std::string badHeader = good;
    badHeader[2] = 7;  // no deflate
    // Two members as the tool makes them; the second's stored CRC-32 wrong.
    std::string badSecondCrc = good + Gzip(dir, "b.log", LogText(150, "b"));
    badSecondCrc[badSecondCrc.size() - 8] ^= 0x01;
    const Case cases[] = {
        {"corrupt deflate body", corruptBody,
         "Unzip failed (-3) while processing log source 'db:src:file.gz'"},
        {"crc mismatch", badCrc, "Unzip failed (-3) while processing log source 'db:src:file.gz'"},
        {"crc mismatch in the second member", badSecondCrc,
         "Unzip failed (-3) while processing log source 'db:src:file.gz'"},
        {"length mismatch", badLength,
         "Unzip failed (-3) while processing log source 'db:src:file.gz'"},
        {"truncated body", good.substr(0, good.size() / 2),
         "Unzip failed (3) while processing log source 'db:src:file.gz'"},
        {"truncated trailer", good.substr(0, good.size() - 3),
         "Unzip failed (3) while processing log source 'db:src:file.gz'"},
        {"bad header", badHeader, "Unzip failed (-3) while processing log source 'db:src:file.gz'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JournalCapture journal;
        Feed feed = Inflate(c.gz, 512, 65536);
        EXPECT_EQ(feed.result, GZR_ERROR);
        EXPECT_EQ(journal.Count(c.message), 1) << testing::PrintToString(journal.Messages());
    }
}

TEST(InflateGZStream, MgLinkResynchronisesOnTheNextMagic) {
    TempDir dir;
    std::string good = Gzip(dir, "a.log", LogText(3, "a"));
    std::string gz = "junk!" + good;
    std::vector<char> rawBytes(gz.begin(), gz.end()), hold(4097);
    LogLineContext text;
    text.holdBuffer = hold.data();
    text.holdSize = 4096;
    text.readPosition = hold.data();
    LogRawBuffer raw{rawBytes.data(), int32_t(rawBytes.size()), int32_t(gz.size()),
                     rawBytes.data()};
    GzStreamState state;
    uint64_t bytes = 0;
    JournalCapture journal;
    EXPECT_EQ(
        InflateGZStream(&state, GzStreamOwner{"db", "src", "f", true}, &raw, &text, true, &bytes),
        GZR_TEXT);
    EXPECT_EQ(std::string(text.readPosition, size_t(text.fill)), LogText(3, "a"));
    EXPECT_EQ(journal.Count("Initial unzip for log source 'f' failed with GZ error -5"), 1);
    EndGZStream(&state);
}

// Junk after a member's trailer: whether the trailer ended a read or the
// junk came with it, an MG link connection resynchronises on the next magic.
TEST(InflateGZStream, MgLinkResynchronisesAfterATrailerWhateverThePieces) {
    TempDir dir;
    std::string a = LogText(30, "a"), b = LogText(20, "b");
    std::string first = Gzip(dir, "a.log", a);
    std::string gz = first + "junk!" + Gzip(dir, "b.log", b);
    for (size_t piece : {size_t(1), size_t(7), first.size(), gz.size()}) {
        SCOPED_TRACE(piece);
        JournalCapture journal;
        Feed feed = Inflate(gz, piece, 256, true);
        EXPECT_EQ(feed.result, GZR_TEXT);
        EXPECT_EQ(feed.text, a + b);
        EXPECT_EQ(journal.Count("Initial unzip for log source 'file.gz' failed with GZ error -5"),
                  1);
    }
}

// A member of the short header form given a stored name of `nameLength`
// bytes.
std::string WithStoredName(std::string gz, size_t nameLength) {
    gz[3] = char(gz[3] | 0x08);
    return gz.insert(10, std::string(nameLength, 'n') + '\0');
}

// A member header longer than the raw buffer can never be completed by more
// input: an FTP transfer fails and an MG link connection drops the member,
// instead of waiting for ever with a full buffer.
TEST(InflateGZStream, AHeaderLongerThanTheRawBufferIsDamage) {
    TempDir dir;
    const std::string a = LogText(30, "a"), b = LogText(20, "b"), c = LogText(10, "c");
    const std::string gzA = Gzip(dir, "a.log", a, true);
    const std::string gzB = WithStoredName(Gzip(dir, "b.log", b, true), 600);
    const std::string gzC = Gzip(dir, "c.log", c, true);
    const char* tooLong =
        "Unzip header of log source 'db:src:file.gz' is longer than its buffer (256 bytes)";
    struct Case {
        const char* name;
        std::string gz;
        bool resynchronise;
        int result;
        std::string text;
    };
    const Case cases[] = {
        {"first member, FTP", gzB + gzA, false, GZR_ERROR, ""},
        {"after a trailer, FTP", gzA + gzB, false, GZR_ERROR, a},
        {"between members, MG link", gzA + gzB + gzC, true, GZR_TEXT, a + c},
    };
    for (const Case& t : cases) {
        for (size_t piece : {size_t(7), size_t(100), size_t(4096)}) {
            SCOPED_TRACE(std::string(t.name) + ", pieces of " + std::to_string(piece));
            JournalCapture journal;
            Feed feed = Inflate(t.gz, piece, 256, t.resynchronise, 256);
            EXPECT_EQ(feed.result, t.result);
            EXPECT_EQ(feed.text, t.text);
            EXPECT_GE(journal.Count(tooLong), 1) << testing::PrintToString(journal.Messages());
            if (!t.resynchronise) {
                EXPECT_EQ(journal.Count("Unzip failed (-5) while processing log source "
                                        "'db:src:file.gz'"),
                          1);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Local files
// ---------------------------------------------------------------------------

// Reads the whole file through small reads; the last Read result.
int ReadAll(LogFileStream* stream, std::string* text) {
    char buffer[333];
    for (;;) {
        int32_t n = stream->Read(buffer, sizeof buffer);
        if (n <= 0) return n;
        text->append(buffer, size_t(n));
    }
}

TEST(LogFileStream, PlainGzipAndConcatenatedMembers) {
    TempDir dir;
    std::string a = LogText(300, "a"), b = LogText(100, "b");
    WriteFile(dir.file("plain.log"), a);
    Gzip(dir, "a.log", a);
    Gzip(dir, "b.log", b);
    Shell("cat " + dir.file("a.log.gz") + " " + dir.file("b.log.gz") + " > " +
          dir.file("ab.log.gz"));
    struct Case {
        const char* file;
        bool compressed;
        std::string text;
    };
    for (const Case& c :
         {Case{"plain.log", false, a}, Case{"a.log.gz", true, a}, Case{"ab.log.gz", true, a + b}}) {
        SCOPED_TRACE(c.file);
        LogFileStream stream;
        ASSERT_EQ(stream.Open(dir.file(c.file).c_str(), c.compressed), 0);
        std::string text;
        EXPECT_EQ(ReadAll(&stream, &text), 0);
        EXPECT_EQ(text, c.text);
    }
}

TEST(LogFileStream, DamagedOrForeignArchivesFailClearly) {
    TempDir dir;
    std::string gz = Gzip(dir, "a.log", LogText(2000, "a"));
    WriteFile(dir.file("cut.log.gz"), gz.substr(0, gz.size() / 2));
    std::string bad = gz;
    bad[bad.size() - 6] ^= 0x40;  // the stored CRC-32
    WriteFile(dir.file("crc.log.gz"), bad);
    // The same damage in the second member of two.
    WriteFile(dir.file("crc2.log.gz"), gz + bad);
    WriteFile(dir.file("x.log"), LogText(20, "x"));
    Shell("cd " + dir.path() + " && zip -q x.zip x.log && mv x.zip zipped.log.gz");
    for (const char* file : {"cut.log.gz", "crc.log.gz", "crc2.log.gz", "zipped.log.gz"}) {
        SCOPED_TRACE(file);
        LogFileStream stream;
        ASSERT_EQ(stream.Open(dir.file(file).c_str(), true), 0);
        std::string text;
        EXPECT_EQ(ReadAll(&stream, &text), -1);
        EXPECT_STRNE(stream.ErrorText(), "");
    }
}

TEST(LogFileStream, AFileLockedElsewhereIsBusyAndHeldWhileOpen) {
    TempDir dir;
    std::string path = dir.file("a.log");
    WriteFile(path, "text\n");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    LogFileStream stream;
    EXPECT_EQ(stream.Open(path.c_str(), false), EBUSY);
    flock(fd, LOCK_UN);
    ASSERT_EQ(stream.Open(path.c_str(), false), 0);
    // While the reader has it, a writer that locks the file is refused.
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    uint64_t size = 0;
    int64_t modified = 0;
    EXPECT_TRUE(stream.Examine(&size, &modified));
    EXPECT_EQ(size, 5u);
    stream.Close();
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
}

}  // namespace
