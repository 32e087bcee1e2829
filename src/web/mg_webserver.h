// The web server's connection engine as the task engine sees it: the
// request record of an accepted connection and its phase function.
//
// For now the phase reads one request head and answers "503 Service
// Unavailable" before it closes: the route tables and handlers come later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mg_task.h"

// Bytes of a request's receive buffer.
constexpr size_t kWebReceiveBufferSize = 2048;
// A connection that sends nothing for this long is closed.
constexpr int64_t kWebIdleSeconds = 30;

// The state of one web request; owned by its task.
struct WebRequest {
    MgxSocket socket;
    bool tls;
    char peerAddress[16];
    // Filled by the login code.
    char userHandle[256];
    char userType[8];       // "local" or "ldap"
    uint8_t authenticated;  // a request without it is refused with status 401
    bool administrator;
    char currentRole[256];
    char currentDatabase[256];
    // Connection state.
    int64_t idleDeadline;  // master clock; 0 until the first phase
    size_t received;
    size_t replySent;
    char receiveBuffer[kWebReceiveBufferSize];
};

// A zeroed request for the accepted socket; null (journalled) when memory is short.
WebRequest* CreateWebRequest(MgxSocket socket, bool tls);
// Phase of a web request task (kind 4; data the WebRequest; slot socket the
// connection). Returns 3 or 4 with the idle deadline in the due time, or 0
// after it closed the socket and freed the request. Never 5.
PhaseResult PhasedWebRequest(VMTTask* task);
// Hands CreateWebRequest and PhasedWebRequest to the task engine.
void WebServer_RegisterTaskHooks();
