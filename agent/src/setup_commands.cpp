/*
 * Runs the agent's one-shot setup commands: a report on what a device still needs, a check that it
 * can be driven, a developer-image mount and a LAN search. Each command is a coroutine that prints
 * through the Console it is given and yields an int, where 1 means that no device was picked or
 * the device work failed. The doctor path lists devices, picks one, queries it and then looks at
 * the image folders, gathering everything in one DoctorReport before it is rendered as JSON.
 * Verify and mount instead pick a cabled device, set the image folder on a DeviceController and
 * then act through it. The coroutines take pointers to the console, lister and report, so those
 * must outlive the await.
 */
#include "veltrani/agent/setup_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "text_util.hpp"
#include "veltrani/agent/ddi_dir.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/rails/mdns_discovery.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/agent/usb_listing.hpp"
#include "veltrani/async/blocking.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/core/ddi_locator.hpp"
#include "veltrani/core/device_checks.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {
namespace {

using namespace std::chrono_literals;

// Applies to each direct question on its own, not to their sum: two Developer Mode attempts and
// one wireless read can take up to 45 s together.
constexpr auto kDirectQueryLimit = 15s;
// The count at which a pairing is reported stale: two refusals still give false, three give true.
constexpr std::uint32_t kStaleRefusals = 3;

std::string setup_short_udid(std::string_view udid) { return std::string(state::short_udid(udid)); }

// A plain bool converts to a filled optional, so "none" appears just for a value that was never
// learned, which keeps it apart from a real "false".
std::string log_bool(std::optional<bool> v) {
    if (!v) return "none";
    return *v ? "true" : "false";
}

// One Developer Mode question straight to the device's AMFI service.
asio::awaitable<std::optional<bool>> amfi_developer_mode(const core::DeviceController* controller) {
    auto query = core::query_developer_mode_amfi(*controller);
    auto answered = co_await async::with_time_limit(kDirectQueryLimit, std::move(query));
    // Two layers are unwrapped: the outer one is empty when the wait gave no result, the inner one
    // when the query itself failed. Both become nullopt, so the caller can tell "not known" from a
    // device that answered false.
    if (!answered || !*answered) co_return std::nullopt;
    co_return **answered;
}

// Fills the device-dependent part of the report, one question after another. A question that fails
// leaves its field unset or false and the next one is still asked, so a half-answering device
// gives a partial report, not an error. The path and udid are taken by value so that they live in
// the coroutine across its suspensions.
asio::awaitable<void> ask_device(std::filesystem::path data_dir, std::string udid, DoctorReport* report) {
    std::error_code ec;
    const auto rp_path = state::device_rp_pairing_path(data_dir, udid);
    // The operands run left to right, so ec is tested after status() has set it. A udid without a
    // path, a missing file and a file whose status cannot be read all give false.
    report->bootstrapped = rp_path && std::filesystem::status(*rp_path, ec).type() != std::filesystem::file_type::not_found &&
                           !ec;
    report->pairing_stale = read_pairing_health(data_dir, udid).refusals >= kStaleRefusals;

    core::DeviceController controller(udid);
    // An empty name is treated like a failed query, so device_name stays unset.
    if (auto facts = co_await controller.device_info(); facts && !facts->name.empty()) report->device_name = facts->name;
    // Trust: the device accepted a lockdown session with this computer's
    // record (the operation also succeeds when it did not, saying so). The
    // Developer Mode value is asked separately below.
    auto mode = co_await controller.developer_mode_status();
    report->trusted = mode && mode->trusted;

    // The condition tests whether there is an answer, not what it is: a device that replies false
    // ends the loop after one attempt, and a second attempt is made just when the first brought
    // nothing.
    for (int attempt = 0; attempt < 2 && !report->developer_mode; ++attempt)
        report->developer_mode = co_await amfi_developer_mode(&controller);

    auto read = core::read_wireless_settings(controller);
    auto wireless = co_await async::with_time_limit(kDirectQueryLimit, std::move(read));
    // Both layers must hold a value, as for Developer Mode above. Otherwise the two wireless
    // fields keep their initial state, and neither affects whether the report says ready.
    if (wireless && *wireless) {
        report->wifi_debugging = (*wireless)->wifi_debugging;
        report->wifi_connections = (*wireless)->wifi_connections;
    }
}

// Gives the text that goes into the report as ddi_custom_state. Any state other than the two named
// ones, including one added to the enum later, reads as "no_image".
std::string_view folder_state_name(core::DdiFolderState state) {
    switch (state) {
        case core::DdiFolderState::Usable: return "usable";
        case core::DdiFolderState::Unusable: return "unusable";
        default: return "no_image";
    }
}

// The common end of the failure paths in run_verify once a device is picked. It returns 1 so that
// the caller can co_return the call directly; the log gets the short udid in place of the full
// one.
int verify_failed(std::string_view udid, const state::ControllerError& error, Console& console) {
    console.err("verify failed: " + error.to_string());
    log::error(kAgentLogTarget, "verify failed", {{"udid", setup_short_udid(udid)}, {"error", error.to_string()}});
    return 1;
}

}  // namespace

