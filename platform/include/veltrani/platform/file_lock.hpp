// An exclusive, non-blocking lock on a whole file, held while the object
// lives and released by the system when the process dies.
#pragma once

#include <cstdint>
#include <filesystem>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::platform {

class LockFile {
public:
    // Opens `path` for writing, creating it when missing, never truncating it.
    static veltrani::Result<LockFile, OsError> open(const std::filesystem::path& path);

    enum class TryLock { Taken, HeldElsewhere };
    // Takes the lock without waiting; HeldElsewhere when another opener holds it.
    veltrani::Result<TryLock, OsError> try_lock();

    LockFile(LockFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
    LockFile& operator=(LockFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kInvalid;
        }
        return *this;
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() { close(); }

    // Closing releases the lock; the file stays.
    void close();

private:
    static constexpr std::intptr_t kInvalid = -1;
    explicit LockFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kInvalid;
};

}  // namespace veltrani::platform
