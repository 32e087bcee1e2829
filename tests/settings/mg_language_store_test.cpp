/*
 * Tests how looked-up text keys are answered in the server's language, a named language or a
 * user's own. Each fixture test writes small language files below a settings root and reads them
 * into the settings tree; a first lookup then fills `nls.<language>` in the volatile tree, and
 * later lookups answer from there. A counting reader stands between the store and the disk, so the
 * tests can tell a load from an answer out of memory. Two further tests run the shipped English
 * files through the same lookups to find missing keys and unsuitable placeholders.
 */
#include "settings/mg_language_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_test_support.h"
#include "settings/mg_cfg_node.h"
#include "settings_root_support.h"

namespace {

namespace fs = std::filesystem;

// Takes over a returned C string: copies it, then frees the original, so the lookup results can be
// compared inline without leaking. A null result becomes "<null>" and fails a comparison instead
// of crashing, and `free` accepts null.
std::string Take(char* text) {
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

// Atomic because lookups on several threads can reach the reader at once.
std::atomic<int> g_reads{0};
bool CountingReader(CfgNode* node, const char* directory) {
    // Counted before the read is tried, so a load that fails counts as well.
    ++g_reads;
    return ReadLanguageDirectory(node, directory);
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Fixture with server language en, user ann set to de, and user bob with no preferences at all.
class LanguageStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset for each test, because the counter is a global that outlives the fixture.
        g_reads = 0;
        SetLanguageDirectoryReader(CountingReader);
        InstallLanguageStore();
        const fs::path languages = root_.Dir() / "language";
        // Lies beside the language directories, not in one. Its `common` group is copied under
        // each language that gets a node, which is why `_common.product` also answers for de and
        // fr.
        WriteFile(languages / "common.cfg", "common = {\n  product = \"Tallyvane\"\n} # common\n");
        // The doubled backslashes put the two characters \n and \t into the file; the lookup is
        // expected to give back a real line break and tab.
        WriteFile(languages / "en" / "server.cfg",
                  "server = {\n  greeting = \"Hello\"\n  lines = \"one\\ntwo\\tthree\"\n"
                  "  alerts = {\n    host_name = \"Host: %s\"\n  } # alerts\n} # server\n");
        // The group comes from the subdirectory, not from the file name: `title` in pdf/labels.cfg
        // is looked up as `_pdf.title`.
        WriteFile(languages / "en" / "pdf" / "labels.cfg",
                  "title = \"Report\"\n");
        // The same key as in en with another text, so an answer shows which language it came from.
        WriteFile(languages / "de" / "server.cfg",
                  "server = {\n  greeting = \"Hallo\"\n} # server\n");
        // The settings tree as the store reads it: `language` and its
        // language directories are directory nodes.
        CfgNode* language = root_.Settings()->FindChildPath({"language"}, true);
        language->SetDirectoryFlag(true);
        // Calls the real reader directly, past the counter, so `g_reads` is still 0 when a test
        // body starts. The files have to be on disk by now.
        ASSERT_TRUE(ReadLanguageDirectory(language, (languages.string() + "/").c_str()));
        root_.Load("preferences = {\n  miscellaneous = {\n    language = \"en\"\n"
                   "  } # miscellaneous\n} # preferences\n"
                   "user_info = {\n  ann = {\n    preferences = {\n      language = \"de\"\n"
                   "    } # preferences\n  } # ann\n  bob = {\n  } # bob\n} # user_info\n");
    }
    void TearDown() override {
        UninstallLanguageStore();
        // Removes the counting reader, so tests outside this fixture do not run through it.
        SetLanguageDirectoryReader(nullptr);
    }
    // Looks without creating: null means that no lookup has made a node for this language yet.
    CfgNode* Nls(const char* language) {
        return root_.Volatile()->FindChildPath({"nls", language});
    }

    // As a member it outlives TearDown, so the store is uninstalled while both trees still exist.
    SettingsRoot root_;
};

TEST_F(LanguageStoreTest, LookupsLoadALanguageOnceAndAnswerFromMemory) {
    struct Case {
        const char* key;
        const char* language;
        const char* expected;
    };
    // A null language means the server language, en here. A leading `_` or `$` may be present or
    // absent, and a key that is not found comes back unchanged, prefix included.
    const Case kCases[] = {
        {"_server.greeting", nullptr, "Hello"},
        {"$server.greeting", nullptr, "Hello"},
        {"server.greeting", nullptr, "Hello"},
        {"_server.lines", nullptr, "one\ntwo\tthree"},
        {"_server.alerts.host_name", nullptr, "Host: %s"},
        {"_pdf.title", nullptr, "Report"},
        {"_common.product", nullptr, "Tallyvane"},  // shared by every language
        {"_common.product", "de", "Tallyvane"},
        {"_server.greeting", "de", "Hallo"},
        {"_server.nothing", nullptr, "_server.nothing"},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Take(LookupLocalizedString(c.key, c.language)), c.expected) << c.key;
    }
    // Ten lookups in two languages make two reads.
    EXPECT_EQ(g_reads, 2);  // en and de, once each
    ASSERT_NE(Nls("en"), nullptr);
    // Shared copies first, then the subdirectories, then the files.
    EXPECT_EQ(ChildNames(Nls("en")), "common,pdf,server");

