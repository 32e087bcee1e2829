// Filter values: how the values of a field filter become the value ids of
// a filter clause.
//
// A value's text selects the texts to resolve:
//   "filter_file:<name>"   the lines of a file in the filter-file directory
//   "reportsto:<user>"     the user's direct reports in the directory
//   "ldapgroup:<realm>|<nested>|<group DN>"  the members of a group
//   "_self_"               the report's own user (its names)
//   two values of a numeric field filter: a numeric range
//   anything else          the text itself
// and each text then finds ids in the field's dataset: a wildcard pattern
// ('*', '?' not after a backslash) every matching value, "-" the empty
// value (id 0), an IPv4 address or network (CIDR) the addresses in it, a
// value of a case-insensitive field its lowercase form (a host also in its
// punycode form), anything else every value equal to it ignoring case.
// Backslashes in values become '/' first (paths are stored with '/').
//
// Filter files. A report names a filter file, so a report must not be able
// to read any file the server can: the name is taken relative to the
// filter-file directory (setting kFilterFileDirectorySetting; empty means
// kDefaultFilterFileSubdirectory below the system root) and refused when it
// is absolute, holds a ".." component, or leads out of the directory
// through a link. A refused name fails like a missing file, so the answer
// tells nothing about what exists elsewhere.
//
// Locks. Dataset scans read ids without a lock; exact look-ups take the
// dataset's step lock for the search. The settings-tree lock is taken to
// read the punycode switch and the filter-file directory; callers must not
// hold a lock that ranks after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/mg_task.h"

class ProfileContext;

// Value prefixes and the self value.
constexpr const char kFilterFilePrefix[] = "filter_file:";
constexpr const char kFilterSelfValue[] = "_self_";
// The empty value of a dataset.
constexpr const char kFilterEmptyValue[] = "-";
// Settings.
constexpr const char kPunycodeDecodeSetting[] =
    "preferences.report_generation_settings.enable_punycode_decode";
constexpr const char kFilterFileDirectorySetting[] =
    "preferences.report_generation_settings.filter_file_directory";
// The filter-file directory below the system root when the setting is
// empty.
constexpr const char kDefaultFilterFileSubdirectory[] = "filters/";
// A filter file is read in pieces of this many bytes; a longer line gives
// several values.
constexpr size_t kFilterFileLineSize = 512;

// What resolving a value needs of its report.
struct FilterValueScope {
    ProfileContext* context = nullptr;
    // The filter task (directory look-ups run on it); null where no
    // directory value may occur.
    VMTTask* task = nullptr;
    // The report's user as the login names it, its distinguished name (a
    // directory user's; empty otherwise), and the database's user-name
    // format (UsernameFormat).
    std::string userName;
    std::string userDirectoryName;
    uint32_t usernameFormat = 0;
};

// Resolves one value (and, for a numeric range, its second value) of a
// field filter on `field`, appending the ids it finds to `ids` (not
// sorted; a value that finds nothing appends nothing). Fields that are not
// dataset fields take only numbers, and only the day-of-week and
// hour-of-day fields (a numeric range there: each day or hour in it). 0; 34 while a directory reply is pending (call again
// with the same value once the task runs again); 2 out of memory; the
// failure of a filter file or directory look-up (ReadFilterFile,
// GetDirectReports, GetLiveGroups).
int ResolveFilterValue(const FilterValueScope& scope, bool caseInsensitive, int32_t field,
                       const char* value, std::vector<uint32_t>* ids, bool compare,
                       const char* second);

// Resolves a list of texts as the value texts of `field` (after the
// prefixes above were handled), appending ids. 0, or 2 out of memory.
int ResolveFilterTexts(const FilterValueScope& scope, bool caseInsensitive, int32_t field,
                       const std::vector<std::string>& texts, std::vector<uint32_t>* ids);

// The filter-file directory, ending in "/"; empty when neither the setting
// nor the system root gives one. Takes the settings-tree lock.
std::string FilterFileDirectory();

// Reads the lines of the filter file `name` (relative to `directory`) into
// `lines`, each without its line feed (and carriage return); a line of
// kFilterFileLineSize bytes or more gives several values. 23 for an empty
// name ("Missing file path"); 10 when the file cannot be opened or the
// name is refused ("Unable to open file '%s'"); 2 out of memory; `lines`
// is left empty on failure. The file is read once.
int ReadFilterFile(const std::string& directory, const char* name,
                   std::vector<std::string>* lines);

// The names of the report's own user: for a database whose user names are
// directory names ("ldap"), its distinguished name (none when it has
// none); else its name as the settings hold it (the login name when they
// hold none), and its relative distinguished name as well when it has one
// that differs ignoring case. 0, or 2 out of memory with no names.
int ResolveSelfNames(const FilterValueScope& scope, std::vector<std::string>* names);

// Splits "<realm>|<nested>|<group>" (blanks before each part and after the
// realm and the group removed; nested when its part begins with "true" in
// any case). 0; 28 when a separator is missing or there is no group; 2 out
// of memory.
int ParseLiveGroupFilter(const char* value, std::string* realm, std::string* group,
                         bool* nested);

// The switch that makes filters match punycode hosts (false when missing).
// Takes the settings-tree lock.
bool IsPunycodeDecodeEnabled();
