#include "settings/mg_password_verifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_password.h"

namespace {

std::string Take(char* text) {
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

// Rounds of the verifiers made here: the checks read the count from the
// stored value, so a small count tests the same paths quickly.
constexpr unsigned kFewRounds = 1000;

TEST(PasswordVerifierTest, VerifierFormChecksTheLoginTextOnly) {
    const std::string login = Take(EncodePassword("S3cret pass"));
    std::string stored = Take(MakePasswordChecksum(login.c_str(), kFewRounds));
    ASSERT_EQ(stored.rfind(std::string(kPasswordVerifierPrefix).append("1000$"), 0), 0u) << stored;
    EXPECT_TRUE(IsPasswordVerifier(stored.c_str()));
    // Nothing of the password or its codec text is kept.
    EXPECT_EQ(stored.find(login), std::string::npos);

    bool oldForm = true;
    EXPECT_EQ(CheckPasswordChecksum(stored.c_str(), login.c_str(), &oldForm), PWC_MATCH);
    EXPECT_FALSE(oldForm);
    const std::string wrong = Take(EncodePassword("S3cret pasS"));
    EXPECT_EQ(CheckPasswordChecksum(stored.c_str(), wrong.c_str(), &oldForm), PWC_MISMATCH);
    EXPECT_EQ(CheckPasswordChecksum(stored.c_str(), "", &oldForm), PWC_MISMATCH);

    // A fresh salt each time.
    std::string again = Take(MakePasswordChecksum(login.c_str(), kFewRounds));
    EXPECT_NE(again, stored);
    EXPECT_EQ(CheckPasswordChecksum(again.c_str(), login.c_str(), nullptr), PWC_MATCH);

    // The default count.
    std::string slow = Take(MakePasswordChecksum(login.c_str()));
    EXPECT_EQ(slow.rfind(std::string(kPasswordVerifierPrefix) +
                             std::to_string(kPasswordVerifierIterations) + "$",
                         0),
              0u);
    EXPECT_EQ(MakePasswordChecksum(nullptr), nullptr);
}

TEST(PasswordVerifierTest, OldCodecFormIsStillAcceptedAndMarked) {
    const std::string login = Take(EncodePassword("hunter2"));
    const std::string old = Take(EncodePassword(login.c_str()));
    bool oldForm = false;
    EXPECT_EQ(CheckPasswordChecksum(old.c_str(), login.c_str(), &oldForm), PWC_MATCH);
    EXPECT_TRUE(oldForm);
    // Only the whole login text matches: neither a text that starts with it,
    // nor any part of it.
    struct Case {
        const char* what;
        std::string text;
    };
    const Case kCases[] = {
        {"longer", login + "x"},
        {"without its first character", login.substr(1)},
        {"without its last character", login.substr(0, login.size() - 1)},
        {"its first character only", login.substr(0, 1)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CheckPasswordChecksum(old.c_str(), c.text.c_str(), &oldForm), PWC_MISMATCH);
        EXPECT_TRUE(oldForm);
    }

    // Empty or damaged old values decode to "": an empty login text (the
    // codec text of an empty password) must not open them.
    const std::string emptyLogin = Take(EncodePassword(""));
    for (const char* stored : {"", "x", "zz", "0000"}) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(CheckPasswordChecksum(stored, emptyLogin.c_str(), &oldForm), PWC_MISMATCH);
        EXPECT_EQ(CheckPasswordChecksum(stored, "", &oldForm), PWC_MISMATCH);
        EXPECT_TRUE(oldForm);
    }
}

TEST(PasswordVerifierTest, MalformedVerifiersAreRefused) {
    std::string good = Take(MakePasswordChecksum("x", kFewRounds));
    std::string tail = good.substr(good.find('$', strlen(kPasswordVerifierPrefix)));  // "$salt$hash"
    const std::string prefix = kPasswordVerifierPrefix;
    const std::string kCases[] = {
        prefix,
        prefix + "$" + tail,
        prefix + "0" + tail,
        prefix + "-5" + tail,
        prefix + "abc" + tail,
        prefix + "99999999999" + tail,
        prefix + "1000",
        prefix + "1000$$" + good.substr(good.rfind('$') + 1),
        prefix + "1000" + tail.substr(0, tail.rfind('$')) + "$AAAA",  // hash too short
        prefix + "1000$QQ==" + tail.substr(tail.rfind('$')),          // salt too short
    };
    for (const std::string& c : kCases) {
        EXPECT_EQ(CheckPasswordChecksum(c.c_str(), "x", nullptr), PWC_MALFORMED) << c;
    }
    EXPECT_EQ(CheckPasswordChecksum(nullptr, "x", nullptr), PWC_MISMATCH);
}

}  // namespace
