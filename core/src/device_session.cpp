/*
 * Runs the worker that holds one device's connection and carries out commands on it.
 * run_device_session has connect_session open a tunnel, over Wi-Fi or USB, and the location
 * service inside it, then takes commands from its channel one at a time until receive yields
 * nothing. The handlers borrow that one ConnectedSession by reference, so it stays in the
 * coroutine's frame while they run. Failures go back as a ControllerError in the command's reply,
 * and a failed exchange leaves the loop running. The time of the last good answer decides whether
 * identity facts may be reused.
 */
#include "veltrani/core/device_session.hpp"

#include <asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "handlet/dvt/channel.hpp"
#include "handlet/lockdown/lockdown.hpp"
#include "handlet/stream/device_connection.hpp"
#include "handlet/tunnel/cdtunnel.hpp"
#include "handlet/xpc/rsd.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/app_files.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/log.hpp"

namespace veltrani::core {

namespace {

using handlet::format_device_error;

constexpr std::string_view kLogTarget = "veltrani_gps_core::handlet_controller";
constexpr std::string_view kInstrumentsService = "com.apple.instruments.dtservicehub";
constexpr std::string_view kTrustedLockdownService = "com.apple.mobile.lockdown.remote.trusted";

// Everything a connected session holds; released in reverse order.
struct ConnectedSession {
    // The tunnel has to stay first: the streams behind the later members run through its adapter,
    // so it must be destroyed last. The aggregate built at the end of connect_session depends on
    // the same order.
    DeviceTunnel tunnel;
    handlet::RsdHandshake rsd;
    handlet::RemoteServer server;
    handlet::LocationSimulationClient location;
};

void log_rsd_connect(std::string_view name, std::uint16_t port) {
    // The level is tested first so that the message is built only when it will be logged.
    if (log::enabled(log::Level::Debug, kLogTarget))
        log::debug(kLogTarget, "Connecting to RSD service " + std::string(name) + " on port " + std::to_string(port));
}

// The USB road to the tunnel: usbmux, CoreDeviceProxy, the TCP stack.
asio::awaitable<CtlResult<DeviceTunnel>> open_usb_tunnel(std::string udid) {
    VELTRANI_CO_TRY_ASSIGN(auto provider, co_await usbmux_provider_for_udid(std::move(udid)));
    auto tunnel = co_await handlet::start_cdtunnel(*provider);
    if (!tunnel) co_return err(ControllerError::tunnel_failed(format_device_error(tunnel.error())));
    const std::uint16_t rsd_port = tunnel->info.server_rsd_port;
    auto executor = co_await asio::this_coro::executor;
    auto adapter = handlet::start_tunnel_adapter(tunnel->info, std::move(tunnel->stream), executor);
    if (!adapter) co_return err(ControllerError::tunnel_failed(format_device_error(adapter.error())));
    co_return DeviceTunnel{std::move(*adapter), rsd_port};
}

// The error kind tells the caller what to do next: apply_desired_location tries a mount for a
// missing image or an unavailable location service, but hands a tunnel failure or a timeout
// straight back.
asio::awaitable<CtlResult<ConnectedSession>> connect_session(std::string udid, std::optional<WifiEndpoint> endpoint,
                                                             DeviceSessionSettings settings) {
    std::optional<DeviceTunnel> tunnel;
    if (endpoint) {
        // A Wi-Fi endpoint without an opener counts as no device; there is no fallback to USB.
        if (!settings.open_wifi_tunnel) co_return err(ControllerError::no_device());
        // This limit runs inside the connect_limit set by run_device_session, so the shorter of
        // the two decides. The USB branch has only the outer one.
        auto opened = co_await async::with_time_limit(settings.wifi_tunnel_limit, settings.open_wifi_tunnel(*endpoint),
                                                      ControllerError::timeout());
        if (!opened) co_return err(std::move(opened).error());
        tunnel.emplace(std::move(*opened));
    } else {
        VELTRANI_CO_TRY_ASSIGN(auto opened, co_await open_usb_tunnel(std::move(udid)));
        tunnel.emplace(std::move(opened));
    }
    auto rsd_stream = co_await handlet::connect_tunnel_tcp(tunnel->adapter, tunnel->rsd_port);
    if (!rsd_stream) co_return err(ControllerError::tunnel_failed(format_device_error(rsd_stream.error())));
    auto rsd = co_await handlet::connect_rsd(std::move(*rsd_stream));
    // From the handshake on, the tunnel is known to carry traffic, so failures are reported
    // against the location service instead of the tunnel.
    if (!rsd) co_return err(ControllerError::location_service_unavailable(format_device_error(rsd.error())));
    // A phone lists instruments only once its developer image is mounted.
    auto service = handlet::find_rsd_service(*rsd, kInstrumentsService);
    if (!service) co_return err(ControllerError(ControllerErrorKind::DeveloperImageNotMounted));
    log_rsd_connect(kInstrumentsService, service->port);
    auto stream = co_await handlet::connect_tunnel_tcp(tunnel->adapter, service->port);
    if (!stream) co_return err(ControllerError::location_service_unavailable(format_device_error(stream.error())));
    auto executor = co_await asio::this_coro::executor;
    handlet::RemoteServer server = handlet::spawn_dvt_reader(executor, std::move(*stream));
    auto location = co_await handlet::open_location_simulation(server);
    if (!location) co_return err(ControllerError::location_service_unavailable(format_device_error(location.error())));
    co_return ConnectedSession{std::move(*tunnel), std::move(*rsd), std::move(server), std::move(*location)};
}

// The device's identity over the tunnel's trusted lockdown service.
asio::awaitable<CtlResult<DeviceFacts>> read_identity(ConnectedSession& session, std::string udid) {
    // Failures up to the check-in share this one error, and their own details are dropped.
    const ControllerError unavailable =
        ControllerError::location_service_unavailable("device identity unavailable over tunnel");
    auto service = handlet::find_rsd_service(session.rsd, kTrustedLockdownService);
    if (!service) co_return err(unavailable);
    log_rsd_connect(kTrustedLockdownService, service->port);
    auto stream = co_await handlet::connect_tunnel_tcp(session.tunnel.adapter, service->port);
    if (!stream) co_return err(unavailable);
    handlet::LockdownClient client{handlet::DeviceConnection(std::move(*stream), std::string(), std::nullopt)};
    // The check-in has to succeed before the connection is used for lockdown requests.
    if (!(co_await handlet::rsd_checkin(client.connection))) co_return err(unavailable);
    // A failed request and a value that is not a string both come back as none. The lambda is a
    // coroutine that captures by reference, so each call is awaited at once, while client is still
    // alive.
    auto text = [&](const char* key) -> asio::awaitable<std::optional<std::string>> {
        auto value = co_await handlet::lockdown_get_value(client, std::string(key), std::nullopt);
        if (!value || !value->as_string()) co_return std::nullopt;
        co_return *value->as_string();
    };
    DeviceFacts facts;
    auto reported = co_await text("UniqueDeviceID");
    // A missing or empty identifier falls back to the udid the session was started with. The other
    // fields fall back to an empty string, so one unreadable value does not fail the whole read.
    facts.udid = reported && !reported->empty() ? *reported : udid;
    facts.name = (co_await text("DeviceName")).value_or("");
    facts.product_type = (co_await text("ProductType")).value_or("");
    facts.ios_version = (co_await text("ProductVersion")).value_or("");
    co_return facts;
}

// Puts one device exchange under exchange_limit. The kind of the resulting error matters:
// clear_with_retries repeats other failures but gives up on a timeout.
template <class T>
asio::awaitable<CtlResult<T>> limited(const DeviceSessionSettings& settings, asio::awaitable<CtlResult<T>> work) {
    return async::with_time_limit(settings.exchange_limit, std::move(work), ControllerError::timeout());
}

asio::awaitable<CtlResult<void>> set_on_device(ConnectedSession& session, double latitude, double longitude) {
    auto done = co_await handlet::simulate_location(session.location, latitude, longitude);
    if (!done) co_return err(ControllerError::location_service_unavailable(format_device_error(done.error())));
    co_return CtlResult<void>{};
}

asio::awaitable<CtlResult<void>> clear_on_device(ConnectedSession& session) {
    auto done = co_await handlet::stop_location_simulation(session.location);
    if (!done) co_return err(ControllerError::location_service_unavailable(format_device_error(done.error())));
    co_return CtlResult<void>{};
}

// The controller posts the starting command right after the worker starts
// and keeps the channel open until it has its answer, so it is there or
// on its way; the limit only guards against a broken caller.
template <class R>
struct ReplyValue;
// Extracts the answer type from the command's reply sender, so that a failure of the right type
// can be built for whichever command arrives. The primary template has no body, so a reply member
// of another type fails to compile.
template <class T>
struct ReplyValue<async::ReplySender<T>> {
    using type = T;
};

asio::awaitable<void> answer_first_command(async::Receiver<LocationWorkerCommand> commands, ControllerError error,
                                           std::chrono::milliseconds limit) {
    // The outer result is empty when the limit elapsed, the inner one when the channel closed
    // without a command. Neither leaves anyone to answer.
    auto first = co_await async::with_time_limit(limit, commands.receive());
    if (!first || !*first) co_return;
    // The visit calls the lambda for one alternative only, so error is moved from once. The result
    // of send is ignored because nothing remains to be done if the waiter has gone.
    std::visit(
        [&](auto& command) {
            using Value = typename ReplyValue<std::decay_t<decltype(command.reply)>>::type;
            (void)command.reply.send(Value(err(std::move(error))));
        },
        **first);
}

}  // namespace

asio::awaitable<void> run_device_session(std::string udid, std::optional<WifiEndpoint> endpoint,
                                         async::Receiver<LocationWorkerCommand> commands,
                                         DeviceSessionSettings settings) {
    // udid is copied here because read_identity needs it later as its fallback.
    auto connected = co_await async::with_time_limit(settings.connect_limit,
                                                     connect_session(udid, std::move(endpoint), settings),
                                                     ControllerError::timeout());
    // A failed connect answers the command that started the worker with its
    // reason (a missing image to mount, a tunnel that would not open, a
    // service that went away), so the status names what failed; the commands
    // queued behind it are dropped and their waiters report "no device
    // connected".
    if (!connected) {
        // The wait for the command gets a fresh connect_limit, so with a limit of 10 s a connect
        // that times out can keep this coroutine going for up to 20 s.
        co_await answer_first_command(std::move(commands), std::move(connected).error(), settings.connect_limit);
        co_return;
    }
    ConnectedSession& session = *connected;
    std::optional<DeviceFacts> identity;
    // Released before the session's tunnel.
    AppDocumentsSlot documents;

    // When the device last answered an exchange of this session.
    std::optional<std::chrono::steady_clock::time_point> last_heard;
    // A failure leaves the earlier time in place, so evidence ages out instead of being withdrawn.
    // Read the result before moving it into the reply, as the callers below do.
    auto heard = [&last_heard](bool answered) {
        if (answered) last_heard = std::chrono::steady_clock::now();
    };
    // False until the first good answer. With a window of 10 s and an answer at 100 s, a check at
    // 110 s still passes and one at 111 s does not.
    auto heard_recently = [&] {
        return last_heard && std::chrono::steady_clock::now() - *last_heard <= settings.evidence_window;
    };

    // The next command is received only after the current one is finished, so two commands do not
    // use the session's connections at the same time.
    while (auto command = co_await commands.receive()) {
        if (auto* c = std::get_if<SetLocationCmd>(&*command)) {
            // The location service is reached: the phone's record learns of
            // the set before the phone does, or the set stays here.
            if (c->watch) {
                // A returned value is the reason for refusal. The command is then answered without
                // contacting the phone, and last_heard stays as it was.
                if (auto refused = c->watch->before_set()) {
                    answer(c->reply, CtlResult<void>(err(
                                         ControllerError::io(std::move(*refused)).with_cause(state::ErrorCause::MarkNotWritten))));
                    continue;
                }
            }
            auto done = co_await limited<void>(settings, set_on_device(session, c->latitude, c->longitude));
            heard(done.ok());
            answer(c->reply, std::move(done));
        } else if (auto* c = std::get_if<ClearLocationCmd>(&*command)) {
            auto done = co_await limited<void>(settings, clear_on_device(session));
            heard(done.ok());
            answer(c->reply, std::move(done));
        } else if (auto* c = std::get_if<CheckCmd>(&*command)) {
            // Getting this far means the connect succeeded, which is all this answer says. No
            // exchange takes place, so it does not count as hearing from the device.
            answer(c->reply, CtlResult<void>{});
        } else if (auto* c = std::get_if<DeviceInfoCmd>(&*command)) {
            // The facts read before stand for the device only while it is
            // heard from; otherwise reading them again is the evidence.
            if (!identity || !heard_recently()) {
                auto read = co_await limited<DeviceFacts>(settings, read_identity(session, udid));
                // A failed read keeps the old facts but does not refresh last_heard. They can
                // serve again if a later set or clear succeeds within the window.
                if (!read) {
                    answer(c->reply, CtlResult<DeviceFacts>(err(std::move(read).error())));
                    continue;
                }
                identity = std::move(*read);
                heard(true);
            }
            answer(c->reply, CtlResult<DeviceFacts>(*identity));
        } else {
            // The app's files, inside the tunnel this session holds.
            AppFilesWorkerCommand app_command = std::visit(
                [](auto& cmd) -> AppFilesWorkerCommand {
                    using C = std::decay_t<decltype(cmd)>;
                    // The branches above have taken the other commands, so the throw is not
                    // reached for them. A new command type without a branch of its own would still
                    // compile and throw here at run time.
                    if constexpr (std::is_same_v<C, ReadAppFileCmd> || std::is_same_v<C, WriteAppFileCmd> ||
                                  std::is_same_v<C, ReadAppDirCmd> || std::is_same_v<C, RemoveAppFileCmd> ||
                                  std::is_same_v<C, AppFileStampCmd>)
                        return std::move(cmd);
                    else
                        throw std::logic_error("not an app-file command");
                },
                *command);
            const AppFileLimits limits = settings.app_files;
            // The session is captured by reference, which holds because the command is awaited
            // inside this loop. The limits are copied into the closure.
            AppDocumentsOpener open = [&session, limits](AppDocumentsSlot& slot, std::string bundle_id) {
                return open_app_documents_rsd(slot, session.tunnel.adapter, session.rsd, std::move(bundle_id), limits);
            };
            // documents lives outside the loop, so what one command leaves in the slot is there
            // for the next.
            co_await serve_app_file_command(std::move(app_command), documents, std::move(open), limits);
        }
    }
}

// The returned lambda is not a coroutine itself. It passes everything by value into
// run_device_session, whose frame keeps the copies, so the lambda may be destroyed while the
// session runs.
LocationSessionTask device_session_task(DeviceSessionSettings settings) {
    return [settings](std::string udid, std::optional<WifiEndpoint> endpoint,
                      async::Receiver<LocationWorkerCommand> commands) {
        return run_device_session(std::move(udid), std::move(endpoint), std::move(commands), settings);
    };
}

}  // namespace veltrani::core
