#include "veltrani/core/wifi_tunnel.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "handlet/plist/format.hpp"
#include "handlet/pskstream/tls_psk_stream.hpp"
#include "handlet/rpairing/base64.hpp"
#include "handlet/rpairing/socket.hpp"
#include "handlet/stream/tcp_stream.hpp"
#include "handlet/tcpip/tunnel_adapter.hpp"
#include "handlet/xpc/remote_xpc.hpp"
#include "veltrani/async/blocking.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/path_text.hpp"

namespace veltrani::core {

namespace {

using handlet::DeviceError;
using handlet::format_device_error;

constexpr std::string_view kPairingTarget = "handlet::remote_pairing";
constexpr std::string_view kHostName = "veltrani-gps";
// A pairing record is a few hundred bytes; anything near this is not one.
constexpr std::size_t kMaxRecordSize = 1024 * 1024;

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
    return address.to_string() + ":" + std::to_string(port);
}

// The pairing channels and the tunnel's carrier: the phone drops idle Wi-Fi
// connections quietly and its Wi-Fi may go at any time, so what we give up
// there must not be delivered later (see connect_to_phone).
asio::awaitable<handlet::IoResult<std::unique_ptr<handlet::TcpStream>>> connect_tcp(asio::ip::address address,
                                                                                   std::uint16_t port) {
    co_return co_await handlet::TcpStream::connect_to_phone(asio::ip::tcp::endpoint(address, port));
}

ControllerError tunnel_failed(std::string_view step, const DeviceError& e) {
    return ControllerError::tunnel_failed(std::string(step) + ": " + format_device_error(e));
}

// Only the device's own answer refuses a pairing: an error item in a
// pair-verify message, or a pairing rejection. Anything else (a reset, a
// time-out, a peer that speaks another framing) says nothing about the record.
bool refused_by_device(const DeviceError& e) {
    const handlet::RemotePairingError* rp = e.remote_pairing_error();
    return rp && (rp->kind == handlet::RemotePairingError::Kind::PairVerifyFailed ||
                  rp->kind == handlet::RemotePairingError::Kind::PairingRejected);
}

// A failed check of the device, unless the peer merely named another device
// (a second phone of ours at that address).
bool failed_the_proof(const DeviceError& e) {
    const handlet::RemotePairingError* rp = e.remote_pairing_error();
    return rp && rp->kind == handlet::RemotePairingError::Kind::DeviceNotAuthenticated &&
           rp->text != handlet::kUnknownDeviceIdentifier;
}

ControllerError damaged_identity(const std::filesystem::path& path) {
    return ControllerError::tunnel_failed(std::string(kNotAuthenticatedPrefix) + "the Wi-Fi pairing record at " +
                                          platform::path_text(path) +
                                          " holds a damaged identity of the phone; pair the phone again over USB "
                                          "(`veltrani-gps-agent bootstrap`)")
        .with_cause(state::ErrorCause::PhoneNotAuthenticated);
}

ControllerError pair_verify_failed(const DeviceError& e) {
    if (refused_by_device(e)) {
        return tunnel_failed(std::string(kPairingRefusedPrefix) + "pair-verify", e)
            .with_cause(state::ErrorCause::PairingRefused);
    }
    ControllerError failed = tunnel_failed("pair-verify", e);
    if (failed_the_proof(e)) return std::move(failed).with_cause(state::ErrorCause::PhoneNotAuthenticated);
    return failed;
}

handlet::IoResult<std::vector<std::uint8_t>> read_record_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return veltrani::err(handlet::IoError::from(std::error_code(errno ? errno : ENOENT, std::generic_category())));
    }
    std::vector<std::uint8_t> bytes;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (bytes.size() > kMaxRecordSize)
            return veltrani::err(handlet::IoError::make(handlet::IoErrorKind::InvalidData, "pairing record too large"));
    }
    if (in.bad()) return veltrani::err(handlet::IoError::make(handlet::IoErrorKind::Other, "read failed"));
    return bytes;
}

// The record, or the reason none could be read as a device error.
asio::awaitable<handlet::DeviceResult<handlet::RpPairingFile>> load_record(std::filesystem::path path) {
    auto job = [path] { return read_record_file(path); };
    auto read = co_await async::run_blocking(std::move(job));
    if (!read) co_return veltrani::err(DeviceError::socket(handlet::IoError::make(handlet::IoErrorKind::Other, read.error().is_cancelled() ? "cancelled" : read.error().message)));
    if (!*read) co_return veltrani::err(DeviceError::socket(std::move(*read).error()));
    co_return handlet::RpPairingFile::from_plist_bytes(**read);
}

