/*
 * Builds small zip archives in memory, byte by byte, and runs the extractor for stored entries on
 * them. BuildZip notes where each record begins, and the damage tests use those offsets to change
 * single fields before the archive is written to a temporary directory. The extractor then unpacks
 * into a separate output directory, and the tests compare its return value, message, errno and the
 * files it left. The extraction record carries the message from one call to the check after it, so
 * it is initialised before each test and released afterwards.
 */
#include "core/mg_zip.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Writes archives in the portal's shape: stored entries, data descriptors,
// made by Unix 4.5, no comments. The real zip tool cannot produce this shape
// (it writes its own version and attributes), so archives are built here and
// checked with the real unzip.
struct ZipEntry {
    std::string name;
    std::string data;
};

enum class Zip64 {
    kNone,        // plain entries
    kSizesAndOffset, // sizes and local offset in the zip64 field, 24-byte descriptors
    kOffsetOnly,  // only the local offset in the zip64 field, 16-byte descriptors
};

// Zip numbers are stored low byte first, whatever the host's byte order: 0x032D becomes the bytes
// 2D 03.
void Put16(std::string& s, uint32_t v) {
    s.push_back(char(v & 0xFF));
    s.push_back(char((v >> 8) & 0xFF));
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
void Put64(std::string& s, uint64_t v) {
    Put32(s, uint32_t(v));
    Put32(s, uint32_t(v >> 32));
}
// Overwrites bytes in place without changing the length, so the offsets noted in ZipLayout stay
// valid after a change. The position must lie inside the string.
void Set16(std::string& s, size_t at, uint32_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char((v >> 8) & 0xFF);
}
void Set32(std::string& s, size_t at, uint32_t v) {
    Set16(s, at, v & 0xFFFF);
    Set16(s, at + 2, v >> 16);
}

// Offsets of the parts of a built archive, for the damage tests.
struct ZipLayout {
    // These run parallel to the entry list: index i is the start of that part for entry i.
    std::vector<size_t> local, data, descriptor, central;
    // The two zip64 offsets stay 0 for a plain archive, so only cases built in a zip64 mode may
    // use them.
    size_t end = 0, zip64End = 0, locator = 0;
};

// Writes local headers with data first, then the central directory, then the end records, because
// each later part stores offsets or sizes of the earlier ones. The mode decides which 32-bit
// fields are replaced by 64-bit ones; layout, when given, receives the offsets.
std::string BuildZip(const std::vector<ZipEntry>& entries, Zip64 mode,
                     ZipLayout* layout = nullptr) {
    ZipLayout l;
    std::string zip;
    std::vector<uint32_t> crcs;
    const uint32_t kTime = 0x5A8C6A40;
    for (const auto& e : entries) {
        uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                      uInt(e.data.size())));
        crcs.push_back(crc);
        l.local.push_back(zip.size());
        Put32(zip, 0x04034b50);
        Put16(zip, 10);
        // Flag bit 3 says that CRC and sizes follow the data in a descriptor. That is why the
        // three 32-bit fields after the time are written as 0.
        Put16(zip, 8);
        // Method 0 means stored: the data is copied as it is, and compressed and uncompressed size
        // are equal throughout.
        Put16(zip, 0);
        Put32(zip, kTime);
        Put32(zip, 0);
        Put32(zip, 0);
        Put32(zip, 0);
        Put16(zip, uint32_t(e.name.size()));
        Put16(zip, 0);
        zip += e.name;
        l.data.push_back(zip.size());
        zip += e.data;
        l.descriptor.push_back(zip.size());
        Put32(zip, 0x08074b50);
        Put32(zip, crc);
        // The size fields decide the descriptor's length: 4 + 4 + 8 + 8 = 24 bytes here, 4 + 4 + 4
        // + 4 = 16 otherwise.
        if (mode == Zip64::kSizesAndOffset) {
            Put64(zip, e.data.size());
            Put64(zip, e.data.size());
        } else {
            Put32(zip, uint32_t(e.data.size()));
            Put32(zip, uint32_t(e.data.size()));
        }
    }
    size_t centralStart = zip.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        l.central.push_back(zip.size());
        bool z64 = mode != Zip64::kNone;
        bool sizes = mode == Zip64::kSizesAndOffset;
        Put32(zip, 0x02014b50);
        // The high byte 3 stands for Unix and the low byte 0x2D, 45, for version 4.5.
        Put16(zip, 0x032D);
        Put16(zip, z64 ? 45 : 10);
        Put16(zip, 8);
        Put16(zip, 0);
        Put32(zip, kTime);
        Put32(zip, crcs[i]);
        // All bits set tells a reader to take the value from the zip64 extra field.
        Put32(zip, sizes ? 0xFFFFFFFF : uint32_t(e.data.size()));
        Put32(zip, sizes ? 0xFFFFFFFF : uint32_t(e.data.size()));
        Put16(zip, uint32_t(e.name.size()));
        // Length of the whole extra field: a 4-byte header plus two sizes and an offset, 28 bytes,
        // or plus the offset alone, 12 bytes.
        Put16(zip, z64 ? (sizes ? 4 + 24 : 4 + 8) : 0);
        Put16(zip, 0);
        Put16(zip, 0);
        Put16(zip, 0);
        Put32(zip, 0x11200000);
        Put32(zip, z64 ? 0xFFFFFFFF : uint32_t(l.local[i]));
        zip += e.name;
        if (z64) {
            Put16(zip, 1);
            // The length inside the field leaves out its own 4-byte header, hence 24 or 8 and not
            // 28 or 12.
            Put16(zip, sizes ? 24 : 8);
            // The zip64 field holds only the values masked in the fixed record, in a set order:
            // uncompressed size, compressed size, local offset. Writing the sizes without masking
            // them above would make a reader take the first size for the offset.
            if (sizes) {
                Put64(zip, e.data.size());
                Put64(zip, e.data.size());
            }
            Put64(zip, l.local[i]);
        }
    }
    size_t centralSize = zip.size() - centralStart;
    if (mode != Zip64::kNone) {
        l.zip64End = zip.size();
        Put32(zip, 0x06064b50);
        // Size of the rest of this record, without the signature and this field: 2 + 2 + 4 + 4 + 4
        // * 8 = 44.
        Put64(zip, 44);
        Put16(zip, 45);
        Put16(zip, 45);
        Put32(zip, 0);
        Put32(zip, 0);
        Put64(zip, entries.size());
        Put64(zip, entries.size());
        Put64(zip, centralSize);
        Put64(zip, centralStart);
        l.locator = zip.size();
        Put32(zip, 0x07064b50);
        Put32(zip, 0);
        // The locator has a fixed size and sits directly before the end record, so a reader
        // working backwards finds it and through it the zip64 end record.
        Put64(zip, l.zip64End);
        Put32(zip, 1);
    }
    l.end = zip.size();
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, uint32_t(entries.size()));
    Put16(zip, uint32_t(entries.size()));
    Put32(zip, uint32_t(centralSize));
    // Only the offset is masked in the zip64 modes; entry counts and directory size keep their
    // real values.
    Put32(zip, mode != Zip64::kNone ? 0xFFFFFFFF : uint32_t(centralStart));
    // No comment, so the end record is exactly the last 22 bytes of the archive.
    Put16(zip, 0);
    if (layout) *layout = l;
    return zip;
}

