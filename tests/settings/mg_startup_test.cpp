/*
 * Exercises how startup options are read, merged and saved, using real files in a temporary
 * directory and real environment variables. Three parsers turn startup.txt, the environment and
 * argv into option lists. StartupOptions lays these over the defaults, and Save writes a chosen
 * part back to a file that the parser can read again. Merged items point into the texts of the
 * parsers they came from, so a test keeps its parsers alive while it looks at the merged list. The
 * fixture clears the environment names around a test and captures the journal, because several
 * checks are about what a message must not reveal.
 */
#include "settings/mg_startup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_journal.h"
#include "support/journal_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens a list to name and value pairs in index order, so that one comparison covers count,
// order, names and values. The strings are copies and stay valid when the parser loads again.
Pairs ItemsOf(const OptionList& list) {
    Pairs out;
    for (int i = 0; i < list.Count(); ++i) {
        const OptionItem& item = list.GetOption(i);
        out.emplace_back(item.name, item.value);
    }
    return out;
}

// These are the prefix vmt followed by a name. A test that sets another variable must add it here,
// or the value leaks into tests run later in the same process.
const char* const kEnvironmentNames[] = {"vmtjournal-level", "vmtsettings-root", "vmtpassword",
                                         "vmtextra"};

class StartupOptionsTest : public ::testing::Test {
protected:
    // Clearing before the test as well keeps variables of the calling shell out of the results. An
    // inherited vmtsettings-root, for example, would win over the settings-root lines that a test
    // puts into startup.txt.
    void SetUp() override {
        for (const char* name : kEnvironmentNames) unsetenv(name);
    }
    // Also runs after a failed ASSERT has left the test body early, so the tests need not clean up
    // their variables themselves.
    void TearDown() override {
        for (const char* name : kEnvironmentNames) unsetenv(name);
    }
    std::string Path(const char* name) const { return temp_.file(name); }

    TempDir temp_{"mg_startup_test_"};
    // Initialised from temp_, so it must stay declared after it.
    const fs::path dir_ = temp_.path();
    JournalCapture journal_;
};

// ------------------------------------------------------------ file parsing

