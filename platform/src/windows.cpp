// Windows side of the platform layer.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "veltrani/platform/env.hpp"
#include "veltrani/platform/files.hpp"
#include "veltrani/platform/folders.hpp"
#include "windows_text.hpp"

namespace veltrani::platform {
namespace {

using win::last_error;
using win::handle_of;
using win::widen;
using win::narrow;

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
    const std::wstring wname = widen(name);
    ::SetLastError(ERROR_SUCCESS);
    // A result of 0 can mean an unset or an empty variable. The last error, cleared just before,
    // tells them apart: unset gives nullopt, empty gives an empty string.
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::vector<wchar_t> buf(n);
    // The first call counted the terminating nul, this one does not: for "AB" n goes from 3 to 2,
    // so the view leaves the nul out.
    n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    return narrow(std::wstring_view(buf.data(), n));
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool process_running(std::uint32_t pid) {
    if (pid == 0) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // Access denied means that the process exists but may not be opened, so it counts as running.
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return running;
}

// Empties an existing file. The sharing flags let others read, write, rename or delete it while it
// is open.
veltrani::Result<File, OsError> File::create_truncate(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return veltrani::err(last_error());
    return File(reinterpret_cast<std::intptr_t>(h));
}

// Repeated calls do nothing, since the handle is marked invalid after the first.
void File::close() {
    if (handle_ != kInvalid) {
        ::CloseHandle(handle_of(handle_));
        handle_ = kInvalid;
    }
}

VoidResult File::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit count, so large buffers go out in pieces of at most 1 GiB. On
        // failure, pieces already written stay in the file.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(handle_), bytes.data() + done, chunk, &written, nullptr)) {
            return veltrani::err(last_error());
        }
        // Without this check a write that made no progress would repeat forever.
        if (written == 0) return veltrani::err(OsError::custom("failed to write whole buffer"));
        done += written;
    }
    return {};
}

// Written data may still sit in the system's cache; this forces it to the device.
VoidResult File::sync() {
    if (!::FlushFileBuffers(handle_of(handle_))) return veltrani::err(last_error());
    return {};
}

VoidResult rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Write-through makes the call return only once the move has reached the disk. Copying is not
    // allowed for, so a move to another volume fails.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return veltrani::err(last_error());
    }
    return {};
}

// The result is ignored, so a missing file and a failed deletion look the same to the caller.
void remove_file_quietly(const std::filesystem::path& path) { ::DeleteFileW(path.c_str()); }

VoidResult create_private_directories(const std::filesystem::path& path) {
    // The per-user profile folders already keep other users out.
    std::error_code ec;
    // A directory that already exists is not an error here.
    std::filesystem::create_directories(path, ec);
    if (ec) return veltrani::err(OsError::from(ec));
    return {};
}

std::optional<std::filesystem::path> local_app_data_dir() { return std::nullopt; }

bool claim_private_dir(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // The answer rests on this check, not on the creation: an existing directory gives true, a
    // plain file at the path gives false.
    return std::filesystem::is_directory(path, ec);
}

std::filesystem::path user_temp_dir() {
    wchar_t buf[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    // A count above MAX_PATH is the size needed, not a length written, so the buffer is not used
    // and a fixed folder is returned.
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

}  // namespace veltrani::platform

#endif  // _WIN32
