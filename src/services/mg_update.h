// The update check: an HTTPS GET of preferences.update_location, through
// the explicit proxy when one is configured, whose answer says which
// version is offered and where; a newer one is recorded in
// preferences.new_version and new_location for the browser.
//
// Each check has its own reply text, so checks on a task
// worker and a web worker at once cannot mix their answers. The peer is
// verified (ingest/mg_outbound_transfer.h), a redirect is followed only to
// https, the reply is capped, and the location is recorded only when it is
// an http(s) URL, because the browser shows it as a link.
#pragma once

#include <cstddef>
#include <string>

// Settings the check reads and writes (written only when they exist).
constexpr const char* kUpdateLocationPath = "preferences.update_location";
constexpr const char* kNewVersionPath = "preferences.new_version";
constexpr const char* kNewLocationPath = "preferences.new_location";
constexpr const char* kUpdateLastCheckPath = "preferences.update.last_check";
// A reply that grows past this many bytes aborts the transfer.
constexpr size_t kUpdateReplyLimit = 1024 * 1024;

// The reply of one check, collected by AppendReply.
struct UpdateReply {
    std::string text;
};

class UpdateVersionCheck {
public:
    // Runs the check once on the calling thread. 0 when the reply was
    // fetched (also when it did not look like update information); 1 on
    // failure: no update location, no transfer handle, a transfer error
    // ("Failed to read update data from URL. Got CURL error '%d'"), or a
    // reply with too few tokens ("Failed to access value: %s ", which still
    // records what was found).
    static int retrieveServerInfo();
    // libcurl's write function: size * count after appending the bytes to
    // the UpdateReply; 0 (libcurl aborts) without one, or when the reply
    // would pass kUpdateReplyLimit.
    static size_t AppendReply(char* data, size_t size, size_t count, void* reply);
    // Records an answer read from `reply` (see retrieveServerInfo): 0, or 1
    // for too few tokens. A reply that does not look like update
    // information changes nothing and gives 0.
    static int RecordReply(const std::string& reply);
};