TEST_F(StartupOptionsTest, StartupFileLinesParseAsTheServerReadsThem) {
    // A row holds a trace label, the raw bytes of the file and the pairs expected from them. The
    // text is a std::string and not a char pointer so that a row can contain a zero byte.
    struct Case {
        const char* what;
        std::string text;
        Pairs expected;
    };
    // Quotes come off as one outer pair: "q"x" loses its first and last quote and gives q"x, while
    // a single quote has no partner and stays. The zero byte row passes the length 7 because a
    // plain literal would be cut at the zero, leaving a=1 and losing b=2.
    const Case kCases[] = {
        {"blanks around name, = and end; quoted value keeps inner blank",
         "  settings-root  =  \"C:/a b\"  \n",
         {{"settings-root", "C:/a b"}}},
        {"one quote is kept", "x=\"\n", {{"x", "\""}}},
        {"two quotes become empty", "x=\"\"\n", {{"x", ""}}},
        {"no = gives an empty value", "journal-level\n", {{"journal-level", ""}}},
        {"LF only", "a=1\nb=2\n", {{"a", "1"}, {"b", "2"}}},
        {"CR only", "a=1\rb=2\r", {{"a", "1"}, {"b", "2"}}},
        {"CR LF", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"no final line end", "a=1\r\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"blank and white-space lines give nothing", "\n   \n\t\r\n a=1 \n\n", {{"a", "1"}}},
        {"a line beginning with = gives nothing", "=x\n  =y\nb=2\n", {{"b", "2"}}},
        {"only the first = splits", "a = b=c\n", {{"a", "b=c"}}},
        {"an inner quote survives", "a=\"q\"x\"\n", {{"a", "q\"x"}}},
        {"a zero byte ends a line", std::string("a=1\0b=2", 7), {{"a", "1"}, {"b", "2"}}},
        {"duplicates are both kept", "a=1\na=2\n", {{"a", "1"}, {"a", "2"}}},
        {"empty file", "", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        WriteFile(Path("startup.txt"), c.text);
        StartupFileParser parser;
        ASSERT_EQ(parser.Load(Path("startup.txt").c_str()), RC_SUCCESS);
        EXPECT_EQ(ItemsOf(parser), c.expected);
        // Whatever the text, items are numbered from 0 in file order and marked as parsed from a
        // file. A line of the file brings neither a default value nor a buffer.
        for (int i = 0; i < parser.Count(); ++i) {
            EXPECT_EQ(parser.GetOption(i).index, i);
            EXPECT_EQ(parser.GetOption(i).flags, OPT_SRC_FILE | OPT_PARSED);
            EXPECT_STREQ(parser.GetOption(i).defaultValue, "");
            EXPECT_EQ(parser.GetOption(i).buffer, nullptr);
        }
    }
}

// A successful load comes first, so the count of 0 afterwards shows that a failed Load drops the
// old items instead of leaving them to be merged as if they were current.
TEST_F(StartupOptionsTest, StartupFileFailuresLeaveTheParserEmpty) {
    StartupFileParser parser;
    WriteFile(Path("startup.txt"), "a=1\n");
    ASSERT_EQ(parser.Load(Path("startup.txt").c_str()), RC_SUCCESS);
    ASSERT_EQ(parser.Count(), 1);

    EXPECT_EQ(parser.Load(Path("missing.txt").c_str()), RC_NOT_FOUND);
    EXPECT_EQ(parser.Count(), 0);
    EXPECT_NE(journal_.All().find("Failed 'stat'ing file for its size (" + Path("missing.txt") +
                                ") -- non-existent"),
              std::string::npos)
        << journal_.All();

    // A directory gets past the size check that stops the missing file and fails at the open,
    // hence the other result code and message.
    fs::create_directory(dir_ / "adir");
    EXPECT_EQ(parser.Load(Path("adir").c_str()), RC_OPEN_FAILED);
    EXPECT_NE(journal_.All().find("Failed opening file for reading (" + Path("adir") + ")"),
              std::string::npos);
    EXPECT_EQ(parser.Count(), 0);
}

// ---------------------------------------------------- environment, arguments

TEST_F(StartupOptionsTest, CommandLineTakesOnlyKnownOptionsOfTheDoubleDashForm) {
    // Indexes 2 to 6 are passed over: an empty name twice, a single dash, a name that
    // g_defaultOptions does not hold, and no dash at all. Index 7 shows that values are trimmed
    // and unquoted as in the file, and index 8 that a later = belongs to the value.
    const char* argv[] = {"vmtally",
                          "--journal-level",
                          "--",
                          "--=x",
                          "-settings-root=/no",
                          "--unknown=1",
                          "positional",
                          "--settings-root=  \"/a b\" ",
                          "--system-root=/s=t"};
    CommandLineParser parser;
    // The count 9 includes the program name, which the start index 1 skips. Arguments that are
    // passed over do not make the load fail.
    ASSERT_EQ(parser.Load(g_defaultOptions, 9, argv, 1), RC_SUCCESS);
    EXPECT_EQ(ItemsOf(parser),
              (Pairs{{"journal-level", ""}, {"settings-root", "/a b"}, {"system-root", "/s=t"}}));
    EXPECT_EQ(parser.GetOption(0).flags, OPT_SRC_COMMAND_LINE | OPT_PARSED);

    // Arguments before the first index are not looked at.
    ASSERT_EQ(parser.Load(g_defaultOptions, 9, argv, 8), RC_SUCCESS);
    EXPECT_EQ(ItemsOf(parser), (Pairs{{"system-root", "/s=t"}}));
}

// A line break in a value fails the load as a whole, instead of being trimmed or ending the value
// early.
TEST_F(StartupOptionsTest, LineBreaksInEnvironmentOrArgumentValuesAreRefused) {
    // Parsed as lines, "a\nsystem-root=/evil" would smuggle in a second
    // option (and a second line of startup.txt when saved).
    const char* argv[] = {"vmtally", "--journal-level=normal\nsystem-root=/evil"};
    CommandLineParser commandLine;
    EXPECT_EQ(commandLine.Load(g_defaultOptions, 2, argv, 1), RC_INVALID_ARGUMENT);
    EXPECT_EQ(commandLine.Count(), 0);
    // A CR at the very end is refused too, although a file line ending in CR would simply give /x.
    const char* argvCr[] = {"vmtally", "--settings-root=/x\r"};
    EXPECT_EQ(commandLine.Load(g_defaultOptions, 2, argvCr, 1), RC_INVALID_ARGUMENT);

    setenv("vmtsettings-root", "/x\nsystem-root=/evil", 1);
    EnvironmentParser environment;
    EXPECT_EQ(environment.Load(g_defaultOptions), RC_INVALID_ARGUMENT);
    EXPECT_EQ(environment.Count(), 0);

    // The messages name the option, with the vmt prefix when it came from the environment, but
    // must not repeat the refused value.
    std::string all = journal_.All();
    EXPECT_NE(all.find("Found invalid startup specification (line break in value) "
                       "'journal-level'"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("'vmtsettings-root'"), std::string::npos) << all;
    EXPECT_EQ(all.find("/evil"), std::string::npos) << all;
}

// ------------------------------------------------------------------- merge

TEST_F(StartupOptionsTest, LaterSourcesWinInTheOrderDefaultsFileEnvironmentCommandLine) {
    // Null means that the source does not mention the option at all, which is not the same as an
    // empty value. The last two fields are what the merged journal-level must then hold.
    struct Case {
        const char* file;  // journal-level in startup.txt, or null
        const char* env;   // vmtjournal-level, or null
        const char* arg;   // --journal-level=..., or null
        const char* value;
        int flags;
    };
    // The eight rows are the combinations of three sources being present or not. The low bit 0x001
    // of the default item stays, while the source bit is replaced and not added to: 0x010 becomes
    // 0x020 for the file, 0x040 for the environment or 0x080 for the command line. With all three
    // present the result is 0x081, without a trace of 0x020 or 0x040.
    const Case kCases[] = {
        {nullptr, nullptr, nullptr, "normal", 0x011}, {"debug", nullptr, nullptr, "debug", 0x021},
        {nullptr, "dump", nullptr, "dump", 0x041},    {nullptr, nullptr, "always", "always", 0x081},
        {"debug", "dump", nullptr, "dump", 0x041},    {"debug", nullptr, "always", "always", 0x081},
        {nullptr, "dump", "always", "always", 0x081}, {"debug", "dump", "always", "always", 0x081},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "-") + "/" + (c.env ? c.env : "-") + "/" +
                     (c.arg ? c.arg : "-"));
        // The rows share one path and one variable, so both are set afresh. A file left by the row
        // before would count as a source here.
        fs::remove(Path("startup.txt"));
        if (c.file) WriteFile(Path("startup.txt"), std::string("journal-level=") + c.file + "\n");
        if (c.env)
            setenv("vmtjournal-level", c.env, 1);
        else
            unsetenv("vmtjournal-level");
        // Kept in a named string because argv holds a pointer to its text. When the row has no
        // argument, the count 1 passed below ends the list before this element.
        std::string arg = std::string("--journal-level=") + (c.arg ? c.arg : "");
        const char* argv[] = {"vmtally", arg.c_str()};

        DefaultOptions defaults;
        StartupFileParser file;
        EnvironmentParser environment;
        CommandLineParser commandLine;
        StartupOptions merged;
        ASSERT_EQ(merged.MergeSources(defaults, file, Path("startup.txt").c_str(), environment,
                                      commandLine, c.arg ? 2 : 1, argv, 1),
                  RC_SUCCESS);
        const OptionItem& item = merged.FindOption("journal-level");
        // Index 0 and an unchanged count show that the value went into the default item in place
        // and was not appended as a second journal-level.
        EXPECT_EQ(item.index, 0);
        EXPECT_STREQ(item.value, c.value);
        EXPECT_EQ(item.flags, c.flags);
        EXPECT_EQ(merged.Count(), kDefaultOptionCount);
    }
}

// The file can bring new names into the list, and the environment is then read for the names the
// list holds at that point. So vmtpassword is picked up because startup.txt has a password line,
// while vmtextra matches nothing.
TEST_F(StartupOptionsTest, ExtraFileOptionsAreAppendedAndOnlyKnownNamesReadTheEnvironment) {
    WriteFile(Path("startup.txt"),
              "username=\"Ym9i\"\r\npassword=\"abc\"\r\nsettings-root=/one\r\n"
              "settings-root=/two\r\n");
    setenv("vmtpassword", "fromenv", 1);  // held by the list once the file is merged
    setenv("vmtextra", "ignored", 1);     // no such option anywhere
    DefaultOptions defaults;
    StartupFileParser file;
    EnvironmentParser environment;
    CommandLineParser commandLine;
    StartupOptions merged;
    // A count of 0 with a null argv stands for no arguments. The start index 1 is already past
    // that count.
    ASSERT_EQ(merged.MergeSources(defaults, file, Path("startup.txt").c_str(), environment,
                                  commandLine, 0, nullptr, 1),
              RC_SUCCESS);
    // The two additions are username and password. Both settings-root lines fall on one known
    // item, where the later line wins: first /one, then /two.
    ASSERT_EQ(merged.Count(), kDefaultOptionCount + 2);
    EXPECT_STREQ(merged.FindOption("settings-root").value, "/two");
    // A merged root keeps its buffer and its non-source bits.
    EXPECT_EQ(merged.FindOption("settings-root").flags, 0x321);
    // The source bit went from 0x010 to 0x020, so 0x311 became 0x321. The buffer is the very one
    // that defaults holds, and it still contains the default text: a merge replaces the value and
    // does not write into the buffer.
    EXPECT_EQ(merged.FindOption("settings-root").buffer, defaults.GetOption(1).buffer);
    EXPECT_STREQ(defaults.GetOption(1).buffer, "settings");

    const OptionItem& user = merged.FindOption("username");
    // Appended items follow the defaults, so the first new name in the file gets the index just
    // past them.
    EXPECT_EQ(user.index, kDefaultOptionCount);
    EXPECT_STREQ(user.value, "Ym9i");
    EXPECT_EQ(user.flags, OPT_SRC_FILE | OPT_PARSED);
    const OptionItem& password = merged.FindOption("password");
    EXPECT_STREQ(password.value, "fromenv");
    EXPECT_EQ(password.flags, OPT_SRC_ENVIRONMENT | OPT_PARSED);
    EXPECT_LT(merged.FindOption("extra").index, 0);

    // Merged again with the same parsers, the list starts over: the file's
    // reload frees the texts the first merge's items pointed into.
    WriteFile(Path("startup.txt"), "updates-root=/again\n");
    // The variable vmtpassword is still set, but without a password line in the file the name is
    // no longer in the list. It is passed over, and the count falls back to that of the defaults.
    ASSERT_EQ(merged.MergeSources(defaults, file, Path("startup.txt").c_str(), environment,
                                  commandLine, 0, nullptr, 1),
              RC_SUCCESS);
    EXPECT_EQ(merged.Count(), kDefaultOptionCount);
    EXPECT_LT(merged.FindOption("username").index, 0);
    EXPECT_STREQ(merged.FindOption("updates-root").value, "/again");
    EXPECT_STREQ(merged.FindOption("settings-root").value, "settings");

    // No startup.txt: the defaults stand.
    StartupOptions bare;
    // Load reports a missing file as RC_NOT_FOUND, which MergeSources must take as a source
    // without items and not as an error.
    ASSERT_EQ(bare.MergeSources(defaults, file, Path("none.txt").c_str(), environment, commandLine,
                                0, nullptr, 1),
              RC_SUCCESS);
    EXPECT_EQ(bare.Count(), kDefaultOptionCount);
}

// The limit depends on the item having a buffer. A root has one, so 510 characters are accepted
// and 511 are not, while journal-level and an appended name have none and take 600.
TEST_F(StartupOptionsTest, DirectoryRootsTakeAtMost510Characters) {
    struct Case {
        const char* name;
        size_t length;
        ResultCode result;
    };
    const Case kCases[] = {
        {"settings-root", 510, RC_SUCCESS}, {"settings-root", 511, RC_FAILURE},
        {"archive-root", 511, RC_FAILURE},  {"journal-level", 600, RC_SUCCESS},  // not a root
        {"newname", 600, RC_SUCCESS},  // appended, no buffer
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.length));
        // The journal gathers over the rows and is compared as a whole below, so it must start
        // empty.
        journal_.Clear();
        DefaultOptions defaults;
        StartupOptions merged;
        // The defaults go in first so that the roots have their buffers when the file is merged
        // over them. Otherwise settings-root would be appended like any new name, and its length
        // would not matter.
        ASSERT_EQ(merged.MergeOrAppendList(defaults), RC_SUCCESS);
        std::string value(c.length, 'd');
        std::string line = std::string(c.name) + "=" + value + "\n";
        // The tested line stands between two short ones to show where a failed merge stops.
        WriteFile(Path("startup.txt"), "updates-root=/before\n" + line + "system-root=/after\n");
        StartupFileParser file;
        // Loading accepts the long value. The limit applies when the item is merged.
        ASSERT_EQ(file.Load(Path("startup.txt").c_str()), RC_SUCCESS);
        EXPECT_EQ(merged.MergeOrAppendList(file), c.result);
        // Items before a failure stay merged; those after it are not.
        EXPECT_STREQ(merged.FindOption("updates-root").value, "/before");
        if (c.result == RC_SUCCESS) {
            EXPECT_EQ(merged.FindOption(c.name).value, value);
            EXPECT_STREQ(merged.FindOption("system-root").value, "/after");
        } else {
            EXPECT_STREQ(merged.FindOption("system-root").value, "system");
            EXPECT_EQ(journal_.All(), "Found invalid startup specification (value too long) '" +
                                        std::string(c.name) + "=" + value + "'\n");
        }
    }
}

