// Filter values; see mg_filter_values.h.
#include "reports/mg_filter_values.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_root_paths.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "logdb/mg_dataset.h"
#include "logdb/mg_dataset_lookup.h"
#include "logdb/mg_db_fields.h"
#include "logdb/mg_pagedavl_template.h"
#include "logdb/mg_profile_context.h"
#include "logdb/mg_punycode_url.h"
#include "reports/mg_filter.h"
#include "reports/mg_filter_match.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_ldap_login.h"

namespace {

// ResolveText compares a field's name with this one to decide whether the wanted text may be
// searched in its punycode form.
constexpr const char kHostField[] = "cs_host";
// The largest day of week (Saturday) and hour of day.
constexpr uint32_t kLastDayOfWeek = 6;
// Both limits cap the upper end of a range in ResolveFilterValue. They also guarantee that its
// loop ends: with an upper end of 4294967295, a 32-bit counter could never pass it.
constexpr uint32_t kLastHourOfDay = 23;

// A text the directory calls hand over (malloc'ed).
struct FreeText {
    void operator()(char* text) const { free(text); }
};
using MallocText = std::unique_ptr<char, FreeText>;

bool HasPrefix(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Unsigned decimal, 0 when the text does not start with a number.
uint32_t ParseUnsigned(const char* text) {
    // Trailing text is ignored, so "15ms" reads as 15.
    return uint32_t(strtoul(text ? text : "", nullptr, 10));
}

// A '*' or '?' not preceded by a backslash.
bool IsWildcard(const char* text) {
    for (const char* p = text; *p; ++p) {
        // A backslash takes the next character with it, so "a\*" is plain text, while in "a\\*"
        // the two backslashes form the pair and the star counts as a wildcard.
        if (*p == '\\' && p[1]) {
            ++p;
            continue;
        }
        if (*p == '*' || *p == '?') return true;
    }
    return false;
}

// Null when the field has no dataset in this context; callers treat that as a value that finds
// nothing, not as a failure.
const DataSet* FieldDataSet(const ProfileContext* context, int32_t field) {
    const int32_t index = context->fields[size_t(field)].dataSetIndex;
    if (index < 0 || size_t(index) >= context->singleDataSets.size()) return nullptr;
    return context->singleDataSets[size_t(index)];
}

// One more than the highest id to scan. The scans start at 1 because id 0 stands for the empty
// value.
uint32_t ValueCount(const DataSet* dataSet) { return AvlNextIndex(dataSet->tree); }

// Takes over the names a directory look-up handed over (malloc'ed array
// and texts), freeing them.
void TakeNames(uint64_t count, char** values, std::vector<std::string>* texts) {
    try {
        // The texts are copied before anything is freed. Null entries are skipped here, and free
        // accepts them below.
        for (uint64_t i = 0; i < count; ++i)
            if (values[i]) texts->emplace_back(values[i]);
    } catch (...) {
        for (uint64_t i = 0; i < count; ++i) free(values[i]);
        free(values);
        throw;
    }
    for (uint64_t i = 0; i < count; ++i) free(values[i]);
    free(values);
}

// Every id whose text, read as an unsigned decimal number, lies in
// [low, high].
void ResolveRange(const DataSet* dataSet, uint32_t low, uint32_t high, std::vector<uint32_t>* ids) {
    const uint32_t count = ValueCount(dataSet);
    char buffer[kIdToStringBufferSize];
    for (uint32_t id = 1; id < count; ++id) {
        // A stored text that does not start with a number reads as 0 and so falls into a range
        // that begins at 0. With low above high nothing matches.
        const uint32_t number = ParseUnsigned(IdToString(dataSet, id, buffer));
        if (number >= low && number <= high) ids->push_back(id);
    }
}

// Tries the cases in a fixed order and stops at the first that applies: wildcard scan, empty
// value, address or network, one exact look-up for a case-insensitive field, and finally a scan
// that ignores case. Text that matches nothing leaves ids as it was.
void ResolveText(const FilterValueScope& scope, bool caseInsensitive, int32_t field,
                 const DataSet* dataSet, const std::string& raw, std::vector<uint32_t>* ids) {
    ProfileContext* context = scope.context;
    const uint32_t flags = context->fields[size_t(field)].flags;
    const bool ipField = (flags & DFF_IP_FIELD) != 0;
    std::string text = raw;
    for (char& c : text)
        if (c == '\\') c = '/';
    if (caseInsensitive) StringToLower(text);
    const uint32_t count = ValueCount(dataSet);
    char buffer[kIdToStringBufferSize];

    // The test reads raw, not text, because the replacement above has already turned the escaping
    // backslashes into '/'. Address fields skip this branch, so their values go to the network
    // parser.
    if (!ipField && IsWildcard(raw.c_str())) {
        for (uint32_t id = 1; id < count; ++id)
            if (WildcardMatch(text.c_str(), IdToString(dataSet, id, buffer), caseInsensitive))
                ids->push_back(id);
        return;
    }
    // Tested before the address branch, so "-" selects the empty value on an address field as
    // well.
    if (text == kFilterEmptyValue) {
        ids->push_back(0);
        return;
    }
    if (ipField) {
        uint32_t address = 0, mask = 0;
        // Text that is no address or network finds nothing; it does not make the report fail.
        if (ParseIPv4Network(text.c_str(), &address, &mask) != 0) return;
        // A full mask means a single address, which one look-up finds without a scan. Formatting
        // the parsed number again gives the search a uniform dotted spelling.
        if (mask == 0xFFFFFFFFu) {
            char dotted[kIPv4TextSize];
            FormatIPv4Address(address, dotted);
            const uint32_t id = LookupStringId(context, dataSet, dataSet->stepIndex, dotted);
            if (id != 0) ids->push_back(id);
            return;
        }
        for (uint32_t id = 1; id < count; ++id)
            if ((IdToIp(dataSet, id) & mask) == address) ids->push_back(id);
        return;
    }
    if (caseInsensitive) {
        // Only one form is searched: the punycode form replaces the plain one when encoding
        // succeeds, otherwise the lowercase text stays. The switch is read after the field name
        // matches, so other fields do not take the settings-tree lock.
        const char* wanted = text.c_str();
        char encoded[kPunycodeHostBufferSize];
        if (context->fields[size_t(field)].name == kHostField && IsPunycodeDecodeEnabled() &&
            EncodePunycodeHost(wanted, encoded, sizeof encoded))
            wanted = encoded;
        const uint32_t id = LookupStringId(context, dataSet, dataSet->stepIndex, wanted);
        if (id != 0) ids->push_back(id);
        return;
    }
    // Such a field can hold several spellings, for example "Index.html" and "INDEX.HTML", each
    // with its own id. A single look-up would find one at most, so every value is compared.
    for (uint32_t id = 1; id < count; ++id)
        if (strcasecmp(IdToString(dataSet, id, buffer), text.c_str()) == 0) ids->push_back(id);
}

// Trims blanks (spaces and tabs) at the front, and at the back with `back`.
std::string Trim(const char* begin, const char* end, bool back) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (back && end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    return std::string(begin, end);
}

// Whether `path` is `directory` or lies below it (both resolved).
bool Below(const std::string& directory, const std::string& path) {
    // The separator test keeps out siblings that share the beginning: for "/srv/filters", the path
    // "/srv/filters2/a" has '2' where '/' is required. The directory's own path gives false.
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
}

// The resolved path of the filter file, or empty when the name is refused
// or does not name an existing regular file inside the directory.
std::string ConfinedPath(const std::string& directory, const char* name) {
    if (directory.empty() || name[0] == '/' || name[0] == '\\') return {};
    std::string relative = name;
    for (char& c : relative)
        if (c == '\\') c = '/';
    // Looks at whole components after both separators have become '/', so "a/../b" and "a\..\b"
    // are refused while "a..b" passes.
    size_t at = 0;
    while (at <= relative.size()) {
        size_t slash = relative.find('/', at);
        if (slash == std::string::npos) slash = relative.size();
        if (relative.compare(at, slash - at, "..") == 0 && slash - at == 2) return {};
        at = slash + 1;
    }
    // Both paths are resolved before they are compared. Otherwise a link within the directory's
    // own path would make every file appear to lie outside it.
    char resolvedDirectory[PATH_MAX];
    char resolvedFile[PATH_MAX];
    if (!realpath(directory.c_str(), resolvedDirectory)) return {};
    // The name is appended directly, so directory must end in '/', as FilterFileDirectory returns
    // it.
    const std::string full = directory + relative;
    if (!realpath(full.c_str(), resolvedFile)) return {};
    if (!Below(resolvedDirectory, resolvedFile)) return {};
    bool isDirectory = false;
    if (!MgxFile_Stat(resolvedFile, nullptr, nullptr, &isDirectory, nullptr) || isDirectory)
        return {};
    // Returns the resolved path, not the name given, so the caller opens the path that was
    // compared and checked.
    return resolvedFile;
}

}  // namespace

bool IsPunycodeDecodeEnabled() {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return false;
    ScopedTreeLock lock(root);
    bool enabled = false;
    root->GetChildValue(enabled, kPunycodeDecodeSetting, false);
    return enabled;
}

std::string FilterFileDirectory() {
    std::string directory;
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        // The lock ends with this block and is no longer held when the system root is asked for.
        ScopedTreeLock lock(root);
        root->GetChildValue(directory, kFilterFileDirectorySetting, "");
    }
    if (directory.empty()) {
        const char* system = GetRootPath(RPT_SYSTEM);
        if (!system || !*system) return {};
        directory = std::string(system) + kDefaultFilterFileSubdirectory;
    }
    for (char& c : directory)
        if (c == '\\') c = '/';
    // The text cannot be empty here, which back() requires: either the setting was filled or the
    // default subdirectory was appended.
    if (directory.back() != '/') directory += '/';
    return directory;
}

