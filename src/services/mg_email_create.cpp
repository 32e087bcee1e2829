// Email::Create: the record from its arguments and preferences.smtp_server.
#include <cstdlib>

#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "services/mg_email.h"
#include "settings/mg_cfg_node.h"

namespace {

// Null and "" count alike as not given.
bool Given(const char* text) { return text && *text; }

// The value of the node at `path` below the settings root; false when the
// node is missing.
bool SettingValue(const char* path, std::string& out) {
    CfgNode* node = CfgTree::sm_settingsTree ? CfgTree::sm_settingsTree->FindPath(path, false)
                                             : nullptr;
    // A missing node leaves out untouched, so the optional settings read by Create keep the empty
    // value they started with.
    if (!node) return false;
    node->GetNodeValue(out);
    return true;
}

// Create runs its recipient lists through this because SplitEmailAddressList cuts at "," alone:
// "a@x;b@y" becomes "a@x,b@y", two recipients.
std::string CommaSeparated(const char* list) {
    std::string out = list;
    for (char& c : out)
        if (c == ';') c = ',';
    return out;
}

// "host:port" becomes host and port (leading digits of the rest; none
// gives 0); a host without ":" keeps the default port.
void SplitPort(EmailServer& server) {
    // "mail:587" gives host "mail" and port 587; "mail:" gives port 0, not the default.
    const size_t colon = server.hostName.find(':');
    if (colon == std::string::npos) {
        server.port = kSmtpDefaultPort;
        return;
    }
    server.port = int32_t(strtol(server.hostName.c_str() + colon + 1, nullptr, 10));
    // strtol would also take leading blanks or a sign, so a rest that does not begin with a digit
    // is set to port 0 here.
    if (server.hostName[colon + 1] < '0' || server.hostName[colon + 1] > '9') server.port = 0;
    server.hostName.resize(colon);
}

}  // namespace

// Reads the settings first, then checks recipients and text. A failed return leaves the record
// partly filled, but done and context are stored last, so a refused record has not taken over the
// callback.
int Email::Create(const char* toList, const char* ccList, const char* bccList,
                  const char* text, const char* path, const char* name,
                  EmailDoneCallback doneCallback, void* callbackContext, const char* from,
                  const char* host, const char* user, const char* password) {
    {
        // Held for the whole block so that host, user, password and sender come from one state of
        // the settings; the arguments below need no lock.
        ScopedTreeLock hold(CfgTree::sm_settingsTree);
        if (Given(host)) {
            servers[0].hostName = host;
        } else {
            if (!SettingValue("preferences.smtp_server.primary.hostname", servers[0].hostName)) {
                JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: failed with missing hostname cfg node");
                return RC_INVALID_SETTING;
            }
            // The result is ignored because a backup is optional: without the node
            // servers[1].hostName stays empty and the dialogue passes over that server.
            SettingValue("preferences.smtp_server.backup.hostname", servers[1].hostName);
        }
        if (servers[0].hostName.empty()) {
            JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: failed with empty hostname");
            return RC_FAILURE;
        }
        if (Given(user)) {
            servers[0].userName = user;
        } else {
            if (!SettingValue("preferences.smtp_server.primary.username", servers[0].userName)) {
                JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: failed with missing username cfg node");
                return RC_FAILURE;
            }
            SettingValue("preferences.smtp_server.backup.username", servers[1].userName);
        }
        if (Given(password)) {
            servers[0].password = password;
        } else {
            if (!SettingValue("preferences.smtp_server.primary.password", servers[0].password)) {
                JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: failed with missing password cfg node");
                return RC_FAILURE;
            }
            SettingValue("preferences.smtp_server.backup.password", servers[1].password);
        }
        if (Given(from)) {
            sender = from;
        } else if (!SettingValue("preferences.smtp_server.from", sender)) {
            JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: failed with missing from cfg node");
            return RC_FAILURE;
        }
        SettingValue("preferences.smtp_server.ca_file", caFile);
        std::string allow;
        SettingValue("preferences.smtp_server.allow_plain_auth", allow);
        // Only the exact text "true" allows it; a missing node leaves allow empty and so gives
        // false.
        allowPlainAuth = allow == "true";
    }
    if (Given(toList)) to = CommaSeparated(toList);
    if (Given(ccList)) cc = CommaSeparated(ccList);
    if (Given(bccList)) bcc = CommaSeparated(bccList);
    if (to.empty() && cc.empty() && bcc.empty()) {
        JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: failed with no designated recipients");
        return RC_FAILURE;
    }
    if (!Given(text)) {
        JOURNAL(JL_NOR, JS_ERRO, JC_EMAIL, "Email: failed with no message content");
        return RC_FAILURE;
    }
    messageText = text;
    if (Given(path)) {
        attachmentPath = path;
        // Without a name the whole path stands in for it.
        attachmentName = Given(name) ? name : path;
    }
    // Runs after both sources of the host name, so a port may be part of the argument as well as
    // of a setting.
    for (EmailServer& server : servers)
        if (!server.hostName.empty()) SplitPort(server);
    done = doneCallback;
    context = callbackContext;
    return RC_SUCCESS;
}
