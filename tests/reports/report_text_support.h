// Helpers of the report tests that check texts: the server language's
// strings from a flat map, and a JSON document read back by python3's json
// module. Light on purpose: the writer tests include it without the report
// server of report_test_support.h.
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "core/mg_language.h"
#include "support/shell.h"
#include "support/temp_dir.h"

// Strings of the server language "en" from a flat map (path -> text); no
// user has a language of their own.
class MapLanguageStore : public LanguageStore {
public:
    bool GetServerLanguage(std::string* language) override {
        *language = "en";
        return true;
    }
    bool GetUserLanguage(const char*, std::string*) override { return false; }
    LanguageLookupResult LookupString(const char*, const char* path, std::string* text) override {
        auto it = map.find(path);
        if (it == map.end()) return LLR_MISSING;
        *text = it->second;
        return LLR_FOUND;
    }
    std::map<std::string, std::string> map;
};

// `expression` of python3 over the JSON document `text` (as `d`; without
// its "last_run" member when `dropLastRun`), as compact JSON; python's
// error text when the document or the expression fails.
inline std::string PythonJson(const std::string& text, const std::string& expression,
                              bool dropLastRun = false) {
    TempDir dir;
    const std::string in = dir.path() + "/in.json";
    std::ofstream(in) << text;
    std::string command = "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); ";
    if (dropLastRun) command += "d.pop('last_run',None); ";
    command += "print(json.dumps(";
    command += expression;
    command += ",separators=(',',':')))\" ";
    command += in;
    command += " 2>&1";
    std::string out = Shell(command);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
