// Linux (POSIX) side of the platform layer.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "veltrani/log.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/folders.hpp"
#include "posix_error.hpp"

namespace veltrani::platform {
namespace {

OsError last_error() { return errno_error(errno); }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

// The name is copied because a string_view need not end in a zero byte. A variable that is set but
// empty gives an empty string, not nullopt.
std::optional<std::string> get_env(std::string_view name) {
    const char* v = ::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_running(std::uint32_t pid) {
    // kill() treats 0 and negative numbers as process groups or as every process, so they must not
    // reach it: 4294967295 would turn into -1.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    // Signal 0 checks for the process without sending anything. EPERM means that it exists but
    // belongs to someone else.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// ---------------------------------------------------------------------------

veltrani::Result<File, OsError> File::create_truncate(const std::filesystem::path& path) {
    // Owner-only: some state files hold pairing secrets. A symbolic link in
    // place of the file is refused rather than followed.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return veltrani::err(last_error());
    return File(static_cast<std::intptr_t>(fd));
}

void File::close() {
    if (handle_ != kInvalid) {
        ::close(fd_of(handle_));
        // Marks the file closed, so a second close() does nothing instead of closing a reused
        // descriptor number.
        handle_ = kInvalid;
    }
}

// write() may take only part of the data: of 100 bytes it may accept 60, and the next pass offers
// the other 40. On an error, part of the data may already be in the file.
VoidResult File::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_of(handle_), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return veltrani::err(last_error());
        }
        // Without this a write that takes nothing would loop forever.
        if (n == 0) return veltrani::err(OsError::custom("failed to write whole buffer"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

VoidResult File::sync() {
    while (::fsync(fd_of(handle_)) != 0) {
        if (errno != EINTR) return veltrani::err(last_error());
    }
    return {};
}

// Replaces an existing target in one step. Both paths must be on the same filesystem, otherwise
// rename fails and the error is returned.
VoidResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return veltrani::err(last_error());
    return {};
}

void remove_file_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

// Creates each missing level in turn: for /a/b first /a, then /a/b. New folders get mode 0700 at
// most, existing ones keep their mode, and levels made before a failure stay.
VoidResult create_private_directories(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        // The root cannot be created, and a trailing slash yields an empty last part.
        if (part == prefix.root_path() || part.empty()) continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        if (errno != EEXIST) return veltrani::err(last_error());
        struct stat st {};
        // stat follows links, so a symbolic link to a directory is accepted as a level here,
        // unlike in claim_private_dir.
        if (::stat(prefix.c_str(), &st) != 0) return veltrani::err(last_error());
        if (!S_ISDIR(st.st_mode)) return veltrani::err(OsError::from(std::make_error_code(std::errc::not_a_directory)));
    }
    return {};
}

// ---------------------------------------------------------------------------

std::optional<std::filesystem::path> local_app_data_dir() {
    // A relative XDG_DATA_HOME is ignored, as the base directory specification asks, and HOME is
    // tried next.
    if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return std::filesystem::path(*xdg);
    }
    if (auto home = get_env("HOME"); home && !home->empty()) {
        return std::filesystem::path(*home) / ".local" / "share";
    }
    return std::nullopt;
}

// True only if the path is a real directory of this user with no access for others. The checks run
// after mkdir whether it created the folder or found one.
bool claim_private_dir(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link fails the directory test even if it points
    // to a folder of this user.
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    // A folder with mode 0755 has 055 left under the mask and is tightened to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

// Tries XDG_RUNTIME_DIR, then a per-user folder such as /tmp/veltrani-1000, then a fresh folder
// with a random suffix.
std::filesystem::path user_temp_dir() {
    if (auto run = get_env("XDG_RUNTIME_DIR"); run && !run->empty()) return std::filesystem::path(*run);

    // The system's temporary folder: TMPDIR when set, else /tmp.
    std::error_code ec;
    std::filesystem::path system_tmp = std::filesystem::temp_directory_path(ec);
    if (ec || system_tmp.empty()) system_tmp = "/tmp";
    const std::string uid = std::to_string(::getuid());
    const std::string shared = (system_tmp / ("veltrani-" + uid)).string();
    if (claim_private_dir(shared)) return shared;

    // Someone else holds that name: use a fresh private folder, the same one
    // for the rest of this process.
    static std::once_flag once;
    static std::string fallback;
    std::call_once(once, [&] {
        std::string tmpl = shared + "-XXXXXX";
        // mkdtemp replaces the X's in place and creates the folder with mode 0700. If it fails,
        // `fallback` stays empty and callers get an empty path.
        if (::mkdtemp(tmpl.data()) != nullptr) fallback = tmpl;
        log::warn("veltrani::platform", "temporary folder is not ours — using a private one",
                  {{"refused", shared}, {"using", fallback}});
    });
    return fallback;
}

}  // namespace veltrani::platform

#endif  // !_WIN32