// Capacity counts different names, so a full list still takes a new value for a name it holds. The
// message about a refused password masks the value, unlike the one about a root that is too long,
// which shows it.
TEST_F(StartupOptionsTest, FullListRefusesNewNamesAndJournalsNoPassword) {
    StartupOptions merged;
    std::vector<std::string> names;
    // The names are complete before c_str() is taken from them, because growing the vector can
    // move its strings and leave earlier pointers dangling.
    for (int i = 0; i < kStartupOptionsCapacity; ++i) names.push_back("opt" + std::to_string(i));
    for (int i = 0; i < kStartupOptionsCapacity; ++i) {
        // The incoming index 7 has no effect: the list numbers an appended item by its own
        // position.
        OptionItem item = {7, "", names[i].c_str(), "v", OPT_SRC_FILE | OPT_PARSED, nullptr};
        ASSERT_EQ(merged.MergeOrAppendSetting(item), RC_SUCCESS);
        EXPECT_EQ(merged.GetOption(i).index, i);
    }
    OptionItem again = {0, "", "opt3", "w", OPT_SRC_COMMAND_LINE | OPT_PARSED, nullptr};
    EXPECT_EQ(merged.MergeOrAppendSetting(again), RC_SUCCESS);  // known names still merge
    EXPECT_STREQ(merged.GetOption(3).value, "w");

    OptionItem password = {0, "", "password", "hunter2", OPT_SRC_FILE | OPT_PARSED, nullptr};
    // This would be the 41st name in a list of 40, so it is refused and the count stays.
    EXPECT_EQ(merged.MergeOrAppendSetting(password), RC_CAPACITY_EXHAUSTED);
    EXPECT_EQ(merged.Count(), kStartupOptionsCapacity);
    EXPECT_EQ(journal_.All(), "Exhausted startup options list capacity (40) 'password=********'\n");
}

