// vmtstartup entry point.
#include "core/mg_xplat.h"
#include "startup/mg_startup_tool.h"

int main(int argc, char** argv) {
    // Done before StartupToolMain, which may write journal entries.
    MgxSystem_PinLocalTimeZone();
    return StartupToolMain(argc, argv);
}
