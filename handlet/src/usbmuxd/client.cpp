/*
 * Talks to the usbmux service over TCP: it frames property-list requests, reads the replies and
 * offers ready-made calls for listing devices and fetching a pair record. A request goes out
 * through the packet writer, and its reply comes back as a header, then a body of the announced
 * length, then a decoded dictionary. Replies are matched to requests by order alone, so a
 * connection must carry one request at a time.
 */
#include "handlet/usbmuxd/client.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "handlet/plist/codec.hpp"
#include "handlet/plist/format.hpp"
#include "handlet/stream/device_connection.hpp"
#include "handlet/stream/tcp_stream.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

constexpr std::string_view kTarget = "handlet::usbmuxd";

}  // namespace

asio::awaitable<DeviceResult<UsbmuxConnection>> open_usbmux_connection(SocketAddress address, std::uint32_t tag) {
    auto stream = co_await TcpStream::connect(address);
    if (!stream) co_return veltrani::err(DeviceError::socket(std::move(stream).error()));
    co_return UsbmuxConnection{DeviceStreamPtr(std::move(stream).value()), tag};
}

// The tag given when the connection was opened goes into each packet sent on it. Success means the
// bytes were written, not that the service accepted the request; that is known only from the
// reply.
asio::awaitable<DeviceResult<void>> write_usbmux_packet(UsbmuxConnection& connection, PlistDictionary request) {
    auto wire = encode_usbmux_packet(
        build_usbmux_packet(std::move(request), kUsbmuxVersion, kUsbmuxPlistMessage, connection.tag));
    auto written = co_await write_all(*connection.stream, wire);
    if (!written) co_return veltrani::err(DeviceError::socket(std::move(written).error()));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_usbmux_packet_body(UsbmuxConnection& connection) {
    std::uint8_t head[kUsbmuxHeaderLen];
    auto got = co_await read_exact(*connection.stream, MutableByteSpan(head, sizeof head));
    if (!got) co_return veltrani::err(DeviceError::socket(std::move(got).error()));
    // The announced length includes the 16-byte header, so 116 means a body of 100 bytes. It is
    // checked before the buffer is allocated, since it comes from the other side.
    VELTRANI_CO_TRY_ASSIGN(auto length, usbmux_body_length(decode_usbmux_header(head)));
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget))
        veltrani::log::debug(kTarget, fmt::format("Reading {} bytes from muxer", length));
    std::vector<std::uint8_t> body(length, 0);
    got = co_await read_exact(*connection.stream, MutableByteSpan(body));
    if (!got) co_return veltrani::err(DeviceError::socket(std::move(got).error()));
    co_return body;
}

// Kept apart from the reading so that a caller can compare or store the raw body first and decode
// it only when needed.
DeviceResult<PlistDictionary> decode_usbmux_packet_body(ByteSpan body) {
    auto dict = deserialize_plist_value(body);
    if (!dict) return veltrani::err(DeviceError::plist(std::move(dict).error()));
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget))
        veltrani::log::debug(kTarget, "Read from muxer: " + format_plist_dictionary(*redact_plist_secrets(PlistValue(*dict)).as_dict()));
    return std::move(dict).value();
}

asio::awaitable<DeviceResult<PlistDictionary>> read_usbmux_packet(UsbmuxConnection& connection) {
    VELTRANI_CO_TRY_ASSIGN(auto body, co_await read_usbmux_packet_body(connection));
    co_return decode_usbmux_packet_body(body);
}

asio::awaitable<DeviceResult<std::vector<UsbmuxDevice>>> usbmux_list_devices(UsbmuxConnection& connection) {
    VELTRANI_CO_TRY(co_await write_usbmux_packet(connection, usbmux_list_devices_request()));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_usbmux_packet(connection));
    // Failure here means the reply as a whole is not a device list, so the call fails. Trouble
    // with a single device is handled in the loop below and only shortens the result.
    auto records = decode_usbmux_device_list(reply);
    if (!records) co_return veltrani::err(DeviceError::plist(std::move(records).error()));
    std::vector<UsbmuxDevice> devices;
    devices.reserve(records->size());
    for (auto& record : *records) {
        // A device that cannot be converted is left out; its warning is its trace.
        auto device = usbmux_device_from_record(std::move(record));
        if (device) devices.push_back(std::move(device).value());
    }
    co_return devices;
}

// The address is looked up on each call, so a changed environment setting applies to the next
// connection.
asio::awaitable<DeviceResult<UsbmuxConnection>> open_usbmux_service(std::uint32_t tag) {
    auto address = resolve_usbmuxd_address();
    if (!address) co_return veltrani::err(std::move(address).error());
    co_return co_await open_usbmux_connection(*address, tag);
}

asio::awaitable<DeviceResult<std::vector<UsbmuxDevice>>> list_usbmux_devices() {
    VELTRANI_CO_TRY_ASSIGN(auto connection, co_await open_usbmux_service(0));
    co_return co_await usbmux_list_devices(connection);
}

// Returns the record as the service stored it, without parsing it. The connection is opened for
// this one request and is released when the coroutine ends.
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> read_usbmux_pair_record_bytes(std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto connection, co_await open_usbmux_service(0));
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget))
        veltrani::log::debug(kTarget, fmt::format("Getting pair record for {}", udid));
    VELTRANI_CO_TRY(co_await write_usbmux_packet(connection, usbmux_read_pair_record_request(udid)));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_usbmux_packet(connection));
    co_return usbmux_pair_record_data(reply);
}

}  // namespace handlet
