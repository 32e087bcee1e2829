/*
 * Checks which field values are obscured for a role and database, what the obscured text looks
 * like, and when its key changes. The fixture loads a settings text, SetRoleDatabase picks the
 * field set for a pair and makes a key, and the Obscure helper then reads texts back for chosen
 * ids. One flag simulates a missing crypto library, and another, per thread, makes a chosen
 * allocation fail through the global new and delete replaced here. Both flags outlive a single
 * call, so the tests must put them back before anything else runs.
 */
#include "logdb/mg_db_anonymize.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/mg_base64.h"
#include "settings/settings_root_support.h"
#include "support/journal_capture.h"

// ---- allocation failures on demand -------------------------------------------
// While armed, the allocation after `t_allocationsLeft` more fails, as the
// heap does when memory runs out. Every plain form of new and delete is
// replaced, so blocks are always taken and given back the same way.
namespace {
// Thread-local, so allocations on other threads neither fail nor use up the countdown.
thread_local bool t_armed = false;
// Armed with 2, two allocations succeed, the third finds 0 and fails, and the counter drops to -1.
// Later allocations succeed again because -1 is not 0, so one arming gives one failure, and a
// negative value afterwards tells that it happened.
thread_local int t_allocationsLeft = 0;

void* Allocate(size_t size) {
    // The armed test comes first, so the countdown stands still while disarmed.
    if (t_armed && t_allocationsLeft-- == 0) return nullptr;
    // malloc(0) may return null, which would look like a failure, so an empty request takes one
    // byte.
    return malloc(size ? size : 1);
}
// The throwing forms of new must not return null, so the failure becomes bad_alloc here, while the
// nothrow forms pass the null on.
void* AllocateOrThrow(size_t size) {
    if (void* block = Allocate(size)) return block;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* block) noexcept { free(block); }
void operator delete[](void* block) noexcept { free(block); }
// The size is not needed, since free finds the block's extent itself.
void operator delete(void* block, size_t) noexcept { free(block); }
void operator delete[](void* block, size_t) noexcept { free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { free(block); }

namespace {

// Database and role names longer than a short string's inline room, so that
// storing them allocates.
constexpr const char* kDatabase = "database-of-the-sales-office";
constexpr const char* kOtherDatabase = "database-of-the-other-office";
constexpr const char* kRole = "sales-analysts-of-the-region";

// The first role lists the sales database twice with different fields, which shows whether entries
// are merged. "no_such_field" has no dbfields definition, and "_admin" has a list that must have
// no effect.
const char* const kSettings = R"(
roles = {
  sales-analysts-of-the-region = {
    databases = {
      0 = {
        database = "database-of-the-other-office"
      }
      1 = {
        database = "database-of-the-sales-office"
        fieldsToObscure = {
          0 = "cs_username"
          1 = "c_ip"
          2 = "no_such_field"
          3 = "cs_uri_port"
        }
      }
      2 = {
        database = "database-of-the-sales-office"
        fieldsToObscure = {
          0 = "cs_host"
        }
      }
    }
  }
  viewers = {
    databases = {
      0 = {
        database = "database-of-the-sales-office"
        fieldsToObscure = {
          0 = "cs_host"
        }
      }
    }
  }
  _admin = {
    databases = {
      0 = {
        database = "database-of-the-sales-office"
        fieldsToObscure = {
          0 = "c_ip"
        }
      }
    }
  }
}
dbfields = {
  c_ip = {
    label = "Client address"
  }
  cs_host = {
    label = "Host"
  }
  cs_uri_port = {
    label = "Port"
  }
  cs_username = {
    label = "User"
  }
}
)";

// The plain value is the same in every call, so differing texts can come only from the field, the
// id or the object's key. The '#' fill leaves no stray zero byte in the buffer, so the length
// check relies on the terminator that ObscureValue writes.
std::string Obscure(DBObscureField& obscure, const char* field, uint32_t id) {
    char out[kObscuredValueBufferSize];
    memset(out, '#', sizeof out);
    size_t length = obscure.ObscureValue(field, "the value", id, out);
    EXPECT_EQ(length, strlen(out));
    return out;
}

// Padding '=' is refused, and an empty text passes, so callers check the length first.
bool IsBase64Text(const std::string& text) {
    for (char c : text)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
    return true;
}

class ObscureTest : public ::testing::Test {
protected:
    void SetUp() override { m_root.Load(kSettings); }
    // The flag is set through a free function and outlives the fixture. Clearing it here also
    // covers a test that stopped early at a failed ASSERT.
    void TearDown() override { SetDBCryptoMissingForTest(false); }

    SettingsRoot m_root;
};

}  // namespace

TEST_F(ObscureTest, TheSetComesFromTheRolesEntryForTheDatabase) {
    struct Case {
        const char* role;
        const char* database;
        std::set<std::string> fields;
    };
    const Case kCases[] = {
        // The first entry for the database counts; unknown fields are left out.
        {kRole, kDatabase, {"c_ip", "cs_uri_port", "cs_username"}},
        {"viewers", kDatabase, {"cs_host"}},
        // No fieldsToObscure, no entry for the database, no such role.
        {kRole, kOtherDatabase, {}},
        {"viewers", kOtherDatabase, {}},
        {"nobody", kDatabase, {}},
        // The administrator sees everything, whatever its entry says.
        {"_admin", kDatabase, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.role) + " / " + c.database);
        // A new capture for every case keeps the "Incorrect field" entry of one pair from being
        // found in the next.
        JournalCapture journal;
        DBObscureField obscure;
        ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(c.database, c.role));
        // Copying into a std::set makes the comparison independent of the order in which the
        // fields are held.
        EXPECT_EQ(c.fields, std::set<std::string>(obscure.ObscuredFields().begin(),
                                                  obscure.ObscuredFields().end()));
        // A key exactly when something is obscured.
        EXPECT_EQ(!c.fields.empty(), obscure.Crypto() != nullptr);
        // Crypto() is null when nothing is obscured, so it is tested before HasKey is called.
        EXPECT_EQ(!c.fields.empty(), obscure.Crypto() && obscure.Crypto()->HasKey());
        for (const char* field : {"c_ip", "cs_host", "cs_uri_port", "cs_username"})
            EXPECT_EQ(c.fields.count(field) == 1, obscure.IsObscured(field)) << field;
        // Field names are matched with their case.
        EXPECT_FALSE(obscure.IsObscured("C_IP"));
        EXPECT_FALSE(obscure.IsObscured("no_such_field"));
        // This is the one pair whose first entry lists the unknown field. Wrapping one side in
        // std::string compares the text instead of the pointers.
        bool unknownListed = c.role == std::string(kRole) && c.database == std::string(kDatabase);
        auto entry = journal.Find("Incorrect field to obscure no_such_field");
        ASSERT_EQ(unknownListed, entry.has_value()) << journal.All();
        if (entry) {
            EXPECT_EQ(JS_INFO, entry->severity);
            EXPECT_EQ(JC_REPOR, entry->component);
        }
    }
}

