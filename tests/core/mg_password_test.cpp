/*
 * Checks the password codec: known code texts, round trips, damaged input, key validation, key
 * loading, and reads of the key while another thread replaces it. The codec key is shared by the
 * whole process, so the fixture puts the default back around every test and clears the environment
 * variable that loading consults. Codec calls hand back C strings that the caller must free; the
 * small helpers turn them into std::string, which lets the tests compare values directly.
 */
#include "core/mg_password.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A second sound key: 5003 x 5009, E = 70001, D = E^-1 mod lcm(5002, 5008).
constexpr PasswordCodecKey kOtherKey = {25060027, 70001, 5432913};

// Takes ownership of a codec result and frees it after copying. A null becomes the text "<null>",
// so a failed call shows up as an ordinary mismatch rather than a crash in std::string; free
// accepts null.
std::string Take(char* text) {
    std::string result = text ? std::string(text) : std::string("<null>");
    free(text);
    return result;
}
std::string Encode(const std::string& password) { return Take(EncodePassword(password.c_str())); }
std::string Decode(const std::string& code) { return Take(DecodePassword(code.c_str())); }

class PasswordCodec : public ::testing::Test {
protected:
    // The variable must go first, because a value inherited from the shell would win over the
    // files that the loading test writes. If the default key were refused, the assertion would
    // stop the test before its body runs.
    void SetUp() override {
        unsetenv(kPasswordCodecKeyEnvironment);
        ASSERT_EQ(SetPasswordCodecKey(kPasswordCodecDefaultKey), RC_SUCCESS);
    }
    // Tests end with different keys in force, and the key outlives the fixture object, so it is
    // put back here for whatever runs next in the process.
    void TearDown() override {
        unsetenv(kPasswordCodecKeyEnvironment);
        SetPasswordCodecKey(kPasswordCodecDefaultKey);
    }
    // Writes `content` to `name` in the test directory and returns its path.
    std::string WriteFile(const std::string& name, const std::string& content) {
        ::WriteFile(temp_.file(name), content);
        return temp_.file(name);
    }
    TempDir temp_{"mg_password_test_"};
    // Initialised from temp_, so it must stay declared after it: members are built in declaration
    // order.
    fs::path dir_ = temp_.path();
};

// Code texts worked out apart from this code base (each 3-byte block as
// b0 + 256 b1 + 65536 b2, to the power 65537 mod 24739553, as "%07x").
TEST_F(PasswordCodec, DefaultKeyMatchesIndependentlyComputedTexts) {
    struct Case {
        const char* password;
        const char* code;
    };
    // Each started block of three bytes gives seven digits: 8 bytes make 3 blocks and 21 digits, 5
    // bytes make 14, and 11 bytes make 28. The third row has bytes above 127, which must not be
    // sign-extended when packed into a block.
    const Case kCases[] = {
        {"Secret1!", "1661edcae3f2f56020786"},
        {"admin", "04b1c2d0ea53ca"},
        {"p@ss w0rd\xc3\xa9", "021cfa80e10cc800bdccf083e901"},
        {"", ""},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(Decode(c.code), c.password) << c.code;
        EXPECT_EQ(Encode(c.password), c.code) << c.password;
        // Upper-case digits read the same.
        std::string upper = c.code;
        // The cast keeps the argument of toupper in its allowed range; a negative char would be
        // undefined behaviour.
        for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(Decode(upper), c.password);
        // The explicit-key forms give the same texts.
        EXPECT_EQ(Take(EncodePassword(c.password, kPasswordCodecModulus)), c.code);
        EXPECT_EQ(Take(DecodePassword(c.code, kPasswordCodecDecodeExponent,
                                      kPasswordCodecModulus)),
                  c.password);
    }
    EXPECT_TRUE(PasswordCodecKeyIsValid(kPasswordCodecDefaultKey));
}

TEST_F(PasswordCodec, RoundTripsEveryLengthAndByteValue) {
    // For every length 0..64 and every byte value 1..255 as a starting point,
    // a password whose bytes walk through all of 1..255; so each byte value
    // sits at each position at least once.
    for (size_t length = 0; length <= 64; ++length) {
        for (unsigned start = 1; start <= 255; ++start) {
            std::string password(length, '\0');
            // The result stays within 1..255, since a zero byte would end the C string early. With
            // start 255, i = 1 gives (254 + 37) % 255 + 1 = 37. As 37 shares no factor with 255,
            // the walk meets all 255 values before repeating.
            for (size_t i = 0; i < length; ++i)
                password[i] = char((start - 1 + i * 37) % 255 + 1);
            std::string code = Encode(password);
            // The division rounds up to whole blocks: length 0 gives no digits, 1 to 3 give 7, and
            // 4 gives 7 * (6 / 3) = 14.
            ASSERT_EQ(code.size(), 7 * ((length + 2) / 3));
            ASSERT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
            ASSERT_EQ(Decode(code), password) << "length " << length << " start " << start;
        }
    }
    EXPECT_EQ(Encode("abcd").size(), 14u);
}

