/*
 * Journals an exit request with its code and call site, then, unless told not to exit, flushes
 * stdout and leaves through the test replacement or std::exit.
 */
#include "core/mg_exit.h"

#include <cstdlib>

#include "core/mg_journal.h"

namespace {
VmtExitFunction g_exitFunction = nullptr;
}  // namespace

void SetVmtExitFunctionForTest(VmtExitFunction function) { g_exitFunction = function; }

void VmtExit(int code, const char* file, int line, const char* function, bool noExit) {
    if (!file) file = "";
    if (!function) function = "";
    if (code != 0) {
        JOURNAL_AT("VmtExit", JL_ALW, JS_ERRO, JC_UNDEF,
                   "Exiting process -- exit code: %d (%s:%d:%s)", code, file, line, function);
    }
    if (noExit) return;
    if (code == 0) {
        JOURNAL_AT("VmtExit", JL_ALW, JS_INFO, JC_UNDEF,
                   "Exiting process -- exit code: %d (%s:%d:%s)", code, file, line, function);
    }
    // std::exit flushes stdout itself; a replacement that throws or jumps away does not.
    fflush(stdout);
    if (g_exitFunction) g_exitFunction(code);
    std::exit(code);
}
