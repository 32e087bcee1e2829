// Field value lists: the values a database holds for one field, offered by
// the browser's filter editor. The handler of "/fieldvaluelist" fills a
// FieldValueListRequest and calls BuildFieldValueList, which walks the
// field's single-field dataset and writes
//   {"label":"label","items":[{"label":"<value>"},...],"numRows":<matches>}
// into the response. Two pseudo values come first: "-" (no value) and, for
// "cs_username", "_self_" (the requesting user's own names).
//
// Matching: a value matches when it begins with the typed pattern, cut at
// its first "*". Case-insensitive fields (and the request's "ignoreCase" not
// beginning with "f") compare without case; case-insensitive fields lower
// the pattern and then compare exactly, as do IPv4 fields, whose values are
// dotted texts in ascending numeric order. `start` matches are skipped,
// at most `limit` written (0: no limit), and "numRows" counts every match,
// so the browser can page.
//
// Rights: a request names its role; the role's obscured fields list no
// value at all (only the pseudo values), whatever the dataset's kind. A
// request without a role, a field without a single-field dataset, or an
// obscurer that cannot be made is refused before anything is written and
// before the dataset's step lock is taken.
//
// Locks: the walk holds the dataset's step lock (the log entry processor of
// that step waits meanwhile) and wakes the processors when it lets go. The
// settings tree's lock is taken, and let go, before the step lock. The
// caller holds a use of the database's context for the whole call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "logdb/mg_db_anonymize.h"

class JSONBuilder;
class ProfileContext;

// The pseudo values.
constexpr char kFieldValueNone[] = "-";
constexpr char kFieldValueSelf[] = "_self_";
// The field whose list offers kFieldValueSelf.
constexpr char kFieldValueSelfField[] = "cs_username";
// Results of refused requests (journalled, nothing written).
constexpr int kFieldValueListNoRole = 23;      // RC_MISSING_VALUE
constexpr int kFieldValueListNoDataSet = 28;   // RC_INVALID_ARGUMENT
// Result when memory runs out (also an obscurer that cannot be made).
constexpr int kFieldValueListNoMemory = -1;

// One request; lives for one call. The caller fills the first block.
struct FieldValueListRequest {
    ProfileContext* context = nullptr;  // the bound database (use held)
    JSONBuilder* json = nullptr;        // the response body; not owned
    std::string fieldName;
    std::string role;                   // required
    std::string pattern;                // typed text; cut and lowered in place
    int32_t start = 0;                  // matches to skip
    int32_t limit = 0;                  // most entries to write; 0 none
    uint8_t caseSensitive = 0;          // "ignoreCase" began with "f"

    // Filled by BuildFieldValueList.
    std::unique_ptr<DBObscureField> obscurer;  // made when needed
    int32_t patternLength = 0;
    int32_t matches = 0;                // pseudo values included: "numRows"
    int32_t written = 0;
    uint8_t done = 0;                   // the limit was reached
    uint8_t address = 0;                // values are IPv4 addresses
};

// Writes the list into request->json. 0 (also when no field has the name:
// journalled, nothing written), -1 out of memory (what was written is
// unfinished), kFieldValueListNoRole or kFieldValueListNoDataSet (refused),
// or the non-zero result the walk stopped with. The caller answers a
// non-zero result with HTTP 500 "Failed on BuildFieldValueList".
int BuildFieldValueList(FieldValueListRequest* request);

// The per-value step of the walks: `value` is the value's text, or with the
// address flag a pointer to the 32-bit address. 0 to go on, -1 when memory
// ran out while writing.
int AddFieldValueItem(FieldValueListRequest* request, const void* value);
