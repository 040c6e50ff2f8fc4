/*
 * Asks a phone, found by its udid through usbmux, for its name and versions, its trust and
 * developer mode, and its Wi-Fi settings, and can switch those settings on. Each question builds
 * its own provider and lockdown connection, and nothing is kept for the next one. A refused
 * session weighs differently by question: device facts are still read without one, the developer
 * mode status reports it as not trusted, and the wireless settings fail. Developer mode itself
 * comes from a second service that lockdown starts. The functions taking a DeviceController only
 * copy its udid into the coroutine that does the work.
 */
#include "veltrani/core/device_checks.hpp"

#include "handlet/stream/device_connection.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/usb_steps.hpp"

namespace veltrani::core {

namespace {

using handlet::DeviceError;
using handlet::format_device_error;

// Bounds one attempt, not the whole question: query_developer_mode_for makes up to two, so it can
// take about 2 x 15 = 30 seconds before giving up.
constexpr std::chrono::seconds kAmfiAttemptLimit{15};

// A failed read and a value that is not a string both come back as an empty string, so one missing
// value does not fail the whole set of facts.
asio::awaitable<std::string> read_text_value(handlet::LockdownClient& client, const char* key) {
    auto value = co_await handlet::lockdown_get_value(client, std::string(key), std::nullopt);
    if (!value) co_return std::string();
    const std::string* text = value->as_string();
    co_return text ? *text : std::string();
}

// Lockdown, session, StartService and the service's own connection (TLS when
// the device asks for it).
asio::awaitable<handlet::DeviceResult<handlet::DeviceConnection>> connect_lockdown_service(
    const handlet::DeviceProvider& provider, std::string service) {
    VELTRANI_CO_TRY_ASSIGN(auto lockdown, co_await handlet::connect_lockdown(provider));
    VELTRANI_CO_TRY_ASSIGN(auto pairing, co_await provider.pairing_file());
    VELTRANI_CO_TRY(co_await handlet::lockdown_start_session(lockdown, pairing));
    // Kept as a plain result instead of going through the TRY macro: the udid only labels the
    // connection below, and failing to read it must not stop the service from starting.
    auto udid = co_await handlet::lockdown_get_value(lockdown, std::string("UniqueDeviceID"), std::nullopt);
    VELTRANI_CO_TRY_ASSIGN(auto started, co_await handlet::lockdown_start_service(lockdown, std::move(service)));
    VELTRANI_CO_TRY_ASSIGN(auto conn, co_await provider.connect(started.port));
    if (udid && udid->as_string()) conn.udid = *udid->as_string();
    if (started.ssl) {
        // start_device_tls takes its pairing record by move, so it is handed a freshly read one.
        VELTRANI_CO_TRY_ASSIGN(auto again, co_await provider.pairing_file());
        VELTRANI_CO_TRY(co_await handlet::start_device_tls(conn, std::move(again), false));
    }
    co_return std::move(conn);
}

}  // namespace

// Without a pairing record the session is skipped and the values are asked for in clear. Past the
// connection steps the answer is a success even if some texts are empty, so callers must expect
// empty fields.
static asio::awaitable<CtlResult<DeviceFacts>> query_device_facts_usb_for(std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto provider, co_await usbmux_provider_for_udid(udid));
    auto lockdown = co_await handlet::connect_lockdown(*provider);
    if (!lockdown) co_return err(ControllerError::io(format_device_error(lockdown.error())));
    if (auto pairing = co_await provider->pairing_file()) {
        // A refused session leaves lockdown answering in clear; a failed TLS
        // upgrade has ended the connection, and is the answer.
        auto session = co_await handlet::lockdown_start_session(*lockdown, *pairing);
        if (!session && !lockdown->connection.has_stream())
            co_return err(ControllerError::io(format_device_error(session.error())));
    }
    DeviceFacts facts;
    facts.udid = udid;
    facts.name = co_await read_text_value(*lockdown, "DeviceName");
    facts.product_type = co_await read_text_value(*lockdown, "ProductType");
    facts.ios_version = co_await read_text_value(*lockdown, "ProductVersion");
    co_return facts;
}

