// The usbmux client: where the PC's mobile-device service listens, its packet
// format, the device list and the conversion of one listed device.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/plist_error.hpp"
#include "handlet/plist/value.hpp"
#include "veltrani/result.hpp"

namespace handlet {

using SocketAddress = asio::ip::tcp::endpoint;

inline constexpr std::uint16_t kUsbmuxdDefaultPort = 27015;
inline constexpr std::uint32_t kUsbmuxVersion = 1;
inline constexpr std::uint32_t kUsbmuxPlistMessage = 8;
inline constexpr std::size_t kUsbmuxHeaderLen = 16;
// Replies bigger than this are refused before their body is read.
inline constexpr std::uint32_t kUsbmuxMaxBody = 16u * 1024 * 1024;

// 127.0.0.1:27015.
SocketAddress default_usbmuxd_address();

// "a.b.c.d:port" or "[v6]:port"; host names are not looked up. The failure is
// the parser's description.
veltrani::Result<SocketAddress, std::string> parse_socket_address(std::string_view text);

// USBMUXD_SOCKET_ADDRESS when set and valid UTF-8, else the default address.
// A value that does not parse is an AddrParseError.
veltrani::Result<SocketAddress, DeviceError> resolve_usbmuxd_address();

struct UsbmuxPacket {
    PlistDictionary message;
    std::vector<std::uint8_t> body;  // the message's XML form
    std::uint32_t length = 0;        // body length + 16
    std::uint32_t version = kUsbmuxVersion;
    std::uint32_t message_type = kUsbmuxPlistMessage;
    std::uint32_t tag = 0;
};

UsbmuxPacket build_usbmux_packet(PlistDictionary message, std::uint32_t version, std::uint32_t message_type,
                                 std::uint32_t tag);
std::vector<std::uint8_t> encode_usbmux_packet(UsbmuxPacket packet);

struct UsbmuxHeader {
    std::uint32_t length = 0;
    std::uint32_t version = 0;
    std::uint32_t message_type = 0;
    std::uint32_t tag = 0;
};

UsbmuxHeader decode_usbmux_header(const std::uint8_t (&bytes)[kUsbmuxHeaderLen]);

// The body length a reply header announces, or the failure for a header
// whose length cannot describe a body we accept.
veltrani::Result<std::uint32_t, DeviceError> usbmux_body_length(const UsbmuxHeader& header);

struct UsbmuxDeviceRecord {
    std::uint32_t device_id = 0;
    std::string connection_type;
    std::string serial_number;
    std::optional<std::vector<std::uint8_t>> network_address;
};

struct UsbmuxConnectionType {
    struct Usb {
        bool operator==(const Usb&) const = default;
    };
    struct Network {
        asio::ip::address address;
        bool operator==(const Network&) const = default;
    };
    struct Unknown {
        std::string text;
        bool operator==(const Unknown&) const = default;
    };
    std::variant<Usb, Network, Unknown> value;

    bool is_usb() const { return std::holds_alternative<Usb>(value); }
    bool is_unknown() const { return std::holds_alternative<Unknown>(value); }
    bool operator==(const UsbmuxConnectionType&) const = default;
};

// Usb, Network(192.168.1.5) or Unknown("text").
std::string debug_usbmux_connection_type(const UsbmuxConnectionType& type);

struct UsbmuxDevice {
    std::string udid;
    UsbmuxConnectionType connection;
    std::uint32_t device_id = 0;
    bool operator==(const UsbmuxDevice&) const = default;
};

PlistDictionary usbmux_list_devices_request();
PlistDictionary usbmux_connect_request(std::uint32_t device_id, std::uint16_t port);
PlistDictionary usbmux_read_pair_record_request(std::string_view udid);

// The "DeviceList" of a ListDevices reply, in reply order.
PlistResult<std::vector<UsbmuxDeviceRecord>> decode_usbmux_device_list(const PlistDictionary& reply);

veltrani::Result<UsbmuxDevice, DeviceError> usbmux_device_from_record(UsbmuxDeviceRecord record);

// The outcome of a Connect reply's "Number".
veltrani::Result<void, DeviceError> usbmux_connect_result(const PlistDictionary& reply);

// The "PairRecordData" bytes of a ReadPairRecord reply.
veltrani::Result<std::vector<std::uint8_t>, DeviceError> usbmux_pair_record_data(const PlistDictionary& reply);

}  // namespace handlet
