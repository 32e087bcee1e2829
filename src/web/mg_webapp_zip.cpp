/*
 * Builds a per-request zip whose ini file carries the address a client is to open.
 * ReplaceWebappData copies the template to a randomly named file, has WriteEntry append the ini
 * entry and, once the archive has closed without error, overwrites the caller's path with the
 * copy's. The request holds the copy's name in m_pszTempFile throughout, and failures after that
 * go through Discard, which removes the file and clears the name. IniText inserts the uri as it
 * is, so callers need to have passed it through IsWebappUri.
 */
#include "web/mg_webapp_zip.h"

#include <minizip/zip.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_build_info.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"
#include "web/mg_web_request.h"

namespace {

// The application identifier of the ini file's "id=" line.
constexpr const char* kWebappId = "com.velmora.tallyvane.webapp";

void Discard(WebRequest* request) {
    // The file is removed while its name still exists; the pointer is then nulled so that later
    // cleanup cannot free it twice.
    MgxFile_Remove(request->m_pszTempFile);
    free(request->m_pszTempFile);
    request->m_pszTempFile = nullptr;
}

// The entry's name below the template's application folder: the desktop
// template ("_win") keeps the application in a folder named by product and
// version, the other in that folder's bundle resources.
std::string EntryName(const char* templatePath) {
    std::string folder = std::string(MG_PRODUCT_NAME) + " " + MG_VERSION_STRING;
    // The whole path is searched, so "_win" in a directory name counts as well.
    if (!strstr(templatePath, "_win")) folder += ".app/Contents/Resources";
    return folder + "/webapp/webapp.ini";
}

std::string IniText(const char* uri) {
    return std::string("[Parameters]\nid=") + kWebappId + "\nname=" + MG_PRODUCT_NAME +
           "\nicon=webapp\nstatus=false\nlocation=false\nsidebar=false\nnavigation=false\n"
           "trayicon=false\nuri=" + uri + "\n";
}

bool WriteEntry(zipFile zip, const char* templatePath, const char* uri, const char* tempName) {
    const std::string entry = EntryName(templatePath);
    if (zipOpenNewFileInZip(zip, entry.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0) !=
        ZIP_OK) {
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Error in opening %s in zipfile\n", entry.c_str());
        return false;
    }
    const std::string text = IniText(uri);
    bool ok = zipWriteInFileInZip(zip, text.data(), unsigned(text.size())) == ZIP_OK;
    if (!ok) JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Error in writing %s in the zipfile\n", entry.c_str());
    // The entry is closed even after a failed write, and `ok` keeps that earlier failure.
    if (zipCloseFileInZip(zip) != ZIP_OK) {
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Error in closing %s in the zipfile\n", tempName);
        ok = false;
    }
    return ok;
}

}  // namespace

bool IsWebappUri(const char* uri) {
    if (strncasecmp(uri, "http://", 7) != 0 && strncasecmp(uri, "https://", 8) != 0) return false;
    // Bytes are compared as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative and fail the < 0x20 test.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(uri); *p; ++p)
        if (*p < 0x20 || *p == 0x7f) return false;
    return true;
}

bool ReplaceWebappData(WebRequest* request, char* filePath, const char* uri) {
    const char* system = GetRootPath(RPT_SYSTEM);
    char hex[33];
    MgxRandomHexName(hex);
    char tempName[kRootPathBufferSize];
    snprintf(tempName, sizeof tempName, "%swebapp-%s.zip", system ? system : "", hex);
    // A copy left from an earlier call on this request is deleted first, or its name would leak
    // and its file stay behind.
    if (request->m_pszTempFile) Discard(request);
    request->m_pszTempFile = strdup(tempName);
    if (!request->m_pszTempFile) return false;
    if (!MgxFile_Copy(filePath, tempName)) {
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Error copying %s to temp location %s", filePath, tempName);
        Discard(request);
        return false;
    }
    // This mode adds to the existing archive, keeping the template's entries.
    zipFile zip = zipOpen(tempName, APPEND_STATUS_ADDINZIP);
    if (!zip) {
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Error opening %s\n", tempName);
        Discard(request);
        return false;
    }
    // `filePath` must still be the template's path here, since EntryName looks for "_win" in it;
    // it is overwritten only after success.
    bool ok = WriteEntry(zip, filePath, uri, tempName);
    // An archive whose directory was not written is no zip: never send it.
    if (zipClose(zip, nullptr) != ZIP_OK) {
        JOURNAL(JL_DEB, JS_INFO, JC_WEBSE, "Error in closing %s\n", tempName);
        ok = false;
    }
    if (!ok) {
        Discard(request);
        return false;
    }
    snprintf(filePath, kRootPathBufferSize, "%s", tempName);
    return true;
}
