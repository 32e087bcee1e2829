#include "startup/mg_startup_tool.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mg_base64.h"
#include "core/mg_console.h"
#include "core/mg_password.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"
#include "settings/mg_startup.h"

namespace {

// -------------------------------------------------------------------- texts

struct ListedOption {
    const char* option;
    const char* valueForm;
    const char* description;
};

constexpr ListedOption kListedOptions[] = {
    {"--journal-level", "=(always|normal|debug|dump)", "{journal level to be honored}"},
    {"--settings-root", "=<pathspec>", "{location of settings directory}"},
    {"--settings-default", "=<pathspec>", "{location of default settings directory}"},
    {"--system-root", "=<pathspec>", "{location of system directory}"},
    {"--utilities-root", "=<pathspec>", "{location of utilities directory}"},
    {"--webclient-root", "=<pathspec>", "{location of webclient directory}"},
    {"--databases-root", "=<pathspec>", "{default location of newly-created databases}"},
    {"--journal-root", "=<pathspec>", "{location of journal directory}"},
    {"--archive-root", "=<pathspec>", "{location of archive directory}"},
    // Accepted like the others, so listed too.
    {"--updates-root", "=<pathspec>", "{location of updates directory}"},
};

void PrintUsage(const char* program) {
    fprintf(stdout,
            "Usage: %s (-h|--help) | --prompt | --encode-password | (<FileName> <Username> "
            "<Password> [--<OtherArg>]*)\n",
            program ? program : "vmtstartup");
    fprintf(stdout, "  where <OtherArg> is one of:\n");
    PrintStartupToolOptions("    ");
    fflush(stdout);
}

void Prompt(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Cuts `text` at the first of `cuts` and drops blanks at both ends.
std::string CutAndTrim(const char* text, const char* cuts = "\r") {
    std::string s(text ? text : "");
    size_t cut = s.find_first_of(cuts);
    if (cut != std::string::npos) s.resize(cut);
    size_t first = 0;
    while (first < s.size() && isspace(static_cast<unsigned char>(s[first]))) ++first;
    size_t last = s.size();
    while (last > first && isspace(static_cast<unsigned char>(s[last - 1]))) --last;
    return s.substr(first, last - first);
}

void Wipe(std::string& secret) {
    if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

void FreeSecret(char* text) {
    if (text) explicit_bzero(text, strlen(text));
    free(text);
}

bool StartsWithDashes(const char* argument) {
    return strncmp(argument, "--", 2) == 0;
}

// The name part of "--name=value" (after "--", up to "=").
std::string OptionName(const char* argument) {
    const char* text = argument + 2;
    const char* equals = strchr(text, '=');
    return std::string(text, equals ? size_t(equals - text) : strlen(text));
}

// The key file lies beside the program, where the server finds it too.
ResultCode LoadCodecKey() {
    char path[4096];
    std::string keyFile = kPasswordCodecKeyFileName;
    if (MgxProcess_GetExecutablePath(path, sizeof path)) {
        const char* slash = strrchr(path, '/');
        if (slash)
            keyFile = std::string(path, size_t(slash - path) + 1) + kPasswordCodecKeyFileName;
    }
    ResultCode result = LoadPasswordCodecKey(keyFile.c_str());
    if (result != RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed loading the password codec key (%s)",
                keyFile.c_str());
    }
    return result;
}

// Reads the user name at the prompt; "admin" when the answer is empty.
std::string PromptUserName() {
    Prompt("Username [admin]: ");
    char line[kStartupToolUserNameMax + 1] = {};
    if (fgets(line, sizeof line, stdin) && !strchr(line, '\n')) {
        // A longer line: its rest must not be taken as the password.
        int c;
        while ((c = getc(stdin)) != EOF && c != '\n') {
        }
    }
    std::string name = CutAndTrim(line, "\r\n");
    return name.empty() ? kStartupToolDefaultUserName : name;
}

// Reads one non-empty password entry; false when the console read failed.
bool PromptPasswordEntry(const char* prompt, std::string& entry) {
    char buffer[kStartupToolPasswordBufferSize];
    while (entry.empty()) {
        Prompt(prompt);
        bool ok = GetPasswordNoEcho(buffer, sizeof buffer);
        Prompt("\n");
        if (!ok) {
            explicit_bzero(buffer, sizeof buffer);
            return false;
        }
        entry = CutAndTrim(buffer);
        explicit_bzero(buffer, sizeof buffer);
    }
    return true;
}

// Asks for the password twice until both entries agree.
ResultCode PromptPassword(std::string& password) {
    std::string first, second;
    for (;;) {
        if (!first.empty())
            Prompt("*** Password verification failed -- please enter password again ***\n");
        Wipe(first);
        Wipe(second);
        if (!PromptPasswordEntry("Password: ", first) ||
            !PromptPasswordEntry("Password (re-enter for verification): ", second)) {
            Wipe(first);
            Wipe(second);
            return RC_WRONG_STATE;
        }
        if (first == second) break;
    }
    password = first;
    Wipe(first);
    Wipe(second);
    return RC_SUCCESS;
}

// Refuses a directory root longer than the server accepts, so the tool never
// writes a file the server then refuses at start.
ResultCode CheckRootLengths(const OptionList& parsed) {
    for (int i = 0; i < parsed.Count(); ++i) {
        const OptionItem& item = parsed.GetOption(i);
        const OptionItem& known = g_defaultOptions.FindOption(item.name);
        if ((known.flags & OPT_DIRECTORY_ROOT) && strlen(item.value) > kStartupRootValueMax) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START,
                    "Found invalid startup specification (value too long) '%s=%s'", item.name,
                    ValueForJournal(item.name, item.value));
            return RC_FAILURE;
        }
    }
    return RC_SUCCESS;
}