// Repeatable pseudo-random bytes: the same size and seed give the same data in each run. The top
// byte of the state is used because the low bits of such a generator repeat after short periods.
std::string Pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

// Tests refer to these entries by index and rely on their sizes and names. The first name has 28
// characters, which some damage offsets contain as a number, and the second entry must be longer
// than 20000 bytes for the damaged data byte.
const std::vector<ZipEntry> kEntries = {
    {"SG_main__420250101010000.log", "#Fields: date time c-ip\n2025-01-01 01:00:00 10.0.0.1\n"},
    {"second.log", Pattern(40000, 1)},  // spans several transfer chunks
    {"b", Pattern(16384, 2)},           // exactly one chunk
};

class ZipTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_out = m_root + "/out";
        fs::create_directory(m_out);
        ZipExtractInit(&m_record);
    }
    void TearDown() override {
        ZipExtractRelease(&m_record);
    }

    // The default name is reused, so a later archive replaces the earlier one within a test.
    std::string Save(const std::string& bytes, const std::string& name = "a.zip") const {
        std::string path = m_temp.file(name);
        WriteFile(path, bytes);
        return path;
    }
    // An independent check of BuildZip: unzip -t reads the entries and compares their CRCs, and
    // its exit code 0 means that it found nothing wrong. The unzip tool must be installed where
    // the tests run.
    static bool UnzipAccepts(const std::string& path) {
        return system(("unzip -tqq '" + path + "' >/dev/null 2>&1").c_str()) == 0;
    }
    // Without a name buffer the extractor is called with null and size 0, for tests that do not
    // ask for the first entry's name.
    int Extract(const std::string& archive, char* name = nullptr, size_t size = 0) {
        return ZipExtractStored(&m_record, archive.c_str(), m_out.c_str(), name, size);
    }
    std::string Message() const { return ZipExtractMessage(&m_record); }

    // Members are initialised in the order of declaration and m_root takes its path from m_temp,
    // so m_temp must stay in front.
    TempDir m_temp{"mg_zip_test."};
    std::string m_root = m_temp.path();
    std::string m_out;
    ZipExtractRecord m_record;
};