TEST_F(ObscureTest, ObscuredValuesHaveTheirShapes) {
    DBObscureField obscure;
    ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, kRole));
    bool portRuleUsed = false;
    // Ten of the 64 Base64 characters are digits, so about 310 of 2000 texts should start with
    // one. That makes it practically certain that the port rule below is exercised.
    for (uint32_t id = 0; id < 2000; ++id) {
        std::string ip = Obscure(obscure, "c_ip", id);
        ASSERT_EQ(kObscuredIpLength, ip.size()) << ip;
        for (size_t at : {3, 7, 11}) ASSERT_EQ('.', ip[at]) << ip;
        std::string plain = ip;
        // The dots are not Base64 characters, so they are replaced by a letter before the rest is
        // checked.
        for (size_t at : {3, 7, 11}) plain[at] = 'x';
        ASSERT_TRUE(IsBase64Text(plain)) << ip;

        std::string user = Obscure(obscure, "cs_username", id);
        ASSERT_EQ(kObscuredValueLength, user.size()) << user;
        ASSERT_TRUE(IsBase64Text(user)) << user;

        // The user and port texts come from the same id and key, so they may differ only by the
        // port rule.
        std::string port = Obscure(obscure, "cs_uri_port", id);
        ASSERT_FALSE(isdigit(static_cast<unsigned char>(port[0]))) << port;
        if (isdigit(static_cast<unsigned char>(user[0]))) {
            portRuleUsed = true;
            // append(user, 1) copies from position 1 on, so the leading digit is replaced rather
            // than prefixed: "7Qx" becomes "aQx" and the length stays the same.
            EXPECT_EQ(std::string("a").append(user, 1), port);
        } else {
            EXPECT_EQ(user, port);
        }
    }
    EXPECT_TRUE(portRuleUsed);
}

