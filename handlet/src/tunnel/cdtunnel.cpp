/*
 * Asks a device for a packet tunnel and returns the stream together with the addresses, MTU and
 * port agreed for it. The path runs from a lockdown session to a started service, a connection to
 * that service's port, TLS if the service wants it, and last a JSON handshake on the bare stream.
 * Each step needs the result of the one before, and the first hard failure ends the sequence with
 * its error.
 */
#include "handlet/tunnel/cdtunnel.hpp"

#include <string>

#include "handlet/lockdown/lockdown.hpp"
#include "veltrani/bytes.hpp"
#include "veltrani/log.hpp"
#include "veltrani/json/json.hpp"

namespace handlet {
namespace {

namespace json = veltrani::json;

constexpr std::string_view kTarget = "handlet::services::core_device_proxy";
constexpr std::string_view kRequestBody = R"({"mtu":16000,"type":"clientHandshakeRequest"})";

// A non-negative whole number from the reply, if it is one.
std::optional<std::uint64_t> whole_number(const json::Value* v) {
    if (!v) return std::nullopt;
    return v->as_u64();
}

}  // namespace

// Frame layout: the magic, the body length as a big-endian 16-bit number, then the JSON text. The
// length counts the JSON alone, so the 45-byte request body is announced as 00 2D.
std::vector<std::uint8_t> cdtunnel_request_bytes() {
    std::vector<std::uint8_t> out;
    veltrani::ByteWriter w(out);
    w.write_bytes(kCdTunnelMagic);
    w.write_be16(static_cast<std::uint16_t>(kRequestBody.size()));
    w.write_bytes(kRequestBody);
    return out;
}

// Works on the JSON body alone, after the caller has removed the magic and length. Both addresses
// and the port are required; MTU and netmask are optional. Addresses are checked only for being
// strings here, and their syntax is checked when the tunnel stack is started.
DeviceResult<TunnelInfo> decode_cdtunnel_reply(std::span<const std::uint8_t> body) {
    using veltrani::err;
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!parsed) return err(DeviceError::json(parsed.error().to_string()));
    const json::Value& reply = *parsed;
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget))
        veltrani::log::debug(kTarget, "CDTunnel handshake response: " + json::to_json(reply));

    TunnelInfo info;
    const json::Value* params = reply.find("clientParameters");
    if (!params) return err(DeviceError::unexpected_response("missing clientParameters in CDTunnel handshake response"));
    const json::Value* address = params->find("address");
    if (!address || !address->as_string())
        return err(DeviceError::unexpected_response("missing client address in CDTunnel handshake response"));
    info.client_address = *address->as_string();

    // An MTU the tunnel cannot carry IPv6 with, or one that does not fit 16
    // bits, counts as absent rather than being cut down.
    const auto mtu = whole_number(params->find("mtu"));
    // 16000 is kept, while 1279, 70000 or a missing value gives 1500. The range test comes before
    // the cast, which would turn 70000 into 4464.
    info.mtu = (mtu && *mtu >= 1280 && *mtu <= 65535) ? static_cast<std::uint16_t>(*mtu) : 1500;

    const json::Value* server = reply.find("serverAddress");
    if (!server || !server->as_string())
        return err(DeviceError::unexpected_response("missing serverAddress in CDTunnel handshake response"));
    info.server_address = *server->as_string();

    // Without a usable service-discovery port nothing in the tunnel can be reached.
    const auto rsd = whole_number(reply.find("serverRSDPort"));
    if (!rsd || *rsd < 1 || *rsd > 65535)
        return err(DeviceError::unexpected_response("invalid serverRSDPort in CDTunnel handshake response"));
    info.server_rsd_port = static_cast<std::uint16_t>(*rsd);

    // A missing netmask, or one that is not a string, leaves the field as it was constructed and
    // does not fail the handshake.
    const json::Value* netmask = params->find("netmask");
    if (netmask && netmask->as_string()) info.netmask = *netmask->as_string();
    return info;
}

asio::awaitable<DeviceResult<TunnelInfo>> cdtunnel_handshake(DeviceStream& stream) {
    using veltrani::err;
    const auto request = cdtunnel_request_bytes();
    auto written = co_await write_all(stream, request);
    if (!written) co_return err(DeviceError::socket(std::move(written).error()));
    // The device answers only after it has the request, so bytes held back in a buffering stream
    // would leave the read below waiting.
    auto flushed = co_await stream.flush();
    if (!flushed) co_return err(DeviceError::socket(std::move(flushed).error()));
    veltrani::log::debug(kTarget, "Sent CDTunnel handshake request");

    std::uint8_t magic[8];
    auto got = co_await read_exact(stream, MutableByteSpan(magic, sizeof magic));
    if (!got) co_return err(DeviceError::socket(std::move(got).error()));
    if (std::string_view(reinterpret_cast<const char*>(magic), sizeof magic) != kCdTunnelMagic)
        co_return err(DeviceError::unexpected_response("invalid CDTunnel magic in handshake response"));
    std::uint8_t len[2];
    got = co_await read_exact(stream, MutableByteSpan(len, sizeof len));
    if (!got) co_return err(DeviceError::socket(std::move(got).error()));
    // The 16-bit length limits this allocation to 65535 bytes. Exactly that many are read, so
    // tunnel traffic that follows the reply stays in the stream for its next user.
    std::vector<std::uint8_t> body(veltrani::load_be16(len));
    got = co_await read_exact(stream, MutableByteSpan(body));
    if (!got) co_return err(DeviceError::socket(std::move(got).error()));

    VELTRANI_CO_TRY_ASSIGN(auto info, decode_cdtunnel_reply(body));
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kTarget))
        veltrani::log::debug(kTarget, "CDTunnel established: " + to_debug_string(info));
    co_return std::move(info);
}

asio::awaitable<DeviceResult<CdTunnel>> start_cdtunnel(const DeviceProvider& provider) {
    using veltrani::err;
    VELTRANI_CO_TRY_ASSIGN(auto lockdown, co_await connect_lockdown(provider));
    VELTRANI_CO_TRY_ASSIGN(auto pairing, co_await provider.pairing_file());
    VELTRANI_CO_TRY(co_await lockdown_start_session(lockdown, pairing));

    // The identifier is optional: if the lookup fails or yields no string, udid stays empty and
    // the start goes on.
    std::optional<std::string> udid;
    auto udid_value = co_await lockdown_get_value(lockdown, std::string("UniqueDeviceID"), std::nullopt);
    if (udid_value && udid_value->as_string()) udid = *udid_value->as_string();

    VELTRANI_CO_TRY_ASSIGN(auto service,
                           co_await lockdown_start_service(lockdown, std::string(kCoreDeviceProxyService)));

    VELTRANI_CO_TRY_ASSIGN(auto connection, co_await provider.connect(service.port));
    if (service.ssl) {
        // The pairing file is asked for a second time because TLS on the service connection is
        // separate from the lockdown session above.
        VELTRANI_CO_TRY_ASSIGN(auto again, co_await provider.pairing_file());
        VELTRANI_CO_TRY(co_await start_device_tls(connection, again, false));
    }
    connection.udid = std::move(udid);
    DeviceStreamPtr stream = take_device_socket(std::move(connection));
    if (!stream) co_return err(DeviceError::no_established_connection());

    // The handshake borrows the stream, so ownership may move into the result only after it has
    // finished.
    VELTRANI_CO_TRY_ASSIGN(auto info, co_await cdtunnel_handshake(*stream));
    co_return CdTunnel{std::move(info), std::move(stream)};
}

}  // namespace handlet