TEST_F(PasswordCodec, ForeignCodesNeverOverrunTheirLength) {
    // "2" is one digit, yet 2^D mod N has four non-zero bytes: the output is
    // cut to the code's length.
    EXPECT_EQ(Decode("2"), "g");
    EXPECT_EQ(Decode("zzzzzzz"), "");  // a group that starts with a non-digit reads as 0
    // A fixed seed makes every run try the same codes, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string code(random() % 20, '\0');
        // Bytes are drawn from 1..255, so no zero cuts the C string short and code.size() is the
        // length the decoder really sees. Non-digits and incomplete groups must still yield a
        // text, not null.
        for (char& c : code) c = char(random() % 255 + 1);
        char* text = DecodePassword(code.c_str());
        ASSERT_NE(text, nullptr);
        EXPECT_LE(strlen(text), code.size());
        free(text);
    }
    // A modulus that cannot be a key gives no text rather than a fault.
    EXPECT_EQ(EncodePassword("x", 0), nullptr);
    EXPECT_EQ(DecodePassword("0000001", kPasswordCodecDecodeExponent, 1), nullptr);
    EXPECT_EQ(EncodePassword(nullptr), nullptr);
    EXPECT_EQ(DecodePassword(nullptr), nullptr);
}

TEST_F(PasswordCodec, KeyValidation) {
    struct Case {
        PasswordCodecKey key;
        bool valid;
    };
    // Order matters: the last valid row is kOtherKey, and the check after the loop expects it to
    // have survived the refusals that follow. The size limits fit the format: a block reaches 2^24
    // - 1 and must stay below the modulus, while seven hex digits reach 2^28 - 1. The square
    // 16801801 lies within those limits, so it has to be refused for its factors.
    const Case kCases[] = {
        {kPasswordCodecDefaultKey, true},
        {kOtherKey, true},
        {{kPasswordCodecModulus + 1, 65537, kPasswordCodecDecodeExponent}, false},  // even
        {{15, 3, 3}, false},                                       // too small
        {{(1u << 28) + 1, 65537, 65537}, false},                   // too large
        {{16801801, 65537, 65537}, false},                         // 4099 squared
        {{kPasswordCodecModulus, 65537, kPasswordCodecDecodeExponent + 1}, false},
        {{kPasswordCodecModulus, 1, 1}, false},                    // identity
        {{kPasswordCodecModulus, 0, 0}, false},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(PasswordCodecKeyIsValid(c.key), c.valid) << c.key.modulus;
        EXPECT_EQ(SetPasswordCodecKey(c.key), c.valid ? RC_SUCCESS : RC_INVALID_SETTING);
    }
    // Refused keys leave the last good one in place.
    EXPECT_EQ(GetPasswordCodecKey().modulus, kOtherKey.modulus);
}

TEST_F(PasswordCodec, ReplacedKeyEncodesDifferentlyAndRoundTrips) {
    std::string underDefault = Encode("Secret1!");
    ASSERT_EQ(SetPasswordCodecKey(kOtherKey), RC_SUCCESS);
    std::string underOther = Encode("Secret1!");
    EXPECT_NE(underOther, underDefault);
    // Both codes are decoded under the second key; only the one made with it gives the password
    // back.
    EXPECT_EQ(Decode(underOther), "Secret1!");
    EXPECT_NE(Decode(underDefault), "Secret1!");
}