// Lookups that are out of range or find no such name return an item with index -1 and not an
// error, so a caller must test the index before using the rest.
TEST_F(StartupOptionsTest, LookupsAndFlagsStayInRange) {
    DefaultOptions defaults;
    EXPECT_EQ(defaults.GetOption(-1).index, -1);
    EXPECT_EQ(defaults.GetOption(kDefaultOptionCount).index, -1);
    EXPECT_EQ(defaults.FindOption("nope").index, -1);
    EXPECT_EQ(defaults.FindOption("journal-root").index, 8);
    // The second argument cuts the name to its first 7 characters, and these must equal a whole
    // option name. Being the beginning of one is not enough.
    EXPECT_EQ(defaults.FindOption("journal-root", 7).index, -1);  // "journal" alone
    EXPECT_EQ(defaults.GetOption(7).flags, 0x312);
    EXPECT_STREQ(defaults.GetOption(2).buffer, "settings_default");
    EXPECT_EQ(defaults.GetOption(0).buffer, nullptr);

    // Adding 0x1000 to 0x311 gives 0x1311, and taking away 0x1000 and 0x001 leaves 0x310. The
    // other bits stay as they were.
    defaults.SetOptionFlags(1, OPT_KEEP);
    EXPECT_EQ(defaults.GetOption(1).flags, 0x1311);
    defaults.ClearOptionFlags(1, OPT_KEEP | OPT_PRIMARY);
    EXPECT_EQ(defaults.GetOption(1).flags, 0x310);
    defaults.SetOptionFlags(99, OPT_KEEP);  // ignored
    // Index 0 is out of range in an empty list, and setting flags must not create an item there.
    StartupOptions empty;
    empty.SetOptionFlags(0, OPT_KEEP);
    EXPECT_EQ(empty.Count(), 0);
}

