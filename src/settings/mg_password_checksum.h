// The one place where an administrator's or local user's password becomes
// the value stored as "password" in startup.txt and as `password_checksum`
// in the settings. Every writer of such a value (vmtstartup, the server's
// first-administrator set-up, user management) goes through it, so changing
// the stored form later changes it everywhere at once.
#pragma once

// The stored form of the plain password `text`: for now the stored-password
// codec's text (EncodePassword under the process-wide key, so the process
// must have called LoadPasswordCodecKey first when a site key is in use).
// Returns a newly malloc'ed text that the caller frees; null when out of
// memory or for a null text.
char* MakePasswordChecksum(const char* text);
