/*
 * Collects the start-up options from defaults, file, environment and command line into one list,
 * and writes a list back to disk. Each of the three parsers turns its source into one text buffer
 * of lines, which a shared routine cuts up in place into items that point into that buffer.
 * MergeSources loads and merges the sources in rising priority; the environment and command line
 * are searched just for names already in the merged list, so the defaults and the file must come
 * first. Merged items borrow the parsers' texts, so a list must be emptied before a parser loads
 * again.
 */
#include "settings/mg_startup.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/mg_journal.h"
#include "core/mg_utility.h"
#include "core/mg_xplat.h"

namespace {

// One row of the default table; the row's position becomes the index of the option in
// DefaultOptions.
struct DefaultSpec {
    const char* name;
    const char* defaultValue;
    int flags;
};

// The flags combine StartupOptionFlags bits: 0x311 is a directory root that is created when
// missing, resolved before the settings tree is read, with its value from the defaults. 0x312
// differs in being resolved after it. 0x011 has no directory-root bit, so that option gets no
// buffer.
constexpr DefaultSpec kDefaultSpecs[kDefaultOptionCount] = {
    {"journal-level", "normal", 0x011},
    {"settings-root", "settings", 0x311},
    {"settings-default", "settings_default", 0x111},
    {"system-root", "system", 0x311},
    {"updates-root", "updates", 0x111},
    {"utilities-root", "utilities", 0x111},
    {"webclient-root", "webclient", 0x111},
    {"databases-root", "databases", 0x312},
    {"journal-root", "journal", 0x312},
    {"archive-root", "archive", 0x312},
};

// The temporary name "startup.txt" is written under before it is renamed
// into place; it lies beside the file so the rename stays on one volume.
constexpr const char* kSaveTemporarySuffix = ".tmp-vmt";

// The cast matters: isspace is undefined for negative values, which a plain char above 0x7F can
// have.
bool IsBlank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}
// NUL counts as a line end because the environment and command-line parsers separate their entries
// with it.
bool IsLineEnd(char c) {
    return c == '\r' || c == '\n' || c == '\0';
}
bool HasLineBreak(const char* text) {
    return strpbrk(text, "\r\n") != nullptr;
}

}  // namespace

// ------------------------------------------------------------------ secrets

// --------------------------------------------------------------- OptionList

const OptionItem OptionList::sm_emptyItem = {-1, nullptr, nullptr, nullptr, 0, nullptr};

OptionList::OptionList(OptionItem* items, int count, int capacity, bool ownsItems)
    : m_bOwnsItems(ownsItems), m_pItems(items), m_nCount(count), m_nCapacity(capacity) {}

OptionList::~OptionList() {
    ReleaseItems();
}

// Owned storage is freed and must be allocated again before use. A borrowed array keeps its
// pointer and capacity, so the list can be refilled at once.
void OptionList::ReleaseItems() {
    if (m_bOwnsItems) {
        free(m_pItems);
        m_pItems = nullptr;
        m_nCapacity = 0;
    }
    m_nCount = 0;
}

const OptionItem& OptionList::GetOption(int index) const {
    if (!m_pItems || index < 0 || index >= m_nCount) return sm_emptyItem;
    return m_pItems[index];
}

const OptionItem& OptionList::FindOption(const char* name) const {
    if (!name) return sm_emptyItem;
    return FindOption(name, strlen(name));
}

// Searching from the end makes the last duplicate win. The length is compared before the bytes, so
// `name` needs no NUL after it and "journal" does not match "journal-root".
const OptionItem& OptionList::FindOption(const char* name, size_t length) const {
    if (!name || !m_pItems) return sm_emptyItem;
    for (int i = m_nCount - 1; i >= 0; --i) {
        const char* candidate = m_pItems[i].name;
        if (candidate && strlen(candidate) == length && memcmp(candidate, name, length) == 0)
            return m_pItems[i];
    }
    return sm_emptyItem;
}

