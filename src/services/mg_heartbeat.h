// The heartbeat upload: BuildHeartbeat replaces the top-level settings node
// "heartbeat" (saved as heartbeat.cfg in the settings directory) and, when
// asked to, SendHeartbeat PUTs that file whole to the receiver named by
// preferences.update.heartbeat_location, through the explicit proxy when
// one is configured. An empty location (the default) means the file is
// written and nothing is sent. The path and URL are per call.
#pragma once

#include <cstddef>

constexpr const char* kHeartbeatLocationPath = "preferences.update.heartbeat_location";
constexpr const char* kHeartbeatFileName = "heartbeat.cfg";

// Builds the node, replaces the settings root's "heartbeat" child with it,
// commits it (and a newly made identifier), then sends when `send` is true.
void BuildHeartbeat(bool send);
// Uploads heartbeat.cfg; the transfer's result is not looked at. Gives up
// (journalled) when the proxy password cannot be decoded. Always 0.
int SendHeartbeat();
// libcurl's read function of the upload: bytes read from the FILE*.
size_t HeartbeatReadCallback(char* buffer, size_t size, size_t count, void* file);
