// Which device a one-shot command acts on: the udid, or a unique prefix of
// it, among the devices usbmux lists; or the only device when none is named.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrani/agent/console.hpp"

namespace veltrani::agent {

using UdidList = std::vector<std::string>;

// The two device lists the picks read. A listing that fails for any reason
// (usbmux down, no answer within its limit, a protocol error) gives an empty
// list.
class DeviceLister {
public:
    virtual ~DeviceLister() = default;
    // Every device listed over USB or the network, each once, in list order.
    virtual asio::awaitable<UdidList> all_devices() = 0;
    // The devices listed over USB.
    virtual asio::awaitable<UdidList> cabled_devices() = 0;
};

struct PickChosen {
    std::string udid;
    bool operator==(const PickChosen&) const = default;
};
struct PickNoDevice {
    bool operator==(const PickNoDevice&) const = default;
};
struct PickAmbiguous {
    UdidList candidates;  // in list order, more than one
    bool operator==(const PickAmbiguous&) const = default;
};
struct PickNoMatch {
    std::string selector;
    bool operator==(const PickNoMatch&) const = default;
};
using DevicePick = std::variant<PickChosen, PickNoDevice, PickAmbiguous, PickNoMatch>;

// What set, clear, steer and route say when the phone service lists no device.
inline constexpr std::string_view kNoDeviceConnected =
    "no device connected (connect one with a cable, unlock it and trust this computer)";

// The selector is read without its surrounding blanks and without regard to
// letter case: a whole udid wins; else the one udid that begins with the
// selector. Without a selector the only device.
DevicePick resolve_udid_selector(const UdidList& devices, const std::optional<std::string>& selector);

// Each udid cut to the shortest length, udid8 at least, at which no two of
// them read alike, in list order: enough of each to pass as its selector.
UdidList distinguishing_udids(const UdidList& udids);

// Why a pick found several devices: how many the selector matched (none:
// every device, as no selector was given) and enough of each udid to tell
// them apart. `what` names the devices searched ("connected devices").
std::string ambiguous_pick_text(const UdidList& candidates, const std::optional<std::string>& selector,
                                std::string_view what);

// The quiet choice: with a selector as resolve_udid_selector over all
// devices (an ambiguous prefix gives none); without one the first cabled
// device, else the only device.
std::optional<std::string> choose_udid(const UdidList& cabled, const UdidList& all,
                                       const std::optional<std::string>& selector);

// For set, clear, steer and route: any listed device, and with a selector
// also one of `also_named` (the devices the running agent reports connected,
// which the phone service may not list). Prints why on standard error when
// it gives none.
asio::awaitable<std::optional<std::string>> pick_target_device(DeviceLister& lister, Console& console,
                                                               std::optional<std::string> selector,
                                                               UdidList also_named = {});

// For the set-up commands: prefers a cabled device. Prints why on standard
// error when it gives none (its callers then exit with status 1).
asio::awaitable<std::optional<std::string>> pick_cabled_device(DeviceLister& lister, Console& console,
                                                               std::optional<std::string> selector);

}  // namespace veltrani::agent
