/*
 * Turns the mount table into a list of volumes, one line at a time. Each line is split at white
 * space, its type is matched against two fixed lists, and only a match has its mount point decoded
 * and added. Splitting comes before decoding, because a decoded space would break a path in two. A
 * line that cannot be understood is journalled and skipped, and the rest of the table is still
 * read.
 */
#include "web/mg_volumes.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/mg_journal.h"

namespace {

const char* const kFixedTypes[] = {"ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs",
                                   "vfat", "exfat", "ntfs3", "zfs", "overlay"};
const char* const kRemoteTypes[] = {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};

template <size_t N>
bool OneOf(const std::string& type, const char* const (&types)[N]) {
    return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// The table writes space, tab, newline and backslash as "\ooo".
std::string Unescape(const std::string& field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            // "\040" gives 0*64 + 4*8 + 0 = 32, a space.
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

// The first entry for a mount point wins, together with its remote flag; a later one changes
// nothing.
void AddOnce(std::vector<Volume>& volumes, const std::string& mountPoint, bool remote) {
    for (const Volume& v : volumes)
        if (v.mountPoint == mountPoint) return;
    volumes.push_back({mountPoint, remote});
}

}  // namespace

std::vector<Volume> ListVolumes(const char* mountInfoPath) {
    std::vector<Volume> volumes{{"/", false}};
    std::ifstream table(mountInfoPath);
    if (!table) {
        JOURNAL(JL_NOR, JS_ERRO, JC_WEBSE, "The mount table %s cannot be read", mountInfoPath);
        return volumes;
    }
    // "id parent major:minor root mount-point options [optional...] - type source super-options"
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // The number of optional fields varies, so the type is found from the dash, not by
        // position. The size check below covers words[4].
        const auto dash = std::find(words.begin(), words.end(), "-");
        if (words.size() < 5 || dash == words.end() || dash + 1 == words.end()) {
            JOURNAL(JL_DEB, JS_WARN, JC_WEBSE, "Mount table line not understood: %s", line.c_str());
            continue;
        }
        const std::string& type = *(dash + 1);
        const bool remote = OneOf(type, kRemoteTypes);
        if (remote || OneOf(type, kFixedTypes)) AddOnce(volumes, Unescape(words[4]), remote);
    }
    return volumes;
}
