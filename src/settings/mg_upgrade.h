// The upgrade engine: brings a settings tree written by an older build up to
// the layout this build expects, by running the update scripts of the
// updates directory against CfgTree::sm_settingsTree.
//
// Versions. A version text is four dotted numbers ("1.0.0.0"); the scripts
// name versions by keys, the same text with "_" for "." ("1_0_0_0"). The
// minor key is a key's first two numbers ("1_0").
//
// The updates directory (RootPathTable[RPT_UPDATES]) is read into a detached
// tree "updates":
//   update.<M>                 the cross-minor step that leaves minor M:
//                              tominorversion, toversion, [reference], ops
//   <M>.update.<V>             the step that leaves version V of minor M:
//                              [toversion] (absent on the last version),
//                              [reference], ops
//   <M>.<anything else>        reference content of minor M
// A step's operations are its children add, update, copy, foreach,
// foreach_from_beg, set, delete and callfunction, applied in that fixed
// order (see UpdateStep). The engine never writes preferences.version: the
// steps record the version they reach with their own set / add / update.
//
// Threads: everything here runs on the process's main thread during
// start-up, before any other thread of the server exists. The engine still
// holds the settings tree's lock (re-entrant) around reading the version and
// around each whole step of the upgrade pass; routines may take it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CfgNode;

// The version assumed for a settings tree without preferences.version: the
// first version this build's line of settings was written with. The update
// scripts' chain must start at it.
constexpr const char* kUpgradeDefaultVersion = "1.0.0.0";
// Parts of a version key that PackVersionKey reads, and the value a part
// outside 0..255 is clamped to.
constexpr int kVersionKeyParts = 4;
constexpr unsigned kVersionPartMax = 255;
// The directory below the utilities root that holds the default TLS key pair,
// and the pair's file names, deleted in this order.
constexpr const char* kUpgradeSslDirectory = "ssl/";
constexpr const char* kDefaultSslKeyFile = "default.key";
constexpr const char* kDefaultSslCertFile = "default.cert";
// Seconds of file_check_interval assumed when it is missing or not a number.
constexpr int kDefaultFileCheckInterval = 600;

// ---- entry point ------------------------------------------------------------

// Brings CfgTree::sm_settingsTree from its recorded version (or
// kUpgradeDefaultVersion) to GetVersionString().
//   true:  the versions were equal (the updates directory is not even read,
//          so a missing one is no error), or every step of the chain was
//          applied and saved.
//   false: the upgrade failed; the reason is journalled. The server then
//          stops with exit code 4. What the settings hold then:
//          - a broken chain (missing step, missing reference, unreadable
//            updates directory, a recorded version with no step node) is
//            found by the validate pass before anything changes: the tree
//            in memory and the settings directory are untouched;
//          - a step that fails while applied is undone in memory, and the
//            steps before it stay saved on disk (each step is committed
//            through CfgNode::CommitNode on the root as soon as it succeeds).
// Needs CfgTree::sm_settingsTree (with its lock), the updates root in
// RootPathTable and, for the saves, the settings store's commit handler.
bool UpgradeTallyvane();

// ---- the passes (exposed for tests) ------------------------------------------

// A new detached "updates" root read from RootPathTable[RPT_UPDATES]; null
// after a journalled failure. The caller deletes it.
CfgNode* InitUpdatesNode();
// The same, from the given directory.
CfgNode* InitUpdatesNodeFrom(const char* directory);
// One complete pass over the chain from `from` to `to` below `update` (the
// "update" child of the updates root). upgradePass false only validates.
bool Upgrade_ConnectedVersions(CfgNode* update, std::string from, const std::string& to,
                               bool upgradePass);
// Crosses minor versions until `from` lies in the minor version of `to`;
// `from` is left at the first key reached in that minor version (or as far
// as it got on failure).
bool Upgrade_AcrossMinorVersions(CfgNode* update, std::string& from, const std::string& to);
// Runs the steps of one minor version (its "M.update" node) from `from` to its
// last version; `from` is left at the last key reached.
bool Upgrade_EntireMinorVersion(CfgNode* minorUpdate, std::string& from);
// Runs the steps of one minor version from `from` until `to` is met.
bool Upgrade_WithinMinorVersion(CfgNode* minorUpdate, std::string from, const std::string& to);
// One step. Validate pass: checks its reference. Upgrade pass: applies it to
// the settings root under the tree lock; on failure the tree is restored to
// its state before the step; on success the whole tree is committed.
bool Upgrade_SingleVersion(CfgNode* step, const std::string& from, const std::string& to);
// Interprets the operations of `step` on `target`; `reference` (may be null)
// is the source of add / update. False only when an add, update or copy
// failed, or add / update / foreach were given without a reference area.
bool UpdateStep(CfgNode* target, CfgNode* step, CfgNode* reference);

