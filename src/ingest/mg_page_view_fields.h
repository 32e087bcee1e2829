// The values of a log entry by named column, as the page-view rules read and
// rewrite them. Internal to mg_page_view*.cpp.
//
// A column the database does not have reads as absent, and writing it does
// nothing; "present" means a non-null value.
#pragma once

#include <cstdint>

#include "ingest/mg_logentry.h"
#include "logdb/mg_profile_context.h"

struct PageViewFields {
    PageViewFields(const ProfileContext* db, LogEntry* entry)
        : database(db),
          values(LogEntryValues(entry, db->layout)),
          lengths(LogEntryLengths(entry, db->layout)),
          counters(LogEntryCounters(entry, db->layout)) {}

    bool Has(int32_t column) const {
        return column >= 0 && uint32_t(column) < database->layout.columnCount;
    }
    char* Value(int32_t column) const { return Has(column) ? values[column] : nullptr; }
    // 0 for an absent value.
    int32_t Length(int32_t column) const {
        return Has(column) && values[column] != nullptr ? lengths[column] : 0;
    }
    // Sets the value (null: removes it) with its length.
    void Set(int32_t column, const char* value, int32_t length) const {
        if (!Has(column)) return;
        // Constant texts are never written through: the processors only read values.
        values[column] = const_cast<char*>(value);
        lengths[column] = value != nullptr ? length : 0;
    }
    template <size_t N>
    void SetText(int32_t column, const char (&text)[N]) const {
        Set(column, text, int32_t(N - 1));
    }
    void Remove(int32_t column) const { Set(column, nullptr, 0); }
    // Counter `position` of the field model's counter order; a database with
    // fewer counters keeps nothing.
    void SetCounter(uint32_t position, int64_t value) const {
        if (position < database->layout.counterCount) counters[position] = value;
    }
    int64_t Counter(uint32_t position) const {
        return position < database->layout.counterCount ? counters[position] : 0;
    }

    const ProfileContext* database;
    char** values;
    int32_t* lengths;
    int64_t* counters;
};
