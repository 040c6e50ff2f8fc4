// The set-up commands that ask or prepare one cabled device without the run
// loop: `doctor` (the set-up report the wizard parses), `verify` (the device
// can be driven; mounts the developer image when that is what is missing)
// and `mount-ddi`; and `discover`, which looks for a phone on the network.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/agent/console.hpp"
#include "veltrani/agent/device_selection.hpp"

namespace veltrani::agent {

// The doctor report, keys in ascending order of their names, then the
// members added later, in the order they were added.
struct DoctorReport {
    bool bootstrapped = false;
    bool cable_connected = false;
    std::optional<std::string> ddi_custom_dir;
    std::optional<std::string> ddi_source;  // "xcode" or "custom"
    std::optional<std::string> ddi_source_dir;
    bool ddi_source_found = false;
    std::optional<bool> developer_mode;
    std::optional<std::string> device_name;
    bool device_service = false;
    bool pairing_stale = false;
    bool ready = false;
    // Whether the device accepted a lockdown session with this computer's
    // record, not its Developer Mode.
    bool trusted = false;
    bool usb_connected = false;
    std::optional<bool> wifi_connections;
    std::optional<bool> wifi_debugging;
    // The folder setting's own verdict: "usable", "unusable" (an image is
    // there but cannot be mounted from) or "no_image"; none without a setting.
    std::optional<std::string> ddi_custom_state;
};

// Two-space indentation, no final line break.
std::string render_doctor_report(const DoctorReport& report);

// `doctor [udid]`: one JSON object on standard output and nothing else;
// always status 0. VELTRANI_DOCTOR_FAKE (not blank) is printed instead,
// without asking any device.
// The coroutines borrow `lister` and `console`, which outlive them.
asio::awaitable<int> run_doctor(std::filesystem::path data_dir, std::optional<std::string> selector,
                                Console* console);

// A mount-ddi word names a folder when it holds a slash or back-slash,
// begins with "." or "~", or begins with a drive letter and a colon.
bool looks_like_path(std::string_view word);

struct MountDdiWords {
    std::optional<std::string> folder;    // the last folder word
    std::optional<std::string> selector;  // the last other word
};
// Words from argument 2 on.
MountDdiWords parse_mount_ddi_words(const std::vector<std::string>& args);

// "{name} is ready", or "developer image mounted; {name} is ready"; a
// missing or blank name reads "your device".
std::string format_ready_message(const std::optional<std::string>& name, bool mounted);

// `verify [udid]` and `mount-ddi [DDI_DIR] [udid]`: status 0, or 1 when no
// cabled device was picked or the device work failed.
asio::awaitable<int> run_verify(std::filesystem::path data_dir, std::optional<std::string> selector,
                                DeviceLister* lister, Console* console);
asio::awaitable<int> run_mount_ddi(std::filesystem::path data_dir, MountDdiWords words, DeviceLister* lister,
                                   Console* console);

// `discover`: looks for one phone on the local network by mDNS for 5 s and
// prints where it answered, or that none did; always status 0.
asio::awaitable<int> run_discover(Console* console);

}  // namespace veltrani::agent
