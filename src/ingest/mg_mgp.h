// The MG link: appliances that push their access logs over a TCP
// connection to the server's MG link port.
//
// Wire format (all integers big-endian):
//   connect (appliance -> server): u8 type 0, u8 version 1, u16 header word
//     (kept, not interpreted), u16 flags (0 plain, 0x8000 gzip data), u16
//     metadata length L (1 <= L, L + 8 < 8192), then L bytes of W3C comment
//     lines ("#Version: ", "#Start-Date: ", "#Date: ", "#Fields: ",
//     "#Remark: " serial "name" "address" "facility").
//   accept  (server -> appliance): 02 00 00 00.
//   refuse  (server -> appliance): 03 00 00 01; the server closes.
//   data    (appliance -> server): u8 type 1, u8 (not interpreted), u16
//     message id, u32 payload length N, then N bytes of log text (or of the
//     gzip stream).
//   ack     (server -> appliance): 02 00 and the u16 id of a data message
//     whose payload has arrived whole.
//
// A connection goes through two stages on one task slot:
//   * set-up (mg_mgp_connect.cpp, mg_mgp_config.cpp): DatabaseManager::
//     PhasedMGPInit reads the connect message into the MGP_CONFIG that the
//     master thread made, CheckMGPConfig finds the appliance's source by
//     serial and facility or makes one from the first matching template
//     (else records the connection under log_sources.unassigned), the
//     source is loaded on the same slot and the appliance gets the accept;
//   * stream (mg_mgp_protocol.cpp): the slot runs the source's task; its
//     bound operations MGPGetLogBuffer / MGPCloseLogFile frame the data
//     messages, acknowledge them and hand the payload to the line reader
//     (gzip payloads through InflateGZStream) until the appliance closes.
//
// Identity: an appliance names itself in the metadata. With
// preferences.protocols.mgp.check_peer_address on (the default) the TCP
// peer address must also match the source's `ipaddr` (a source made from a
// template, or adopted, carries the appliance address; `*` and `?` may be
// used) or the template's `ipaddr` pattern; otherwise the connection is
// refused and the live source is left alone. Appliances behind address
// translation reach the server from another address than the one they
// declare: turn the check off for them, or give their `ipaddr` the
// translated address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/mg_task.h"
#include "ingest/mg_log_stream.h"

class CfgNode;
struct LogReaderContext;

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

// Message types (first byte of every message).
enum MGPMessageType : uint8_t {
    MGP_CONNECT = 0,
    MGP_DATA = 1,
    MGP_ACK = 2,
    MGP_REFUSE = 3,
};
constexpr uint8_t kMGPVersion = 1;
// Connect flags.
constexpr uint16_t kMGPFlagPlain = 0x0000;
constexpr uint16_t kMGPFlagGzip = 0x8000;
// Every message from an appliance starts with this many header bytes.
constexpr size_t kMGPHeaderSize = 8;
// The answers.
constexpr uint8_t kMGPAccept[4] = {MGP_ACK, 0, 0, 0};
constexpr uint8_t kMGPRefuse[4] = {MGP_REFUSE, 0, 0, 1};
// The connect message's buffer: header and metadata stay below it.
constexpr uint32_t kMGPConfigBufferSize = 8192;
// The set-up's receive waits: the first would-block sets a deadline this far
// ahead, the next few run again at once, then the task waits on the socket
// until the deadline.
constexpr int64_t kMGPReadWaitSeconds = 30;
constexpr int32_t kMGPReadAttempts = 5;
// An unassigned record lives this long after its appliance's last attempt.
constexpr int64_t kMGPUnassignedTtlSeconds = 86400;
// The source name (appliance address ":" facility) is a label: at most
// this many characters.
constexpr size_t kMGPSourceNameMaxLength = 63;
// Each identity value of the remark (serial, appliance name, address,
// facility) becomes a settings value: printable ASCII, at most this long.
constexpr size_t kMGPIdentityMaxLength = 63;

// Settings of the MG link beside its address and port.
constexpr const char kSettingMGPCheckPeerAddress[] = "preferences.protocols.mgp.check_peer_address";
constexpr const char kSettingMGPMaxUnassigned[] = "preferences.protocols.mgp.max_unassigned";
constexpr bool kDefaultMGPCheckPeerAddress = true;
constexpr int kDefaultMGPMaxUnassigned = 1000;

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

