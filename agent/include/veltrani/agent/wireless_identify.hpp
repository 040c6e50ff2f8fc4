// Which device stands behind each remote-pairing endpoint the mDNS browser
// found: one probe asks an endpoint, with one device's Wi-Fi credential,
// for its udid; a series tries a device's candidates at one endpoint; the
// pass runs once per tick over every endpoint within a small budget and
// remembers its findings in the IdentifyBook.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrani/agent/device_sets.hpp"
#include "veltrani/agent/rails/discovery_browser.hpp"
#include "veltrani/agent/rails/identify_book.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/agent/rails/rail_manager.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/state/controller_error.hpp"

namespace veltrani::agent {

inline constexpr std::chrono::seconds kIdentifyProbeLimit{5};
inline constexpr std::chrono::seconds kIdentifyBudget{6};
inline constexpr std::size_t kMaxProbedAddressesPerTick = 2;
inline constexpr std::chrono::seconds kNoAnswerBackoff{15};
inline constexpr std::chrono::seconds kNotOursBackoff{120};

struct IdentifyProbeResult {
    enum class Kind { Reported, Failed, TimedOut };
    Kind kind = Kind::TimedOut;
    std::string udid;                              // Reported: what the device said it is
    std::optional<state::ControllerError> error;   // Failed

    static IdentifyProbeResult reported(std::string udid) { return {Kind::Reported, std::move(udid), std::nullopt}; }
    static IdentifyProbeResult failed(state::ControllerError e) { return {Kind::Failed, {}, std::move(e)}; }
    static IdentifyProbeResult timed_out() { return {Kind::TimedOut, {}, std::nullopt}; }
};

// One probe: the candidate's rp-pairing.plist and the endpoint to try it at.
using IdentifyProbe =
    std::function<asio::awaitable<IdentifyProbeResult>(std::filesystem::path record, RailEndpoint endpoint)>;

// A short-lived controller ("identify-probe") with the record and the
// endpoint asks for the device's identity over Wi-Fi; everything, the
// worker's start included, within 5 s of `clock`.
IdentifyProbe real_identify_probe(std::shared_ptr<const platform::Clock> clock);

struct ProbeSeriesResult {
    enum class Verdict { Ours, NotOurs, NoAnswer };
    Verdict verdict = Verdict::NoAnswer;
    std::string udid;        // Ours
    UdidSet not_verified;    // the device refused their records (or the key that came of them)
    // Records the phone took pair-verify with but whose TLS-PSK key it then
    // refused (they are in not_verified too), with the failure's text.
    std::map<std::string, std::string, std::less<>> key_refused;
    // Records the peer answered for but could not prove it holds the device's
    // key (or that were refused for a damaged identity), with the reason.
    std::map<std::string, std::string, std::less<>> untrusted;
    UdidSet inconclusive;    // timed out, failed on the way, or not tried
    bool budget_spent = false;
};

// Tries each candidate in turn until one is confirmed. Only the device's own
// refusal of a record counts as "did not verify"; a connection that failed,
// was reset or timed out leaves the candidate inconclusive, so a flaky
// network never passes for a refused credential.
asio::awaitable<ProbeSeriesResult> run_probe_series(std::vector<WifiCredentialDevice> candidates, RailEndpoint endpoint,
                                                    std::chrono::steady_clock::time_point budget_deadline,
                                                    IdentifyProbe probe, std::shared_ptr<const platform::Clock> clock);

struct IdentifyPassInput {
    std::vector<WifiCredentialDevice> credentials;  // every device holding a Wi-Fi credential, by udid
    UdidSet cable;                                  // the tick's cable listing (empty when absent)
    UdidSet carried;                                // devices whose rail carries its endpoint
    AddressSet suspect;                             // rail addresses that keep failing
};

struct IdentifyPassOutput {
    EndpointMap confirmed;    // devices placed at an endpoint this tick
    UdidAddressMap refusals;  // records the device at that address refused
    // Devices that cannot be trusted over Wi-Fi, with the reason: from this
    // pass's probes or remembered in the book, and damaged records.
    std::map<std::string, std::string, std::less<>> untrusted;
    // Devices whose phone answered on Wi-Fi but refused this computer's key,
    // from this pass's probes or remembered in the book.
    UdidSet key_refused;
};

// Reads each credential's record: one with a damaged device identity is
// left out of `usable` (no probe may use it) and named in `damaged`, said
// once at warn; a record that authenticates no
// device (made before the phone's identity was kept) is said once at warn.
// Missing or unreadable records stay in, as before.
struct WifiCredentialCheck {
    std::vector<WifiCredentialDevice> usable;
    std::map<std::string, std::string, std::less<>> damaged;  // udid -> why
};
WifiCredentialCheck check_wifi_credentials(IdentifyBook* book, const std::vector<WifiCredentialDevice>& credentials);

// What one read of a device's record found, and the file it read: a record
// whose file has not changed since is not read (nor parsed, nor warned
// about) again.
struct WifiRecordRead {
    std::filesystem::path path;
    std::optional<std::filesystem::file_time_type> written;  // none: read again next time
    std::uintmax_t size = 0;
    std::optional<state::ControllerError> problem;
    bool legacy = false;
};
using WifiRecordReads = std::map<std::string, WifiRecordRead, std::less<>>;  // by udid

// Blocking file work, for the blocking pool: reads the record of each device
// whose file changed since `before` (or that `before` lacks).
WifiRecordReads read_wifi_records(const std::vector<WifiCredentialDevice>& credentials, const WifiRecordReads& before);
// The same check over records already read; on the loop, as it keeps the book.
WifiCredentialCheck check_wifi_credentials(IdentifyBook* book, const std::vector<WifiCredentialDevice>& credentials,
                                           const WifiRecordReads& reads);

// Why a device is not trusted over Wi-Fi, as status.json's remediation says it.
inline constexpr std::string_view kRemediationWifiTrust =
    "Wireless needs setting up again for this device. Connect it with a cable and run Set Up.";

// What status.json's error says of a device whose phone refused the key.
inline constexpr std::string_view kWifiKeyRefusedError =
    "the phone answered on Wi-Fi but refused this computer\u2019s Wi-Fi key (the TLS-PSK handshake failed)";

// The tick's wireless identify pass. `book` and `browser` belong to the run
// loop, which awaits the pass.
asio::awaitable<IdentifyPassOutput> run_identify_pass(IdentifyBook* book, DiscoveryBrowserHandle* browser,
                                                      IdentifyPassInput input, IdentifyProbe probe,
                                                      std::shared_ptr<const platform::Clock> clock);

}  // namespace veltrani::agent
