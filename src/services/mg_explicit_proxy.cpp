// Reading the explicit proxy settings.
#include "services/mg_explicit_proxy.h"

#include <cctype>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "settings/mg_cfg_node.h"

namespace {

// A host name or IPv4 address, or an IPv6 address in brackets: nothing in
// it can end the host ("@", "/", "?", "#", a second ":") or start a scheme.
bool IsProxyHost(const char* text) {
    const size_t length = strlen(text);
    if (text[0] == '[') {
        if (length < 3 || text[length - 1] != ']') return false;
        for (size_t i = 1; i + 1 < length; ++i)
            if (!isxdigit(static_cast<unsigned char>(text[i])) && text[i] != ':' && text[i] != '.')
                return false;
        return true;
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isalnum(c) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

bool IsProxyPort(const char* text) {
    return IsAllDigits(text);
}

// Empties `value` when it fails `valid`; journalled without the value,
// which the operator can read in the settings.
void DropInvalid(char* value, bool (*valid)(const char*), const char* name, const char* what) {
    if (value[0] == '\0' || valid(value)) return;
    value[0] = '\0';
    JOURNAL(JL_ALW, JS_ERRO, JC_CONFI,
            "Ignoring the explicit proxy's '%s' setting: it is not a plain %s", name, what);
}

}  // namespace

void ReadExplicitProxySettings(ExplicitProxySettings* out) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (out == nullptr || root == nullptr) return;
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindPath(kExplicitProxyNodePath, false);
    if (node == nullptr) return;
    node->GetChildValue(out->enabled, "enabled", out->enabled);
    node->GetChildValue(out->ip, sizeof out->ip, "ip", "");
    node->GetChildValue(out->port, sizeof out->port, "port", "");
    node->GetChildValue(out->username, sizeof out->username, "username", "");
    node->GetChildValue(out->password, sizeof out->password, "password", "");
    DropInvalid(out->ip, &IsProxyHost, "ip", "host name or address");
    DropInvalid(out->port, &IsProxyPort, "port", "port number");
}
