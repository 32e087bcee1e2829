// The update check's reading of the answer and what it records.
#include "services/mg_update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "services/mg_update_reply.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"

namespace {

using Tokens = std::vector<std::string>;

TEST(UpdateReply, TokensSplitAtEqualsAndBlanksOverAllLines) {
    struct Case {
        const char* reply;
        Tokens tokens;
    };
    const Case kCases[] = {
        {"version=9.1.0.0\nurl=https://d.example/v", {"version", "9.1.0.0", "url", "https://d.example/v"}},
        // one line, separated by a blank: the same tokens
        {"version=9.1.0.0 url=https://d.example/v", {"version", "9.1.0.0", "url", "https://d.example/v"}},
        // CR LF lines; a line is cut at its first "\r"
        {"version=9.1\r\nurl=https://x\r junk\r\n", {"version", "9.1", "url", "https://x"}},
        // a location holding "=" is cut there
        {"version=2\nurl=https://x/?a=b", {"version", "2", "url", "https://x/?a", "b"}},
        // runs of separators give no empty tokens; tabs separate too
        {"  version == 3 \n\n\turl=\tu ", {"version", "3", "url", "u"}},
        {"", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.reply);
        // Whole vectors are compared, so a surplus, missing or misplaced token fails the case.
        EXPECT_EQ(TokenizeUpdateReply(c.reply), c.tokens);
    }
}

// The texts may stand anywhere in the reply: in the second case the product word occurs just
// inside the location and still counts.
TEST(UpdateReply, MustHoldVersionUrlAndTheProductWord) {
    struct Case {
        const char* reply;
        bool looks;
    };
    const Case kCases[] = {
        {"velmora\nversion=2\nurl=https://x", true},
        {"version=2 url=https://x/velmora.tgz", true},
        {"version=2\nurl=https://x", false},       // no product word
        {"velmora version=2 location=https://x", false},  // no "url="
        {"velmora ver=2 url=https://x", false},   // no "version="
        {"VELMORA version=2 url=https://x", false},  // case counts
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(LooksLikeUpdateReply(c.reply), c.looks);
    }
}

TEST(UpdateReply, VersionsCompareNumericComponentsAsNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case kCases[] = {
        {"9.10.0.0", "9.9.0.0", 1},  // as numbers, not as texts
        {"9.9.0.0", "9.10.0.0", -1},
        {"1.0.0.0", "1.0.0.0", 0},
        {"1.0", "1.0.0.0", 0},  // a missing component counts as 0
        {"1.0.0.1", "1.0", 1},
        {"01.2", "1.2", 0},
        {"99999999999999999999999.1", "9.1", 1},  // longer than any integer
        {"1.0.0.0b", "1.0.0.0a", 1},  // not numeric: as texts
        {"1.0.0.0b", "1.0.0.0", 1},
        {"", "1.0.0.0", -1},  // an empty version is never newer
        {"", "", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(CompareVersions(c.a, c.b), c.order);
        // Swapping the arguments must flip the sign, and an order of 0 must stay 0. This covers
        // the opposite direction of each row.
        EXPECT_EQ(CompareVersions(c.b, c.a), -c.order);
    }
}

// The scheme is matched without regard to case and a host must follow it. A quote or a blank
// refuses the whole text, even after a good host.
TEST(UpdateReply, OnlyHttpUrlsWithAHostAreWebUrls) {
    struct Case {
        const char* text;
        bool web;
    };
    const Case kCases[] = {
        {"https://downloads.example/v9", true},
        {"HTTP://downloads.example", true},
        {"javascript:alert(1)", false},
        {"data:text/html,x", false},
        {"https://", false},
        {"https:///path", false},
        {"https://x.example/a\"onmouseover=x", false},
        {"https://x.example/a b", false},
        {"ftp://x.example", false},
        {"", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsWebUrl(c.text), c.web);
    }
}

TEST(UpdateReply, VersionTextsBeginWithADigit) {
    for (const char* v : {"9.1.0.0", "10.2-rc1", "1"}) EXPECT_TRUE(IsVersionText(v)) << v;
    // A leading digit is needed but not enough: "9.1<script>" and "9 1" fail on a later character,
    // and 65 digits fail on length alone.
    const std::string kNotVersions[] = {"", "url", "v9.1", "9.1<script>", "9 1",
                                        std::string(65, '1')};
    for (const std::string& v : kNotVersions) EXPECT_FALSE(IsVersionText(v)) << v;
}

TEST(UpdateReply, TheReplyIsCappedAndNeedsItsText) {
    UpdateReply reply;
    // Two halves fill the reply to exactly the limit, which shows that the limit itself is still
    // allowed. This relies on kUpdateReplyLimit being even.
    std::string chunk(kUpdateReplyLimit / 2, 'x');
    EXPECT_EQ(UpdateVersionCheck::AppendReply(chunk.data(), 1, chunk.size(), &reply), chunk.size());
    EXPECT_EQ(UpdateVersionCheck::AppendReply(chunk.data(), 1, chunk.size(), &reply), chunk.size());
    EXPECT_EQ(reply.text.size(), kUpdateReplyLimit);
    char one = 'y';
    // The function answers with the number of bytes it took, so 0 for a chunk of one byte reports
    // a refusal.
    EXPECT_EQ(UpdateVersionCheck::AppendReply(&one, 1, 1, &reply), 0u) << "past the limit: abort";
    EXPECT_EQ(reply.text.size(), kUpdateReplyLimit);
    EXPECT_EQ(UpdateVersionCheck::AppendReply(&one, 1, 1, nullptr), 0u);
}

class UpdateRecordTest : public ::testing::Test {
protected:
    // The stored values are recognisable presets: "old" and "0" tell a setting that was left alone
    // from one that was emptied or written. The fixed clock makes the expected last_check a known
    // text.
    void SetUp() override {
        root.Load(
            "preferences = {\n"
            "  update_location = \"https://updates.example/check\"\n"
            "  new_version = \"old\"\n"
            "  new_location = \"old\"\n"
            "  update = {\n"
            "    last_check = \"0\"\n"
            "  } # update\n"
            "} # preferences\n");
        GlobalContext::SetMasterClock(1700000000);
    }
    // The master clock is global, so the fixed time must not stay set for later tests.
    void TearDown() override { GlobalContext::SetMasterClock(0); }

    // The build's version with its first component raised.
    static std::string Newer() {
        std::string build = GetVersionString();
        return std::to_string(std::stoi(build) + 1) + build.substr(build.find('.'));
    }

    SettingsRoot root;
};

TEST_F(UpdateRecordTest, ANewerVersionIsRecordedAndAnOtherEmptiesBoth) {
    const std::string newer = Newer();
    EXPECT_EQ(UpdateVersionCheck::RecordReply("version=" + newer +
                                              "\nurl=https://d.example/velmora.tgz\n"),
              0);
    EXPECT_EQ(root.Value("preferences.new_version"), newer);
    EXPECT_EQ(root.Value("preferences.new_location"), "https://d.example/velmora.tgz");
    EXPECT_EQ(root.Value("preferences.update.last_check"), "1700000000");

    // The clock moves on by 100 seconds, so the second last_check can come only from the second
    // reply.
    GlobalContext::SetMasterClock(1700000100);
    // This reply carries the build's own version, which is not newer. The values recorded by the
    // first reply must be cleared, not kept.
    EXPECT_EQ(UpdateVersionCheck::RecordReply(std::string("version=") + GetVersionString() +
                                              " url=https://d.example/get velmora"),
              0);
    EXPECT_EQ(root.Value("preferences.new_version"), "") << "equal is not newer";
    EXPECT_EQ(root.Value("preferences.new_location"), "");
    EXPECT_EQ(root.Value("preferences.update.last_check"), "1700000100");
}

TEST_F(UpdateRecordTest, AReplyThatIsNoUpdateInformationChangesNothing) {
    // The product word is missing, so the reply is dropped before anything is written. The result
    // is still 0: a foreign answer is not reported as a failure.
    EXPECT_EQ(UpdateVersionCheck::RecordReply("version=99\nurl=https://x"), 0);
    EXPECT_EQ(root.Value("preferences.new_version"), "old");
    EXPECT_EQ(root.Value("preferences.update.last_check"), "0");
}

TEST_F(UpdateRecordTest, TooFewTokensReportFailureAndRecordWhatWasFound) {
    JournalCapture journal;
    // All three required texts are present, but the empty value leaves the tokens version, url,
    // velmora. The version's place then holds "url", and there is no fourth token for the
    // location.
    EXPECT_EQ(UpdateVersionCheck::RecordReply("version= url=velmora"), 1);
    EXPECT_EQ(root.Value("preferences.new_version"), "") << "\"url\" is no version: never newer";
    // The time of the check is recorded even though the reply was incomplete.
    EXPECT_EQ(root.Value("preferences.update.last_check"), "1700000000");
    bool journalled = false;
    // rfind with position 0 tests just the start of the message, so whatever follows the prefix
    // does not matter.
    for (const std::string& m : journal.Messages())
        journalled |= m.rfind("Failed to access value: ", 0) == 0;
    EXPECT_TRUE(journalled);
}

TEST_F(UpdateRecordTest, ALocationThatIsNoWebUrlIsNotRecorded) {
    const std::string newer = Newer();
    // The two values are judged separately: the newer version is stored, while the refused
    // location replaces "old" with an empty text.
    EXPECT_EQ(UpdateVersionCheck::RecordReply("version=" + newer +
                                              " url=javascript:alert(1) velmora"),
              0);
    EXPECT_EQ(root.Value("preferences.new_version"), newer);
    EXPECT_EQ(root.Value("preferences.new_location"), "");
}

TEST(UpdateRecord, SettingsThatDoNotExistAreNotMade) {
    SettingsRoot root;
    // The tree lacks the three settings that a reply is recorded in. Recording must succeed
    // without creating them, so each later lookup gives "<missing>".
    root.Load("preferences = {\n  version = \"1\"\n} # preferences\n");
    EXPECT_EQ(UpdateVersionCheck::RecordReply("version=99 url=https://x velmora"), 0);
    EXPECT_EQ(root.Value("preferences.new_version"), "<missing>");
    EXPECT_EQ(root.Value("preferences.new_location"), "<missing>");
    EXPECT_EQ(root.Value("preferences.update.last_check"), "<missing>");
    EXPECT_EQ(UpdateVersionCheck::retrieveServerInfo(), 1) << "no update location";
}

}  // namespace
