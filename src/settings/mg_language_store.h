// The settings-tree side of the language strings (core/mg_language.h).
//
// Layout. The settings node `language` holds, as file nodes, strings shared
// by every language and, as directory nodes, one child per language whose
// directory (settings/language/<L>/) holds that language's settings files.
// On the first look-up in a language L the volatile node nls.<L> is made
// and filled (CreateVolatileNodes): copies of the shared strings, then the
// files of L's directory read from disk. Later look-ups walk nls.<L> only;
// nothing is reloaded or removed while the server runs.
//
// Locks. A look-up takes the settings tree's lock, then the volatile tree's
// (ScopedBothTreesLock), and loads a language inside that pair, so two
// first look-ups in one language load it once. Code that holds both locks
// must take them in that order.
#pragma once

#include <string>

#include "core/mg_language.h"

class CfgNode;

// Settings paths of the languages.
constexpr const char* kSettingServerLanguage = "preferences.miscellaneous.language";
constexpr const char* kSettingLanguageNode = "language";
constexpr const char* kVolatileLanguageNode = "nls";

class CfgLanguageStore : public LanguageStore {
public:
    bool GetServerLanguage(std::string* language) override;
    bool GetUserLanguage(const char* user, std::string* language) override;
    LanguageLookupResult LookupString(const char* language, const char* path,
                                      std::string* text) override;
};

// Fills target with the strings of language: copies of the shared strings,
// then the language's directory read from disk. 0 done (also without a
// `language` node), 1 a copy could not be attached or the directory could
// not be read (journalled), 2 out of memory. Call with both tree locks held.
int CreateVolatileNodes(CfgNode* target, const char* language);

// Reads a directory of settings files under node (the settings store's
// directory reader). Until the store installs its own, a reader with the
// same rules is used: subdirectories become directory nodes, "*.cfg" files
// are read last-found first, names beginning with "." are skipped.
using LanguageDirectoryReader = bool (*)(CfgNode* node, const char* directory);
void SetLanguageDirectoryReader(LanguageDirectoryReader reader);  // null: the built-in one
bool ReadLanguageDirectory(CfgNode* node, const char* directory);

// Installs a process-wide CfgLanguageStore with the language strings and the
// translated-value look-up of the settings nodes; the server frame calls it
// once the settings store is up. Uninstall undoes both (tests).
void InstallLanguageStore();
void UninstallLanguageStore();
