// Building, saving and uploading the heartbeat.
#include "services/mg_heartbeat.h"

#include <curl/curl.h>

#include <cstdio>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_xplat.h"
#include "ingest/mg_outbound_transfer.h"
#include "services/mg_explicit_proxy.h"
#include "services/mg_heartbeat_node.h"
#include "settings/mg_cfg_node.h"

namespace {

// The receiver's answer is not looked at (and must not reach stdout, where
// libcurl writes an answer by default).
size_t DiscardAnswer(char*, size_t size, size_t count, void*) { return size * count; }

// Frees the request's header list.
struct HeaderList {
    // libcurl does not copy the list given to CURLOPT_HTTPHEADER, so it has to live until the
    // transfer has ended; the holder then frees it on leaving SendHeartbeat.
    curl_slist* list = nullptr;
    ~HeaderList() {
        if (list) g_oCurlFunctionTable.curl_slist_free_all(list);
    }
};

struct ClosedFile {
    FILE* file = nullptr;
    ~ClosedFile() {
        if (file) fclose(file);
    }
};

// Copies the URL out under the tree lock, so that the caller can use it after the lock is gone.
// Without a settings tree or the node the result is empty, which SendHeartbeat takes as "do not
// send".
std::string ReceiverUrl() {
    std::string url;
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        ScopedTreeLock lock(root);
        if (CfgNode* node = root->FindPath(kHeartbeatLocationPath, false)) node->GetNodeValue(url);
    }
    return url;
}

}  // namespace

// A result of 0, as at the end of the file, tells libcurl that the body is finished.
size_t HeartbeatReadCallback(char* buffer, size_t size, size_t count, void* file) {
    return fread(buffer, size, count, static_cast<FILE*>(file));
}

void BuildHeartbeat(bool send) {
    const HeartbeatFigures figures = CollectHeartbeatFigures();
    CfgNode* root = CfgTree::sm_settingsTree;
    CfgNode* heartbeat = MakeHeartbeatNode(figures, GlobalContext::GetMasterClock());
    if (root == nullptr || heartbeat == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed to build the heartbeat");
        CfgNode::DeleteNode(&heartbeat);
        return;
    }
    {
        ScopedTreeLock lock(root);
        if (CfgNode* old = root->FindChild("heartbeat")) CfgNode::DeleteNode(&old);
        // Once attached, the node belongs to the settings tree; after a failed attach it is still
        // ours to delete, and nothing is saved or sent.
        if (root->AttachNode(heartbeat) == nullptr) {
            CfgNode::DeleteNode(&heartbeat);
            return;
        }
        // A failed save is only journalled: the sending below still runs, with whatever
        // heartbeat.cfg is then on disk.
        if (!heartbeat->CommitNode())
            JOURNAL(JL_ALW, JS_ERRO, JC_UPGRA, "Failed to save the heartbeat");
        // A new identifier must survive a restart.
        if (CfgNode* identifier = root->FindPath(kHeartbeatIdentifierPath, false))
            identifier->CommitNode();
    }
    // Sent after the block above has released the tree lock, so the lock is not held during the
    // network transfer.
    if (send) SendHeartbeat();
}

int SendHeartbeat() {
    const std::string url = ReceiverUrl();
    if (url.empty()) return 0;
    const std::string path = CfgNode::sm_settingsDirectory + kHeartbeatFileName;
    ClosedFile in;
    in.file = MgxFile_Fopen(path.c_str(), "rb");
    if (in.file == nullptr) return 0;
    // The size is found by seeking to the end; without the seek back to the start the read
    // callback would find no bytes left.
    if (fseeko(in.file, 0, SEEK_END) != 0) return 0;
    const off_t size = ftello(in.file);
    if (size < 0 || fseeko(in.file, 0, SEEK_SET) != 0) return 0;

    OutboundTransfer transfer(JC_UPGRA);
    CURL* h = transfer.Handle();
    if (h == nullptr) return 0;
    transfer.SetCommonOptions();
    transfer.LimitTotalTime();
    ExplicitProxySettings proxy;
    ReadExplicitProxySettings(&proxy);
    if (transfer.SetProxy(proxy) == OUTBOUND_PROXY_UNDECODABLE) {
        JOURNAL(JL_NOR, JS_WARN, JC_UPGRA, "Failed to decrypt Proxy password: heartbeat not sent");
        return 0;
    }
    const CurlFunctionTable& curl = g_oCurlFunctionTable;
    curl.curl_easy_setopt(h, CURLOPT_READFUNCTION, &HeartbeatReadCallback);
    curl.curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl.curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardAnswer);
    // Without "Expect: 100-continue" the body goes at once, rather than
    // after a second's wait on receivers that never answer it.
    HeaderList headers;
    headers.list = curl.curl_slist_append(nullptr, "Expect:");
    curl.curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    curl.curl_easy_setopt(h, CURLOPT_READDATA, in.file);
    // The option reads a curl_off_t from variable arguments, where no conversion takes place,
    // hence the explicit cast.
    curl.curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    // Blocks until the transfer ends; the file and the header list must stay alive until then.
    const CURLcode code = curl.curl_easy_perform(h);
    JOURNAL(JL_DEB, JS_INFO, JC_UPGRA, "Heartbeat upload ended with CURL code %d", int(code));
    return 0;
}
