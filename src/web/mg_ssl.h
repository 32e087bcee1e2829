// The HTTPS context of the web server. (Stand-in: the TLS set-up comes with
// the web server; until then no HTTPS context exists and only the HTTP
// listener opens.)
#pragma once

// Sets up the HTTPS context from preferences.protocols.http.ssl. No result:
// the start goes on with whatever it finds.
void ConfigureSSL();
// Frees the HTTPS context. No result.
void CleanupSSL();
