/*
 * Reads one line from the terminal with echo off and puts the old settings back afterwards. The
 * settings are saved in static storage, where the signal handler can reach them. The order
 * matters: save, set the flag, install the handlers, then switch echo off; at the end the terminal
 * is restored before the handlers.
 */
#include "core/mg_console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/mg_journal.h"

namespace {

// The settings to restore, for the signal handler; valid while
// s_restorePending is set.
struct termios s_savedMode;
volatile sig_atomic_t s_restorePending = 0;

constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The signal is blocked while its handler runs, so the raised one is delivered on return, when the
// default action is already in place.
void RestoreAndReraise(int signal) {
    // Async-signal-safe only: tcsetattr, sigaction, raise.
    if (s_restorePending) tcsetattr(STDIN_FILENO, TCSANOW, &s_savedMode);
    s_restorePending = 0;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

}  // namespace

bool MgxConsole_GetPasswordFromStdInWithNoEcho(char* buffer, size_t size) {
    if (!buffer || size < 2) {
        JOURNAL(JL_ALW, JS_ERRO, JC_XPLAT,
                "'GetPasswordNoEcho' was called with invalid argument values");
        return false;
    }
    memset(buffer, 0, size);
    // Tells a closed descriptor apart from one that is open but no terminal, which tcgetattr
    // reports below.
    if (fcntl(STDIN_FILENO, F_GETFD) == -1) {
        JOURNAL(JL_ALW, JS_ERRO, JC_XPLAT,
                "'GetStdHandle(STD_INPUT_HANDLE)' failed: GetLastError() = %u",
                static_cast<unsigned>(errno));
        return false;
    }
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0) {
        JOURNAL(JL_ALW, JS_ERRO, JC_XPLAT, "'GetConsoleMode' failed: GetLastError() = %u",
                static_cast<unsigned>(errno));
        return false;
    }

    // A signal during the read must not leave the terminal without echo.
    s_savedMode = mode;
    s_restorePending = 1;
    struct sigaction previous[sizeof kRestoreSignals / sizeof kRestoreSignals[0]];
    struct sigaction handler {};
    handler.sa_handler = RestoreAndReraise;
    sigemptyset(&handler.sa_mask);
    for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
        sigaction(kRestoreSignals[i], &handler, &previous[i]);
    auto restoreHandlers = [&]() {
        s_restorePending = 0;
        for (size_t i = 0; i < sizeof kRestoreSignals / sizeof kRestoreSignals[0]; ++i)
            sigaction(kRestoreSignals[i], &previous[i], nullptr);
    };

    struct termios silent = mode;
    // ECHONL is cleared too, since it would echo the line feed even without ECHO. Line editing
    // stays on.
    silent.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK | ECHONL);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &silent) != 0) {
        // Saved because the sigaction calls in restoreHandlers may change errno.
        int error = errno;
        restoreHandlers();
        JOURNAL(JL_ALW, JS_ERRO, JC_XPLAT,
                "'SetConsoleMode' failed (trying to disable input echoing): GetLastError() = %u",
                static_cast<unsigned>(error));
        return false;
    }

    bool ok = fgets(buffer, static_cast<int>(size), stdin) != nullptr;
    if (ok) {
        char* lineFeed = strchr(buffer, '\n');
        // With a size of 8, "password1" is stored as "passwor" and the loop drops "d1" and the
        // line feed.
        if (lineFeed) {
            *lineFeed = '\0';
        } else {
            // The line was longer than the buffer: drop its rest.
            int c;
            while ((c = getc(stdin)) != EOF && c != '\n') {
            }
        }
    } else {
        memset(buffer, 0, size);
    }
    // Done while the handlers are still installed, so a signal arriving just before it cannot
    // leave echo off.
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    restoreHandlers();
    return ok;
}
