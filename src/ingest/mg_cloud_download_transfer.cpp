// HTTPS requests to the cloud portal, the answers' write callbacks, and the
// credential check.
#include "ingest/mg_cloud_download_transfer.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstring>
#include <string>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_result.h"
#include "core/mg_utility.h"
#include "ingest/mg_cloud_download.h"
#include "ingest/mg_ingest_services.h"
#include "ingest/mg_outbound_transfer.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"

namespace {

// The keys are matched as literal text, colon included. Blanks are therefore accepted between the
// colon and the number but not between the name and the colon, where the key would count as
// missing.
constexpr const char* kTotalKey = "\"total\":";
constexpr const char* kDateKey = "\"date\":";

// Every text of one request that carries the portal's credentials;
// overwritten with zeros when the request is done, whichever way it ends.
struct RequestSecrets {
    char url[kCloudUrlSize];
    char user[kCloudEncodedSize];
    char password[kCloudEncodedSize];
    ExplicitProxySettings proxy;
    // OPENSSL_cleanse is used because a compiler may drop a memset on an object that is about to
    // die. It zeroes the struct as raw bytes before the members' own destructors run, so a member
    // that owns memory, such as a std::string, must not be added here.
    ~RequestSecrets() { OPENSSL_cleanse(this, sizeof *this); }
};

// Takes the credentials from s itself, so user and password must already be URL-encoded there. The
// casts give the variadic call the exact types int and unsigned long long, whatever uint64_t is on
// the platform.
void FormatUrl(const CloudRequest& r, RequestSecrets* s) {
    typedef unsigned long long ull;
    switch (r.kind) {
    case CLOUD_REQUEST_LIST:
        snprintf(s->url, sizeof s->url, kCloudListRequest, r.hostname, s->user, s->password,
                 int(r.limit), ull(r.startDate), ull(r.endDate));
        break;
    case CLOUD_REQUEST_DOWNLOAD:
        snprintf(s->url, sizeof s->url, kCloudDownloadRequest, r.hostname, s->user,
                 s->password, ull(r.item));
        break;
    // The check passes endDate as both ends of the range; startDate and limit of the request are
    // not read for this kind.
    case CLOUD_REQUEST_CHECK:
        snprintf(s->url, sizeof s->url, kCloudCheckRequest, r.hostname, s->user, s->password,
                 ull(r.endDate), ull(r.endDate));
        break;
    }
}

// Reads a decimal number at p (blanks first); false when no digit follows
// or the number does not fit 64 bits.
bool ScanUnsigned(const char* p, uint64_t* value, const char** end) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    // The cast matters because isdigit is undefined for a negative char, which a non-ASCII byte
    // can be. A sign is not a digit either, so "-1" is refused.
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    uint64_t v = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        uint64_t digit = uint64_t(*p - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With v at
        // 1844674407370955161 a next digit of 5 gives exactly UINT64_MAX and passes; for a 6 the
        // bound drops to 1844674407370955160 and the number is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    *end = p;
    // The outputs are written on success alone, so a refused number leaves the caller's variables
    // as they were.
    return true;
}

}  // namespace

// RC_SUCCESS means that the transfer was attempted, not that it went well. A refused login or a
// broken connection is found in *answer, which CloudClassifyAnswer turns into a verdict.
int CloudSendRequest(const CloudRequest& r, CloudAnswer* answer) {
    *answer = CloudAnswer{};
    const CurlFunctionTable& curl = g_oCurlFunctionTable;
    OutboundTransfer transfer(JC_DBMGR);
    CURL* h = transfer.Handle();
    if (h == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to initialize CURL");
        return RC_NOT_INITIALISED;
    }
    // Declared after transfer and so wiped before the handle is released, on the early returns
    // too. The URL option may outlast the buffer because libcurl keeps its own copy of that
    // string.
    RequestSecrets secrets;
    transfer.SetCommonOptions(r.verifyPeer, r.verifyHost);
    curl.curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, r.writer);
    curl.curl_easy_setopt(h, CURLOPT_WRITEDATA, r.writerData);

    Ingest_ReadExplicitProxySettings(&secrets.proxy);
    if (transfer.SetProxy(secrets.proxy) == OUTBOUND_PROXY_UNDECODABLE) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to decrypt Proxy password");
        return RC_NOT_INITIALISED;
    }

    // The password is decoded after the proxy has been accepted, so a proxy failure returns before
    // its clear text exists.
    DecodedPassword password(r.encodedPassword);
    if (password.text == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to decrypt password");
        return RC_NOT_INITIALISED;
    }
    // Characters such as '&', '#' or '/' in a credential would otherwise change the structure of
    // the URL it is put into.
    UrlEncode(r.username, secrets.user, sizeof secrets.user);
    UrlEncode(password.text, secrets.password, sizeof secrets.password);
    FormatUrl(r, &secrets);
    curl.curl_easy_setopt(h, CURLOPT_URL, secrets.url);

    // A failing transfer does not end the function: the status is read in either case, because a
    // transfer can break after the HTTP headers arrived. A write callback that refuses data gives
    // libcurl code 23, possibly together with status 200.
    answer->curlCode = int(curl.curl_easy_perform(h));
    // CURLINFO_RESPONSE_CODE writes a long; passing the address of an int would overwrite its
    // neighbour where long is wider.
    long status = 0;
    curl.curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    answer->httpStatus = int(status);
    return RC_SUCCESS;
}