    // Edits on disk take effect at the next start only.
    WriteFile(root_.Dir() / "language" / "en" / "server.cfg",
              "server = {\n  greeting = \"Changed\"\n} # server\n");
    EXPECT_EQ(Take(GetLocalizedString("_server.greeting")), "Hello");
    EXPECT_EQ(g_reads, 2);
}

TEST_F(LanguageStoreTest, LanguagesWithoutStrings) {
    JournalCapture journal;
    // No directory node for it: only the shared strings, nothing read.
    EXPECT_EQ(Take(LookupLocalizedString("_server.greeting", "fr")), "_server.greeting");
    // The failed lookup before this one does not keep the shared strings from answering.
    EXPECT_EQ(Take(LookupLocalizedString("_common.product", "fr")), "Tallyvane");
    ASSERT_NE(Nls("fr"), nullptr);
    EXPECT_EQ(ChildNames(Nls("fr")), "common");
    EXPECT_EQ(g_reads, 0);

    // A directory node whose directory is gone: journalled once, not retried.
    fs::remove_all(root_.Dir() / "language" / "de");
    EXPECT_EQ(Take(LookupLocalizedString("_server.greeting", "de")), "_server.greeting");
    EXPECT_EQ(Take(LookupLocalizedString("_server.greeting", "de")), "_server.greeting");
    // Two lookups but one attempt: the failed read is remembered.
    EXPECT_EQ(g_reads, 1);
    EXPECT_EQ(journal.Matching("Language: unable to read language configuration from disk").size(),
              1u);
    EXPECT_EQ(ChildNames(Nls("de")), "common");

    // A name from a cookie that is no language name makes no node.
    EXPECT_EQ(Take(LookupLocalizedString("_common.product", "a.b")), "_common.product");
    // Both shapes are checked, since a name split at its dot would leave a node `a` and an unsplit
    // one a node `a.b`.
    EXPECT_EQ(Nls("a"), nullptr);
    EXPECT_EQ(Nls("a.b"), nullptr);

    // No server language: the key, and `nls` is not touched.
    CfgNode* nls = root_.Volatile()->FindChild("nls");
    // Removed first, so that the last check can tell whether the lookup made the node again.
    CfgNode::DeleteNode(&nls);
    CfgNode* server = root_.Settings()->FindPath("preferences.miscellaneous.language", false);
    CfgNode::DeleteNode(&server);
    EXPECT_EQ(Take(GetLocalizedString("_server.greeting")), "_server.greeting");
    EXPECT_EQ(root_.Volatile()->FindChild("nls"), nullptr);
}

TEST_F(LanguageStoreTest, UsersReadInTheirOwnLanguage) {
    JournalCapture journal(JL_DEB);
    EXPECT_EQ(Take(GetLocalizedStringForUser("_server.greeting", "ann")), "Hallo");
    // Bob has no language of his own and gets the server's; a null user does too.
    EXPECT_EQ(Take(GetLocalizedStringForUser("_server.greeting", "bob")), "Hello");
    EXPECT_TRUE(journal.Has("Language: missing preferences.language for user: bob"));
    EXPECT_EQ(Take(GetLocalizedStringForUser("_server.greeting", nullptr)), "Hello");
    EXPECT_EQ(Take(GetUserLanguage("ann")), "de");

    // Settings values that are language keys read as the user's text.
    CfgNode node("label", "_server.greeting");
    std::string text;
    ASSERT_TRUE(node.GetNodeTranslatedValue("ann", text));
    EXPECT_EQ(text, "Hallo");
    ASSERT_TRUE(node.GetNodeTranslatedValue(nullptr, text));
    EXPECT_EQ(text, "Hello");
    // Without the leading underscore a settings value counts as plain text and stays as it is,
    // although a direct lookup accepts the same key.
    CfgNode plain("label", "server.greeting");
    ASSERT_TRUE(plain.GetNodeTranslatedValue("ann", text));
    EXPECT_EQ(text, "server.greeting");

    char buffer[32];
    EXPECT_EQ(FormatLocalizedString(buffer, sizeof buffer, "_server.alerts.host_name", "web1"), 0);
    EXPECT_STREQ(buffer, "Host: web1");
    // An int does not fit the `%s` in "Host: %s", so the key is written instead of a formatted
    // text, and the result is still 0.
    EXPECT_EQ(FormatLocalizedString(buffer, sizeof buffer, "_server.alerts.host_name", 42), 0);
    EXPECT_STREQ(buffer, "_server.alerts.host_name");
}

