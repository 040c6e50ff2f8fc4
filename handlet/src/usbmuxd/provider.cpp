/*
 * Supplies device connections and pairing files by two routes: through the usbmux service, or
 * straight to a network address with a pairing file held in memory. The public methods are plain
 * functions that copy what they need into a coroutine and return it unstarted. On the usbmux route
 * each request opens a fresh connection, and a successful connect request turns that same
 * connection into the stream to the device. The direct route has no such exchange and uses its TCP
 * stream at once.
 */
#include "handlet/usbmuxd/provider.hpp"

#include <asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "handlet/stream/pairing_record.hpp"
#include "handlet/stream/tcp_stream.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

constexpr std::string_view kProviderTarget = "handlet::usbmuxd";

std::string debug_socket_address(const SocketAddress& a) {
    if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
    return fmt::format("{}:{}", a.address().to_string(), a.port());
}

}  // namespace

UsbmuxdProvider::UsbmuxdProvider(SocketAddress addr, std::uint32_t tag, std::string udid, std::uint32_t device_id,
                                 std::string label)
    : addr_(addr), tag_(tag), udid_(std::move(udid)), device_id_(device_id), label_(std::move(label)) {}

// The service address is resolved once and stored, so later changes to the environment do not
// affect this provider. The device id also serves as the packet tag, which gives device 7 the tag
// 7.
DeviceResult<UsbmuxdProvider> UsbmuxdProvider::from_device(const UsbmuxDevice& device, std::string label) {
    VELTRANI_TRY_ASSIGN(auto addr, resolve_usbmuxd_address());
    return UsbmuxdProvider(addr, device.device_id, device.udid, device.device_id, std::move(label));
}

std::string UsbmuxdProvider::describe() const {
    return fmt::format("UsbmuxdProvider {{ addr: TcpSocket({}), tag: {}, udid: {}, device_id: {}, label: {} }}",
                       debug_socket_address(addr_), tag_, debug_quote(udid_), device_id_, debug_quote(label_));
}

// Takes the connection by value because it is used up: on success its stream leaves inside the
// result, and on failure it is released.
asio::awaitable<DeviceResult<DeviceConnection>> usbmux_connect_to_port(UsbmuxConnection connection,
                                                                       std::uint32_t device_id, std::uint16_t port,
                                                                       std::string label) {
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kProviderTarget))
        veltrani::log::debug(kProviderTarget, fmt::format("Connecting to device {} on port {}", device_id, port));
    VELTRANI_CO_TRY(co_await write_usbmux_packet(connection, usbmux_connect_request(device_id, port)));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_usbmux_packet(connection));
    // The verdict must be checked before the stream is handed over. After a success code the
    // stream carries the device's own bytes, so no further usbmux packet may be sent on it.
    VELTRANI_CO_TRY(usbmux_connect_result(reply));
    co_return DeviceConnection(std::move(connection.stream), std::move(label));
}

asio::awaitable<DeviceResult<PairingFile>> usbmux_read_pair_record(UsbmuxConnection connection, std::string udid) {
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kProviderTarget))
        veltrani::log::debug(kProviderTarget, fmt::format("Getting pair record for {}", udid));
    VELTRANI_CO_TRY(co_await write_usbmux_packet(connection, usbmux_read_pair_record_request(udid)));
    // The body is kept undecoded because the raw bytes are what read_pairing_reply receives; the
    // callback turns them into a pairing file in three steps, each able to fail with its own
    // error.
    VELTRANI_CO_TRY_ASSIGN(auto body, co_await read_usbmux_packet_body(connection));
    // The same reply as before is the same record: neither the reply nor the
    // record in it is read again.
    co_return read_pairing_reply(body, [](ByteSpan reply) -> veltrani::Result<PairingFile, DeviceError> {
        VELTRANI_TRY_ASSIGN(auto dict, decode_usbmux_packet_body(reply));
        VELTRANI_TRY_ASSIGN(auto bytes, usbmux_pair_record_data(dict));
        return parse_pairing_file(bytes);
    });
}

