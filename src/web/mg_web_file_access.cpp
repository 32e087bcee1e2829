/*
 * Hands the filling of the allow-list to WebFileList_InitDefault and looks paths up in it as given
 * first, then slash-collapsed.
 */
#include "web/mg_web_file_access.h"

#include <string>

namespace WebFileAccess {

bool Init(WebFileSet* files, const char* directory, const char* prefix) {
    return WebFileList_InitDefault(files, directory, prefix);
}

bool Contains(const WebFileSet& files, const char* path) {
    if (!path) return false;
    if (files.count(path)) return true;
    std::string collapsed = path;
    // One slash goes per pass: "a///b", "a//b", "a/b".
    for (size_t at; (at = collapsed.find("//")) != std::string::npos;) collapsed.erase(at, 1);
    return files.count(collapsed) != 0;
}

}  // namespace WebFileAccess

void WebFileAccess_Install() { GlobalContext::SetWebFileListInit(&WebFileAccess::Init); }