TEST_F(LanguageStoreTest, ALoaderWaitsForAHolderOfTheVolatileLock) {
    std::atomic<bool> started{false};
    std::string result;
    root_.Volatile()->LockTree();
    std::thread loader([&] {
        // Set before the lookup, because the lookup itself is expected to block.
        started = true;
        result = Take(GetLocalizedString("_server.greeting"));
    });
    while (!started) std::this_thread::yield();
    // Gives the loader a chance to reach the lock. The check below holds however far it has got.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    // While the volatile lock is held, nothing can have been loaded.
    EXPECT_EQ(g_reads, 0);
    // Has to come before the join: the loader cannot finish while the lock is held, and joining
    // first would hang.
    root_.Volatile()->UnlockTree();
    loader.join();
    EXPECT_EQ(result, "Hello");
    EXPECT_EQ(g_reads, 1);
}

TEST_F(LanguageStoreTest, ConcurrentFirstLookupsLoadEachLanguageOnce) {
    std::atomic<bool> stop{false};
    // Another user of both trees, taking them in the same order.
    std::thread both([&] {
        int n = 0;
        while (!stop) {
            // Held for one round and released at the end of the loop body, which lets the loaders
            // in. If the store took the two trees in the opposite order, this thread and a loader
            // could block each other and the test would hang.
            ScopedBothTreesLock locks;
            root_.Volatile()->FindChildPath({"sessions", "s1"}, true)->SetNodeValue(n++);
            root_.Settings()->FindPath("preferences.miscellaneous.language", false);
        }
    });
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        readers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Neighbouring threads start with different users: at i = 0 thread 0 asks for bob
                // and thread 1 for ann, so the first loads of en and de compete.
                const char* user = (t + i) % 2 ? "ann" : "bob";
                std::string text = Take(GetLocalizedStringForUser("_server.greeting", user));
                if (text != ((t + i) % 2 ? "Hallo" : "Hello")) ++wrong;
            }
        });
    }
    // The readers are joined before `stop` is set, so the other thread contends for the locks
    // during all of their lookups.
    for (auto& r : readers) r.join();
    stop = true;
    both.join();
    EXPECT_EQ(wrong, 0);
    // 8 threads with 50 lookups each make 400 lookups, yet each of the two languages is read once.
    EXPECT_EQ(g_reads, 2);
}

// What the server's code passes for each key it looks up.
struct ShippedKey {
    const char* key;
    // Kinds in the order the values are passed; an empty list means the text is formatted without
    // arguments.
    std::vector<LocalizedArgKind> arguments;
};
// Has to be kept in step with the callers: a key or argument changed there needs the same change
// here, or the shipped text is checked against the wrong list.
const ShippedKey kShippedKeys[] = {
    {"_server.alerts.subject", {LAK_STRING, LAK_STRING}},
    {"_server.alerts.unavailable", {}},
    {"_server.alerts.host_name", {LAK_STRING}},
    {"_server.alerts.ip_address", {LAK_STRING}},
    {"_server.alerts.version_format", {LAK_STRING, LAK_STRING, LAK_STRING}},
    {"_server.alerts.date_format", {LAK_INT, LAK_INT, LAK_INT, LAK_INT, LAK_INT, LAK_INT}},
    {"_server.alerts.resources.disk_storage", {}},
    {"_server.alerts.resources.file_descriptors", {}},
    {"_server.alerts.resources.out_of_memory", {}},
    {"_server.alerts.resources.physical_memory", {}},
    {"_server.alerts.resources.database_memory", {}},
    {"_server.alerts.resources.unknown_resource", {}},
    {"_server.alerts.hard_limit.resource_label", {}},
    {"_server.alerts.soft_limit.resource_label", {}},
    {"_server.alerts.test.subject", {}},
    {"_server.alerts.test.message_begin.0", {}},
    {"_server.alerts.test.message_begin.1", {}},
    {"_server.alerts.test.message_end", {}},
    {"_server.alerts.test.hard_limit.enabled.0", {}},
    {"_server.alerts.test.hard_limit.enabled.1", {}},
    {"_server.alerts.test.hard_limit.disabled.0", {}},
    {"_server.alerts.test.hard_limit.disabled.1", {}},
    {"_server.alerts.test.soft_limit.enabled.0", {}},
    {"_server.alerts.test.soft_limit.enabled.1", {}},
    {"_server.alerts.test.soft_limit.disabled.0", {}},
    {"_server.alerts.test.soft_limit.disabled.1", {}},
    {"_server.alerts.test.resource_label.disk_storage", {}},
    {"_server.alerts.test.resource_label.physical_memory", {}},
    {"_server.alerts.test.hard_limit.setting", {LAK_DOUBLE, LAK_DOUBLE}},
    {"_server.alerts.test.soft_limit.setting", {LAK_DOUBLE, LAK_DOUBLE}},
    {"_server.alerts.test.hard_limit.zeroed", {}},
    {"_server.alerts.test.soft_limit.zeroed", {}},
    {"_server.alerts.test.curr_usage.setting", {LAK_DOUBLE, LAK_DOUBLE, LAK_DOUBLE}},
};

