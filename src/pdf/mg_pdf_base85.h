// ASCII85, as the ASCII85Decode filter of PDF reads it: no leading "<~", no
// line breaks, "z" for a group of four zero bytes, a short final group, and
// the end marker "~>".
#pragma once

#include <cstdint>

// Encodes `inLength` bytes of `in` into `out`, whose capacity is
// *outLength; on success *outLength becomes the number of characters
// written including "~>" (a NUL follows, not counted) and the result is 0.
// -1 for a null pointer, an empty input, a capacity below 8, or a capacity
// that runs out: every group is written only while the room it takes plus
// "~>" and the NUL remain.
int Base85Encode(char* out, uint64_t* outLength, const unsigned char* in, uint64_t inLength);
