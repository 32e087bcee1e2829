// POST /mydatastore: the browser's changes of the settings tree. The query
// names the place (`loadpath`) and the action ("add", "update", "delete");
// the body holds one or more settings nodes in the settings text format,
// parsed into a private tree whose schema path is the loadpath, so the
// posted nodes get the rules of the place they are meant for. Each
// top-level node is handed, one after the other, to the handler of the
// loadpath (the dispatch table in mg_data_store_write.cpp; the handler
// contract is in mg_data_store.h).
//
// The reply is always 200 application/json: "{success: true}" when every
// node was handled, else "{error: \"Update Failed\", errorCode: N}\n" with
// N 1 when any handler failed or refused (the other nodes are still
// handled; there is no transaction over them) and N 0 when nothing could
// be handled (no loadpath, a loadpath or action holding control
// characters, a body that does not parse or holds no node).
#pragma once

#include <cstddef>

#include "web/mg_http_response.h"
#include "web/mg_web_request.h"

// Request parameter buffers (values are cut one byte shorter).
constexpr size_t kStoreWriteLoadpathSize = 512;
constexpr size_t kStoreActionSize = 256;
// The detached root the body is parsed under.
constexpr const char* kPayloadRoot = "dump_payload_tmproot";

// The handler of POST /mydatastore; a session is needed.
void SaveMyDataStore(WebRequest& request, HttpResponse& response);
