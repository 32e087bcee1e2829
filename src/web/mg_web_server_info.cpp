// /serverinfo.js and /getservervalue.
#include "web/mg_web_server_info.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/mg_build_info.h"
#include "core/mg_root_paths.h"
#include "settings/mg_cfg_node.h"
#include "web/mg_http_response.h"
#include "web/mg_request_parse.h"
#include "web/mg_web_queries.h"

namespace {

// The locale names of the web root's js/nls, sorted so the list does not
// depend on the file system's order; nullopt-like false without the
// directory.
bool ListLocales(std::vector<std::string>* locales) {
    // With no web root the path is just js/nls, looked up below the current directory.
    const char* root = GetRootPath(RPT_WEBCLIENT);
    const std::filesystem::path directory = std::filesystem::path(root ? root : "") / kLocaleDirectory;
    std::error_code error;
    // The error_code overload reports a missing or unreadable directory here instead of throwing.
    // The caller then leaves out djc.availableLocales altogether, while a directory without
    // matching scripts still yields an empty array.
    std::filesystem::directory_iterator it(directory, error);
    if (error) return false;
    const size_t prefix = strlen(kLocalePrefix);
    // A failed increment turns the iterator into the end iterator, so a read error midway ends the
    // loop and the names gathered so far are still returned.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix, kLocalePrefix) != 0) continue;
        // The fallback script also passes the prefix test above, so without this line it would be
        // offered as a locale of its own.
        if (name.compare(0, strlen(kLocaleRootPrefix), kLocaleRootPrefix) == 0) continue;
        // The first ".js" must end the name: a backup copy is no locale.
        const size_t js = name.find(".js", prefix);
        // With the 10-character prefix, "tallyvane_de-de.js" has its ".js" at 15 and 15 + 3 is its
        // size, so the name is the 5 characters from 10, "de-de". "tallyvane_de.js.bak" finds it
        // at 12, and 15 is not 19.
        if (js == std::string::npos || js + 3 != name.size()) continue;
        locales->push_back(name.substr(prefix, js - prefix));
    }
    std::sort(locales->begin(), locales->end());
    return true;
}

// What the update check stored, both or neither.
bool NewVersion(std::string* version, std::string* location) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return false;
    // Both nodes belong to the shared settings tree, so their texts are copied out while the lock
    // is held.
    ScopedTreeLock lock(root);
    const CfgNode* v = root->FindPath("preferences.new_version", false);
    const CfgNode* l = root->FindPath("preferences.new_location", false);
    if (!v || !l) return false;
    *version = v->Value();
    *location = l->Value();
    return true;
}

}  // namespace

// Works byte by byte; null gives an empty string, so callers may pass a missing text.
std::string JsStringEscape(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p; ++p) {
        // Plain char may be signed, and 0xE2 would then be negative and never match the test for
        // the line separators below.
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '\'': out += "\\'"; continue;
            case '"': out += "\\\""; continue;
            // Hex escapes keep a value such as "</script>" from closing the surrounding element:
            // the HTML parser sees no tag, while JavaScript still reads the same characters.
            case '<': out += "\\x3C"; continue;
            case '>': out += "\\x3E"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            default: break;
        }
        // U+2028 and U+2029 end a line inside a script.
        if (c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
            (static_cast<unsigned char>(p[2]) == 0xA8 || static_cast<unsigned char>(p[2]) == 0xA9)) {
            out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
            // Steps over two of the three bytes E2 80 A8 or E2 80 A9; the loop's own increment
            // takes the third.
            p += 2;
            continue;
        }
        out += char(c);
    }
    return out;
}

void ServeServerInfoJs(WebRequest& request, HttpResponse& response) {
    response.SetContentType("text/javascript; charset=UTF-8");
    std::string script =
        "(function(){var w = window, djc = w.djConfig = w.djConfig||{};"
        "var wb = w.vm = w.vm || {};wb.isWindows = djc.isWindows = false;";
    std::vector<std::string> locales;
    if (ListLocales(&locales)) {
        script += "djc.availableLocales=[";
        for (size_t i = 0; i < locales.size(); ++i) {
            if (i) script += ',';
            script += '"';
            script += JsStringEscape(locales[i].c_str());
            script += '"';
        }
        script += "];";
    }
    // Extends an object the page may already have set up rather than replacing it, as with
    // djConfig above.
    script += "var wr = window.tallyvane = window.tallyvane||{};";
    script += "wr.version='" + JsStringEscape(GetVersionString()) + "';";
    script += "wr.build='" + JsStringEscape(GetBuildNumber()) + "';";
    // These come from an outside update server.
    std::string version, location;
    if (NewVersion(&version, &location)) {
        script += "wr.newVersion='" + JsStringEscape(version.c_str()) + "';";
        script += "wr.versionLocation='" + JsStringEscape(location.c_str()) + "';";
    }
    script += "})();\n";
    // The script goes in as an argument, not as the format, so a percent sign in a version or
    // location is not taken for a conversion.
    ResponsePrintf(response, "%s", script.c_str());
    if (!GetRequestParam(request, "cb").empty()) response.m_bCacheable = true;
}

void GetHostIPList(WebRequest&, HttpResponse& response) {
    ResponseJSONBuilder json(response);
    json.array().append(kAnyAddress, true);
    // Loopback is skipped here because it is appended after the loop; a host that reports it would
    // otherwise list it twice.
    for (const std::string& address : GetLocalIpAddresses())
        if (address != kLoopbackAddress) json.append(address.c_str(), true);
    json.append(kLoopbackAddress, true).endArray();
}

void WriteServerVersionInfo(WebRequest&, HttpResponse& response) {
    ResponseJSONBuilder json(response);
    json.object()
        .key("version").append(GetVersionString(), true)
        .key("build_number").append(GetBuildNumber(), true)
        .key("platform").append(GetWindowsVersion(), true)
        .endObject();
}

// The comparison is exact and case-sensitive, and nothing is written to the response when no
// branch matches.
void GetServerValue(WebRequest& request, HttpResponse& response) {
    const std::string value = GetRequestParam(request, "value");
    if (value == "hostip") GetHostIPList(request, response);
    else if (value == "version") WriteServerVersionInfo(request, response);
    else if (value == "ldapGroups") GetLDAPGroupList(request, response);
}
