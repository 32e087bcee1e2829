// The set-up of an MG link connection: the connect message, its metadata,
// the decision (CheckMGPConfig, mg_mgp_config.cpp), the load of the source
// on the connection's own slot, and the accept or refuse answer.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_result.h"
#include "core/mg_xplat.h"
#include "ingest/mg_db_manager_internal.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_mgp.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"

using namespace dbmgr;

namespace {

// The metadata lines whose values the set-up needs ("#" and these words).
constexpr const char kVersionLine[] = "Version: ";
constexpr const char kStartDateLine[] = "Start-Date: ";
constexpr const char kDateLine[] = "Date: ";
constexpr const char kFieldsLine[] = "Fields: ";
constexpr const char kRemarkLine[] = "Remark: ";


bool StartsWith(const char* text, const char* word) {
    return strncmp(text, word, strlen(word)) == 0;
}

// Printable ASCII of 1 to kMGPIdentityMaxLength characters: the value will
// be a settings value and part of a label.
bool IsIdentityValue(const char* text) {
    const size_t length = strlen(text);
    if (length == 0 || length > kMGPIdentityMaxLength) return false;
    for (size_t i = 0; i < length; ++i)
        if (uint8_t(text[i]) < 0x20 || uint8_t(text[i]) > 0x7E) return false;
    return true;
}

// Cuts the value that starts at `p` at the line end (CR or LF), which
// becomes NUL. Returns the position after that line end, or null when the
// value has none.
char* CutAtLineEnd(char* p) {
    char* end = p + strcspn(p, "\r\n");
    if (*end == '\0') return nullptr;
    const bool crlf = end[0] == '\r' && end[1] == '\n';
    *end = '\0';
    return end + (crlf ? 2 : 1);
}

// The remark: serial up to a blank, then three values in double quotes,
// each separated by one character. False when malformed.
bool ParseRemark(MGP_CONFIG* c, char* p) {
    char* blank = strchr(p, ' ');
    if (!blank) return false;
    *blank = '\0';
    c->serial = p;
    p = blank + 1;
    const char** values[] = {&c->applianceName, &c->applianceAddress, &c->facility};
    for (int i = 0; i < 3; ++i) {
        if (*p != '"') return false;
        char* close = strchr(p + 1, '"');
        if (!close) return false;
        *close = '\0';
        *values[i] = p + 1;
        p = close + 1;
        if (i < 2) {
            if (*p == '\0') return false;
            ++p;  // the separator
        }
    }
    return true;
}

void SendAnswer(MgxSocket socket, const uint8_t (&answer)[4]) {
    if (socket != MGX_INVALID_SOCKET) MgxSocket_send(socket, answer, sizeof answer, 0);
}

// Refuses the connection: refuse message, the record freed, socket closed.
PhaseResult Refuse(VMTTask* task, MGP_CONFIG* config) {
    SendAnswer(task->socket, kMGPRefuse);
    ReleaseMGPConfig(config);
    task->data = nullptr;
    JOURNAL(JL_DEB, JS_INFO, JC_DBMGR, "Closed connection request from MGP log source '%s'",
            task->peerAddress);
    if (task->socket != MGX_INVALID_SOCKET) MasterThread::CloseSocket(task->socket);
    task->socket = MGX_INVALID_SOCKET;
    return PR_DONE;
}

// Step 1: one receive. -1 when the connect message may go on (data came, or
// the buffer is full), otherwise the PhaseResult of a wait, or PR_DONE
// after a refusal.
int Receive(VMTTask* task, MGP_CONFIG* c) {
    const uint32_t room = c->receiveBufferSize - c->received;
    if (room == 0) return -1;
    const ssize_t n = MgxSocket_recv(task->socket, c->buffer + c->received, room, 0);
    if (n > 0) {
        c->received += uint32_t(n);
        c->waitCount = 0;
        return c->received < kMGPHeaderSize ? PR_RUN_AGAIN : -1;
    }
    const int error = n < 0 ? MgxSocket_LastError() : 0;
    const bool wouldBlock = n < 0 && (MgxSocket_IsWouldBlock(error) ||
                                      error == MGX_WSAEINPROGRESS || error == MGX_WSAENOTCONN);
    if (!wouldBlock) return Refuse(task, c);
    const int64_t now = GlobalContext::GetMasterClock();
    if (now < task->dueTime.load() || c->waitCount == 0) {
        if (c->waitCount < kMGPReadAttempts) {
            if (++c->waitCount == 1) {
                task->dueTime.store(now + kMGPReadWaitSeconds);
                return PR_YIELD;
            }
            return PR_RUN_AGAIN;
        }
        return PR_WAIT_READABLE;
    }
    return Refuse(task, c);  // timed out
}

// Step 2: the connect header. False (journalled) when it refuses.
bool CheckHeader(VMTTask* task, MGP_CONFIG* c) {
    const MGPConnectHeader h = ReadMGPConnectHeader(reinterpret_cast<const uint8_t*>(c->buffer));
    const char* peer = task->peerAddress;
    if (h.type != MGP_CONNECT) {
        if (h.type == MGP_DATA)
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Received data message before connection from MGP log source '%s'", peer);
        else
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                    "Received unsupported message type '%d' from MGP log source '%s'", int(h.type),
                    peer);
        return false;
    }
    if (h.version != kMGPVersion) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Received unsupported message version '%d' from MGP log source '%s'",
                int(h.version), peer);
        return false;
    }
    if (h.flags != kMGPFlagPlain && h.flags != kMGPFlagGzip) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Received unsupported connection flag '0x%X' from MGP log source '%s'",
                unsigned(h.flags), peer);
        return false;
    }
    if (h.metadataLength < 1 || h.metadataLength + kMGPHeaderSize >= kMGPConfigBufferSize) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Received unsupported connection metadata length '%d' from MGP log source '%s'",
                int(h.metadataLength), peer);
        return false;
    }
    c->headerWord = h.headerWord;
    c->flags = h.flags;
    c->metadataLength = h.metadataLength;
    c->expected = uint32_t(h.metadataLength) + uint32_t(kMGPHeaderSize);
    return true;
}

