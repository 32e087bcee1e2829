// vmtstartup entry point.
#include "startup/mg_startup_tool.h"

int main(int argc, char** argv) {
    return StartupToolMain(argc, argv);
}
