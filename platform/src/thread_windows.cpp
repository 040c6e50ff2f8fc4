// Windows side of the detached threads.
#ifdef _WIN32
#include "veltrani/platform/thread.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <process.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "veltrani/log.hpp"
#include "windows_text.hpp"

namespace veltrani::platform {
namespace {

using win::widen;

unsigned __stdcall thread_entry(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    // An invariant that failed ends this thread only, and says so.
    try {
        (*body)();
    } catch (const std::exception& e) {
        log::error("veltrani_platform::thread", "thread ended by an unexpected failure", {{"error", e.what()}});
    } catch (...) {
        log::error("veltrani_platform::thread", "thread ended by an unexpected failure",
                   {{"error", "unknown exception"}});
    }
    return 0;
}

}  // namespace

Result<void, ThreadError> spawn_detached_thread(std::function<void()> body, std::size_t stack_size) {
    // The same bounds as the POSIX side: below Linux's least stack (16 KiB)
    // is refused, not rounded up.
    if (stack_size < 16 * 1024 || stack_size > 0xFFFFFFFFu)
        return err(ThreadError{ThreadErrorKind::Attributes, EINVAL, std::strerror(EINVAL)});
    auto boxed = std::make_unique<std::function<void()>>(std::move(body));
    // _beginthreadex rather than CreateThread, so the C runtime's per-thread
    // state is set up and freed with the thread. The size is a reservation,
    // as a pthread stack size is.
    const std::uintptr_t h = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), &thread_entry, boxed.get(),
                                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == 0) {
        const int e = errno;
        return err(ThreadError{ThreadErrorKind::Start, e, std::strerror(e)});
    }
    static_cast<void>(boxed.release());  // owned by the thread now
    ::CloseHandle(reinterpret_cast<HANDLE>(h));  // detached: nobody joins it
    return {};
}

void set_current_thread_name(std::string_view name) {
    // Windows keeps the whole name. SetThreadDescription is looked up at run
    // time: systems before Windows 10 1607 lack it, and naming is optional.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set_description) return;
    const std::wstring wide = widen(name);
    (void)set_description(::GetCurrentThread(), wide.c_str());
}

}  // namespace veltrani::platform

#endif  // _WIN32
