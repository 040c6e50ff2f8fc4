// Windows side of the supervised child (the front ends' agent): started
// without a console window, its standard input a pipe whose write end only
// this process holds. Compiled once the child interface is in the tree.
#if defined(_WIN32) && __has_include("veltrani/platform/child_process.hpp")

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "veltrani/platform/child_process.hpp"
#include "windows_text.hpp"

namespace veltrani::platform {
namespace {

using win::append_quoted;
using win::last_error;
using win::widen;

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// This process's environment with `overrides` replacing or adding variables,
// as the double-nul-terminated block CreateProcessW takes. Names compare
// without case, as Windows does.
std::wstring child_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) entries.emplace_back(p);
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : overrides) {
        const std::wstring key = upper(widen(name)) + L'=';
        std::erase_if(entries, [&](const std::wstring& e) {
            // "=C:=C:\..." entries start with '=' and never match a name.
            return upper(e.substr(0, key.size())) == key;
        });
        entries.push_back(widen(name) + L'=' + widen(value));
    }
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return upper(a) < upper(b);  // the order Windows expects
    });
    std::wstring out;
    for (const auto& e : entries) {
        out += e;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

}  // namespace

void StdinPipe::close() {
    if (handle_ != kInvalid) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = kInvalid;
    }
}

veltrani::Result<ChildProcess::Started, OsError> ChildProcess::spawn_with_stdin_pipe(
    const std::filesystem::path& program, const std::vector<std::string>& args, const ChildOptions& options) {
    // Only the read end is inheritable: a write end in the child (or in any
    // other child) would keep the pipe open after we close ours.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &sa, 0)) return veltrani::err(last_error());
    if (!::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0)) {
        const OsError e = last_error();
        ::CloseHandle(read_end);
        ::CloseHandle(write_end);
        return veltrani::err(e);
    }

    std::wstring line;
    append_quoted(line, program.wstring());
    for (const auto& a : args) {
        line += L' ';
        append_quoted(line, widen(a));
    }
    std::wstring env = child_environment(options.env);

    // Exactly the three standard handles are inherited, nothing else this
    // process happens to hold as inheritable.
    HANDLE inherit[3] = {read_end, ::GetStdHandle(STD_OUTPUT_HANDLE), ::GetStdHandle(STD_ERROR_HANDLE)};
    DWORD count = 1;
    for (int i = 1; i < 3; ++i) {
        DWORD flags = 0;
        if (inherit[i] && inherit[i] != INVALID_HANDLE_VALUE && ::GetHandleInformation(inherit[i], &flags) &&
            std::find(inherit, inherit + count, inherit[i]) == inherit + count) {
            ::SetHandleInformation(inherit[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            inherit[count++] = inherit[i];
        }
    }
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    const bool have_attrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                            ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                        count * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = read_end;
    si.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    si.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    if (have_attrs) si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (have_attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, env.data(),
                                          nullptr, &si.StartupInfo, &pi);
    const OsError start_error = last_error();
    if (have_attrs) ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(read_end);  // the child has its own copy now
    if (!started) {
        ::CloseHandle(write_end);
        return veltrani::err(start_error);
    }
    ::CloseHandle(pi.hThread);
    return Started{ChildProcess(pi.dwProcessId, reinterpret_cast<std::intptr_t>(pi.hProcess), false),
                   StdinPipe(reinterpret_cast<std::intptr_t>(write_end))};
}

veltrani::Result<std::optional<int>, OsError> ChildProcess::try_wait() {
    if (handle_ == kInvalid) return veltrani::err(OsError::custom("the child was already collected"));
    const DWORD r = ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0);
    if (r == WAIT_TIMEOUT) return std::optional<int>();
    if (r != WAIT_OBJECT_0) return veltrani::err(last_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code)) return veltrani::err(last_error());
    return std::optional<int>(static_cast<int>(code));
}

veltrani::Result<int, OsError> ChildProcess::wait() {
    if (handle_ == kInvalid) return veltrani::err(OsError::custom("the child was already collected"));
    if (::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE) != WAIT_OBJECT_0)
        return veltrani::err(last_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code)) return veltrani::err(last_error());
    return static_cast<int>(code);
}

veltrani::Result<void, OsError> ChildProcess::terminate() {
    if (handle_ == kInvalid) return {};
    const auto h = reinterpret_cast<HANDLE>(handle_);
    if (::TerminateProcess(h, 1)) return {};
    // A child that has already ended counts as terminated.
    if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return {};
    return veltrani::err(last_error());
}

void ChildProcess::release() {
    if (handle_ != kInvalid) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = kInvalid;
    }
}

std::optional<std::filesystem::path> current_executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

}  // namespace veltrani::platform

#endif
