// Placeholder until the TLS set-up brings the key check: every pair is
// refused with "the command does not fit", never accepted.
#include "web/mg_ssl.h"

int ValidateSSLKeyPair(const char*, const char*, const char*) { return 100; }