// Sends one request and accepts the reply only if "success" is true and "status" is a boolean.
// Anything else is an error, so a returned false really is the device's own answer.
static asio::awaitable<CtlResult<bool>> query_developer_mode_amfi_for(std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto provider, co_await usbmux_provider_for_udid(udid));
    auto conn = co_await connect_lockdown_service(*provider, std::string(kAmfiService));
    if (!conn) co_return err(ControllerError::io(format_device_error(conn.error())));
    handlet::PlistDictionary request;
    request.set("action", handlet::PlistValue(3));
    if (auto sent = co_await handlet::send_device_plist(*conn, handlet::PlistValue(std::move(request))); !sent)
        co_return err(ControllerError::io(format_device_error(sent.error())));
    auto reply = co_await handlet::read_device_plist(*conn);
    if (!reply) co_return err(ControllerError::io(format_device_error(reply.error())));
    const handlet::PlistValue* success = reply->get("success");
    // Comparing with an optional holding true rejects a "success" of false and one that is not a
    // boolean in the same test.
    if (!success || success->as_bool() != std::optional<bool>(true))
        co_return err(ControllerError::io(format_device_error(DeviceError::unexpected_response(
            "missing or false success key in developer mode status response"))));
    const handlet::PlistValue* status = reply->get("status");
    // Tests whether a boolean is present, not its value: a status of false passes here and is
    // returned as false.
    if (!status || !status->as_bool())
        co_return err(ControllerError::io(format_device_error(
            DeviceError::unexpected_response("missing status boolean in developer mode status response"))));
    co_return *status->as_bool();
}

static asio::awaitable<std::optional<bool>> query_developer_mode_for(std::string udid) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto answer = co_await async::with_time_limit(kAmfiAttemptLimit, query_developer_mode_amfi_for(udid),
                                                      ControllerError::timeout());
        // Tests that the attempt succeeded, not what it said: an answer of false ends the loop at
        // once. Any error, the time limit included, leads to the second attempt.
        if (answer) co_return *answer;
    }
    co_return std::nullopt;
}

// The connection itself failed (closed, reset, cut short, silent), as
// opposed to a device that answered with a refusal.
static bool is_connection_failure(const DeviceError& e) {
    using handlet::DeviceErrorKind;
    // A kind missing from this list counts as the device's refusal, which
    // developer_mode_status_for reports as trusted = false instead of as an error.
    return e.is(DeviceErrorKind::Socket) || e.is(DeviceErrorKind::NotEnoughBytes) || e.is(DeviceErrorKind::Timeout) ||
           e.is(DeviceErrorKind::NoEstablishedConnection);
}

static asio::awaitable<CtlResult<DeveloperModeStatus>> developer_mode_status_for(std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto provider, co_await usbmux_provider_for_udid(udid));
    auto lockdown = co_await handlet::connect_lockdown(*provider);
    // Listed, but lockdown cannot be reached: a connection problem.
    if (!lockdown) co_return err(ControllerError::io(format_device_error(lockdown.error())));
    DeveloperModeStatus status;
    if (auto pairing = co_await provider->pairing_file()) {
        auto session = co_await handlet::lockdown_start_session(*lockdown, *pairing);
        // A lockdown that drops the connection says nothing about trust.
        if (!session && is_connection_failure(session.error()))
            co_return err(ControllerError::io(format_device_error(session.error())));
        status.trusted = session.ok();
    }
    auto mode = co_await query_developer_mode_for(udid);
    // With no answer about developer mode, trust stands in for it: a trusted phone whose two
    // attempts both fail is reported as true, an untrusted one as false.
    status.developer_mode = mode ? *mode : status.trusted;
    co_return status;
}

