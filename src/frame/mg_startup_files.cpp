// The start-up options turned into roots and the journal level; the first
// administrator; the rewrite of "startup.txt"; orphaned favourites.
#include "frame/mg_startup_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/mg_base64.h"
#include "core/mg_journal.h"
#include "core/mg_password.h"
#include "core/mg_root_paths.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "frame/mg_admin_verifier.h"
#include "frame/mg_main.h"
#include "settings/mg_cfg_node.h"
#include "settings/mg_startup.h"

namespace {

// Turns the merged start-up options into usable directory roots and a journal level, then settles
// what must exist in the settings before the server goes on. Control runs in two stages:
// ValidatePrimarySettings works before the settings tree is needed, and ValidateSecondarySettings
// needs the tree loaded, since it stores roots there, creates the first administrator, rewrites
// "startup.txt" and drops orphaned favourites. Both stages fill an option's own buffer, validate
// it and only then publish it as a root. The stages share g_startupOptions, and the flag that
// tells whether "startup.txt" was there in the first stage decides whether the second rewrites it.
const char* g_settingsRoot = nullptr;
// Set by ValidatePrimarySettings and read by RewriteStartupFile, so a start without the file does
// not create one.
bool g_startupFileRead = false;

// Required top-level settings nodes and whether each is stored as a
// directory.
struct RequiredNode {
    const char* name;
    // Checked in both directions: a file where a directory is required stops the start, and so
    // does a directory where a file is required.
    bool directory;
};
const RequiredNode kRequiredNodes[] = {
    {"databases", true}, {"user_info", true}, {"local_users", false},
    {"roles", false},    {"schedule", false},
};

// Root options and the table entries they fill.
struct RootEntry {
    const char* name;
    int index;  // -1: the settings root, kept outside the table
};
// An option name missing here is still validated, but PublishRoot then stores its buffer nowhere.
// A new root option therefore needs an entry in this table as well.
const RootEntry kRootEntries[] = {
    {"settings-root", -1},          {"settings-default", RPT_SETTINGS_DEFAULT},
    {"system-root", RPT_SYSTEM},    {"updates-root", RPT_UPDATES},
    {"utilities-root", RPT_UTILITIES}, {"webclient-root", RPT_WEBCLIENT},
    {"databases-root", RPT_DATABASES}, {"journal-root", RPT_JOURNAL},
    {"archive-root", RPT_ARCHIVE},
};

// The settings root keeps the pointer to the item's buffer, not a copy of the text, so the buffer
// must stay alive and unchanged for as long as the root is in use.
void PublishRoot(const OptionItem& item) {
    for (const RootEntry& entry : kRootEntries) {
        if (strcmp(entry.name, item.name) != 0) continue;
        if (entry.index < 0)
            g_settingsRoot = item.buffer;
        else
            RootPathTable[entry.index] = item.buffer;
    }
}

// Never returns null, so the result can go straight to a "%s". With no program directory known, a
// default root stays relative to the current directory.
const char* ProgramDirectory() {
    const char* directory = GetRootPath(RPT_PROGRAM_DIRECTORY);
    return directory ? directory : "";
}

// The common checks of a root whose buffer holds its text: separators,
// length, the trailing "/", creation under OPT_CREATE_DIRECTORY, existence
// as a directory; then "/" appended. False after journalling.
bool ValidateRootBuffer(const OptionItem& item, const char* function) {
    // The text is changed in place, and up to two characters are written past the checked length
    // at the end, so the buffer must have room for kStartupRootValueMax characters, the "/" and
    // the terminator.
    char* buffer = item.buffer;
    const char* source = StartupOptionSourceName(item.flags);
    const char* value = item.value ? item.value : "";
    // Comes first because the test for a trailing "/" and the final append look for that one
    // separator only.
    NormalizePathSeparators(buffer);
    size_t length = strlen(buffer);
    // The trailing "/" goes before the length is checked: a root of the
    // longest length is stored with the "/" appended below, and must pass
    // again when the next start reads it back.
    if (length > 1 && buffer[length - 1] == '/') buffer[--length] = '\0';
    if (length > kStartupRootValueMax) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "Excessively long '%s' specification '%s=%s'", source, item.name, value);
        return false;
    }
    // Creation runs before the existence check, so a directory made here passes it. Without
    // OPT_CREATE_DIRECTORY the directory must already exist.
    if ((item.flags & OPT_CREATE_DIRECTORY) && !MgxDir_CreatePath(buffer)) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "Failed to create directory named in '%s' specification '%s=%s'", source,
                   item.name, buffer);
        return false;
    }
    bool isDirectory = false;
    // A path that exists but is a plain file is refused here too, not just a missing one.
    if (!MgxFile_Stat(buffer, nullptr, nullptr, &isDirectory, nullptr) || !isDirectory) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "Directory not found in '%s' specification (existing file?) '%s=%s'", source,
                   item.name, buffer);
        return false;
    }
    // The root "/" has length 1, kept its separator above and gets no second one. "/data/" was cut
    // to "/data" (length 5) and becomes "/data/" again, so code that uses a root can append a file
    // name directly.
    if (length == 0 || buffer[length - 1] != '/') {
        buffer[length] = '/';
        buffer[length + 1] = '\0';
    }
    return true;
}

