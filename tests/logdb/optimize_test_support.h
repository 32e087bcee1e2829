// Helpers of the database optimisation tests: a value-level dump of a
// loaded database, in which every id is replaced by the value it stands
// for, so that a database before and after renumbering compares equal when
// and only when it holds the same values:
//   - every record of every hour: second, check word, each data field (a
//     dataset value as its text, the category field as its texts joined by
//     ';', any other value as its number) and its counters;
//   - every hour and day counters table of every dataset: the rows by the
//     text of their key (a pair or triplet as its members' texts);
//   - every hour's user index: each user's text with its record numbers.
#pragma once

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logdb/mg_counters.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_indexes.h"
#include "logdb/mg_logdb.h"
#include "logdb/mg_profile_context.h"
#include "support/temp_dir.h"

namespace optimize_test {

inline std::string IdText(const ProfileContext* c, int32_t field, uint32_t id, bool packed) {
    if (field < 0 || size_t(field) >= c->fields.size()) return "?";
    const DatabaseFieldRow& row = c->fields[size_t(field)];
    if (!(row.flags & DFF_DATASET_FIELD) || row.dataSetIndex < 0) return std::to_string(id);
    const DataSet* d = c->singleDataSets[size_t(row.dataSetIndex)];
    char buffer[kIdToStringBufferSize];
    if (!packed) return id ? IdToString(d, id, buffer) : "<none>";
    std::string text;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t byte = (id >> shift) & 0xFF;
        if (byte == 0 && shift != 0) break;
        text += std::string(shift ? ";" : "") + (byte ? IdToString(d, byte, buffer) : "<none>");
    }
    return text;
}

// Category values are packed in records regardless of the profile, but in counter keys only when
// mergeCategories is set, so the caller must say which of the two it is reading. The range check
// comes first because `field` indexes the vector.
inline bool Packed(const ProfileContext* c, int32_t field, bool counters) {
    const bool category = field >= 0 && size_t(field) < c->fields.size() &&
                          (c->fields[size_t(field)].flags & DFF_CATEGORY_FIELD);
    return category && (!counters || c->mergeCategories);
}

// For an address or string dataset the key is itself an id of its one field. Otherwise the key
// stands for a pair or triplet, which is split into member ids, each written by the rules of its
// own field.
inline std::string KeyText(const ProfileContext* c, const DataSet* d, uint32_t key) {
    if (d->type == DST_IPV4 || d->type == DST_STRING)
        return IdText(c, d->fieldIndex1, key, Packed(c, d->fieldIndex1, true));
    if (key == 0) return "<none>";
    uint32_t ids[3] = {0, 0, 0};
    // Both splitters return nonzero on failure, which becomes text in the dump instead of stopping
    // it. For a pair, ids[2] stays 0 and the loop below does not read it.
    if ((d->type == DST_TRIPLET ? IdToTriplet(d, key, &ids[0], &ids[1], &ids[2])
                                : IdToPair(d, key, &ids[0], &ids[1])) != 0)
        return "<bad tuple>";
    const int32_t fields[3] = {d->fieldIndex1, d->fieldIndex2, d->fieldIndex3};
    std::string text = "(";
    for (int m = 0; m < (d->type == DST_TRIPLET ? 3 : 2); ++m)
        text.append(m ? "|" : "").append(IdText(c, fields[m], ids[m], Packed(c, fields[m], true)));
    return text + ")";
}

// `hour` is an hour number or a day number, as `kind` asks: Dump() passes days with
// DFK_DAY_COUNTERS.
inline void DumpCounters(ProfileContext* c, int64_t hour, bool video, int kind, std::string& out) {
    for (const std::vector<DataSet*>* list : {&c->singleDataSets, &c->multiDataSets}) {
        for (const DataSet* d : *list) {
            int result = 0;
            CTree* tree = LoadExistingCounters(c, hour, d, kind, &result, video);
            // A dataset without a tree adds nothing to the dump, not even its heading.
            if (!tree) continue;
            char ids[kDataSetFieldIdsSize];
            out += "  counters " + std::string(FormatDataSetFieldIds(d, ids)) +
                   (result ? " damaged" : "") + "\n";
            // Sorted by key text, because the order of rows in the tree may change with the ids
            // while the dump must not.
            std::map<std::string, std::string> rows;
            for (uint32_t i = 1; i < CTreeCount(tree); ++i) {
                std::string row;
                const int64_t* values = CTreeRowAt(tree, i);
                for (uint32_t n = 0; n < c->layout.counterCount; ++n)
                    row.append(" ").append(std::to_string(values[n]));
                // Appending keeps rows whose keys have the same text visible: " 3 10" and " 2 5"
                // become " 3 10 2 5" instead of one replacing the other.
                rows[KeyText(c, d, CTreeKeyAt(tree, i))] += row;
            }
            for (const auto& [key, row] : rows) out += "    " + key + ":" + row + "\n";
            CTreeFree(&tree);
        }
    }
}

