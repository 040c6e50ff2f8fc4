// Windows side of the helper-program calls.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "veltrani/platform/env.hpp"
#include "veltrani/platform/process.hpp"
#include "windows_text.hpp"

namespace veltrani::platform {
namespace {

using win::append_quoted;
using win::last_error;
using win::widen;

}  // namespace

// Tries PATH directories from left to right and, within each one, the PATHEXT endings in their
// order, so an earlier directory wins over an earlier ending. The ending is added to the name as
// given: with the default list "tool" is tried as tool.COM, then tool.EXE, while "tool.exe"
// becomes tool.exe.COM and so on.
veltrani::Result<std::filesystem::path, OsError> find_program_on_path(std::string_view name) {
    // A separator or colon would let the name lead away from the PATH directory it is joined to,
    // so such a name is reported as not found.
    if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos)
        return veltrani::err(OsError::from(std::make_error_code(std::errc::no_such_file_or_directory)));
    const std::string path = get_env("PATH").value_or("");
    const std::string exts = get_env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    std::size_t start = 0;
    // The comparison is <= so that the last entry, which has no ';' after it, gets its turn. For
    // "a;b" the start goes 0, 2, 4 and the loop ends at 4; an empty PATH makes one pass with an
    // empty entry.
    while (start <= path.size()) {
        std::size_t end = path.find(';', start);
        if (end == std::string::npos) end = path.size();
        std::filesystem::path dir(widen(std::string_view(path).substr(start, end - start)));
        // Empty and relative entries are skipped, which keeps the result independent of the
        // current directory.
        if (dir.is_absolute()) {
            std::size_t es = 0;
            while (es <= exts.size()) {
                std::size_t ee = exts.find(';', es);
                if (ee == std::string::npos) ee = exts.size();
                const auto candidate = dir / widen(std::string(name) + exts.substr(es, ee - es));
                // With an error code passed in, a candidate that cannot be examined counts as no
                // match instead of throwing.
                std::error_code ec;
                if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
                es = ee + 1;
            }
        }
        start = end + 1;
    }
    return veltrani::err(OsError::from(std::make_error_code(std::errc::no_such_file_or_directory)));
}

