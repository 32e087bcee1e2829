// The report archive: directory and name choice, the report file's
// exclusive creation, and the settings entry.
#include "reports/mg_archive.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <atomic>
#include <new>

#include "core/mg_global_context.h"
#include "core/mg_journal.h"
#include "core/mg_root_paths.h"
#include "core/mg_xplat.h"
#include "logdb/mg_profile_context.h"
#include "reports/mg_reports.h"
#include "settings/mg_cfg_node.h"

namespace {

// Longest file name the file system takes (one path component, bytes).
constexpr size_t kArchiveFileNameMax = 255;

std::atomic<uint32_t> g_counter{0};

// The master clock in local time as kArchiveTimeLabelFormat; empty for a
// clock of 0 or less or a failed conversion.
std::string TimeLabel(int64_t clock) {
    if (clock <= 0) return std::string();
    const time_t t = time_t(clock);
    struct tm local;
    if (!localtime_r(&t, &local)) return std::string();
    char text[32];
    if (strftime(text, sizeof text, kArchiveTimeLabelFormat, &local) == 0) return std::string();
    return text;
}

std::string Numbered(const std::string& label, uint32_t number) {
    return label + "_" + std::to_string(number);
}

// Whether "archives.guids.<entry>" exists (settings lock taken).
bool EntryExists(const std::string& entry) {
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (!settings) return false;
    ScopedTreeLock hold(settings);
    return settings->FindChildPath({"archives", "guids", entry}) != nullptr;
}

// Takes the next counter number whose entry name is free and sets the entry
// name and file label from it. False when every attempt met an entry.
bool TakeNumber(cArchive* archive) {
    for (uint32_t attempt = 0; attempt < kArchiveNameAttempts; ++attempt) {
        const uint32_t number = g_counter.fetch_add(1, std::memory_order_relaxed);
        std::string entry = Numbered(archive->timeLabel, number);
        if (EntryExists(entry)) continue;
        archive->entryName = std::move(entry);
        archive->fileLabel = Numbered(archive->timeLabel, number + 1);
        return true;
    }
    JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "No free archive name for %s",
            archive->timeLabel.c_str());
    return false;
}

// The configured archive directory (settings lock taken): the database's
// archive_directory when it has a value, else preferences.paths.archive,
// else the running archive root (the "archive-root" start-up option), which
// a fresh install archives into until an administrator sets a path. False
// when none gives a directory.
bool ArchiveDirectory(const char* database, std::string* directory) {
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (!settings) return false;
    ScopedTreeLock hold(settings);
    CfgNode* node = nullptr;
    if (database && *database) {
        node = settings->FindChildPath(
            {"databases", database, "database", "options", "archive_directory"});
        if (node && node->Value().empty()) node = nullptr;
    }
    if (!node) node = settings->FindChildPath({"preferences", "paths", "archive"});
    // An empty value would put the user's directory at the file system's
    // root.
    std::string chosen = node ? node->Value() : std::string();
    if (chosen.empty()) {
        const char* root = GetRootPath(RPT_ARCHIVE);
        chosen = root ? root : "";
    }
    if (chosen.empty()) return false;
    *directory = chosen.substr(0, kArchiveDirectoryMax);
    return true;
}

// `directory` "/" `name`, without doubling a final "/".
std::string JoinPath(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Cuts `text` to at most `bytes` bytes without splitting a UTF-8 character.
void CutUtf8(std::string& text, size_t bytes) {
    if (text.size() <= bytes) return;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
}

// The file name of a report label and file label, safe for the file
// system; empty when the label cannot be made one.
std::string FileName(const char* reportLabel, const std::string& fileLabel,
                     const char* extension) {
    const std::string tail = "_" + fileLabel + (extension ? extension : "");
    std::string label = reportLabel ? reportLabel : "";
    if (tail.size() < kArchiveFileNameMax) CutUtf8(label, kArchiveFileNameMax - tail.size());
    std::string name = label + tail;
    if (!MgxFile_SanitizeName(name.data()) || !MgxPath_Converts(name.c_str())) return std::string();
    return name;
}

}  // namespace

void Archive_ResetCounter() { g_counter.store(0); }

bool cArchive::SetupArchive(const char* user, const char* database, bool temporaryArchive) {
    std::string directory;
    if (temporaryArchive) {
        const char* system = GetRootPath(RPT_SYSTEM);
        directory = system ? system : "";
    } else if (!ArchiveDirectory(database, &directory)) {
        directory.clear();
    }
    if (directory.empty()) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Missing Archive location");
        return false;
    }
    temporary = temporaryArchive ? 1 : 0;
    if (!user || !*user) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Missing User for Archive location");
        return false;
    }
    // The user's name becomes one path component that cannot leave the
    // archive directory; the settings entry keeps it unchanged.
    std::string component = user;
    MgxFile_SanitizeName(component.data());
    const std::string path = JoinPath(directory, component);
    if (path.size() > kArchivePathMax) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Archive location too long for user %s", user);
        return false;
    }
    userName = user;
    const cFile userDirectory(path.c_str());
    if (!userDirectory.Exists()) MgxDir_CreatePath(userDirectory.GetPathname());
    timeLabel = TimeLabel(GlobalContext::GetMasterClock());
    if (!TakeNumber(this)) return false;
    directoryPath = userDirectory.GetPathname();
    startTime = GlobalContext::GetMasterClock();
    return true;
}

