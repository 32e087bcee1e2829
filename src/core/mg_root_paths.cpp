#include "core/mg_root_paths.h"

const char* RootPathTable[kRootPathCount] = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, kPidFileName,
};

const char* GetRootPath(int index) {
    if (index < 0 || index >= kRootPathCount) return nullptr;
    return RootPathTable[index];
}
