/*
 * Turns language keys into text and, on request, into printf output whose format is itself a
 * looked-up text. The look-ups all end in LookupLocalizedString, which asks the installed
 * LanguageStore and falls back to a copy of the key. Formatting goes one step further: the text is
 * parsed conversion by conversion and compared with the kinds of the arguments before it reaches
 * the formatter. The store pointer is the only state shared between calls, so a store has to be
 * installed before a look-up can give more than its key.
 */
#include "core/mg_language.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/mg_journal.h"
#include "core/mg_xplat.h"

namespace {

std::atomic<LanguageStore*> g_store{nullptr};

char* CopyText(const char* text) { return strdup(text ? text : ""); }

char* CopyText(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (copy) memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Parses one conversion after its "%" (at *p); on success advances *p past
// it and appends what it takes. False for anything refused.
bool ParseConversion(const char*& p, LocalizedArgKind* takes, size_t* taken, size_t room) {
    // Records kinds in the order printf fetches its arguments. The largest demand is "%*.*f",
    // which takes two ints and then a double, hence the room of 3 the caller passes.
    auto take = [&](LocalizedArgKind kind) {
        if (*taken >= room) return false;
        takes[(*taken)++] = kind;
        return true;
    };
    // Flags.
    while (*p && strchr("-+ #0'", *p)) ++p;
    // Width: digits (a "$" after them is a positional argument) or "*".
    if (*p == '*') {
        if (!take(LAK_INT)) return false;
        ++p;
    } else {
        while (isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    // For "%1$s" the digit loop above has consumed the 1 and stops here at the "$".
    if (*p == '$') return false;
    // Precision.
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            if (!take(LAK_INT)) return false;
            ++p;
        } else {
            while (isdigit(static_cast<unsigned char>(*p))) ++p;
        }
    }
    // Length.
    enum { NONE, SHORT, LONG, LONGLONG, LONGDOUBLE, WIDE } length = NONE;
    if (p[0] == 'h') {
        length = SHORT;
        // Both "h" and "hh" arguments are promoted to int, so one length value serves for both.
        p += (p[1] == 'h') ? 2 : 1;
    } else if (p[0] == 'l') {
        length = (p[1] == 'l') ? LONGLONG : LONG;
        p += (p[1] == 'l') ? 2 : 1;
    } else if (*p == 'q' || *p == 'j' || *p == 'z' || *p == 't') {
        length = LONGLONG;
        ++p;
    } else if (*p == 'L') {
        length = LONGDOUBLE;
        ++p;
    }
    char conversion = *p;
    // A text ending inside a conversion, such as "50%", stops here; returning before the increment
    // keeps p from passing the terminator.
    if (!conversion) return false;
    ++p;
    switch (conversion) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        if (length == LONGDOUBLE || length == WIDE) return false;
        return take((length == LONG || length == LONGLONG) ? LAK_INT64 : LAK_INT);
    case 'c':
        if (length != NONE && length != LONG) return false;
        return take(LAK_INT);
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        if (length == LONGDOUBLE) return take(LAK_LONG_DOUBLE);
        // An "l" changes nothing for a floating conversion in printf, so "%lf" is taken like "%f".
        if (length != NONE && length != LONG) return false;
        return take(LAK_DOUBLE);
    case 's':
        // With "l" the argument would be read as wide characters, which no argument kind
        // describes.
        if (length != NONE) return false;
        return take(LAK_STRING);
    case 'p':
        if (length != NONE) return false;
        return take(LAK_POINTER);
    default:  // %n writes through its argument; %m, %C, %S and others are refused too
        return false;
    }
}

// "%p" may print a string's address, but the reverse is refused: "%s" would read characters
// through an arbitrary pointer.
bool KindFits(LocalizedArgKind wanted, LocalizedArgKind given) {
    if (wanted == given) return true;
    return wanted == LAK_POINTER && given == LAK_STRING;
}

}  // namespace

// The release here pairs with the acquire in GetLanguageStore, so a thread that sees the pointer
// also sees the store as it was set up before the call.
void SetLanguageStore(LanguageStore* store) { g_store.store(store, std::memory_order_release); }

LanguageStore* GetLanguageStore() { return g_store.load(std::memory_order_acquire); }