// Copies the fields as they are and derives nothing, so ready must already be computed. Keys come
// out in the order of these calls: alphabetical, except that ddi_custom_state is last.
std::string render_doctor_report(const DoctorReport& r) {
    json::Writer out(json::Layout::Pretty);
    out.begin_object();
    out.field("bootstrapped", r.bootstrapped);
    out.field("cable_connected", r.cable_connected);
    out.field("ddi_custom_dir", r.ddi_custom_dir);
    out.field("ddi_source", r.ddi_source);
    out.field("ddi_source_dir", r.ddi_source_dir);
    out.field("ddi_source_found", r.ddi_source_found);
    out.field("developer_mode", r.developer_mode);
    out.field("device_name", r.device_name);
    out.field("device_service", r.device_service);
    out.field("pairing_stale", r.pairing_stale);
    out.field("ready", r.ready);
    out.field("trusted", r.trusted);
    out.field("usb_connected", r.usb_connected);
    out.field("wifi_connections", r.wifi_connections);
    out.field("wifi_debugging", r.wifi_debugging);
    out.field("ddi_custom_state", r.ddi_custom_state);
    out.end_object();
    return out.take();
}

// Yields 0 whatever the state of the device, even with none attached. A caller has to read the
// ready field, not the result, to learn whether setup is complete.
asio::awaitable<int> run_doctor(std::filesystem::path data_dir, std::optional<std::string> selector,
                                Console* console) {
    // Replaces the whole run, before any device or folder is looked at. The trim is just for the
    // test: a blank or non-UTF-8 value is ignored and the real report is made, while any other
    // value is printed untrimmed, as it stands.
    if (auto fake = platform::get_env("VELTRANI_DOCTOR_FAKE");
        fake && is_valid_utf8(*fake) && !trim_ascii(*fake).empty()) {
        log::warn(kAgentLogTarget,
                  "VELTRANI_DOCTOR_FAKE is set: reporting a fixed setup state and ignoring any attached device. "
                  "Unset it to read real hardware.");
        console->out(*fake);
        co_return 0;
    }

    DoctorReport report;
    // One listing after the other, never both at once.
    auto cabled = co_await timed_list_usb_devices_b();
    auto all = co_await timed_list_usb_devices();
    // One successful listing is enough, even an empty one. This separates "the service answers but
    // nothing is plugged in" from "the service does not answer".
    report.device_service = bool(cabled) || bool(all);
    // A failed listing counts as an empty one from here on, so the choice below still works with
    // whatever the other listing found.
    const UdidList cabled_list = cabled ? std::move(cabled).value() : UdidList{};
    const UdidList all_list = all ? std::move(all).value() : UdidList{};

    const auto udid = choose_udid(cabled_list, all_list, selector);
    if (udid) {
        report.usb_connected = true;
        // Looks in the first listing alone: a chosen device that just the second listing holds has
        // usb_connected true and cable_connected false.
        report.cable_connected = std::find(cabled_list.begin(), cabled_list.end(), *udid) != cabled_list.end();
        auto ask = ask_device(data_dir, *udid, &report);
        co_await std::move(ask);
    }

    const auto setting = read_ddi_dir_setting(data_dir);
    // The text is put in the report only when it is valid UTF-8, since the report is JSON text.
    if (setting && is_valid_utf8(*setting)) report.ddi_custom_dir = *setting;
    std::optional<std::filesystem::path> configured;
    if (setting) configured = platform::path_from_utf8(*setting);
    if (configured) report.ddi_custom_state = std::string(folder_state_name(core::check_ddi_folder(*configured).state));
    // These fields describe the folder that would be used. They are kept apart from ddi_custom_dir
    // and ddi_custom_state, which describe the configured folder even when no folder is chosen.
    if (auto chosen = core::choose_ddi_folder(configured)) {
        report.ddi_source_found = true;
        report.ddi_source = std::string(core::ddi_source_name(chosen->source));
        report.ddi_source_dir = platform::path_to_utf8(chosen->path);
    }
    // Comparing the optional with true makes an unanswered Developer Mode question count as not
    // ready, just like false. A missing cable or a stale pairing does not hold ready back; those
    // are reported beside it.
    report.ready = report.usb_connected && report.trusted && report.bootstrapped && report.ddi_source_found &&
                   report.developer_mode == true;

    // The wizard asks every 2 s while it is open: at info the log would be
    // mostly this line.
    log::debug(kAgentLogTarget, "doctor report",
              {{"target", udid ? setup_short_udid(*udid) : std::string("none")},
               {"device_service", log_bool(report.device_service)},
               {"usb_connected", log_bool(report.usb_connected)},
               {"cable_connected", log_bool(report.cable_connected)},
               {"trusted", log_bool(report.trusted)},
               {"developer_mode", log_bool(report.developer_mode)},
               {"ddi_source", report.ddi_source.value_or("none")},
               {"ddi_source_found", log_bool(report.ddi_source_found)},
               {"bootstrapped", log_bool(report.bootstrapped)},
               {"pairing_stale", log_bool(report.pairing_stale)},
               {"wifi_debugging", log_bool(report.wifi_debugging)},
               {"wifi_connections", log_bool(report.wifi_connections)},
               {"ready", log_bool(report.ready)}});
    console->out(render_doctor_report(report));
    co_return 0;
}

