// vmtally: the log-analysis and reporting server.
#include <malloc.h>

#include "core/mg_exit.h"
#include "core/mg_xplat.h"
#include "frame/mg_main.h"

// Bytes a malloc arena takes beyond a request when it grows, and keeps free
// at its top when it trims. By default a thread's arena grows a page at a
// time, each growth an mprotect that waits for the process's memory-map
// lock, which the memory spaces hold for milliseconds while they make huge
// pages present: a log reader, which mallocs a few texts per line, spent
// about 0.2 s per million lines in some 450 such waits.
constexpr int kMallocTopPad = 8 << 20;

int main(int argc, char** argv) {
    MgxSystem_PinLocalTimeZone();
    mallopt(M_TOP_PAD, kMallocTopPad);
    int code = MainThread::Main(argc, argv);
    VmtExit(code, "mg_main", __LINE__, "main", true);
    return code;
}
