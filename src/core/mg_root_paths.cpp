/*
 * Holds the process-wide table of root texts and swaps an entry for an owned copy while readers go
 * on.
 */
#include "core/mg_root_paths.h"

#include <list>
#include <mutex>
#include <string>

const char* RootPathTable[kRootPathCount] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, kPidFileName,
};

const char* GetRootPath(int index) {
    if (index < 0 || index >= kRootPathCount) return nullptr;
    return RootPathTable[index];
}

bool FitsRootPath(std::string_view value) {
    // "/data" has 5 characters but counts as 6 with its slash; an empty value counts as 1.
    const size_t held = value.size() + (value.empty() || value.back() != '/' ? 1 : 0);
    return held < kRootPathBufferSize;
}

bool SetRootPath(int index, const char* value) {
    if (index < 0 || index >= kRootPathCount || !value || !FitsRootPath(value)) return false;
    static std::mutex guard;
    static std::list<std::string> texts;  // never shrinks: see the header
    std::lock_guard<std::mutex> hold(guard);
    // A list never moves its elements, so pointers to earlier texts stay valid.
    RootPathTable[index] = texts.emplace_back(value).c_str();
    return true;
}
