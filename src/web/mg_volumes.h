// The volumes the file browser offers: the mount points of the server's
// file systems, read from the mount table (/proc/self/mountinfo).
//
// "/" is always first. Block-backed file systems count as fixed storage,
// network file systems as remote; pseudo and memory file systems (proc,
// sysfs, tmpfs, cgroup, ...) and every other type are left out. Each mount
// point appears once, in the table's order.
#pragma once

#include <string>
#include <vector>

constexpr const char* kMountInfoPath = "/proc/self/mountinfo";

struct Volume {
    std::string mountPoint;  // octal escapes of the table decoded
    bool remote;             // nfs, cifs and the like; false for fixed storage
};

// The volumes of the mount table at `mountInfoPath`. A table that cannot be
// read is journalled and gives "/" alone.
std::vector<Volume> ListVolumes(const char* mountInfoPath);