inline void DumpRecords(ProfileContext* c, int64_t hour, bool video, std::string& out) {
    char path[kDatabasePathSize];
    OpenDatabaseFile(c, hour, DFK_RECORDS, DFM_EXISTS, nullptr, nullptr, path, video);
    const std::string bytes = ReadFile(path);
    const FieldLayout& layout = c->layout;
    // What remains of a record after its header and counters is an array of 4-byte fields, so 40
    // remaining bytes mean 10 fields.
    const uint32_t fields = (layout.recordSize - kMainRecordHeaderSize - layout.counterBytes) / 4;
    out += "  records " + std::to_string(bytes.size() / layout.recordSize) + "\n";
    // A tail shorter than a record is neither counted above nor read here: with 40-byte records,
    // 100 bytes give two records.
    for (size_t at = 0; at + layout.recordSize <= bytes.size(); at += layout.recordSize) {
        const uint8_t* record = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        uint32_t header[2];
        memcpy(header, record, sizeof header);
        std::string line = "    " + std::to_string(header[0]) + " " + std::to_string(header[1]);
        for (uint32_t n = 0; n < fields; ++n) {
            const int32_t field = int32_t(layout.firstDataField + n);
            line.append(" ").append(
                IdText(c, field, MainRecordValue(c, record, field), Packed(c, field, false)));
        }
        std::vector<int64_t> counters(layout.counterCount);
        DecodeMainRecordCounters(record, fields, counters.data(), layout.counterCount);
        for (int64_t v : counters) line.append(" ").append(std::to_string(v));
        out += line + "\n";
    }
}

// An index that cannot be loaded is dumped with its result code, so that two databases differ when
// only one of them has the index or when the codes differ.
inline void DumpUserIndex(ProfileContext* c, int64_t hour, bool video, std::string& out) {
    int result = 0;
    UserIndex* index = LoadUserIndex(c, hour, false, video, &result);
    if (!index) {
        out += "  no user index (" + std::to_string(result) + ")\n";
        return;
    }
    std::map<std::string, std::vector<uint32_t>> users;
    for (uint32_t i = 1; i < index->nodesUsed; ++i) {
        const UserIndexNode& node = index->nodes[i];
        std::vector<uint32_t>& records =
            users[IdText(c, c->userIndexField, node.userId, false)];
        // Range number 0 ends the chain. Both ends of a range are included: a chain of 3-5 and 9-9
        // with an open range 12-13 gives 3 4 5 9 12 13.
        for (uint32_t r = node.firstRange; r != 0; r = index->ranges[r].next)
            for (uint32_t n = index->ranges[r].first; n <= index->ranges[r].last; ++n)
                records.push_back(n);
        if (node.openRange)
            for (uint32_t n = node.openFirst; n <= node.openLast; ++n) records.push_back(n);
    }
    UserIndexFree(index);
    out += "  user index\n";
    for (const auto& [user, records] : users) {
        out += "    " + user + ":";
        for (uint32_t n : records) out.append(" ").append(std::to_string(n));
        out += "\n";
    }
}

// The dump of a loaded database (datasets loaded, hours listed).
inline std::string Dump(ProfileContext* c) {
    std::string out;
    // Many hours share one day, so the days are gathered in a set and each day's counters are
    // dumped once, after the hours. Main days come before video days, as false sorts before true.
    std::set<std::pair<bool, int64_t>> days;
    for (bool video : {false, true}) {
        for (int64_t time : video ? c->videoHours : c->mainHours) {
            const int64_t hour = time / kSecondsPerHour;
            out += std::string(video ? "video" : "main") + " hour " + std::to_string(hour) + "\n";
            DumpRecords(c, hour, video, out);
            DumpCounters(c, hour, video, DFK_HOUR_COUNTERS, out);
            DumpUserIndex(c, hour, video, out);
            days.insert({video, DayOfHour(hour)});
        }
    }
    for (const auto& [video, day] : days) {
        out += std::string(video ? "video" : "main") + " day " + std::to_string(day) + "\n";
        DumpCounters(c, day, video, DFK_DAY_COUNTERS, out);
    }
    return out;
}

}  // namespace optimize_test