TEST_F(ZipTest, ExtractsPlainAndZip64ArchivesByteIdentical) {
    for (Zip64 mode : {Zip64::kNone, Zip64::kSizesAndOffset, Zip64::kOffsetOnly}) {
        std::string archive = Save(BuildZip(kEntries, mode));
        ASSERT_TRUE(UnzipAccepts(archive)) << int(mode);
        // Filled beforehand so that an untouched buffer cannot pass for a returned name.
        char name[128] = "junk";
        ASSERT_EQ(Extract(archive, name, sizeof name), 0) << Message();
        EXPECT_STREQ(name, kEntries[0].name.c_str());
        for (const auto& e : kEntries) EXPECT_EQ(ReadFile(m_out + "/" + e.name), e.data) << e.name;
        // Empties the output between modes; otherwise files from the previous round could satisfy
        // the comparison.
        fs::remove_all(m_out);
        fs::create_directory(m_out);
    }
}

TEST_F(ZipTest, ReplacesExistingFilesAndCutsTheName) {
    // The old file is longer than the new 16384 bytes, so overwriting without truncating would
    // leave a tail of z and fail the comparison.
    std::ofstream(m_out + "/b", std::ios::binary) << std::string(100000, 'z');
    std::string archive = Save(BuildZip(kEntries, Zip64::kNone));
    char name[5];
    ASSERT_EQ(Extract(archive, name, sizeof name), 0) << Message();
    // Five bytes hold four characters and the terminator. A name buffer that is too small cuts the
    // name but does not fail the extraction.
    EXPECT_STREQ(name, "SG_m");
    EXPECT_EQ(ReadFile(m_out + "/b"), kEntries[2].data);
}

TEST_F(ZipTest, RefusesArchivesOfTheRealZipTool) {
    // Right method and no comment, but not the portal's shape.
    std::ofstream(m_root + "/in.log") << "line\n";
    for (const char* options : {"-0 -X -D", "-X -D"}) {
        // zip updates an archive that already exists, so the one made with the previous options
        // has to go first.
        fs::remove(m_root + "/real.zip");
        ASSERT_EQ(system(("cd '" + m_root + "' && zip -q " + options + " real.zip in.log").c_str()),
                  0);
        EXPECT_EQ(Extract(m_root + "/real.zip"), -1);
        EXPECT_EQ(Message(), "Failed (87) to validate expected central directory file contents");
        EXPECT_EQ(errno, 87);
    }
}

// Makes central record `to` describe entry `from` (CRC, sizes and local
// offset), leaving its name and the rest of the archive as they are.
void RepeatEntry(std::string& z, const ZipLayout& l, size_t from, size_t to, Zip64 mode) {
    // Offsets of CRC, compressed size and uncompressed size in a central record. They are copied
    // together so that the repeated data still matches and only the local offset is left to object
    // to.
    for (size_t field : {16, 20, 24}) {
        const std::string value = z.substr(l.central[from] + field, 4);
        z.replace(l.central[to] + field, 4, value);
    }
    if (mode == Zip64::kNone) {
        // The 32-bit local header offset is at byte 42 of the central record.
        Set32(z, l.central[to] + 42, uint32_t(l.local[from]));
    } else {
        // The offset lies in the zip64 field after the name and the field's
        // 4-byte header.
        Set32(z, l.central[to] + 46 + kEntries[to].name.size() + 4, uint32_t(l.local[from]));
    }
}

