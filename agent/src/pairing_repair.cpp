/*
 * Tracks, device by device, whether the wireless credential still works, and mints a new one over
 * the cable for the devices that remint_candidates picks. attribute_refusals settles beforehand
 * which refusals really came from the device they are booked on. keep_pairing_health then folds
 * the tick's evidence into the stored records, repairs the candidates one at a time and returns
 * the devices still rejected. remint changes that call's HealthMap through a pointer, so it has to
 * finish before the map is returned.
 */
#include "veltrani/agent/pairing_repair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "veltrani/agent/bootstrap.hpp"
#include "veltrani/agent/console.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/async/clock_wait.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/log.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {

std::string health_udid8(std::string_view udid) { return std::string(state::short_udid(udid)); }

// Gives 0 when `then` lies ahead of `now`, as after the clock was set back: now 100 and then 160
// would otherwise wrap to a huge age.
std::uint64_t seconds_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// The run loop has no one to print to; the arming logs what matters itself.
class SilentConsole final : public Console {
public:
    void out(std::string_view) override {}
    void err(std::string_view) override {}
};

// Works out the record after one tick without touching the disk. A working tunnel outweighs a
// refusal in the same tick and wipes refusals, repairs and the last repair time; a refusal adds
// one; with neither, the record comes back unchanged and the caller writes nothing.
state::PairingHealth next_health(const state::PairingHealth& h, bool over_wifi, bool refused, std::uint64_t now) {
    if (over_wifi) {
        // A working credential is stamped afresh at most every five minutes.
        if (h.verified_at && h.refusals == 0 && h.repairs == 0 && seconds_since(now, *h.verified_at) < kVerifiedFreshForS)
            return h;
        state::PairingHealth fresh;
        fresh.version = h.version;
        fresh.verified_at = now;
        return fresh;
    }
    state::PairingHealth n = h;
    // The count stops at kCredentialRejectedAt, so further refusals of a rejected credential leave
    // the record equal and cause no more writes.
    if (refused) n.refusals = std::min(h.refusals + 1, kCredentialRejectedAt);
    return n;
}

void log_health_change(std::string_view udid, const state::PairingHealth& h, const state::PairingHealth& n) {
    if (h.refusals < kCredentialRejectedAt && n.refusals >= kCredentialRejectedAt)
        log::warn(kAgentLogTarget, "wireless credential rejected by the device; it needs re-minting over a cable",
                  {{"udid", health_udid8(udid)}, {"refusals", std::to_string(n.refusals)}});
    else if (h.refusals >= kCredentialRejectedAt && n.refusals < kCredentialRejectedAt && n.verified_at)
        log::info(kAgentLogTarget, "wireless credential accepted again", {{"udid", health_udid8(udid)}});
    else
        log::debug(kAgentLogTarget, "pairing health updated",
                   {{"udid", health_udid8(udid)}, {"refusals", std::to_string(n.refusals)}});
}

asio::awaitable<void> remint(std::filesystem::path data_dir, std::string udid, HealthMap* health,
                             std::uint64_t now, PairingRepairDeps deps) {
    const state::PairingHealth h = (*health)[udid];
    // Written before the attempt: a mint that never returns still costs a
    // repair and starts the cool-down.
    state::PairingHealth r;
    r.version = h.version;
    // Saturates, since wrapping to 0 would make a device with many failed repairs look never
    // repaired.
    r.repairs = h.repairs == std::numeric_limits<std::uint32_t>::max() ? h.repairs : h.repairs + 1;
    r.last_repair_at = now;
    r.verified_at = h.verified_at;
    write_pairing_health(data_dir, udid, r);
    (*health)[udid] = r;
    log::info(kAgentLogTarget, "repairing wireless credential over the cable",
              {{"udid", health_udid8(udid)}, {"attempt", std::to_string(r.repairs)}});

    const auto record = state::device_rp_pairing_path(data_dir, udid);
    if (!record) co_return;
    const core::DeviceController controller(udid);
    auto minting = core::timed_mint_credential_step(deps.mint, controller, *record);
    auto minted = co_await std::move(minting);
    if (!minted) {
        // The record written above stays, so the next tick still sees this attempt and its time.
        log::warn(kAgentLogTarget, "could not re-mint the wireless credential",
                  {{"udid", health_udid8(udid)}, {"attempt", std::to_string(r.repairs)}, {"error", minted.error().to_string()}});
        co_return;
    }
    clear_pairing_health(data_dir, udid);
    health->erase(udid);
    log::info(kAgentLogTarget, "wireless credential re-minted", {{"udid", health_udid8(udid)}});
    if (deps.arm_wireless) {
        // `controller` sits in this frame and the arming is awaited here, so the pointer holds
        // until it ends.
        auto arming = deps.arm_wireless(udid, &controller);
        co_await std::move(arming);
    }
}

}  // namespace

