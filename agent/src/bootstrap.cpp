/*
 * Pairs one cabled device with this computer and then tries to switch on its wireless access. The
 * command picks the device, prepares its folder, lifts a forgotten marker, mints the pairing
 * record and clears the refusal history, in that order. Failures up to and including the minting
 * end it with status 1. The wireless step comes last and can only add a note, because the pairing
 * already works over USB by then. Outcomes of the minting and wireless steps go both to the
 * console and to the log.
 */
#include "veltrani/agent/bootstrap.hpp"

#include <fmt/format.h>

#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/device_checks.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/log.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {
namespace {

// Keeps "not reported" apart from "off": an empty value gives None, while false gives Some(false).
std::string shown(std::optional<bool> v) {
    if (!v) return "None";
    return *v ? "Some(true)" : "Some(false)";
}

}  // namespace

// Returns nothing, so the caller cannot fail on it. The controller and console are borrowed and
// must outlive the await; udid8 only labels log lines.
asio::awaitable<void> arm_wireless_access(std::string udid8, const core::DeviceController* controller,
                                          Console* console) {
    // Running out of time yields the timeout error given here, so a slow device and a refused
    // setting both end in the one error branch below.
    auto armed = co_await async::with_time_limit(std::chrono::duration_cast<async::Duration>(kArmWirelessLimit),
                                                 core::enable_wireless_settings(*controller),
                                                 core::ControllerError::timeout());
    if (!armed) {
        const std::string text = armed.error().to_string();
        console->out(fmt::format("note: could not enable wireless access ({}). USB will work; wireless may not.", text));
        log::warn(kAgentLogTarget, "bootstrap: enabling wireless access failed", {{"udid", udid8}, {"error", text}});
        co_return;
    }
    // An empty optional does not equal true, so a setting the device did not report counts as not
    // enabled. With debugging true and connections empty, the note reads
    // wifi-debugging=Some(true), wifi-sync=None.
    if (armed->wifi_debugging == true && armed->wifi_connections == true) {
        console->out("wireless access enabled (Wi-Fi debugging + Wi-Fi sync)");
        log::info(kAgentLogTarget, "bootstrap: wireless access armed", {{"udid", udid8}});
        co_return;
    }
    const std::string debugging = shown(armed->wifi_debugging);
    const std::string connections = shown(armed->wifi_connections);
    console->out(fmt::format(
        "note: wireless access not fully enabled (wifi-debugging={}, wifi-sync={}). USB will work; wireless may not.",
        debugging, connections));
    log::warn(kAgentLogTarget, "bootstrap: wireless access not fully armed",
              {{"udid", udid8}, {"debugging", debugging}, {"connections", connections}});
}

asio::awaitable<int> run_bootstrap_command(std::filesystem::path data_dir, BootstrapWords words,
                                           DeviceLister* lister, Console* console, core::MintJob mint) {
    const auto udid = co_await pick_cabled_device(*lister, *console, words.selector);
    if (!udid) co_return 1;

    auto folder = state::create_device_dir(data_dir, *udid);
    const auto record = state::device_rp_pairing_path(data_dir, *udid);
    // Either half can fail alone; when the folder result is good, the missing record path is what
    // failed, hence the fixed text about the udid.
    if (!folder || !record) {
        console->err(fmt::format("cannot create device dir: {}",
                                 folder ? std::string("invalid udid for a device folder") : folder.error().to_string()));
        co_return 1;
    }
    const std::string udid8(state::short_udid(*udid));
    const std::uint32_t refusals = read_pairing_health(data_dir, *udid).refusals;
    const core::DeviceController controller(*udid);

    // Cleared before the record is written: a running agent removes a
    // forgotten device's record on every tick, the new one included. A
    // minting that fails puts the marker back.
    const bool was_forgotten = read_device_control(data_dir, *udid).forgotten;
    if (was_forgotten) clear_forgotten_marker(data_dir, *udid);

    // Minting never removes the stored record: a fresh identity is made in
    // memory and replaces the record only once the phone accepted it.
    // The minting says why the phone is about to ask for consent; the
    // command awaits it, so nothing else writes to the console meanwhile.
    core::set_mint_notice_sink([console](std::string text) { console->out(text); });
    core::CtlResult<void> minted = core::CtlResult<void>{};
    // An explicit request wins over the refusal count, also in the logged reason. Below the
    // threshold the other minting step runs, which takes the udid instead of the controller.
    if (words.fresh || refusals >= kRefusalsBeforeFreshMint) {
        const std::string why = words.fresh ? "asked for" : "credential was refused";
        log::info(kAgentLogTarget, "bootstrap: re-minting from a fresh host identity", {{"udid", udid8}, {"why", why}});
        minted = co_await core::timed_mint_credential_step(std::move(mint), controller, *record);
    } else {
        minted = co_await core::mint_credential_blocking_step(std::move(mint), *udid, *record);
    }
    // Unset before the result is examined, so neither outcome leaves a sink holding the borrowed
    // console pointer.
    core::set_mint_notice_sink(nullptr);
    if (!minted) {
        const std::string text = minted.error().to_string();
        console->err(fmt::format("bootstrap failed: {}", text));
        log::error(kAgentLogTarget, "bootstrap failed", {{"udid", udid8}, {"error", text}});
        if (was_forgotten) set_forgotten_marker(data_dir, *udid, true);
        co_return 1;
    }
    console->out(fmt::format("remote pairing ready -> {}", record->string()));
    log::info(kAgentLogTarget, "bootstrap: remote pairing ready", {{"udid", udid8}});

    // Those refusals were counted before this record was minted; left in place, they could send
    // the next bootstrap into the fresh-identity branch again.
    clear_pairing_health(data_dir, *udid);
    co_await arm_wireless_access(udid8, &controller, console);
    co_return 0;
}

}  // namespace veltrani::agent