// One change to a sound archive and the refusal it must cause. The mode selects the archive to
// build and so which parts the damage function may touch.
struct DamageCase {
    const char* what;
    Zip64 mode;
    std::function<void(std::string&, const ZipLayout&)> damage;
    // The number in parentheses is also the errno the call must leave behind.
    const char* message;
};

// The added numbers are field positions in the zip records. In the end record, 4 is the disk
// number, 10 the total entry count and 20 the comment length. In a central record, 4 is the maker,
// 8 the flags, 10 the method, 24 the uncompressed size, 30 the extra length and 38 the external
// attributes. In a local header, 14 is the CRC and 28 the extra length. For zip64, 46 + 28 skips
// the fixed part and the first entry's name, and 4 + 8 more reaches the compressed size.
const DamageCase kDamageCases[] = {
    {"comment", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) {
         // A valid comment of 7 bytes with its length filled in. It moves the end record forward,
         // so the bytes 22 before the end of the archive no longer begin with the signature.
         Set16(z, l.end + 20, 7);
         z += "comment";
     },
     "Failed (87) to validate end record signature"},
    {"second disk", Zip64::kNone, [](std::string& z, const ZipLayout& l) { Set16(z, l.end + 4, 1); },
     "Failed (87) to validate expected end record contents"},
    {"entry counts differ", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.end + 10, 2); },
     "Failed (87) to validate expected end record contents"},
    {"damaged data byte", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { z[l.data[1] + 20000] ^= 0x40; },
     "Failed (87) to validate expected data descriptor contents"},
    {"descriptor signature", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { z[l.descriptor[0]] = 'Q'; },
     "Failed (87) to validate data descriptor signature"},
    {"descriptor size", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set32(z, l.descriptor[0] + 12, 1); },
     "Failed (87) to validate expected data descriptor contents"},
    {"deflated entry", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.central[0] + 10, 8); },
     "Failed (87) to validate expected central directory file contents"},
    {"no data descriptor", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.central[0] + 8, 0); },
     "Failed (87) to validate expected central directory file contents"},
    {"other maker", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.central[1] + 4, 0x031E); },
     "Failed (87) to validate expected central directory file contents"},
    {"other attributes", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set32(z, l.central[0] + 38, 0x81A40000); },
     "Failed (87) to validate expected central directory file contents"},
    {"central signature", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { z[l.central[0]] = 'Q'; },
     "Failed (87) to validate central directory file signature"},
    {"plain entry with extra field", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.central[2] + 30, 4); },
     "Failed (87) with unexpected populated central directory zip64 field"},
    {"plain entry with zip64 size", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set32(z, l.central[0] + 24, 0xFFFFFFFF); },
     "Failed (87) to validate expected central directory file contents"},
    {"local signature", Zip64::kNone, [](std::string& z, const ZipLayout& l) { z[l.local[0]] = 'Q'; },
     "Failed (87) to validate local file signature"},
    {"local CRC filled", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set32(z, l.local[0] + 14, 1); },
     "Failed (87) to validate expected local file contents"},
    {"local extra field", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.local[0] + 28, 1); },
     "Failed (87) to validate expected local file contents"},
    // A central record copied from an earlier one (the archive stays valid
    // otherwise) would extract the same bytes once per record.
    {"entry repeating an earlier one", Zip64::kNone,
     [](std::string& z, const ZipLayout& l) { RepeatEntry(z, l, 0, 1, Zip64::kNone); },
     "Failed (87) to validate local file header offset"},
    {"zip64 entry repeating an earlier one", Zip64::kOffsetOnly,
     [](std::string& z, const ZipLayout& l) { RepeatEntry(z, l, 1, 2, Zip64::kOffsetOnly); },
     "Failed (87) to validate local file header offset"},
    {"zip64 entry without zip64 field", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.central[0] + 30, 0); },
     "Failed (87) to find populated central directory zip64 field"},
    {"zip64 field id", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.central[0] + 46 + 28, 9); },
     "Failed (87) to validate expected central directory zip64 field contents"},
    {"zip64 field sizes differ", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { Set32(z, l.central[0] + 46 + 28 + 4 + 8, 5); },
     "Failed (87) to validate central directory zip64 file sizes"},
    {"zip64 descriptor", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { Set32(z, l.descriptor[0] + 16, 1); },
     "Failed (87) to validate expected zip64 data descriptor contents"},
    {"zip64 descriptor signature", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { z[l.descriptor[0] + 1] = 'Q'; },
     "Failed (87) to validate zip64 data descriptor signature"},
    {"zip64 damaged data byte", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { z[l.data[0]] ^= 1; },
     "Failed (87) to validate expected zip64 data descriptor contents"},
    {"zip64 locator signature", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { z[l.locator] = 'Q'; },
     "Failed (87) to validate zip64 end locator signature"},
    {"zip64 locator disks", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { Set32(z, l.locator + 16, 2); },
     "Failed (87) to validate expected zip64 end locator contents"},
    {"zip64 end signature", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { z[l.zip64End] = 'Q'; },
     "Failed (87) to validate zip64 end record signature"},
    {"zip64 end maker", Zip64::kSizesAndOffset,
     [](std::string& z, const ZipLayout& l) { Set16(z, l.zip64End + 12, 0x032D); },
     "Failed (87) to validate expected zip64 end record contents"},
    {"truncated archive", Zip64::kNone, [](std::string& z, const ZipLayout&) { z.resize(10); },
     "Failed (22) to seek to end record"},
};