// Loads no preferences, so there is no server language to fall back on and each lookup names "en"
// itself.
TEST(ShippedLanguageTest, EnglishHoldsEveryKeyWithMatchingPlaceholders) {
    SettingsRoot root;
    fs::copy(fs::path(MG_SOURCE_DIR) / "data" / "settings_default" / "language",
             root.Dir() / "language", fs::copy_options::recursive);
    CfgNode* language = root.Settings()->FindChildPath({"language"}, true);
    language->SetDirectoryFlag(true);
    // Passed without the trailing slash that the fixture adds; the reader has to take both forms.
    ASSERT_TRUE(ReadLanguageDirectory(language, (root.Dir() / "language").c_str()));
    ASSERT_NE(language->FindChild("en"), nullptr);
    InstallLanguageStore();
    for (const ShippedKey& k : kShippedKeys) {
        std::string text = Take(LookupLocalizedString(k.key, "en"));
        // A missing key is answered with the key itself, so equality here means that the text is
        // absent.
        EXPECT_NE(text, k.key) << "missing: " << k.key;
        EXPECT_TRUE(LocalizedFormatMatches(text.c_str(), k.arguments.data(), k.arguments.size()))
            << k.key << " = " << text;
    }
    UninstallLanguageStore();
}

// The shipped English strings hold every text the report formatters look up:
// a missing one shows its key instead (a date cell "gregorian.dateFormat-
// medium", or "1n234" with the key's first letter as the group separator).
TEST(ShippedLanguage, EnglishHoldsEveryTextTheReportsLookUp) {
    InstallLanguageStore();
    SettingsRoot root;
    CfgNode* language = root.Settings()->FindChildPath({"language"}, true);
    language->SetDirectoryFlag(true);
    // Laid out as a program directory holds them: below the settings root.
    const std::string data = std::string(MG_SOURCE_DIR) + "/data/settings_default/";
    const fs::path languages = root.Dir() / "language";
    fs::copy(data + "language", languages, fs::copy_options::recursive);
    ASSERT_TRUE(ReadLanguageDirectory(language, (languages.string() + "/").c_str()));
    root.Load("preferences = {\n  miscellaneous = {\n    language = \"en\"\n  } # miscellaneous\n} # preferences\n");

    std::vector<std::string> keys = {"gregorian.dateFormat-medium", "gregorian.dateFormat-short",
                                     "gregorian.timeFormat-medium", "number.group", "currency.USD_symbol"};
    // Four lists of twelve months give 48 keys, numbered from 0.
    for (const char* list : {"months-format-abbr", "months-format-wide", "months-format-narrow",
                             "months-standAlone-wide"})
        for (int month = 0; month < 12; ++month)
            keys.push_back(std::string("gregorian.") + list + "." + std::to_string(month));
    for (int day = 0; day < 7; ++day) keys.push_back("gregorian.days-standAlone-wide." + std::to_string(day));
    // Every shipped field has its label for the PDF's "no data" cells.
    std::ifstream fields(data + "dbfields.cfg");
    // Matches a group opened at exactly two spaces of indentation. A line "  abc = {" captures
    // `abc` and asks for `shared.abc_fld`; deeper or unindented lines are passed over.
    const std::regex field("^  (\\w+) = \\{$");
    std::smatch match;
    size_t fieldCount = 0;
    for (std::string line; std::getline(fields, line);)
        if (std::regex_match(line, match, field)) {
            keys.push_back("shared." + match[1].str() + "_fld");
            ++fieldCount;
        }
    // If the file could not be opened or its layout changed, the loop would add no keys and the
    // checks below would pass without testing a label.
    EXPECT_GT(fieldCount, 40u);
    for (const std::string& key : keys) {
        const std::string text = Take(GetLocalizedString(key.c_str()));
        EXPECT_NE(text, key);
        // An empty text differs from its key and would slip through the check above.
        EXPECT_FALSE(text.empty()) << key;
    }
    // Fixed values show that the keys lead to the right texts, not just to some text; day 0 is
    // Sunday.
    EXPECT_EQ(Take(GetLocalizedString("number.group")), ",");
    EXPECT_EQ(Take(GetLocalizedString("gregorian.days-standAlone-wide.0")), "Sunday");
    UninstallLanguageStore();
}

}  // namespace