void OptionList::ClearOptionFlags(int index, int bits) {
    if (!m_pItems || index < 0 || index >= m_nCount) return;
    m_pItems[index].flags &= ~bits;
}

void OptionList::SetOptionFlags(int index, int bits) {
    if (!m_pItems || index < 0 || index >= m_nCount) return;
    m_pItems[index].flags |= bits;
}

ResultCode OptionList::MergeOrAppendSetting(const OptionItem& item) {
    // The substitute text serves the length check and the journal; the list stores the pointer
    // from `item` itself, even when it is null.
    const char* value = item.value ? item.value : "";
    const OptionItem& found = FindOption(item.name);
    // An item's index equals its position, which is what allows it to be used to reach the
    // writable item here.
    if (found.index >= 0) {
        OptionItem& target = m_pItems[found.index];
        // The limit leaves room in the 512-byte buffer for the value and its NUL. A refused value
        // leaves the earlier one in place.
        if ((target.flags & OPT_DIRECTORY_ROOT) && strlen(value) > kStartupRootValueMax) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START,
                    "Found invalid startup specification (value too long) '%s=%s'", item.name,
                    ValueForJournal(item.name, value));
            return RC_FAILURE;
        }
        target.value = item.value;
        // Just the source bits change hands: a default with 0x312 that takes a file value with
        // 0x24 ends up as 0x322. The parser's OPT_PARSED bit is not carried over.
        target.flags = (target.flags & ~OPT_SOURCE_MASK) | (item.flags & OPT_SOURCE_MASK);
        return RC_SUCCESS;
    }
    // Reached for new names only, so a full list still accepts new values for options it already
    // holds.
    if (!m_pItems || m_nCount >= m_nCapacity) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Exhausted startup options list capacity (%d) '%s=%s'",
                m_nCapacity, item.name ? item.name : "",
                ValueForJournal(item.name, value));
        return RC_CAPACITY_EXHAUSTED;
    }
    // The copy shares its texts and buffer with `item`; the index is then replaced, as it referred
    // to the source list.
    m_pItems[m_nCount] = item;
    m_pItems[m_nCount].index = m_nCount;
    ++m_nCount;
    return RC_SUCCESS;
}

ResultCode OptionList::Save(const char* fileName, int mask) const {
    if (!fileName || !*fileName) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed opening file for writing (%s)", "");
        return RC_OPEN_FAILED;
    }
    bool any = false;
    // An empty list matches nothing either, so saving it also deletes the file.
    for (int i = 0; i < m_nCount; ++i) any = any || (m_pItems[i].flags & mask) != 0;
    if (!any) {
        // Nothing to keep: the file goes (its absence is no error).
        MgxFile_Remove(fileName);
        return RC_SUCCESS;
    }

    // The file holds credentials: it is made readable by its owner only, and
    // it appears under its name only once it is complete.
    std::string temporary = std::string(fileName) + kSaveTemporarySuffix;
    // The "x" in the mode below refuses an existing file, so without this removal one leftover
    // would block later saves.
    MgxFile_Remove(temporary.c_str());  // a leftover of an interrupted save
    FILE* out = MgxFile_Fopen(temporary.c_str(), "wbx", 0600);
    if (!out) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed opening file for writing (%s)", fileName);
        return RC_OPEN_FAILED;
    }
    // The creation mode is cut by the umask; never widened beyond 0600.
    fchmod(fileno(out), 0600);

    ResultCode result = RC_SUCCESS;
    for (int i = 0; i < m_nCount && result == RC_SUCCESS; ++i) {
        const OptionItem& item = m_pItems[i];
        if (!(item.flags & mask)) continue;
        const char* name = item.name ? item.name : "";
        const char* value = item.value ? item.value : "";
        // Values are written as they are: the reader takes the text between
        // the outer quotes, so an inner quote survives the round trip.
        int written = fprintf(out, "%s=\"%s\"\n", name, value);
        // The 4 stands for the equals sign, two quotes and LF: journal-level="normal" must give 13
        // + 6 + 4 = 23 bytes. Flushing per line ties a write error, such as a full disk, to the
        // item that met it.
        if (written < 0 || static_cast<size_t>(written) != strlen(name) + strlen(value) + 4 ||
            fflush(out) != 0) {
            JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed writing '%s=%s' to file (%s)", name,
                    ValueForJournal(name, value), fileName);
            result = RC_WRITE_FAILED;
        }
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (result == RC_SUCCESS && !MgxFile_Sync(out)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed flushing file to disk (%s)", fileName);
        result = RC_WRITE_FAILED;
    }
    // The file is closed on failure too, but a close error is reported only when nothing failed
    // before it.
    if (fclose(out) != 0 && result == RC_SUCCESS) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed closing file (%s)", fileName);
        result = RC_WRITE_FAILED;
    }
    if (result == RC_SUCCESS && !MgxFile_RenameDurably(temporary.c_str(), fileName, true)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed to rename '%s' ==> '%s'", temporary.c_str(),
                fileName);
        result = RC_WRITE_FAILED;
    }
    // Whatever step failed, the temporary file goes. After a successful rename that name no longer
    // exists.
    if (result != RC_SUCCESS) MgxFile_Remove(temporary.c_str());
    return result;
}

