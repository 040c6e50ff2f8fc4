/*
 * Keeps a pairing-health record for each device as a JSON file in the data folder, and finds the
 * devices whose folder holds a pairing file for a wireless rail. Nothing is held in memory between
 * calls: a read goes to disk and a write replaces the file. A caller changes a record by reading
 * it, editing the value and writing it back. Health is treated as expendable, so problems end in a
 * note or a warning and a default record, not in an error the caller has to handle.
 */
#include "veltrani/agent/rails/pairing_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/udid.hpp"

namespace veltrani::agent {

namespace {
constexpr std::string_view kPairingHealthTarget = "veltrani_gps_agent::pairing";
}

state::PairingHealth read_pairing_health(const std::filesystem::path& data_dir, std::string_view udid) {
    const auto path = state::device_pairing_health_path(data_dir, udid);
    if (!path) return {};
    const auto text = read_state_file(*path);
    if (!text) return {};
    // A file that does not parse counts as no history. It is left in place, and the next
    // successful write replaces it.
    auto parsed = state::read_pairing_health_json(*text);
    if (!parsed) {
        note_state_file(*path, fmt::format("invalid pairing-health.json for {}: {}; counting afresh",
                                           state::short_udid(udid), parsed.error().to_string()));
        return {};
    }
    // The empty note follows a good parse, so a complaint made about this path earlier is not left
    // as the last word.
    note_state_file(*path, std::nullopt);
    return std::move(parsed).value();
}

void write_pairing_health(const std::filesystem::path& data_dir, std::string_view udid,
                          const state::PairingHealth& health) {
    // The first record for a device may come before its folder exists, so the folder is made
    // before the file is written.
    auto dir = state::create_device_dir(data_dir, udid);
    if (!dir) {
        log::warn(kPairingHealthTarget, fmt::format("cannot create device dir for pairing health {}: {}", state::short_udid(udid),
                                       dir.error().to_string()));
        return;
    }
    const std::string bytes = state::write_pairing_health_json(health);
    const auto path = state::device_pairing_health_path(data_dir, udid);
    auto written = platform::write_state_file_atomically(*path, bytes);
    if (!written)
        log::warn(kPairingHealthTarget, fmt::format("cannot write pairing health for {}: {}", state::short_udid(udid),
                                       written.error().to_string()));
}

void clear_pairing_health(const std::filesystem::path& data_dir, std::string_view udid) {
    const auto path = state::device_pairing_health_path(data_dir, udid);
    if (!path) return;
    // The error_code overload keeps remove from throwing. A file that is already gone is the
    // wanted end state, so that code is not worth a warning.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        log::warn(kPairingHealthTarget, fmt::format("cannot clear pairing health for {}: {}", state::short_udid(udid), ec.message()));
}

std::vector<WifiCredentialDevice> list_wifi_credential_devices(const std::filesystem::path& data_dir) {
    std::vector<WifiCredentialDevice> out;
    std::error_code ec;
    // Without a devices folder, as on a fresh install, the answer is an empty list rather than an
    // error.
    std::filesystem::directory_iterator it(state::devices_dir_path(data_dir), ec);
    if (ec) return out;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // symlink_status looks at the entry itself, so a link to a folder is skipped just like a
        // plain file.
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec || std::filesystem::is_symlink(status) || !std::filesystem::is_directory(status)) continue;
        // The folder name serves as the udid from here on, so a name that cannot be turned into
        // UTF-8 is passed over.
        auto found_name = platform::path_to_utf8(it->path().filename());
        if (!found_name) continue;
        std::string name = std::move(*found_name);
        const auto path = state::device_rp_pairing_path(data_dir, name);
        if (!path) continue;
        std::error_code meta_ec;
        (void)std::filesystem::status(*path, meta_ec);
        if (meta_ec || !std::filesystem::exists(*path, meta_ec)) continue;
        out.push_back(WifiCredentialDevice{std::move(name), *path});
    }
    // Directory order is unspecified. Sorting gives callers the same list for the same folders.
    std::sort(out.begin(), out.end(), [](const WifiCredentialDevice& a, const WifiCredentialDevice& b) {
        if (a.udid != b.udid) return a.udid < b.udid;
        return a.rp_pairing_path < b.rp_pairing_path;
    });
    return out;
}

}  // namespace veltrani::agent
