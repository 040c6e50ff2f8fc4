/*
 * Keeps the system from going to sleep while a request is held. start_keep_awake_request returns a
 * KeepAwakeRequest carrying a handle, and end_keep_awake_request gives it back. On Windows this is
 * a power request; elsewhere both calls succeed without any effect.
 */
#include "veltrani/platform/power.hpp"

#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

namespace veltrani::platform {

Result<KeepAwakeRequest, std::string> start_keep_awake_request() {
    // Widens byte by byte, which is right only for ASCII. The string must outlive the create call,
    // as the context just points to it.
    std::wstring reason(kKeepAwakeReason.begin(), kKeepAwakeReason.end());  // ASCII text
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = reason.data();
    HANDLE handle = ::PowerCreateRequest(&context);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return err(std::string("PowerCreateRequest failed"));
    if (!::PowerSetRequest(handle, PowerRequestSystemRequired)) {
        ::PowerClearRequest(handle, PowerRequestSystemRequired);
        ::CloseHandle(handle);
        return err(std::string("PowerSetRequest failed"));
    }
    return KeepAwakeRequest(reinterpret_cast<std::intptr_t>(handle));
}

void end_keep_awake_request(KeepAwakeRequest request) {
    HANDLE handle = reinterpret_cast<HANDLE>(request.handle());
    if (handle == nullptr) return;
    ::PowerClearRequest(handle, PowerRequestSystemRequired);
    ::CloseHandle(handle);
}

}  // namespace veltrani::platform

#else  // !_WIN32

#include <atomic>

#include "veltrani/log.hpp"

namespace veltrani::platform {

Result<KeepAwakeRequest, std::string> start_keep_awake_request() {
    static std::atomic<bool> said{false};
    // exchange returns the old value, so just the first caller logs, even with several threads.
    if (!said.exchange(true))
        log::debug("veltrani_gps_agent::keepawake", "power requests are not available on this system; keep-awake is a no-op");
    // Reported as success, so callers need no special case. The 1 refers to nothing and is ignored
    // at the end.
    return KeepAwakeRequest(1);
}

void end_keep_awake_request(KeepAwakeRequest) {}

}  // namespace veltrani::platform

#endif  // _WIN32
