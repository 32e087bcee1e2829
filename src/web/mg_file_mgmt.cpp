// The file browser and the directory creation of the administration pages.
#include "web/mg_file_mgmt.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "web/mg_admin_check.h"
#include "web/mg_request_parse.h"
#include "web/mg_volumes.h"

namespace {

// Holds just the pointer, not a copy of the text, so a path set through SetMountInfoPath must stay
// valid while it is in use. It is atomic so that a listing can load it while another thread
// replaces it.
std::atomic<const char*> g_mountInfoPath{kMountInfoPath};

// Closes a listing on every way out of its scope, a throw included.
class ScopedDir {
public:
    // Accepts null, the result of a failed open; callers test get() before reading.
    explicit ScopedDir(DirIterator* it) : m_it(it) {}
    ~ScopedDir() {
        if (m_it) CloseDir(m_it);
    }
    // Not copyable, since two owners would close the same listing twice.
    ScopedDir(const ScopedDir&) = delete;
    ScopedDir& operator=(const ScopedDir&) = delete;
    DirIterator* get() const { return m_it; }

private:
    DirIterator* m_it;
};

// `length` must be the full length of `name`: the comparison starts at length - n but runs to the
// terminating null. The length test comes first and keeps that start inside the name.
bool EndsWithNoCase(const char* name, size_t length, const char* ending) {
    const size_t n = strlen(ending);
    return length >= n && strcasecmp(name + length - n, ending) == 0;
}

// directory, "/", name in a buffer of kFileMgmtBufferSize; false when it
// does not fit. A directory that ends in "/" (the root) gets no second one.
bool JoinPath(const char* directory, const char* name, char (&out)[kFileMgmtBufferSize]) {
    // "/var" and "log" give "/var/log", while "/" and "etc" give "/etc". An empty directory still
    // gets the separator.
    const size_t length = strlen(directory);
    const char* separator = length && directory[length - 1] == '/' ? "" : "/";
    // snprintf returns the length the full text would have, without the terminating null. A result
    // of 511 therefore fits the 512-byte buffer, and 512 or more means the text was cut.
    const int n = snprintf(out, sizeof out, "%s%s%s", directory, separator, name);
    return n > 0 && size_t(n) < sizeof out;
}

// Finds out by opening the directory; the listing is closed again before the function returns.
bool IsOpenableDirectory(const char* path) {
    ScopedDir it(OpenDir(path));
    return it.get() != nullptr;
}

// Folds ASCII letters alone and does not depend on the locale, so the listing order is the same on
// every host.
char FoldedSigned(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

void FileMgmt::SetMountInfoPath(const char* path) { g_mountInfoPath.store(path ? path : kMountInfoPath); }

bool FileMgmt::NameOrderLess(const std::string& a, const std::string& b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        // As signed values, bytes from 0x80 up are negative: 0xC3 becomes -61 and sorts before all
        // ASCII characters. Names that differ just in ASCII case compare as equal, and the stable
        // sort then keeps the order in which they were read.
        const signed char x = static_cast<signed char>(FoldedSigned(a[i]));
        const signed char y = static_cast<signed char>(FoldedSigned(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool FileMgmt::AcceptsFileName(const char* pattern, const char* name) {
    size_t length = strlen(name);
    // The minimum of six characters lets a file named just ".done" pass this test.
    if (length >= 6 && EndsWithNoCase(name, length, ".done")) return false;
    // "a.log.gz" is shortened from 8 to 5 characters and matched as "a.log". A bare ".gz" is too
    // short to be cut and is matched whole.
    if (length >= 4 && EndsWithNoCase(name, length, ".gz")) length -= 3;
    const std::string matched(name, length);
    return WildcardMatch(pattern, matched.c_str(), false);
}

int FileMgmt::GenFileEntry(const cFile& path, HttpResponse& response, JSONBuilder& json, bool asJson) {
    if (strlen(path.GetPathname()) >= kFileMgmtPathLimit) return 404;
    // Opening is tried before anything is written, so a refused entry leaves no partial output
    // behind.
    if (path.IsDirectory() && !IsOpenableDirectory(path.GetPathname())) return 404;
    if (!asJson) {
        ResponsePrintf(response, "%s\n", path.GetFilename());
        return 0;
    }
    // Both start at zero, so an entry whose stat call fails is still listed, with size 0 and time
    // 0.
    uint64_t size = 0;
    time_t modified = 0;
    MgxFile_Stat(path.GetPathname(), &size, &modified, nullptr, nullptr);
    char sizeText[24];
    snprintf(sizeText, sizeof sizeText, "%" PRId64, int64_t(size));
    json.object();
    json.key("name").append(path.GetFilename(), true);
    json.key("parentDir").append(path.GetDirectory(), true);
    json.key("path").append(path.GetPathname(), true);
    // The last argument decides on quoting: names and paths are written as JSON strings, while
    // this value and the size are written bare, as a boolean and a number.
    json.key("directory").append(path.IsDirectory() ? "true" : "false", false);
    json.key("size").append(sizeText, false);
    // Seconds become milliseconds, widened to 64 bits before multiplying: 1700000000 is written as
    // 1700000000000.
    json.key("modified").appendUInt64(uint64_t(modified) * 1000u);
    json.endObject();
    return 0;
}

void FileMgmt::GenVolumeList(HttpResponse& response, JSONBuilder& json) {
    int total = 0;
    json.object().key("items").array();
    // Volumes that GenFileEntry refuses are not counted, so "total" equals the number of items
    // written.
    for (const Volume& volume : ListVolumes(g_mountInfoPath.load()))
        if (GenFileEntry(cFile(volume.mountPoint.c_str()), response, json, true) == 0) ++total;
    json.endArray().key("total").appendInt(total).endObject();
}

int FileMgmt::GenFileList(const cFile& directory, HttpResponse& response, JSONBuilder& json,
                          std::vector<std::string>& names, bool asJson) {
    std::stable_sort(names.begin(), names.end(), &NameOrderLess);
    int written = 0;
    for (const std::string& name : names) {
        char path[kFileMgmtBufferSize];
        if (!JoinPath(directory.GetPathname(), name.c_str(), path)) {
            JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GenFileList exceeded size: %s", name.c_str());
            continue;
        }
        if (GenFileEntry(cFile(path), response, json, asJson) == 0) ++written;
    }
    // Emptied after writing, so the same vector cannot be printed twice by a later call.
    names.clear();
    return written;
}

int FileMgmt::GenDirOut(const cFile& directory, HttpResponse& response, JSONBuilder& json,
                        bool listDirectories, bool listFiles, bool asJson, const char* pattern,
                        bool recurse, unsigned depth) {
    // The start has depth 0, so levels 0 to 32 are read and a directory at level 33 is skipped.
    if (depth > kFileMgmtMaxDepth) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "GenDirOut exceeded path depth max: %d", int(kFileMgmtMaxDepth));
        return 0;
    }
    // Stays open while subdirectories are processed, so a recursion holds one open listing per
    // level; the depth limit bounds their number as well.
    ScopedDir it(OpenDir(directory.GetPathname()));
    if (!it.get()) {
        // Writes a complete, empty list, so the JSON is well formed even though the call returns
        // 404.
        if (asJson) json.object().key("items").array().endArray().endObject();
        return 404;
    }
    const bool filtered = pattern && *pattern;
    const size_t directoryLength = strlen(directory.GetPathname());
    std::vector<std::string> directories, files;
    while (const char* name = ReadDir(it.get())) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        const uint32_t attributes = DirIterator_GetAttributes(it.get());
        if (attributes & MGX_FILE_ATTRIBUTE_HIDDEN) continue;
        // The separator is not counted here: a directory of 200 characters and a name of 59 pass
        // with 259, but the joined path has 260 and GenFileEntry refuses it.
        if (strlen(name) + directoryLength >= kFileMgmtPathLimit) continue;
        // The plain listing puts one name on each line, so a name with a line break would read as
        // two entries.
        if (strpbrk(name, "\r\n\t")) continue;
        char path[kFileMgmtBufferSize];
        if (!JoinPath(directory.GetPathname(), name, path)) continue;
        bool isDirectory = attributes & MGX_FILE_ATTRIBUTE_DIRECTORY;
        const bool link = attributes & MGX_FILE_ATTRIBUTE_REPARSE_POINT;
        // A link is what it points to, but never descended into: a loop of
        // links would otherwise hold this worker to the depth limit.
        if (link && !MgxFile_Stat(path, nullptr, nullptr, &isDirectory, nullptr)) continue;
        if (!isDirectory) {
            if (!filtered || AcceptsFileName(pattern, name)) files.emplace_back(name);
        } else if (recurse) {
            if (!link)
                GenDirOut(cFile(path), response, json, listDirectories, listFiles, asJson, pattern,
                          recurse, depth + 1);
        } else if (!filtered) {
            directories.emplace_back(name);
        }
    }
    // The array is opened after the loop, when recursion is over. GetFileMgmt asks for recursion
    // only with a pattern, and a pattern turns JSON off, so nested objects do not arise there.
    if (asJson) json.object().key("items").array();
    if (listDirectories) GenFileList(directory, response, json, directories, asJson);
    if (listFiles) GenFileList(directory, response, json, files, asJson);
    if (asJson) json.endArray().endObject();
    return 0;
}

// Without `path` it lists the volumes, or creates `dstpath` if that is given, with an empty body
// on success. With both it does nothing. With `path` alone it describes that entry, or lists its
// contents when __children is not empty.
void FileMgmt::GetFileMgmt(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "GetFileMgmt");
    ResponseJSONBuilder json(response);
    const std::string path = GetRequestParam(request, "path");
    const std::string destination = GetRequestParam(request, "dstpath");
    if (path.empty()) {
        if (destination.empty()) return GenVolumeList(response, json);
        if (!MgxDir_CreatePath(destination.c_str()))
            throw HttpException(__FILE__, __LINE__, __func__).WithMessage(500, "Failed to create directory");
        return;
    }
    if (!destination.empty()) return;
    const cFile file(path.c_str());
    if (!file.Exists() || strlen(file.GetPathname()) >= kFileMgmtPathLimit)
        throw HttpException(__FILE__, __LINE__, __func__).WithMessage(404, "Invalid path");
    int status;
    if (GetRequestParam(request, "__children").empty()) {
        status = GenFileEntry(file, response, json, true);
    } else {
        // Both kinds are listed unless the parameter is exactly "false"; a missing one counts as
        // yes.
        const bool directories = GetRequestParam(request, "directory") != "false";
        const bool files = GetRequestParam(request, "file") != "false";
        const std::string pattern = GetRequestParam(request, "pattern");
        // Subdirectories are searched only together with a pattern; without one the flag is
        // ignored and a single level is returned as JSON.
        const bool recurse = !pattern.empty() && GetRequestParam(request, "processSubdirectories") == "true";
        status = GenDirOut(file, response, json, directories, files, pattern.empty(), pattern.c_str(),
                           recurse, 0);
    }
    if (status != 0) throw HttpException(__FILE__, __LINE__, __func__).WithStatus(status);
}

void PostFileMgmt(WebRequest& request, HttpResponse& response) {
    RequireAdministrator(request, "FileMgmt");
    ResponseJSONBuilder json(response);
    json.object();
    const std::string destination = GetRequestParam(request, "dstpath");
    // Failures are reported inside the JSON object, not by exception as in GetFileMgmt, so the
    // object opened above is closed on all three branches.
    if (destination.empty()) json.key("success").append("false", false).key("error").appendInt(2);
    else if (MgxDir_CreatePath(destination.c_str())) json.key("success").append("true", false);
    else json.key("success").append("false", false).key("error").appendInt(1);
    json.endObject();
}