// ---- version keys ---------------------------------------------------------------

// The text before the key's second "_"; the whole key when it has fewer.
std::string MinorVersionKey(const std::string& key);
// The first four "_"-separated parts, each a decimal clamped to 0..255, the
// first in the most significant byte; missing parts are 0.
uint32_t PackVersionKey(const std::string& key);
// The name of node's child with the greatest packed value (the first on ties);
// "" when node has no child or every child packs to 0.
std::string HighestVersionKey(const CfgNode* node);
// "." replaced by "_".
std::string VersionTextToKey(const char* version);

// ---- routines -------------------------------------------------------------------

// A routine of the function table: (the callfunction entry, the target node,
// the step's toversion text). The engine ignores the result. A routine may
// delete its target; the engine then does nothing more on it.
using UpgradeFunction = bool (*)(CfgNode* entry, CfgNode* target, const char* toVersion);

struct UpgradeFunctionRow {
    const char* name;
    UpgradeFunction function;
};

// The routines by the names the scripts use, in table order.
extern const UpgradeFunctionRow UpgradeFunctionTable[];
extern const size_t kUpgradeFunctionCount;
// The routine named exactly (bytes, case, length) `name`; null for none.
UpgradeFunction FindUpgradeFunction(const char* name);

// False in the validate pass, true in the upgrade pass (keeps its last value).
extern bool g_upgradePass;
// The reference area of the step whose callfunction routine is running;
// null at all other times.
extern CfgNode* UpgradeReferenceArea;

// Log sources, users, TLS, schedules and reports (see the table rows).
bool ConvertFromFileCheckIntervalToLogProcessingFrequency(CfgNode* entry, CfgNode* target,
                                                          const char* toVersion);
bool EnsureFtpLogSourceHasPostProcessingAction(CfgNode* entry, CfgNode* target,
                                               const char* toVersion);
bool SetAdministratorValueToFalseIfEmpty(CfgNode* entry, CfgNode* target, const char* toVersion);
bool SetScheduleDayValueToInteger(CfgNode* entry, CfgNode* target, const char* toVersion);
bool RectifyScheduledReportsCategoryIfInvalid(CfgNode* entry, CfgNode* target,
                                              const char* toVersion);
bool RectifyReportsHavingFilterAsPort(CfgNode* entry, CfgNode* target, const char* toVersion);
// Replaces a local user's old password_checksum (the text a login sends) by
// the salted verifier of MakePasswordChecksum (mg_password_verifier.h), the
// one writer of that value; a value that is a verifier already is left alone.
bool EncryptLocalUserChecksum(CfgNode* entry, CfgNode* target, const char* toVersion);
// When use_default_cert is true: deletes the default key pair (so the TLS
// set-up makes a new one) and gives the key a passphrase of its own, 32
// random hex digits, stored in the password codec's form in the target's
// "password". No user's password is involved, so it needs no local_users.
bool AddPasswordToSslDefaultCertificate(CfgNode* entry, CfgNode* target, const char* toVersion);
bool UpdateUserDefinedReports(CfgNode* entry, CfgNode* target, const char* toVersion);
bool UpdateCommonUserReports(CfgNode* entry, CfgNode* target, const char* toVersion);
// LDAP user entries (one ldap_users child as target).
bool ConvertLdapBase64ToHandle(CfgNode* entry, CfgNode* target, const char* toVersion);
bool ConvertLdapUserToUpperCase(CfgNode* entry, CfgNode* target, const char* toVersion);

// Helpers of the routines.
// Deletes ssl/default.key, then ssl/default.cert below the utilities root;
// missing files are no error.
void DeleteDefaultSslKeyPair();
bool ScheduledReportExists(CfgNode* item, CfgNode* report, CfgNode* user);
bool MergeDuplicateUserInfo(const std::string& kept, std::vector<std::string> duplicates);
bool RepointScheduleUsers(const std::string& kept, std::vector<std::string> duplicates);
// Moves the archive records, files and directories of the duplicates to the
// kept entry. Renames never replace an existing file or directory: a file
// whose target exists stays where it is, its record unchanged.
bool MergeDuplicateArchives(const std::string& kept, std::vector<std::string> duplicates);

// LdapUserHandleMap (user name -> kept entry name) spans one upgrade run and
// the life of the process. Tests only: empties it.
void ClearLdapUserHandleMapForTest();
