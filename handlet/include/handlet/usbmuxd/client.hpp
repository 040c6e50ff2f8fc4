// The usbmux exchanges: one TCP connection to the service per request.
// Every call runs on the awaiting coroutine's executor and is cancellable;
// callers bound it with their own time limit.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/plist/value.hpp"
#include "handlet/stream/device_stream.hpp"
#include "handlet/usbmuxd/usbmuxd.hpp"
#include "veltrani/result.hpp"

namespace handlet {

struct UsbmuxConnection {
    DeviceStreamPtr stream;
    std::uint32_t tag = 0;
};

asio::awaitable<DeviceResult<UsbmuxConnection>> open_usbmux_connection(SocketAddress address, std::uint32_t tag);
// The same at the service's address (USBMUXD_SOCKET_ADDRESS when set, else
// the default one; a value that does not parse is its AddrParseError).
asio::awaitable<DeviceResult<UsbmuxConnection>> open_usbmux_service(std::uint32_t tag);

asio::awaitable<DeviceResult<void>> write_usbmux_packet(UsbmuxConnection& connection, PlistDictionary request);
asio::awaitable<DeviceResult<PlistDictionary>> read_usbmux_packet(UsbmuxConnection& connection);
// One reply's body as it came (its length bounded as read_usbmux_packet's),
// for a caller that reads it only when it has not seen the same bytes before.
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_usbmux_packet_body(UsbmuxConnection& connection);
// A body from read_usbmux_packet_body as the dictionary read_usbmux_packet gives.
DeviceResult<PlistDictionary> decode_usbmux_packet_body(ByteSpan body);

// ListDevices on an open connection: every convertible device, in reply order.
asio::awaitable<DeviceResult<std::vector<UsbmuxDevice>>> usbmux_list_devices(UsbmuxConnection& connection);

// Opens a listing connection to the service's address with tag 0, lists,
// closes.
asio::awaitable<DeviceResult<std::vector<UsbmuxDevice>>> list_usbmux_devices();

// The raw stored pairing-record bytes for a udid, read over a connection to
// the service's address with tag 0.
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_usbmux_pair_record_bytes(std::string udid);

}  // namespace handlet
