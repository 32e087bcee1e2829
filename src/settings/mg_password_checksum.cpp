/*
 * Hands the text to the stored-password codec unchanged; null gives null.
 */
#include "settings/mg_password_checksum.h"

#include "core/mg_password.h"

char* MakePasswordChecksum(const char* text) {
    if (!text) return nullptr;
    return EncodePassword(text);
}
