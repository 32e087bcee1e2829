// The libidn library (punycode host names in log fields). The library is
// linked, so "loading" it means checking that it answers; a test hook makes
// it look missing so that the start-up failure stays tested.
#pragma once

// True when libidn is usable; else journals "Failed to locate LIBIDN library
// '%s'" and returns false.
bool LoadLibIDNLibrary();
// Tests: makes LoadLibIDNLibrary fail (true) or work again (false).
void SetLibIDNMissingForTest(bool missing);