int ReadFilterFile(const std::string& directory, const char* name,
                   std::vector<std::string>* lines) {
    lines->clear();
    if (!name || !*name) {
        JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "Missing file path");
        return RC_MISSING_VALUE;
    }
    const std::string path = ConfinedPath(directory, name);
    // A refused name and a file that cannot be opened share this branch, and so the same message
    // and code.
    FILE* file = path.empty() ? nullptr : MgxFile_Fopen(path.c_str(), "r");
    if (!file) {
        JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "Unable to open file '%s'", name);
        return RC_OPEN_FAILED;
    }
    bool failed = false;
    try {
        char buffer[kFilterFileLineSize];
        // A piece that ended without its line feed continues the line: the
        // line feed alone that may follow it is no value of its own.
        bool continued = false;
        while (fgets(buffer, sizeof buffer, file)) {
            size_t length = strlen(buffer);
            const bool whole = length > 0 && buffer[length - 1] == '\n';
            if (whole) --length;
            if (length > 0 && buffer[length - 1] == '\r') --length;
            // The buffer takes 511 characters at a time. A line of exactly 511 gives one full
            // piece and then a lone line feed, which is dropped here; a line of 1000 gives values
            // of 511 and 489. A truly blank line is kept as an empty value.
            if (!(continued && whole && length == 0)) lines->emplace_back(buffer, length);
            continued = !whole;
        }
        // fgets returns null both at the end of the file and on an error; only ferror tells them
        // apart. The exception is caught inside the function so that fclose below is still
        // reached.
        failed = ferror(file) != 0;
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    fclose(file);
    if (failed) {
        lines->clear();
        JOURNAL(JL_ALW, JS_WARN, JC_REPOR, "Unable to read file '%s'", name);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

int ResolveSelfNames(const FilterValueScope& scope, std::vector<std::string>* names) {
    names->clear();
    const char* user = scope.userName.c_str();
    try {
        if (scope.usernameFormat == UNF_LDAP) {
            // Without a distinguished name the list stays empty and the call still succeeds, so
            // "_self_" then adds no ids.
            if (!scope.userDirectoryName.empty()) names->push_back(scope.userDirectoryName);
            return RC_SUCCESS;
        }
        // The user is named by its handle: a local user's id or a cached
        // directory user's handle.
        char* raw = nullptr;
        const bool named = LdapGetUserName(user, &raw) == 0;
        // Ownership is taken whatever the look-up answered, so the text is freed even if adding
        // the name throws.
        const MallocText name(raw);
        names->emplace_back(named && name && *name ? name.get() : user);
        // Cleared because name still owns the earlier text; if the second look-up left raw
        // untouched, rdn would free the same text again.
        raw = nullptr;
        const bool hasRdn = LdapGetUserRdn(user, &raw) == 0;
        const MallocText rdn(raw);
        if (hasRdn && rdn && *rdn && strcasecmp(rdn.get(), names->front().c_str()) != 0)
            names->emplace_back(rdn.get());
    } catch (const std::bad_alloc&) {
        names->clear();
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

int ParseLiveGroupFilter(const char* value, std::string* realm, std::string* group,
                         bool* nested) {
    if (!value) return RC_INVALID_ARGUMENT;
    // Only the first two bars separate, so the group may contain more. "corp | TRUE |cn=staff "
    // gives realm "corp", nested true and group "cn=staff".
    const char* bar = strchr(value, '|');
    const char* bar2 = bar ? strchr(bar + 1, '|') : nullptr;
    if (!bar || !bar2) return RC_INVALID_ARGUMENT;
    try {
        *realm = Trim(value, bar, true);
        const std::string nestedPart = Trim(bar + 1, bar2, false);
        *group = Trim(bar2 + 1, bar2 + 1 + strlen(bar2 + 1), true);
        *nested = strncasecmp(nestedPart.c_str(), "true", 4) == 0;
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    // An empty realm is accepted. The three outputs have already been written when a missing group
    // is reported.
    return group->empty() ? RC_INVALID_ARGUMENT : RC_SUCCESS;
}

int ResolveFilterTexts(const FilterValueScope& scope, bool caseInsensitive, int32_t field,
                       const std::vector<std::string>& texts, std::vector<uint32_t>* ids) {
    const DataSet* dataSet = FieldDataSet(scope.context, field);
    // No dataset means no stored values to match, which counts as success with no ids.
    if (!dataSet) return RC_SUCCESS;
    try {
        for (const std::string& text : texts) ResolveText(scope, caseInsensitive, field, dataSet, text, ids);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

int ResolveFilterValue(const FilterValueScope& scope, bool caseInsensitive, int32_t field,
                       const char* value, std::vector<uint32_t>* ids, bool compare,
                       const char* second) {
    ProfileContext* context = scope.context;
    if (!context || !value || field < 0 || size_t(field) >= context->fields.size())
        return RC_INVALID_ARGUMENT;
    try {
        if (!(context->fields[size_t(field)].flags & DFF_DATASET_FIELD)) {
            // Other fields without a dataset add nothing, and the call still succeeds.
            if (field != kDayOfWeekField && field != kHourOfDayField) return RC_SUCCESS;
            const uint32_t low = ParseUnsigned(value);
            if (!(compare && second && *second)) {
                ids->push_back(low);
                return RC_SUCCESS;
            }
            // A range of days or hours stands for each number in it, as a
            // range over a dataset stands for each value in it.
            const uint32_t last = field == kDayOfWeekField ? kLastDayOfWeek : kLastHourOfDay;
            // A range from 20 to 99 on the hour field is cut to 20, 21, 22, 23. A low above the
            // capped end gives no ids.
            const uint32_t high = std::min(ParseUnsigned(second), last);
            for (uint32_t n = low; n <= high; ++n) ids->push_back(n);
            return RC_SUCCESS;
        }
        std::vector<std::string> texts;
        int rc = RC_SUCCESS;
        uint64_t count = 0;
        char** names = nullptr;
        // The prefixes and "_self_" are tested before the range, so such a value is expanded even
        // when compare is set, and second is then ignored.
        if (HasPrefix(value, kFilterFilePrefix)) {
            rc = ReadFilterFile(FilterFileDirectory(), value + strlen(kFilterFilePrefix), &texts);
        } else if (HasPrefix(value, kFilterReportsToPrefix)) {
            rc = GetDirectReports(scope.task, value + strlen(kFilterReportsToPrefix), &count, &names);
            if (rc == RC_SUCCESS) TakeNames(count, names, &texts);
        } else if (HasPrefix(value, kFilterLdapGroupPrefix)) {
            rc = GetLiveGroups(scope.task, value + strlen(kFilterLdapGroupPrefix), &count, &names);
            if (rc == RC_SUCCESS) TakeNames(count, names, &texts);
        } else if (strcmp(value, kFilterSelfValue) == 0) {
            rc = ResolveSelfNames(scope, &texts);
        } else if (compare && second && *second) {
            if (const DataSet* dataSet = FieldDataSet(context, field))
                ResolveRange(dataSet, ParseUnsigned(value), ParseUnsigned(second), ids);
            return RC_SUCCESS;
        } else {
            texts.emplace_back(value);
        }
        // Leaves before any id is appended, so running a pending value again cannot add its ids
        // twice.
        if (rc != RC_SUCCESS) return rc;
        // The collected texts are resolved as they stand: a wildcard line in a filter file works,
        // but a line "_self_" or one with a prefix is not expanded again.
        return ResolveFilterTexts(scope, caseInsensitive, field, texts, ids);
    } catch (const std::bad_alloc&) {
        return RC_OUT_OF_MEMORY;
    }
}
