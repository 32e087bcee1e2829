// The shared set-up of the server's own HTTPS requests.
#include "ingest/mg_outbound_transfer.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "core/mg_task.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "settings/mg_cfg_node.h"

namespace {

// Prepares one libcurl easy handle per request: the constructor obtains it, SetCommonOptions sets
// the limits, the shutdown check and the certificate checks, and LimitTotalTime and SetProxy add
// what some requests need. Options go straight to the handle, so Handle() must be non-null before
// any of these calls. The three limits are process-wide atomics read at the moment an option is
// set, so a change reaches later set-ups and not a handle already configured. Proxy secrets pass
// from the decoded password through the encoder into m_secrets, which lives as long as the handle.
std::atomic<long> g_connectTimeout{kOutboundConnectTimeoutSeconds};
std::atomic<long> g_lowSpeedTime{kOutboundLowSpeedTimeSeconds};
std::atomic<long> g_totalTime{kOutboundTotalTimeSeconds};

// Room for "ip:port".
constexpr size_t kProxyAddressSize = kProxyIpSize + kProxyPortSize + 2;

// Progress callback: libcurl calls it at least once a second, also while
// nothing arrives, so a shutdown ends a stalled transfer within a second.
int AbortOnShutdown(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Any nonzero return makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK.
    return TaskEngine_IsShuttingDown() ? 1 : 0;
}

// The configured CA file, else the program's bundle, else the system's:
// certificates are never left unverified for want of a file.
std::string CaFilePath(JournalComponent component) {
    std::string configured;
    // The value is read into a local string under the tree lock, so it stays usable after the lock
    // is released. A missing tree or node leaves the string empty, which selects the fallbacks.
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        ScopedTreeLock lock(root);
        if (CfgNode* node = root->FindPath(kOutboundCaFilePath, false))
            node->GetNodeValue(configured);
    }
    // A configured path is returned without looking for the file, so a mistyped one does not fall
    // back to the bundle.
    if (!configured.empty()) return configured;
    if (const char* utilities = GetRootPath(RPT_UTILITIES)) {
        std::string bundle = std::string(utilities) + kProgramCaBundle;
        if (MgxFile_Exists(bundle.c_str())) return bundle;
        JOURNAL(JL_DEB, JS_INFO, component,
                "Certificate bundle '%s' is missing: verifying against '%s'", bundle.c_str(),
                kSystemCaBundle);
    }
    return kSystemCaBundle;
}

}  // namespace

void OutboundTransfer_SetLimitsForTest(long connectSeconds, long lowSpeedSeconds,
                                       long totalSeconds) {
    // Zero and negative values both select the constant: (5, 0, -1) gives 5, 60 and 120 seconds.
    g_connectTimeout.store(connectSeconds > 0 ? connectSeconds : kOutboundConnectTimeoutSeconds);
    g_lowSpeedTime.store(lowSpeedSeconds > 0 ? lowSpeedSeconds : kOutboundLowSpeedTimeSeconds);
    g_totalTime.store(totalSeconds > 0 ? totalSeconds : kOutboundTotalTimeSeconds);
}

DecodedPassword::DecodedPassword(const char* encoded) : text(DecodePassword(encoded)) {}

DecodedPassword::~DecodedPassword() {
    if (text) {
        // The wipe must come before the free, and a plain memset here could be optimised away as a
        // dead store.
        OPENSSL_cleanse(text, strlen(text));
        free(text);
    }
}

