// Field obscuring. A role may be barred from seeing the real values of some
// fields of a database: its entry for the database under
// `roles.<role>.databases` lists them in `fieldsToObscure`. Reports and
// field value lists run for such a role show, in place of each value, a
// text made from the value's dataset id: the id's decimal text encrypted
// with AES-256-CBC under a key drawn at random for that one object, in
// Base64. Equal ids give equal texts within one object (grouping and sorting
// still work); another object has another key, so its texts differ, and
// nothing maps a text back to its value. The role "_admin" sees every value.
//
// The cryptography is libcrypto's (linked). Its "available" flag stays
// true unless a test clears it; without it every obscured value is the text
// "anonymization error", shaped like any other obscured value, and the
// report still completes. The key material lives only in the DBCrypto's
// cipher context and is wiped when it goes.
//
// Ownership and locks: a DBObscureField belongs to one report slot or one
// field value list and is used by one task at a time; it has no lock. It
// reads the settings tree under the tree's lock only while it builds its
// field set (SetRoleDatabase); callers must not hold a lock that ranks
// after the settings-tree lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "core/mg_result.h"

struct evp_cipher_ctx_st;

// Bytes of the buffer an obscured value is written into (terminator
// included).
constexpr size_t kObscuredValueBufferSize = 128;
// Length of an obscured "c_ip" value: a dotted-quad shape, dots at 3, 7, 11.
constexpr size_t kObscuredIpLength = 15;
// Length of any other obscured value.
constexpr size_t kObscuredValueLength = 20;
// What an obscured value becomes when no key can be used.
constexpr const char* kAnonymizationErrorText = "anonymization error";
// Fields whose obscured text is shaped: the client address, and the port,
// whose text must not start with a digit.
constexpr const char* kObscuredIpField = "c_ip";
constexpr const char* kObscuredPortField = "cs_uri_port";
// The key derivation: random password bytes per object, a salt fixed in the
// program (the same in every run; the password alone makes keys differ),
// and the iteration count.
constexpr size_t kDBCryptoPasswordSize = 32;
constexpr uint32_t kDBCryptoSalt[2] = {0x6D9A3C51, 0x1F47B2E8};
constexpr int kDBCryptoIterations = 5;
// AES-256-CBC key and initialisation vector sizes.
constexpr size_t kDBCryptoKeySize = 32;
constexpr size_t kDBCryptoIvSize = 16;

// Whether the cryptographic library may be used (true: it is linked).
bool DBCryptoLibraryAvailable();
// Tests: makes the library count as missing (true) or available (false).
void SetDBCryptoMissingForTest(bool missing);

// The encryption context of one random AES-256-CBC key and vector; the key
// material lives only inside the context.
class DBCrypto {
public:
    DBCrypto() = default;
    // Frees the cipher context (which wipes its key).
    ~DBCrypto();
    DBCrypto(const DBCrypto&) = delete;
    DBCrypto& operator=(const DBCrypto&) = delete;

    // Draws kDBCryptoPasswordSize random bytes, derives key and vector from
    // them (SHA-1, the fixed salt, kDBCryptoIterations) and sets up the
    // encryption context. Without the library it does nothing. RC_SUCCESS;
    // RC_OUT_OF_MEMORY when the context cannot be made. When the random
    // generator or the cipher set-up fails it journals and leaves the
    // object without a key (Encrypt then gives the error text).
    ResultCode Init();
    // Encrypts `*length` bytes of `input` (standard block padding) and
    // writes the Base64 of the cipher text, at most
    // kObscuredValueBufferSize - 1 characters and a terminator, into
    // `output` (kObscuredValueBufferSize bytes); `*length` becomes the
    // Base64 length + 1. RC_SUCCESS. Otherwise `output` holds
    // kAnonymizationErrorText: RC_NOT_INITIALISED (37) without the library
    // (journalled) or without a key, RC_OUT_OF_MEMORY or RC_FAILURE when
    // the encryption itself fails.
    ResultCode Encrypt(const unsigned char* input, int* length, char* output);
    // Whether Init made a key.
    bool HasKey() const { return m_context != nullptr && m_keyed; }

private:
    evp_cipher_ctx_st* m_context = nullptr;
    bool m_keyed = false;
};

// The fields one (database, role) pair obscures, and their key.
class DBObscureField {
public:
    DBObscureField() = default;
    DBObscureField(const DBObscureField&) = delete;
    DBObscureField& operator=(const DBObscureField&) = delete;

    // Makes the object serve this database and role. "_admin": nothing is
    // obscured and the key goes. The pair already served: nothing changes
    // (the key and the texts stay). Otherwise the set is rebuilt from the
    // settings and, when it is not empty, a new key replaces the old one.
    // RC_SUCCESS, or RC_OUT_OF_MEMORY; after a failure the pair is
    // forgotten, so the next call rebuilds in full. Null texts count as "".
    // Takes the settings-tree lock.
    ResultCode SetRoleDatabase(const char* database, const char* role);
    // Rebuilds the set from the role's `fieldsToObscure` entry for the
    // database; a name with no `dbfields` definition is journalled
    // ("Incorrect field to obscure %s") and left out. A missing entry
    // leaves the set empty. RC_SUCCESS, or RC_OUT_OF_MEMORY (set empty).
    // Takes the settings-tree lock.
    ResultCode initObscureFieldList(const char* database, const char* role);
    // Whether the field is in the set (exact bytes; null is no field).
    // Callers obscure a value only when it is.
    bool IsObscured(const char* field) const;
    // Writes the obscured text of `id` into `output` (at least
    // kObscuredValueBufferSize bytes) and returns its length: the id's
    // decimal text (as a signed 32-bit number, with its terminator)
    // encrypted, cut to kObscuredIpLength with dots at 3, 7 and 11 for
    // "c_ip", else to kObscuredValueLength, with a leading digit of
    // "cs_uri_port" turned into 'a'. `value` is not used: the id is what
    // gets obscured. Does not check IsObscured. Without a key the text is
    // kAnonymizationErrorText, shaped the same way.
    size_t ObscureValue(const char* field, const char* value, uint32_t id, char* output);

    const std::set<std::string, std::less<>>& ObscuredFields() const { return m_fields; }
    const std::string& Database() const { return m_database; }
    const std::string& Role() const { return m_role; }
    // The key of the current set; null when none was made.
    const DBCrypto* Crypto() const { return m_crypto.get(); }

private:
    // Drops the pair, the set and the key after a failure.
    void Forget();

    std::set<std::string, std::less<>> m_fields;
    std::string m_database;
    std::string m_role;
    std::unique_ptr<DBCrypto> m_crypto;
    // Whether the set and key were built for m_database and m_role.
    bool m_served = false;
};
