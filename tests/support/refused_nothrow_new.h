// A test program that links refused_nothrow_new.cpp replaces the global
// operator new and delete with its own, through which one nothrow
// allocation of a chosen size can be made to fail: the way to reach the
// code that handles a refused allocation without starving the process.
#pragma once

#include <cstddef>

// Arms the refusal of the next nothrow allocation of exactly `size` bytes
// (0 disarms it). One allocation is refused, then the refusal is disarmed.
void RefuseNextNothrowNew(size_t size);
