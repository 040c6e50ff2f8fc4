#include "veltrani/agent/rails/keep_awake.hpp"

#include <utility>

#include "veltrani/log.hpp"

namespace veltrani::agent {

namespace {
constexpr std::string_view kTarget = "veltrani_gps_agent::keepawake";
}

PowerRequests PowerRequests::platform_default() {
    return PowerRequests{[] { return platform::start_keep_awake_request(); },
                         [](platform::KeepAwakeRequest r) { platform::end_keep_awake_request(std::move(r)); }};
}

KeepAwakeGuard::KeepAwakeGuard(PowerRequests power) : power_(std::move(power)) {}

KeepAwakeGuard::~KeepAwakeGuard() { release_keep_awake(*this); }

void set_keep_awake(KeepAwakeGuard& guard, bool wanted) {
    if (!wanted) {
        release_keep_awake(guard);
        return;
    }
    if (guard.request_) return;
    auto made = guard.power_.start();
    if (!made) {
        log::warn(kTarget, "keep-awake unavailable: " + made.error());
        return;
    }
    guard.request_.emplace(std::move(made).value());
    log::info(kTarget, "keep-awake engaged");
}

void release_keep_awake(KeepAwakeGuard& guard) {
    if (!guard.request_) return;
    platform::KeepAwakeRequest request = std::move(*guard.request_);
    guard.request_.reset();
    guard.power_.end(std::move(request));
    log::info(kTarget, "keep-awake released");
}

}  // namespace veltrani::agent