// ----------------------------------------------------------- DefaultOptions

DefaultOptions::DefaultOptions()
    : OptionList(m_aItems, kDefaultOptionCount, kDefaultOptionCount, false) {
    // The base class has so far only stored the address of m_aItems with a full count; the items
    // become usable once this loop has filled them.
    for (int i = 0; i < kDefaultOptionCount; ++i) {
        const DefaultSpec& spec = kDefaultSpecs[i];
        MgxString_Copy(m_aBuffers[i], kStartupRootBufferSize, spec.defaultValue);
        // Default and current value start as the same static text. The buffer is separate, so a
        // resolved directory can be written there without touching either.
        m_aItems[i] = {i,          spec.defaultValue,
                       spec.name,  spec.defaultValue,
                       spec.flags, (spec.flags & OPT_DIRECTORY_ROOT) ? m_aBuffers[i] : nullptr};
    }
}

// ------------------------------------------------------------- OptionParser

OptionParser::OptionParser(int sourceFlag)
    : OptionList(nullptr, 0, 0, true), m_nSourceFlag(sourceFlag), m_pText(nullptr), m_nLength(0) {}

// The base destructor calls ReleaseItems once more, which is harmless as the pointer is null by
// then.
OptionParser::~OptionParser() {
    Discard();
}

// Text and items go together because the items point into the text. Items copied into a merged
// list lose their texts here too.
void OptionParser::Discard() {
    free(m_pText);
    m_pText = nullptr;
    m_nLength = 0;
    ReleaseItems();
}

// An earlier text is not freed here, so the Load methods call Discard first.
void OptionParser::AdoptText(char* text, size_t length) {
    m_pText = text;
    m_nLength = length;
}