TEST_F(ObscureTest, EqualIdsGiveEqualTextsWithinAnObjectOnly) {
    DBObscureField first;
    DBObscureField second;
    ASSERT_EQ(RC_SUCCESS, first.SetRoleDatabase(kDatabase, kRole));
    ASSERT_EQ(RC_SUCCESS, second.SetRoleDatabase(kDatabase, kRole));
    std::set<std::string> texts;
    // The ids cover the step from one to two digits, both sides of the signed 32-bit limit and the
    // largest value, where a conversion could make two ids collide.
    for (uint32_t id : {0u, 1u, 9u, 10u, 12345u, 2147483647u, 2147483648u, 4294967295u}) {
        std::string text = Obscure(first, "cs_username", id);
        EXPECT_EQ(text, Obscure(first, "cs_username", id));
        EXPECT_NE(text, Obscure(second, "cs_username", id));
        texts.insert(text);
    }
    EXPECT_EQ(8u, texts.size());

    // The whole text: the Base64 of one AES block, the id's decimal text and
    // its terminator encrypted.
    DBCrypto crypto;
    ASSERT_EQ(RC_SUCCESS, crypto.Init());
    char out[kObscuredValueBufferSize];
    const unsigned char input[] = "-2147483648";
    // Encrypt takes the input's byte count here and gives back the text's size with its
    // terminator. Eleven characters and a zero make 12 bytes, padded to one 16-byte block, which
    // is 24 Base64 characters, hence 25.
    int length = sizeof input;
    ASSERT_EQ(RC_SUCCESS, crypto.Encrypt(input, &length, out));
    EXPECT_EQ(25, length);
    size_t bytes = 0;
    // The decoded block comes from malloc and belongs to the caller. Its size is all that is
    // wanted, so it is freed at once.
    free(Base64Decode(out, strlen(out), &bytes));
    EXPECT_EQ(16u, bytes);
    // A longer input takes more blocks; the text stays within the buffer.
    std::vector<unsigned char> large(200, 'x');
    length = int(large.size());
    ASSERT_EQ(RC_SUCCESS, crypto.Encrypt(large.data(), &length, out));
    // Padding takes 200 bytes to 208, and 4 * (69 + 1) + 1 = 281. The reported length is that of
    // the full text, not of what was stored in the buffer.
    EXPECT_EQ(4 * (208 / 3 + 1) + 1, length);
    EXPECT_EQ(kObscuredValueBufferSize - 1, strlen(out));
}

TEST_F(ObscureTest, TheKeyStaysUntilThePairChanges) {
    DBObscureField obscure;
    ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, kRole));
    const DBCrypto* key = obscure.Crypto();
    std::string before = Obscure(obscure, "c_ip", 42);

    ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, kRole));
    // An equal pointer alone could be a new object at a reused address, so the text is compared as
    // well.
    EXPECT_EQ(key, obscure.Crypto());
    EXPECT_EQ(before, Obscure(obscure, "c_ip", 42));

    // Another role rebuilds the set with a new key; so does coming back.
    ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, "viewers"));
    EXPECT_EQ(1u, obscure.ObscuredFields().count("cs_host"));
    EXPECT_EQ(1u, obscure.ObscuredFields().size());
    // "viewers" does not obscure c_ip, but asking for the same field and id leaves the key as the
    // thing that differs.
    std::string viewers = Obscure(obscure, "c_ip", 42);
    EXPECT_NE(before, viewers);
    ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, kRole));
    EXPECT_EQ(3u, obscure.ObscuredFields().size());
    std::string again = Obscure(obscure, "c_ip", 42);
    EXPECT_NE(before, again);
    EXPECT_NE(viewers, again);

    // "_admin" drops the set and the key.
    ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, "_admin"));
    EXPECT_TRUE(obscure.ObscuredFields().empty());
    EXPECT_EQ(nullptr, obscure.Crypto());
    EXPECT_EQ("_admin", obscure.Role());
}

