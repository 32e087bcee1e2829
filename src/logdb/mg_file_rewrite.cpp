// Whole-file replacement through a temporary name.
#include "logdb/mg_file_rewrite.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "core/mg_xplat.h"

bool RewritePathFits(const char* path, size_t bufferSize) {
    return strlen(path) + sizeof kRewriteSuffix < bufferSize;
}

bool FileRewrite::Open(const char* path) {
    Abandon();
    m_path = path;
    m_temporary = m_path + kRewriteSuffix;
    m_file = MgxFile_Fopen(m_temporary.c_str(), "wb");
    if (!m_file) return false;
    m_stage = Stage::kOpen;
    // Without the buffer the stream keeps its own, smaller one.
    m_buffer.reset(new (std::nothrow) char[kRewriteBufferBytes]);
    if (m_buffer && setvbuf(m_file, m_buffer.get(), _IOFBF, kRewriteBufferBytes) != 0)
        m_buffer.reset();
    return true;
}

// Closes the stream after `written` (its data out), keeping the first error.
// A write that failed earlier counts too, even if its writer did not look:
// its data is missing from the file.
void FileRewrite::CloseStream(bool written, Stage next) {
    int error = written ? 0 : (errno ? errno : EIO);
    if (error == 0 && ferror(m_file)) error = EIO;
    if (fclose(m_file) != 0 && error == 0) error = errno ? errno : EIO;
    m_file = nullptr;
    m_buffer.reset();
    m_stage = error == 0 ? next : Stage::kFailed;
    m_error = error;
}

bool FileRewrite::Close() {
    if (m_stage == Stage::kOpen) CloseStream(MgxFile_StartWriteBack(m_file), Stage::kClosed);
    return Report();
}

bool FileRewrite::Finish() {
    // A failed sync is never tried again: a second fsync can report success
    // for data the first one lost.
    if (m_stage == Stage::kOpen) CloseStream(MgxFile_Sync(m_file), Stage::kFinished);
    if (m_stage == Stage::kClosed) {
        const bool synced = MgxFile_SyncPath(m_temporary.c_str());
        m_stage = synced ? Stage::kFinished : Stage::kFailed;
        m_error = synced ? 0 : (errno ? errno : EIO);
    }
    return Report() && m_stage == Stage::kFinished;
}

// False with errno set when a step failed or nothing was opened.
bool FileRewrite::Report() const {
    if (m_stage == Stage::kFailed || m_stage == Stage::kNone) {
        errno = m_stage == Stage::kFailed ? m_error : EBADF;
        return false;
    }
    return true;
}

bool FileRewrite::Commit(DirectorySync sync) {
    bool done = Finish();
    if (done) {
        const char* from = m_temporary.c_str();
        const char* to = m_path.c_str();
        // Only a failed rename leaves the temporary file to remove.
        done = sync == DirectorySync::kNow ? MgxFile_RenameDurably(from, to, true)
                                           : MgxFile_RenameReplace(from, to);
        if (done || !MgxFile_Exists(from)) m_stage = Stage::kNone;
    }
    const int saved = errno;
    Abandon();
    errno = saved;
    return done;
}

void FileRewrite::Abandon() {
    if (m_file) fclose(m_file);
    if (m_stage != Stage::kNone) MgxFile_Remove(m_temporary.c_str());
    m_file = nullptr;
    m_buffer.reset();
    m_stage = Stage::kNone;
    m_error = 0;
}
