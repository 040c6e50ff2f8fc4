// Keeps the computer awake while some device holds a simulated location:
// a system-required power request held exactly while the guard is engaged.
// Owned and used by the run loop's task only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "veltrani/platform/power.hpp"
#include "veltrani/result.hpp"

namespace veltrani::agent {

// How the guard makes and ends its request; the platform's by default.
struct PowerRequests {
    std::function<Result<platform::KeepAwakeRequest, std::string>()> start;
    std::function<void(platform::KeepAwakeRequest)> end;

    static PowerRequests platform_default();
};

class KeepAwakeGuard {
public:
    explicit KeepAwakeGuard(PowerRequests power = PowerRequests::platform_default());
    // A guard destroyed while engaged still ends its request.
    ~KeepAwakeGuard();
    KeepAwakeGuard(const KeepAwakeGuard&) = delete;
    KeepAwakeGuard& operator=(const KeepAwakeGuard&) = delete;

    bool held() const { return request_.has_value(); }

private:
    friend void set_keep_awake(KeepAwakeGuard& guard, bool wanted);
    friend void release_keep_awake(KeepAwakeGuard& guard);

    PowerRequests power_;
    std::optional<platform::KeepAwakeRequest> request_;
    // The failure last warned about while the request is wanted.
    std::optional<std::string> unavailable_;
};

// Engages (a failed request is tried again on the next call; it is warned
// about once for as long as it stays wanted and fails the same way, at debug
// after that) or releases the guard.
void set_keep_awake(KeepAwakeGuard& guard, bool wanted);
void release_keep_awake(KeepAwakeGuard& guard);

}  // namespace veltrani::agent