asio::awaitable<CtlResult<TunnelListener>> listener_over_raw_framing(handlet::RpPairingFile record,
                                                                    asio::ip::address address, std::uint16_t port) {
    auto stream = co_await connect_tcp(address, port);
    if (!stream) co_return err(ControllerError::io("connect " + endpoint_text(address, port) + ": " + stream.error().message));
    handlet::RemotePairingClient client(std::make_unique<handlet::JsonPairingSocket>(std::move(*stream), "host"),
                                        std::string(kHostName));
    auto verified = co_await client.connect(std::move(record));
    if (!verified) co_return err(pair_verify_failed(verified.error()));
    auto listener_port = co_await create_tcp_listener(client);
    if (!listener_port) co_return err(tunnel_failed("create_tcp_listener", listener_port.error()));
    co_return TunnelListener{*listener_port, client.session_key()};
}

}  // namespace

bool is_pairing_refusal(const ControllerError& error) { return error.cause() == state::ErrorCause::PairingRefused; }

bool is_wifi_key_refusal(const ControllerError& error) { return error.cause() == state::ErrorCause::WifiKeyRefused; }

bool is_trust_failure(const ControllerError& error) {
    return error.cause() == state::ErrorCause::PhoneNotAuthenticated;
}

std::optional<ControllerError> wifi_record_problem(const std::filesystem::path& path, bool* legacy) {
    if (legacy) *legacy = false;
    auto bytes = read_record_file(path);
    if (!bytes) return ControllerError::location_service_unavailable("no RemotePairing record at " + platform::path_text(path) + ": " + bytes.error().message);
    auto record = handlet::RpPairingFile::from_plist_bytes(*bytes);
    std::fill(bytes->begin(), bytes->end(), std::uint8_t{0});
    if (!record) {
        return ControllerError::location_service_unavailable("no RemotePairing record at " + platform::path_text(path) +
                                                             ": " + format_device_error(record.error()));
    }
    switch (record->device_identity()) {
        case handlet::RpPairingFile::DeviceIdentity::Unreadable: return damaged_identity(path);
        case handlet::RpPairingFile::DeviceIdentity::Absent:
            // A phone that told no identity when it paired cannot be helped
            // by pairing again: only a record made before it was kept can.
            if (legacy) *legacy = !record->device_identity_withheld;
            break;
        case handlet::RpPairingFile::DeviceIdentity::Known: break;
    }
    return std::nullopt;
}

asio::awaitable<handlet::DeviceResult<std::uint16_t>> create_tcp_listener(handlet::RemotePairingClient& client) {
    using handlet::PlistDictionary;
    using handlet::PlistValue;
    PlistDictionary listener;
    listener.insert("key", PlistValue(handlet::base64_encode_standard(client.session_key().span())));
    listener.insert("transportProtocolType", PlistValue(std::string("tcp")));
    PlistDictionary create;
    create.insert("createListener", PlistValue(std::move(listener)));
    PlistDictionary zero;
    zero.insert("_0", PlistValue(std::move(create)));
    PlistDictionary request;
    request.insert("request", PlistValue(std::move(zero)));

    auto answer = co_await client.encrypted_exchange(std::move(request));
    if (!answer) co_return err(std::move(answer).error());
    if (log::enabled(log::Level::Debug, kPairingTarget))
        log::debug(kPairingTarget, "createListener response: " + handlet::format_plist_value(*answer));
    const PlistValue* created = answer->get("createListener");
    const PlistValue* port = created ? created->get("port") : nullptr;
    const auto number = port ? port->as_uint() : std::nullopt;
    // Port 0 or one past 16 bits names no listener we could reach.
    if (!number || *number < 1 || *number > 65535)
        co_return err(DeviceError::unexpected_response("missing port in createListener response"));
    co_return static_cast<std::uint16_t>(*number);
}

namespace {

// Connect, the HTTP/2 and RemoteXPC set-up, the "Handshake" message and the
// pairing channel's first answer. A phone that serves only the raw framing
// may take the connection and never answer here.
asio::awaitable<CtlResult<handlet::RemotePairingClient>> open_xpc_pairing_channel(asio::ip::address address,
                                                                                  std::uint16_t port) {
    auto stream = co_await connect_tcp(address, port);
    if (!stream) co_return err(ControllerError::io("connect " + endpoint_text(address, port) + ": " + stream.error().message));
    auto xpc = co_await handlet::RemoteXpcClient::connect(std::move(*stream));
    if (!xpc) co_return err(tunnel_failed("RemoteXPC handshake", xpc.error()));
    auto greeted = co_await xpc->send_handshake();
    if (!greeted) co_return err(tunnel_failed("RemoteXPC device handshake", greeted.error()));

    handlet::RemotePairingClient client(std::make_unique<handlet::XpcPairingSocket>(std::move(*xpc)),
                                        std::string(kHostName));
    auto answered = co_await client.pair_verify_handshake();
    if (!answered) co_return err(pair_verify_failed(answered.error()));
    co_return std::move(client);
}

}  // namespace

