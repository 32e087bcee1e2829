// Test helper: how often a text holds a part (overlapping ones counted),
// for checking how many times a journal, a log or an output said a thing.
#pragma once

#include <string>

inline int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}
