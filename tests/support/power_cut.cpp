// The power-cut recorder and the cut itself (power_cut.h).
#include "support/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// `path` made absolute (against the working directory) with "." and ".."
// resolved and repeated or final "/" dropped, without looking at the disk.
std::string Normal(const std::string& path) {
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        char cwd[4096];
        // An empty result marks a path that could not be made absolute, because the working
        // directory could not be read.
        if (!getcwd(cwd, sizeof cwd)) return "";
        whole = std::string(cwd) + "/" + whole;
    }
    std::vector<std::string> parts;
    std::stringstream in(whole);
    // Splitting at "/" turns the leading, repeated and final slashes into empty parts, which are
    // dropped with the "." ones: "/a//b/../c/" leaves a and c, so the result is "/a/c".
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".") continue;
        // At the top there is nothing left to pop, so ".." stays at "/", as it does in the file
        // system.
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// Splits an event log line at its tabs and keeps empty fields, since an "R" line has an empty path
// for an end outside the root. The last field is pushed even when empty, so the result holds at
// least one field and Apply can read f[0] of an empty line.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
        fields.push_back(line.substr(at, tab - at));
    fields.push_back(line.substr(at));
    return fields;
}

// Per thread: the size of the file a sync announced, taken before it ran,
// so that bytes appended while it ran never count as synced; and the copy
// of a file a truncation announced.
thread_local uint64_t t_syncSize = 0;
// Left empty when the copy failed; the "T" line then ends in an empty field, which the replay
// refuses if it needs those bytes.
thread_local std::string t_truncatedCopy;

// Copies what the descriptor's file holds to `to`; false when it cannot.
bool CopyDescriptor(int fd, const std::string& to) {
    // Opening through /proc gives a separate file offset, so the copy starts at byte 0, does not
    // move the program's own position, and works on a descriptor opened for writing alone.
    const int in = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buffer[65536];
    // A read error (n below 0) or a short write makes the whole copy fail; n equal to 0 is the end
    // of the file.
    for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) != 0;)
        ok = n > 0 && write(out, buffer, size_t(n)) == n;
    close(in);
    if (out >= 0) close(out);
    return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// PowerCutPoint
// ---------------------------------------------------------------------------

