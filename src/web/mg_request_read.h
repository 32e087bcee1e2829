// Helpers of the request reader that the engine and the parser share.
#pragma once

#include <cstdint>

struct WebRequest;

// The value of header `name` (case-insensitive) in a NUL-terminated request
// header: the text just after the colon of the first header line that
// begins with the name and a colon, or null. Only line starts match, so a
// header name quoted inside another header's value (a cookie) never does.
const char* FindHeaderValue(const char* header, const char* name);

// The receive-buffer capacity (usable bytes) the reader's current sub-state
// may need: the header up to its limit (grown in steps), header and body at
// once for a fixed body, the de-chunked body plus one pending chunk and
// line for a chunked one. The engine grows the buffer to it only when full.
int WebReceiveCapacityWanted(const WebRequest* request);
// The most the current request may make the buffer hold: the header limit
// while the header arrives, header and body for a fixed body, else the
// header plus the body limit plus one chunk line and its CRLFs. The engine
// may grow a chunked body's buffer by doubling up to it.
int64_t WebReceiveCapacityBound(const WebRequest* request);