// Keys get passphrases of their own: fresh, unguessable, stored coded.
TEST_F(PasswordCodec, NewRandomPassphrasesAreCodedAndDistinct) {
    char* first = EncodeNewRandomPassphrase();
    char* second = EncodeNewRandomPassphrase();
    // These must be assertions, not expectations, because the results go into std::string and
    // strlen, where null is undefined behaviour.
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    char* plainFirst = DecodePassword(first);
    char* plainSecond = DecodePassword(second);
    ASSERT_NE(plainFirst, nullptr);
    ASSERT_NE(plainSecond, nullptr);
    EXPECT_EQ(std::string(plainFirst).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(strlen(plainFirst), 32u);
    EXPECT_STRNE(plainFirst, plainSecond);
    free(first);
    free(second);
    free(plainFirst);
    free(plainSecond);
}

TEST_F(PasswordCodec, ParseKeyText) {
    struct Case {
        const char* text;
        ResultCode rc;
    };
    // Blanks around numbers and a trailing line end are accepted; other separators, a hex prefix
    // and a missing or extra number are not. The row ending in 5432914 is well formed but its
    // exponent is off by one, so parsing also has to validate the key.
    const Case kCases[] = {
        {"25060027,70001,5432913", RC_SUCCESS},
        {" 25060027 , 70001 ,5432913 \r\n", RC_SUCCESS},
        {"25060027,70001", RC_INVALID_SETTING},
        {"25060027,70001,5432913,1", RC_INVALID_SETTING},
        {"25060027;70001;5432913", RC_INVALID_SETTING},
        {"0x17e6a3b,70001,5432913", RC_INVALID_SETTING},
        {"25060027,70001,99999999999", RC_INVALID_SETTING},
        {"25060027,70001,5432914", RC_INVALID_SETTING},
        {"", RC_INVALID_SETTING},
        {nullptr, RC_INVALID_SETTING},
    };
    for (const auto& c : kCases) {
        // Marker values: after a refused text the modulus must still be 1, which shows that the
        // output is written only on success.
        PasswordCodecKey key = {1, 2, 3};
        EXPECT_EQ(ParsePasswordCodecKey(c.text, &key), c.rc) << (c.text ? c.text : "null");
        if (c.rc == RC_SUCCESS)
            EXPECT_EQ(key.decodeExponent, kOtherKey.decodeExponent);
        else
            EXPECT_EQ(key.modulus, 1u);
    }
}

TEST_F(PasswordCodec, LoadFromFileAndEnvironment) {
    // No file and no environment value: the key stays.
    EXPECT_EQ(LoadPasswordCodecKey((dir_ / "missing.key").c_str()), RC_SUCCESS);
    EXPECT_EQ(LoadPasswordCodecKey(nullptr), RC_SUCCESS);
    EXPECT_EQ(GetPasswordCodecKey().modulus, kPasswordCodecModulus);

    struct Case {
        const char* content;
        ResultCode rc;
    };
    // Blank lines and # comments are skipped, and exactly one key line must remain. Even a
    // repeated identical line is refused.
    const Case kCases[] = {
        {"# site key\n\n25060027,70001,5432913\n", RC_SUCCESS},
        {"25060027,70001,5432913", RC_SUCCESS},
        {"\r\n  # comment\r\n25060027,70001,5432913\r\n", RC_SUCCESS},
        {"# only a comment\n", RC_INVALID_SETTING},
        {"25060027,70001,5432913\n25060027,70001,5432913\n", RC_INVALID_SETTING},
        {"25060027,70001,5432914\n", RC_INVALID_SETTING},
    };
    for (const auto& c : kCases) {
        // Starting each row from the default lets the modulus tell the outcome: the other key's
        // after a success, the default's after a refusal. Without it, an earlier success would
        // hide a later row that loaded nothing.
        SetPasswordCodecKey(kPasswordCodecDefaultKey);
        std::string path = WriteFile("codec.key", c.content);
        EXPECT_EQ(LoadPasswordCodecKey(path.c_str()), c.rc) << c.content;
        EXPECT_EQ(GetPasswordCodecKey().modulus,
                  c.rc == RC_SUCCESS ? kOtherKey.modulus : kPasswordCodecModulus);
    }

    SetPasswordCodecKey(kPasswordCodecDefaultKey);
    std::string oversized = WriteFile("big.key", std::string(kPasswordCodecKeyFileMax + 1, '#'));
    EXPECT_EQ(LoadPasswordCodecKey(oversized.c_str()), RC_INVALID_SETTING);
    EXPECT_EQ(LoadPasswordCodecKey(dir_.c_str()), RC_OPEN_FAILED);  // a directory cannot be read

    // The environment value wins over the file.
    std::string fileKey = WriteFile("file.key", "25060027,70001,5432913\n");
    setenv(kPasswordCodecKeyEnvironment, "24739553,65537,17524673", 1);
    // The file holds this same key and the variable holds the default one, so ending on the
    // default modulus proves that the variable was used.
    SetPasswordCodecKey(kOtherKey);
    EXPECT_EQ(LoadPasswordCodecKey(fileKey.c_str()), RC_SUCCESS);
    EXPECT_EQ(GetPasswordCodecKey().modulus, kPasswordCodecModulus);
    // A bad variable is an error and does not fall back to the good file, which would have
    // switched the modulus to the other key's.
    setenv(kPasswordCodecKeyEnvironment, "garbage", 1);
    EXPECT_EQ(LoadPasswordCodecKey(fileKey.c_str()), RC_INVALID_SETTING);
    EXPECT_EQ(GetPasswordCodecKey().modulus, kPasswordCodecModulus);
}

// One thread swaps two keys while three read. A torn read would pair the modulus of one key with
// the decode exponent of the other, so each reader checks the two fields together against both
// known pairs.
TEST_F(PasswordCodec, KeyReadsAreNeverTornWhileReplaced) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            SetPasswordCodecKey(i % 2 ? kOtherKey : kPasswordCodecDefaultKey);
        // Ends the reader loops. All threads are joined before the test returns, because their
        // lambdas use its local variables by reference.
        stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> torn{0};
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop) {
                PasswordCodecKey key = GetPasswordCodecKey();
                bool known = (key.modulus == kOtherKey.modulus &&
                              key.decodeExponent == kOtherKey.decodeExponent) ||
                             (key.modulus == kPasswordCodecModulus &&
                              key.decodeExponent == kPasswordCodecDecodeExponent);
                if (!known) ++torn;
                char* code = EncodePassword("abc");  // one key per call, whatever it is
                free(code);
            }
        });
    writer.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