// -------------------------------------------------------------------- save

TEST_F(StartupOptionsTest, SaveWritesMatchingItemsPrivatelyAndReadsBackTheSame) {
    StartupOptions list;
    // The order here becomes the order of lines in the file. The item named skipped has just the
    // default source bit, so it stays in the list but is not written.
    const OptionItem items[] = {
        {0, "", "username", "Ym9i", OPT_SRC_FILE | OPT_PARSED, nullptr},
        {0, "", "skipped", "x", OPT_SRC_DEFAULT, nullptr},
        {0, "", "password", "0a1b2c3", OPT_SRC_FILE | OPT_PARSED, nullptr},
        {0, "", "settings-root", "/a \"b\" c", OPT_SRC_COMMAND_LINE | OPT_PARSED, nullptr},
        {0, "", "journal-level", "", OPT_SRC_COMMAND_LINE | OPT_PARSED, nullptr},
    };
    for (const OptionItem& item : items) ASSERT_EQ(list.MergeOrAppendSetting(item), RC_SUCCESS);

    mode_t old = umask(0);  // the mode must not depend on the caller's umask
    // The old file has the wider mode 0644, so finding 0600 afterwards shows that its mode was not
    // inherited.
    WriteFile(Path("startup.txt"), "old=\"1\"\n");
    chmod(Path("startup.txt").c_str(), 0644);
    // The mask 0xA0 is 0x80 and 0x20, the command line and file bits. One matching bit is enough
    // for an item to be written, as no item here has both.
    ResultCode result = list.Save(Path("startup.txt").c_str(), 0xA0);
    // Put back before the first ASSERT, since leaving the test there would keep umask 0 for the
    // rest of the process.
    umask(old);
    ASSERT_EQ(result, RC_SUCCESS);

    EXPECT_EQ(ReadFile(dir_ / "startup.txt"),
              "username=\"Ym9i\"\npassword=\"0a1b2c3\"\nsettings-root=\"/a \"b\" c\"\n"
              "journal-level=\"\"\n");
    struct stat st {};
    ASSERT_EQ(stat(Path("startup.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "startup.txt.tmp-vmt"));

    StartupFileParser parser;
    ASSERT_EQ(parser.Load(Path("startup.txt").c_str()), RC_SUCCESS);
    // Inner quotes are written without escapes. They still read back exactly because the parser
    // removes just the outer pair.
    EXPECT_EQ(ItemsOf(parser), (Pairs{{"username", "Ym9i"},
                                      {"password", "0a1b2c3"},
                                      {"settings-root", "/a \"b\" c"},
                                      {"journal-level", ""}}));
}

// With nothing to write, Save removes the file, so neither an empty file nor the old content
// remains. The item has the file bit but not OPT_KEEP and therefore does not match.
TEST_F(StartupOptionsTest, SaveWithNoMatchingItemDeletesTheFile) {
    StartupOptions list;
    OptionItem item = {0, "", "a", "1", OPT_SRC_FILE, nullptr};
    ASSERT_EQ(list.MergeOrAppendSetting(item), RC_SUCCESS);
    WriteFile(Path("startup.txt"), "a=\"1\"\n");
    EXPECT_EQ(list.Save(Path("startup.txt").c_str(), OPT_KEEP), RC_SUCCESS);
    EXPECT_FALSE(fs::exists(dir_ / "startup.txt"));
    EXPECT_EQ(list.Save(Path("startup.txt").c_str(), OPT_KEEP), RC_SUCCESS);  // absent: fine
    EXPECT_FALSE(fs::exists(dir_ / "startup.txt"));
}

// Save writes to a temporary beside the target and then renames it, so a failure at the open
// leaves the target as it was.
TEST_F(StartupOptionsTest, FailedSaveKeepsTheOldFile) {
    StartupOptions list;
    OptionItem item = {0, "", "password", "0a1b2c3", OPT_SRC_FILE, nullptr};
    ASSERT_EQ(list.MergeOrAppendSetting(item), RC_SUCCESS);

    WriteFile(Path("startup.txt"), "old=\"1\"\n");
    fs::create_directory(dir_ / "startup.txt.tmp-vmt");  // the temporary cannot be made
    EXPECT_EQ(list.Save(Path("startup.txt").c_str(), OPT_SRC_FILE), RC_OPEN_FAILED);
    EXPECT_EQ(ReadFile(dir_ / "startup.txt"), "old=\"1\"\n");
    // The message names the target and not the temporary that could not be opened.
    EXPECT_EQ(journal_.All(), "Failed opening file for writing (" + Path("startup.txt") + ")\n");

    EXPECT_EQ(list.Save(Path("no/such/dir/startup.txt").c_str(), OPT_SRC_FILE), RC_OPEN_FAILED);

    // A directory in the file's place: written, but the rename is refused.
    fs::remove(dir_ / "startup.txt.tmp-vmt");
    fs::create_directory(dir_ / "taken");
    fs::create_directory(dir_ / "taken" / "inside");
    EXPECT_EQ(list.Save(Path("taken").c_str(), OPT_SRC_FILE), RC_WRITE_FAILED);
    // The temporary contains the password in plain text, so a refused rename must not leave it
    // behind.
    EXPECT_FALSE(fs::exists(dir_ / "taken.tmp-vmt"));
    EXPECT_EQ(journal_.All().find("0a1b2c3"), std::string::npos);
}

TEST_F(StartupOptionsTest, ShortWriteFailsWithoutLeakingThePassword) {
    StartupOptions list;
    std::string secret(200, 'c');
    OptionItem user = {0, "", "username", "Ym9i", OPT_SRC_FILE, nullptr};
    OptionItem password = {0, "", "password", secret.c_str(), OPT_SRC_FILE, nullptr};
    ASSERT_EQ(list.MergeOrAppendSetting(user), RC_SUCCESS);
    ASSERT_EQ(list.MergeOrAppendSetting(password), RC_SUCCESS);
    WriteFile(Path("startup.txt"), "old=\"1\"\n");

    // A file-size limit makes the second line fail half-way.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // the write fails with an error that Save can report.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    // Just the soft limit is lowered, because a process without privileges cannot raise its hard
    // limit again.
    struct rlimit small = saved;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    ResultCode result = list.Save(Path("startup.txt").c_str(), OPT_SRC_FILE);
    // The limit applies to the whole process, so it is lifted before the checks: a test report
    // written to a file could run into it as well.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);

    EXPECT_EQ(result, RC_WRITE_FAILED);
    EXPECT_EQ(journal_.All(),
              "Failed writing 'password=********' to file (" + Path("startup.txt") + ")\n");
    EXPECT_EQ(ReadFile(dir_ / "startup.txt"), "old=\"1\"\n");
    EXPECT_FALSE(fs::exists(dir_ / "startup.txt.tmp-vmt"));
}

}  // namespace
