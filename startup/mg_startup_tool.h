// vmtstartup: writes "startup.txt" with the first administrator's user name
// (Base64) and password (stored form) plus start-up options, for the server
// to read at its next start.
//
//   vmtstartup --prompt                        asks on the console; writes
//                                              "startup.txt" in the current
//                                              directory
//   vmtstartup <file> <user> <password> [--<name>=<value>]...
//   vmtstartup --encode-password               prints the coded form of a
//                                              password (asked twice at a
//                                              terminal, else the first line
//                                              of the standard input) for a
//                                              settings file
//
// Exit codes are result codes: 0 written (or help asked for), 1 empty user
// name or password / refused value, 2 out of memory, 10 cannot open the file,
// 12 cannot write it, 25 too many options, 26 console read failed, 27 the
// password codec key is unusable, 28 wrong arguments (usage printed; also an
// unknown option or a value with a line break).
#pragma once

#include <cstdarg>
#include <cstddef>

#include "core/mg_journal.h"
#include "core/mg_result.h"

// Longest user name read at the prompt, and the password buffer's size.
constexpr size_t kStartupToolUserNameMax = 255;
constexpr size_t kStartupToolPasswordBufferSize = 256;
// The user name taken when the prompt gets an empty answer.
constexpr const char* kStartupToolDefaultUserName = "admin";
// Every item the tool adds carries one of these bits, so Save writes them all.
constexpr int kStartupToolSaveMask = 0xF4;

// The program: parses the arguments, writes the file, returns the exit code.
// Installs StartupJournalPrintf as the journal at level 1 (normal).
int StartupToolMain(int argc, char** argv);

// The two credential values: Base64 of the user name's bytes and the
// password in the form a login sends (EncodePassword); the server keeps only
// a verifier of it (MakePasswordChecksum, settings/mg_password_verifier.h). A null input gives "". Both
// outputs are malloc'ed texts the caller frees. RC_SUCCESS, or
// RC_OUT_OF_MEMORY with both outputs null.
ResultCode BuildCredentialSettings(const char* userName, const char* password, char** userNameValue,
                                   char** passwordValue);

// One password line from the console without echo (see
// MgxConsole_GetPasswordFromStdInWithNoEcho).
bool GetPasswordNoEcho(char* buffer, size_t size);

// Lists the start-up options the tool accepts, one line each, after
// `indent`. "--updates-root" is accepted but not listed.
void PrintStartupToolOptions(const char* indent);

// The tool's journal: one plain entry (the journal's layout without the
// "VMTJ:" prefix, at most 1024 characters) on the standard output. Callers
// have tested the level; `flags` is not used.
void StartupJournalPrintf(const char* file, int line, const char* function, unsigned flags,
                          int level, int severity, JournalComponent component, const char* format,
                          ...) __attribute__((format(printf, 8, 9)));
