// The file-system calls the state files need: a write-only file that can be
// flushed to the storage device, rename over an existing file, and folders
// only the current user can enter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::platform {

using VoidResult = veltrani::Result<void, OsError>;

class File {
public:
    // Opens `path` for writing, creating it (owner-only) or truncating it. On
    // Windows the file is shared for reading, writing and deletion.
    static veltrani::Result<File, OsError> create_truncate(const std::filesystem::path& path);

    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.handle_;
            other.handle_ = kInvalid;
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    // Writes every byte: partial writes continue, interrupted ones are
    // repeated, a write that takes nothing fails ("failed to write whole buffer").
    VoidResult write_all(std::span<const std::uint8_t> bytes);
    // Flushes the contents to the storage device.
    VoidResult sync();
    // Closes the handle (also done by the destructor).
    void close();
    bool is_open() const { return handle_ != kInvalid; }

private:
    static constexpr std::intptr_t kInvalid = -1;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = kInvalid;
};

// Renames `from` to `to` in one step, replacing an existing `to`. A failure
// leaves both files as they were.
VoidResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; failures (a missing file included) are ignored.
void remove_file_quietly(const std::filesystem::path& path);

// Creates `path` and every missing ancestor; folders made here are owner-only
// (0700 on POSIX). An existing folder is accepted as it is.
VoidResult create_private_directories(const std::filesystem::path& path);

// The whole file as bytes; none when it does not exist. A file larger than
// `max_bytes` is not read into memory: it fails with std::errc::file_too_large.
veltrani::Result<std::optional<std::string>, OsError> read_file_bounded(const std::filesystem::path& path,
                                                                        std::size_t max_bytes);

}  // namespace veltrani::platform
