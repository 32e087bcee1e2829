// vmtservice entry point: handles the standard options, or runs the server
// as a service until it is stopped.
#include "service/mg_myservice.h"

int main(int argc, char** argv) {
    int exitCode = 0;
    {
        CMyService service(kServiceName);
        if (service.ParseStandardArgs(argc, argv)) {
            exitCode = service.ParsedExitCode();
        } else {
            service.StartService();
            exitCode = service.ExitCode();
        }
    }
    return exitCode;
}