// Fills the buffer with the program directory and the default (an item at
// its default) or the value. False when that does not fit the buffer.
bool FillRootBuffer(const OptionItem& item, bool atDefault) {
    int n = atDefault ? snprintf(item.buffer, kStartupRootBufferSize, "%s%s", ProgramDirectory(),
                                 item.defaultValue ? item.defaultValue : "")
                      : snprintf(item.buffer, kStartupRootBufferSize, "%s",
                                 item.value ? item.value : "");
    // snprintf returns the length the whole text would have had. A result equal to the buffer size
    // already means that the last character was cut off to make room for the terminator, hence the
    // strict comparison.
    return n >= 0 && size_t(n) < kStartupRootBufferSize;
}

// A missing node, a value that does not read as a boolean and a stored false all give false.
bool IsTrue(const CfgNode* node) {
    bool value = false;
    return node && node->GetNodeValue(value) && value;
}

}  // namespace

const char* GetSettingsRootPath() { return g_settingsRoot; }

// The order of the tests matters when several source bits are set: an item marked both as default
// and as file is reported as "default".
const char* StartupOptionSourceName(int flags) {
    if (flags & OPT_SRC_DEFAULT) return "default";
    if (flags & OPT_SRC_FILE) return "startup.txt";
    if (flags & OPT_SRC_ENVIRONMENT) return "environment";
    if (flags & OPT_SRC_COMMAND_LINE) return "command line";
    return "unknown";
}

