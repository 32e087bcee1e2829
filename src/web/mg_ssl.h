// The HTTPS context of the web server. (Stand-in: the TLS set-up comes with
// the web server; until then no HTTPS context exists and only the HTTP
// listener opens.)
#pragma once

// Sets up the HTTPS context from preferences.protocols.http.ssl. No result:
// the start goes on with whatever it finds.
void ConfigureSSL();
// Frees the HTTPS context. No result.
void CleanupSSL();
// Runs the key check script ssl/keycheck.cmd of the utilities directory on
// a certificate and key file, the key's password given in its stored encoded
// form (null or empty: the default). 0 when the script accepted the pair, the
// script's exit code otherwise, 109 when the password cannot be decoded, 100
// when the command does not fit.
int ValidateSSLKeyPair(const char* certificateFile, const char* keyFile, const char* encodedPassword);