TEST_F(ObscureTest, WithoutTheLibraryEveryValueIsTheErrorText) {
    // Missing from the start: no key is made.
    SetDBCryptoMissingForTest(true);
    DBObscureField obscure;
    ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, kRole));
    ASSERT_NE(nullptr, obscure.Crypto());
    EXPECT_FALSE(obscure.Crypto()->HasKey());
    {
        JournalCapture journal;
        // This is "anonymization error" put into the address shape: characters 3, 7 and 11 become
        // dots and the text ends after 15 characters.
        EXPECT_EQ("ano.ymi.ati.n e", Obscure(obscure, "c_ip", 7));
        EXPECT_EQ("anonymization error", Obscure(obscure, "cs_username", 7));
        EXPECT_EQ("anonymization error", Obscure(obscure, "cs_uri_port", 7));
        // Three values give three entries, so the message is repeated for every failed value.
        EXPECT_EQ(3, journal.Count("Failed to anonymize, because SSL library is not loaded."));
        auto entry = journal.Find("Failed to anonymize, because SSL library is not loaded.");
        ASSERT_TRUE(entry);
        EXPECT_EQ(JS_ERRO, entry->severity);
        EXPECT_EQ(JC_REPOR, entry->component);
    }

    // Missing after the key was made: the flag is read before every use.
    SetDBCryptoMissingForTest(false);
    DBObscureField keyed;
    ASSERT_EQ(RC_SUCCESS, keyed.SetRoleDatabase(kDatabase, kRole));
    SetDBCryptoMissingForTest(true);
    DBCrypto crypto;
    char out[kObscuredValueBufferSize];
    const unsigned char input[] = "7";
    int length = sizeof input;
    JournalCapture journal;
    EXPECT_EQ(RC_NOT_INITIALISED, crypto.Encrypt(input, &length, out));
    // The buffer holds the error text even when Encrypt reports failure, so it can still be read
    // as a string.
    EXPECT_STREQ("anonymization error", out);
    EXPECT_EQ("ano.ymi.ati.n e", Obscure(keyed, "c_ip", 7));
    EXPECT_EQ(2, journal.Count("Failed to anonymize, because SSL library is not loaded."));
}

TEST_F(ObscureTest, RunningOutOfMemoryGivesTwoAndTheNextCallRebuilds) {
    // Fail the first, second, ... allocation of a build until one completes.
    bool completed = false;
    int failures = 0;
    for (int n = 0; !completed && n < 1000; ++n) {
        DBObscureField obscure;
        // Starting from a built set shows that a failed build also drops the earlier set and key,
        // not just the new parts.
        ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, "viewers"));
        t_allocationsLeft = n;
        // The countdown is set before arming, and just one call runs while armed, so the test
        // framework's own allocations cannot fail.
        t_armed = true;
        ResultCode rc = obscure.SetRoleDatabase(kDatabase, kRole);
        t_armed = false;
        // A build needing five allocations with n = 5 ends at 0 without a failure. A negative
        // counter means that one was refused.
        completed = t_allocationsLeft >= 0;
        if (completed) {
            EXPECT_EQ(RC_SUCCESS, rc);
            break;
        }
        ++failures;
        ASSERT_EQ(RC_OUT_OF_MEMORY, rc) << "allocation " << n;
        // Nothing half-built is kept, and the same pair is built in full next.
        EXPECT_TRUE(obscure.ObscuredFields().empty());
        EXPECT_EQ(nullptr, obscure.Crypto());
        // The failed pair must not be remembered as the current one, or this call would keep the
        // empty set.
        ASSERT_EQ(RC_SUCCESS, obscure.SetRoleDatabase(kDatabase, kRole));
        EXPECT_EQ(3u, obscure.ObscuredFields().size());
        EXPECT_TRUE(obscure.Crypto() && obscure.Crypto()->HasKey());
    }
    EXPECT_TRUE(completed);
    // Guards against a loop that ends early without having reached the different stages of a
    // build.
    EXPECT_GT(failures, 3);
}