// The record of an accepted connection: made zeroed by the master thread
// (CreateMGPConfig), owned by the connection's task during set-up, freed
// by PhasedMGPInit (ReleaseMGPConfig) on accept and on refuse.
struct MGP_CONFIG {
    VMTTask* task;                 // the connection's slot
    CfgNode* newSourceNode;        // a source node made from a template (detached)
    uint16_t headerWord;           // connect header offset 2, kept
    uint16_t flags;                // kMGPFlagPlain or kMGPFlagGzip
    char* metadata;                // owned copy of the metadata text; values point into it
    const char* version;
    const char* startDate;
    const char* date;
    const char* fields;
    const char* serial;
    const char* applianceName;
    const char* applianceAddress;
    const char* facility;
    uint8_t compressed;
    char sourceName[kMGPSourceNameMaxLength + 1];  // "%s:%s" address, facility
    int32_t waitCount;             // consecutive receives without data
    uint32_t receiveBufferSize;    // kMGPConfigBufferSize
    uint32_t received;             // the fill of `buffer`
    uint32_t expected;             // metadata length + 8 once the header is read; 0 before
    uint32_t metadataLength;
    char buffer[kMGPConfigBufferSize];
};

// A new zeroed record with its buffer size set, or null.
MGP_CONFIG* CreateMGPConfig();
// Frees the metadata copy, a new source node still held and the record.
void ReleaseMGPConfig(MGP_CONFIG* config);

// What a connect message's header says (kMGPHeaderSize bytes at `bytes`).
struct MGPConnectHeader {
    uint8_t type;
    uint8_t version;
    uint16_t headerWord;
    uint16_t flags;
    uint16_t metadataLength;
};
MGPConnectHeader ReadMGPConnectHeader(const uint8_t* bytes);

// Results of ParseMGPMetadata.
enum MGPMetadataResult : int {
    MGPM_OK = 0,
    MGPM_INVALID = 1,     // a value without a line end, or an identity value
                          // that is empty, too long or not printable
    MGPM_INCOMPLETE = 2,  // one of the eight values is missing
};
// Parses the metadata copy in `config` (config->metadata, NUL-terminated,
// cut in place) into its eight values. A malformed remark ends the parse.
int ParseMGPMetadata(MGP_CONFIG* config);

// ---------------------------------------------------------------------------
// Stream
// ---------------------------------------------------------------------------

// The MG link state of a loaded source's context (LogReaderContext::mgp),
// made by OpenMGPLogSource, freed with the context (FreeMGPStream).
//
// Framing works on the bytes as they arrive: a data header is cut out of
// the receive buffer as soon as its 8 bytes are there (a header split
// across receives is collected in `header`), and `payloadLeft` counts the
// bytes of the current payload still to come, so a payload of any length
// is text in place and nothing after the received bytes is ever read. The
// receive buffer is the hold buffer for plain connections and the raw
// buffer (decompressed by InflateGZStream) for gzip ones.
struct MGPStream {
    char peerAddress[kPeerAddressSize] = "";
    std::string metadata;          // the connect metadata (its W3C header lines)
    uint8_t compressed = 0;
    uint16_t acceptedId = 0;       // the id of the accept message
    // Framing.
    uint64_t payloadLeft = 0;      // bytes of the current payload still to come
    uint8_t header[kMGPHeaderSize] = {};
    uint32_t headerHave = 0;       // bytes of a data header collected so far
    int32_t unframedFrom = 0;      // offset in the receive buffer of bytes not yet framed
    uint16_t pendingAckId = 0;
    bool ackPending = false;       // a complete message waits for its ack
    // gzip: the unread compressed bytes are raw[rawRead, rawFill).
    int32_t rawRead = 0;
    GzStreamState gzip;
    bool sessionOpen = false;      // between the first pass of a run and the close
    int64_t nextTimedFlush = 0;    // master clock; INT64_MAX: never
};

// Framing results.
enum MGPFrameResult : int {
    MGPF_TEXT = 0,     // text available, or nothing to do
    MGPF_MORE = 1,     // more bytes needed
    MGPF_ERROR = -1,   // protocol error: refused, the connection is to be closed
};

// Takes over the accepted connection for the source's context at open:
// binds MGPGetLogBuffer / MGPCloseLogFile, sets the current file name
// "%s:%s" (database label, source label), moves the metadata into the
// context and copies the bytes received after the connect header (the
// metadata first, as the stream's first text). 0, 2 out of memory, 27 when
// the received bytes do not fit the hold buffer (journalled). The caller
// holds the manager lock; the context's buffers exist.
int OpenMGPLogSource(LogReaderContext* context, MGP_CONFIG* config);
void FreeMGPStream(MGPStream* stream);

// The task frame's receive target for the MG link data socket: compacts
// the framing buffer (the consumed part leaves its front, a pending borrowed
// byte is put back) and names where received bytes go: *buffer, the fill
// to raise (*fill) and the room left.
void MGPReceiveTarget(LogReaderContext* context, char** buffer, int32_t** fill, int32_t* room);

// Frames the bytes received since the last call, sending every due ack.
int MGPProtocolHandler(LogReaderContext* context);
// The bound get-buffer and close-file operations.
void MGPGetLogBuffer(LogReaderContext* context);
int MGPCloseLogFile(LogReaderContext* context);
