// Static files of the web root and report file downloads, streamed in parts
// through the request's body buffer, so any file size costs constant memory.
//
// Both write complete replies into the request's m_sbHeader and m_sbBody and
// leave the state at respond while the file has more bytes; the engine calls
// them again each time the buffers have been sent. A refused request gets
// 401 without a valid session and 404 with one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct WebRequest;

// Paths this long or longer are refused.
constexpr size_t kServePathLimit = 508;
// Joined file paths must stay below this length.
constexpr size_t kServeFilePathLimit = 507;
// Largest body fill of a streamed file.
constexpr int kServeBodyBuffer = 262144;
// "rep-" and the version part dropped from a versioned resource name.
constexpr size_t kVersionedPrefixLength = 15;

// Serves `path` below `root`. Below the web-client root only files of the
// start-up allow-list (mg_web_file_access.h) are served, and only regular
// files: a FIFO or device would hold the worker.
void ServeUpFile(WebRequest* request, const char* path, const char* root);

// True while HTTPS is on and the request came on the plain HTTP port: the
// start page and every route that carries a session or a password then go
// to HTTPS, so neither crosses the network in the clear.
bool MustMoveToHttps(const WebRequest* request);
// The plain port's answer while HTTPS is on: a 301 to the HTTPS start page,
// or, without a usable Host header, a refusal.
void SendToHttps(WebRequest* request);

// Sends a report file as a download (attachment) or for display (inline),
// offered under `downloadName` (quotes, backslashes, CR and LF removed).
void DownloadFile(WebRequest* request, const char* filePath, const char* downloadName,
                  bool attachment);

// The Content-Type line for a requested name (first match of the type
// table), without the ".zip" disposition line.
const char* ContentTypeLine(const char* name);
// `name` without the characters that would end a quoted header value or
// the header line: '"', '\', CR and LF.
std::string DispositionFileName(const char* name);
