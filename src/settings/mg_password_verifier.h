// The stored form of a local user's password (`password_checksum`): a salted,
// slow verifier of the text a login sends (the stored-password codec's form
// of the password), never the password itself in a reversible form.
//
//   "$pbkdf2-sha256$<iterations>$<salt, Base64>$<hash, Base64>"
//
// PBKDF2-HMAC-SHA256 over the login text with a random salt. Older
// installations stored the codec text of the login text instead (it decodes
// back to it); such a value is still accepted, and the login code replaces
// it with a verifier on the first successful login.
//
// Every writer of a `password_checksum` (the first administrator from
// startup.txt, user management, the login's upgrade of an old value) makes
// it with MakePasswordChecksum. All functions are safe on any thread.
#pragma once

#include <cstddef>

// The marker of the verifier form.
constexpr const char* kPasswordVerifierPrefix = "$pbkdf2-sha256$";
// PBKDF2 rounds of a new verifier. A stored verifier carries its own count,
// so raising this later only makes new verifiers slower.
constexpr unsigned kPasswordVerifierIterations = 100000;
// Stored counts outside 1 .. this many are refused as malformed (a forged
// count must not tie up a worker).
constexpr unsigned kPasswordVerifierIterationsMax = 10000000;
// Random salt and derived hash sizes, in bytes.
constexpr size_t kPasswordVerifierSaltBytes = 16;
constexpr size_t kPasswordVerifierHashBytes = 32;

// The verifier of loginText with a fresh salt and `iterations` rounds
// (kPasswordVerifierIterations when 0). Newly malloc'ed, freed by the
// caller; null when out of memory, when no random salt can be had, or for a
// null text.
char* MakePasswordChecksum(const char* loginText, unsigned iterations = 0);

// True when stored has the verifier form's prefix (it may still be malformed).
bool IsPasswordVerifier(const char* stored);

enum PasswordCheck : int {
    PWC_MATCH = 0,      // the login text is the password
    PWC_MISMATCH = 1,   // it is not
    PWC_MALFORMED = 2,  // a verifier that cannot be read
    PWC_NO_MEMORY = 3,  // out of memory
};

// Compares loginText with a stored value of either form, in constant time
// for a given length. *oldForm (may be null) is set when the stored value
// is the old codec form, which the caller should replace on a match. An
// empty login text never matches (the old form decodes an empty or damaged
// value to "").
PasswordCheck CheckPasswordChecksum(const char* stored, const char* loginText, bool* oldForm);

// Tests: `observer` is called on the deriving thread at the start of every
// PBKDF2 derivation (making or checking a verifier), so a test can see what
// the thread holds meanwhile. Null removes it.
typedef void (*PasswordDerivationObserver)();
void SetPasswordDerivationObserverForTest(PasswordDerivationObserver observer);
