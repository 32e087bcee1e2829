// Helpers shared by the two sources of the paged AVL tree: allocation
// through the test seam g_avlAllocFault, and whole reads and writes that
// fold their bytes into a running CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/mg_memspace.h"
#include "logdb/mg_crc32.h"

namespace avl_detail {

// msmalloc / mscalloc / msrealloc, unless the seam refuses `step`.
void* Allocate(mspace space, size_t bytes, const char* step);
void* AllocateZeroed(mspace space, size_t bytes, const char* step);  // mscalloc
void* Reallocate(mspace space, void* block, size_t bytes, const char* step);

// Reads or writes exactly `bytes` (0 always succeeds) and, when crc is
// given, folds them into *crc. False on a short read or write.
bool ReadAll(FILE* file, void* data, size_t bytes, uint32_t* crc);
bool WriteAll(FILE* file, const void* data, size_t bytes, uint32_t* crc);

}  // namespace avl_detail
