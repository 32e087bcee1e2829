// Start-up options: the few settings needed before the settings tree can be
// read (the journal level and the directory roots), plus extra items such as
// the first administrator's credentials that vmtstartup leaves in
// "startup.txt".
//
// Four sources, merged with later ones winning: the built-in defaults
// (DefaultOptions), "startup.txt" (StartupFileParser), environment variables
// "vmt" + name (EnvironmentParser) and command-line arguments
// "--" + name + "=" + value (CommandLineParser). The merged list is a
// StartupOptions; OptionList::Save writes a list back as "startup.txt".
//
// Texts: an item's name and value are never owned by the item. They point
// into the defaults (static) or into the loaded text of a parser, which lives
// until the parser's next Load or its destruction. A merged list therefore
// must not outlive the parsers whose items were merged into it.
//
// Threads: none of these classes locks. The lists are filled once during
// start-up, before other threads run.
//
// Every journal entry of this file is (ALW/ERRO, START). Values of secret
// options (IsSecretName, mg_utility.h) are never journalled: they appear as
// kSecretValueMask.
#pragma once

#include <cstddef>

#include "core/mg_result.h"

// The longest value of a directory-root option (bit OPT_DIRECTORY_ROOT), and
// the size of the buffer in which such an option's resolved directory lives.
constexpr size_t kStartupRootValueMax = 510;
constexpr size_t kStartupRootBufferSize = 512;
// Items of the merged list (StartupOptions).
constexpr int kStartupOptionsCapacity = 40;
// Items of the built-in defaults (DefaultOptions).
constexpr int kDefaultOptionCount = 10;

// The file the options are read from and written to (program directory).
constexpr const char* kStartupFileName = "startup.txt";
// Environment variables are this prefix followed by the option name.
constexpr const char* kStartupEnvironmentPrefix = "vmt";

// Flag bits of an option item.
enum StartupOptionFlags : int {
    OPT_PRIMARY = 0x01,            // resolved before the settings tree is read
    OPT_SECONDARY = 0x02,          // resolved after it; kept in preferences.paths
    OPT_PARSED = 0x04,             // item made by a parser (a value was given)
    OPT_SRC_DEFAULT = 0x10,        // value from the defaults
    OPT_SRC_FILE = 0x20,           // value from "startup.txt"
    OPT_SRC_ENVIRONMENT = 0x40,    // value from the environment
    OPT_SRC_COMMAND_LINE = 0x80,   // value from the command line
    OPT_SOURCE_MASK = 0xF0,        // a merged item carries exactly one source's bits
    OPT_DIRECTORY_ROOT = 0x100,    // at most kStartupRootValueMax characters; has a buffer
    OPT_CREATE_DIRECTORY = 0x200,  // the directory is created when missing
    OPT_KEEP = 0x1000,             // keep the line when "startup.txt" is rewritten
};

// One option. Texts are borrowed (see above); `buffer` is the
// kStartupRootBufferSize-byte resolved-directory buffer of a directory root of
// DefaultOptions, null elsewhere (a copy made by a merge shares it).
struct OptionItem {
    int index;                 // position in its list; -1 in the empty item
    const char* defaultValue;  // built-in default; "" in parsed items
    const char* name;          // without "--"
    const char* value;
    int flags;
    char* buffer;
};

class OptionList {
public:
    // The shared empty item: index -1, null texts, flags 0. Lookups that
    // find nothing return it; callers test its index.
    static const OptionItem sm_emptyItem;

    // An empty list over `items` (room for `capacity`), freed with free()
    // by the destructor only when `ownsItems`.
    OptionList(OptionItem* items, int count, int capacity, bool ownsItems);
    virtual ~OptionList();
    OptionList(const OptionList&) = delete;
    OptionList& operator=(const OptionList&) = delete;

    int Count() const { return m_nCount; }
    int Capacity() const { return m_nCapacity; }

    // The item at `index`, or sm_emptyItem when out of range.
    const OptionItem& GetOption(int index) const;
    // The last item whose name equals `name` exactly, or sm_emptyItem.
    const OptionItem& FindOption(const char* name) const;
    // As FindOption for the first `length` bytes of `name`.
    const OptionItem& FindOption(const char* name, size_t length) const;
    // Clear or set `bits` of the item at `index`; nothing when out of range.
    void ClearOptionFlags(int index, int bits);
    void SetOptionFlags(int index, int bits);

    // Adds one item: an item of the same name (the last one) takes the new
    // value (the pointer, not a copy) and the new item's source bits, keeping
    // its other bits; a directory root refuses a value longer than
    // kStartupRootValueMax ("Found invalid startup specification (value too
    // long) '%s=%s'", RC_FAILURE). A new name is appended as a copy with its
    // index set to its position, while there is room ("Exhausted startup
    // options list capacity (%d) '%s=%s'", RC_CAPACITY_EXHAUSTED).
    ResultCode MergeOrAppendSetting(const OptionItem& item);

    // Writes every item whose flags share a bit with `mask`, in list order,
    // as the line name="value" followed by LF. The file is written under a
    // temporary name beside it with mode 0600 and then renamed over
    // `fileName`, so a reader sees the old or the new file, never a part, and
    // a failure leaves the old file as it was. When no item matches the
    // file is deleted and none is written. RC_SUCCESS; RC_OPEN_FAILED
    // ("Failed opening file for writing (%s)"); RC_WRITE_FAILED ("Failed
    // writing '%s=%s' to file (%s)", or a failed close or rename).
    ResultCode Save(const char* fileName, int mask) const;

protected:
    // Frees owned items and empties the list.
    void ReleaseItems();

