// Replacing a stored file of the log database as a whole (a counters file,
// a dataset file converted or made anew). The new content is written under
// a temporary name beside the file, forced to disk, then renamed over the
// file, so a crash at any point leaves either the old or the new file,
// never a mix or a half-written one. A temporary file left by a crash is
// overwritten by the next rewrite of the same file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// Appended to a file's path to name its temporary file.
constexpr const char kRewriteSuffix[] = ".tmp";

// True when `path`, built into a buffer of `bufferSize` bytes that cuts
// longer paths, cannot have been cut, and its temporary name fits such a
// buffer too.
bool RewritePathFits(const char* path, size_t bufferSize);

// One rewrite of one file, used by one thread. Not committed, it removes its
// temporary file when it goes; the old file is never touched until Commit.
class FileRewrite {
public:
    FileRewrite() = default;
    ~FileRewrite() { Abandon(); }
    FileRewrite(const FileRewrite&) = delete;
    FileRewrite& operator=(const FileRewrite&) = delete;

    // Creates (or empties) "<path>.tmp" for writing. False, with errno set,
    // when it cannot be opened.
    bool Open(const char* path);
    // The temporary file's stream while open (owned by this object: never
    // fclose it), else null.
    FILE* Stream() const { return m_file; }
    const char* TemporaryPath() const { return m_temporary.c_str(); }
    // Writes out the stream and forces it to disk, so that several rewrites
    // can reach the disk together before any is put in place. False (errno
    // set) when that failed; Commit then fails too.
    bool Sync();
    // Writes out the stream, forces it to disk (unless Sync did), closes it
    // and renames it over the file. True when the file now holds the new
    // content; false (errno set) when a step failed, the temporary file
    // removed and the old file as it was.
    bool Commit();
    // Closes and removes the temporary file; nothing when none is open.
    void Abandon();

private:
    std::string m_path;
    std::string m_temporary;
    FILE* m_file = nullptr;
    int m_syncError = 0;  // errno of a failed Sync
    bool m_synced = false;
};