// Success needs both halves, code 0 and status 200, so code 23 with status 200 is a failure, and
// so is a complete transfer with 204. A 401 is tested separately from the libcurl code because it
// can come with a transfer that libcurl itself counts as done.
CloudAnswerKind CloudClassifyAnswer(const CloudAnswer& a) {
    if (a.curlCode == CURLE_COULDNT_RESOLVE_HOST) return CLOUD_ANSWER_HOST_UNRESOLVED;
    if (a.curlCode == CURLE_LOGIN_DENIED || a.httpStatus == 401) return CLOUD_ANSWER_AUTH_REFUSED;
    if (a.curlCode == CURLE_OK && a.httpStatus == 200) return CLOUD_ANSWER_OK;
    return CLOUD_ANSWER_FAILED;
}

// A null text, as left by an answer without a body, counts as a missing key. `"total": 17` yields
// 17, while `"total":"17"` is unreadable because a quote follows the colon.
CloudScanResult CloudScanTotal(const char* text, uint64_t* total) {
    const char* at = text ? strstr(text, kTotalKey) : nullptr;
    if (at == nullptr) return CLOUD_SCAN_MISSING;
    const char* end = nullptr;
    return ScanUnsigned(at + strlen(kTotalKey), total, &end) ? CLOUD_SCAN_OK
                                                              : CLOUD_SCAN_UNREADABLE;
}

CloudScanResult CloudScanDate(const char* text, size_t from, uint64_t* date, size_t* next) {
    // An offset equal to the length is allowed and finds nothing; a larger one would start the
    // search beyond the terminator.
    if (text == nullptr || from > strlen(text)) return CLOUD_SCAN_MISSING;
    const char* at = strstr(text + from, kDateKey);
    if (at == nullptr) return CLOUD_SCAN_MISSING;
    const char* end = nullptr;
    // To walk a list, pass *next back as `from`: in `{"date":10},{"date":20}` the first call gives
    // 10 and offset 10, the second 20 and offset 22, the third nothing. An unreadable number
    // leaves *next unchanged, so a loop must stop there or it would meet the same key again.
    if (!ScanUnsigned(at + strlen(kDateKey), date, &end)) return CLOUD_SCAN_UNREADABLE;
    *next = size_t(end - text);
    return CLOUD_SCAN_OK;
}

// ---------------------------------------------------------------------------
// Write callbacks
// ---------------------------------------------------------------------------

void CloudListText_Free(CloudListText* list) {
    free(list->text);
    list->text = nullptr;
    list->length = 0;
}

// libcurl delivers one answer in several pieces without a terminating zero. They are joined here
// and terminated after each piece, so the scan functions can treat the text as a C string.
size_t DatabaseManager::HourListCB(char* data, size_t size, size_t count, void* context) {
    auto* list = static_cast<CloudListText*>(context);
    if (TaskEngine_IsShuttingDown()) return 0;
    size_t bytes = size * count;
    if (bytes == 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found invalid size:%llu", 0ULL);
        return 1;  // not what was offered: libcurl aborts
    }
    // Written as a subtraction so that the sum cannot overflow; it cannot go below zero because
    // this test precedes each growth. With a limit of 100 and 90 bytes held, 10 more are taken and
    // 11 are refused.
    if (bytes > kCloudMaxListBytes - list->length) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "List answer exceeds %llu bytes",
                static_cast<unsigned long long>(kCloudMaxListBytes));
        return 0;
    }
    // The result goes into a separate pointer because a failed realloc keeps the old block, which
    // the list must still own for CloudListText_Free. The extra byte holds the terminator.
    char* grown = static_cast<char*>(realloc(list->text, list->length + bytes + 1));
    if (grown == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to allocate list", ENOMEM);
        return 0;
    }
    memcpy(grown + list->length, data, bytes);
    list->length += bytes;
    grown[list->length] = '\0';
    list->text = grown;
    return bytes;
}

