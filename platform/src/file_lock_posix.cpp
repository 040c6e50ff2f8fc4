/*
 * Guards a file with an exclusive flock tied to one descriptor: open creates the file if needed,
 * and try_lock then takes the lock without waiting.
 */
#ifndef _WIN32
#include "veltrani/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "posix_error.hpp"

namespace veltrani::platform {

veltrani::Result<LockFile, OsError> LockFile::open(const std::filesystem::path& path) {
    // Without O_CLOEXEC, an exec'd program would inherit the descriptor and could keep the lock
    // held after this process closes its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return veltrani::err(errno_error(errno));
    return LockFile(fd);
}

veltrani::Result<LockFile::TryLock, OsError> LockFile::try_lock() {
    for (;;) {
        if (::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0) return TryLock::Taken;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return TryLock::HeldElsewhere;
        return veltrani::err(errno_error(errno));
    }
}

void LockFile::close() {
    if (handle_ != kInvalid) {
        ::close(static_cast<int>(handle_));
        handle_ = kInvalid;
    }
}

}  // namespace veltrani::platform
#endif
