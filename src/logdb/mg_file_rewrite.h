// Replacing a stored file of the log database as a whole (a counters file,
// a dataset file converted or made anew). The new content is written under
// a temporary name beside the file, forced to disk, then renamed over the
// file and the directory synced, so a crash or a power cut at any point
// leaves either the old or the new file, never a mix or a half-written one,
// and a committed file stays committed. A temporary file left by a crash is
// overwritten by the next rewrite of the same file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// Appended to a file's path to name its temporary file.
constexpr const char kRewriteSuffix[] = ".tmp";
// Bytes of a rewrite's stream buffer. A counters file is written a page at
// a time, a few kilobytes each, and a flush writes hundreds of megabytes:
// the stream's own buffer of one file-system block would make each page a
// system call of its own. Larger buffers gained nothing more, and a buffer
// of a megabyte, allocated for every file, slowed the many small rewrites.
constexpr size_t kRewriteBufferBytes = size_t(64) << 10;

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
    // The temporary file's stream until it is closed (owned by this
    // object: never fclose it), else null.
    FILE* Stream() const { return m_file; }
    const char* TemporaryPath() const { return m_temporary.c_str(); }
    // Writes out and closes the stream, and has the system start writing
    // the temporary file to disk without waiting for it: a writer can go on
    // with the next file meanwhile. Finish then forces it there. False
    // (errno set) when a step failed; Finish and Commit then fail too.
    bool Close();
    // Forces the temporary file to disk and closes it (unless Close did);
    // it then waits for Commit. Many rewrites can so reach the disk
    // together before any is put in place, without holding a descriptor
    // each. False (errno set) when a step failed; Commit then fails too.
    bool Finish();
    // Who forces the directory entry of a commit to disk.
    enum class DirectorySync {
        kNow,       // the commit itself (MgxFile_RenameDurably)
        kByCaller,  // a caller that commits several files of one directory
                    // and then syncs it once (MgxDir_Sync)
    };
    // Finishes the temporary file (unless Finish did) and renames it over
    // the file. True when the file now holds the new content (with kNow:
    // durably); false (errno set) when a step failed: the temporary file
    // removed and the old file as it was, unless only the directory's sync
    // failed (the new content is in place, but may not survive a power cut).
    bool Commit(DirectorySync sync = DirectorySync::kNow);
    // Closes and removes the temporary file; nothing when none was opened.
    void Abandon();

private:
    // Where the temporary file stands: none made, open for writing, written
    // and closed, on disk, or a failed step left it (m_error says why).
    enum class Stage { kNone, kOpen, kClosed, kFinished, kFailed };

    void CloseStream(bool written, Stage next);
    bool Report() const;

    std::string m_path;
    std::string m_temporary;
    Stage m_stage = Stage::kNone;
    FILE* m_file = nullptr;
    std::unique_ptr<char[]> m_buffer;  // the stream's, freed after it is closed
    int m_error = 0;
};
