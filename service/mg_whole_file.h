// Files the service writes whole (its unit file, status and process list):
// written under a temporary name and renamed over the old one, so a reader
// never sees half a file.
#pragma once

#include <sys/types.h>

#include <string>

// Replaces `path` with `text` through "<path>.tmp" (created afresh with
// `mode`, never through a link). *created (when given) says whether the
// temporary file could be made at all. False with errno set on failure; the
// temporary is removed then.
bool ReplaceWholeFile(const std::string& path, const std::string& text, mode_t mode,
                      bool* created = nullptr);
