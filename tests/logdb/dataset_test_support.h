// Helpers of the dataset and counters tests: a database context whose
// directories lie in a fresh temporary directory, with a small field table,
// and byte helpers for checking stored files.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "logdb/mg_db_fields.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "support/temp_dir.h"

// Field table of the context:
//   0 c_ip (IP)  1 cs_host  2 sc_filter_category (category)  3 cs_username
//   4 requests  5 sc_bytes (stored counters)  6 total_bytes (calculated)
// Two stored counters: rows of 16 bytes.
enum TestField : int32_t {
    kFieldIp = 0,
    kFieldHost = 1,
    kFieldCategory = 2,
    kFieldUser = 3,
    kFieldRequests = 4,
    kFieldBytes = 5,
    kFieldTotal = 6,
};
constexpr uint32_t kTestCounters = 2;
constexpr uint32_t kTestRowWidth = 8 * kTestCounters;
// Where the counters of a parsed entry lie in the tests' entry buffers.
constexpr uint32_t kTestEntryCountersOffset = 96;

struct DataSetContext {
    explicit DataSetContext(uint32_t type = DBT_V9_2) {
        profile.handle = "db1";
        profile.label.Set("Datasets");
        profile.type = type;
        EXPECT_EQ(profile.SetDirectories(dir.path().c_str()), RC_SUCCESS);
        context = std::make_unique<ProfileContext>(&profile);
        context->CopyProfileIdentity();
        std::filesystem::create_directories(profile.mainPath);
        std::filesystem::create_directories(profile.videoPath);
        const struct {
            const char* name;
            uint32_t flags;
        } fields[] = {
            {"c_ip", DFF_DATASET_FIELD | DFF_IP_FIELD},
            {"cs_host", DFF_DATASET_FIELD},
            {"sc_filter_category", DFF_DATASET_FIELD | DFF_CATEGORY_FIELD},
            {"cs_username", DFF_DATASET_FIELD},
            {"requests", DFF_COUNTER_FIELD},
            {"sc_bytes", DFF_COUNTER_FIELD},
            {"total_bytes", DFF_COUNTER_FIELD | DFF_CALCULATED_FIELD},
        };
        for (const auto& f : fields) EXPECT_TRUE(AddDatabaseField(context.get(), f.name, f.flags));
        context->layout.counterCount = kTestCounters;
        context->layout.counterBytes = kTestRowWidth;
        context->layout.entryCountersOffset = kTestEntryCountersOffset;
        LookUpNamedFields(context.get());
    }
    ~DataSetContext() { context.reset(); }  // frees the datasets before the directory goes

    ProfileContext* operator->() const { return context.get(); }
    ProfileContext* get() const { return context.get(); }
    // The database directory, ending in "/".
    std::string Root() const { return profile.rootDirectory; }
    // A file of the database directory.
    std::string RootFile(const std::string& name) const { return Root() + name; }

    TempDir dir;
    Profile profile;
    std::unique_ptr<ProfileContext> context;
};

// zlib's CRC-32 of `size` bytes of `bytes` from `at`.
inline uint32_t ZlibCrc(const std::string& bytes, size_t at, size_t size) {
    return uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + at), uInt(size)));
}

inline uint32_t WordAt(const std::string& bytes, size_t at) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    return word;
}

// Little-endian bytes of integers, for building and checking files.
inline std::string Le32(uint32_t value) {
    std::string out(4, '\0');
    std::memcpy(out.data(), &value, 4);
    return out;
}
inline std::string Le64(uint64_t value) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
}
// Bytes from hexadecimal pairs ("02 00 61").
inline std::string Hex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == ' ') continue;
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
        ++i;
    }
    return out;
}
