// The two device lists, from a usbmux listing (kept apart from the listing
// itself, which needs the network).
#include <algorithm>

#include "veltrani/agent/usb_listing.hpp"

namespace veltrani::agent {

UdidList usb_or_network_udids(const std::vector<handlet::UsbmuxDevice>& devices) {
    UdidList out;
    for (const auto& d : devices) {
        if (d.connection.is_unknown()) continue;
        if (std::find(out.begin(), out.end(), d.udid) == out.end()) out.push_back(d.udid);
    }
    return out;
}

UdidList cabled_udids(const std::vector<handlet::UsbmuxDevice>& devices) {
    UdidList out;
    for (const auto& d : devices) {
        if (d.connection.is_usb()) out.push_back(d.udid);
    }
    return out;
}

}  // namespace veltrani::agent
