// The set-up that every HTTPS request the server makes of its own shares:
// the cloud log download, the update check and the heartbeat upload.
//
// Peers are always verified, against the CA file the setting
// preferences.outbound_https.ca_file names, else "ssl/ca-bundle.crt" in the
// utilities directory, else the system's bundle. Every request has a
// connect time-out and a low-speed limit, and is aborted at once when the
// server begins to shut down; these requests run on task and web workers,
// which a silent peer must not hold.
//
// The explicit proxy's credentials are URL-encoded with a blank as "%20"
// (libcurl reads "+" as itself) into buffers that hold every byte escaped,
// and every text that carries them is overwritten with zeros when the
// transfer object goes. Nothing here journals a credential or a URL.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "core/mg_journal.h"
#include "ingest/mg_ingest_services.h"

// The setting that names a CA file (PEM) for every outgoing request; empty
// or missing: the program's bundle, else the system's.
constexpr const char* kOutboundCaFilePath = "preferences.outbound_https.ca_file";
// The program's bundle, relative to the utilities directory.
constexpr const char* kProgramCaBundle = "ssl/ca-bundle.crt";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// A transfer gives up when it cannot connect (TLS handshake included)
// within the connect time-out, or moves less than the low-speed limit
// (bytes per second) for the low-speed time. Short requests (update check,
// heartbeat) also end after the total time.
constexpr long kOutboundConnectTimeoutSeconds = 30;
constexpr long kOutboundLowSpeedLimitBytes = 1;
constexpr long kOutboundLowSpeedTimeSeconds = 60;
constexpr long kOutboundTotalTimeSeconds = 120;

// Test hook: replaces the three times (seconds; 0 restores a constant).
void OutboundTransfer_SetLimitsForTest(long connectSeconds, long lowSpeedSeconds,
                                       long totalSeconds);

// One URL-encoded proxy credential: every byte escaped ("%XX") at worst.
constexpr size_t kProxyEncodedSize = 3 * kProxyUserNameSize + 1;
static_assert(kProxyPasswordSize <= kProxyUserNameSize, "one encoded size fits both");

// Encodes a proxy credential for CURLOPT_PROXYUSERPWD: UrlEncode, with a
// blank as "%20". `out` holds kProxyEncodedSize bytes.
void EncodeProxyCredential(const char* text, char out[kProxyEncodedSize]);

// A password decoded for one request (DecodePassword): overwritten with
// zeros and freed when it goes.
struct DecodedPassword {
    explicit DecodedPassword(const char* encoded);
    ~DecodedPassword();
    DecodedPassword(const DecodedPassword&) = delete;
    DecodedPassword& operator=(const DecodedPassword&) = delete;
    char* text = nullptr;  // null when it could not be decoded
};

enum OutboundProxy : int {
    OUTBOUND_PROXY_OFF,          // no proxy configured: direct
    OUTBOUND_PROXY_SET,          // through the proxy, with its credentials when it has any
    OUTBOUND_PROXY_UNDECODABLE,  // through the proxy, but its password cannot be decoded
};

// One easy handle and the secrets of its request, cleaned up and wiped when
// the object goes.
class OutboundTransfer {
public:
    // `component` tags the few journal lines of the set-up.
    explicit OutboundTransfer(JournalComponent component);
    ~OutboundTransfer();
    OutboundTransfer(const OutboundTransfer&) = delete;
    OutboundTransfer& operator=(const OutboundTransfer&) = delete;

    // Null when libcurl is unavailable or gave no handle.
    CURL* Handle() const { return m_handle; }

    // No signals, the time-outs, the abort on shutdown, and the peer and
    // host checks (on unless the caller's configuration turned one off; a
    // checked peer is checked against the CA file above).
    void SetCommonOptions(bool verifyPeer = true, bool verifyHost = true);
    // The total time limit of a short request.
    void LimitTotalTime();
    // The explicit proxy of `proxy` (address, CONNECT tunnel, basic
    // authentication with the URL-encoded user name and decoded password
    // when a user name or password is set). On OUTBOUND_PROXY_UNDECODABLE
    // the proxy address is set without credentials; the caller decides
    // whether to go on.
    OutboundProxy SetProxy(const ExplicitProxySettings& proxy);

private:
    struct Secrets {
        char user[kProxyEncodedSize];
        char password[kProxyEncodedSize];
        char credentials[2 * kProxyEncodedSize];
    };
    CURL* m_handle = nullptr;
    JournalComponent m_component;
    Secrets m_secrets;
};
