// The checksum a local user's entry stores for `password`, as the settings
// hold it: the password encoded, then checksummed in 1000 rounds (quick for
// tests; the server checks any round count).
#pragma once

#include <cstdlib>
#include <string>

#include "core/mg_password.h"
#include "settings/mg_password_verifier.h"

inline std::string PasswordChecksum(const char* password) {
    char* encoded = EncodePassword(password);
    char* checksum = MakePasswordChecksum(encoded, 1000);
    std::string text = checksum;
    free(encoded);
    free(checksum);
    return text;
}
