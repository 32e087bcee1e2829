// Test helpers: a fresh temporary directory that lives as long as the
// object, and whole-file reads and writes for checking what code wrote.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// Makes "/tmp/<prefix>XXXXXX" when constructed (throws when it cannot, which
// fails the test) and removes it with everything in it when destroyed.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "mg_test_") {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory, without a trailing "/".
    const std::string& path() const { return m_path; }
    // `name` (a relative path) inside the directory.
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The whole file as bytes; false (content untouched) when it cannot be opened.
inline bool ReadFile(const std::filesystem::path& path, std::string* content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The whole file as bytes; "" when it cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
    std::string content;
    ReadFile(path, &content);
    return content;
}

// Replaces the file's content with `text` (created, with its folders, when
// missing).
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
