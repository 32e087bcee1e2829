/*
 * Makes and checks salted PBKDF2 verifiers of login texts, and still accepts stored values in the
 * older, decodable form. Making draws a salt, derives a hash and writes both with the round count
 * into one text; checking reads the count and salt back from that text and derives again with
 * them. The only shared state is the atomic observer that Derive calls first.
 */
#include "settings/mg_password_verifier.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_base64.h"
#include "core/mg_password.h"

namespace {

std::atomic<PasswordDerivationObserver> g_observer{nullptr};

bool Derive(const char* text, const unsigned char* salt, size_t saltLength, unsigned iterations,
            unsigned char* hash) {
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call.
    if (PasswordDerivationObserver observer = g_observer.load()) observer();
    return PKCS5_PBKDF2_HMAC(text, int(strlen(text)), salt, int(saltLength), int(iterations),
                             EVP_sha256(), int(kPasswordVerifierHashBytes), hash) == 1;
}

// Zeroes and frees a text that held a password.
void FreeSecretText(char* text) {
    if (!text) return;
    // A plain memset just before free could be optimized away; OPENSSL_cleanse is not.
    OPENSSL_cleanse(text, strlen(text));
    free(text);
}

}  // namespace

void SetPasswordDerivationObserverForTest(PasswordDerivationObserver observer) {
    g_observer.store(observer);
}

char* MakePasswordChecksum(const char* loginText, unsigned iterations) {
    if (!loginText) return nullptr;
    if (iterations == 0) iterations = kPasswordVerifierIterations;
    unsigned char salt[kPasswordVerifierSaltBytes];
    unsigned char hash[kPasswordVerifierHashBytes];
    if (RAND_bytes(salt, int(sizeof salt)) != 1) return nullptr;
    if (!Derive(loginText, salt, sizeof salt, iterations, hash)) return nullptr;
    char* salt64 = Base64Encode(salt, sizeof salt);
    char* hash64 = Base64Encode(hash, sizeof hash);
    char* result = nullptr;
    if (salt64 && hash64) {
        // 12 bytes are ample for the count (a 32-bit unsigned has at most 10 digits); the 3 cover
        // the two "$" separators and the terminating null.
        size_t size = strlen(kPasswordVerifierPrefix) + 12 + strlen(salt64) + strlen(hash64) + 3;
        result = static_cast<char*>(malloc(size));
        if (result)
            snprintf(result, size, "%s%u$%s$%s", kPasswordVerifierPrefix, iterations, salt64,
                     hash64);
    }
    free(salt64);
    free(hash64);
    OPENSSL_cleanse(hash, sizeof hash);
    return result;
}

bool IsPasswordVerifier(const char* stored) {
    return stored && strncmp(stored, kPasswordVerifierPrefix, strlen(kPasswordVerifierPrefix)) == 0;
}

PasswordCheck CheckPasswordChecksum(const char* stored, const char* loginText, bool* oldForm) {
    if (oldForm) *oldForm = false;
    if (!stored || !loginText) return PWC_MISMATCH;
    // No password is empty. The old form decodes an empty or foreign value
    // to "" without an error, so without this a user whose stored value is
    // empty or damaged would log in with an empty password.
    if (!*loginText) {
        if (oldForm) *oldForm = !IsPasswordVerifier(stored);
        return PWC_MISMATCH;
    }
    if (!IsPasswordVerifier(stored)) {
        if (oldForm) *oldForm = true;
        char* decoded = DecodePassword(stored);
        if (!decoded) return PWC_NO_MEMORY;
        size_t length = strlen(decoded);
        // The lengths must match first, because CRYPTO_memcmp reads `length` bytes from both texts
        // and would run past a shorter login text.
        bool same = length == strlen(loginText) && CRYPTO_memcmp(decoded, loginText, length) == 0;
        FreeSecretText(decoded);
        return same ? PWC_MATCH : PWC_MISMATCH;
    }

    // "<iterations>$<salt>$<hash>"
    const char* p = stored + strlen(kPasswordVerifierPrefix);
    char* end = nullptr;
    errno = 0;
    unsigned long iterations = strtoul(p, &end, 10);
    // strtoul itself skips a leading space and accepts a sign, so the first character is tested
    // here too; errno catches overflow. "100000$..." passes with `end` on the "$".
    if (end == p || *end != '$' || errno || iterations == 0 ||
        iterations > kPasswordVerifierIterationsMax || *p == '-' || *p == '+' || *p == ' ')
        return PWC_MALFORMED;
    const char* saltText = end + 1;
    const char* dollar = strchr(saltText, '$');
    if (!dollar || dollar == saltText) return PWC_MALFORMED;
    const char* hashText = dollar + 1;
    size_t hashTextLength = strlen(hashText);
    size_t saltLength = 0;
    size_t hashLength = 0;
    char* salt = Base64Decode(saltText, size_t(dollar - saltText), &saltLength);
    char* hash = Base64Decode(hashText, hashTextLength, &hashLength);
    // Stays the result when the salt decodes to fewer than 8 bytes or the hash to other than 32,
    // the number of bytes compared below.
    PasswordCheck result = PWC_MALFORMED;
    if (!salt || !hash) {
        result = PWC_NO_MEMORY;
    } else if (saltLength >= 8 && hashLength == kPasswordVerifierHashBytes) {
        unsigned char derived[kPasswordVerifierHashBytes];
        // Uses the stored count and salt, not the current defaults, so verifiers made with another
        // count still match.
        if (!Derive(loginText, reinterpret_cast<unsigned char*>(salt), saltLength,
                    unsigned(iterations), derived)) {
            // A failed derivation is reported this way whatever its cause, so it never counts as a
            // wrong password.
            result = PWC_NO_MEMORY;
        } else {
            result = CRYPTO_memcmp(derived, hash, kPasswordVerifierHashBytes) == 0 ? PWC_MATCH
                                                                                    : PWC_MISMATCH;
        }
        OPENSSL_cleanse(derived, sizeof derived);
    }
    free(salt);
    free(hash);
    return result;
}
