/*
 * Checks how a key becomes a localized text, which language the text comes from, and when a text
 * may serve as a printf format. The LanguageTest fixture installs an in-memory store before each
 * test and uninstalls it afterwards, so the global lookup functions read their strings from the
 * fixture's maps. The check of formats against argument kinds needs no strings and runs without
 * the fixture. Texts returned as char pointers belong to the caller, and the tests pass them
 * through Take, which frees them.
 */
#include "core/mg_language.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/mg_journal.h"

namespace {

// Strings of two languages as flat maps; the server language is settable.
class FakeStore : public LanguageStore {
public:
    // An empty server field stands for "no server language": the call fails and leaves the output
    // untouched.
    bool GetServerLanguage(std::string* language) override {
        if (server.empty()) return false;
        *language = server;
        return true;
    }
    // The map search builds a std::string from user, so user must not be null here. An entry with
    // an empty language still returns true, which keeps it distinct from a user without an entry.
    bool GetUserLanguage(const char* user, std::string* language) override {
        auto it = users.find(user);
        if (it == users.end()) return false;
        *language = it->second;
        return true;
    }
    LanguageLookupResult LookupString(const char* language, const char* path,
                                      std::string* text) override {
        // Counted before the search, so a miss counts too. An unchanged count therefore proves
        // that the store was not asked at all.
        ++lookups;
        lastLanguage = language;
        // Strings are stored under language and path joined by a colon, so "de" and
        // "server.alerts.host_name" find "de:server.alerts.host_name". There is no fallback to
        // another language here, and the path must come without its prefix character.
        auto it = strings.find(std::string(language) + ":" + path);
        if (it == strings.end()) return LLR_MISSING;
        *text = it->second;
        return LLR_FOUND;
    }
    std::string server;
    std::map<std::string, std::string> users;
    std::map<std::string, std::string> strings;
    int lookups = 0;
    std::string lastLanguage;
};

// Takes ownership of text: it is copied before it is freed, so the result stays valid. Null
// becomes "<null>", which lets a comparison fail with a readable value instead of crashing.
std::string Take(char* text) {
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

class LanguageTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_.server = "en";
        // Ann has a language, bob has an entry with an empty one, and carl, used in the tests, has
        // no entry.
        store_.users = {{"ann", "de"}, {"bob", ""}};
        store_.strings = {
            {"en:server.alerts.host_name", "Host: %s"},
            {"de:server.alerts.host_name", "Rechner: %s"},
            {"en:server.greeting", "Hello"},
            {"en:server.bad", "Host: %d"},
            {"en:server.writes", "%s%n"},
            {"en:server.percent", "100%% of %s"},
        };
        SetLanguageStore(&store_);
    }
    // The store is a member of the fixture, so the global pointer to it has to go before the
    // fixture is destroyed.
    void TearDown() override { SetLanguageStore(nullptr); }
    FakeStore store_;
};

TEST_F(LanguageTest, PrefixesAndMissingKeys) {
    struct Case {
        const char* key;
        // Null asks for the server language, which SetUp makes "en".
        const char* language;
        // A failed lookup gives back the whole key, prefix included. The greeting exists only in
        // English, so asking for it in "de" yields the key and not "Hello".
        const char* expected;
    };
    const Case kCases[] = {
        {"_server.greeting", nullptr, "Hello"},
        {"$server.greeting", nullptr, "Hello"},
        {"server.greeting", nullptr, "Hello"},
        {"$_server.greeting", nullptr, "$_server.greeting"},  // one prefix character only
        {"_server.nothing", nullptr, "_server.nothing"},
        {"_server.alerts.host_name", "de", "Rechner: %s"},
        {"_server.greeting", "de", "_server.greeting"},
        {"_server.greeting", "../en", "_server.greeting"},  // not a language name
        {"", nullptr, ""},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Take(LookupLocalizedString(c.key, c.language)), c.expected) << c.key;
    }
}

TEST_F(LanguageTest, TheLanguageOfALookup) {
    EXPECT_EQ(Take(GetLocalizedStringForUser("_server.alerts.host_name", "ann")), "Rechner: %s");
    // No language of his own, or an empty one: the server language.
    EXPECT_EQ(Take(GetLocalizedStringForUser("_server.alerts.host_name", "carl")), "Host: %s");
    EXPECT_EQ(Take(GetLocalizedStringForUser("_server.alerts.host_name", "bob")), "Host: %s");
    EXPECT_EQ(Take(GetUserLanguage("ann")), "de");
    EXPECT_EQ(Take(GetUserLanguage(nullptr)), "en");
    // A named user without an entry gives null, whereas a null user gives the server language.
    EXPECT_EQ(GetUserLanguage("carl"), nullptr);

    // No server language: the key, without asking for strings.
    store_.server.clear();
    int before = store_.lookups;
    EXPECT_EQ(Take(GetLocalizedString("_server.greeting")), "_server.greeting");
    EXPECT_EQ(store_.lookups, before);

    // No store at all.
    SetLanguageStore(nullptr);
    EXPECT_EQ(Take(GetLocalizedString("_server.greeting")), "_server.greeting");
}

TEST_F(LanguageTest, CopyCutsAndTerminates) {
    char buffer[8];
    EXPECT_STREQ(CopyLocalizedString("_server.greeting", buffer, sizeof buffer), "Hello");
    // The size includes the terminator: 4 leaves room for three characters of "Host: %s".
    EXPECT_STREQ(CopyLocalizedString("_server.alerts.host_name", buffer, 4), "Hos");
    buffer[0] = 'x';
    EXPECT_STREQ(CopyLocalizedString("_server.greeting", buffer, 1), "");
    char* text = strdup("x");
    FreeAndNull(&text);
    EXPECT_EQ(text, nullptr);
    // The pointer is already null here, so this second call checks that repeating it does no harm.
    FreeAndNull(&text);
}

