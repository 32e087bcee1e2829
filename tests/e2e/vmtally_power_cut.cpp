// vmtally with a power-cut recorder (support/power_cut.h) installed before
// anything else runs: the end-to-end power-cut test runs it in a program
// directory in place of the server. The recorder is set by the environment:
//   VMT_POWER_CUT_ROOT  the directory whose files are recorded
//   VMT_POWER_CUT_LOG   the event log (appended to)
//   VMT_POWER_CUT_KEEP  where replaced and removed files are kept
//   VMT_POWER_CUT_AT    the cut point ("<count>" or "<count>:<match>"; "0"
//                       runs to the end)
// Anything missing or malformed ends the program with 2 before it starts.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "core/mg_exit.h"
#include "core/mg_xplat.h"
#include "frame/mg_main.h"
#include "support/power_cut.h"

int main(int argc, char** argv) {
    const char* root = getenv("VMT_POWER_CUT_ROOT");
    const char* log = getenv("VMT_POWER_CUT_LOG");
    const char* keep = getenv("VMT_POWER_CUT_KEEP");
    const char* at = getenv("VMT_POWER_CUT_AT");
    PowerCutPoint cut;
    if (!root || !log || !keep || !at || !PowerCutPoint::Parse(at, &cut)) {
        fprintf(stderr, "vmtally_power_cut: VMT_POWER_CUT_ROOT, _LOG, _KEEP and _AT are needed\n");
        return 2;
    }
    // Never destroyed: threads may still sync while the process exits.
    static PowerCutRecorder* const recorder = new PowerCutRecorder(root, log, keep, cut);
    if (!recorder->Ready()) {
        perror("vmtally_power_cut: event log");
        return 2;
    }
    MgxFile_SetTrace(recorder);
    // As vmtally's own start.
    MgxSystem_PinLocalTimeZone();
    mallopt(M_TOP_PAD, 8 << 20);
    int code = MainThread::Main(argc, argv);
    VmtExit(code, "mg_main", __LINE__, "main", true);
    return code;
}
