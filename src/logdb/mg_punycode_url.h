// Punycode host names. Log fields carry internationalised host names in
// their ASCII form ("xn--" labels, RFC 3492); reports show them in UTF-8 and
// report filters written in UTF-8 must match the ASCII form. Both directions
// work label by label through libidn.
//
// libidn is linked, so "loading" it means checking that it answers; start-up
// calls LoadLibIDNLibrary once, before the workers start, and the loaded flag
// is never cleared afterwards (only the test hook clears it). Without it no
// conversion takes place and callers use the host as it is.
//
// The conversions keep no state besides that flag: any thread may run them
// at the same time.
#pragma once

#include <cstddef>

// Size of a host's work buffer and of the callers' out buffers: a host has
// at most kPunycodeHostBufferSize - 1 bytes.
constexpr size_t kPunycodeHostBufferSize = 1024;
// Code points one "xn--" label may decode to.
constexpr size_t kPunycodeMaxCodePoints = 1024;
// Bytes of Punycode one label may encode to.
constexpr size_t kPunycodeEncodedLabelSize = 1024;
// The prefix of an encoded label.
constexpr const char* kPunycodeAcePrefix = "xn--";

// True when libidn is usable (and from then on the conversions work); else
// journals the warning "Failed to locate LIBIDN library '%s'" and returns
// false.
bool LoadLibIDNLibrary();
// Tests: makes LoadLibIDNLibrary fail and clears the loaded flag (true), or
// lets it work again (false; the flag stays clear until the next load).
void SetLibIDNMissingForTest(bool missing);

// Decodes every label of `host` (labels separated by ".") that begins
// "xn--" into UTF-8; other labels are copied. Empty labels are dropped, so
// two dots in a row give one. A label that does not decode to valid UTF-8
// text is kept as it was. `out` holds `outSize` bytes (callers pass
// kPunycodeHostBufferSize).
// Returns true when at least one label was decoded; `out` then holds the
// decoded host. Returns false:
//   - without libidn, leaving `out` untouched;
//   - when no label was decoded, with the host in `out` (empty labels
//     dropped);
//   - when the host is kPunycodeHostBufferSize bytes or longer, or its
//     decoded form does not fit `out`, with `out` empty.
bool DecodePunycodeHost(const char* host, char* out, size_t outSize);

// Encodes every label of the UTF-8 `host` that is not plain ASCII into
// "xn--" and its Punycode; ASCII labels, and labels that cannot be encoded
// (invalid UTF-8, too long), are copied. Empty labels are dropped.
// Returns true when at least one label was encoded; `out` then holds the
// encoded host. Returns false with `out` empty without libidn, for a host
// of kPunycodeHostBufferSize bytes or longer, and when the encoded form
// does not fit `out`; with the host in `out` (empty labels dropped) when no
// label was encoded.
bool EncodePunycodeHost(const char* host, char* out, size_t outSize);