// Joins the name to the Windows system directory without looking at PATH. It does not check that
// the file exists, so a missing program shows up only when it is started.
veltrani::Result<std::filesystem::path, OsError> system_program_path(std::string_view file_name) {
    if (file_name.empty() || file_name.find_first_of("/\\:") != std::string_view::npos)
        return veltrani::err(OsError::from(std::make_error_code(std::errc::invalid_argument)));
    wchar_t buf[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(buf, static_cast<UINT>(std::size(buf)));
    if (n == 0) return veltrani::err(last_error());
    // On success the count excludes the terminating nul; when the buffer is too small it is the
    // size needed, nul included. A count at or above the buffer size therefore means that nothing
    // usable was written.
    if (n >= std::size(buf)) return veltrani::err(OsError::from(std::make_error_code(std::errc::filename_too_long)));
    return std::filesystem::path(std::wstring(buf, n)) / widen(file_name);
}

namespace {

// Closes what it holds when it goes.
struct OwnedHandle {
    HANDLE h = nullptr;
    OwnedHandle() = default;
    // Copying is ruled out because two owners would close the same handle twice.
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { close(); }
    // May be called early and again by the destructor, since the handle is nulled after closing.
    // INVALID_HANDLE_VALUE is skipped because that is what a failed CreateFileW leaves here.
    void close() {
        if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        h = nullptr;
    }
};

// Starts the program with only its three standard handles, drains both pipes while it runs, then
// collects the exit code. An error means the program could not be set up or started; a nonzero
// exit code or a timeout is still a successful result. Without a limit the call blocks for as long
// as the program runs.
veltrani::Result<ProcessOutput, OsError> run_captured_until(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            std::optional<std::chrono::milliseconds> limit,
                                                            std::size_t max_capture) {
    // The child's ends must be inheritable to be handed over at all; the
    // handle list below keeps every other inheritable handle of this process
    // (another helper's pipe being set up on another thread) out of it.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    OwnedHandle out_read, out_write, err_read, err_write, nul;
    if (!::CreatePipe(&out_read.h, &out_write.h, &sa, 0) || !::CreatePipe(&err_read.h, &err_write.h, &sa, 0))
        return veltrani::err(last_error());
    ::SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    // Standard input is the NUL device, so a program that reads it gets end of file at once
    // instead of waiting.
    nul.h = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (nul.h == INVALID_HANDLE_VALUE) return veltrani::err(last_error());

    // The attribute list keeps a pointer to this array, not a copy, so the array must outlive the
    // CreateProcessW call.
    HANDLE inherit[3] = {nul.h, out_write.h, err_write.h};
    // The first call is expected to fail: it only reports how many bytes the list needs.
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return veltrani::err(last_error());
    // Declared after attr_buf and so destroyed before it: the list has to be deleted while its
    // memory still exists.
    struct AttrsGone {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrsGone() { ::DeleteProcThreadAttributeList(a); }
    } attrs_gone{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                     nullptr))
        return veltrani::err(last_error());

    std::wstring line;
    // The program path is repeated as the first argument, the place where programs expect their
    // own name.
    append_quoted(line, program.wstring());
    for (const auto& a : args) {
        line += L' ';
        append_quoted(line, widen(a));
    }
    STARTUPINFOEXW si{};
    // The size must be that of the extended structure, and EXTENDED_STARTUPINFO_PRESENT must be
    // passed below, or the handle list is not used.
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.h;
    si.StartupInfo.hStdOutput = out_write.h;
    si.StartupInfo.hStdError = err_write.h;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // Inheritance must be on for the handle list to work. The command line is passed as a writable
    // buffer because CreateProcessW may modify it.
    const BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                          &si.StartupInfo, &pi);
    // Taken before the handles are closed, since those calls may overwrite the thread's last
    // error.
    const OsError start_error = last_error();
    // The child has its own copies now: ours would keep its pipes open.
    out_write.close();
    err_write.close();
    nul.close();
    if (!started) return veltrani::err(start_error);
    HANDLE out_r = out_read.h;
    HANDLE err_r = err_read.h;

    // Both pipes are read on helper threads so that neither fills while we
    // wait for the program (or for its time limit).
    ProcessOutput result;
    // Points into this function's locals, so both reader threads must have ended before the
    // function returns; the joining loop below sees to that.
    struct Drain {
        HANDLE pipe;
        std::string* into;
        std::size_t max;
    };
    Drain out_drain{out_r, &result.stdout_bytes, max_capture};
    Drain err_drain{err_r, &result.stderr_bytes, max_capture};
    auto drain = [](LPVOID p) -> DWORD {
        auto* d = static_cast<Drain*>(p);
        char buf[16 * 1024];
        DWORD n = 0;
        while (::ReadFile(d->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
            // Past the cap the room is 0, but reading goes on and the bytes are dropped, so the
            // program never stalls on a full pipe. With a cap of 20000, two full reads of 16384
            // add 16384 and then 3616 bytes.
            const std::size_t room = d->into->size() < d->max ? d->max - d->into->size() : 0;
            d->into->append(buf, n < room ? n : room);
        }
        return 0;
    };
    HANDLE threads[2] = {::CreateThread(nullptr, 0, drain, &out_drain, 0, nullptr),
                         ::CreateThread(nullptr, 0, drain, &err_drain, 0, nullptr)};
    // A reader thread that could not be created is replaced by draining on this thread. Without a
    // limit that comes before the wait; with one it comes after, since a blocking read could run
    // past the limit.
    if (!limit) {
        if (!threads[0]) drain(&out_drain);
        if (!threads[1]) drain(&err_drain);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
    } else {
        // The clamp keeps a very long limit from reaching the value of INFINITE.
        const auto ms = static_cast<DWORD>(std::min<long long>(limit->count(), 0x7fffffffLL));
        // TerminateProcess only requests the end, hence the second wait for the process to be
        // gone.
        if (::WaitForSingleObject(pi.hProcess, ms) == WAIT_TIMEOUT) {
            ::TerminateProcess(pi.hProcess, 1);
            ::WaitForSingleObject(pi.hProcess, INFINITE);
            result.timed_out = true;
        }
        if (!threads[0]) drain(&out_drain);
        if (!threads[1]) drain(&err_drain);
    }
    for (HANDLE t : threads) {
        if (!t) continue;
        // A grandchild that inherited the pipes may keep them open: once the
        // program has ended, give the readers a moment, then cut them off.
        if (::WaitForSingleObject(t, limit ? 1000 : INFINITE) == WAIT_TIMEOUT) {
            ::CancelSynchronousIo(t);
            ::WaitForSingleObject(t, INFINITE);
        }
        ::CloseHandle(t);
    }
    DWORD code = 0;
    // After a timeout the code would be the 1 given to TerminateProcess, not the program's own, so
    // it is not recorded. Large codes turn negative in the cast: 0xC0000005 becomes -1073741819.
    if (!result.timed_out && ::GetExitCodeProcess(pi.hProcess, &code)) result.exit_code = static_cast<int>(code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return result;
}

}  // namespace

veltrani::Result<ProcessOutput, OsError> run_captured(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      std::size_t max_capture) {
    return run_captured_until(program, args, std::nullopt, max_capture);
}

// On timeout the result is still a success, with timed_out set and whatever output was captured
// until then.
veltrani::Result<ProcessOutput, OsError> run_captured_within(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds limit,
                                                             std::size_t max_capture) {
    return run_captured_until(program, args, limit, max_capture);
}

veltrani::Result<void, OsError> open_with_system_handler(const std::string& target) {
    if (target.empty() || target.front() == '-')
        return veltrani::err(OsError::from(std::make_error_code(std::errc::invalid_argument)));
    const std::wstring wide = widen(target);
    // The target goes to the shell as a file or address of its own, not as
    // part of a command line.
    const auto done = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW signals success with a value above 32. It does not wait for the opened program
    // to finish.
    if (done <= 32) return veltrani::err(last_error());
    return {};
}

}  // namespace veltrani::platform

#endif  // _WIN32
