// Filter matching; see mg_filter_match.h.
#include "reports/mg_filter_match.h"

#include <algorithm>
#include <cstring>

#include "logdb/mg_db_fields.h"
#include "logdb/mg_profile_context.h"

namespace {

// Slots of a packed category value.
constexpr uint32_t kCategorySlots = 4;

// What one clause says about one value.
enum Verdict { kAccept, kReject, kPass };

Verdict ApplyClause(const FilterClause& clause, uint32_t value) {
    if (clause.type == kClauseMustMatch) return ClauseHasId(clause, value) ? kAccept : kReject;
    if (clause.type == kClauseMustNotMatch) return ClauseHasId(clause, value) ? kReject : kAccept;
    return kPass;
}

// The slots of a category value against a clause: whether any examined
// slot is in the ids, and the pack (from slot 0 on) of the slots that are
// in them (`wantIn`) or not.
struct SlotResult {
    bool anyIn = false;
    uint32_t reduced = 0;
};

SlotResult ApplySlots(const FilterClause& clause, uint32_t value, bool wantIn) {
    SlotResult r;
    uint32_t packed = 0;
    for (uint32_t slot = 0; slot < kCategorySlots; ++slot) {
        const uint32_t id = (value >> (8 * slot)) & 0xFF;
        if (slot > 0 && id == 0) break;
        const bool in = ClauseHasId(clause, id);
        r.anyIn |= in;
        if (in == wantIn) r.reduced |= id << (8 * packed++);
    }
    return r;
}

// A category clause. `rewriteMatch`: a must-match clause that accepts
// stores the categories that passed; `rewriteExclusion`: a must-not-match
// clause that leaves some category stores those and accepts.
Verdict ApplyCategoryClause(const FilterClause& clause, uint32_t* value, bool rewriteMatch,
                            bool rewriteExclusion) {
    if (clause.type == kClauseMustMatch) {
        const SlotResult r = ApplySlots(clause, *value, true);
        if (!r.anyIn) return kReject;
        // Only an accepting clause rewrites: a rejecting one would leave 0
        // for the alternatives that follow it.
        if (rewriteMatch) *value = r.reduced;
        return kAccept;
    }
    if (clause.type == kClauseMustNotMatch) {
        const SlotResult r = ApplySlots(clause, *value, false);
        if (rewriteExclusion && r.reduced != 0) {
            *value = r.reduced;
            return kAccept;
        }
        return r.anyIn ? kReject : kAccept;
    }
    return kPass;
}

// The alternatives of one field over a plain value: true when one accepts.
// *obscured is set when an obscured clause was met (the whole test fails).
bool FieldAccepts(const std::vector<FilterClause>& clauses, uint32_t value, bool* obscured) {
    for (const FilterClause& clause : clauses) {
        if (clause.obscured) {
            *obscured = true;
            return false;
        }
        if (ApplyClause(clause, value) == kAccept) return true;
    }
    return false;
}

bool CategoryFieldAccepts(const std::vector<FilterClause>& clauses, uint32_t* value,
                          bool rewriteMatch, bool rewriteExclusion, bool* obscured) {
    for (const FilterClause& clause : clauses) {
        if (clause.obscured) {
            *obscured = true;
            return false;
        }
        if (ApplyCategoryClause(clause, value, rewriteMatch, rewriteExclusion) == kAccept)
            return true;
    }
    return false;
}

}  // namespace

bool ClauseHasId(const FilterClause& clause, uint32_t id) {
    return std::binary_search(clause.ids.begin(), clause.ids.end(), id);
}

bool MatchRecordConditions(const ProfileContext* context, const FilterSetList& sets,
                           uint8_t* record, bool keep) {
    const uint32_t firstData = context->layout.firstDataField;
    const uint32_t end = std::min<uint32_t>(uint32_t(context->fields.size()),
                                            context->layout.firstCounterField);
    for (const FilterSet& set : sets) {
        const uint32_t limit = std::min<uint32_t>(end, uint32_t(set.fields.size()));
        for (uint32_t f = firstData; f < limit; ++f) {
            const std::vector<FilterClause>& clauses = set.fields[f];
            if (clauses.empty()) continue;
            const uint32_t flags = context->fields[f].flags;
            if (!(flags & DFF_DATASET_FIELD)) continue;
            uint8_t* word = record + kMainRecordHeadSize + 4 * (f - firstData);
            uint32_t value;
            std::memcpy(&value, word, sizeof value);
            bool obscured = false;
            bool accepted;
            if (flags & DFF_CATEGORY_FIELD) {
                accepted = CategoryFieldAccepts(clauses, &value, !keep, !keep, &obscured);
                if (accepted && !keep) std::memcpy(word, &value, sizeof value);
            } else {
                accepted = FieldAccepts(clauses, value, &obscured);
            }
            if (!accepted) return false;
        }
    }
    return true;
}

bool MatchSummaryKey(const FilterSetList& sets, const int32_t* fields, uint32_t* ids,
                     uint32_t count, bool category, bool keep, uint32_t categoryPosition) {
    for (const FilterSet& set : sets) {
        for (uint32_t i = 0; i < count; ++i) {
            const std::vector<FilterClause>* clauses = set.ClausesOf(fields[i]);
            if (!clauses) continue;
            bool obscured = false;
            const bool accepted =
                category && i == categoryPosition
                    ? CategoryFieldAccepts(*clauses, &ids[i], true, !keep, &obscured)
                    : FieldAccepts(*clauses, ids[i], &obscured);
            if (!accepted) return false;
        }
    }
    return true;
}

bool MatchHourConditions(const FilterSetList& sets, const struct tm& localTime) {
    for (const FilterSet& set : sets) {
        const std::vector<FilterClause>* days = set.ClausesOf(kDayOfWeekField);
        const std::vector<FilterClause>* hours = set.ClausesOf(kHourOfDayField);
        bool obscured = false;
        if (days && !FieldAccepts(*days, uint32_t(localTime.tm_wday), &obscured)) return false;
        if (hours && !FieldAccepts(*hours, uint32_t(localTime.tm_hour), &obscured)) return false;
    }
    return true;
}
