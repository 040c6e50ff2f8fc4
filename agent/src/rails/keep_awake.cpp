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
        // A system that refuses power requests refuses them on every tick:
        // the warning is given once, and again only when the failure changes.
        std::string message = "keep-awake unavailable: " + made.error();
        const bool repeated = guard.unavailable_ == message;
        log::emit(repeated ? log::Level::Debug : log::Level::Warn, kTarget, message);
        guard.unavailable_ = std::move(message);
        return;
    }
    guard.unavailable_.reset();
    guard.request_.emplace(std::move(made).value());
    log::info(kTarget, "keep-awake engaged");
}

void release_keep_awake(KeepAwakeGuard& guard) {
    // The next time a location is held, a request that still cannot be
    // made is said again.
    guard.unavailable_.reset();
    if (!guard.request_) return;
    platform::KeepAwakeRequest request = std::move(*guard.request_);
    guard.request_.reset();
    guard.power_.end(std::move(request));
    log::info(kTarget, "keep-awake released");
}

}  // namespace veltrani::agent