asio::awaitable<CtlResult<TunnelListener>> request_tunnel_listener(handlet::RpPairingFile record,
                                                                  asio::ip::address address, std::uint16_t port) {
    auto opened = co_await async::with_time_limit(
        kRemoteXpcOpeningLimit, open_xpc_pairing_channel(address, port),
        ControllerError::tunnel_failed("RemoteXPC: no answer to the opening within " +
                                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRemoteXpcOpeningLimit).count()) +
                                       " s (timed out)"));
    if (!opened) co_return err(std::move(opened).error());
    handlet::RemotePairingClient client = std::move(*opened);
    auto verified = co_await client.pair_verify_exchange(std::move(record));
    if (!verified) co_return err(pair_verify_failed(verified.error()));
    auto listener_port = co_await create_tcp_listener(client);
    if (!listener_port) co_return err(tunnel_failed("create_tcp_listener", listener_port.error()));
    co_return TunnelListener{*listener_port, client.session_key()};
}

asio::awaitable<CtlResult<DeviceTunnel>> open_wifi_tunnel(WifiEndpoint endpoint) {
    std::filesystem::path record_path = endpoint.pairing_file;
    auto record = co_await load_record(std::move(record_path));
    if (!record) {
        co_return err(ControllerError::location_service_unavailable(
            "no RemotePairing record at " + platform::path_text(endpoint.pairing_file) +
            " (run `veltrani-gps-agent bootstrap` over USB first): " + format_device_error(record.error())));
    }

    // Damage must not make the record one that checks no device: it is not
    // offered to whoever answers at the address.
    if (record->device_identity() == handlet::RpPairingFile::DeviceIdentity::Unreadable)
        co_return err(damaged_identity(endpoint.pairing_file));

    handlet::RpPairingFile for_xpc = *record;
    auto listener = co_await request_tunnel_listener(std::move(for_xpc), endpoint.address, endpoint.port);
    if (!listener) {
        // The phone may speak only the raw framing; the RemoteXPC failure
        // matters only if that fails too.
        const ControllerError over_xpc = std::move(listener).error();
        listener = co_await listener_over_raw_framing(std::move(*record), endpoint.address, endpoint.port);
        if (!listener) {
            // Either framing's refusal is the device's word on the record.
            const bool refused = is_pairing_refusal(over_xpc) || is_pairing_refusal(listener.error());
            // A peer that failed the check on either framing is what the user
            // must hear about first, whatever the other framing met.
            const bool untrusted = !refused && (is_trust_failure(over_xpc) || is_trust_failure(listener.error()));
            const std::string_view lead = refused ? kPairingRefusedPrefix : untrusted ? kNotAuthenticatedPrefix : "";
            const state::ErrorCause cause = refused     ? state::ErrorCause::PairingRefused
                                            : untrusted ? state::ErrorCause::PhoneNotAuthenticated
                                                        : state::ErrorCause::None;
            co_return err(ControllerError::tunnel_failed(
                              std::string(lead) + "remote pair-verify at " +
                              endpoint_text(endpoint.address, endpoint.port) + " failed on both framings (RemoteXPC: " +
                              over_xpc.to_string() + "; raw RPPairing: " + listener.error().to_string() + ")")
                              .with_cause(cause));
        }
    }

    auto stream = co_await connect_tcp(endpoint.address, listener->port);
    if (!stream) {
        co_return err(ControllerError::io("connect tunnel " + endpoint_text(endpoint.address, listener->port) + ": " +
                                          stream.error().message));
    }
    auto tunnel = co_await handlet::open_tls_psk_tunnel(std::move(*stream), std::move(listener->key));
    if (!tunnel) {
        ControllerError failed =
            ControllerError::tunnel_failed("TLS-PSK/CDTunnel: " + handlet::describe_tls_psk_failure(tunnel.error()));
        // The phone took pair-verify and then refused the key that came of
        // it: pairing again over the cable is the remedy, not a retry.
        if (handlet::tls_psk_key_refused(tunnel.error()))
            failed = std::move(failed).with_cause(state::ErrorCause::WifiKeyRefused);
        co_return err(std::move(failed));
    }

    std::error_code ec;
    (void)asio::ip::make_address(tunnel->info.client_address, ec);
    if (ec) co_return err(ControllerError::tunnel_failed("bad client address: invalid IP address syntax"));
    (void)asio::ip::make_address(tunnel->info.server_address, ec);
    if (ec) co_return err(ControllerError::tunnel_failed("bad server address: invalid IP address syntax"));

    const std::uint16_t rsd_port = tunnel->info.server_rsd_port;
    auto executor = co_await asio::this_coro::executor;
    auto adapter = handlet::start_tunnel_adapter(tunnel->info, std::move(tunnel->stream), executor);
    if (!adapter) co_return err(ControllerError::tunnel_failed(format_device_error(adapter.error())));
    co_return DeviceTunnel{std::move(*adapter), rsd_port};
}

}  // namespace veltrani::core
