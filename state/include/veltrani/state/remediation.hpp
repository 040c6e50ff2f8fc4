// The one line of a status that tells the user what to do next, the rules
// that choose it, and the builders that assemble a device's StatusReport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "veltrani/state/controller_error.hpp"
#include "veltrani/state/enums.hpp"
#include "veltrani/state/status.hpp"

namespace veltrani::state {

// Remediation texts (UTF-8; the dashes are U+2014, the apostrophes ASCII in
// the older texts and U+2019 in the newer ones).
inline constexpr std::string_view kRemediationNone = "";
inline constexpr std::string_view kRemediationLookingForIphone = "Looking for your iPhone";
inline constexpr std::string_view kRemediationReconnecting =
    "Couldn't hold the location \u2014 reconnecting when your device is reachable.";
inline constexpr std::string_view kRemediationConnectIphone = "Connect your iPhone";
inline constexpr std::string_view kRemediationTapTrust = "Tap Trust on your iPhone";
inline constexpr std::string_view kRemediationEnableDeveloperMode =
    "Enable Developer Mode (Settings > Privacy & Security), then restart";
inline constexpr std::string_view kRemediationSessionLost =
    "Couldn't hold the location. Your iPhone may be on a beta or have a developer setup we can't detect "
    "\u2014 we tried anyway. If it didn't take, import the developer image from the Xcode download in Set Up\u2026, "
    "or on a Mac connect it to Xcode once to mount the developer image.";
inline constexpr std::string_view kRemediationUnlockForImage =
    "Unlock your iPhone so we can prepare the developer image.";
inline constexpr std::string_view kRemediationImagePrepareFailed =
    "We couldn't prepare the developer image. Reconnect your iPhone and try again \u2014 if it persists, "
    "import the image again from the Xcode download in Set Up\u2026, or on a Mac connect it to Xcode once.";
inline constexpr std::string_view kRemediationTakingLonger =
    "This is taking longer than expected. Make sure your iPhone is unlocked and connected, then try again.";
inline constexpr std::string_view kRemediationSetFailed =
    "We couldn't set your location. Reconnect your iPhone and try again.";
// A phone the agent reaches, but whose companion app is not there to take
// the location from (StatusReport::companion_app_missing).
inline constexpr std::string_view kRemediationCompanionAppMissing =
    "The Veltrani app is needed \u2014 it isn't on your iPhone or hasn't been opened yet.";
// No developer image was found to mount (ErrorCause::NoDeveloperImage).
inline constexpr std::string_view kRemediationNoDeveloperImage =
    "No developer image found. Import it from the Xcode download in Set Up\u2026 \u2014 or, on a Mac, install "
    "Xcode from the Mac App Store and open it once with your iPhone connected.";
// A phone on the cable whose pass still waits on the app-container service.
inline constexpr std::string_view kRemediationWaitingForApp =
    "Waiting for the Veltrani app on your iPhone to answer \u2014 unlock your iPhone and open the app.";
// Nothing answers on the device service's address (usbmux).
inline constexpr std::string_view kRemediationDeviceServiceMissing =
    "Apple's device service isn't answering on this PC, so no iPhone can be seen. Install it from Set Up\u2026, "
    "or run: winget install --id Apple.AppleMobileDeviceSupport -e";
// The phone answered on Wi-Fi but refused the TLS-PSK session keyed by this
// computer's pairing (ErrorCause::WifiKeyRefused): only pairing again helps.
inline constexpr std::string_view kRemediationWifiKeyRefused =
    "Your iPhone no longer takes this computer\u2019s Wi-Fi key. Connect it with a cable and pair it again in "
    "Set Up\u2026 \u2014 or run: veltrani-gps-agent bootstrap";

// The last status the agent writes of a device it drove, once it has
// stopped: its clear reached the phone (after showing a location, or with
// none to clear), or it did not, with the phone last shown a location or
// never confirmed to show one. The front ends name the phones by these.
inline constexpr std::string_view kRemediationStoppedCleared =
    "Veltrani GPS has stopped and cleared the simulated location.";
inline constexpr std::string_view kRemediationStopped = "Veltrani GPS has stopped.";
inline constexpr std::string_view kRemediationStoppedNotCleared =
    "Veltrani GPS stopped before its clear reached this iPhone, so it may still show the simulated location. "
    "Connect it and start Veltrani GPS again with no location chosen: it clears it as soon as it reaches the "
    "iPhone.";
inline constexpr std::string_view kRemediationStoppedUnconfirmed =
    "Veltrani GPS stopped before its clear reached this iPhone; the iPhone had not confirmed showing a simulated "
    "location.";

// A phone that went out of reach while the agent runs, before the clear of
// what it was shown reached it.
inline constexpr std::string_view kRemediationLeftNotCleared =
    "This iPhone went out of reach before Veltrani GPS could clear its simulated location, so it may still show "
    "it. Connect it again while Veltrani GPS runs: with no location chosen, it clears it as soon as it reaches the "
    "iPhone.";
// A phone an earlier run may have left showing a simulated location, reached
// again with nothing to show: what the one clear sent to it did.
inline constexpr std::string_view kRemediationLeftoverCleared =
    "Veltrani GPS cleared the simulated location an earlier run left on this iPhone.";
// Such a phone found without its developer image (it restarted since): no
// simulated location can be showing there, so nothing is left to clear.
inline constexpr std::string_view kRemediationLeftoverNoImage =
    "This iPhone no longer shows the simulated location an earlier run left: it has restarted since (its "
    "developer image is not mounted), and that ends any simulated location.";
inline constexpr std::string_view kRemediationLeftoverNotCleared =
    "This iPhone may still show a simulated location an earlier run left: Veltrani GPS's clear did not reach it. "
    "It tries again in a moment \u2014 keep your iPhone unlocked and connected.";
// A clear this run sent (the location turned off, paused, not usable, the
// app gone) that did not reach the phone: the hold is not over there.
inline constexpr std::string_view kRemediationClearNotLanded =
    "This iPhone may still show the simulated location: Veltrani GPS's clear did not reach it. It tries again in a "
    "moment \u2014 keep your iPhone unlocked and connected.";

// Whether a status an agent left says the phone may still show a simulated
// location: its mark (StatusReport::may_still_show), a session that was not
// idle when it was written (the agent that wrote it did not stop, or its stop
// did not reach the phone), or, in a status written before the mark was a
// field of its own, one of the texts above that said so.
bool may_still_show_location(const StatusReport& report);

// The device's trust as the reconcile pass found it. Unknown: the device
// could not be reached or its Developer Mode query failed.
enum class TrustState : std::uint8_t { Untrusted = 0, Trusted = 1, Unknown = 2 };

std::string remediation_for_error(const ControllerError& error);
// The kind of cause an error names, when it names one the front ends word.
std::optional<StatusCause> cause_for_error(const ControllerError& error);

// First matching rule: an error, then the session (spoofing: nothing to do;
// lost), then trust and Developer Mode.
std::string pick_remediation(TrustState trust, bool developer_mode_enabled, SessionState session,
                             const std::optional<ControllerError>& error);
// The cause beside pick_remediation's text, by the same rules.
std::optional<StatusCause> pick_cause(TrustState trust, bool developer_mode_enabled, SessionState session,
                                      const std::optional<ControllerError>& error);

// What the builders read of a rail: the agent's version text, how the rail
// reaches its device (Usb or Wireless) and the state of its location session
// at the moment of the call.
struct RailStatusInputs {
    std::string_view agent_version;
    Transport transport = Transport::Unknown;
    SessionState session = SessionState::Idle;
};

// version 1, the rail's transport when connected (else unknown), updated_at
// now; no route, motion or steering, and no pairing repair.
StatusReport build_status_report(const RailStatusInputs& rail, bool connected, std::optional<DeviceSummary> device,
                                 Provenance provenance, std::string remediation, std::optional<std::string> error);

// A device that is not reachable: not connected, no device or error,
// provenance unknown, and a hint chosen by whether a location was held.
StatusReport build_unreachable_status(const RailStatusInputs& rail);

}  // namespace veltrani::state