bool cArchive::CreateArchiveFile(const char* reportLabelText, const char* extension,
                                 bool keepOpen) {
    const std::string directory = directoryPath;
    for (uint32_t attempt = 0; attempt < kArchiveNameAttempts; ++attempt) {
        std::string name = FileName(reportLabelText, fileLabel, extension);
        if (name.empty()) {
            JOURNAL(JL_DUM, JS_INFO, JC_ARCHI, "Normalize filename failed");
            name = std::string(kArchiveErrorFileName) + "_" + fileLabel;
        }
        const std::string path = JoinPath(directory, name);
        if (path.size() > kArchivePathMax) {
            JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Archive file path too long: %s", path.c_str());
            return false;
        }
        FILE* stream = MgxFile_Fopen(path.c_str(), "wx");
        if (stream) {
            fileLabel = name;
            directoryPath = path;
            if (keepOpen) {
                if (file) fclose(file);
                file = stream;
            } else {
                fclose(stream);
            }
            return true;
        }
        if (errno != EEXIST) {
            JOURNAL(JL_NOR, JS_ERRO, JC_ARCHI, "Unable to create archive file %s: %s",
                    path.c_str(), strerror(errno));
            return false;
        }
        // Left by an earlier run or another writer: never overwritten.
        JOURNAL(JL_DUM, JS_INFO, JC_ARCHI, "Duplicate file found: %s", path.c_str());
        if (!TakeNumber(this)) return false;
    }
    return false;
}

bool cArchive::SaveArchiveEntry(const char* role, const char* database, uint32_t format) {
    endTime = GlobalContext::GetMasterClock();
    CfgNode* settings = CfgTree::sm_settingsTree;
    if (!settings) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Unable to open archives node");
        return false;
    }
    try {
        ScopedTreeLock hold(settings);
        CfgNode* archives = settings->FindChildPath({"archives"}, true);
        if (!archives) {
            JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Unable to open archives node");
            return false;
        }
        CfgNode* guids = archives->FindChildPath({"guids"}, true);
        if (!guids) {
            JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Unable to open archives.guids node");
            return false;
        }
        CfgNode* entry = guids->FindChildPath({entryName}, true);
        if (!entry) {
            JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Unable to open archives.guids.%s node",
                    entryName.c_str());
            return false;
        }
        const cFile reportFile(directoryPath.c_str());
        char size[32] = "0";
        if (reportFile.GetSize() != 0)
            snprintf(size, sizeof size, "%" PRId64, reportFile.GetSize());
        else
            JOURNAL(JL_NOR, JS_WARN, JC_ARCHI, "Invalid file: %s", directoryPath.c_str());
        char start[32], end[32];
        snprintf(start, sizeof start, "%" PRId64, startTime);
        snprintf(end, sizeof end, "%" PRId64, endTime);
        const struct {
            const char* name;
            const char* value;
        } children[] = {{"size", size},
                        {"user", userName.c_str()},
                        {"role", role ? role : ""},
                        {"database", database ? database : ""},
                        {"format", format == RF_CSV ? "csv" : "pdf"},
                        {"filelabel", fileLabel.c_str()},
                        {"location", directoryPath.c_str()},
                        {"report", reportLabel.c_str()},
                        {"temp", temporary ? "true" : "false"},
                        {"start", start},
                        {"end", end}};
        for (const auto& child : children) {
            if (!entry->AddNode(child.name, child.value)) {
                JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Unable to open archives.guids.%s node",
                        entryName.c_str());
                return false;
            }
        }
        CfgNode* users = archives->FindChildPath({"users"}, true);
        if (!users) {
            JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Unable to open archives.users node");
            return false;
        }
        CfgNode* userNode = users->FindChildPath({userName}, true);
        if (!userNode || !userNode->AddNode(entryName.c_str(), entryName.c_str())) {
            JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Unable to open archives.users.%s node",
                    userName.c_str());
            return false;
        }
        // A failed commit leaves the entry in memory; the next commit or the
        // shutdown save writes it.
        archives->CommitNode();
    } catch (const std::bad_alloc&) {
        JOURNAL(JL_ALW, JS_ERRO, JC_ARCHI, "Unable to open archives.guids.%s node",
                entryName.c_str());
        return false;
    }
    return true;
}

void cArchive::CloseArchive() {
    entryName.clear();
    userName.clear();
    fileLabel.clear();
    reportLabel.clear();
    if (file) fclose(file);
    file = nullptr;
}

bool SaveReportArchiveEntry(cArchive* archive, ReportData* report) {
    if (!archive || !report) return false;
    // An e-mailed file is deleted once sent: nothing to record.
    if (report->action == RA_EMAIL) return true;
    const char* database =
        report->databaseContext ? report->databaseContext->handle : "";
    return archive->SaveArchiveEntry(report->role, database, report->format);
}