bool IsValidLanguageName(const char* language) {
    if (!language || !*language) return false;
    size_t n = 0;
    for (const char* p = language; *p; ++p, ++n) {
        unsigned char c = static_cast<unsigned char>(*p);
        // n counts the characters already accepted: a name of 64 passes, and a 65th is met with n
        // at 64 and refused.
        if (n >= kLanguageNameMax) return false;
        if (!isalnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

const char* LanguageKeyPath(const char* key) {
    if (!key) return "";
    if (key[0] == '$' || key[0] == '_') return key + 1;
    return key;
}

char* GetUserLanguage(const char* user) {
    LanguageStore* store = GetLanguageStore();
    if (!store) return nullptr;
    try {
        std::string language;
        if (user && *user) {
            if (!store->GetUserLanguage(user, &language)) {
                JOURNAL(JL_DEB, JS_WARN, JC_UNDEF,
                        "Language: missing preferences.language for user: %s", user);
                return nullptr;
            }
        } else if (!store->GetServerLanguage(&language)) {
            return nullptr;
        }
        // An empty stored language comes back as "", not null; GetLocalizedStringForUser relies on
        // telling the two apart.
        return CopyText(language);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

char* LookupLocalizedString(const char* key, const char* language) {
    if (!key) key = "";
    LanguageStore* store = GetLanguageStore();
    if (!store) return CopyText(key);
    try {
        // Declared outside the branch below because language may point into its buffer until the
        // look-up is done.
        std::string server;
        if (!language) {
            if (!store->GetServerLanguage(&server)) return CopyText(key);
            language = server.c_str();
        }
        // A name that cannot be a language gets no node of its own: a user's
        // stored language comes from a browser cookie.
        if (!IsValidLanguageName(language)) return CopyText(key);
        std::string text;
        switch (store->LookupString(language, LanguageKeyPath(key), &text)) {
        case LLR_FOUND:
            return CopyText(text);
        case LLR_NO_MEMORY:
            return nullptr;
        default:
            return CopyText(key);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

char* GetLocalizedStringForUser(const char* key, const char* user) {
    char* language = GetUserLanguage(user);
    // An empty stored language (a login without a language cookie) means
    // the server language.
    if (language && !*language) FreeAndNull(&language);
    // A null language, whether from a user without one or from the line above, selects the server
    // language here. The copy is freed only after the look-up has read it.
    char* text = LookupLocalizedString(key, language);
    free(language);
    return text;
}

char* GetLocalizedString(const char* key) { return LookupLocalizedString(key, nullptr); }

char* CopyLocalizedString(const char* key, char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    char* text = GetLocalizedString(key);
    // Running out of memory still leaves the caller something to show: the key stands in for the
    // text.
    MgxString_Copy(buffer, size, text ? text : (key ? key : ""));
    free(text);
    return buffer;
}

void FreeAndNull(char** text) {
    if (text && *text) {
        free(*text);
        *text = nullptr;
    }
}

bool LocalizedFormatMatches(const char* format, const LocalizedArgKind* kinds, size_t count) {
    if (!format) return false;
    LocalizedArgKind takes[3];
    // Runs on across conversions as the index of the next argument. With "%s: %d" and kinds string
    // and int it ends at 2 and the text fits; with a count of 1, "%d" finds used at 1 and the text
    // is refused.
    size_t used = 0;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            ++p;
            continue;
        }
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        size_t taken = 0;
        if (!ParseConversion(p, takes, &taken, 3)) return false;
        for (size_t i = 0; i < taken; ++i, ++used) {
            if (used >= count || !KindFits(takes[i], kinds[used])) return false;
        }
    }
    return true;
}

int FormatLocalizedStringChecked(char* buffer, size_t size, const char* key,
                                 const LocalizedArgKind* kinds, size_t count, ...) {
    if (!buffer || size == 0) return 2;
    // Emptied before the look-up so that the out-of-memory return leaves a valid empty string.
    buffer[0] = '\0';
    char* text = GetLocalizedString(key);
    if (!text) return 2;
    if (LocalizedFormatMatches(text, kinds, count)) {
        va_list args;
        va_start(args, count);
        int written = MgxString_Vsnprintf(buffer, size, text, args);
        va_end(args);
        // After a failed format the key overwrites whatever was written, and the call still
        // returns 0.
        if (written == -1) MgxString_Copy(buffer, size, key ? key : "");
    } else {
        JOURNAL(JL_NOR, JS_WARN, JC_UNDEF,
                "Language: the text of %s does not fit its arguments; the key is shown",
                key ? key : "");
        MgxString_Copy(buffer, size, key ? key : "");
    }
    buffer[size - 1] = '\0';
    free(text);
    return 0;
}