size_t DatabaseManager::ZipDownCB(char* data, size_t size, size_t count, void* context) {
    auto* cloud = static_cast<CloudDownloadContext*>(context);
    if (TaskEngine_IsShuttingDown()) return 0;
    size_t bytes = size * count;
    if (cloud->archive == nullptr) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "No zip file handle");
        // One more than offered differs from the offer even when that is zero bytes, where a
        // return of 0 would pass as success.
        return bytes + 1;
    }
    if (bytes == 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Found invalid size:%llu", 0ULL);
        return 1;
    }
    // With an element size of 1 the return value is a byte count that can be compared with bytes
    // directly.
    size_t written = fwrite(data, 1, bytes, cloud->archive);
    if (written != bytes) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (%d) to write zip file", errno);
        return 0;
    }
    cloud->archiveBytes += bytes;
    return bytes;
}

// ---------------------------------------------------------------------------
// Credential check
// ---------------------------------------------------------------------------

int DatabaseManager::ValidateCloudAuth(const char* username, const char* encodedPassword) {
    if (username == nullptr || encodedPassword == nullptr) return RC_INVALID_ARGUMENT;
    // Both texts go into fixed request buffers: refuse what would not fit
    // rather than test a cut password.
    if (strlen(username) >= kCloudTextSize || strlen(encodedPassword) >= kCloudTextSize) {
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR,
                "Cloud credentials longer than %d characters cannot be checked",
                int(kCloudTextSize - 1));
        return RC_INVALID_ARGUMENT;
    }
    char hostname[kCloudTextSize];
    bool verifyHost = true;
    bool verifyPeer = true;
    snprintf(hostname, sizeof hostname, "%s", kCloudDefaultHostname);
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        // The settings are copied into locals under the lock, which is released before the
        // request: a slow portal must not hold up other users of the tree. A host name that is
        // empty or too long leaves the default in place.
        ScopedTreeLock lock(root);
        if (CfgNode* node = root->FindPath(kCloudDownloadNodePath, false)) {
            std::string host;
            if (node->GetChildValue(host, "hostname", kCloudDefaultHostname) && !host.empty() &&
                host.size() < kCloudTextSize)
                snprintf(hostname, sizeof hostname, "%s", host.c_str());
            node->GetChildValue(verifyHost, "verify_host", true);
            node->GetChildValue(verifyPeer, "verify_peer", true);
        }
    }
    if (!verifyHost)
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Cloud download configuration set to skip certificate hostname validation");
    if (!verifyPeer)
        JOURNAL(JL_NOR, JS_WARN, JC_DBMGR,
                "Cloud download configuration set to skip certificate authority validation");

    CloudListText list;
    CloudRequest request;
    // limit, startDate and item keep their defaults, as the URL of a check does not use them.
    request.kind = CLOUD_REQUEST_CHECK;
    request.hostname = hostname;
    request.username = username;
    request.encodedPassword = encodedPassword;
    request.verifyHost = verifyHost;
    request.verifyPeer = verifyPeer;
    // Cuts the clock, in seconds, down to the full hour and converts it to milliseconds:
    // 1700003000 / 3600 is 472223, which gives 1700002800000.
    request.endDate = uint64_t(GlobalContext::GetMasterClock() / 3600) * 3600000ULL;
    request.writer = &DatabaseManager::HourListCB;
    request.writerData = &list;
    CloudAnswer answer;
    int result = CloudSendRequest(request, &answer);
    if (result != RC_SUCCESS) {
        CloudListText_Free(&list);
        return RC_NOT_INITIALISED;
    }
    uint64_t total = 0;
    switch (CloudClassifyAnswer(answer)) {
    case CLOUD_ANSWER_HOST_UNRESOLVED:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (CURL:%d HTTP:%d) to resolve host '%s'",
                answer.curlCode, answer.httpStatus, hostname);
        result = RC_HOST_UNREACHABLE;
        break;
    case CLOUD_ANSWER_AUTH_REFUSED:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (CURL:%d HTTP:%d) to authenticate user %s",
                answer.curlCode, answer.httpStatus, username);
        result = RC_AUTH_FAILED;
        break;
    case CLOUD_ANSWER_OK:
        // Status 200 alone does not prove the login; the body must also hold a readable total. Its
        // value is not looked at, so an account with a total of 0 passes.
        switch (CloudScanTotal(list.text, &total)) {
        case CLOUD_SCAN_OK:
            result = RC_SUCCESS;
            break;
        case CLOUD_SCAN_MISSING:
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to find 'total' entry in response");
            result = RC_UNEXPECTED_RESPONSE;
            break;
        case CLOUD_SCAN_UNREADABLE:
            JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed to scan 'total' value in response");
            result = RC_UNEXPECTED_RESPONSE;
            break;
        }
        break;
    case CLOUD_ANSWER_FAILED:
        JOURNAL(JL_ALW, JS_ERRO, JC_DBMGR, "Failed (CURL:%d HTTP:%d) processing request",
                answer.curlCode, answer.httpStatus);
        result = RC_NOT_INITIALISED;
        break;
    }
    CloudListText_Free(&list);
    return result;
}
