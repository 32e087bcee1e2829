// A settings source for the global context outside a running server: it
// knows the string bags' buffer size and nothing else, so that hour tables
// can be opened by tests and benchmarks without a settings tree.
#pragma once

#include <cstring>

#include "core/mg_global_context.h"

class StringBagSizeSource : public GlobalContextSource {
public:
    explicit StringBagSizeSource(int bufferSize) : m_bufferSize(bufferSize) {}
    void LockSettings() override {}
    void UnlockSettings() override {}
    bool ReadUnsigned(const char*, unsigned*) override { return false; }
    bool ReadInt(const char* path, int* value) override {
        if (strcmp(path, kSettingStringBagBufferSize) != 0) return false;
        *value = m_bufferSize;
        return true;
    }
    void EnsureTopLevelNode(const char*) override {}

private:
    int m_bufferSize;
};