TEST_F(ZipTest, DamageGivesTheExactMessage) {
    for (const auto& c : kDamageCases) {
        // Each case damages a fresh archive, so changes do not add up from one case to the next.
        ZipLayout layout;
        std::string zip = BuildZip(kEntries, c.mode, &layout);
        c.damage(zip, layout);
        errno = 0;
        EXPECT_EQ(Extract(Save(zip)), -1) << c.what;
        EXPECT_EQ(Message(), c.message) << c.what;
        int code = 0;
        // Takes the expected errno from the expected message, 87 or 22 in this table, so that the
        // two cannot drift apart.
        ASSERT_EQ(sscanf(c.message, "Failed (%d)", &code), 1);
        EXPECT_EQ(errno, code) << c.what;
    }
}

TEST_F(ZipTest, DamagedDataIsWrittenBeforeItIsRefused) {
    ZipLayout layout;
    std::string zip = BuildZip(kEntries, Zip64::kNone, &layout);
    // Flips one bit and keeps the length, so only the CRC disagrees, and that is known only after
    // the data has been read.
    zip[layout.data[0] + 3] ^= 0x20;
    ASSERT_EQ(Extract(Save(zip)), -1);
    // The refused entry's file stays behind at full size. A caller must therefore not take the
    // presence of a file as proof of a successful extraction.
    EXPECT_EQ(ReadFile(m_out + "/" + kEntries[0].name).size(), kEntries[0].data.size());
    // Extraction stops at the first bad entry, and the ones after it are not created.
    EXPECT_FALSE(fs::exists(m_out + "/second.log"));
}

TEST_F(ZipTest, RefusesEntriesTheShapeForbids) {
    struct Case {
        std::vector<ZipEntry> entries;
        const char* message;
    } const kCases[] = {
        {{{std::string(64, 'n'), "data"}},
         "Failed (87) to validate expected central directory file contents"},
        {{{"empty.log", ""}}, "Failed (87) to validate expected central directory file contents"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Extract(Save(BuildZip(c.entries, Zip64::kNone))), -1);
        EXPECT_EQ(Message(), c.message);
    }
    // The longest accepted name.
    std::string longest(63, 'n');
    // 63 characters pass and 64, tried above, do not, which pins the limit from both sides.
    ASSERT_EQ(Extract(Save(BuildZip({{longest, "data"}}, Zip64::kNone))), 0) << Message();
    EXPECT_EQ(ReadFile(m_out + "/" + longest), "data");
}