// Steps shared by both modes: collect the options, build the credentials,
// fill the output list and save it.
int WriteStartupFile(const char* fileName, const std::string& userName, const std::string& password,
                     int argc, const char* const* argv, int firstOption) {
    ResultCode result = g_commandLineParser.Load(g_defaultOptions, argc, argv, firstOption);
    if (result != RC_SUCCESS) return result;
    if ((result = CheckRootLengths(g_commandLineParser)) != RC_SUCCESS) return result;

    char* userNameValue = nullptr;
    char* passwordValue = nullptr;
    result =
        BuildCredentialSettings(userName.c_str(), password.c_str(), &userNameValue, &passwordValue);
    if (result != RC_SUCCESS) return result;

    const int credentialFlags = OPT_SRC_FILE | OPT_PARSED;
    OptionItem userItem = {-1, "", "username", userNameValue, credentialFlags, nullptr};
    OptionItem passwordItem = {-1, "", "password", passwordValue, credentialFlags, nullptr};
    result = g_startupOptions.MergeOrAppendSetting(userItem);
    if (result == RC_SUCCESS) result = g_startupOptions.MergeOrAppendSetting(passwordItem);
    if (result == RC_SUCCESS) result = g_startupOptions.MergeOrAppendList(g_commandLineParser);
    if (result == RC_SUCCESS) result = g_startupOptions.Save(fileName, kStartupToolSaveMask);

    free(userNameValue);
    FreeSecret(passwordValue);
    return result;
}

}  // namespace

void StartupJournalPrintf(const char* file, int line, const char* function, unsigned flags,
                          int level, int severity, JournalComponent component, const char* format,
                          ...) {
    va_list args;
    va_start(args, format);
    JournalPlainVEntry(file, line, function, flags, level, severity, component, format, args);
    va_end(args);
}

void PrintStartupToolOptions(const char* indent) {
    for (const ListedOption& listed : kListedOptions) {
        fprintf(stdout, "%s%s%s  %s\n", indent ? indent : "", listed.option, listed.valueForm,
                listed.description);
    }
    fflush(stdout);
}

bool GetPasswordNoEcho(char* buffer, size_t size) {
    return MgxConsole_GetPasswordFromStdInWithNoEcho(buffer, size);
}

ResultCode BuildCredentialSettings(const char* userName, const char* password, char** userNameValue,
                                   char** passwordValue) {
    *userNameValue = nullptr;
    *passwordValue = nullptr;
    const char* name = userName ? userName : "";
    char* encodedName = Base64Encode(name, strlen(name));
    char* encodedPassword = EncodePassword(password ? password : "");
    if (!encodedName || !encodedPassword) {
        free(encodedName);
        FreeSecret(encodedPassword);
        return RC_OUT_OF_MEMORY;
    }
    *userNameValue = encodedName;
    *passwordValue = encodedPassword;
    return RC_SUCCESS;
}

