// Helpers of the settings store and commit tests: a fresh temporary
// directory per test, whole-file reads and writes, and snapshots of a
// directory tree.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

// Missing parent directories are created first, and an existing file is replaced as a whole.
// Binary mode keeps line ends as given.
inline void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty text; use Exists to tell it from an empty file.
inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The mask drops the file type bits: a regular file's 0100600 becomes 0600. A path that stat
// cannot read gives 0.
inline unsigned FileMode(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every file below root (relative path -> content); directories as
// "<path>/" with an empty content.
using Snapshot = std::map<std::string, std::string>;

// A missing root gives an empty snapshot. The "/" at the end of a directory's key keeps it apart
// from an empty file.
inline Snapshot TakeSnapshot(const std::string& root) {
    Snapshot snap;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec)) return snap;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = std::filesystem::relative(it->path(), root, ec).string();
        if (it->is_directory(ec))
            snap[rel + "/"] = "";
        else
            snap[rel] = ReadText(it->path().string());
    }
    return snap;
}

// The tree is removed first, so files that are not in the snapshot disappear too.
inline void RestoreSnapshot(const std::string& root, const Snapshot& snap) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    std::filesystem::create_directories(root, ec);
    for (const auto& [rel, text] : snap) {
        if (!rel.empty() && rel.back() == '/')
            std::filesystem::create_directories(root + "/" + rel, ec);
        else
            WriteText(root + "/" + rel, text);
    }
}

inline std::string Describe(const Snapshot& snap) {
    std::string s;
    for (const auto& [rel, text] : snap) s += rel + (rel.back() == '/' ? "" : " [" + text + "]") + "\n";
    return s;
}