namespace {

// Asks for digits alone because std::stoull would also take leading blanks, a sign, or a number
// with other text after it.
bool IsNumber(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// Takes the number before the first ":" and, after the last "+", the number of further events:
// "2:Y+1" gives count 2, match "Y" and then 1. "2+1" is refused, since without a colon the whole
// text has to be a number, and so is "2:a+b", since "b" is none. *point is untouched when the text
// is refused.
bool PowerCutPoint::Parse(const std::string& text, PowerCutPoint* point) {
    const size_t colon = text.find(':');
    const size_t plus = text.rfind('+');
    const bool then = colon != std::string::npos && plus != std::string::npos && plus > colon;
    const std::string number = text.substr(0, colon);
    if (!IsNumber(number) || (then && !IsNumber(text.substr(plus + 1)))) return false;
    point->count = std::stoull(number);
    point->match = colon == std::string::npos ? ""
                   : then                     ? text.substr(colon + 1, plus - colon - 1)
                                              : text.substr(colon + 1);
    point->then = then ? std::stoull(text.substr(plus + 1)) : 0;
    return true;
}

// Leaves out an empty match and a zero `then`: count 2 with match "Y" gives "2:Y", and with then 1
// it gives "2:Y+1".
std::string PowerCutPoint::Text() const {
    return std::to_string(count) + (match.empty() ? "" : ":" + match) +
           (then == 0 ? "" : "+" + std::to_string(then));
}

// ---------------------------------------------------------------------------
// The recorder
// ---------------------------------------------------------------------------

PowerCutRecorder::PowerCutRecorder(const std::string& root, const std::string& log,
                                   const std::string& keep, const PowerCutPoint& cut)
    : m_root(Normal(root)), m_keep(Normal(keep)), m_cut(cut) {
    // O_APPEND puts every write at the end of the log and leaves earlier lines in place. When the
    // open fails, m_log is -1, which is what Ready tests.
    m_log = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

PowerCutRecorder::~PowerCutRecorder() {
    if (m_log >= 0) close(m_log);
}

std::string PowerCutRecorder::Below(const char* path) const {
    if (!path) return "";
    std::string normal = Normal(path);
    // The "/" in the compared prefix keeps a sibling out: with the root "/t/run", "/t/run2/x" is
    // not below it. The root itself counts as below, so that a sync of it is logged.
    if (normal == m_root || normal.compare(0, m_root.size() + 1, m_root + "/") == 0) return normal;
    return "";
}

// Has to run before the call that takes the name away, while the file can still be linked. An
// empty path (outside the root), a rename target that does not exist yet, and anything but a
// regular file are passed over; lstat keeps a symbolic link from being followed.
void PowerCutRecorder::Keep(const std::string& path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // The inode names the kept file; linked once, it stays for the cut.
    link(path.c_str(), (m_keep + "/" + std::to_string(st.st_ino)).c_str());
}

void PowerCutRecorder::Record(const std::string& line) {
    // One lock covers both the write and the counting, so events are counted in the order their
    // lines have in the log.
    std::lock_guard<std::mutex> hold(m_lock);
    const std::string text = line + "\n";
    // The line is written before the cut is tested, so the event that ends the process is itself
    // in the log and gets replayed.
    if (write(m_log, text.data(), text.size()) != ssize_t(text.size()) || m_cut.count == 0) return;
    // With count 2 and then 1, the first matching line makes m_matched 1 and returns; the second
    // makes it 2 and falls through with m_after 0, which is not yet 1. The next line, matching or
    // not, raises m_after to 1 and the process ends. With then 0 it ends at the second match.
    if (m_matched < m_cut.count) {
        if (line.find(m_cut.match) == std::string::npos || ++m_matched < m_cut.count) return;
    } else {
        ++m_after;
    }
    // The power goes: nothing this process would write from here on
    // counts. Straight to the system, past every exit handler (a sanitizer's
    // leak check among them, which would stop the other threads first).
    if (m_after == m_cut.then) syscall(SYS_exit_group, kPowerCutExitCode);
}

// Saves what the call is about to destroy or change; nothing is logged until After, which relies
// on the size or copy name left here in the thread's own variables.
void PowerCutRecorder::Before(const MgxFileEvent& event) {
    switch (event.op) {
        case MgxFileOp::kRename:
        case MgxFileOp::kRenameReplace:
            Keep(Below(event.target));
            break;
        case MgxFileOp::kRemove:
            Keep(Below(event.path));
            break;
        case MgxFileOp::kSync: {
            struct stat st;
            // A size that cannot be read becomes 0, so the sync then counts as having made no
            // bytes durable.
            t_syncSize = fstat(event.fd, &st) == 0 ? uint64_t(st.st_size) : 0;
            break;
        }
        case MgxFileOp::kTruncate: {
            // A cut not synced may be undone by a power cut: the bytes it
            // takes away are kept for that.
            std::lock_guard<std::mutex> hold(m_lock);
            // The counter, raised under the lock, gives every truncation a copy of its own, even
            // when threads truncate at once.
            t_truncatedCopy = m_keep + "/truncated" + std::to_string(++m_copies);
            if (!CopyDescriptor(event.fd, t_truncatedCopy)) t_truncatedCopy.clear();
            break;
        }
        default:
            break;
    }
}

// Writes one log line for an event that concerns the root. Syncs and truncations are logged by
// inode and not filtered by path, while the other events are dropped when their paths lie outside
// the root.
void PowerCutRecorder::After(const MgxFileEvent& event) {
    struct stat st;
    // Both lambdas fill the shared `st`. An inode of 0 stands for a path that could not be looked
    // up.
    auto inode = [&](const std::string& path) {
        return std::to_string(lstat(path.c_str(), &st) == 0 ? st.st_ino : 0);
    };
    auto fd = [&] { return fstat(event.fd, &st) == 0; };
    const std::string path = Below(event.path);
    switch (event.op) {
        case MgxFileOp::kCreate:
            if (!path.empty() && fd()) Record("C\t" + path + "\t" + std::to_string(st.st_ino));
            break;
        case MgxFileOp::kMakeDirectory:
            if (!path.empty()) Record("M\t" + path + "\t" + inode(path));
            break;
        case MgxFileOp::kRename:
        case MgxFileOp::kRenameReplace: {
            const std::string target = Below(event.target);
            // One end below the root is enough: a file moved in has an empty first path and one
            // moved out an empty second, and the replay treats these as an arrival and a removal.
            if (!path.empty() || !target.empty())
                Record("R\t" + path + "\t" + target + "\t" + inode(Normal(event.target)));
            break;
        }
        case MgxFileOp::kRemove:
            if (!path.empty()) Record("U\t" + path);
            break;
        case MgxFileOp::kRemoveDirectory:
            if (!path.empty()) Record("D\t" + path);
            break;
        case MgxFileOp::kSync:
            // The size is the one Before took, not st.st_size, which may already include bytes
            // appended during the sync.
            if (fd()) Record("S\t" + std::to_string(st.st_ino) + "\t" + std::to_string(t_syncSize));
            break;
        case MgxFileOp::kSyncDirectory:
            if (!path.empty()) Record("Y\t" + path);
            break;
        case MgxFileOp::kTruncate:
            // Here st.st_size is the length after the truncation; the earlier bytes are in the
            // copy named last.
            if (fd())
                Record("T\t" + std::to_string(st.st_ino) + "\t" + std::to_string(st.st_size) +
                       "\t" + t_truncatedCopy);
            break;
    }
}

// ---------------------------------------------------------------------------
// The cut
// ---------------------------------------------------------------------------

PowerCutSnapshot TakePowerCutSnapshot(const fs::path& root) {
    // The replay takes every size and entry found here as already on disk, so the snapshot belongs
    // before the program's first write. An entry that vanishes during the walk is skipped.
    PowerCutSnapshot snapshot;
    struct stat st;
    if (lstat(root.c_str(), &st) == 0) snapshot[""] = {st.st_ino, 0, true};
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (lstat(entry.path().c_str(), &st) != 0) continue;
        snapshot[fs::relative(entry.path(), root).string()] = {st.st_ino, uint64_t(st.st_size),
                                                               S_ISDIR(st.st_mode)};
    }
    return snapshot;
}

namespace {

// The parent of "a/b/c" is "a/b"; that of "c" is "", the key under which the snapshot holds the
// root.
std::string ParentOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? "" : relative.substr(0, slash);
}

std::string NameOf(const std::string& relative) {
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// The disk's view, replayed from the snapshot and the event log. A
// directory's durable entries belong to the directory (its inode), wherever
// a rename takes it.
class Replay {
public:
    // Starts with the live and durable views equal. Each directory gets a durable listing even
    // when it is empty, because a missing listing means "never synced". `root` has to be in the
    // normalised form the recorder logs, or no logged path would match it.
    Replay(const std::string& root, const PowerCutSnapshot& before) : m_root(root + "/") {
        auto top = before.find("");
        m_rootInode = top == before.end() ? 0 : top->second.inode;
        m_durable[m_rootInode];
        for (const auto& [path, node] : before) {
            if (path.empty()) continue;
            m_live[path] = node;
            m_durable[InodeOf(ParentOf(path), before)][NameOf(path)] = node;
            if (node.directory) m_durable[node.inode];
            if (!node.directory) m_synced[node.inode] = node.size;
        }
    }

    // Each kind of line is accepted with its exact number of fields, so a line broken off short is
    // refused and not half applied. Creations, renames and removals change the live view; a
    // durable listing changes at a "Y" line.
    bool Apply(const std::string& line) {
        const std::vector<std::string> f = Fields(line);
        const std::string& op = f[0];
        if ((op == "C" || op == "M") && f.size() == 3) {
            const ino_t inode = ino_t(std::stoull(f[2]));
            if (const std::string path = Relative(f[1]); !path.empty())
                m_live[path] = {inode, 0, op == "M"};
            // The system may give a new file the inode number of a deleted one, so the old synced
            // size and copy must not carry over to it.
            if (op == "C") {
                m_synced[inode] = 0;
                m_before.erase(inode);
            }
        } else if (op == "R" && f.size() == 4) {
            Move(Relative(f[1]), Relative(f[2]), ino_t(std::stoull(f[3])));
        } else if ((op == "U" || op == "D") && f.size() == 2) {
            Erase(Relative(f[1]));
        } else if (op == "S" && f.size() == 3) {
            const ino_t inode = ino_t(std::stoull(f[1]));
            m_synced[inode] = std::stoull(f[2]);
            m_before.erase(inode);
        } else if (op == "T" && f.size() == 4) {
            // Until a sync, the disk may still hold the bytes the cut took
            // away: they are read from the copy made before the first cut.
            const ino_t inode = ino_t(std::stoull(f[1]));
            // Say 100 bytes are synced. A cut to 40 is below that, so the copy is noted; a further
            // cut to 10 keeps the first copy, as the later one no longer holds all 100. A cut to
            // 100 or more takes no synced bytes and needs no copy.
            if (!m_before.count(inode) && m_synced[inode] > std::stoull(f[2])) {
                if (f[3].empty()) return false;
                m_before[inode] = f[3];
            }
        } else if (op == "Y" && f.size() == 2) {
            // Relative gives "" both for the root and for a path outside it, so the root is told
            // apart first. A sync of a directory the live view does not know is ignored.
            const bool top = f[1] + "/" == m_root;
            const std::string directory = top ? "" : Relative(f[1]);
            if (!top && (directory.empty() || !m_live.count(directory))) return true;
            auto& entries = m_durable[top ? m_rootInode : m_live[directory].inode];
            // Clearing first makes earlier removals and renames out of this directory durable too.
            // The listing is then refilled with direct children; a subdirectory's own contents
            // wait for its own sync.
            entries.clear();
            for (const auto& [path, node] : m_live)
                if (ParentOf(path) == directory) entries[NameOf(path)] = node;
        } else {
            return false;
        }
        return true;
    }

    ino_t RootInode() const { return m_rootInode; }
    const std::map<std::string, PowerCutNode>& Live() const { return m_live; }
    // Null for a directory made and never synced: nothing in it is durable.
    const std::map<std::string, PowerCutNode>* Durable(ino_t directory) const {
        auto it = m_durable.find(directory);
        return it == m_durable.end() ? nullptr : &it->second;
    }
    uint64_t Synced(ino_t inode) const {
        auto it = m_synced.find(inode);
        return it == m_synced.end() ? 0 : it->second;
    }
    // The copy that holds the inode's synced bytes when a cut since its last
    // sync took some away; "" when the file itself holds them.
    std::string Before(ino_t inode) const {
        auto it = m_before.find(inode);
        return it == m_before.end() ? "" : it->second;
    }

private:
    ino_t InodeOf(const std::string& directory, const PowerCutSnapshot& before) const {
        return directory.empty() ? m_rootInode : before.at(directory).inode;
    }

    // The path below the root ("" for a path outside it, or the root).
    std::string Relative(const std::string& path) const {
        return path.compare(0, m_root.size(), m_root) == 0 ? path.substr(m_root.size()) : "";
    }

    void Erase(const std::string& path) {
        if (path.empty()) return;
        for (auto it = m_live.lower_bound(path); it != m_live.end();) {
            if (it->first != path && it->first.compare(0, path.size() + 1, path + "/") != 0) break;
            it = m_live.erase(it);
        }
    }

    void Move(const std::string& from, const std::string& to, ino_t inode) {
        std::vector<std::pair<std::string, PowerCutNode>> moved;
        for (auto it = m_live.lower_bound(from); !from.empty() && it != m_live.end(); ++it) {
            if (it->first != from && it->first.compare(0, from.size() + 1, from + "/") != 0) break;
            moved.emplace_back(it->first.substr(from.size()), it->second);
        }
        // The entries were collected first because this drops them. A move out of the root ends
        // after it, and a move within the root clears what stood at the target before the entries
        // go in: from "a" to "b", "a/x" has the rest "/x" and becomes "b/x".
        Erase(from);
        if (to.empty()) return;
        Erase(to);
        // Nothing was live under the old name, as when a file is moved in from outside, so an
        // entry is made from the logged inode.
        if (moved.empty()) moved.emplace_back("", PowerCutNode{inode, 0, false});
        for (const auto& [rest, node] : moved) m_live[to + rest] = node;
    }

    std::string m_root;
    ino_t m_rootInode = 0;
    // The tree as the program sees it, by path below the root; Builder compares the durable result
    // with it for its report.
    std::map<std::string, PowerCutNode> m_live;
    std::map<ino_t, std::map<std::string, PowerCutNode>> m_durable;
    std::map<ino_t, uint64_t> m_synced;
    std::map<ino_t, std::string> m_before;
};

// Where each inode's bytes are now: below the root or kept.
std::map<ino_t, fs::path> LocateInodes(const fs::path& root, const fs::path& keep) {
    std::map<ino_t, fs::path> where;
    struct stat st;
    // The root is searched first and emplace keeps the first path found, so a file still in place
    // is preferred to its kept link. Inode numbers are unique within one file system, which is why
    // both trees must share one.
    for (const fs::path& top : {root, keep}) {
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(top, error))
            if (lstat(entry.path().c_str(), &st) == 0) where.emplace(st.st_ino, entry.path());
    }
    return where;
}

// Writes the first `size` bytes of `from` as `to` with the mode and times
// of `like`.
bool CopyPrefix(const fs::path& from, const fs::path& to, uint64_t size, const fs::path& like) {
    struct stat st;
    if (stat(like.c_str(), &st) != 0) return false;
    std::ifstream in(from, std::ios::binary);
    std::string bytes(size, '\0');
    // Fails when the source holds fewer than `size` bytes, so a file is never padded with zeros.
    if (!in.read(bytes.data(), std::streamsize(size))) return false;
    std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
    // Set after the write, which would otherwise leave the current time as the modification time.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    return chmod(to.c_str(), st.st_mode & 07777) == 0 &&
           utimensat(AT_FDCWD, to.c_str(), times, 0) == 0;
}

// Turns the replayed durable view into real files, descending from the root's inode. `replay` and
// `report` are held by reference and must outlive it; ReportDropped depends on the paths Build has
// collected.
class Builder {
public:
    Builder(const Replay& replay, std::map<ino_t, fs::path> where, std::string* report)
        : m_replay(replay), m_where(std::move(where)), m_report(*report) {}

    // Lays the durable entries of the directory `inode`, found at
    // `directory`, out below `into`.
    bool Build(ino_t inode, const std::string& directory, const fs::path& into) {
        const auto* entries = m_replay.Durable(inode);
        // A directory whose own contents were never synced comes out empty, which is a result and
        // not a failure.
        if (!entries) return true;
        for (const auto& [name, node] : *entries) {
            const std::string path = directory.empty() ? name : directory + "/" + name;
            m_kept.insert(path);
            auto found = m_where.find(node.inode);
            if (node.directory) {
                std::error_code error;
                if (!fs::create_directory(into / name, error)) return Fail("mkdir " + path);
                // A directory removed since has no place to read permissions from and keeps those
                // it was created with.
                if (found != m_where.end())
                    fs::permissions(into / name, fs::status(found->second).permissions(), error);
                if (!Build(node.inode, path, into / name)) return false;
                continue;
            }
            // The bytes are neither below the root nor kept; this is reported and the build goes
            // on.
            if (found == m_where.end()) {
                m_report += "lost " + path + "\n";
                continue;
            }
            const std::string before = m_replay.Before(node.inode);
            const fs::path source = before.empty() ? found->second : fs::path(before);
            const uint64_t size = fs::file_size(found->second);
            const uint64_t synced = std::min(m_replay.Synced(node.inode), fs::file_size(source));
            // Equal sizes alone do not prove the bytes durable: with 100 bytes synced, a cut to 0
            // and 100 new bytes also give 100 and 100, and the noted copy tells them apart. With
            // no copy and equal sizes, a hard link is enough and keeps the mode and times.
            if (synced == size && before.empty()) {
                if (link(found->second.c_str(), (into / name).c_str()) != 0)
                    return Fail("link " + path);
            } else {
                // With 100 of 120 bytes synced, the first 100 are written and the report says "100
                // bytes of 120". After an unsynced cut from 100 to 40, they come from the copy and
                // it says "100 bytes of 40".
                if (!CopyPrefix(source, into / name, synced, found->second))
                    return Fail("copy " + path);
                m_report += (before.empty() ? "cut " : "cut undone for ") + path + ": " +
                            std::to_string(synced) + " bytes of " + std::to_string(size) + "\n";
            }
            auto live = m_replay.Live().find(path);
            // The path is gone from the live view or belongs to another file now, as after a
            // replacing rename whose directory was not synced: the old file returns under its
            // name.
            if (live == m_replay.Live().end() || live->second.inode != node.inode)
                m_report += "brought back " + path + "\n";
        }
        return true;
    }

    // Names the live entries the cut dropped.
    void ReportDropped() {
        for (const auto& [path, node] : m_replay.Live())
            if (!m_kept.count(path)) m_report += "dropped " + path + "\n";
    }

private:
    bool Fail(const std::string& what) {
        m_report += "failed to " + what + ": " + strerror(errno) + "\n";
        return false;
    }

    const Replay& m_replay;
    std::map<ino_t, fs::path> m_where;
    std::string& m_report;
    std::set<std::string> m_kept;
};

}  // namespace

bool ApplyPowerCut(const fs::path& root, const PowerCutSnapshot& before, const fs::path& log,
                   const fs::path& keep, std::string* report) {
    report->clear();
    // Normalised like the recorder's own root, so that the prefixes of the logged paths agree.
    Replay replay(Normal(root.string()), before);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!replay.Apply(line)) {
            *report = "unknown event log line: " + line;
            return false;
        }
    }
    // Both names are siblings of the root, so putting the result in place takes plain renames.
    // Leftovers of an earlier run are removed first.
    const fs::path staging = root.string() + ".cut";
    const fs::path old = root.string() + ".old";
    std::error_code error;
    fs::remove_all(staging, error);
    fs::remove_all(old, error);
    if (!fs::create_directory(staging, error)) {
        *report = "cannot make " + staging.string();
        return false;
    }
    fs::permissions(staging, fs::status(root).permissions(), error);
    // The inodes are located, and the tree built, while the root still has its name, because the
    // paths found lead into it.
    Builder builder(replay, LocateInodes(root, keep), report);
    if (!builder.Build(replay.RootInode(), "", staging)) return false;
    builder.ReportDropped();
    // The old tree is moved aside, not deleted, until the new one has its place; if the second
    // rename fails, it is still there under ".old".
    fs::rename(root, old, error);
    if (!error) fs::rename(staging, root, error);
    if (error) {
        *report += "cannot put the cut in place: " + error.message();
        return false;
    }
    // Files linked into the new tree keep their bytes, since this removes just their other name. A
    // failure here does not change the result.
    fs::remove_all(old, error);
    return true;
}
