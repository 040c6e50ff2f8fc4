// Keeping the computer awake: one system-required power request, made and
// ended by the caller. On Windows it is a real power request; elsewhere the
// request is a no-op handle, so the callers' bookkeeping stays the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "veltrani/result.hpp"

namespace veltrani::platform {

// The reason the system shows for the request.
inline constexpr std::string_view kKeepAwakeReason = "Holding your iPhone's simulated location.";

// The handle of one active request. Move-only; ending it is explicit.
class KeepAwakeRequest {
public:
    KeepAwakeRequest() = default;
    explicit KeepAwakeRequest(std::intptr_t handle) : handle_(handle) {}
    KeepAwakeRequest(KeepAwakeRequest&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
    KeepAwakeRequest& operator=(KeepAwakeRequest&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    KeepAwakeRequest(const KeepAwakeRequest&) = delete;
    KeepAwakeRequest& operator=(const KeepAwakeRequest&) = delete;

    std::intptr_t handle() const { return handle_; }

private:
    std::intptr_t handle_ = 0;
};

// Makes and sets the request. Fails with "PowerCreateRequest failed" or
// "PowerSetRequest failed" (a request that could not be set is cleared and
// closed first).
Result<KeepAwakeRequest, std::string> start_keep_awake_request();

// Clears the request and closes its handle. Reports nothing.
void end_keep_awake_request(KeepAwakeRequest request);

}  // namespace veltrani::platform
