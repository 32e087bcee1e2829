// The downloadable webapp zip: a copy of a "*vmt_webapp*.zip" template of
// the web root with a stored entry "webapp/webapp.ini" that names the
// server address the client application opens (the request's "uri").
#pragma once

#include <cstddef>

struct WebRequest;

// Longest "uri" parameter taken.
constexpr size_t kWebappUriMax = 511;

// True for a uri the ini file may carry: an http or https URL without
// control characters.
bool IsWebappUri(const char* uri);

// Builds the per-request copy of the template at *filePath (at least 512
// bytes) in the system root; on success *filePath becomes the copy's path.
// The copy's name is kept in m_pszTempFile from before it is written, so
// the connection's close deletes it whatever happens; a failure (journalled)
// also deletes it at once.
bool ReplaceWebappData(WebRequest* request, char* filePath, const char* uri);
