// Start-up files and settings validation: the start-up options turned into
// the directory roots and the journal level, the first administrator taken
// from "startup.txt", and the files through which the server talks to its
// installation:
//   "startup.txt"     options left by vmtstartup; rewritten without the
//                     credentials and the secondary roots once they are used
//   "isready.txt"     "administrator exists", written once
//   "vmtally.pid"     the process id while the server runs
//   server-running    "server_running_<http port>.txt": the start time while
//                     the server runs; found at start, it tells of an
//                     unclean shutdown
// Every file is named relative to the current directory, which is the
// program directory. The MainThread members (ValidatePrimarySettings,
// ValidateSecondarySettings, DeleteOrphanedFavoriteReports) are declared in
// mg_main.h.
//
// Threads: all of this runs on the main thread before the workers exist,
// but for the first administrator's verifier, derived on a thread of its own
// meanwhile (mg_admin_verifier.h); the settings-tree lock is taken where the
// tree is read or changed.
#pragma once

#include <cstddef>

#include "core/mg_result.h"

// File names.
inline constexpr char kIsReadyFileName[] = "isready.txt";
inline constexpr char kIsReadyFileText[] = "administrator exists";
inline constexpr char kServerRunningFileFormat[] = "%sserver_running_%u.txt";
// At most this much of the server-running file is read (one byte less).
constexpr size_t kServerRunningReadSize = 100;
// The server-running path buffer (at most 511 characters).
constexpr size_t kServerRunningPathSize = 512;
// The settings node the first administrator is stored as.
inline constexpr char kAdministratorNodeName[] = "user_admin";
// The TLS key's passphrase setting.
inline constexpr char kSettingTlsKeyPassword[] = "preferences.protocols.http.ssl.password";
// The settings node that holds the secondary roots.
inline constexpr char kSettingPaths[] = "preferences.paths";
// The count and time of unclean shutdowns found at start.
inline constexpr char kSettingCrashCount[] = "preferences.update.crash_count";
inline constexpr char kSettingCrashTime[] = "preferences.update.crash_time";

// The settings root: the resolved buffer of the "settings-root" option
// (ends in "/"), or null before ValidatePrimarySettings filled it.
const char* GetSettingsRootPath();

// "default", "startup.txt", "environment", "command line" or "unknown": the
// first source bit of an option item's flags that applies.
const char* StartupOptionSourceName(int flags);

// Checks the "username" and "password" items of the merged start-up options,
// creates the administrator "user_admin" under "local_users" when both carry
// values, and requires that some local user is an administrator (writing
// "isready.txt" when it does not exist yet). False (journalled) when the
// start must stop.
bool HandleExternalStartupOptions();

// Writes "startup.txt" again with only the lines the settings do not keep:
// primary options and names overridden from the environment or the command
// line (and names the merged list does not know). Nothing when the file was
// not read at this start. The file is written under a temporary name with
// mode 0600 and renamed into place; a failure is journalled (the credentials
// may then still be in the file) and returned.
ResultCode RewriteStartupFile();

// The server-running file's path, formed once from
// preferences.protocols.http.port (0 when missing or naming no port).
const char* GetServerRunningFilePath();
// Forgets the formed path (tests that change the port).
void ResetServerRunningFilePath();
// RC_SUCCESS when no server-running file exists; RC_NOT_SHUT_DOWN
// (19) after journalling when the last start left one behind.
ResultCode TestServerRunningFileExistence();
// Records an unclean previous shutdown (repair flag, crash count and time,
// saved at once; a failed save is journalled) and writes the file with the
// start time. RC_SUCCESS, RC_OPEN_FAILED, RC_WRITE_FAILED or
// RC_DELETE_FAILED.
ResultCode CreateServerRunningFile();
// Writes "vmtally.pid". RC_SUCCESS, RC_OPEN_FAILED or RC_DELETE_FAILED.
ResultCode CreatePidFile();
// Removing both at shutdown; false (journalled) when the file could not be
// deleted (also when it was absent).
bool DeletePidFile();
bool DeleteServerRunningFile();
