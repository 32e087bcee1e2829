// The file browser of the administration pages: GET /getfilemgmt lists the
// server's volumes, describes one file or directory, lists a directory's
// entries as JSON or, with a name pattern, prints matching file names
// (optionally through all subdirectories); POST /filemgmt creates a
// directory.
//
// Both are for administrators only: the picker shows the whole file system
// and creates directories anywhere the server may write.
//
// Names beginning with "." count as hidden and are never listed. A
// directory reached through a symbolic link is listed as an entry but never
// descended into, so a link loop cannot hold a worker.
#pragma once

#include <string>
#include <vector>

#include "core/mg_file.h"
#include "web/mg_http_response.h"

// Listed paths and the path asked for stay below this many characters.
constexpr size_t kFileMgmtPathLimit = 260;
// An entry path (directory, "/", name) is formed in a buffer of this size.
constexpr size_t kFileMgmtBufferSize = 512;
// A recursive listing goes this many levels below its start, no deeper.
constexpr unsigned kFileMgmtMaxDepth = 32;

class FileMgmt {
public:
    // GET /getfilemgmt (parameters path, dstpath, __children, directory,
    // file, pattern, processSubdirectories).
    static void GetFileMgmt(WebRequest& request, HttpResponse& response);

    // One entry: as JSON the object {name, parentDir, path, directory, size,
    // modified}; otherwise the file name and "\n". 0, or 404 for a directory
    // that cannot be opened or a path of kFileMgmtPathLimit or more.
    static int GenFileEntry(const cFile& path, HttpResponse& response, JSONBuilder& json, bool asJson);
    // {"items":[...],"total":N} with one entry per volume (mg_volumes.h).
    static void GenVolumeList(HttpResponse& response, JSONBuilder& json);
    // The entries of a directory: subdirectories first, then files, each
    // group in GenFileList's order. With a pattern only matching files
    // (AcceptsFileName); with recurse each subdirectory's output comes
    // before this directory's own names. 0 (also past the depth limit,
    // journalled, with nothing written), or 404 when it cannot be opened.
    static int GenDirOut(const cFile& directory, HttpResponse& response, JSONBuilder& json,
                         bool listDirectories, bool listFiles, bool asJson, const char* pattern,
                         bool recurse, unsigned depth);
    // Sorts `names` (NameOrderLess, stable) and writes one entry per name;
    // empties the list. The number of entries written.
    static int GenFileList(const cFile& directory, HttpResponse& response, JSONBuilder& json,
                           std::vector<std::string>& names, bool asJson);

    // The listing order: bytes compared as signed values after A-Z are
    // folded to a-z; a prefix comes first.
    static bool NameOrderLess(const std::string& a, const std::string& b);
    // The file-name filter of a pattern listing: names ending in ".done" are
    // refused, a ".gz" ending is ignored for the match, and the match
    // (WildcardMatch) ignores case.
    static bool AcceptsFileName(const char* pattern, const char* name);
    // Tests read their own mount table; null restores kMountInfoPath.
    static void SetMountInfoPath(const char* path);
};

// POST /filemgmt: creates `dstpath` with its parents; {"success":true},
// {"success":false,"error":1} when that failed, error 2 without dstpath.
void PostFileMgmt(WebRequest& request, HttpResponse& response);
