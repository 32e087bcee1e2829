/*
 * Writes the JSON status sections of a poll reply from three sources: process-wide values, copied
 * figures from the database manager and settings trees read under their lock. The three
 * parameterless sections each write a whole object, while the two that take a handle list add
 * members to an object the caller has already opened. Figures that cannot be read are mostly left
 * out rather than reported as errors, so a reply stays well formed when a tree, database or log
 * source is missing. No state is kept between calls.
 */
#include "web/mg_poll_status.h"

#include <cstdlib>

#include "core/mg_build_info.h"
#include "core/mg_global_context.h"
#include "core/mg_json_builder.h"
#include "core/mg_string_tokenizer.h"
#include "ingest/mg_log_history.h"
#include "ingest/mg_log_source.h"
#include "ingest/mg_profile.h"
#include "settings/mg_cfg_node.h"

namespace {

// Counts per millisecond as a rate per second; no time yet counts as 1 ms.
double PerSecond(int64_t count, int64_t ms) {
    // 3000 lines in 1500 ms give 2000.0 per second; 5 lines with ms at 0 give 5000.0. The cast to
    // double comes first, so no fraction is lost to integer division.
    return double(count) / double(ms > 0 ? ms : 1) * 1000.0;
}

// The value goes out as bare digits with its sign, where the uint64_t casts used for the other
// counts would turn a negative into a huge number.
JSONBuilder& AppendInt64(JSONBuilder& json, int64_t value) {
    return json.append(std::to_string(value).c_str(), false);
}

// The two figures of one alert_resources child, when both exist.
void PrintResourcePair(JSONBuilder& json, CfgNode* resources, const char* type,
                       const char* usedKey, const char* totalKey) {
    // The child is picked by the value of its type node, not by its own name.
    CfgNode* child = resources->Find("[type]=%s", type);
    CfgNode* used = child ? child->FindPath("actual.used", false) : nullptr;
    CfgNode* total = child ? child->FindPath("actual.total", false) : nullptr;
    // Both keys are written or neither, so a reader never gets a used figure without its total.
    if (!used || !total) return;
    double usedValue = 0, totalValue = 0;
    used->GetNodeValue(usedValue);
    total->GetNodeValue(totalValue);
    json.key(usedKey).appendDouble(usedValue, 6).key(totalKey).appendDouble(totalValue, 6);
}

void PrintDatabaseItem(JSONBuilder& json, const char* handle, const DatabaseInfo& info) {
    // Both rates divide by the same processing time, so they count time spent processing and not
    // the span between the first and last log hour.
    const int64_t bytes = info.sessionCounters[LSS_BYTES_READ];
    const int64_t lines = info.sessionCounters[LSS_LINES_READ];
    const int64_t ms = info.sessionCounters[LSS_PROCESSING_MS];
    json.object().key("name").append(handle, true).key("label").append(info.label, true);
    json.key("db_size").appendUInt64(uint64_t(info.dbMemory))
        .key("db_size_on_disk").appendUInt64(uint64_t(info.dbDisk))
        .key("db_requests").appendUInt64(uint64_t(info.dbRequests))
        .key("location").append(info.rootDirectory, true);
    AppendInt64(json.key("start_time"), info.firstLogHour);
    AppendInt64(json.key("end_time"), info.lastLogHour);
    json.key("total_bytes").appendUInt64(uint64_t(bytes))
        .key("total_lines").appendUInt64(uint64_t(lines))
        .key("bytes_per_second").appendDouble(PerSecond(bytes, ms), 6)
        .key("lines_per_second").appendDouble(PerSecond(lines, ms), 6)
        .endObject();
}

void PrintLogSourceFigures(JSONBuilder& json, const LogSourceInfo& info) {
    json.key("logsourceinfo").object()
        .key("total_bytes").appendUInt64(uint64_t(info.bytesRead))
        .key("total_lines").appendUInt64(uint64_t(info.linesRead))
        .key("bytes_per_second").appendDouble(PerSecond(info.bytesRead, info.processingMs), 6)
        .key("lines_per_second").appendDouble(PerSecond(info.linesRead, info.processingMs), 6)
        .key("last_file_name").append(info.historyFileName, true)
        .key("log_file_directory").append(info.historyDirectory, true)
        .key("log_file_pattern").append(info.historyPattern, true)
        .key("log_source_handle").append(info.historyHandle, true)
        .key("last_file_end_time").appendUInt64(uint64_t(info.historyEndTime))
        .endObject();
    // With no file name the logsessioninfo member is left out altogether, so its absence tells the
    // browser that there are no current file figures.
    if (!info.fileName[0]) return;
    json.key("logsessioninfo").object()
        .key("session_filename").append(info.fileName, true)
        .key("session_total_bytes").appendUInt64(uint64_t(info.fileBytesRead))
        .key("session_total_lines").appendUInt64(uint64_t(info.fileLinesRead))
        .key("session_bytes_per_second")
        .appendDouble(PerSecond(info.fileBytesRead, info.fileElapsedMs), 6)
        .key("session_lines_per_second")
        .appendDouble(PerSecond(info.fileLinesRead, info.fileElapsedMs), 6)
        .key("files_in_queue").appendUInt64(uint64_t(info.filesQueued))
        .endObject();
}

}  // namespace

