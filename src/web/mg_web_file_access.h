// The servable files of the web root: an allow-list of the paths (relative
// to the web-client root, "/" between levels, no leading "/") of every file
// that was there when the server started. The static-file responder serves
// nothing else, whatever a request path says.
//
// Filled once at start-up by the global context (through the filler
// WebFileAccess_Install puts in place), read afterwards by any worker
// without a lock.
#pragma once

#include "core/mg_global_context.h"

namespace WebFileAccess {

// Adds every file below `directory` to `files` as prefix + its path below
// the directory; names beginning with "." and symbolic links are skipped.
// False (journalled "Failure reading directory (%s)") when a directory
// cannot be listed.
bool Init(WebFileSet* files, const char* directory, const char* prefix);
// Whether `path`, or `path` with every run of "/" collapsed to one, is in
// the set. Byte-wise, so case-sensitive.
bool Contains(const WebFileSet& files, const char* path);

}  // namespace WebFileAccess

// Makes WebFileAccess::Init the global context's web file list filler; the
// server frame calls it before GlobalContext::ClassInit.
void WebFileAccess_Install();