// Works in two passes: the first counts lines to size the array, the second cuts the text up in
// place by writing NULs into it. An empty text is a success without items.
ResultCode OptionParser::ParseBufferIntoOptionList() {
    ReleaseItems();
    if (!m_pText || m_nLength == 0) return RC_SUCCESS;

    // This is an upper bound: lines of blanks or with a leading "=" are counted but give no item.
    // The empty stretch between CR and LF is not counted.
    size_t lines = 0;
    for (size_t i = 0; i < m_nLength;) {
        if (IsLineEnd(m_pText[i])) {
            ++i;
            continue;
        }
        ++lines;
        while (i < m_nLength && !IsLineEnd(m_pText[i])) ++i;
    }
    if (lines == 0) return RC_SUCCESS;

    auto* items = static_cast<OptionItem*>(calloc(lines, sizeof(OptionItem)));
    if (!items) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START,
                "Failed allocating memory to parse startup options (0x%08x)",
                static_cast<unsigned>(m_nSourceFlag));
        return RC_OUT_OF_MEMORY;
    }
    m_pItems = items;
    m_nCapacity = static_cast<int>(lines);
    m_nCount = 0;

    for (size_t i = 0; i < m_nLength;) {
        if (IsLineEnd(m_pText[i])) {
            ++i;
            continue;
        }
        size_t start = i;
        while (i < m_nLength && !IsLineEnd(m_pText[i])) ++i;
        size_t end = i;  // one past the line; the byte there (if any) ends it
        // At the end of the text there is no line-end byte to overwrite; the NUL is then written
        // further down, after trimming.
        if (i < m_nLength) m_pText[i] = '\0';
        ++i;

        while (start < end && IsBlank(m_pText[start])) ++start;
        while (end > start && IsBlank(m_pText[end - 1])) --end;
        // Skipping these lines guarantees a non-empty name, and that the search for "=" can start
        // at the second character.
        if (start == end || m_pText[start] == '=') continue;
        char* line = m_pText + start;
        size_t length = end - start;
        line[length] = '\0';  // inside the text: the last line ends at m_nLength

        char* name = line;
        // Pointing at the line's own NUL gives a name without "=" an empty value instead of a null
        // one.
        char* value = line + length;  // the empty text after the line
        // The first "=" splits the line and later ones belong to the value: a=b=c gives the name a
        // and the value b=c.
        char* equals = static_cast<char*>(memchr(line + 1, '=', length - 1));
        if (equals) {
            char* nameEnd = equals;
            while (nameEnd > name && IsBlank(nameEnd[-1])) --nameEnd;
            *nameEnd = '\0';
            *equals = '\0';
            value = equals + 1;
            while (*value && IsBlank(*value)) ++value;
            size_t valueLength = strlen(value);
            // The minimum of two keeps a lone quote from serving as both ends. Only the outer pair
            // goes, so "a"b" becomes a"b, and blanks inside the quotes survive because trimming
            // came before.
            if (valueLength >= 2 && value[0] == '"' && value[valueLength - 1] == '"') {
                value[valueLength - 1] = '\0';
                ++value;
            }
        }
        OptionItem& item = m_pItems[m_nCount];
        // The buffer stays null; when this item is merged into an existing one, that one keeps its
        // own buffer.
        item = {m_nCount, "", name, value, m_nSourceFlag | OPT_PARSED, nullptr};
        ++m_nCount;
    }
    return RC_SUCCESS;
}

// -------------------------------------------------------- StartupFileParser

ResultCode StartupFileParser::Load(const char* fileName) {
    Discard();
    uint64_t size = 0;
    if (!fileName || !MgxFile_Stat(fileName, &size, nullptr, nullptr, nullptr)) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed 'stat'ing file for its size (%s) -- %s",
                fileName ? fileName : "",
                (fileName && MgxFile_Exists(fileName)) ? "denied access" : "non-existent");
        return RC_NOT_FOUND;
    }
    FILE* in = MgxFile_Fopen(fileName, "rb");
    if (!in) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed opening file for reading (%s)", fileName);
        return RC_OPEN_FAILED;
    }
    // Adding one for the NUL would wrap to zero at SIZE_MAX, so that size is treated like a failed
    // allocation.
    char* text = (size < SIZE_MAX) ? static_cast<char*>(malloc(size_t(size) + 1)) : nullptr;
    if (!text) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START,
                "Failed allocating memory to load startup file options (%s)", fileName);
        fclose(in);
        return RC_OUT_OF_MEMORY;
    }
    size_t got = fread(text, 1, size_t(size), in);
    text[got] = '\0';
    // Ownership passes before the size check, so the Discard at the end frees the text after a
    // short read as well.
    AdoptText(text, got);
    ResultCode result = RC_SUCCESS;
    if (got != size) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed reading %u/%u bytes from file (%s)",
                static_cast<unsigned>(got), static_cast<unsigned>(size), fileName);
        result = RC_READ_SHORT;
    } else {
        result = ParseBufferIntoOptionList();
    }
    fclose(in);
    if (result != RC_SUCCESS) Discard();
    return result;
}