// Judges the spelling alone and never asks the file system, so a folder that exists but is typed
// as "images" is not a path here, while "./images" is.
bool looks_like_path(std::string_view word) {
    if (word.find('/') != std::string_view::npos || word.find('\\') != std::string_view::npos) return true;
    if (!word.empty() && (word.front() == '.' || word.front() == '~')) return true;
    // Catches drive forms that have no slash: "D:" and "D:images" are paths, "1:images" is not.
    if (word.size() >= 2 && word[1] == ':') {
        const char c = word[0];
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    return false;
}

// Sorts the words from index 2 on by shape, so folder and selector may come in either order. A
// later word of the same kind replaces an earlier one: after the first two words, "a ./ddi b"
// gives folder "./ddi" and selector "b". With two words or fewer both stay empty.
MountDdiWords parse_mount_ddi_words(const std::vector<std::string>& args) {
    MountDdiWords words;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (looks_like_path(args[i])) words.folder = args[i];
        else words.selector = args[i];
    }
    return words;
}

// A name that is absent or just blanks becomes "your device". With the name "Phone" and mounted
// true the text is "developer image mounted; Phone is ready".
std::string format_ready_message(const std::optional<std::string>& name, bool mounted) {
    std::string shown = name ? std::string(trim_ascii(*name)) : std::string();
    if (shown.empty()) shown = "your device";
    return mounted ? fmt::format("developer image mounted; {} is ready", shown) : fmt::format("{} is ready", shown);
}

