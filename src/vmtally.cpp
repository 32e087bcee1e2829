// vmtally: the log-analysis and reporting server.
#include "core/mg_exit.h"
#include "frame/mg_main.h"

int main(int argc, char** argv) {
    int code = MainThread::Main(argc, argv);
    VmtExit(code, "mg_main", __LINE__, "main", true);
    return code;
}