TEST(LanguageFormatTest, ConversionsAreCheckedAgainstTheArguments) {
    const LocalizedArgKind s[] = {LAK_STRING};
    const LocalizedArgKind ss[] = {LAK_STRING, LAK_STRING};
    const LocalizedArgKind d[] = {LAK_INT};
    const LocalizedArgKind l[] = {LAK_INT64};
    const LocalizedArgKind f[] = {LAK_DOUBLE};
    const LocalizedArgKind p[] = {LAK_POINTER};
    const LocalizedArgKind six[] = {LAK_INT, LAK_INT, LAK_INT, LAK_INT, LAK_INT, LAK_INT};
    struct Case {
        const char* format;
        const LocalizedArgKind* kinds;
        // Number of entries in kinds; with 0 the kinds pointer may be null.
        size_t count;
        bool ok;
    };
    const Case kCases[] = {
        {"plain text", nullptr, 0, true},
        {"100%% sure", nullptr, 0, true},
        {"%s", s, 1, true},
        {"%-20.5s|", s, 1, true},
        {"%s and %s", ss, 2, true},
        {"only %s", ss, 2, true},  // fewer conversions than arguments
        {"%s %s", s, 1, false},    // more conversions than arguments
        {"%d", s, 1, false},
        {"%s", d, 1, false},
        {"%d", d, 1, true},
        {"%05x", d, 1, true},
        {"%ld", d, 1, false},
        {"%ld", l, 1, true},
        {"%lld", l, 1, true},
        {"%zu", l, 1, true},
        {"%.1f GiB", f, 1, true},
        {"%f", d, 1, false},
        {"%Lf", f, 1, false},
        {"%p", p, 1, true},
        {"%p", s, 1, true},
        {"%n", p, 1, false},
        {"%s%n", s, 1, false},
        {"%1$s", s, 1, false},
        {"%*d", d, 1, false},  // the width takes the only argument
        {"%ls", s, 1, false},
        {"%m", nullptr, 0, false},
        {"trailing %", nullptr, 0, false},
        {"%04d-%02d-%02d %02d:%02d:%02d", six, 6, true},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(LocalizedFormatMatches(c.format, c.kinds, c.count), c.ok) << c.format;
    }
    EXPECT_EQ(LocalizedArgKindOf<int>(), LAK_INT);
    // Kinds follow what a variadic call really passes: char is promoted to int, and float, below,
    // to double.
    EXPECT_EQ(LocalizedArgKindOf<char>(), LAK_INT);
    EXPECT_EQ(LocalizedArgKindOf<unsigned>(), LAK_INT);
    EXPECT_EQ(LocalizedArgKindOf<int64_t>(), LAK_INT64);
    EXPECT_EQ(LocalizedArgKindOf<size_t>(), LAK_INT64);
    EXPECT_EQ(LocalizedArgKindOf<float>(), LAK_DOUBLE);
    EXPECT_EQ(LocalizedArgKindOf<const char*>(), LAK_STRING);
    EXPECT_EQ(LocalizedArgKindOf<char[4]>(), LAK_STRING);
    EXPECT_EQ(LocalizedArgKindOf<void*>(), LAK_POINTER);
}

TEST_F(LanguageTest, FormattingNeverUsesATextThatDoesNotFitItsArguments) {
    // The callback is global, so it is put back at the end. The checks in between are EXPECT,
    // which continue after a failure, so the restore is still reached.
    JournalCallbackFn saved = JournalCallback;
    JournalCallback = JournalPlainEntry;
    char buffer[64];
    // The result is 0 even in the cases below where the key replaces the text, so only the buffer
    // shows which of the two was used.
    EXPECT_EQ(FormatLocalizedString(buffer, sizeof buffer, "_server.alerts.host_name", "web1"), 0);
    EXPECT_STREQ(buffer, "Host: web1");
    // A translation that asks for a number where a text is passed.
    EXPECT_EQ(FormatLocalizedString(buffer, sizeof buffer, "_server.bad", "web1"), 0);
    EXPECT_STREQ(buffer, "_server.bad");
    // One that would write through an argument.
    EXPECT_EQ(FormatLocalizedString(buffer, sizeof buffer, "_server.writes", "a"), 0);
    EXPECT_STREQ(buffer, "_server.writes");
    // A translation that asks for more arguments than given.
    EXPECT_EQ(FormatLocalizedString(buffer, sizeof buffer, "_server.alerts.host_name"), 0);
    EXPECT_STREQ(buffer, "_server.alerts.host_name");
    // No text: the key itself; a key with a stray "%" is shown as it is.
    EXPECT_EQ(FormatLocalizedString(buffer, sizeof buffer, "_server.missing %s", 7), 0);
    EXPECT_STREQ(buffer, "_server.missing %s");
    EXPECT_EQ(FormatLocalizedString(buffer, sizeof buffer, "_server.percent", "disk"), 0);
    EXPECT_STREQ(buffer, "100% of disk");
    // Cut to the buffer, always terminated.
    EXPECT_EQ(FormatLocalizedString(buffer, 8, "_server.alerts.host_name", "web1"), 0);
    // Eight bytes hold seven characters and the terminator, so "Host: web1" ends after the "w".
    EXPECT_STREQ(buffer, "Host: w");
    JournalCallback = saved;
}

}  // namespace