PairingRepairDeps PairingRepairDeps::real() {
    PairingRepairDeps d;
    d.check_device_at_address = [](std::string udid, asio::ip::address address) {
        return core::verify_device_at_address(std::move(udid), address);
    };
    d.mint = core::mint_wifi_credential_over_cable;
    d.arm_wireless = [](std::string udid, const core::DeviceController* controller) -> asio::awaitable<void> {
        // The console must outlive the arming that writes to it, which is why this lambda is a
        // coroutine that awaits instead of just returning the call.
        SilentConsole quiet;
        co_await arm_wireless_access(health_udid8(udid), controller, &quiet);
    };
    return d;
}

asio::awaitable<UdidSet> attribute_refusals(UdidAddressMap refusals, UdidSet visible, bool enumeration_complete,
                                            PairingRepairDeps deps, std::shared_ptr<const platform::Clock> clock) {
    UdidSet attributed;
    // keep_pairing_health counts the devices skipped here by the same test; if the two conditions
    // drift apart, refusals get lost.
    for (const auto& [udid, address] : refusals) {
        // A complete enumeration already pins the refusal on the device.
        if (enumeration_complete && visible.contains(udid)) continue;
        const std::string shown = address.to_string();
        // Each probe has its own limit and they run in turn, so three unanswered ones can take up
        // to three times kAttributionLimit.
        auto checking = async::with_time_limit(*clock, std::chrono::duration_cast<async::Duration>(kAttributionLimit),
                                               deps.check_device_at_address(udid, address),
                                               core::ControllerError::timeout());
        const core::CtlResult<bool> same = co_await std::move(checking);
        if (!same) {
            log::debug(kWirelessLogTarget,
                       fmt::format("attribution probe of {} failed: {}", shown, same.error().to_string()),
                       {{"udid", health_udid8(udid)}});
            log::debug(kWirelessLogTarget,
                       fmt::format("attribution: could not tell who is at {}; refusal not counted", shown),
                       {{"udid", health_udid8(udid)}});
        } else if (*same) {
            log::debug(kWirelessLogTarget, fmt::format("attribution: {} is this device; its refusal counts", shown),
                       {{"udid", health_udid8(udid)}});
            attributed.insert(udid);
        } else {
            log::debug(kWirelessLogTarget,
                       fmt::format("attribution: {} is someone else's device; refusal discarded", shown),
                       {{"udid", health_udid8(udid)}});
        }
    }
    co_return attributed;
}

asio::awaitable<HealthMap> keep_pairing_health(PairingHealthInput input, PairingRepairDeps deps) {
    HealthMap health;
    if (input.credential_devices.empty()) co_return health;

    UdidSet counted;
    for (const auto& [udid, address] : input.refusals)
        if (input.attributed.contains(udid) || (input.enumeration_complete && input.visible.contains(udid)))
            counted.insert(udid);

    const std::uint64_t now = input.now_unix_s;
    for (const auto& udid : input.credential_devices) health.emplace(udid, read_pairing_health(input.data_dir, udid));
    for (auto& [udid, h] : health) {
        const state::PairingHealth n = next_health(h, input.tunnel.contains(udid), counted.contains(udid), now);
        if (n == h) continue;
        log_health_change(udid, h, n);
        h = n;
        write_pairing_health(input.data_dir, udid, h);
    }

    const UdidRefSet cable(input.cable.begin(), input.cable.end());
    // Chosen from the updated records, so a refusal counted in this tick can lead to a repair at
    // once. The list is separate from `health`, which lets remint erase entries during the loop.
    const UdidList candidates = remint_candidates(health, cable, now);
    // One after the other: the tick goes on only once each has ended.
    for (const auto& udid : candidates) {
        auto repairing = remint(input.data_dir, udid, &health, now, deps);
        co_await std::move(repairing);
    }

    // What is left is the devices whose credential stands rejected; a record one refusal short of
    // the threshold is dropped here but remains on disk.
    std::erase_if(health, [](const auto& entry) { return entry.second.refusals < kCredentialRejectedAt; });
    co_return health;
}

}  // namespace veltrani::agent
