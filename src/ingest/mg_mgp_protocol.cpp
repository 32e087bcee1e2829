// The stream of an accepted MG link connection: taking it over at open,
// framing and acknowledging its data messages, decompressing gzip payloads,
// the timed flushes while the appliance is quiet, and the session's end.
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_master_thread.h"
#include "core/mg_result.h"
#include "core/mg_thread.h"
#include "core/mg_xplat.h"
#include "ingest/mg_logreader.h"
#include "ingest/mg_mgp.h"
#include "ingest/mg_page_view.h"
#include "ingest/mg_profile.h"
#include "logdb/mg_logdb_figures.h"
#include "logdb/mg_profile_context.h"

namespace {

void SendAck(LogReaderContext* c, uint16_t id) {
    const uint8_t ack[4] = {MGP_ACK, 0, uint8_t(id >> 8), uint8_t(id)};
    if (c->dataSocket != MGX_INVALID_SOCKET) MgxSocket_send(c->dataSocket, ack, sizeof ack, 0);
}

// The framing buffer: the raw buffer of a gzip connection, else the hold
// buffer. *end is the offset of the end of its bytes.
char* FramingBuffer(LogReaderContext* c, int32_t* end) {
    if (c->mgp->compressed) {
        *end = c->rawFill;
        return c->rawBuffer;
    }
    *end = int32_t(c->readPosition - c->holdBuffer) + c->fill;
    return c->holdBuffer;
}

void SetFramingEnd(LogReaderContext* c, char* base, int32_t end) {
    base[end] = '\0';
    if (c->mgp->compressed)
        c->rawFill = end;
    else
        c->fill = end - int32_t(c->readPosition - c->holdBuffer);
}

// The session ends at the connection's close: with an error when a part of
// a line is left, else at the end of the stream (a shutdown stays one).
void EndStream(LogReaderContext* c) {
    if (c->sessionEndReason != SER_SHUTDOWN)
        c->sessionEndReason = c->fill > 0 ? SER_ERROR : SER_END_OF_FILE;
    c->step = 0;
    c->readPhase = RP_CLOSE;
}

bool HoldHasLineEnd(const LogReaderContext* c) {
    return c->fill > 0 && memchr(c->readPosition, '\n', size_t(c->fill)) != nullptr;
}

// Decompresses what is waiting in the raw buffer into the hold buffer.
int Inflate(LogReaderContext* c) {
    MGPStream* m = c->mgp;
    LogRawBuffer raw;
    raw.buffer = c->rawBuffer;
    raw.size = c->rawSize;
    raw.readPosition = c->rawBuffer + m->rawRead;
    raw.fill = c->rawFill - m->rawRead;
    GzStreamOwner owner;
    owner.databaseLabel = c->databaseLabel.c_str();
    owner.sourceLabel = c->sourceLabel;
    owner.fileName = c->currentFile;
    owner.resynchronise = true;
    const int result = InflateGZStream(&m->gzip, owner, &raw, c,
                                       c->dataSocket != MGX_INVALID_SOCKET, &c->bytesRead);
    m->rawRead = int32_t(raw.readPosition - c->rawBuffer);
    c->rawFill = m->rawRead + raw.fill;
    if (result == GZR_ERROR) return MGPF_ERROR;
    return result == GZR_TEXT ? MGPF_TEXT : MGPF_MORE;
}

// While the appliance is quiet: a log-table flush now and then, less often
// as the database's datasets grow, none above the threshold.
void TimedFlush(LogReaderContext* c) {
    MGPStream* m = c->mgp;
    const int64_t now = GlobalContext::GetMasterClock();
    if (now < m->nextTimedFlush) return;
    const int64_t threshold = GlobalContext::GetStreamDataSetFlushThreshold();
    const int64_t items = CountDataSetItems(c->database);
    if (items > threshold) {
        m->nextTimedFlush = INT64_MAX;
        c->dataRead = 0;
        return;
    }
    const int64_t interval = GlobalContext::GetStreamDataSetFlushInterval();
    const int64_t divisor =
        items > threshold / 2 ? 2 : items > threshold / 4 ? 4 : items > threshold / 8 ? 8 : 16;
    m->nextTimedFlush = now + interval / divisor;
    if (c->dataRead) FlushLogSourceData(c, 4);
}

}  // namespace

