// The HTTPS side of the cloud download: one request to the portal with the
// transfer options every request carries, what its answer means, and the
// reading of the list answer. Shared by the download task and the
// credential check (DatabaseManager::ValidateCloudAuth).
#pragma once

#include <cstddef>
#include <cstdint>

enum CloudRequestKind : int {
    CLOUD_REQUEST_LIST,      // hours from startDate up to endDate, at most limit
    CLOUD_REQUEST_DOWNLOAD,  // the archive of the hour `item`
    CLOUD_REQUEST_CHECK,     // the credential check: limit 1, both dates endDate
};

// Write callback of libcurl: bytes taken, or another value to abort.
typedef size_t (*CloudWriteFunction)(char* data, size_t size, size_t count, void* context);

// One request. The texts belong to the caller and stay live during the call.
struct CloudRequest {
    CloudRequestKind kind = CLOUD_REQUEST_LIST;
    const char* hostname = "";
    const char* username = "";
    const char* encodedPassword = "";  // as stored; decoded for the request only
    bool verifyHost = true;
    bool verifyPeer = true;
    int32_t limit = 0;
    uint64_t startDate = 0;  // milliseconds since 1970
    uint64_t endDate = 0;
    uint64_t item = 0;
    CloudWriteFunction writer = nullptr;
    void* writerData = nullptr;
};

// How a sent request ended: libcurl's code (0 success) and the HTTP status
// (0 when none arrived).
struct CloudAnswer {
    int curlCode = 0;
    int httpStatus = 0;
};

// Sends the request on the calling thread and waits for its end: 0 with
// *answer filled, or RC_NOT_INITIALISED when it could not be sent, journalled
// as "Failed to initialize CURL", "Failed to decrypt Proxy password" or
// "Failed to decrypt password". Blocks at most for the connect time-out and
// then while data keeps arriving above the low-speed limit; a server that
// begins to shut down aborts the transfer (libcurl code 42).
int CloudSendRequest(const CloudRequest& request, CloudAnswer* answer);

enum CloudAnswerKind : int {
    CLOUD_ANSWER_OK,              // transfer done with HTTP 200
    CLOUD_ANSWER_HOST_UNRESOLVED, // libcurl 6
    CLOUD_ANSWER_AUTH_REFUSED,    // libcurl 67 or HTTP 401
    CLOUD_ANSWER_FAILED,          // any other error or status
};
CloudAnswerKind CloudClassifyAnswer(const CloudAnswer& answer);

enum CloudScanResult : int {
    CLOUD_SCAN_OK,
    CLOUD_SCAN_MISSING,     // the key is not in the text
    CLOUD_SCAN_UNREADABLE,  // the key is not followed by a decimal number
};
// The number after the first "\"total\":" of the text (blanks skipped).
CloudScanResult CloudScanTotal(const char* text, uint64_t* total);
// The number after the first "\"date\":" at or after offset `from`; *next
// receives the offset just past that number.
CloudScanResult CloudScanDate(const char* text, size_t from, uint64_t* date, size_t* next);
