// Files written whole; see mg_whole_file.h.
#include "service/mg_whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

bool ReplaceWholeFile(const std::string& path, const std::string& text, mode_t mode,
                      bool* created) {
    // The temporary file sits beside the target, so rename stays within one directory and readers
    // see either the old file or the new one.
    const std::string temporary = path + ".tmp";
    // A leftover from an interrupted run would make O_EXCL fail.
    unlink(temporary.c_str());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (created) *created = fd >= 0;
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    // Kept because close and unlink may overwrite errno.
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        errno = error;
    }
    return ok;
}