// Merges the option sources, fills in defaults, then resolves each primary option and stops at the
// first bad one. It must run before ValidateSecondarySettings and RewriteStartupFile, which work
// on the merged list and the file flag it leaves behind.
bool MainThread::ValidatePrimarySettings() {
    const char* function = "MainThread::ValidatePrimarySettings";
    g_startupFileRead = MgxFile_Exists(kStartupFileName);
    if (g_startupOptions.MergeSources(g_defaultOptions, g_startupFileParser,
                                      g_startupFileRead ? kStartupFileName : nullptr,
                                      g_environmentParser, g_commandLineParser, sm_argc,
                                      const_cast<const char* const*>(sm_argv), 1) != RC_SUCCESS) {
        return false;
    }
    // Every item given without a value takes its default.
    for (int i = 0; i < g_startupOptions.Count(); ++i) {
        const OptionItem& item = g_startupOptions.GetOption(i);
        if ((item.value && item.value[0]) || !item.defaultValue || !item.defaultValue[0]) continue;
        // The item belongs to the list that MergeOrAppendSetting changes, so the new value and
        // flags are put into a copy and merged back under the same name.
        OptionItem copy = item;
        copy.value = item.defaultValue;
        // Resolved as a default, so a root becomes absolute.
        copy.flags = (item.flags & ~OPT_SOURCE_MASK) | OPT_SRC_DEFAULT;
        if (g_startupOptions.MergeOrAppendSetting(copy) != RC_SUCCESS) return false;
    }

    for (int i = 0; i < g_startupOptions.Count(); ++i) {
        const OptionItem& item = g_startupOptions.GetOption(i);
        // Options outside the primary group are left alone here; the secondary roots wait until
        // the settings tree can be consulted.
        if (!(item.flags & OPT_PRIMARY)) continue;
        const char* source = StartupOptionSourceName(item.flags);
        const char* value = ValueForJournal(item.name, item.value);
        if ((item.flags & OPT_DIRECTORY_ROOT) && item.buffer) {
            // An item at its default is joined to the program directory: with "/srv/app/" and a
            // default of "logs" the buffer holds "/srv/app/logs". A value given by the user is
            // taken as it is, without that prefix.
            if (!FillRootBuffer(item, (item.flags & OPT_SRC_DEFAULT) != 0)) {
                JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                           "Excessively long '%s' specification '%s=%s'", source, item.name, value);
                return false;
            }
            if (!ValidateRootBuffer(item, function)) return false;
            // Published only after validation, so a root set here names an existing directory and
            // ends in "/".
            PublishRoot(item);
        } else if (strcmp(item.name, "journal-level") == 0) {
            static const char* const kLevels[] = {"always", "normal", "debug", "dump"};
            // The position in kLevels is the level itself: "always" gives 0 and "debug" gives 2.
            // The order of the names must therefore match the numeric journal levels. A text that
            // matches none leaves -1 and stops the start.
            int level = -1;
            for (int l = 0; l < 4; ++l)
                if (strcmp(item.value ? item.value : "", kLevels[l]) == 0) level = l;
            if (level < 0) {
                JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                           "Invalid '%s' specification value '%s=%s'", source, item.name, value);
                return false;
            }
            // Takes effect at once, so the remaining options are already journalled at the new
            // level.
            g_journalLevel = level;
            if (level >= JL_DEB)
                JOURNAL_AT(function, JL_DEB, JS_INFO, JC_START,
                           "Forced startup journal level to be '%s'", item.value);
        } else {
            // A primary option that is neither a root with a buffer nor "journal-level" stops the
            // start. Anyone adding a primary option has to add a branch for it above.
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Unrecognized '%s' specification '%s=%s'",
                       source, item.name, value);
            return false;
        }
    }
    // The stored-password codec's key beside the program (or from the
    // environment); without either the built-in key stays.
    if (LoadPasswordCodecKey(kPasswordCodecKeyFileName) != RC_SUCCESS) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed loading the password codec key (%s)",
                   kPasswordCodecKeyFileName);
        return false;
    }
    // Credentials for a first administrator: their verifier is derived
    // while the settings load (HandleExternalStartupOptions takes it).
    // (A missing option is the empty item, whose value is null.)
    const char* user = g_startupOptions.FindOption("username").value;
    // Started this early so that the derivation can run while the settings load;
    // HandleExternalStartupOptions collects the result with TakeAdministratorVerifier.
    if (user && user[0]) StartAdministratorVerifier(g_startupOptions.FindOption("password").value);
    JOURNAL_AT(function, JL_ALW, JS_INFO, JC_START, "Journal level initially set to '%s'",
               GetJournalLevelName(g_journalLevel.load()));
    return true;
}

