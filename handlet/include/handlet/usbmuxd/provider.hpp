// The ways to reach one device: through the usbmux service, or straight over
// TCP/IP with a pairing record held in memory. Lockdown, the tunnel set-up
// and the services started through lockdown only see `DeviceProvider`.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "handlet/error.hpp"
#include "handlet/plist/pairing_file.hpp"
#include "handlet/stream/device_connection.hpp"
#include "handlet/usbmuxd/client.hpp"
#include "handlet/usbmuxd/usbmuxd.hpp"

namespace handlet {

class DeviceProvider {
public:
    virtual ~DeviceProvider() = default;
    virtual std::string describe() const = 0;
    // A new connection to a device port; each call opens its own. The
    // pending steps of connect and pairing_file hold copies of what they need
    // (implementations are ordinary functions that hand their fields to a
    // free coroutine), so a step may outlive its provider.
    virtual asio::awaitable<DeviceResult<DeviceConnection>> connect(std::uint16_t port) const = 0;
    virtual const std::string& label() const = 0;
    virtual asio::awaitable<DeviceResult<PairingFile>> pairing_file() const = 0;
};

using DeviceProviderPtr = std::unique_ptr<DeviceProvider>;

// The label of every connection the device controller makes.
inline constexpr std::string_view kDeviceLabel = "veltrani-gps";

class UsbmuxdProvider final : public DeviceProvider {
public:
    UsbmuxdProvider(SocketAddress addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                    std::string label);
    // addr from the environment, tag and device_id from the listed device.
    static DeviceResult<UsbmuxdProvider> from_device(const UsbmuxDevice& device, std::string label);

    std::string describe() const override;
    asio::awaitable<DeviceResult<DeviceConnection>> connect(std::uint16_t port) const override;
    const std::string& label() const override { return label_; }
    asio::awaitable<DeviceResult<PairingFile>> pairing_file() const override;

    const SocketAddress& addr() const { return addr_; }
    std::uint32_t tag() const { return tag_; }
    const std::string& udid() const { return udid_; }
    std::uint32_t device_id() const { return device_id_; }

private:
    SocketAddress addr_;
    std::uint32_t tag_;
    std::string udid_;
    std::uint32_t device_id_;
    std::string label_;
};

class TcpProvider final : public DeviceProvider {
public:
    TcpProvider(asio::ip::address addr, std::optional<std::uint32_t> scope_id, PairingFile pairing_file,
                std::string label);

    std::string describe() const override;
    asio::awaitable<DeviceResult<DeviceConnection>> connect(std::uint16_t port) const override;
    const std::string& label() const override { return label_; }
    asio::awaitable<DeviceResult<PairingFile>> pairing_file() const override;

private:
    asio::ip::address addr_;
    std::optional<std::uint32_t> scope_id_;
    PairingFile pairing_file_;
    std::string label_;
};

// The Connect exchange on an open usbmux connection: on success its stream
// becomes the device port's stream.
asio::awaitable<DeviceResult<DeviceConnection>> usbmux_connect_to_port(UsbmuxConnection connection,
                                                                       std::uint32_t device_id, std::uint16_t port,
                                                                       std::string label);
// ReadPairRecord on an open usbmux connection, parsed as the pairing record.
asio::awaitable<DeviceResult<PairingFile>> usbmux_read_pair_record(UsbmuxConnection connection, std::string udid);

}  // namespace handlet
