// Language strings: texts the server shows or sends are named in the code by
// a language key ("_server.alerts.ip_address") and looked up here in the
// strings of a language: the server's (preferences.miscellaneous.language)
// or a user's own (user_info.<user>.preferences.language).
//
// A key may begin with "$" or "_" (at most one such character is dropped);
// the rest is the dotted path of the string below its language. A look-up
// that finds no text returns the key itself, prefix included.
//
// The strings live in the settings tree (files below settings/language/),
// which belongs to a higher layer: they are reached through a LanguageStore
// that the settings layer installs (InstallLanguageStore,
// settings/mg_language_store.h). Without a store every look-up gives the key.
//
// Texts returned here are newly malloc'ed and owned by the caller, who
// releases them with free (or FreeAndNull). Any thread may look up strings.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// Language names are short texts from the settings; longer ones, or ones
// holding anything but letters, digits, "-" and "_", name no language.
constexpr size_t kLanguageNameMax = 64;

// Results of LanguageStore::LookupString.
enum LanguageLookupResult : int {
    LLR_FOUND = 0,      // *text holds the string
    LLR_MISSING = 1,    // no string for that path (or the language cannot be loaded)
    LLR_NO_MEMORY = 2,  // out of memory
};

// Where the strings come from; installed by the settings layer and alive
// while look-ups may run.
class LanguageStore {
public:
    virtual ~LanguageStore() = default;
    // The server language; false when it is not configured. Takes and
    // releases the settings-tree lock itself.
    virtual bool GetServerLanguage(std::string* language) = 0;
    // The language of user (not empty); false when the user has none.
    // Takes and releases the settings-tree lock itself.
    virtual bool GetUserLanguage(const char* user, std::string* language) = 0;
    // The string at `path` (the key without its prefix) in `language`, with
    // "\n", "\r" and "\t" turned into control characters. Loads the language
    // on its first look-up. Takes the settings-tree lock, then the volatile
    // tree's, and releases them in reverse order.
    virtual LanguageLookupResult LookupString(const char* language, const char* path,
                                              std::string* text) = 0;
};

// Installs the store (null: none). Not owned.
void SetLanguageStore(LanguageStore* store);
LanguageStore* GetLanguageStore();

// True for a usable language name (see kLanguageNameMax).
bool IsValidLanguageName(const char* language);

// The key without its "$" or "_" prefix (a pointer into key).
const char* LanguageKeyPath(const char* key);

// The language of user; with a null or empty user, the server language.
// Null when there is none (a user without one is journalled at debug level).
char* GetUserLanguage(const char* user);
// The text of key in language (null: the server language). The key itself
// when there is none; null only when out of memory.
char* LookupLocalizedString(const char* key, const char* language);
// The text in the user's language, else the server language.
char* GetLocalizedStringForUser(const char* key, const char* user);
// The text in the server language.
char* GetLocalizedString(const char* key);
// The server-language text (or the key) copied into buffer, at most
// size - 1 characters, always terminated; size must be at least 1. Returns
// buffer.
char* CopyLocalizedString(const char* key, char* buffer, size_t size);
// Frees *text when not null and nulls it.
void FreeAndNull(char** text);

// ---------------------------------------------------------------------------
// Formatting a text with arguments
// ---------------------------------------------------------------------------

// What one printf argument is, after the default promotions.
enum LocalizedArgKind : unsigned char {
    LAK_INT,          // int and smaller integers, bool, small enums
    LAK_INT64,        // long, long long, size_t and the like
    LAK_DOUBLE,       // float, double
    LAK_LONG_DOUBLE,  // long double
    LAK_STRING,       // char* / const char*
    LAK_POINTER,      // any other pointer
    LAK_UNUSABLE,     // anything printf cannot take
};

template <typename T>
constexpr LocalizedArgKind LocalizedArgKindOf() {
    using D = std::remove_cv_t<std::decay_t<T>>;
    if constexpr (std::is_enum_v<D>) {
        return sizeof(D) <= sizeof(int) ? LAK_INT : LAK_INT64;
    } else if constexpr (std::is_integral_v<D>) {
        return sizeof(D) <= sizeof(int) ? LAK_INT : LAK_INT64;
    } else if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
        return LAK_DOUBLE;
    } else if constexpr (std::is_same_v<D, long double>) {
        return LAK_LONG_DOUBLE;
    } else if constexpr (std::is_pointer_v<D> &&
                         std::is_same_v<std::remove_cv_t<std::remove_pointer_t<D>>, char>) {
        return LAK_STRING;
    } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
        return LAK_POINTER;
    } else {
        return LAK_UNUSABLE;
    }
}

// True when every conversion of `format` takes, in order, an argument of
// the kind listed (fewer conversions than arguments is fine). Refused: %n,
// positional arguments ("%1$s"), wide strings, unknown or unfinished
// conversions, and any conversion without an argument of its kind.
bool LocalizedFormatMatches(const char* format, const LocalizedArgKind* kinds, size_t count);

// The server-language text of key used as a printf format for the
// arguments, cut to size - 1 characters and always terminated. A text whose
// conversions do not fit the arguments (a translation that says %s where the
// code passes a number) is never used as a format: it is journalled and the
// key itself is written instead. 0, or 2 when no text can be had (out of
// memory; buffer then holds "").
int FormatLocalizedStringChecked(char* buffer, size_t size, const char* key,
                                 const LocalizedArgKind* kinds, size_t count, ...);

template <typename... Args>
int FormatLocalizedString(char* buffer, size_t size, const char* key, Args... args) {
    static_assert(((LocalizedArgKindOf<Args>() != LAK_UNUSABLE) && ...),
                  "FormatLocalizedString takes only printf arguments");
    static constexpr LocalizedArgKind kKinds[] = {LocalizedArgKindOf<Args>()..., LAK_UNUSABLE};
    return FormatLocalizedStringChecked(buffer, size, key, kKinds, sizeof...(Args), args...);
}