// Runs once the settings tree is loaded. It makes sure of the required top-level nodes, resolves
// the secondary roots against "preferences.paths", and then handles the administrator, the
// start-up file and the favourites in that order.
bool MainThread::ValidateSecondarySettings() {
    const char* function = "MainThread::ValidateSecondarySettings";
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "Failed to obtain settings configuration node '%s'", "settings");
        return false;
    }
    // Held to the end of the function. HandleExternalStartupOptions and
    // DeleteOrphanedFavoriteReports lock the same root again while it is held, so the lock has to
    // allow nesting on one thread.
    ScopedTreeLock lock(root);

    for (const RequiredNode& required : kRequiredNodes) {
        CfgNode* node = root->FindChild(required.name);
        if (!node) {
            node = root->AddNode(required.name, "");
            if (!node) {
                JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                           "Failed to obtain settings configuration node '%s'", required.name);
                return false;
            }
            // A new node becomes a directory only if the root is one too. Under a root without the
            // directory flag, a node that must be a directory is created as a file and refused by
            // the check that follows.
            node->SetDirectoryFlag(required.directory && root->GetDirectoryFlag());
        }
        if (node->GetDirectoryFlag() != required.directory) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                       "Invalid %s at settings configuration node '%s'",
                       required.directory ? "directory" : "file", required.name);
            return false;
        }
    }

    // Looked up at the first secondary root and then reused, so a start without secondary roots
    // neither searches for the node nor creates it.
    CfgNode* paths = nullptr;
    int changes = 0;
    for (int i = 0; i < g_startupOptions.Count(); ++i) {
        const OptionItem& item = g_startupOptions.GetOption(i);
        // Both bits must be set: a secondary option that is not a root, or a root that is primary,
        // is skipped, as is one without a buffer to fill.
        if ((item.flags & (OPT_SECONDARY | OPT_DIRECTORY_ROOT)) !=
                (OPT_SECONDARY | OPT_DIRECTORY_ROOT) ||
            !item.buffer) {
            continue;
        }
        const char* source = StartupOptionSourceName(item.flags);
        const char* value = item.value ? item.value : "";
        if (!paths) {
            paths = root->FindPath(kSettingPaths, true);
            if (!paths) {
                JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                           "Failed to obtain configuration node 'preferences.paths'");
                return false;
            }
        }
        // For a secondary root the default value has two uses: it is the directory name below the
        // program directory and also the name of the node under "preferences.paths".
        const char* childName = item.defaultValue ? item.defaultValue : "";
        const bool atDefault = (item.flags & OPT_SRC_DEFAULT) != 0;
        CfgNode* child = paths->FindChild(childName);
        // The stored setting counts only when no source named the root. A value from the file, the
        // environment or the command line goes past this block and replaces what is stored.
        if (atDefault && child) {
            // Strictly less, so that the stored text and its terminator both fit the buffer.
            if (child->Value().size() < kStartupRootBufferSize) {
                MgxString_Copy(item.buffer, kStartupRootBufferSize, child->Value().c_str());
                // A stored root that is no longer usable is cleared and the
                // default takes its place.
                if (!child->Value().empty()) {
                    if (!ValidateRootBuffer(item, function)) return false;
                    // The root came from the settings, so there is nothing to write back and
                    // changes is not raised.
                    PublishRoot(item);
                    continue;
                }
            } else {
                JOURNAL_AT(function, JL_ALW, JS_WARN, JC_START,
                           "Clearing invalid configuration for '%s' specification '%s=%s'", source,
                           item.name, child->Value().c_str());
                child->SetNodeValue("");
                ++changes;
            }
        }
        // Reached for a root given explicitly, and for a default that has no stored value to use.
        if (!FillRootBuffer(item, atDefault)) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                       "Excessively long '%s' specification '%s=%s'", source, item.name, value);
            return false;
        }
        if (!ValidateRootBuffer(item, function)) return false;
        if (!child) child = paths->AddNode(childName, "");
        if (!child) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                       "Failed to find configuration node for '%s' specification '%s=%s'", source,
                       item.name, value);
            return false;
        }
        // Stores the resolved buffer, with the program directory and the final "/", and not the
        // option's raw text. The next start can then read the root back from the settings even
        // though its line has gone from "startup.txt".
        if (!child->SetNodeValue(item.buffer)) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                       "Failed to set configuration value for '%s' specification '%s=%s'", source,
                       item.name, value);
            return false;
        }
        ++changes;
        PublishRoot(item);
    }
    // A change is counted only after paths was found, so it cannot be null when changes is above
    // zero. One commit covers all the roots.
    if (changes > 0 && !paths->CommitNode()) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                   "Failed to commit directory root configuration values");
        return false;
    }

    // Must come before the rewrite below, which may drop the credentials from "startup.txt": they
    // have to be turned into an administrator first. The roots are committed by now for the same
    // reason.
    if (!HandleExternalStartupOptions()) return false;
    // The result is not used here: a failed rewrite is journalled by the function itself and does
    // not stop the start.
    RewriteStartupFile();
    if (!DeleteOrphanedFavoriteReports())
        JOURNAL_AT(function, JL_ALW, JS_WARN, JC_START, "Failed to delete orphaned favorite reports");
    return true;
}

