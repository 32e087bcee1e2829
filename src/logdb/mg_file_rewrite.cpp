// Whole-file replacement through a temporary name.
#include "logdb/mg_file_rewrite.h"

#include <cerrno>
#include <cstring>

#include "core/mg_xplat.h"

bool RewritePathFits(const char* path, size_t bufferSize) {
    return strlen(path) + sizeof kRewriteSuffix < bufferSize;
}

bool FileRewrite::Open(const char* path) {
    Abandon();
    m_path = path;
    m_temporary = m_path + kRewriteSuffix;
    m_file = MgxFile_Fopen(m_temporary.c_str(), "wb");
    m_synced = false;
    m_syncError = 0;
    return m_file != nullptr;
}

bool FileRewrite::Sync() {
    if (!m_file) {
        errno = EBADF;
        return false;
    }
    // A failed sync is never tried again: a second fsync can report success
    // for data the first one lost.
    if (!m_synced && m_syncError == 0) {
        m_synced = MgxFile_Sync(m_file);
        if (!m_synced) m_syncError = errno ? errno : EIO;
    }
    errno = m_syncError;
    return m_synced;
}

bool FileRewrite::Commit() {
    if (!m_file) {
        errno = EBADF;
        return false;
    }
    bool done = Sync();
    int saved = errno;
    if (fclose(m_file) != 0 && done) {
        done = false;
        saved = errno;
    }
    m_file = nullptr;
    if (done && MgxFile_RenameReplace(m_temporary.c_str(), m_path.c_str())) return true;
    if (done) saved = errno;
    MgxFile_Remove(m_temporary.c_str());
    errno = saved;
    return false;
}

void FileRewrite::Abandon() {
    if (!m_file) return;
    fclose(m_file);
    m_file = nullptr;
    MgxFile_Remove(m_temporary.c_str());
}