// Checks first and mounts only if the check points to a missing image, so a device that already
// works is left as it is. There is at most one mount and one repeat check.
asio::awaitable<int> run_verify(std::filesystem::path data_dir, std::optional<std::string> selector,
                                DeviceLister* lister, Console* console) {
    auto pick = pick_cabled_device(*lister, *console, std::move(selector));
    const auto udid = co_await std::move(pick);
    if (!udid) co_return 1;
    const auto setting = read_ddi_dir_setting(data_dir);

    core::DeviceController controller(*udid);
    // Has to be set before the mount below, which works through this controller. Without a setting
    // the controller keeps its own initial ddi_dir.
    if (setting) controller.ddi_dir = platform::path_from_utf8(*setting);

    bool mounted = false;
    auto checked = co_await controller.check_location_worker();
    if (!checked) {
        // These two kinds are the ones a mount may cure. Any other failure ends the command at
        // once, without touching the image.
        const auto kind = checked.error().kind();
        if (kind != state::ControllerErrorKind::DeveloperImageNotMounted &&
            kind != state::ControllerErrorKind::LocationServiceUnavailable)
            co_return verify_failed(*udid, checked.error(), *console);
        // The first check's error says only what the mount is about to mend.
        auto mount = co_await controller.mount_developer_image();
        if (!mount) co_return verify_failed(*udid, mount.error(), *console);
        // A successful mount does not by itself show that the location worker runs, so the check
        // is repeated, and its error is the one reported. mounted is set after both steps, so the
        // final message never claims a mount that did not help.
        auto again = co_await controller.check_location_worker();
        if (!again) co_return verify_failed(*udid, again.error(), *console);
        mounted = true;
    }

    std::optional<std::string> name;
    // The name is just for the message: if it cannot be read, the command still succeeds.
    if (auto facts = co_await controller.device_info(); facts && !facts->name.empty()) name = facts->name;
    console->out(format_ready_message(name, mounted));
    log::info(kAgentLogTarget, "verify: device is drivable",
              {{"udid", setup_short_udid(*udid)}, {"mounted", mounted ? "true" : "false"}});
    co_return 0;
}

// Mounts without checking first whether an image is needed, and does not test the location worker
// afterwards; run_verify does both.
asio::awaitable<int> run_mount_ddi(std::filesystem::path data_dir, MountDdiWords words, DeviceLister* lister,
                                   Console* console) {
    auto pick = pick_cabled_device(*lister, *console, words.selector);
    const auto udid = co_await std::move(pick);
    if (!udid) co_return 1;
    // A folder given on the command line wins over the stored setting and is used for this run
    // alone. With neither, ddi_dir is left untouched.
    std::optional<std::string> folder = words.folder;
    if (!folder) folder = read_ddi_dir_setting(data_dir);

    core::DeviceController controller(*udid);
    if (folder) controller.ddi_dir = platform::path_from_utf8(*folder);
    auto mount = co_await controller.mount_developer_image();
    if (!mount) {
        console->err("mount failed: " + mount.error().to_string());
        // The hint is added for this one cause, since for other failures finding an image would
        // not help.
        if (mount.error().cause() == state::ErrorCause::NoDeveloperImage) console->err(std::string(kWindowsImageHint));
        log::error(kAgentLogTarget, "mount-ddi failed",
                   {{"udid", setup_short_udid(*udid)}, {"error", mount.error().to_string()}});
        co_return 1;
    }
    console->out("developer image mounted");
    log::info(kAgentLogTarget, "mount-ddi: developer image mounted", {{"udid", setup_short_udid(*udid)}});
    co_return 0;
}

asio::awaitable<int> run_discover(Console* console) {
    // The daemon's receive blocks: the search runs on the blocking pool.
    auto search = async::run_blocking([] { return browse_remotepairing_once(std::chrono::seconds(5)); });
    auto found = co_await std::move(search);
    // The outer value tells whether the blocking call completed, the inner one whether it found a
    // device. An error and an empty search print the same message, and both still yield 0.
    if (found && *found) {
        const auto& [address, port] = **found;
        console->out(fmt::format("found device at {}:{}", address.to_string(), port));
    } else {
        console->out("no device found on the LAN (mDNS _remotepairing._tcp)");
    }
    co_return 0;
}

}  // namespace veltrani::agent