bool HandleExternalStartupOptions() {
    const char* function = "HandleExternalStartupOptions";
    static const char* const kNames[] = {"username", "password"};
    const OptionItem* items[2] = {nullptr, nullptr};
    for (int n = 0; n < 2; ++n) {
        const OptionItem& item = g_startupOptions.FindOption(kNames[n]);
        // An option that was not given is no error. Its entry in items stays null and reads as an
        // empty value further down.
        if (item.index < 0) continue;
        items[n] = &item;
        const char* value = ValueForJournal(item.name, item.value);
        // The low three bits of the flags must be exactly OPT_PARSED; an item of another group
        // stops the start.
        if ((item.flags & 0x07) != OPT_PARSED) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                       "Non-external group for '%s' startup option (0x%08x) '%s=%s'", kNames[n],
                       unsigned(item.flags), item.name, value);
            return false;
        }
        // Only a warning: credentials from another source are still used below.
        if ((item.flags & OPT_SOURCE_MASK) != OPT_SRC_FILE)
            JOURNAL_AT(function, JL_ALW, JS_WARN, JC_START,
                       "Non-'%s' source for '%s' startup option (0x%08x) '%s=%s'", kStartupFileName,
                       kNames[n], unsigned(item.flags), item.name, value);
    }

    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed to locate 'local_users' configuration node");
        return false;
    }
    ScopedTreeLock lock(root);
    const char* userValue = items[0] && items[0]->value ? items[0]->value : "";
    const char* passwordValue = items[1] && items[1]->value ? items[1]->value : "";

    // Both values are needed to create the account. With one or neither, the code goes straight on
    // to the search for an existing administrator.
    if (userValue[0] && passwordValue[0]) {
        size_t length = 0;
        char* decoded = Base64Decode(userValue, strlen(userValue), &length);
        if (!decoded) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                       "Exception while decoding base64 username (%s) in order to add it to "
                       "'local_users.cfg'",
                       userValue);
            return false;
        }
        std::string name;
        // Copying ends at the first zero byte, even when the decoded length is greater.
        // Backslashes and double quotes get a backslash in front, so the five characters ab"cd are
        // stored as the six characters ab\"cd.
        for (size_t i = 0; i < length && decoded[i]; ++i) {
            if (decoded[i] == '\\' || decoded[i] == '"') name += '\\';
            name += decoded[i];
        }
        free(decoded);
        if (name.empty()) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Decoded (base64) username (%s) was empty",
                       userValue);
            return false;
        }
        CfgNode* users = root->FindChild("local_users");
        if (!users) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                       "Failed to locate 'local_users' configuration node");
            return false;
        }
        // An earlier administrator node is removed as a whole, so none of its children remain
        // beside the new ones.
        CfgNode* old = users->FindChild(kAdministratorNodeName);
        CfgNode::DeleteNode(&old);
        CfgNode* admin = users->AddNode(kAdministratorNodeName, "");
        if (!admin) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed to add '%s' node for username '%s'",
                       kAdministratorNodeName, name.c_str());
            return false;
        }
        if (!admin->AddNode("username", name.c_str())) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed to add 'username' node (%s)",
                       name.c_str());
            return false;
        }
        // Keeps the name in its encoded form as well, exactly as given and without the escaping
        // added above.
        if (!admin->AddNode("b64username", userValue)) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed to add 'b64username' node (%s)",
                       userValue);
            return false;
        }
        // The TLS key gets a passphrase of its own, never the administrator's
        // password; one already set stays, since the key is encrypted with it.
        CfgNode* keyPassword = root->FindPath(kSettingTlsKeyPassword, false);
        if (keyPassword && keyPassword->Value().empty()) {
            // The encoded text belongs to this function and is freed below. Failing to make or
            // store a passphrase only gives a warning, and the administrator is still created.
            char* encoded = EncodeNewRandomPassphrase();
            if (!encoded || !keyPassword->SetNodeValue(encoded))
                JOURNAL_AT(function, JL_ALW, JS_WARN, JC_START,
                           "Failed to set a passphrase for the TLS key ('%s')", kSettingTlsKeyPassword);
            free(encoded);
        }
        // Hands over the verifier begun in ValidatePrimarySettings; the string is owned here and
        // freed on both outcomes. A null result is treated like a node that could not be added.
        char* checksum = TakeAdministratorVerifier(passwordValue);
        bool added = checksum && admin->AddNode("password_checksum", checksum);
        free(checksum);
        if (!added) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed to add 'password_checksum' node (%s)",
                       kSecretValueMask);
            return false;
        }
        if (!admin->AddNode("administrator", "true")) {
            JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed to add 'administrator' node (true)");
            return false;
        }
        users->CommitNode();
    }

    CfgNode* users = root->FindChild("local_users");
    if (!users) {
        JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START, "Failed to locate 'local_users' configuration node");
        return false;
    }
    int index = 0;
    // The search covers every local user, so an administrator stored at an earlier start satisfies
    // it without any credentials in the options.
    for (CfgNode* user = users->GetFirstChild(index); user; user = users->GetNextChild(index)) {
        // The first administrator found is enough; the function returns from inside the loop.
        if (!IsTrue(user->FindChild("administrator"))) continue;
        if (!MgxFile_Exists(kIsReadyFileName)) {
            FILE* file = MgxFile_Fopen(kIsReadyFileName, "w");
            bool written = file && fputs(kIsReadyFileText, file) >= 0;
            // Buffered text may reach the disk only on closing, so a failing fclose counts as a
            // failed write. Either failure is just journalled, as the administrator does exist.
            if (file && fclose(file) != 0) written = false;
            if (written)
                JOURNAL_AT(function, JL_NOR, JS_INFO, JC_START,
                           "Created the '%s' file to indicate an administrator exists", kIsReadyFileName);
            else
                JOURNAL_AT(function, JL_ALW, JS_ERRO, JC_START,
                           "Failed creating the '%s' file to indicate an administrator exists",
                           kIsReadyFileName);
        }
        return true;
    }
    JOURNAL_AT(function, JL_ALW, JS_CRIT, JC_START,
               "Found no local user with administrator privileges -- Tallyvane cannot continue "
               "initialization");
    return false;
}

