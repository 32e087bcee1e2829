// Web request tasks (stand-in connection engine).
#include "web/mg_webserver.h"

#include <cstdlib>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_master_thread.h"

namespace {

const char kReply[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 20\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Service Unavailable\n";

PhaseResult Finish(VMTTask* task, WebRequest* request) {
    MasterThread::CloseSocket(task->socket);
    task->socket = MGX_INVALID_SOCKET;
    free(request);
    task->data = nullptr;
    return PR_DONE;
}

void SetPeer(void* request, const char* peer) {
    MgxString_Copy(static_cast<WebRequest*>(request)->peerAddress, kPeerAddressSize, peer);
}

void* Create(MgxSocket socket, bool tls) { return CreateWebRequest(socket, tls); }

}  // namespace

WebRequest* CreateWebRequest(MgxSocket socket, bool tls) {
    auto* request = static_cast<WebRequest*>(calloc(1, sizeof(WebRequest)));
    if (request == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_WEBSE, "'calloc:%d' failed to allocate WebRequest",
                int(sizeof(WebRequest)));
        return nullptr;
    }
    request->socket = socket;
    request->tls = tls;
    return request;
}

PhaseResult PhasedWebRequest(VMTTask* task) {
    auto* request = static_cast<WebRequest*>(task->data);
    const int64_t clock = GlobalContext::GetMasterClock();
    if (TaskEngine_IsShuttingDown()) return Finish(task, request);
    if (request->idleDeadline == 0) request->idleDeadline = clock + kWebIdleSeconds;

    bool headComplete = strstr(request->receiveBuffer, "\r\n\r\n") != nullptr ||
                        request->received + 1 >= kWebReceiveBufferSize;
    while (!headComplete) {
        ssize_t n = MgxSocket_recv(task->socket, request->receiveBuffer + request->received,
                                   kWebReceiveBufferSize - 1 - request->received, 0);
        if (n == 0) return Finish(task, request);
        if (n < 0) {
            if (!MgxSocket_IsWouldBlock(MgxSocket_LastError())) return Finish(task, request);
            if (clock >= request->idleDeadline) return Finish(task, request);
            task->dueTime.store(request->idleDeadline);
            return PR_WAIT_READABLE;
        }
        request->received += size_t(n);
        request->receiveBuffer[request->received] = '\0';
        request->idleDeadline = clock + kWebIdleSeconds;
        headComplete = strstr(request->receiveBuffer, "\r\n\r\n") != nullptr ||
                       request->received + 1 >= kWebReceiveBufferSize;
    }
    const size_t length = sizeof kReply - 1;
    while (request->replySent < length) {
        ssize_t n = MgxSocket_send(task->socket, kReply + request->replySent,
                                   length - request->replySent, 0);
        if (n < 0) {
            if (!MgxSocket_IsWouldBlock(MgxSocket_LastError()) || clock >= request->idleDeadline)
                return Finish(task, request);
            task->dueTime.store(request->idleDeadline);
            return PR_WAIT_WRITABLE;
        }
        request->replySent += size_t(n);
    }
    return Finish(task, request);
}

void WebServer_RegisterTaskHooks() {
    TaskWebHooks hooks;
    hooks.createWebRequest = &Create;
    hooks.setWebRequestPeer = &SetPeer;
    hooks.phasedWebRequest = &PhasedWebRequest;
    TaskEngine_RegisterWebHooks(hooks);
}