// -------------------------------------------------------- EnvironmentParser

ResultCode EnvironmentParser::Load(const OptionList& known) {
    Discard();
    // Each known name with the value of its variable, when that is set. The
    // values are taken once, so the text is sized for exactly what it holds.
    std::vector<std::pair<const char*, const char*>> found;
    std::string variable;
    size_t total = 0;
    try {
        found.reserve(size_t(known.Count()));
        for (int i = 0; i < known.Count(); ++i) {
            const char* name = known.GetOption(i).name;
            if (!name) continue;
            // For the option journal-level the variable is "vmtjournal-level"; the name is used
            // unchanged, hyphen included.
            variable.assign(kStartupEnvironmentPrefix).append(name);
            const char* value = getenv(variable.c_str());
            if (!value) continue;
            // The parser would split such a value: "a", LF, "system-root=b" would set a second
            // option. One such value fails the whole load.
            if (HasLineBreak(value)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_START,
                        "Found invalid startup specification (line break in value) '%s'",
                        variable.c_str());
                return RC_INVALID_ARGUMENT;
            }
            // Both pointers are borrowed, from `known` and from the environment, until they are
            // copied into the text below.
            found.emplace_back(name, value);
            total += strlen(value) + strlen(name) + 2;
        }
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed allocating memory to load environment options");
        return RC_OUT_OF_MEMORY;
    }
    // Zero means that no variable was set: even an empty value adds its name and two bytes.
    if (total == 0) return RC_SUCCESS;

    char* text = static_cast<char*>(malloc(total + 1));
    if (!text) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed allocating memory to load environment options");
        return RC_OUT_OF_MEMORY;
    }
    size_t at = 0;
    // The offsets follow the sizes summed above: journal-level with the value low takes 13 + 1 + 3
    // + 1 = 18 bytes, so `at` ends exactly at `total`.
    for (const auto& [name, value] : found) {
        // "name=value" and the NUL that ends its line.
        size_t nameLength = strlen(name), valueLength = strlen(value);
        memcpy(text + at, name, nameLength);
        text[at + nameLength] = '=';
        memcpy(text + at + nameLength + 1, value, valueLength);
        text[at + nameLength + 1 + valueLength] = '\0';
        at += nameLength + valueLength + 2;
    }
    text[total] = '\0';
    AdoptText(text, total);
    ResultCode result = ParseBufferIntoOptionList();
    if (result != RC_SUCCESS) Discard();
    return result;
}

// -------------------------------------------------------- CommandLineParser

namespace {

// The text after "--" when `argument` names an option of `known`, else null.
const char* AcceptedOption(const OptionList& known, const char* argument) {
    // A null argument is simply not an option, so gaps in argv do no harm.
    if (!argument || strncmp(argument, "--", 2) != 0) return nullptr;
    const char* text = argument + 2;
    if (*text == '\0' || *text == '=') return nullptr;
    const char* equals = strchr(text, '=');
    size_t nameLength = equals ? size_t(equals - text) : strlen(text);
    // The length form of FindOption is needed because the name may be followed by "=" instead of
    // NUL. The result points into the argument and is not a copy.
    return known.FindOption(text, nameLength).index >= 0 ? text : nullptr;
}

}  // namespace