// libcurl URL-decodes both halves of CURLOPT_PROXYUSERPWD but reads "+" as
// itself, so a blank must travel as "%20": UrlEncode writes a literal "+"
// as "%2B", so every "+" it wrote stands for a blank.
void EncodeProxyCredential(const char* text, char out[kProxyEncodedSize]) {
    char encoded[kProxyEncodedSize];
    UrlEncode(text, encoded, sizeof encoded);
    size_t n = 0;
    // The bound keeps room for a three-byte "%20" and the terminator at every step. For example "a
    // b+c" is first encoded as "a+b%2Bc" and leaves here as "a%20b%2Bc".
    for (const char* p = encoded; *p && n + 4 <= kProxyEncodedSize; ++p) {
        if (*p == '+') {
            memcpy(out + n, "%20", 3);
            n += 3;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
    // The intermediate copy holds the credential too, so it is wiped before its stack space is
    // reused.
    OPENSSL_cleanse(encoded, sizeof encoded);
}

OutboundTransfer::OutboundTransfer(JournalComponent component) : m_component(component) {
    memset(&m_secrets, 0, sizeof m_secrets);
    const CurlFunctionTable& curl = g_oCurlFunctionTable;
    if (curl.IsAvailable()) m_handle = curl.curl_easy_init();
}

OutboundTransfer::~OutboundTransfer() {
    // A non-null handle implies that the function table was available when the constructor ran.
    if (m_handle) g_oCurlFunctionTable.curl_easy_cleanup(m_handle);
    OPENSSL_cleanse(&m_secrets, sizeof m_secrets);
}

void OutboundTransfer::SetCommonOptions(bool verifyPeer, bool verifyHost) {
    const CurlFunctionTable& curl = g_oCurlFunctionTable;
    CURL* h = m_handle;
    curl.curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    // Without this libcurl may use signals for time-outs during name resolution, which is unsafe
    // in a multithreaded process.
    curl.curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, g_connectTimeout.load());
    curl.curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kOutboundLowSpeedLimitBytes);
    curl.curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, g_lowSpeedTime.load());
    // Progress reporting is off by default in libcurl, and the shutdown callback would then not be
    // called.
    curl.curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl.curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortOnShutdown);
    // The value 2 requires the certificate to match the host name.
    curl.curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verifyHost ? 2L : 0L);
    curl.curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verifyPeer ? 1L : 0L);
    if (verifyPeer) {
        std::string caFile = CaFilePath(m_component);
        curl.curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());  // libcurl copies it
    }
}

void OutboundTransfer::LimitTotalTime() {
    // This limit covers the whole transfer, connecting included, so it also ends one that keeps
    // moving just above the low-speed limit.
    g_oCurlFunctionTable.curl_easy_setopt(m_handle, CURLOPT_TIMEOUT, g_totalTime.load());
}

OutboundProxy OutboundTransfer::SetProxy(const ExplicitProxySettings& proxy) {
    if (!proxy.enabled) return OUTBOUND_PROXY_OFF;
    const CurlFunctionTable& curl = g_oCurlFunctionTable;
    char address[kProxyAddressSize];
    snprintf(address, sizeof address, "%s:%s", proxy.ip, proxy.port);
    curl.curl_easy_setopt(m_handle, CURLOPT_PROXY, address);
    curl.curl_easy_setopt(m_handle, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Authentication is skipped only when both fields are empty; a user name or a password alone
    // still goes on to the credentials.
    if (proxy.username[0] == '\0' && proxy.password[0] == '\0') return OUTBOUND_PROXY_SET;
    DecodedPassword password(proxy.password);
    if (password.text == nullptr) return OUTBOUND_PROXY_UNDECODABLE;
    EncodeProxyCredential(proxy.username, m_secrets.user);
    EncodeProxyCredential(password.text, m_secrets.password);
    // The buffer fits exactly at worst: two texts of kProxyEncodedSize - 1 characters, the colon
    // and the terminator make 2 * kProxyEncodedSize.
    snprintf(m_secrets.credentials, sizeof m_secrets.credentials, "%s:%s", m_secrets.user,
             m_secrets.password);
    curl.curl_easy_setopt(m_handle, CURLOPT_PROXYUSERPWD, m_secrets.credentials);
    curl.curl_easy_setopt(m_handle, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
    return OUTBOUND_PROXY_SET;
}