    bool m_bOwnsItems;
    OptionItem* m_pItems;
    int m_nCount;
    int m_nCapacity;
};

// The ten known options with their defaults and resolved-directory buffers
// (each initially holding its default text):
//   0 journal-level "normal" 0x011      5 utilities-root "utilities" 0x111
//   1 settings-root "settings" 0x311    6 webclient-root "webclient" 0x111
//   2 settings-default ... 0x111        7 databases-root "databases" 0x312
//   3 system-root "system" 0x311        8 journal-root "journal" 0x312
//   4 updates-root "updates" 0x111      9 archive-root "archive" 0x312
class DefaultOptions : public OptionList {
public:
    DefaultOptions();

private:
    OptionItem m_aItems[kDefaultOptionCount];
    char m_aBuffers[kDefaultOptionCount][kStartupRootBufferSize];
};

// A list parsed from text. Items are owned; their texts live in the loaded
// text, which the parser owns.
class OptionParser : public OptionList {
public:
    ~OptionParser() override;

    // The source bit stamped on every item (OPT_SRC_*).
    int SourceFlag() const { return m_nSourceFlag; }

    // Parses the loaded text into items: CR, LF and NUL end lines; blanks
    // around a line and around its first "=" are dropped; a value of at
    // least two characters that begins and ends with a double quote loses
    // them; a line without "=" is a name with an empty value; a line that
    // begins with "=" or is only blanks gives no item. Each item gets
    // flags = source bit | OPT_PARSED. RC_SUCCESS, or RC_OUT_OF_MEMORY
    // ("Failed allocating memory to parse startup options (0x%08x)").
    ResultCode ParseBufferIntoOptionList();

protected:
    explicit OptionParser(int sourceFlag);
    // Frees the text and the items; count, capacity and length become 0.
    void Discard();
    // Takes ownership of `text` (malloc'ed, `length` bytes plus a NUL).
    void AdoptText(char* text, size_t length);

    int m_nSourceFlag;
    char* m_pText;
    size_t m_nLength;
};

class StartupFileParser : public OptionParser {
public:
    StartupFileParser() : OptionParser(OPT_SRC_FILE) {}
    // Reads and parses `fileName`. RC_SUCCESS; RC_NOT_FOUND ("Failed
    // 'stat'ing file for its size (%s) -- %s" with "denied access" or
    // "non-existent"); RC_OPEN_FAILED ("Failed opening file for reading
    // (%s)"); RC_OUT_OF_MEMORY ("Failed allocating memory to load startup
    // file options (%s)"); RC_READ_SHORT ("Failed reading %u/%u bytes from
    // file (%s)"). On failure the parser holds nothing.
    ResultCode Load(const char* fileName);
};

class EnvironmentParser : public OptionParser {
public:
    EnvironmentParser() : OptionParser(OPT_SRC_ENVIRONMENT) {}
    // Reads the variable "vmt" + name for every item name of `known` (so
    // also for extra names "startup.txt" brought into a merged list) and
    // parses the ones that are set. RC_SUCCESS; RC_OUT_OF_MEMORY ("Failed
    // allocating memory to load environment options"); RC_INVALID_ARGUMENT
    // when a value holds a CR or LF, which would add lines to "startup.txt"
    // ("Found invalid startup specification (line break in value) '%s'").
    ResultCode Load(const OptionList& known);
};

class CommandLineParser : public OptionParser {
public:
    CommandLineParser() : OptionParser(OPT_SRC_COMMAND_LINE) {}
    // Parses argv[first..argc) of the form "--name=value" or "--name" whose
    // name is an item name of `known`; other arguments, "--" alone and
    // "--=..." are skipped. RC_SUCCESS; RC_OUT_OF_MEMORY ("Failed allocating
    // memory to load command line options"); RC_INVALID_ARGUMENT for a value
    // holding a CR or LF ("Found invalid startup specification (line break
    // in value) '%s'").
    ResultCode Load(const OptionList& known, int argc, const char* const* argv, int first);
};

// The merged list: room for kStartupOptionsCapacity items, not owned.
class StartupOptions : public OptionList {
public:
    StartupOptions();

    // MergeOrAppendSetting for every item of `source` in order. Items
    // merged before a failure stay merged. RC_SUCCESS, RC_FAILURE or
    // RC_CAPACITY_EXHAUSTED.
    ResultCode MergeOrAppendList(const OptionList& source);

    // The whole merge in its order, into an emptied list: `defaults`; then,
    // when `startupFile` is not null and exists, the file; then the
    // environment for the names the list holds by then; then
    // argv[first..argc) (argc 0 for none). Stops at the first failure and
    // returns it. The parsers keep the texts the merged items point into.
    ResultCode MergeSources(const DefaultOptions& defaults, StartupFileParser& file,
                            const char* startupFile, EnvironmentParser& environment,
                            CommandLineParser& commandLine, int argc, const char* const* argv,
                            int first);

private:
    OptionItem m_aItems[kStartupOptionsCapacity];
};

// The process-wide instances (the server and vmtstartup each use one of
// every kind).
extern DefaultOptions g_defaultOptions;
extern StartupFileParser g_startupFileParser;
extern EnvironmentParser g_environmentParser;
extern CommandLineParser g_commandLineParser;
extern StartupOptions g_startupOptions;
