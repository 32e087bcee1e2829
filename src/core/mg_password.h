// The stored-password codec: the reversible text form in which every password
// kept in the settings tree or in "startup.txt" is stored.
//
// Code form: lower-case hexadecimal digits, 7 per block; a password of L bytes
// gives ceil(L/3) blocks (the empty password gives the empty text). Each block
// is the password's next 3 bytes as one number v = b0 + 256 b1 + 65536 b2,
// raised to the encoding exponent modulo the modulus.
//
// The key. The codec reads its key from one process-wide key set whose
// defaults are the compiled values below, so texts stored by earlier
// installations keep decoding. A site may replace the key at start-up, before
// any password is encoded or decoded: both the server and vmtstartup call
// LoadPasswordCodecKey() with the same key file while they start, so the two
// programs always agree. Replacing the key does not re-encode stored texts:
// texts written under another key decode to garbage (without an error), so a
// site that changes its key must set its stored passwords again.
//
// Results are newly malloc'ed NUL-terminated texts owned by the caller, who
// releases them with free() (after overwriting a decoded password). All
// functions are safe to call from any thread; the key set is guarded by its
// own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mg_result.h"

// An RSA-style key: for every block value b below the modulus,
// (b^encodeExponent mod modulus)^decodeExponent mod modulus == b.
struct PasswordCodecKey {
    uint32_t modulus;         // N: odd, above 2^24 (every 3-byte block is below
                              // it) and below 2^28 (every code fits 7 digits)
    uint32_t encodeExponent;  // E
    uint32_t decodeExponent;  // D
};

// The compiled default key (25-bit modulus, 17-bit E, 25-bit D).
constexpr uint32_t kPasswordCodecModulus = 24739553;
constexpr uint32_t kPasswordCodecEncodeExponent = 65537;
constexpr uint32_t kPasswordCodecDecodeExponent = 17524673;
constexpr PasswordCodecKey kPasswordCodecDefaultKey = {
    kPasswordCodecModulus, kPasswordCodecEncodeExponent, kPasswordCodecDecodeExponent};

// Hexadecimal digits per code block, and bytes of password per block.
constexpr size_t kPasswordCodeBlockDigits = 7;
constexpr size_t kPasswordBlockBytes = 3;
// Bounds of a usable modulus (exclusive).
constexpr uint32_t kPasswordModulusLow = 1u << 24;
constexpr uint32_t kPasswordModulusHigh = 1u << 28;

// Where a replacement key comes from. The environment value wins over the
// file. Both hold the text "modulus,encode_exponent,decode_exponent" in
// decimal (blanks around the numbers allowed; lines starting with "#" and
// empty lines in the file are skipped). The file should be readable by the
// service account only.
constexpr const char* kPasswordCodecKeyEnvironment = "VMT_PASSWORD_CODEC_KEY";
constexpr const char* kPasswordCodecKeyFileName = "password_codec.key";
// A key file is short; anything longer is refused unread.
constexpr size_t kPasswordCodecKeyFileMax = 4096;

// True when `key` is sound: the modulus is odd, square-free and inside the
// bounds above, neither exponent is trivial, and E x D == 1 modulo the
// modulus's Carmichael value, so every block round-trips.
bool PasswordCodecKeyIsValid(const PasswordCodecKey& key);

// Reads the key text described above into *key. RC_SUCCESS, or
// RC_INVALID_SETTING for a malformed text or an unsound key (*key unchanged).
ResultCode ParsePasswordCodecKey(const char* text, PasswordCodecKey* key);

// Replaces the process-wide key. RC_INVALID_SETTING (key unchanged) when
// `key` is not valid.
ResultCode SetPasswordCodecKey(const PasswordCodecKey& key);
// The process-wide key now in use (initially kPasswordCodecDefaultKey).
PasswordCodecKey GetPasswordCodecKey();

// Start-up loader: takes the key from the environment value when it is set
// and not empty, else from `keyFile` (may be null) when that file exists, and
// installs it. With neither, the current key stays and the result is
// RC_SUCCESS. Errors leave the current key unchanged: RC_INVALID_SETTING for
// a malformed or unsound key (or an oversized file), RC_OPEN_FAILED when the
// file exists but cannot be read.
ResultCode LoadPasswordCodecKey(const char* keyFile);

// Encodes the NUL-terminated `text` under the process-wide key. Null when out
// of memory (or for a null text).
char* EncodePassword(const char* text);
// Decodes `code` under the process-wide key. Every block gives its bytes
// least significant first up to its first zero byte (at most 4), and the
// result never exceeds strlen(code) bytes. A text that was not made by
// EncodePassword under the same key decodes to arbitrary characters without
// an error. Null when out of memory (or for a null code).
char* DecodePassword(const char* code);

// A new random passphrase (32 hex digits from the system's secure source) in
// the codec's text form, for a key that must not share any login's secret.
// Newly allocated, freed by the caller with free(); null when out of memory.
char* EncodeNewRandomPassphrase();

// The same with an explicit modulus (and decoding exponent), as callers that
// carry their own copy of the key pass them; they should pass the values of
// GetPasswordCodecKey(). The encoding exponent is always the process-wide
// one. Null as above, and also when `modulus` is outside the bounds above.
char* EncodePassword(const char* text, uint32_t modulus);
char* DecodePassword(const char* code, uint32_t exponent, uint32_t modulus);
