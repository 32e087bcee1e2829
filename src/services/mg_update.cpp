// The update check.
#include "services/mg_update.h"

#include <curl/curl.h>

#include <vector>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "ingest/mg_outbound_transfer.h"
#include "services/mg_explicit_proxy.h"
#include "services/mg_update_reply.h"
#include "settings/mg_cfg_node.h"

namespace {

// Token 2 and token 4 of the reply, counted from 1.
constexpr size_t kVersionToken = 1;
constexpr size_t kLocationToken = 3;

// Sets the node at `path` when it exists, with a touch so it is saved.
void SetExisting(CfgNode* root, const char* path, const char* value) {
    if (CfgNode* node = root->FindPath(path, false)) node->SetNodeValue(value, true);
}

// The update location, or false when none is configured.
bool ReadUpdateLocation(std::string* location) {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) return false;
    ScopedTreeLock lock(root);
    CfgNode* node = root->FindPath(kUpdateLocationPath, false);
    if (node == nullptr) return false;
    node->GetNodeValue(*location);
    return !location->empty();
}

}  // namespace

size_t UpdateVersionCheck::AppendReply(char* data, size_t size, size_t count, void* reply) {
    auto* target = static_cast<UpdateReply*>(reply);
    if (target == nullptr) return 0;
    const size_t bytes = size * count;
    if (bytes > kUpdateReplyLimit - target->text.size()) return 0;
    target->text.append(data, bytes);
    return bytes;
}

int UpdateVersionCheck::RecordReply(const std::string& reply) {
    if (!LooksLikeUpdateReply(reply)) return 0;
    const std::vector<std::string> tokens = TokenizeUpdateReply(reply);
    int result = 0;
    std::string version;
    std::string location;
    if (tokens.size() > kLocationToken) {
        version = tokens[kVersionToken];
        location = tokens[kLocationToken];
    } else {
        char error[96];
        snprintf(error, sizeof error, "token %zu of %zu", kLocationToken + 1, tokens.size());
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed to access value: %s ", error);
        result = 1;
        if (tokens.size() > kVersionToken) version = tokens[kVersionToken];
    }
    // Both texts reach the browser: a version that is no version text is
    // never newer, and a location that is no web URL is not recorded.
    const bool newer = IsVersionText(version) && CompareVersions(version, GetVersionString()) > 0;
    if (newer && !IsWebUrl(location)) {
        // Only the link is held back: the version still tells the
        // administrator that a newer one exists.
        JOURNAL(JL_ALW, JS_WARN, JC_UPGRA,
                "Ignoring the update location offered with version '%s': not an http(s) URL",
                version.c_str());
        location.clear();
    }
    CfgNode* root = CfgTree::sm_settingsTree;
    if (root == nullptr) return result;
    ScopedTreeLock lock(root);
    SetExisting(root, kNewVersionPath, newer ? version.c_str() : "");
    SetExisting(root, kNewLocationPath, newer ? location.c_str() : "");
    if (CfgNode* node = root->FindPath(kUpdateLastCheckPath, false))
        node->SetNodeValue(GlobalContext::GetMasterClock());
    return result;
}

int UpdateVersionCheck::retrieveServerInfo() {
    std::string location;
    if (!ReadUpdateLocation(&location)) {
        JOURNAL(JL_NOR, JS_INFO, JC_UPGRA, "No update location configured");
        return 1;
    }
    OutboundTransfer transfer(JC_UPGRA);
    CURL* h = transfer.Handle();
    if (h == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed to initialize CURL");
        return 1;
    }
    transfer.SetCommonOptions();
    transfer.LimitTotalTime();
    ExplicitProxySettings proxy;
    ReadExplicitProxySettings(&proxy);
    if (transfer.SetProxy(proxy) == OUTBOUND_PROXY_UNDECODABLE)
        JOURNAL(JL_ALW, JS_WARN, JC_UPGRA,
                "Failed to decrypt Proxy password: checking without proxy credentials");

    const CurlFunctionTable& curl = g_oCurlFunctionTable;
    UpdateReply reply;
    curl.curl_easy_setopt(h, CURLOPT_URL, location.c_str());
    curl.curl_easy_setopt(h, CURLOPT_HEADER, 0L);
    curl.curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl.curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &UpdateVersionCheck::AppendReply);
    curl.curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = curl.curl_easy_perform(h);
    if (code != CURLE_OK) {
        // The code alone (no error buffer): the location may carry
        // credentials, and libcurl's message may quote it.
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed to read update data from URL. Got CURL error '%d'",
                int(code));
        return 1;
    }
    return RecordReply(reply.text);
}