// Steps 7 to 9 under the manager lock: the source that takes the
// connection, loaded on this slot; null when refused.
LogReader* DecideAndLoad(MGP_CONFIG* c) {
    DatabaseManagerLock lock;
    LogReader* reader = nullptr;
    const int result = DatabaseManager::CheckMGPConfig(c, &reader);
    if (result == RC_DISABLED) {
        JOURNAL(JL_NOR, JS_INFO, JC_DBMGR,
                "Denied connection request while unloading MGP log source '%s'", c->sourceName);
        return nullptr;
    }
    if (result != RC_SUCCESS) {
        // A peer that failed the address check was journalled as such.
        if (result != RC_AUTH_FAILED)
            JOURNAL(JL_DEB, JS_INFO, JC_DBMGR,
                    "Denied connection request from unassigned MGP log source '%s'",
                    c->sourceName);
        return nullptr;
    }
    const bool created = reader == nullptr;
    if (created &&
        DatabaseManager::AddLogSource(&c->newSourceNode, kAddFromMGLink, &reader) != RC_SUCCESS)
        return nullptr;  // the node stays in the record, which frees it
    if (LogReader::Load(reader, false, c) == RC_SUCCESS) return reader;
    if (created) {
        LogReader::Fini(reader);
        RemoveLogSource_nolock(reader);
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The record and the connect message
// ---------------------------------------------------------------------------

MGP_CONFIG* CreateMGPConfig() {
    auto* record = static_cast<MGP_CONFIG*>(calloc(1, sizeof(MGP_CONFIG)));
    if (record == nullptr) return nullptr;
    record->receiveBufferSize = kMGPConfigBufferSize;
    return record;
}

void ReleaseMGPConfig(MGP_CONFIG* config) {
    if (!config) return;
    free(config->metadata);
    delete config->newSourceNode;
    free(config);
}

MGPConnectHeader ReadMGPConnectHeader(const uint8_t* b) {
    MGPConnectHeader h;
    h.type = b[0];
    h.version = b[1];
    h.headerWord = uint16_t(b[2] << 8 | b[3]);
    h.flags = uint16_t(b[4] << 8 | b[5]);
    h.metadataLength = uint16_t(b[6] << 8 | b[7]);
    return h;
}

int ParseMGPMetadata(MGP_CONFIG* c) {
    char* p = c->metadata;
    bool malformed = false;
    while (p && *p == '#' && !malformed) {
        char* text = p + 1;
        const char** value = nullptr;
        bool remark = false;
        if (StartsWith(text, kVersionLine))
            value = &c->version, text += sizeof(kVersionLine) - 1;
        else if (StartsWith(text, kStartDateLine))
            value = &c->startDate, text += sizeof(kStartDateLine) - 1;
        else if (StartsWith(text, kDateLine))
            value = &c->date, text += sizeof(kDateLine) - 1;
        else if (StartsWith(text, kFieldsLine))
            value = &c->fields, text += sizeof(kFieldsLine) - 1;
        else if (StartsWith(text, kRemarkLine))
            remark = true, text += sizeof(kRemarkLine) - 1;
        char* next = CutAtLineEnd(text);
        if (!next) return MGPM_INVALID;
        if (value) *value = text;
        if (remark && !ParseRemark(c, text)) malformed = true;
        p = next;
    }
    if (!c->version || !c->startDate || !c->date || !c->fields || !c->serial ||
        !c->applianceName || !c->applianceAddress || !c->facility)
        return MGPM_INCOMPLETE;
    for (const char* v : {c->serial, c->applianceName, c->applianceAddress, c->facility})
        if (!IsIdentityValue(v)) return MGPM_INVALID;
    return MGPM_OK;
}

// ---------------------------------------------------------------------------
// The phase
// ---------------------------------------------------------------------------

PhaseResult DatabaseManager::PhasedMGPInit(VMTTask* task) {
    auto* c = static_cast<MGP_CONFIG*>(task->data);
    if (!c) {
        if (task->socket != MGX_INVALID_SOCKET) MasterThread::CloseSocket(task->socket);
        task->socket = MGX_INVALID_SOCKET;
        return PR_DONE;
    }
    if (TaskEngine_IsShuttingDown()) return Refuse(task, c);
    const int received = Receive(task, c);
    if (received != -1) return PhaseResult(received);
    if (c->expected == 0 && !CheckHeader(task, c)) return Refuse(task, c);
    if (c->received < c->expected) return PR_YIELD;

    // The metadata and what followed it move to the front.
    memmove(c->buffer, c->buffer + kMGPHeaderSize, c->received - kMGPHeaderSize);
    c->received -= uint32_t(kMGPHeaderSize);
    if (memchr(c->buffer, '\0', c->metadataLength) != nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Received invalid connection data from MGP log source '%s'", task->peerAddress);
        return Refuse(task, c);
    }
    c->metadata = strndup(c->buffer, c->metadataLength);
    if (!c->metadata) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to strdup connection data from MGP log source '%s'",
                task->peerAddress);
        return Refuse(task, c);
    }
    const int parsed = ParseMGPMetadata(c);
    if (parsed == MGPM_INVALID)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Received invalid connection data from MGP log source '%s'", task->peerAddress);
    else if (parsed == MGPM_INCOMPLETE)
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Received incomplete connection data from MGP log source '%s'", task->peerAddress);
    if (parsed != MGPM_OK) return Refuse(task, c);
    snprintf(c->sourceName, sizeof c->sourceName, "%s:%s", c->applianceAddress, c->facility);
    c->compressed = c->flags == kMGPFlagGzip;
    c->task = task;

    LogReader* reader = DecideAndLoad(c);
    if (!reader) return Refuse(task, c);
    // The slot is the source's task now (its data the source, its socket
    // the context's); no other worker runs it before this phase returns.
    const uint16_t id = reader->context->mgp->acceptedId;
    const uint8_t accept[4] = {kMGPAccept[0], kMGPAccept[1], uint8_t(id >> 8), uint8_t(id)};
    SendAnswer(reader->context->dataSocket, accept);
    ReleaseMGPConfig(c);
    return PR_YIELD;
}
