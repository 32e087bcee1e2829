// The Host header of a request, split and checked before any reply echoes it.
#pragma once

// Splits `value` in place at the port: the text keeps the host (an IPv6
// address keeps its brackets) and *port receives the number after the
// colon (0 without one). True when the host is a host name, an IPv4
// address or a bracketed IPv6 address and the port is decimal: only such a
// host may go into a redirect's Location line or body. False for anything
// else (the text is still split at its first colon).
bool SplitHostHeader(char* value, int* port);