// ---------------------------------------------------------------------------
// Open and close of the context
// ---------------------------------------------------------------------------

int OpenMGPLogSource(LogReaderContext* c, MGP_CONFIG* config) {
    const char* db = c->databaseLabel.c_str();
    const char* label = c->sourceLabel;
    auto* m = new (std::nothrow) MGPStream;
    if (!m) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Failed to allocate buffers for log source '%s:%s'", db,
                label);
        return RC_OUT_OF_MEMORY;
    }
    c->mgp = m;
    c->getBuffer = &MGPGetLogBuffer;
    c->closeFile = &MGPCloseLogFile;
    c->owner->task = config->task;
    snprintf(m->peerAddress, sizeof m->peerAddress, "%s", config->task->peerAddress);
    snprintf(c->currentFile, sizeof c->currentFile, "%s:%s", db, label);
    m->compressed = c->compressed = config->compressed;
    m->metadata.assign(config->buffer, config->metadataLength);

    // The metadata is the stream's first text; what the appliance sent
    // after it is framed at the first read.
    const int32_t metadata = int32_t(config->metadataLength);
    const int32_t rest = int32_t(config->received) - metadata;
    const bool fits = m->compressed ? metadata <= c->holdSize && rest <= c->rawSize
                                    : metadata + rest <= c->holdSize;
    if (!fits) {
        JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                "Hold buffer too small for the connection data of MGP log source '%s:%s'", db,
                label);
        return RC_INVALID_SETTING;
    }
    c->readPosition = c->holdBuffer;
    if (m->compressed) {
        memcpy(c->holdBuffer, config->buffer, size_t(metadata));
        c->fill = metadata;
        memcpy(c->rawBuffer, config->buffer + metadata, size_t(rest));
        c->rawFill = rest;
        m->unframedFrom = 0;
    } else {
        memcpy(c->holdBuffer, config->buffer, size_t(metadata + rest));
        c->fill = metadata + rest;
        m->unframedFrom = metadata;
    }
    c->holdBuffer[c->fill] = '\0';
    c->dataArrived = 1;
    return RC_SUCCESS;
}

void FreeMGPStream(MGPStream* stream) {
    if (!stream) return;
    EndGZStream(&stream->gzip);
    delete stream;
}

// ---------------------------------------------------------------------------
// Receiving and framing
// ---------------------------------------------------------------------------

void MGPReceiveTarget(LogReaderContext* c, char** buffer, int32_t** fill, int32_t* room) {
    MGPStream* m = c->mgp;
    if (m->compressed) {
        const int32_t consumed = m->rawRead;
        memmove(c->rawBuffer, c->rawBuffer + consumed, size_t(c->rawFill - consumed));
        c->rawFill -= consumed;
        m->rawRead = 0;
        *buffer = c->rawBuffer;
        *fill = &c->rawFill;
        *room = c->rawSize - c->rawFill;
    } else {
        // A byte that the last handed-out line borrowed goes back first.
        if (c->savedChar != 0) {
            *c->readPosition = char(c->savedChar);
            c->savedChar = 0;
        }
        const int32_t consumed = int32_t(c->readPosition - c->holdBuffer);
        if (consumed > 0 && c->fill > 0) memmove(c->holdBuffer, c->readPosition, size_t(c->fill));
        c->readPosition = c->holdBuffer;
        c->currentLine = c->currentLineEnd = nullptr;
        *buffer = c->holdBuffer;
        *fill = &c->fill;
        *room = c->holdSize - c->fill;
    }
    // Every byte already in the buffer was framed right after it arrived.
    m->unframedFrom = **fill;
}

