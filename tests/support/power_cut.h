// A power cut for crash tests, as crash-tested storage engines make one.
//
// A program under test installs a PowerCutRecorder as the platform layer's
// file trace (mg_xplat.h). It appends every call below a root directory that
// decides what a disk keeps to an event log: files and directories made,
// renames, removals, the bytes of a file forced to disk, directory syncs and
// truncations. A file that a rename replaces or a remove deletes is kept as
// a hard link in a keep directory, so its bytes outlive the call. At the
// cut's event the recorder ends the process on the spot (exit_group): no
// thread writes anything more.
//
// ApplyPowerCut then turns the root into what a disk would hold after a power
// cut at that moment, pessimistically: each directory holds the entries it
// had at its last sync (or, never synced, before the program started;
// directories made since and never synced in their parent vanish with all
// they hold), and each file holds the bytes it had at its last sync (or
// before the program started; a file never synced is empty). So a rename
// not followed by a sync of its directory is undone, a removal brings the
// file back, unsynced appends are cut off, and an unsynced truncation is
// undone (the recorder copies a file before it is cut). A write that
// overwrote synced bytes in place is not undone: the files this is meant for
// are appended to or replaced whole.
//
// Event log lines, tab-separated, paths absolute and normalised:
//   C <path> <inode>         file created
//   M <path> <inode>         directory made
//   R <from> <to> <inode>    renamed (the replaced file kept)
//   U <path>                 file removed (kept)
//   D <path>                 directory removed
//   S <inode> <size>         file synced: its first <size> bytes on disk
//   Y <path>                 directory synced
//   T <inode> <size> <copy>  file cut (or extended) to <size>; <copy> holds
//                            what it held before
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/mg_xplat.h"

// The process's exit code when the recorder cuts it.
constexpr int kPowerCutExitCode = 86;

// Where the recorded program stops: `then` events after the `count`-th
// event (from 1) whose log line holds `match` ("" for any event); count 0:
// never.
struct PowerCutPoint {
    uint64_t count = 0;
    std::string match;
    uint64_t then = 0;
    // "<count>", "<count>:<match>" or "<count>:<match>+<then>"; false when
    // `text` is none of them.
    static bool Parse(const std::string& text, PowerCutPoint* point);
    std::string Text() const;
};

class PowerCutRecorder : public MgxFileTrace {
public:
    // Records below `root` into the file `log` (appended to), keeps replaced
    // and removed files in `keep` (on the file system of `root`), and ends the
    // process at `cut`.
    PowerCutRecorder(const std::string& root, const std::string& log, const std::string& keep,
                     const PowerCutPoint& cut);
    ~PowerCutRecorder() override;
    bool Ready() const { return m_log >= 0; }

    void Before(const MgxFileEvent& event) override;
    void After(const MgxFileEvent& event) override;

private:
    // The absolute, normalised form of `path`; "" when it lies outside the root.
    std::string Below(const char* path) const;
    void Keep(const std::string& path);
    void Record(const std::string& line);

    std::string m_root;
    std::string m_keep;
    int m_log = -1;
    PowerCutPoint m_cut;
    std::mutex m_lock;
    uint64_t m_matched = 0;
    uint64_t m_copies = 0;
    uint64_t m_after = 0;  // events since the count-th match
};

// What was below a root before the program started, by path relative to it
// ("" the root itself).
struct PowerCutNode {
    ino_t inode = 0;
    uint64_t size = 0;
    bool directory = false;
};
using PowerCutSnapshot = std::map<std::string, PowerCutNode>;

PowerCutSnapshot TakePowerCutSnapshot(const std::filesystem::path& root);

// Applies the cut that `log` (with the files in `keep`) describes to `root`,
// taken as `before` when the program started (see the top of this file).
// The root is replaced whole (its path stays). False, with *report saying
// why, when it could not be done; else *report lists what the cut changed.
bool ApplyPowerCut(const std::filesystem::path& root, const PowerCutSnapshot& before,
                   const std::filesystem::path& log, const std::filesystem::path& keep,
                   std::string* report);
