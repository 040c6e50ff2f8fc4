/*
 * Speaks the lockdown protocol over a device connection: each call sends one plist dictionary and
 * reads one reply. Replies are matched to requests by order alone, so calls on the same client
 * must not overlap. connect_lockdown makes the client, lockdown_start_session moves that same
 * connection to TLS, and lockdown_start_service asks for the port of a service. The request
 * builders and the reply decoder are plain functions that need no connection.
 */
#include "handlet/lockdown/lockdown.hpp"

#include <charconv>

#include "veltrani/log.hpp"

namespace handlet {
namespace {

constexpr std::string_view kTarget = "handlet::services::lockdown";

}  // namespace

// Looks at the digits before the first dot: "4.3.5" is legacy and "15.1" is not. One leading plus
// sign is accepted, as in "+4". Empty, non-numeric or too large text counts as not legacy.
bool is_legacy_product_version(std::string_view version) {
    std::string_view major = version.substr(0, version.find('.'));
    if (!major.empty() && major.front() == '+') major.remove_prefix(1);
    if (major.empty()) return false;
    for (char c : major)
        if (c < '0' || c > '9') return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
    if (ec != std::errc() || ptr != major.data() + major.size() || value > 255) return false;
    return value < 5;
}

PlistDictionary lockdown_get_value_request(std::string_view label, const std::optional<std::string>& key,
                                           const std::optional<std::string>& domain) {
    PlistDictionary d;
    d.insert("Label", PlistValue(std::string(label)));
    d.insert("Request", PlistValue("GetValue"));
    // An absent key or domain is left out of the request altogether, not sent as an empty string.
    if (key) d.insert("Key", PlistValue(*key));
    if (domain) d.insert("Domain", PlistValue(*domain));
    return d;
}

// This request carries no Label, unlike the others built here.
PlistDictionary lockdown_start_service_request(std::string_view service) {
    PlistDictionary d;
    d.insert("Request", PlistValue("StartService"));
    d.insert("Service", PlistValue(std::string(service)));
    return d;
}

DeviceResult<StartedService> decode_start_service_reply(const PlistDictionary& reply) {
    StartedService started;
    // A reply that does not mention SSL means a plain service, while a reply without a usable port
    // is an error.
    started.ssl = reply.get_bool("EnableServiceSSL").value_or(false);
    const PlistValue* port = reply.get("Port");
    const auto integer = port ? port->as_integer() : std::nullopt;
    if (!integer) {
        veltrani::log::error(kTarget, "Response didn't contain an integer port");
        return veltrani::err(DeviceError::unexpected_response("missing Port in StartService response"));
    }
    const auto value = integer->as_unsigned();
    // A port above 65535 cannot be reached; refuse it rather than keep its low bits.
    if (!value || *value > 65535) {
        veltrani::log::error(kTarget, "Port isn't an unsigned integer!");
        return veltrani::err(DeviceError::unexpected_response("Port is not an unsigned integer in StartService response"));
    }
    // The range check makes this narrowing exact; 70000 unchecked would have become 4464.
    started.port = static_cast<std::uint16_t>(*value);
    return started;
}

namespace {

// Takes the connect step by value, so the coroutine frame owns it until it is awaited.
asio::awaitable<DeviceResult<LockdownClient>> lockdown_over(asio::awaitable<DeviceResult<DeviceConnection>> connect) {
    VELTRANI_CO_TRY_ASSIGN(auto connection, co_await std::move(connect));
    co_return LockdownClient{std::move(connection)};
}

}  // namespace

// The provider's step holds its own copies, so this one does not borrow it.
asio::awaitable<DeviceResult<LockdownClient>> connect_lockdown(const DeviceProvider& provider) {
    // connect is called right here, while the provider reference is valid; only the waiting
    // happens later.
    return lockdown_over(provider.connect(kLockdownPort));
}

// key and domain come by value because the coroutine may outlive the caller's arguments while
// suspended. The client is borrowed and must stay alive until the result arrives.
asio::awaitable<DeviceResult<PlistValue>> lockdown_get_value(LockdownClient& client,
                                                             std::optional<std::string> key,
                                                             std::optional<std::string> domain) {
    auto request = lockdown_get_value_request(client.connection.label, key, domain);
    VELTRANI_CO_TRY(co_await send_device_plist(client.connection, PlistValue(std::move(request))));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_device_plist(client.connection));
    const PlistValue* value = reply.get("Value");
    if (!value) co_return veltrani::err(DeviceError::unexpected_response("missing Value in GetValue response"));
    co_return *value;
}

asio::awaitable<DeviceResult<void>> lockdown_set_value(LockdownClient& client, std::string key, PlistValue value,
                                                       std::optional<std::string> domain) {
    PlistDictionary request;
    request.insert("Label", PlistValue(client.connection.label));
    request.insert("Request", PlistValue("SetValue"));
    request.insert("Key", PlistValue(std::move(key)));
    request.insert("Value", std::move(value));
    if (domain) request.insert("Domain", PlistValue(std::move(*domain)));
    VELTRANI_CO_TRY(co_await send_device_plist(client.connection, PlistValue(std::move(request))));
    // The reply's content is not used, but it has to be read: left in the stream, it would be
    // taken for the answer to the next request.
    VELTRANI_CO_TRY(co_await read_device_plist(client.connection));
    co_return DeviceResult<void>{};
}

asio::awaitable<DeviceResult<void>> lockdown_start_session(LockdownClient& client, PairingFile pairing) {
    if (!client.connection.stream) co_return veltrani::err(DeviceError::no_established_connection());

    bool legacy = false;
    // A failed query or a version that is not a string leaves legacy false and does not end the
    // session start.
    auto version = co_await lockdown_get_value(client, std::string("ProductVersion"), std::nullopt);
    if (version) {
        if (const std::string* text = version->as_string()) legacy = is_legacy_product_version(*text);
    }

    PlistDictionary request;
    request.insert("Label", PlistValue(client.connection.label));
    request.insert("Request", PlistValue("StartSession"));
    request.insert("HostID", PlistValue(pairing.host_id));
    request.insert("SystemBUID", PlistValue(pairing.system_buid));
    VELTRANI_CO_TRY(co_await send_device_plist(client.connection, PlistValue(std::move(request))));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_device_plist(client.connection));

    const auto ssl = reply.get_bool("EnableSessionSSL");
    // Missing and false are reported apart, but both end the call: no session goes on without TLS.
    if (!ssl)
        co_return veltrani::err(DeviceError::unexpected_response("missing EnableSessionSSL in StartSession response"));
    if (!*ssl)
        co_return veltrani::err(DeviceError::unexpected_response("EnableSessionSSL is false in StartSession response"));
    // Last step, since the pairing is moved away after its host id and system id went into the
    // request. legacy affects nothing but the TLS setup.
    co_return co_await start_device_tls(client.connection, std::move(pairing), legacy);
}

asio::awaitable<DeviceResult<StartedService>> lockdown_start_service(LockdownClient& client, std::string service) {
    VELTRANI_CO_TRY(co_await send_device_plist(client.connection, PlistValue(lockdown_start_service_request(service))));
    VELTRANI_CO_TRY_ASSIGN(auto reply, co_await read_device_plist(client.connection));
    co_return decode_start_service_reply(reply);
}

}  // namespace handlet
