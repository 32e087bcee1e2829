// Console input: reading a password from the terminal without echo.
#pragma once

#include <cstddef>

// Reads one line of at most size - 1 characters from the standard input
// with the terminal's echo switched off, cut at its first LF (the rest of
// a longer line is read and dropped, so it is never taken as the next
// entry). The terminal's settings are restored before returning, and also
// when SIGINT, SIGTERM, SIGHUP or SIGQUIT arrives meanwhile (the signal is
// then raised again with its default action).
//
// False, with `buffer` cleared, when the read fails or meets end of input.
// False with an (ALW/ERRO, XPLAT) journal entry when `buffer` is null or
// `size` is below 2 ("'GetPasswordNoEcho' was called with invalid argument
// values"), when the standard input is closed ("'GetStdHandle(
// STD_INPUT_HANDLE)' failed: GetLastError() = %u"), is not a terminal
// ("'GetConsoleMode' failed: GetLastError() = %u") or refuses the new
// settings ("'SetConsoleMode' failed (trying to disable input echoing):
// GetLastError() = %u"); the number is the errno. Not thread-safe: one
// caller at a time, on the main thread.
bool MgxConsole_GetPasswordFromStdInWithNoEcho(char* buffer, size_t size);