int MGPProtocolHandler(LogReaderContext* c) {
    MGPStream* m = c->mgp;
    int32_t end;
    char* base = FramingBuffer(c, &end);
    int32_t p = m->unframedFrom < end ? m->unframedFrom : end;
    if (c->stop.load()) {
        // Stopping: nothing more is framed, and unframed bytes are never text.
        SetFramingEnd(c, base, p);
        m->unframedFrom = p;
        return MGPF_TEXT;
    }
    while (p < end) {
        if (m->payloadLeft > 0) {
            const uint64_t take = uint64_t(end - p) < m->payloadLeft ? uint64_t(end - p) : m->payloadLeft;
            p += int32_t(take);
            m->payloadLeft -= take;
            continue;
        }
        // Header bytes leave the buffer as they come, so the payload after
        // them stays in place as text.
        const int32_t take = int32_t(kMGPHeaderSize - m->headerHave) < end - p
                                 ? int32_t(kMGPHeaderSize - m->headerHave)
                                 : end - p;
        memcpy(m->header + m->headerHave, base + p, size_t(take));
        memmove(base + p, base + p + take, size_t(end - p - take));
        end -= take;
        m->headerHave += uint32_t(take);
        if (m->headerHave < kMGPHeaderSize) break;
        m->headerHave = 0;
        const uint8_t type = m->header[0];
        if (type != MGP_DATA) {
            if (type == MGP_CONNECT)
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Received improper connect request after already connected to MGP log "
                        "source '%s:%s'",
                        c->databaseLabel.c_str(), c->sourceLabel);
            else
                JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO,
                        "Received improper message type '%d' from MGP log source '%s:%s'",
                        int(type), c->databaseLabel.c_str(), c->sourceLabel);
            JOURNAL(JL_ALW, JS_ERRO, JC_LOGSO, "Closing bad connection to MGP log source '%s:%s'",
                    c->databaseLabel.c_str(), c->sourceLabel);
            if (c->dataSocket != MGX_INVALID_SOCKET)
                MgxSocket_send(c->dataSocket, kMGPRefuse, sizeof kMGPRefuse, 0);
            SetFramingEnd(c, base, p);
            m->unframedFrom = p;
            return MGPF_ERROR;
        }
        if (m->ackPending) SendAck(c, m->pendingAckId);
        m->pendingAckId = uint16_t(m->header[2] << 8 | m->header[3]);
        m->ackPending = true;
        m->payloadLeft = uint64_t(m->header[4]) << 24 | uint64_t(m->header[5]) << 16 |
                         uint64_t(m->header[6]) << 8 | uint64_t(m->header[7]);
    }
    SetFramingEnd(c, base, end);
    m->unframedFrom = end;
    // Everything of the current message is here: it is acknowledged now.
    if (m->ackPending && m->payloadLeft == 0) {
        SendAck(c, m->pendingAckId);
        m->ackPending = false;
    }
    return m->headerHave > 0 ? MGPF_MORE : MGPF_TEXT;
}

// ---------------------------------------------------------------------------
// The bound operations
// ---------------------------------------------------------------------------

