// A small second program for the shutdown tests: it plays the waiting server
// or the requesting process, with the program directory given on the
// command line, and reports on standard output (one line per event; journal
// entries as "J <component bit> <message>").
//
//   mg_shutdown_peer server <dir> [web|service]
//   mg_shutdown_peer request <dir> --restart|--shutdown|--shutdown-unrecognized|
//                                  --shutdown-unspecified [web|service]
//   mg_shutdown_peer word <dir> <text>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/mg_journal.h"
#include "core/mg_shutdown.h"

namespace {

// Stands in as the journal's output routine and keeps only the component and the message. Messages
// longer than 1023 characters are cut by vsnprintf.
void PrintJournal(const char*, int, const char*, unsigned, int, int, JournalComponent component,
                  const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Finds the lowest set bit, so component 8 prints as 3. The bound stops the shift at 63, which
    // is also what a component of 0 prints.
    int bit = 0;
    while (bit < 63 && !(component & (1ull << bit))) ++bit;
    printf("J %d %s\n", bit, text);
    // Output to a pipe is buffered in blocks, so without the flush a waiting reader would not see
    // the line until much later.
    fflush(stdout);
}

// The attribute lets the compiler check arguments against the format, as it does for printf.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

void Callback(void* context, bool) { Say("callback %s", static_cast<const char*>(context)); }

// Plays the waiting side once, from setup to teardown; a failed setup step returns 5. "ready" is
// printed only after the handlers and callbacks are in place, so a reader that waits for it can
// then send its request.
int RunServer(const char* context) {
    bool web = context && strcmp(context, "web") == 0;
    bool service = context && strcmp(context, "service") == 0;
    ShutdownController& controller = ShutdownController::sm_oController;
    if (!controller.Init(nullptr, false)) return 5;
    ShutdownSignalHandler::SetServiceContext(service);
    ShutdownSignalHandler::AddOurOwnConsoleControlEventHandler();
    if (!ShutdownController::ClassInit()) return 5;
    // Writable arrays, because the callback context is a plain void pointer, to which a string
    // literal does not convert. The two names tell the callbacks apart in the output.
    static char first[] = "first", second[] = "second";
    ShutdownController::sm_cblShutdown.Add(Callback, first, true);
    ShutdownController::sm_cblShutdown.Add(Callback, second, true);
    Say("ready");
    int reason = controller.WaitForAnyShutdownRequest();
    Say("woke %d", reason);
    bool restart = controller.HandleShutdownReason(reason, web || service);
    Say("restart %d", restart ? 1 : 0);
    ShutdownController::sm_cblShutdown.RunAll();
    // Teardown runs in the reverse order of setup.
    ShutdownController::ClassFini();
    ShutdownSignalHandler::RemoveConsoleControlEventHandler();
    controller.Close();
    Say("done");
    return 0;
}

// Null is a real choice here, as --shutdown-unspecified sends it, so the separate flag is what
// marks an unknown option. The context changes the word only for --restart and --shutdown.
const char* WordFor(const char* option, const char* context, bool* send) {
    bool web = context && strcmp(context, "web") == 0;
    bool service = context && strcmp(context, "service") == 0;
    *send = true;
    if (strcmp(option, "--restart") == 0)
        return web ? kShutdownWordRestartByWeb
                   : service ? kShutdownWordRestartByService : kShutdownWordRestart;
    if (strcmp(option, "--shutdown") == 0)
        return web ? kShutdownWordShutdownByWeb
                   : service ? kShutdownWordShutdownByService : kShutdownWordShutdown;
    if (strcmp(option, "--shutdown-unrecognized") == 0) return "";
    if (strcmp(option, "--shutdown-unspecified") == 0) return nullptr;
    *send = false;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    // The journal is hooked up before the first controller call, so entries made while the
    // directory is set are printed too.
    JournalCallback = PrintJournal;
    g_journalLevel = JL_DEB;
    if (argc < 3) return 2;
    if (!ShutdownController::sm_oController.SetProgramDirectory(argv[2])) return 2;
    if (strcmp(argv[1], "server") == 0) return RunServer(argc > 3 ? argv[3] : nullptr);
    if (strcmp(argv[1], "request") == 0 && argc > 3) {
        bool send = false;
        const char* word = WordFor(argv[3], argc > 4 ? argv[4] : nullptr, &send);
        // An unknown option ends with 2, like other wrong usage, and nothing is sent.
        if (!send) return 2;
        ShutdownController::sm_oController.GenerateCrossProcess_ShutdownRequest(word);
        Say("sent");
        return 0;  // whatever the sending achieved
    }
    if (strcmp(argv[1], "word") == 0 && argc > 3) {
        // Passes the text through as given, so a test can send words that WordFor would not
        // produce.
        ShutdownController::sm_oController.GenerateCrossProcess_ShutdownRequest(argv[3]);
        Say("sent");
        return 0;
    }
    return 2;
}