TEST_F(ZipTest, EntryNamesNeverLeaveTheDirectory) {
    // The subdirectory exists so that sub/x could really be created; its refusal then comes from
    // the name check and not from a missing directory.
    fs::create_directory(m_root + "/out/sub");
    // Control characters would reach the journal and the log source's
    // listing as they are.
    for (const char* name : {"../x", "/x", "sub/x", "sub\\x", "..", ".", ".hidden", "a..b",
                             "../../tmp/x", "a\nb.log", "a\rb.log", "\x1b[31mred.log",
                             "tab\t.log", "del\x7f.log"}) {
        EXPECT_EQ(Extract(Save(BuildZip({{name, "evil"}}, Zip64::kNone))), -1) << name;
        EXPECT_EQ(Message(), "Failed (87) to validate local file entry name") << name;
    }
    // The length is given because construction from a plain literal would stop at the zero byte
    // and leave just "a".
    std::string nul("a\0b", 3);
    EXPECT_EQ(Extract(Save(BuildZip({{nul, "evil"}}, Zip64::kNone))), -1);
    EXPECT_EQ(Message(), "Failed (87) to validate local file entry name");
    // Where "../x" would have landed, seen from the output directory.
    EXPECT_FALSE(fs::exists(m_root + "/x"));
    EXPECT_FALSE(fs::exists(m_out + "/sub/x"));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_out), {}), 1);  // only sub/

    // A link already in the directory is not written through.
    std::ofstream(m_root + "/target") << "keep";
    // The link's name is acceptable, so the refusal has to come from opening the file. ELOOP is
    // what Linux reports when a link is met at the end of a path that must not be followed.
    fs::create_symlink(m_root + "/target", m_out + "/x.log");
    EXPECT_EQ(Extract(Save(BuildZip({{"x.log", "evil"}}, Zip64::kNone))), -1);
    EXPECT_EQ(Message(), "Failed (" + std::to_string(ELOOP) + ") to open entry file '" + m_out +
                             "/x.log'");
    EXPECT_EQ(ReadFile(m_root + "/target"), "keep");
}

TEST_F(ZipTest, ParameterAndSystemFailures) {
    std::string archive = Save(BuildZip(kEntries, Zip64::kNone));
    // Exactly as many characters as the limit, which is already one too many; the longest accepted
    // directory, one shorter, is tried at the end.
    std::string longDir(kZipDirectoryLimit, 'd');
    struct Case {
        const char* archive;
        const char* directory;
        std::string message;
    } const kCases[] = {
        {nullptr, m_out.c_str(), "(87) Invalid parameters"},
        {archive.c_str(), nullptr, "(87) Invalid parameters"},
        {archive.c_str(), longDir.c_str(), "(87) Invalid parameters"},
        {"/nonexistent/a.zip", m_out.c_str(), "Failed (2) to open archive"},
        {archive.c_str(), "/nonexistent",
         "Failed (2) to open entry file '/nonexistent/" + kEntries[0].name + "'"},
    };
    for (const auto& c : kCases) {
        // Cleared so that a nonzero value afterwards must come from this call and not from an
        // earlier case.
        errno = 0;
        EXPECT_EQ(ZipExtractStored(&m_record, c.archive, c.directory, nullptr, 0), -1);
        EXPECT_EQ(Message(), c.message);
        EXPECT_NE(errno, 0);
    }
    // The directory limit leaves room for a name of 63 characters.
    std::string longestDir = m_root + "/" + std::string(200, 'd') + "/";
    // Fills the path up to one character below the limit. It is split into two components because
    // Linux allows at most 255 bytes in a single one.
    longestDir += std::string(kZipDirectoryLimit - 1 - longestDir.size(), 'e');
    ASSERT_EQ(longestDir.size(), kZipDirectoryLimit - 1);
    fs::create_directories(longestDir);
    EXPECT_EQ(ZipExtractStored(&m_record, archive.c_str(), longestDir.c_str(), nullptr, 0), 0)
        << Message();
}

TEST_F(ZipTest, LongMessagesAreCut) {
    // The missing directory makes the open fail, and its 120 characters make the path in the
    // message too long for the message buffer.
    std::string dir = m_root + "/missing/" + std::string(120, 'q');
    std::string archive = Save(BuildZip(kEntries, Zip64::kNone));
    EXPECT_EQ(ZipExtractStored(&m_record, archive.c_str(), dir.c_str(), nullptr, 0), -1);
    // The last byte of the buffer is kept for the terminator.
    EXPECT_EQ(Message().size(), kZipMessageSize - 1);
    // rfind with position 0 tests for a prefix: the beginning of the message, with the error
    // number, survives and the path loses its end.
    EXPECT_EQ(Message().rfind("Failed (2) to open entry file '", 0), 0u);
}

}  // namespace
