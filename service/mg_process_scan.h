// Which servers of one install directory run: a scan of /proc, no shell and
// no outside tool. Several servers from different directories may run on
// one machine; only those of the directory asked about count.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The processes, in ascending order, whose /proc/<pid>/comm is `imageName`,
// that are not zombies, and whose /proc/<pid>/exe is `programPath` (or, once
// the program file was replaced, the "(deleted)" name of it). `programPath`
// may hold symbolic links. False with errno set when /proc cannot be listed.
bool FindProgramProcesses(const std::string& imageName, const std::string& programPath,
                          std::vector<pid_t>* pids);