// The pairing record is read before connecting, so a missing one gives not_trusted without
// touching lockdown. The client is moved out with its session started, and the caller owns it from
// then on.
asio::awaitable<CtlResult<handlet::LockdownClient>> open_lockdown_session(const handlet::DeviceProvider& provider) {
    auto pairing = co_await provider.pairing_file();
    if (!pairing) co_return err(ControllerError::not_trusted());
    auto lockdown = co_await handlet::connect_lockdown(provider);
    if (!lockdown)
        co_return err(ControllerError::location_service_unavailable("lockdown connect: " +
                                                                    format_device_error(lockdown.error())));
    auto session = co_await handlet::lockdown_start_session(*lockdown, *pairing);
    if (!session)
        co_return err(ControllerError::location_service_unavailable("lockdown session: " +
                                                                    format_device_error(session.error())));
    co_return std::move(*lockdown);
}

// Empty when the read fails or the value is not a boolean, which keeps "unknown" apart from a
// setting the device reports as false.
asio::awaitable<std::optional<bool>> read_wireless_value(handlet::LockdownClient& client, std::string key) {
    auto value = co_await handlet::lockdown_get_value(client, std::move(key), std::string(kWirelessDomain));
    if (!value) co_return std::nullopt;
    co_return value->as_bool();
}

static asio::awaitable<CtlResult<WirelessSettings>> read_wireless_settings_for(std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto provider, co_await usbmux_provider_for_udid(udid));
    VELTRANI_CO_TRY_ASSIGN(auto lockdown, co_await open_lockdown_session(*provider));
    WirelessSettings settings;
    settings.wifi_debugging = co_await read_wireless_value(lockdown, "EnableWifiDebugging");
    settings.wifi_connections = co_await read_wireless_value(lockdown, "EnableWifiConnections");
    co_return settings;
}

static asio::awaitable<CtlResult<WirelessSettings>> enable_wireless_settings_for(std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto provider, co_await usbmux_provider_for_udid(udid));
    VELTRANI_CO_TRY_ASSIGN(auto lockdown, co_await open_lockdown_session(*provider));
    // A refused write is ignored, and the second key is still tried. The outcome comes from
    // reading both back: if only the first write is refused, wifi_debugging shows whatever the
    // device still holds.
    for (const char* key : {"EnableWifiDebugging", "EnableWifiConnections"})
        (void)co_await handlet::lockdown_set_value(lockdown, key, handlet::PlistValue(true),
                                                   std::string(kWirelessDomain));
    WirelessSettings settings;
    settings.wifi_debugging = co_await read_wireless_value(lockdown, "EnableWifiDebugging");
    settings.wifi_connections = co_await read_wireless_value(lockdown, "EnableWifiConnections");
    co_return settings;
}


// The questions copy the udid into their steps: a step may outlive the
// controller it was asked of.

asio::awaitable<CtlResult<DeviceFacts>> query_device_facts_usb(const DeviceController& controller) {
    // Not a coroutine itself, so the udid is read and copied during this call. With a co_await
    // here, the controller would first be used when the awaitable runs, and would have to live
    // until then.
    return query_device_facts_usb_for(controller.udid());
}

asio::awaitable<CtlResult<bool>> query_developer_mode_amfi(const DeviceController& controller) {
    return query_developer_mode_amfi_for(controller.udid());
}

// Has no error to return: an empty result means both attempts failed, for whatever reason.
asio::awaitable<std::optional<bool>> query_developer_mode(const DeviceController& controller) {
    return query_developer_mode_for(controller.udid());
}

asio::awaitable<CtlResult<DeveloperModeStatus>> developer_mode_status(const DeviceController& controller) {
    return developer_mode_status_for(controller.udid());
}

asio::awaitable<CtlResult<WirelessSettings>> read_wireless_settings(const DeviceController& controller) {
    return read_wireless_settings_for(controller.udid());
}

asio::awaitable<CtlResult<WirelessSettings>> enable_wireless_settings(const DeviceController& controller) {
    return enable_wireless_settings_for(controller.udid());
}

}  // namespace veltrani::core
