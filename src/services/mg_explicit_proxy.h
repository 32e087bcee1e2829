// The outgoing HTTP proxy of the server's own HTTPS requests (heartbeat,
// update check, cloud log download), configured under
// preferences.explicit_proxy.http. The record itself is declared with log
// ingestion (ingest/mg_ingest_services.h), the lowest layer that reads it.
#pragma once

#include "ingest/mg_ingest_services.h"

// Settings below preferences.explicit_proxy.http (texts; a missing node
// keeps the default: off, and empty texts).
constexpr const char* kExplicitProxyNodePath = "preferences.explicit_proxy.http";

// Fills *out from the settings under the settings-tree lock: "enabled"
// (boolean text; a missing or unreadable one keeps the record's flag), "ip",
// "port", "username" and "password" (still encoded), each cut to its buffer
// and empty when missing. The transfer hands "ip:port" to libcurl as the
// proxy's address, so an ip that is not a host name, an IPv4 address or a
// bracketed IPv6 address, or a port that is not digits, reads as empty
// (journalled, CONFI): libcurl then refuses the address, and no value can
// move the requests to another host or through another proxy. Nothing for a
// null pointer, without a settings tree or without the node (the record
// keeps what it holds).
void ReadExplicitProxySettings(ExplicitProxySettings* out);
