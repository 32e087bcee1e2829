// The settings store: the persisted settings tree kept in a directory of
// ".cfg" files (one per child of a directory node, one subdirectory per
// directory node), and the two long-lived roots CfgTree::sm_settingsTree
// ("settings") and CfgTree::sm_volatileTree ("volatile").
//
//   CfgTree::ClassInit               start-up: obsolete layout removed,
//                                    duplicate lines repaired, schema loaded,
//                                    interrupted commits recovered, defaults
//                                    installed into a directory that holds
//                                    no settings yet, settings read
//   CfgTree::ClassFini               shutdown: the tree saved (or, after a
//                                    failed start, copied to an emergency
//                                    directory), both roots freed
//   CfgTree::MakeBackupCopyOfSettings  rotated copy of the whole tree
//
// The directories come from SetCfgStoreDirectories; each ends in "/". The
// commit itself is mg_cfg_commit.h.
#pragma once

#include <string>
#include <vector>

class CfgNode;

// Entries of the settings directory.
constexpr const char kCfgPreferencesFile[] = "preferences.cfg";      // marks an initialised directory
constexpr const char kCfgObsoleteDirectory[] = "datatypes";          // deleted at every start
constexpr const char kCfgInvalidSuffix[] = ".invalid";               // a file before its repair
// Backup directories in the system directory.
constexpr const char kCfgBackupDirectory[] = "settings_backup";
constexpr const char kCfgShutdownBackupDirectory[] = "_shutdown_failure_temporary_settings_backup";
// Names of the two long-lived roots.
constexpr const char kCfgSettingsRootName[] = "settings";
constexpr const char kCfgVolatileRootName[] = "volatile";
// Default directories, relative to the program directory.
constexpr const char kCfgDefaultSettingsDirectory[] = "settings/";
constexpr const char kCfgDefaultSettingsDefaultDirectory[] = "settings_default/";
constexpr const char kCfgDefaultSystemDirectory[] = "system/";

// Sets the settings directory (the resolved "settings-root" option), the
// settings default directory and the system directory used by
// CfgTree::ClassInit, ClassFini and the backup. A null or empty text keeps
// the current value; each is stored ending in one "/". The two last, when
// never set here, are taken from RootPathTable (entries 0 and 1) at
// CfgTree::ClassInit when filled. Call before CfgTree::ClassInit, on the
// main thread.
void SetCfgStoreDirectories(const char* settings, const char* settingsDefault, const char* system);
const std::string& CfgStoreSettingsDirectory();
const std::string& CfgStoreSettingsDefaultDirectory();
const std::string& CfgStoreSystemDirectory();

// Reads the directory tree at path into node: every subdirectory becomes a
// child named after it (a directory node where node is a root or a directory
// node), every "<name>.cfg" file is parsed below the node of its directory.
// Names beginning with "." and files not ending in ".cfg" are skipped.
// Subdirectory nodes are made while listing (listings are sorted), then the
// files are read from the last found to the first. Reading into
// CfgTree::sm_settingsTree records every file read as known to the commit.
// False on the first failure; nodes made before it stay. Caller holds the
// lock of node's tree when it is shared.
bool ReadCfgTree_FromDirectory(CfgNode* node, const char* path);

// Duplicate-line repair of the settings files.
// Splits text at line feeds without trimming (a CR before a LF is dropped);
// the text after the last LF, when not empty, is the last line.
void ConvertBufferToRawLines(const char* text, size_t length, std::vector<std::string>& lines);
// Removes consecutive identical lines from one file that does not load as
// it stands, when the file then loads; its former text is kept as path +
// ".invalid". A file that loads, or that would not load after the repair
// either, stays as it is. False only when the file cannot be read or the
// repair cannot be written.
bool ReadAndValidateCfgFile(const std::string& path);
// Keeps the unrepaired file as path + ".invalid" and replaces path with the
// lines joined by LF (no final LF). The file at path is replaced in one
// rename, so it is never missing.
bool WriteValidatedCfgFile(const std::string& path, const std::vector<std::string>& lines,
                           const std::string& original);
// ReadAndValidateCfgFile on every ".cfg" file below directory (hidden
// entries included; links are not followed into other directories).
bool ReadAndValidateCfgDirectory(const std::string& directory);
// ReadAndValidateCfgDirectory on the settings directory; true when the
// directory does not exist yet.
bool ReadAndValidateSettingsDirectory();
