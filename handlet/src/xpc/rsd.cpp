// Service discovery: the RSD handshake over a RemoteXPC channel.
#include "handlet/xpc/rsd.hpp"

#include <utility>

#include "handlet/xpc/remote_xpc.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

// Asks a device which services it offers and turns the answer into a lookup table. connect_rsd
// opens a RemoteXPC channel, sends the handshake, receives one reply and converts it to a plist
// value for decode_rsd_handshake. A faulty service entry is logged and dropped, whereas a missing
// top-level field fails the whole handshake. find_rsd_service then searches the finished result
// and needs no channel.
constexpr std::string_view kRsdLogTarget = "handlet::services::rsd";

// Returns nothing when the entitlement or port is unusable, which makes the caller leave out this
// one service. The entries under Properties are optional.
std::optional<RsdService> decode_service(const PlistValue& value) {
    const auto* service = value.as_dict();
    if (!service) {
        veltrani::log::warn(kRsdLogTarget, "Service is not a dictionary!");
        return std::nullopt;
    }
    const auto* entitlement = service->get_string("Entitlement");
    if (!entitlement) {
        veltrani::log::warn(kRsdLogTarget, "Service did not contain entitlement string");
        return std::nullopt;
    }
    const auto* port_text = service->get_string("Port");
    // A missing port and one that does not parse share the same result and the same warning.
    const auto port = port_text ? parse_rsd_port(*port_text) : std::nullopt;
    if (!port) {
        veltrani::log::warn(kRsdLogTarget, "Service did not contain port string");
        return std::nullopt;
    }
    RsdService out;
    out.entitlement = *entitlement;
    out.port = *port;
    if (const auto* properties = service->get_dict("Properties")) {
        out.uses_remote_xpc = properties->get_bool("UsesRemoteXPC").value_or(false);
        // Without an array, features is left untouched; an empty array sets an empty list.
        // Elements that are not strings are skipped, so ["a", 5, "b"] gives a and b.
        if (const auto* features = properties->get_array("Features")) {
            std::vector<std::string> texts;
            for (const auto& f : *features) {
                if (const auto* s = f.as_string()) texts.push_back(*s);
            }
            out.features = std::move(texts);
        }
        out.service_version = properties->get_int("ServiceVersion");
    }
    return out;
}

}  // namespace

// Accepts one leading plus sign and then decimal digits alone: "+443" gives 443 and "00080" gives
// 80, while "", "+", "++1", "-1" and "65536" give nothing. Zero is accepted.
std::optional<std::uint16_t> parse_rsd_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps value at 65535 or less, so the next step reaches at most
        // 655359 and cannot overflow 32 bits.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Checks the fields in a fixed order, so a reply lacking several of them reports the first:
// Services, MessagingProtocolVersion, UUID, Properties.
DeviceResult<RsdHandshake> decode_rsd_handshake(const PlistValue& reply) {
    const auto* root = reply.as_dict();
    const auto* services = root ? root->get_dict("Services") : nullptr;
    if (!services) return veltrani::err(DeviceError::unexpected_response("missing Services dictionary in RSD handshake"));

    RsdHandshake out;
    for (const auto& [name, value] : *services) {
        if (auto service = decode_service(value)) out.services.insert_or_assign(name, std::move(*service));
    }
    // The root cannot be null here, because services was found through it.
    const auto version = root->get_int("MessagingProtocolVersion");
    if (!version) {
        return veltrani::err(DeviceError::unexpected_response("missing MessagingProtocolVersion in RSD handshake"));
    }
    out.protocol_version = *version;
    const auto* uuid = root->get_string("UUID");
    if (!uuid) return veltrani::err(DeviceError::unexpected_response("missing UUID in RSD handshake"));
    out.uuid = *uuid;
    const auto* properties = root->get_dict("Properties");
    if (!properties) {
        return veltrani::err(DeviceError::unexpected_response("missing Properties dictionary in RSD handshake"));
    }
    out.properties = plist_dictionary_to_map(*properties);
    return out;
}

asio::awaitable<DeviceResult<RsdHandshake>> connect_rsd(DeviceStreamPtr stream) {
    // The channel lives only in this frame: every return drops it, which
    // closes the stream before the caller sees the result.
    VELTRANI_CO_TRY_ASSIGN(auto connected, co_await RemoteXpcClient::connect(std::move(stream)));
    RemoteXpcClient channel = std::move(connected);

    // The request has to go out first; receive then passes over empty messages until one with
    // content arrives.
    VELTRANI_CO_TRY(co_await channel.send_handshake());
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await channel.receive());
    co_return decode_rsd_handshake(convert_xpc_to_plist(reply));
}

// Returns a copy, so the result does not depend on the handshake staying alive.
DeviceResult<RsdService> find_rsd_service(const RsdHandshake& handshake, std::string_view name) {
    const auto it = handshake.services.find(std::string(name));
    if (it == handshake.services.end()) return veltrani::err(DeviceError::service_not_found());
    // Tested first so that the text is not put together when debug logging is off.
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kRsdLogTarget)) {
        veltrani::log::debug(kRsdLogTarget, "Connecting to RSD service " + std::string(name) + " on port " +
                                             std::to_string(it->second.port));
    }
    return it->second;
}

}  // namespace handlet