namespace {

// The pending steps of the providers. Each takes its own copies of what it
// needs, so that it stays valid when the provider is gone before it runs.

asio::awaitable<DeviceResult<DeviceConnection>> usbmux_connect_step(SocketAddress addr, std::uint32_t tag,
                                                                    std::uint32_t device_id, std::uint16_t port,
                                                                    std::string label, std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto connection, co_await open_usbmux_connection(addr, tag));
    VELTRANI_CO_TRY_ASSIGN(auto device,
                           co_await usbmux_connect_to_port(std::move(connection), device_id, port, std::move(label)));
    // The connection knows its device: its TLS resumes that device's session.
    if (!udid.empty()) device.udid = std::move(udid);
    co_return std::move(device);
}

asio::awaitable<DeviceResult<PairingFile>> usbmux_pairing_file_step(SocketAddress addr, std::uint32_t tag,
                                                                    std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto connection, co_await open_usbmux_connection(addr, tag));
    co_return co_await usbmux_read_pair_record(std::move(connection), std::move(udid));
}

// The phone's own lockdown across the network, with no usbmux service in
// between: connected as every connection to the phone there.
asio::awaitable<DeviceResult<DeviceConnection>> tcp_connect_step(SocketAddress endpoint, std::string label) {
    auto stream = co_await TcpStream::connect_to_phone(endpoint);
    if (!stream) co_return veltrani::err(DeviceError::socket(std::move(stream).error()));
    co_return DeviceConnection(DeviceStreamPtr(std::move(stream).value()), std::move(label));
}

asio::awaitable<DeviceResult<PairingFile>> ready_pairing_file(PairingFile copy) { co_return copy; }

}  // namespace

// Not a coroutine itself: the members are copied into the step's parameters during this call. With
// co_await or co_return in this body, the members would be read through this only when the
// coroutine runs, perhaps after the provider is gone.
asio::awaitable<DeviceResult<DeviceConnection>> UsbmuxdProvider::connect(std::uint16_t port) const {
    return usbmux_connect_step(addr_, tag_, device_id_, port, label_, udid_);
}

// Opens a new connection for each call, as the pair record is requested from the service and not
// kept in the provider.
asio::awaitable<DeviceResult<PairingFile>> UsbmuxdProvider::pairing_file() const {
    return usbmux_pairing_file_step(addr_, tag_, udid_);
}

TcpProvider::TcpProvider(asio::ip::address addr, std::optional<std::uint32_t> scope_id, PairingFile pairing_file,
                         std::string label)
    : addr_(std::move(addr)), scope_id_(scope_id), pairing_file_(std::move(pairing_file)), label_(std::move(label)) {}

std::string TcpProvider::describe() const {
    const std::string scope = scope_id_ ? fmt::format("Some({})", *scope_id_) : std::string("None");
    // debug_pairing_file leaves the private keys and the escrow bag out.
    return fmt::format("TcpProvider {{ addr: {}, scope_id: {}, pairing_file: {}, label: {} }}", addr_.to_string(),
                       scope, debug_pairing_file(pairing_file_), debug_quote(label_));
}

// The port is the one on the device itself and is passed on in normal byte order.
asio::awaitable<DeviceResult<DeviceConnection>> TcpProvider::connect(std::uint16_t port) const {
    asio::ip::address addr = addr_;
    if (addr.is_v6()) {
        auto v6 = addr.to_v6();
        // A link-local IPv6 address is ambiguous without the interface it belongs to, so the scope
        // is set before connecting. With no scope given, 0 is used, which means none. IPv4 has no
        // scope, and a stored one is ignored there.
        v6.scope_id(scope_id_.value_or(0));
        addr = v6;
    }
    return tcp_connect_step(SocketAddress(addr, port), label_);
}

// The copy is made here, when called, not when the step first runs.
asio::awaitable<DeviceResult<PairingFile>> TcpProvider::pairing_file() const {
    return ready_pairing_file(pairing_file_);
}

}  // namespace handlet
