#ifdef _WIN32
#include "veltrani/platform/file_lock.hpp"
#include "windows_text.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <system_error>

namespace veltrani::platform {
namespace {

using win::last_error;
using win::handle_of;

}  // namespace

veltrani::Result<LockFile, OsError> LockFile::open(const std::filesystem::path& path) {
    // Shared for reading, writing and deletion, so a second agent can open
    // the file and find it locked rather than fail to open it.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return veltrani::err(last_error());
    return LockFile(reinterpret_cast<std::intptr_t>(h));
}

veltrani::Result<LockFile::TryLock, OsError> LockFile::try_lock() {
    OVERLAPPED at{};  // offset 0
    if (::LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                     &at)) {
        return TryLock::Taken;
    }
    const DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return TryLock::HeldElsewhere;
    return veltrani::err(OsError::from(std::error_code(static_cast<int>(code), std::system_category())));
}

void LockFile::close() {
    if (handle_ != kInvalid) {
        // Closing the handle releases the lock.
        ::CloseHandle(handle_of(handle_));
        handle_ = kInvalid;
    }
}

}  // namespace veltrani::platform
#endif