void MGPGetLogBuffer(LogReaderContext* c) {
    MGPStream* m = c->mgp;
    if (c->readPhase == RP_LIST) {
        c->sessionStartTime = GlobalContext::GetMasterClock();
        c->fileOpenTick = MgxSystem_GetTickCount();
        m->sessionOpen = true;
        c->readPhase = RP_READ;
    }
    const bool open = c->dataSocket != MGX_INVALID_SOCKET;
    // A closed connection took its unread raw bytes with it.
    if (m->rawRead > c->rawFill) m->rawRead = c->rawFill;
    if (c->stop.load() && !c->dataArrived) {
        if (open) {
            c->step = 0;
            c->readPhase = RP_CLOSE;
        } else {
            EndStream(c);
        }
        return;
    }
    int result;
    if (c->dataArrived) {
        c->dataArrived = 0;
        result = MGPProtocolHandler(c);
        if (!m->compressed) c->bytesRead = c->bytesReceived;
    } else {
        result = m->compressed && c->rawFill > m->rawRead ? MGPF_TEXT : MGPF_MORE;
    }
    if (result != MGPF_ERROR && m->compressed && (c->rawFill > m->rawRead || !open)) {
        result = Inflate(c);
        // After the close there is no input left: the inflater only told
        // whether the stream ended cleanly, and the end is handled below.
        if (!open && result == MGPF_TEXT) result = MGPF_MORE;
    }
    if (result == MGPF_ERROR) {
        c->sessionEndReason = SER_ERROR;
        c->step = 0;
        c->readPhase = RP_CLOSE;
        return;
    }
    if (result == MGPF_TEXT) {
        c->dataRead = 1;
        c->readPhase = RP_NEXT_LINE;
        return;
    }
    const bool lineWaiting = HoldHasLineEnd(c);
    if (!c->stop.load() && open) {
        // The stream may run for days: one line dated ahead must not stop
        // its page-view sweeps until it closes.
        RewindPageViewSweeps(c);
        TimedFlush(c);
        if (!lineWaiting) c->waitSocket = c->dataSocket;
    } else if (!open) {
        c->stop.store(1);
        JOURNAL(JL_NOR, JS_INFO, JC_LOGSO, "MG closed connection from MGP log source '%s:%s'",
                c->databaseLabel.c_str(), c->sourceLabel);
    }
    if (lineWaiting) {
        c->dataRead = 1;
        c->readPhase = RP_NEXT_LINE;
    } else if (!open) {
        EndStream(c);
    } else if (c->stop.load()) {
        c->step = 0;
        c->readPhase = RP_CLOSE;
    }
}

int MGPCloseLogFile(LogReaderContext* c) {
    MGPStream* m = c->mgp;
    const uint32_t now = MgxSystem_GetTickCount();
    if (c->waitStartTick != 0) {
        c->fileWaitMs += now - c->waitStartTick;
        c->waitStartTick = 0;
    }
    if (m->sessionOpen) {
        c->fileProcessingMs = now - c->fileOpenTick;
        c->fileActiveMs =
            c->fileProcessingMs > c->fileWaitMs ? c->fileProcessingMs - c->fileWaitMs : 0;
    }
    c->runWaitMs += c->fileWaitMs;
    c->fileWaitMs = 0;
    c->fileSize = c->bytesReceived;
    // The source ends with its connection.
    c->stop.store(1);
    if (c->badLines > 0)
        JOURNAL(JL_NOR, JS_WARN, JC_LOGSO,
                "Found %u parse errors in %u log lines for MGP log source '%s:%s'", c->badLines,
                c->linesRead, c->databaseLabel.c_str(), c->sourceLabel);
    if (c->sessionEndReason == 0) {
        if (c->unloadCause.load() == UC_REQUESTED)
            c->sessionEndReason = SER_SHUTDOWN;
        else if (c->unloadCause.load() == UC_FATAL)
            c->sessionEndReason = SER_ERROR;
    }
    c->closeStatus = c->sessionEndReason == SER_ERROR ? CS_FAILED : CS_CLOSED;
    if (c->dataSocket != MGX_INVALID_SOCKET) {
        MasterThread::CloseSocket(c->dataSocket);
        if (c->owner->socket == c->dataSocket) c->owner->socket = MGX_INVALID_SOCKET;
        c->dataSocket = MGX_INVALID_SOCKET;
    }
    {
        ScopedMutexLock stats(c->database->logReadersDat);
        // A connection that sent no data message leaves no session.
        if (m->sessionOpen && c->fileSize > 0 && !m->metadata.empty())
            CloseSession(c, uint32_t(c->sessionEndReason), uint32_t(c->closeStatus));
        c->bytesAllFiles += c->bytesRead;
    }
    m->sessionOpen = false;
    c->fileOpenTick = 0;
    c->currentFile[0] = '\0';
    c->fill = 0;
    c->readPosition = c->holdBuffer;
    c->rawFill = 0;
    m->rawRead = 0;
    m->unframedFrom = 0;
    m->nextTimedFlush = 0;
    EndGZStream(&m->gzip);
    c->compressed = 0;
    c->firstEntryTime = c->lastEntryTime = 0;
    c->bytesRead = 0;
    c->bytesReceived = 0;
    c->fileSize = 0;
    c->dataRead = 1;
    c->step = 0;
    return 0;
}
