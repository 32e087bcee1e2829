// The stored-password codec and its process-wide key set.
#include "core/mg_password.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numeric>
#include <string>

#include "core/mg_xplat.h"

namespace {

std::mutex g_keyLock;
PasswordCodecKey g_key = kPasswordCodecDefaultKey;

// base^exponent mod modulus, taking the exponent's bits from the least
// significant up. Every operand stays below 2^28, so products fit 64 bits.
uint64_t PowerMod(uint64_t base, uint64_t exponent, uint64_t modulus) {
    uint64_t result = 1 % modulus;
    base %= modulus;
    for (; exponent != 0; exponent >>= 1) {
        if (exponent & 1) result = result * base % modulus;
        base = base * base % modulus;
    }
    return result;
}

bool ModulusInBounds(uint32_t modulus) {
    return modulus > kPasswordModulusLow && modulus < kPasswordModulusHigh;
}

// Carmichael's function of a square-free odd number, or 0 when the number has
// a repeated prime factor (then some blocks would not round-trip).
uint64_t CarmichaelOfSquareFree(uint64_t n) {
    uint64_t lambda = 1;
    for (uint64_t p = 3; p * p <= n; p += 2) {
        if (n % p != 0) continue;
        n /= p;
        if (n % p == 0) return 0;
        lambda = std::lcm(lambda, p - 1);
    }
    if (n > 1) lambda = std::lcm(lambda, n - 1);
    return lambda;
}

int HexDigitValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads one unsigned decimal number below 2^32 and the blanks around it.
bool ReadNumber(const char*& at, uint32_t* value) {
    while (*at == ' ' || *at == '\t') ++at;
    if (*at < '0' || *at > '9') return false;
    uint64_t number = 0;
    for (; *at >= '0' && *at <= '9'; ++at) {
        number = number * 10 + uint64_t(*at - '0');
        if (number > UINT32_MAX) return false;
    }
    while (*at == ' ' || *at == '\t') ++at;
    *value = uint32_t(number);
    return true;
}

char* Encode(const char* text, uint32_t modulus, uint32_t exponent) {
    if (text == nullptr || !ModulusInBounds(modulus)) return nullptr;
    size_t length = strlen(text);
    char* code = static_cast<char*>(calloc(length / kPasswordBlockBytes * kPasswordCodeBlockDigits + 8, 1));
    if (code == nullptr) return nullptr;
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    char* out = code;
    for (size_t at = 0; at < length; at += kPasswordBlockBytes) {
        // The text's end fills a short last block with zero bytes.
        uint64_t value = in[at];
        if (at + 1 < length) value += uint64_t(in[at + 1]) << 8;
        if (at + 2 < length) value += uint64_t(in[at + 2]) << 16;
        uint64_t block = PowerMod(value, exponent, modulus);
        for (size_t digit = kPasswordCodeBlockDigits; digit-- > 0;) {
            out[digit] = kHex[block & 15];
            block >>= 4;
        }
        out += kPasswordCodeBlockDigits;
    }
    return code;
}

}  // namespace

bool PasswordCodecKeyIsValid(const PasswordCodecKey& key) {
    if (!ModulusInBounds(key.modulus) || key.modulus % 2 == 0) return false;
    uint64_t lambda = CarmichaelOfSquareFree(key.modulus);
    if (lambda == 0) return false;
    // An exponent that is 1 modulo lambda leaves every block as it is.
    if (key.encodeExponent % lambda <= 1 || key.decodeExponent % lambda <= 1) return false;
    return uint64_t(key.encodeExponent) * key.decodeExponent % lambda == 1;
}

ResultCode ParsePasswordCodecKey(const char* text, PasswordCodecKey* key) {
    if (text == nullptr) return RC_INVALID_SETTING;
    PasswordCodecKey read = {0, 0, 0};
    const char* at = text;
    if (!ReadNumber(at, &read.modulus) || *at++ != ',') return RC_INVALID_SETTING;
    if (!ReadNumber(at, &read.encodeExponent) || *at++ != ',') return RC_INVALID_SETTING;
    if (!ReadNumber(at, &read.decodeExponent)) return RC_INVALID_SETTING;
    while (*at == '\r' || *at == '\n') ++at;
    if (*at != '\0' || !PasswordCodecKeyIsValid(read)) return RC_INVALID_SETTING;
    *key = read;
    return RC_SUCCESS;
}