// The limit counts the prefix too: "logsourceinfo_" takes 14 characters and leaves 1009 for the
// handle. Longer handles that differ only after that point get the same key.
std::string PollMemberKey(const char* prefix, const std::string& token) {
    std::string key = std::string(prefix) + token;
    if (key.size() > kPollMemberKeyMax) key.resize(kPollMemberKeyMax);
    return key;
}

void PrintSystemOverview(JSONBuilder& json) {
    json.object()
        .key("version").append(GetVersionString(), true)
        .key("build_number").append(GetBuildNumber(), true)
        .key("platform").append(GetWindowsVersion(), true)
        .key("num_cpus").appendUnsigned(GlobalContext::GetProcessorCount())
        .key("web_server_port").appendf("%u", unsigned(GlobalContext::GetPrimaryPort()))
        .key("mgp_port").appendf("%u", unsigned(GlobalContext::GetMgLinkPort()));
    // The lock is held until the mode's text has been handed to the builder. Without the tree or
    // the node, ssl_mode is omitted and the rest of the object still stands.
    if (CfgNode* root = CfgTree::sm_volatileTree) {
        ScopedTreeLock lock(root);
        if (CfgNode* mode = root->FindPath("preferences.protocols.http.ssl.mode", false))
            json.key("ssl_mode").append(mode->Value().c_str(), true);
    }
    json.endObject();
}

void PrintDatabaseOverview(JSONBuilder& json) {
    json.object().key("identifier").append("name", true).key("items").array();
    char** list = nullptr;
    // A failed call or a null list still yields an object with an empty items array.
    if (DatabaseManager::GetDatabaseList(&list) == 0 && list) {
        // Frees the list when the scope ends, also if writing an item throws. The handles are read
        // from this list, so it has to outlive the loop; the loop stops at the null entry that
        // ends it.
        struct Block {
            char** list;
            ~Block() { free(list); }
        } block{list};
        for (char** handle = list; *handle; ++handle) {
            DatabaseInfo info;
            // A database whose figures cannot be had, for instance one removed since the list was
            // made, is skipped without ending the loop.
            if (DatabaseManager::GetDatabaseInfo(*handle, &info) == 0)
                PrintDatabaseItem(json, *handle, info);
        }
    }
    json.endArray().endObject();
}

void PrintSystemResources(JSONBuilder& json) {
    json.object();
    // A missing tree or alert_resources node gives an empty object, and each resource pair is
    // dropped on its own.
    if (CfgNode* root = CfgTree::sm_settingsTree) {
        ScopedTreeLock lock(root);
        if (CfgNode* resources = root->FindPath("alert_resources", false)) {
            PrintResourcePair(json, resources, "physical_memory", "physical_memory_used",
                              "physical_memory_total");
            PrintResourcePair(json, resources, "disk_storage", "disk_used", "disk_total");
        }
    }
    json.endObject();
}

void PrintOptimizationProgress(JSONBuilder& json, const std::string& handles) {
    StringTokenizer tokens(handles, ",");
    while (tokens.HasMoreTokens()) {
        const std::string handle = tokens.NextToken();
        DatabaseInfo info;
        // Cleared by the call also when it fails: an unknown handle reads 0 and "".
        DatabaseManager::GetDatabaseInfo(handle.c_str(), &info);
        // Only the key is cut to the limit; the lookup above used the whole handle.
        json.key(PollMemberKey("percentageOptimizationCompleted_", handle).c_str())
            .object()
            .key("percentageDone").appendUnsigned(info.percentDone)
            .key("timeElapsed").append(info.elapsed, true)
            .endObject();
    }
}

void PrintLogSourceInfo(JSONBuilder& json, const std::string& handles) {
    StringTokenizer tokens(handles, ",");
    while (tokens.HasMoreTokens()) {
        const std::string handle = tokens.NextToken();
        LogSourceInfo info;
        // Skipping here, before the key is written, keeps an unknown handle from leaving a key
        // without a value.
        if (DatabaseManager::GetLogSourceInfo(handle.c_str(), &info) != 0) continue;
        json.key(PollMemberKey("logsourceinfo_", handle).c_str()).object();
        PrintLogSourceFigures(json, info);
        json.endObject();
    }
}
