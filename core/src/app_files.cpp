#include "veltrani/core/app_files.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <span>
#include <type_traits>

#include "handlet/afc/house_arrest.hpp"
#include "handlet/lockdown/lockdown.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/log.hpp"

namespace veltrani::core {

namespace {

using handlet::format_device_error;

constexpr std::string_view kDocuments = "Documents";
constexpr std::string_view kAppFilesLogTarget = "veltrani_gps_core::handlet_controller";
constexpr std::string_view kAppAnswerPrefix = "companion app documents: ";
constexpr std::string_view kTooLargePrefix = "file too large: ";
constexpr auto kTurnPoll = std::chrono::milliseconds(20);

ControllerError not_a_plain_name(std::string_view name) {
    return ControllerError::io("not a plain file name below Documents: \"" + std::string(name) + "\"");
}

std::string documents_path_of(std::string_view name) { return std::string(kDocuments) + "/" + std::string(name); }

// A failed AFC request as the caller sees it. A status the phone's file
// service answered with is its word about the app's files, and says so by
// its cause; anything else failed on the road.
ControllerError io_failure(const handlet::DeviceError& error) {
    auto failure = ControllerError::io(format_device_error(error));
    if (error.is(handlet::DeviceErrorKind::Afc)) return std::move(failure).with_cause(state::ErrorCause::AppFileStatus);
    return failure;
}

// One AFC request (or run of requests) under a limit. A limit that passes
// leaves a reply unread on the connection, which is then given up.
template <class T>
asio::awaitable<CtlResult<T>> bounded_afc(AfcConnection& connection, std::chrono::milliseconds limit,
                                          asio::awaitable<handlet::DeviceResult<T>> work) {
    if (connection.abandoned) co_return err(ControllerError::io("the connection was given up"));
    auto done = co_await async::with_time_limit(limit, std::move(work));
    if (!done) {
        connection.abandoned = true;
        co_return err(ControllerError::timeout());
    }
    if (!*done) co_return err(io_failure(done->error()));
    if constexpr (std::is_void_v<T>) {
        co_return CtlResult<void>{};
    } else {
        co_return std::move(**done);
    }
}

// Closes within its limit; the outcome never changes the step's. On a
// connection already given up nothing more is sent: the phone drops the
// file with the connection.
asio::awaitable<void> close_app_file(AfcConnection& connection, handlet::AfcFileHandle file,
                                     std::chrono::milliseconds limit) {
    if (connection.abandoned) co_return;
    auto close = handlet::close_afc_file(std::move(file));
    (void)co_await bounded_afc<void>(connection, limit, std::move(close));
}

asio::awaitable<CtlResult<handlet::AfcFileHandle>> open_app_file(AfcConnection& connection, std::string path,
                                                                 handlet::AfcOpenMode mode,
                                                                 std::chrono::milliseconds limit) {
    auto open = handlet::open_afc_file(connection.client, std::move(path), mode);
    co_return co_await bounded_afc<handlet::AfcFileHandle>(connection, limit, std::move(open));
}

// What a bounded read found: the size the phone states and, when that was
// within the bound, the bytes.
struct BoundedRead {
    std::uint64_t size = 0;
    std::optional<std::vector<std::uint8_t>> bytes;
};

// The size comes from the file's own facts before any Read goes out, so a
// file over the bound costs no transfer and no memory.
asio::awaitable<handlet::DeviceResult<BoundedRead>> read_within(handlet::AfcFileHandle& file, std::uint64_t max_bytes) {
    VELTRANI_CO_TRY_ASSIGN(const std::uint64_t size, co_await handlet::afc_file_remaining(file));
    if (size > max_bytes) co_return BoundedRead{size, std::nullopt};
    VELTRANI_CO_TRY_ASSIGN(auto bytes, co_await handlet::read_afc_file_bytes(file, size));
    co_return BoundedRead{size, std::move(bytes)};
}

ControllerError too_large(std::string_view path, std::uint64_t size, std::uint64_t max_bytes) {
    return ControllerError::io(std::string(kTooLargePrefix) + std::string(path) + " holds " + std::to_string(size) +
                               " bytes; the limit is " + std::to_string(max_bytes))
        .with_cause(state::ErrorCause::AppFileTooLarge);
}

// Reads one file whole within `limit` and `max_bytes`, then closes it.
asio::awaitable<CtlResult<std::vector<std::uint8_t>>> read_whole_file(AfcConnection& connection,
                                                                      handlet::AfcFileHandle file,
                                                                      std::chrono::milliseconds limit,
                                                                      std::chrono::milliseconds close_limit,
                                                                      std::uint64_t max_bytes) {
    auto read = read_within(file, max_bytes);
    auto got = co_await bounded_afc<BoundedRead>(connection, limit, std::move(read));
    const std::string path = file.path();
    co_await close_app_file(connection, std::move(file), close_limit);
    if (!got) co_return err(std::move(got).error());
    if (!got->bytes) co_return err(too_large(path, got->size, max_bytes));
    co_return std::move(*got->bytes);
}

// ---------------------------------------------------------------- opening

// Why opening the app's folder failed, and whether the phone's answer was
// about the app itself: the vend's own "no such app" (or "not installed"),
// or the app-container service refused by name. Every other failure on the
// way (lockdown, its session, another refusal, TLS) is the road's.
struct OpenFailure {
    handlet::DeviceError error;
    bool about_the_app = false;
};
using OpenResult = veltrani::Result<handlet::AfcClient, OpenFailure>;

OpenFailure on_the_road(handlet::DeviceError error) { return OpenFailure{std::move(error), false}; }

// The error's name as the phone gave it, without the description the
// reader appends in brackets.
std::string_view refusal_name(const handlet::DeviceError& error) {
    if (!error.is(handlet::DeviceErrorKind::UnknownErrorType) || !error.text()) return {};
    const std::string_view text = *error.text();
    return text.substr(0, text.find(" ("));
}

bool names_no_such_app(const handlet::DeviceError& error) {
    const std::string_view name = refusal_name(error);
    return name == "ApplicationLookupFailed" || name == "InstallationLookupFailed";
}

bool refuses_the_service(const handlet::DeviceError& error) {
    return error.is(handlet::DeviceErrorKind::ServiceNotFound) || refusal_name(error) == "InvalidService";
}

asio::awaitable<OpenResult> vend_documents(handlet::HouseArrestClient client, std::string bundle_id) {
    auto vended = co_await handlet::vend_app_documents(std::move(client), std::move(bundle_id));
    if (!vended) {
        const bool about_the_app = names_no_such_app(vended.error());
        co_return err(OpenFailure{std::move(vended).error(), about_the_app});
    }
    co_return std::move(vended).value();
}

ControllerError unavailable(const OpenFailure& failure) {
    if (failure.about_the_app)
        return ControllerError::location_service_unavailable(std::string(kAppAnswerPrefix) +
                                                             format_device_error(failure.error))
            .with_cause(state::ErrorCause::AppMissing);
    return ControllerError::location_service_unavailable(format_device_error(failure.error));
}

asio::awaitable<OpenResult> vend_over_lockdown(const handlet::DeviceProvider& provider, std::string bundle_id) {
    std::optional<handlet::LockdownClient> lockdown;
    {
        auto opened = co_await handlet::connect_lockdown(provider);
        if (!opened) co_return err(on_the_road(std::move(opened).error()));
        lockdown.emplace(std::move(opened).value());
    }
    auto pairing = co_await provider.pairing_file();
    if (!pairing) co_return err(on_the_road(std::move(pairing).error()));
    if (auto session = co_await handlet::lockdown_start_session(*lockdown, std::move(pairing).value()); !session)
        co_return err(on_the_road(std::move(session).error()));
    // The udid is only carried along; a device that will not tell it is
    // served all the same.
    std::optional<std::string> key = std::string("UniqueDeviceID");
    auto udid = co_await handlet::lockdown_get_value(*lockdown, std::move(key), std::nullopt);
    std::string service(handlet::kHouseArrestLockdownService);
    auto started = co_await handlet::lockdown_start_service(*lockdown, std::move(service));
    if (!started) {
        const bool refused = refuses_the_service(started.error());
        co_return err(OpenFailure{std::move(started).error(), refused});
    }
    auto connection = co_await provider.connect(started->port);
    if (!connection) co_return err(on_the_road(std::move(connection).error()));
    if (started->ssl) {
        auto again = co_await provider.pairing_file();
        if (!again) co_return err(on_the_road(std::move(again).error()));
        if (auto tls = co_await handlet::start_device_tls(*connection, std::move(again).value(), false); !tls)
            co_return err(on_the_road(std::move(tls).error()));
    }
    if (udid && udid->as_string()) connection->udid = *udid->as_string();
    lockdown.reset();
    auto client = handlet::house_arrest_from_lockdown_connection(std::move(connection).value());
    co_return co_await vend_documents(std::move(client), std::move(bundle_id));
}

// The service's port was looked up by the caller; a missing service fails
// here, without any connection attempt.
asio::awaitable<OpenResult> vend_over_tunnel(handlet::TunnelAdapter& tunnel,
                                             handlet::DeviceResult<handlet::RsdService> service,
                                             std::string bundle_id) {
    if (!service) {
        const bool refused = refuses_the_service(service.error());
        co_return err(OpenFailure{std::move(service).error(), refused});
    }
    if (log::enabled(log::Level::Debug, kAppFilesLogTarget))
        log::debug(kAppFilesLogTarget, "Connecting to RSD service " + std::string(handlet::kHouseArrestRsdService) +
                                           " on port " + std::to_string(service->port));
    auto stream = co_await handlet::connect_tunnel_tcp(tunnel, service->port);
    if (!stream) co_return err(on_the_road(std::move(stream).error()));
    auto client = co_await handlet::house_arrest_from_rsd_stream(std::move(stream).value());
    if (!client) co_return err(on_the_road(std::move(client).error()));
    co_return co_await vend_documents(std::move(client).value(), std::move(bundle_id));
}

// The slot's connection when it was opened for this very bundle id; the
// slot emptied otherwise.
AfcConnection* reusable(AppDocumentsSlot& slot, const std::string& bundle_id) {
    if (slot.connection && slot.bundle_id && *slot.bundle_id == bundle_id) return &*slot.connection;
    slot.clear();
    return nullptr;
}

asio::awaitable<CtlResult<AfcConnection*>> store_opened(AppDocumentsSlot& slot, std::string bundle_id,
                                                        std::chrono::milliseconds limit,
                                                        asio::awaitable<OpenResult> opening) {
    auto opened = co_await async::with_time_limit(limit, std::move(opening));
    if (!opened) co_return err(ControllerError::timeout());
    if (!*opened) co_return err(unavailable(opened->error()));
    slot.connection.emplace(AfcConnection{std::move(**opened), false});
    slot.bundle_id = std::move(bundle_id);
    co_return &*slot.connection;
}

// ---------------------------------------------------------------- device turns

// Which devices have an app-files worker carrying out a command, so that a
// worker that replaced one still busy does not talk to the phone alongside it.
struct DeviceTurns {
    std::mutex mutex;
    std::map<std::string, bool, std::less<>> busy;
};

DeviceTurns& device_turns() {
    static DeviceTurns turns;
    return turns;
}

bool try_take_turn(const std::string& udid) {
    auto& turns = device_turns();
    std::lock_guard lock(turns.mutex);
    return turns.busy.emplace(udid, true).second;
}

struct DeviceTurn {
    std::string udid;
    explicit DeviceTurn(std::string id) : udid(std::move(id)) {}
    DeviceTurn(const DeviceTurn&) = delete;
    DeviceTurn& operator=(const DeviceTurn&) = delete;
    ~DeviceTurn() {
        auto& turns = device_turns();
        std::lock_guard lock(turns.mutex);
        turns.busy.erase(udid);
    }
};

asio::awaitable<void> wait_for_turn(std::string udid) {
    while (!try_take_turn(udid)) co_await async::sleep_for(kTurnPoll);
}

}  // namespace

// ---------------------------------------------------------------- names

AppDocumentsPaths app_documents_path(std::string_view name) {
    std::string folder;
    std::string_view file;
    const auto slash = name.rfind('/');
    if (slash == std::string_view::npos) {
        folder = std::string(kDocuments);
        file = name;
    } else {
        folder = documents_path_of(name.substr(0, slash));
        file = name.substr(slash + 1);
    }
    AppDocumentsPaths paths;
    paths.path = folder + "/" + std::string(file);
    paths.temp_path = folder + "/." + std::string(file) + ".tmp";
    if (folder != kDocuments) paths.make_dir = std::move(folder);
    return paths;
}

bool is_plain_relative_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    if (name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool is_app_level_error(const ControllerError& error) {
    switch (error.cause()) {
        case state::ErrorCause::AppFileStatus:
        case state::ErrorCause::AppFileTooLarge:
        case state::ErrorCause::AppMissing: return true;
        default: return false;
    }
}

bool is_app_file_too_large(const ControllerError& error) { return error.cause() == state::ErrorCause::AppFileTooLarge; }

bool is_app_missing(const ControllerError& error) { return error.cause() == state::ErrorCause::AppMissing; }

// ---------------------------------------------------------------- AFC steps

asio::awaitable<CtlResult<std::vector<std::uint8_t>>> afc_read_app_file(AfcConnection& connection, std::string name,
                                                                        AppFileLimits limits, std::uint64_t max_bytes) {
    if (!is_plain_relative_name(name)) co_return err(not_a_plain_name(name));
    VELTRANI_CO_TRY_ASSIGN(auto file, co_await open_app_file(connection, documents_path_of(name),
                                                             handlet::AfcOpenMode::ReadOnly, limits.request));
    co_return co_await read_whole_file(connection, std::move(file), limits.read, limits.close, max_bytes);
}

asio::awaitable<CtlResult<AppFileStamp>> afc_app_file_stamp(AfcConnection& connection, std::string name,
                                                            AppFileLimits limits) {
    if (!is_plain_relative_name(name)) co_return err(not_a_plain_name(name));
    auto info = handlet::afc_get_file_info(connection.client, documents_path_of(name));
    VELTRANI_CO_TRY_ASSIGN(const handlet::AfcFileInfo facts,
                           co_await bounded_afc<handlet::AfcFileInfo>(connection, limits.request, std::move(info)));
    const auto modified = facts.modified.time_point().time_since_epoch().count();
    co_return AppFileStamp{facts.size, static_cast<std::int64_t>(modified)};
}

asio::awaitable<CtlResult<void>> afc_write_app_file(AfcConnection& connection, std::string name,
                                                    std::vector<std::uint8_t> data, AppFileLimits limits) {
    if (!is_plain_relative_name(name)) co_return err(not_a_plain_name(name));
    const AppDocumentsPaths paths = app_documents_path(name);
    if (paths.make_dir) {
        // A folder that exists already answers with an error; when it is
        // really missing, opening the temporary file says so.
        auto make = handlet::afc_make_dir(connection.client, *paths.make_dir);
        auto made = co_await bounded_afc<void>(connection, limits.request, std::move(make));
        if (!made && connection.abandoned) co_return err(std::move(made).error());
    }
    VELTRANI_CO_TRY_ASSIGN(auto file, co_await open_app_file(connection, paths.temp_path,
                                                             handlet::AfcOpenMode::WriteOnly, limits.request));
    auto write = handlet::write_afc_file(file, std::span<const std::uint8_t>(data));
    auto written = co_await bounded_afc<void>(connection, limits.write, std::move(write));
    co_await close_app_file(connection, std::move(file), limits.close);
    if (!written) co_return written;
    // The rename replaces the old file in one step; a reader sees the old
    // contents or the new, never a part.
    auto rename = handlet::afc_rename_path(connection.client, paths.temp_path, paths.path);
    co_return co_await bounded_afc<void>(connection, limits.request, std::move(rename));
}

asio::awaitable<std::vector<AppFileEntry>> afc_read_app_dir(AfcConnection& connection, std::string folder,
                                                            AppFileLimits limits) {
    std::vector<AppFileEntry> entries;
    if (!is_plain_relative_name(folder)) co_return entries;
    const std::string folder_path = documents_path_of(folder);
    auto list = handlet::afc_list_dir(connection.client, folder_path);
    auto names = co_await bounded_afc<std::vector<std::string>>(connection, limits.request, std::move(list));
    if (!names) co_return entries;

    const auto deadline = std::chrono::steady_clock::now() + limits.listing;
    std::uint64_t budget = kAppListingMaxBytes;
    for (const std::string& name : *names) {
        // ".", "..", hidden files and the temporary files of unfinished writes.
        if (name.starts_with('.')) continue;
        // A listed name is one entry of this folder, nothing more.
        if (!is_plain_relative_name(name) || name.find('/') != std::string::npos) continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        auto file = co_await open_app_file(connection, folder_path + "/" + name, handlet::AfcOpenMode::ReadOnly,
                                           std::min(left, limits.request));
        if (file) {
            // A file over its bound is left out like one that cannot be
            // read, and the listing as a whole takes no more than its budget.
            auto bytes = co_await read_whole_file(connection, std::move(*file), std::min(left, limits.read),
                                                  limits.close, std::min(kAppFileMaxBytes, budget));
            if (bytes) {
                budget -= bytes->size();
                entries.push_back(AppFileEntry{name, std::move(*bytes)});
            }
        }
        // A request given up leaves its reply on the way: nothing more can
        // be asked on this connection.
        if (connection.abandoned) break;
    }
    co_return entries;
}

asio::awaitable<CtlResult<void>> afc_remove_app_file(AfcConnection& connection, std::string name,
                                                     AppFileLimits limits) {
    if (!is_plain_relative_name(name)) co_return err(not_a_plain_name(name));
    auto remove = handlet::afc_remove_path(connection.client, documents_path_of(name));
    co_return co_await bounded_afc<void>(connection, limits.request, std::move(remove));
}

// ---------------------------------------------------------------- opening

asio::awaitable<CtlResult<AfcConnection*>> open_app_documents_lockdown(AppDocumentsSlot& slot,
                                                                       const handlet::DeviceProvider& provider,
                                                                       std::string bundle_id, AppFileLimits limits) {
    if (AfcConnection* kept = reusable(slot, bundle_id)) co_return kept;
    auto opening = vend_over_lockdown(provider, bundle_id);
    co_return co_await store_opened(slot, std::move(bundle_id), limits.open, std::move(opening));
}

namespace {

asio::awaitable<CtlResult<AfcConnection*>> open_documents_in_tunnel(
    AppDocumentsSlot& slot, handlet::TunnelAdapter& tunnel, handlet::DeviceResult<handlet::RsdService> service,
    std::string bundle_id, AppFileLimits limits) {
    if (AfcConnection* kept = reusable(slot, bundle_id)) co_return kept;
    auto opening = vend_over_tunnel(tunnel, std::move(service), bundle_id);
    co_return co_await store_opened(slot, std::move(bundle_id), limits.open, std::move(opening));
}

}  // namespace

// The service table is the session's; only the service's entry travels into
// the step.
asio::awaitable<CtlResult<AfcConnection*>> open_app_documents_rsd(AppDocumentsSlot& slot,
                                                                  handlet::TunnelAdapter& tunnel,
                                                                  const handlet::RsdHandshake& services,
                                                                  std::string bundle_id, AppFileLimits limits) {
    auto service = handlet::find_rsd_service(services, handlet::kHouseArrestRsdService);
    return open_documents_in_tunnel(slot, tunnel, std::move(service), std::move(bundle_id), limits);
}

// ---------------------------------------------------------------- serving

namespace {

template <class T>
struct AppFileReply;
template <class T>
struct AppFileReply<Reply<T>> {
    using type = T;
};

// The step of one command on an open connection.
asio::awaitable<CtlResult<std::vector<std::uint8_t>>> run_app_file_step(ReadAppFileCmd& c, AfcConnection& conn,
                                                                        AppFileLimits limits) {
    return afc_read_app_file(conn, c.file_name, limits, c.max_bytes);
}
asio::awaitable<CtlResult<AppFileStamp>> run_app_file_step(AppFileStampCmd& c, AfcConnection& conn,
                                                           AppFileLimits limits) {
    return afc_app_file_stamp(conn, c.file_name, limits);
}
asio::awaitable<CtlResult<void>> run_app_file_step(WriteAppFileCmd& c, AfcConnection& conn, AppFileLimits limits) {
    return afc_write_app_file(conn, c.file_name, std::move(c.contents), limits);
}
asio::awaitable<CtlResult<std::vector<AppFileEntry>>> listing_as_result(AfcConnection& conn, std::string folder,
                                                                        AppFileLimits limits) {
    co_return co_await afc_read_app_dir(conn, std::move(folder), limits);
}
asio::awaitable<CtlResult<std::vector<AppFileEntry>>> run_app_file_step(ReadAppDirCmd& c, AfcConnection& conn,
                                                                        AppFileLimits limits) {
    return listing_as_result(conn, c.folder_name, limits);
}
asio::awaitable<CtlResult<void>> run_app_file_step(RemoveAppFileCmd& c, AfcConnection& conn, AppFileLimits limits) {
    return afc_remove_app_file(conn, c.file_name, limits);
}

template <class Command>
asio::awaitable<void> serve_one(Command command, AppDocumentsSlot& slot, AppDocumentsOpener open,
                                AppFileLimits limits) {
    using Value = typename AppFileReply<std::decay_t<decltype(command.reply)>>::type;
    std::string bundle_id = command.bundle_id;
    auto opening = open(slot, std::move(bundle_id));
    auto connection = co_await std::move(opening);
    if (!connection) {
        slot.clear();
        answer(command.reply, CtlResult<Value>(err(std::move(connection).error())));
        co_return;
    }
    AfcConnection& conn = **connection;
    auto step = run_app_file_step(command, conn, limits);
    CtlResult<Value> result = co_await std::move(step);
    // Every failure, and every request given up on its limit, leaves the
    // next command to vend again. A container that went with its app answers
    // "Object not found" to everything on a connection opened before, just
    // as for a file that is not there; only a new vend says the app is gone.
    // A read refused on the size the phone states keeps the connection: that
    // answer shows the file, and so the app, is there.
    if ((!result && !is_app_file_too_large(result.error())) || conn.abandoned) slot.clear();
    answer(command.reply, std::move(result));
}

}  // namespace

asio::awaitable<void> serve_app_file_command(AppFilesWorkerCommand command, AppDocumentsSlot& slot,
                                             AppDocumentsOpener open, AppFileLimits limits) {
    if (auto* c = std::get_if<ReadAppFileCmd>(&command)) {
        co_await serve_one(std::move(*c), slot, std::move(open), limits);
    } else if (auto* c = std::get_if<WriteAppFileCmd>(&command)) {
        co_await serve_one(std::move(*c), slot, std::move(open), limits);
    } else if (auto* c = std::get_if<ReadAppDirCmd>(&command)) {
        co_await serve_one(std::move(*c), slot, std::move(open), limits);
    } else if (auto* c = std::get_if<RemoveAppFileCmd>(&command)) {
        co_await serve_one(std::move(*c), slot, std::move(open), limits);
    } else if (auto* c = std::get_if<AppFileStampCmd>(&command)) {
        co_await serve_one(std::move(*c), slot, std::move(open), limits);
    }
}

asio::awaitable<void> app_files_worker_loop(std::string udid, async::Receiver<AppFilesWorkerCommand> commands,
                                            AppFileLimits limits) {
    auto lookup = usbmux_provider_for_udid(udid);
    auto found = co_await async::with_time_limit(limits.lookup, std::move(lookup));
    // No device: nothing is answered, and the waiters see the channel close.
    if (!found || !*found) co_return;
    handlet::DeviceProviderPtr provider = std::move(**found);

    AppDocumentsSlot slot;
    while (auto command = co_await commands.receive()) {
        co_await wait_for_turn(udid);
        DeviceTurn turn{udid};
        AppDocumentsOpener open = [&provider, limits](AppDocumentsSlot& s, std::string bundle_id) {
            return open_app_documents_lockdown(s, *provider, std::move(bundle_id), limits);
        };
        co_await serve_app_file_command(std::move(*command), slot, std::move(open), limits);
    }
    slot.clear();
}

AppFilesTask app_files_worker_task(AppFileLimits limits) {
    return [limits](std::string udid, async::Receiver<AppFilesWorkerCommand> commands) {
        return app_files_worker_loop(std::move(udid), std::move(commands), limits);
    };
}

}  // namespace veltrani::core
