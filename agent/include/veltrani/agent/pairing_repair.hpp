// The health of each Wi-Fi credential as the run loop sees it from tick to
// tick: refusals seen by the identify pass count only once they are pinned
// on the right device; three counted refusals mark the credential rejected;
// a rejected credential of a cabled device is minted anew over the cable
// (at most three times, five minutes apart); a working Wi-Fi contact resets
// the count.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "veltrani/agent/device_selection.hpp"
#include "veltrani/agent/device_sets.hpp"
#include "veltrani/agent/rails/identify_book.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/state/pairing_health.hpp"

namespace veltrani::core {
class DeviceController;
}

namespace veltrani::agent {

inline constexpr std::chrono::seconds kAttributionLimit{6};
inline constexpr std::uint32_t kCredentialRejectedAt = 3;  // refusals; counting stops here
inline constexpr std::uint64_t kVerifiedFreshForS = 300;

using HealthMap = std::map<std::string, state::PairingHealth, std::less<>>;

struct PairingRepairDeps {
    // Whether the device answering lockdown at the address is this udid.
    std::function<asio::awaitable<core::CtlResult<bool>>(std::string udid, asio::ip::address address)>
        check_device_at_address;
    core::MintJob mint;
    // Wi-Fi debugging and connections on after a re-mint; never fails.
    std::function<asio::awaitable<void>(std::string udid, const core::DeviceController* controller)> arm_wireless;

    // Through usbmux and lockdown, the cable minting, and the settings of
    // the bootstrap command.
    static PairingRepairDeps real();
};

// The refusals that need a look at the address to count: those of devices
// not seen by a complete enumeration this tick. Gives the udids found to be
// the very device at their refusal's address.
asio::awaitable<UdidSet> attribute_refusals(UdidAddressMap refusals, UdidSet visible, bool enumeration_complete,
                                            PairingRepairDeps deps, std::shared_ptr<const platform::Clock> clock);

struct PairingHealthInput {
    std::filesystem::path data_dir;
    UdidList credential_devices;  // forgotten devices removed, by udid
    UdidAddressMap refusals;
    UdidSet attributed;
    UdidSet visible;
    bool enumeration_complete = false;
    UdidSet cable;
    UdidSet tunnel;
    std::uint64_t now_unix_s = 0;
};

// Updates and writes every credential device's pairing health, re-mints the
// rejected credentials of cabled devices one after the other, and gives the
// health of the devices whose credential is still rejected (the status rows
// ask for a repair from it).
asio::awaitable<HealthMap> keep_pairing_health(PairingHealthInput input, PairingRepairDeps deps);

}  // namespace veltrani::agent