// Passes over the arguments twice with the same filter, first to check and measure, then to copy;
// both must accept the same arguments or the copy would not fit the buffer. A repeated option
// yields several items, and merging them in order leaves the last value in force.
ResultCode CommandLineParser::Load(const OptionList& known, int argc, const char* const* argv,
                                   int first) {
    Discard();
    if (!argv) return RC_SUCCESS;
    size_t total = 0;
    for (int i = first < 0 ? 0 : first; i < argc; ++i) {
        const char* text = AcceptedOption(known, argv[i]);
        if (!text) continue;
        if (HasLineBreak(text)) {
            const char* equals = strchr(text, '=');
            // Only the name is journalled, since the value may be a secret.
            std::string name(text, equals ? size_t(equals - text) : strlen(text));
            JOURNAL(JL_ALW, JS_ERRO, JC_START,
                    "Found invalid startup specification (line break in value) '%s'", name.c_str());
            return RC_INVALID_ARGUMENT;
        }
        total += strlen(text) + 1;
    }
    if (total == 0) return RC_SUCCESS;

    char* text = static_cast<char*>(malloc(total + 1));
    if (!text) {
        JOURNAL(JL_ALW, JS_ERRO, JC_START, "Failed allocating memory to load command line options");
        return RC_OUT_OF_MEMORY;
    }
    size_t at = 0;
    for (int i = first < 0 ? 0 : first; i < argc; ++i) {
        const char* accepted = AcceptedOption(known, argv[i]);
        if (!accepted) continue;
        // The count includes the NUL, which is copied along and ends the entry as a line for the
        // parser.
        size_t n = strlen(accepted) + 1;
        memcpy(text + at, accepted, n);
        at += n;
    }
    text[total] = '\0';
    AdoptText(text, total);
    ResultCode result = ParseBufferIntoOptionList();
    if (result != RC_SUCCESS) Discard();
    return result;
}

// ----------------------------------------------------------- StartupOptions

StartupOptions::StartupOptions()
    : OptionList(m_aItems, 0, kStartupOptionsCapacity, false), m_aItems() {}

ResultCode StartupOptions::MergeOrAppendList(const OptionList& source) {
    for (int i = 0; i < source.Count(); ++i) {
        ResultCode result = MergeOrAppendSetting(source.GetOption(i));
        if (result != RC_SUCCESS) return result;
    }
    return RC_SUCCESS;
}

// The defaults go first because they bring the directory-root bits, so the length limit applies to
// values from later sources. Of those sources, only the file can add new names. After a failure
// the list keeps what was merged up to then.
ResultCode StartupOptions::MergeSources(const DefaultOptions& defaults, StartupFileParser& file,
                                        const char* startupFile, EnvironmentParser& environment,
                                        CommandLineParser& commandLine, int argc,
                                        const char* const* argv, int first) {
    // A merge starts over: the items of an earlier one point into texts
    // that the parsers free when they load again.
    ReleaseItems();
    ResultCode result = MergeOrAppendList(defaults);
    if (result != RC_SUCCESS) return result;
    // A missing file is normal here, whereas Load would report it as RC_NOT_FOUND.
    if (startupFile && MgxFile_Exists(startupFile)) {
        if ((result = file.Load(startupFile)) != RC_SUCCESS) return result;
        if ((result = MergeOrAppendList(file)) != RC_SUCCESS) return result;
    }
    // The names searched for point into the defaults or the file's text, so the parser can drop
    // its own old text without losing them.
    if ((result = environment.Load(*this)) != RC_SUCCESS) return result;
    if ((result = MergeOrAppendList(environment)) != RC_SUCCESS) return result;
    if ((result = commandLine.Load(*this, argc, argv, first)) != RC_SUCCESS) return result;
    return MergeOrAppendList(commandLine);
}

// ---------------------------------------------------------------- instances

DefaultOptions g_defaultOptions;
StartupFileParser g_startupFileParser;
EnvironmentParser g_environmentParser;
CommandLineParser g_commandLineParser;
// Defined last, so it is destroyed first, before the parsers whose texts its items point into.
StartupOptions g_startupOptions;