ResultCode RewriteStartupFile() {
    if (!g_startupFileRead) return RC_SUCCESS;
    for (int i = 0; i < g_startupFileParser.Count(); ++i) {
        const OptionItem& item = g_startupFileParser.GetOption(i);
        // Cleared first, so that the flag reflects only the test below and nothing left from
        // earlier.
        g_startupFileParser.ClearOptionFlags(i, OPT_KEEP);
        const OptionItem& merged = g_startupOptions.FindOption(item.name);
        // A secondary root that came from the file alone is not kept, because
        // ValidateSecondarySettings has stored it in the settings. If the command line overrode
        // that root, the file's line stays, since the file's value was not the one used.
        if (merged.index < 0 ||
            (merged.flags & (OPT_PRIMARY | OPT_SRC_ENVIRONMENT | OPT_SRC_COMMAND_LINE)) != 0) {
            g_startupFileParser.SetOptionFlags(i, OPT_KEEP);
        }
    }
    ResultCode result = g_startupFileParser.Save(kStartupFileName, OPT_KEEP);
    if (result != RC_SUCCESS)
        JOURNAL_AT("MainThread::ValidateSecondarySettings", JL_ALW, JS_ERRO, JC_START,
                   "Failed to rewrite '%s' (%d) -- it may still hold the administrator's credentials",
                   kStartupFileName, int(result));
    return result;
}

// A missing tree or "user_info" node means there is nothing to clean, and branches that lack a
// node on the way down are skipped.
bool MainThread::DeleteOrphanedFavoriteReports() {
    CfgNode* root = CfgTree::sm_settingsTree;
    if (!root) return true;
    ScopedTreeLock lock(root);
    CfgNode* userInfo = root->FindChild("user_info");
    if (!userInfo) return true;
    int deleted = 0;
    int u = 0;
    for (CfgNode* user = userInfo->GetFirstChild(u); user; user = userInfo->GetNextChild(u)) {
        CfgNode* roles = user->FindChild("roles");
        if (!roles) continue;
        int r = 0;
        for (CfgNode* role = roles->GetFirstChild(r); role; role = roles->GetNextChild(r)) {
            CfgNode* databases = role->FindChild("databases");
            if (!databases) continue;
            int d = 0;
            for (CfgNode* db = databases->GetFirstChild(d); db; db = databases->GetNextChild(d)) {
                CfgNode* favorites = db->FindChild("favorite");
                CfgNode* reports = db->FindChild("reports");
                // Without a "reports" node there is nothing to compare with, so that database's
                // favourites are left as they are.
                if (!favorites || !reports) continue;
                // Orphans are collected first and deleted after the walk, because deleting a child
                // during it would disturb the position f that GetPrevChild relies on.
                std::vector<CfgNode*> orphans;
                int f = 0;
                for (CfgNode* fav = favorites->GetLastChild(f); fav; fav = favorites->GetPrevChild(f))
                    if (!reports->FindChild(fav->Name())) orphans.push_back(fav);
                for (CfgNode* orphan : orphans) {
                    CfgNode::DeleteNode(&orphan);
                    ++deleted;
                }
            }
        }
    }
    // One commit at "user_info" covers the deletions of all users, and none is made when nothing
    // was deleted.
    if (deleted > 0 && !userInfo->CommitNode())
        JOURNAL_AT("MainThread::DeleteOrphanedFavoriteReports", JL_ALW, JS_WARN, JC_START,
                   "Failed to commit deletion of orphaned favorite reports");
    return true;
}
