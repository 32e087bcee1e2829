// The web server's hooks in the task engine.
#include "web/mg_webserver.h"

#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "services/mg_webapi_cleanup_hook.h"
#include "web/mg_webapi_registry.h"

namespace {

// The hook hands the request over as void*, so it is cast back here first. A null peer is stored
// as an empty text.
void SetPeer(void* request, const char* peer) {
    auto* web = static_cast<WebRequest*>(request);
    CopyIntoField(web->m_szClientIp, peer ? peer : "");
}

void* Create(MgxSocket socket, bool tls) { return CreateWebRequest(socket, tls); }

// An awaited head is tested for first: once it is no longer awaited the answer is WSY_KEEP,
// whatever the peer has sent. Only before that does WebRequestPeerSpoke choose between the other
// two answers.
int SlotYield(void* request) {
    auto* web = static_cast<WebRequest*>(request);
    if (!WebRequestAwaitingHead(web)) return WSY_KEEP;
    return WebRequestPeerSpoke(web) ? WSY_HEAD_PENDING : WSY_SILENT;
}

void Evict(void* request) { EvictWebRequest(static_cast<WebRequest*>(request)); }

}  // namespace

void WebServer_RegisterTaskHooks() {
    TaskWebHooks hooks;
    hooks.createWebRequest = &Create;
    hooks.setWebRequestPeer = &SetPeer;
    hooks.phasedWebRequest = &PhasedWebRequest;
    hooks.webRequestSlotYield = &SlotYield;
    hooks.evictWebRequest = &Evict;
    TaskEngine_RegisterWebHooks(hooks);
    // The scheduler's hourly "cleanup_webapi" event sweeps the registry.
    SetWebAPICleanup(&CleanupWebAPI);
}
