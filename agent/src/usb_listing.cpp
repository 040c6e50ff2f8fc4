/*
 * Asks usbmuxd for its devices under a time limit and reduces the answer to a list of UDIDs. Both
 * timed functions share one listing step and differ only in the filter applied afterwards; the
 * lister class wraps them for callers that need no error.
 */
#include "veltrani/agent/usb_listing.hpp"

#include "handlet/usbmuxd/client.hpp"
#include "veltrani/async/clock_wait.hpp"

namespace veltrani::agent {
namespace {

using state::ControllerError;

asio::awaitable<veltrani::Result<std::vector<handlet::UsbmuxDevice>, ControllerError>> list_within_limit(
    std::shared_ptr<const platform::Clock> clock) {
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
    // the system clock is never deleted through it.
    if (!clock) clock = std::shared_ptr<const platform::Clock>(std::shared_ptr<void>{}, &platform::system_clock());
    auto listed = co_await async::with_time_limit(*clock, kUsbListingLimit, handlet::list_usbmux_devices());
    // Two layers to unwrap: the outer one is empty on a time-out, the inner one holds usbmuxd's
    // own error.
    if (!listed) co_return veltrani::err(ControllerError::timeout());
    auto devices = std::move(listed).value();
    if (!devices) co_return veltrani::err(ControllerError::io(handlet::format_device_error(devices.error())));
    co_return std::move(devices).value();
}

class UsbmuxLister : public DeviceLister {
public:
    asio::awaitable<UdidList> all_devices() override {
        auto listed = co_await timed_list_usb_devices();
        // A failed listing becomes an empty list, the same as no devices.
        co_return listed ? std::move(listed).value() : UdidList{};
    }
    asio::awaitable<UdidList> cabled_devices() override {
        auto listed = co_await timed_list_usb_devices_b();
        co_return listed ? std::move(listed).value() : UdidList{};
    }
};

}  // namespace

asio::awaitable<state::CtlResult<UdidList>> timed_list_usb_devices(std::shared_ptr<const platform::Clock> clock) {
    VELTRANI_CO_TRY_ASSIGN(auto devices, co_await list_within_limit(std::move(clock)));
    co_return usb_or_network_udids(devices);
}

asio::awaitable<state::CtlResult<UdidList>> timed_list_usb_devices_b(std::shared_ptr<const platform::Clock> clock) {
    VELTRANI_CO_TRY_ASSIGN(auto devices, co_await list_within_limit(std::move(clock)));
    co_return cabled_udids(devices);
}

std::unique_ptr<DeviceLister> make_usbmux_lister() { return std::make_unique<UsbmuxLister>(); }

}  // namespace veltrani::agent
