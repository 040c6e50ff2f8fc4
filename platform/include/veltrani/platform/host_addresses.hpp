// This computer's own IP addresses: a listing, and a watch that reports each
// address that is added or removed (netlink on Linux, the IP helper's
// notifications on Windows). The mDNS querier joins its group on each
// interface and starts over when they change.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::platform {

struct HostAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first 4
    std::uint8_t prefix_length = 0;
    std::uint32_t interface_index = 0;
    std::string interface_name;  // may be empty where the system gives none
    bool loopback = false;       // the interface is the loopback one
    bool multicast = false;      // the interface can send and receive multicast

    // The address alone, as 1.2.3.4 or in the usual IPv6 text.
    std::string address_text() const;
    bool same_address(const HostAddress& o) const {
        return v6 == o.v6 && bytes == o.bytes && interface_index == o.interface_index;
    }
};

// Every address of every interface that is up.
Result<std::vector<HostAddress>, OsError> list_host_addresses();

struct HostAddressChange {
    bool added = false;  // false: removed
    HostAddress address;
};

// While it lives, `on_change` is called, from a thread of the watch's own,
// once per address added or removed. Destroying it stops the calls (a call
// under way ends first).
class HostAddressWatch {
public:
    virtual ~HostAddressWatch() = default;
};

Result<std::unique_ptr<HostAddressWatch>, OsError> watch_host_addresses(
    std::function<void(const HostAddressChange&)> on_change);

}  // namespace veltrani::platform