namespace {

// "--encode-password": prints the coded form of a password, as the settings
// keep it (an FTP log source's "password", for one). At a terminal the
// password is asked twice without echo; otherwise the first line of the
// standard input is taken, so a script can pipe it in. Never taken from the
// command line, where other users could read it.
int EncodePasswordMode() {
    ResultCode result = LoadCodecKey();
    if (result != RC_SUCCESS) return result;
    std::string password;
    if (isatty(STDIN_FILENO)) {
        if ((result = PromptPassword(password)) != RC_SUCCESS) return result;
    } else {
        char line[kStartupToolPasswordBufferSize] = {};
        const bool read = fgets(line, sizeof line, stdin) != nullptr;
        // A line the buffer cannot hold would be coded cut short, and the
        // coded password would never match.
        bool whole = true;
        if (read && strchr(line, '\n') == nullptr) {
            int next = fgetc(stdin);
            if (next == '\r') next = fgetc(stdin);
            whole = next == EOF || next == '\n';
        }
        if (read && whole) password = CutAndTrim(line, "\r\n");
        explicit_bzero(line, sizeof line);
        if (!whole) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START,
                    "Password longer than %zu characters given -- nothing encoded",
                    kStartupToolPasswordBufferSize - 1);
            return RC_FAILURE;
        }
    }
    if (password.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Empty password given -- nothing to encode");
        return RC_FAILURE;
    }
    char* encoded = EncodePassword(password.c_str());
    Wipe(password);
    if (!encoded) return RC_OUT_OF_MEMORY;
    fprintf(stdout, "%s\n", encoded);
    fflush(stdout);
    FreeSecret(encoded);
    return RC_SUCCESS;
}

}  // namespace

int StartupToolMain(int argc, char** argv) {
    JournalCallback = StartupJournalPrintf;
    g_journalLevel = JL_NOR;
    // The core journal opens its start-up file in the current directory
    // while the statics initialise; this program journals to standard
    // output only.
    Journal::DiscardStartupFile();
    const char* program = argc > 0 ? argv[0] : nullptr;

    if (argc == 2 && strcmp(argv[1], "--encode-password") == 0) return EncodePasswordMode();
    if (argc == 2) {
        if (strcmp(argv[1], "--prompt") != 0) {
            PrintUsage(program);
            return RC_INVALID_ARGUMENT;
        }
        ResultCode result = LoadCodecKey();
        if (result != RC_SUCCESS) return result;
        std::string userName = PromptUserName();
        std::string password;
        if ((result = PromptPassword(password)) != RC_SUCCESS) return result;
        int code = WriteStartupFile(kStartupFileName, userName, password, 0, nullptr, 0);
        Wipe(password);
        return code;
    }
    if (argc < 4) {
        PrintUsage(program);
        return RC_INVALID_ARGUMENT;
    }

    for (int i = 1; i < argc; ++i) {
        if (strcasecmp(argv[i], "-h") == 0 || strcasecmp(argv[i], "--help") == 0) {
            PrintUsage(program);
            return RC_SUCCESS;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (!StartsWithDashes(argv[i])) continue;
        std::string name = OptionName(argv[i]);
        if (g_defaultOptions.FindOption(name.c_str()).index < 0) {
            // Nothing is written: a mistyped option must not pass unnoticed.
            JOURNAL(JL_ALW, JS_ERRO, JC_START, "Unrecognized startup option '--%s'", name.c_str());
            PrintUsage(program);
            return RC_INVALID_ARGUMENT;
        }
    }

    std::string userName = CutAndTrim(argv[2]);
    std::string password = CutAndTrim(argv[3]);
    // Keep the password out of the process's visible command line from here on.
    explicit_bzero(argv[3], strlen(argv[3]));
    if (userName.empty() || password.empty()) {
        // Said on the console: nothing is written, and the caller must know
        // why.
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Empty %s given -- nothing was written to '%s'",
                userName.empty() ? (password.empty() ? "user name and password" : "user name")
                                 : "password",
                argv[1]);
        Wipe(password);
        return RC_FAILURE;
    }
    ResultCode result = LoadCodecKey();
    if (result != RC_SUCCESS) {
        Wipe(password);
        return result;
    }
    int code = WriteStartupFile(argv[1], userName, password, argc, argv, 4);
    Wipe(password);
    return code;
}
