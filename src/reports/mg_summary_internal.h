// Helpers shared by the summary phases that read counters keys: splitting a
// data set id into its field ids, and the category field's slots. Not part
// of the report engine's interface.
#pragma once

#include <cstdint>

#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"

// Slots of a category value: four 8-bit category ids, slot 0 lowest.
constexpr int kCategorySlots = 4;

inline uint32_t CategorySlot(uint32_t value, int slot) { return (value >> (8 * slot)) & 0xFF; }

inline bool IsCategoryField(const ProfileContext* context, int32_t field) {
    return field >= 0 && size_t(field) < context->fields.size() &&
           (context->fields[size_t(field)].flags & DFF_CATEGORY_FIELD) != 0;
}

// The database's category field; -1 when it has none.
inline int32_t CategoryField(const ProfileContext* context) {
    for (uint32_t f = context->layout.firstDataField; f < context->layout.firstCounterField; ++f)
        if (IsCategoryField(context, int32_t(f))) return int32_t(f);
    return -1;
}

// Fields of a data set: 1 for single-field ones, 2 pairs, 3 triplets.
inline uint32_t DataSetFieldCount(const DataSet* dataSet) {
    return dataSet->type == DST_TRIPLET ? 3 : dataSet->type == DST_PAIR ? 2 : 1;
}

// Position (0 to 2) of the category field among the data set's fields; -1
// when it holds none.
inline int32_t CategoryPosition(const ProfileContext* context, const DataSet* dataSet) {
    const int32_t fields[3] = {dataSet->fieldIndex1, dataSet->fieldIndex2, dataSet->fieldIndex3};
    for (int32_t k = 0; k < int32_t(DataSetFieldCount(dataSet)); ++k)
        if (IsCategoryField(context, fields[k])) return k;
    return -1;
}

inline bool HoldsCategoryField(const ProfileContext* context, const DataSet* dataSet) {
    return CategoryPosition(context, dataSet) >= 0;
}

// A category value with its slots renamed through the database's category
// translation table: slot 0 always, the others up to the first empty one.
inline uint32_t TranslateCategorySlots(const ProfileContext* context, uint32_t value) {
    uint32_t out = value;
    for (int slot = 0; slot < kCategorySlots; ++slot) {
        const uint32_t id = CategorySlot(value, slot);
        if (slot > 0 && id == 0) break;
        out = (out & ~(0xFFu << (8 * slot))) | (uint32_t(context->categoryTable[id]) << (8 * slot));
    }
    return out;
}
