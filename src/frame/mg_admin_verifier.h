// The first administrator's password verifier, derived ahead. Its PBKDF2
// rounds (some 0.03 s) run on a thread of their own from the moment the
// start-up options are merged, beside the loading of the settings, instead
// of on the main thread once the settings are loaded.
#pragma once

// Starts deriving the verifier of `password` (copied) on a thread of its
// own; a derivation started before is dropped. Nothing for a null or empty
// text, or when no thread can be started.
void StartAdministratorVerifier(const char* password);

// The verifier of `password` (MakePasswordChecksum): the one derived ahead
// when it was started for this same text, else one derived now. Malloc'ed,
// the caller frees it; null as MakePasswordChecksum. The text derived
// ahead is forgotten either way.
char* TakeAdministratorVerifier(const char* password);
