/*
 * Asks the usbmux daemon which devices are attached, turns a udid into a provider for further
 * connections, checks which device answers at a network address, and runs credential minting jobs
 * away from the caller's context. The steps return a CtlResult, so a failed daemon, parser or
 * lockdown call comes back as a ControllerError. Both listings share read_listing, which opens its
 * own daemon connection per call. The timed variants and the address check wrap an inner coroutine
 * in one limit that covers the whole chain, not each exchange.
 */
#include "veltrani/core/usb_steps.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "blocking_jobs.hpp"
#include "handlet/lockdown/lockdown.hpp"
#include "handlet/usbmuxd/client.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/device_controller.hpp"

namespace veltrani::core {

namespace {

using handlet::format_device_error;

// A failure to reach the daemon; an address that does not parse is told in
// the parser's own words, not the generic display text.
ControllerError usbmux_unreachable(const handlet::DeviceError& e) {
    // The error may carry no text, so the pointer is tested before use; without text even an
    // address parse failure falls back to the formatted wording.
    const std::string* detail = e.text();
    return ControllerError::io(e.is(handlet::DeviceErrorKind::AddrParseError) && detail ? *detail
                                                                                         : format_device_error(e));
}

// Opens the daemon (at USBMUXD_SOCKET_ADDRESS when set) and reads its list.
asio::awaitable<CtlResult<std::vector<handlet::UsbmuxDevice>>> read_listing() {
    auto conn = co_await handlet::open_usbmux_service(0);
    if (!conn) co_return err(usbmux_unreachable(conn.error()));
    auto list = co_await handlet::usbmux_list_devices(*conn);
    if (!list) co_return err(ControllerError::io(format_device_error(list.error())));
    co_return std::move(*list);
}

// Folds only the ASCII letters, so the result does not depend on the locale: 'A' (65) becomes 97
// and equals 'a', while digits, dashes and bytes above 127 must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

// Keeps the daemon's order and names each udid once, at its first entry. Entries A over USB, A
// over the network and B of unknown connection give just A.
asio::awaitable<CtlResult<std::vector<std::string>>> list_usb_devices() {
    auto list = co_await read_listing();
    if (!list) co_return err(std::move(list).error());
    std::vector<std::string> udids;
    for (const auto& d : *list) {
        if (d.connection.is_unknown()) continue;
        // A linear search through the result so far keeps the order, which sorting for duplicates
        // would lose.
        if (std::find(udids.begin(), udids.end(), d.udid) == udids.end()) udids.push_back(d.udid);
    }
    co_return udids;
}

// Takes USB entries only and, unlike list_usb_devices, does not remove duplicates: a udid with two
// USB entries appears twice.
asio::awaitable<CtlResult<std::vector<std::string>>> list_usb_devices_b() {
    auto list = co_await read_listing();
    if (!list) co_return err(std::move(list).error());
    std::vector<std::string> udids;
    for (const auto& d : *list)
        if (d.connection.is_usb()) udids.push_back(d.udid);
    co_return udids;
}

asio::awaitable<CtlResult<std::vector<std::string>>> timed_list_usb_devices() {
    co_return co_await async::with_time_limit(std::chrono::duration_cast<async::Duration>(kListingLimit),
                                              list_usb_devices(), ControllerError::timeout());
}

asio::awaitable<CtlResult<std::vector<std::string>>> timed_list_usb_devices_b() {
    co_return co_await async::with_time_limit(std::chrono::duration_cast<async::Duration>(kListingLimit),
                                              list_usb_devices_b(), ControllerError::timeout());
}

asio::awaitable<CtlResult<handlet::DeviceProviderPtr>> usbmux_provider_for_udid(std::string udid) {
    auto conn = co_await handlet::open_usbmux_service(0);
    if (!conn) co_return err(usbmux_unreachable(conn.error()));
    auto list = co_await handlet::usbmux_list_devices(*conn);
    // The list is already in memory, so the stream is let go here instead of being held until the
    // coroutine ends.
    conn->stream.reset();
    // A list that could not be read gives the same answer as a udid absent from it; only a failure
    // to open the daemon keeps its own text.
    if (!list) co_return err(ControllerError::no_device());
    // The udid must match byte for byte, and the first matching entry wins whatever its
    // connection: with a network entry listed before a USB one, the network entry is used.
    auto match = std::find_if(list->begin(), list->end(), [&](const auto& d) { return d.udid == udid; });
    if (match == list->end()) co_return err(ControllerError::no_device());
    auto provider = handlet::UsbmuxdProvider::from_device(*match, std::string(handlet::kDeviceLabel));
    if (!provider) {
        // The address parser's own words, not the generic display text.
        const std::string* detail = provider.error().text();
        co_return err(ControllerError::io(provider.error().is(handlet::DeviceErrorKind::AddrParseError) && detail
                                              ? *detail
                                              : format_device_error(provider.error())));
    }
    co_return std::make_unique<handlet::UsbmuxdProvider>(std::move(*provider));
}

// Not a coroutine itself: the udid is copied into the callee's parameter during this call, so the
// returned awaitable holds no reference to the controller.
asio::awaitable<CtlResult<handlet::DeviceProviderPtr>> connect_usbmux_device(const DeviceController& controller) {
    return usbmux_provider_for_udid(controller.udid());
}

namespace {

// Answers true or false only after a lockdown session with the stored pair record has started and
// the peer has named itself. A missing record, a refused connection or a failed session is an
// error, so callers must not read an error as "another device".
asio::awaitable<CtlResult<bool>> verify_device_at_address_body(std::string udid, asio::ip::address address) {
    auto conn = co_await handlet::open_usbmux_service(0);
    if (!conn) co_return err(usbmux_unreachable(conn.error()));
    auto record = co_await handlet::usbmux_read_pair_record(std::move(*conn), udid);
    if (!record) co_return err(ControllerError::io("no stored trust record: " + format_device_error(record.error())));
    const std::string shown = address.to_string();
    handlet::TcpProvider provider(address, std::nullopt, *record, std::string(handlet::kDeviceLabel));
    auto lockdown = co_await handlet::connect_lockdown(provider);
    if (!lockdown)
        co_return err(ControllerError::io("lockdown connect " + shown + ": " + format_device_error(lockdown.error())));
    auto session = co_await handlet::lockdown_start_session(*lockdown, *record);
    if (!session)
        co_return err(ControllerError::io("lockdown session " + shown + ": " + format_device_error(session.error())));
    auto reported = co_await handlet::lockdown_get_value(*lockdown, std::string("UniqueDeviceID"), std::nullopt);
    // A failed request and a value that is not a string both leave this null and end in the same
    // error.
    const std::string* text = reported ? reported->as_string() : nullptr;
    if (!text) co_return err(ControllerError::io("lockdown at " + shown + " did not report UniqueDeviceID"));
    // Letter case is ignored here: a reported "00ab" matches a udid given as "00AB".
    co_return ascii_iequal(*text, udid);
}

}  // namespace

asio::awaitable<CtlResult<bool>> verify_device_at_address(std::string udid, asio::ip::address address) {
    co_return co_await async::with_time_limit(std::chrono::duration_cast<async::Duration>(kVerifyAddressLimit),
                                              verify_device_at_address_body(std::move(udid), address),
                                              ControllerError::timeout());
}

// Blocks the calling thread until the job ends or the limit expires, so it belongs on a thread
// that may block.
CtlResult<void> run_on_own_runtime(const MintJob& job, std::string udid, std::filesystem::path record,
                                   std::chrono::milliseconds limit, MintFrom from) {
    // Capturing by reference holds because the private context hands back its result before this
    // function's locals go.
    std::function<asio::awaitable<CtlResult<void>>()> work = [&]() {
        return async::with_time_limit(limit, job(udid, record, from), ControllerError::timeout());
    };
    CtlResult<void> result = detail::run_on_private_context(work);
    // The pool thread stays parked after the job: the per-thread random
    // generators and error state the TLS and pairing steps made here are
    // released now rather than kept for a thread that may never use them.
    OPENSSL_thread_stop();
    return result;
}

// The limit is applied twice: inside, it ends the job on its private context; here, it ends the
// caller's wait, which also counts time spent before the job starts.
asio::awaitable<CtlResult<void>> mint_credential_blocking_step(MintJob job, std::string udid,
                                                               std::filesystem::path record,
                                                               std::chrono::milliseconds limit, MintFrom from) {
    // Must be built before the lambda below moves udid away.
    const std::string key = "mint:" + udid;
    // The callable owns its job, udid and path, so it needs nothing from this coroutine's frame if
    // the wait is given up first.
    std::function<CtlResult<void>()> blocking = [job = std::move(job), udid = std::move(udid),
                                                 record = std::move(record), limit, from]() {
        return run_on_own_runtime(job, udid, record, limit, from);
    };
    co_return co_await async::with_time_limit(limit, detail::run_device_job(key, std::move(blocking)),
                                              ControllerError::timeout());
}

// Copies the udid and the record path into the step's parameters before returning, so neither
// reference has to outlive this call.
asio::awaitable<CtlResult<void>> timed_mint_credential_step(MintJob job, const DeviceController& controller,
                                                            const std::filesystem::path& record) {
    return mint_credential_blocking_step(std::move(job), controller.udid(), record,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kMintStepLimit),
                                         MintFrom::FreshIdentity);
}

}  // namespace veltrani::core