ResultCode SetPasswordCodecKey(const PasswordCodecKey& key) {
    if (!PasswordCodecKeyIsValid(key)) return RC_INVALID_SETTING;
    std::lock_guard<std::mutex> hold(g_keyLock);
    g_key = key;
    return RC_SUCCESS;
}

PasswordCodecKey GetPasswordCodecKey() {
    std::lock_guard<std::mutex> hold(g_keyLock);
    return g_key;
}

ResultCode LoadPasswordCodecKey(const char* keyFile) {
    PasswordCodecKey key;
    const char* environment = getenv(kPasswordCodecKeyEnvironment);
    if (environment != nullptr && environment[0] != '\0') {
        ResultCode rc = ParsePasswordCodecKey(environment, &key);
        return rc == RC_SUCCESS ? SetPasswordCodecKey(key) : rc;
    }
    if (keyFile == nullptr) return RC_SUCCESS;
    FILE* file = fopen(keyFile, "rbe");
    if (file == nullptr) return errno == ENOENT ? RC_SUCCESS : RC_OPEN_FAILED;
    char buffer[kPasswordCodecKeyFileMax + 1];
    size_t size = fread(buffer, 1, sizeof(buffer), file);
    bool failed = ferror(file) != 0;
    fclose(file);
    if (failed) return RC_OPEN_FAILED;
    if (size > kPasswordCodecKeyFileMax) return RC_INVALID_SETTING;
    buffer[size] = '\0';
    if (strlen(buffer) != size) return RC_INVALID_SETTING;  // a NUL inside the file

    // The first line that is neither empty nor a comment holds the key; no
    // other such line may follow.
    std::string keyLine;
    for (char* line = buffer; line != nullptr && *line != '\0';) {
        char* next = strchr(line, '\n');
        if (next != nullptr) *next++ = '\0';
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
        const char* first = line + strspn(line, " \t");
        if (*first != '\0' && *first != '#') {
            if (!keyLine.empty()) return RC_INVALID_SETTING;
            keyLine = first;
        }
        line = next;
    }
    if (keyLine.empty()) return RC_INVALID_SETTING;
    ResultCode rc = ParsePasswordCodecKey(keyLine.c_str(), &key);
    return rc == RC_SUCCESS ? SetPasswordCodecKey(key) : rc;
}

char* EncodePassword(const char* text) {
    PasswordCodecKey key = GetPasswordCodecKey();
    return Encode(text, key.modulus, key.encodeExponent);
}

char* EncodePassword(const char* text, uint32_t modulus) {
    return Encode(text, modulus, GetPasswordCodecKey().encodeExponent);
}

char* EncodeNewRandomPassphrase() {
    char passphrase[MGX_RANDOM_HEX_NAME_SIZE];
    MgxRandomHexName(passphrase);
    char* code = EncodePassword(passphrase);
    explicit_bzero(passphrase, sizeof passphrase);
    return code;
}

char* DecodePassword(const char* code) {
    PasswordCodecKey key = GetPasswordCodecKey();
    return DecodePassword(code, key.decodeExponent, key.modulus);
}

char* DecodePassword(const char* code, uint32_t exponent, uint32_t modulus) {
    if (code == nullptr || !ModulusInBounds(modulus)) return nullptr;
    size_t length = strlen(code);
    char* text = static_cast<char*>(calloc(length + 1, 1));
    if (text == nullptr) return nullptr;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(code);
    size_t written = 0;
    for (size_t at = 0; at < length; at += kPasswordCodeBlockDigits) {
        // Up to 7 digits, stopping at the first character that is not one.
        uint64_t block = 0;
        for (size_t i = at; i < length && i < at + kPasswordCodeBlockDigits; ++i) {
            int digit = HexDigitValue(in[i]);
            if (digit < 0) break;
            block = block * 16 + unsigned(digit);
        }
        uint64_t value = PowerMod(block, exponent, modulus);
        // A short or foreign last block may decode to more bytes than it has
        // characters, so the output is capped at the code's length.
        for (int byte = 0; byte < 4 && written < length; ++byte) {
            unsigned char c = static_cast<unsigned char>(value >> (8 * byte));
            if (c == 0) break;
            text[written++] = char(c);
        }
    }
    return text;
}
