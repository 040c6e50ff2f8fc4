/*
 * Turns an error, or the trust, developer mode and session state, into the advice and the cause
 * that a status shows, and assembles status reports. An error decides first, by its specific cause
 * and then by its broader kind; without one, the session is looked at before the phone's setup.
 * pick_remediation and pick_cause follow the same order, one giving the words and the other the
 * enum value for the same state, so a change to one usually concerns the other.
 * may_still_show_location works the other way and draws a conclusion from a finished report.
 */
#include "veltrani/state/remediation.hpp"

#include <utility>

#include "veltrani/state/clock.hpp"

namespace veltrani::state {

namespace {

// Whether `text`, lower-cased, contains "lock". Only ASCII letters and the
// Kelvin sign (U+212A, which lower-cases to "k") lower-case into ASCII, and
// UTF-8 never puts ASCII bytes inside a longer character, so folding those
// is the whole of the Unicode lower-casing that matters here.
bool lowercase_contains_lock(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            folded.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(text[i + 2]) == 0xAA) {
            // "LOC" followed by the Kelvin sign is six bytes; at i = 3 the last three become one
            // "k", and the folded "lock" matches.
            folded.push_back('k');
            // Skips the two continuation bytes; the loop's own step passes the lead byte.
            i += 2;
        } else {
            folded.push_back(static_cast<char>(c));
        }
    }
    return folded.find("lock") != std::string::npos;
}

}  // namespace

std::string remediation_for_error(const ControllerError& error) {
    switch (error.cause()) {
        case ErrorCause::NoDeveloperImage: return std::string(kRemediationNoDeveloperImage);
        case ErrorCause::AppMissing: return std::string(kRemediationCompanionAppMissing);
        case ErrorCause::WifiKeyRefused: return std::string(kRemediationWifiKeyRefused);
        // These causes have no words of their own, so the kind below picks them.
        case ErrorCause::AppFileTooLarge:
        case ErrorCause::AppFileStatus:
        case ErrorCause::PairingRefused:
        case ErrorCause::PhoneNotAuthenticated:
        case ErrorCause::MarkNotWritten:
        case ErrorCause::None: break;
    }
    switch (error.kind()) {
        case ControllerErrorKind::NoDevice: return std::string(kRemediationConnectIphone);
        case ControllerErrorKind::NotTrusted: return std::string(kRemediationTapTrust);
        case ControllerErrorKind::DeveloperModeDisabled: return std::string(kRemediationEnableDeveloperMode);
        case ControllerErrorKind::DeveloperImageNotMounted: return std::string(kRemediationSetFailed);
        case ControllerErrorKind::Other: return error.text();
        case ControllerErrorKind::MountFailed:
            // The error text is all that tells a locked phone from other mount failures here, so a
            // text with "Locked" in it gives the unlock advice.
            return std::string(lowercase_contains_lock(error.text()) ? kRemediationUnlockForImage
                                                                     : kRemediationImagePrepareFailed);
        case ControllerErrorKind::TunnelFailed:
        case ControllerErrorKind::LocationServiceUnavailable:
        case ControllerErrorKind::UnsupportedVersion:
        case ControllerErrorKind::Io: return std::string(kRemediationSetFailed);
        case ControllerErrorKind::Timeout: return std::string(kRemediationTakingLonger);
    }
    // Reached only by a value outside the listed kinds, since each case above returns.
    return std::string(kRemediationSetFailed);
}

std::string pick_remediation(TrustState trust, bool developer_mode_enabled, SessionState session,
                             const std::optional<ControllerError>& error) {
    if (error) return remediation_for_error(*error);
    // A spoofing session needs no advice even when trust reads Unknown or Untrusted, so this test
    // has to stand ahead of the setup checks.
    if (session == SessionState::Spoofing) return std::string(kRemediationNone);
    if (session == SessionState::Lost) return std::string(kRemediationSessionLost);
    if (trust == TrustState::Untrusted) return std::string(kRemediationTapTrust);
    if (trust == TrustState::Unknown) return std::string(kRemediationConnectIphone);
    if (developer_mode_enabled) return std::string(kRemediationNone);
    return std::string(kRemediationEnableDeveloperMode);
}

std::optional<StatusCause> cause_for_error(const ControllerError& error) {
    switch (error.cause()) {
        case ErrorCause::NoDeveloperImage: return StatusCause::NoDeveloperImage;
        case ErrorCause::AppMissing: return StatusCause::AppMissing;
        // No cause name says it: the front ends show the status's own words.
        case ErrorCause::WifiKeyRefused:
        case ErrorCause::AppFileTooLarge:
        case ErrorCause::AppFileStatus:
        case ErrorCause::PairingRefused:
        case ErrorCause::PhoneNotAuthenticated:
        case ErrorCause::MarkNotWritten:
        case ErrorCause::None: break;
    }
    switch (error.kind()) {
        case ControllerErrorKind::NotTrusted: return StatusCause::Untrusted;
        case ControllerErrorKind::DeveloperModeDisabled: return StatusCause::DeveloperModeOff;
        // remediation_for_error has words for each kind, but only the two above map to a cause.
        default: return std::nullopt;
    }
}

std::optional<StatusCause> pick_cause(TrustState trust, bool developer_mode_enabled, SessionState session,
                                      const std::optional<ControllerError>& error) {
    if (error) return cause_for_error(*error);
    // Setup causes are named only for an idle session. A lost one gets no cause here, although
    // pick_remediation has words for it.
    if (session != SessionState::Idle) return std::nullopt;
    if (trust == TrustState::Untrusted) return StatusCause::Untrusted;
    // Unknown trust has to return before the developer mode test, or a phone nobody could ask
    // would be reported as DeveloperModeOff whenever the flag is false.
    if (trust == TrustState::Unknown) return std::nullopt;
    if (developer_mode_enabled) return std::nullopt;
    return StatusCause::DeveloperModeOff;
}

StatusReport build_status_report(const RailStatusInputs& rail, bool connected, std::optional<DeviceSummary> device,
                                 Provenance provenance, std::string remediation, std::optional<std::string> error) {
    StatusReport r;
    r.version = 1;
    r.agent_version = std::string(rail.agent_version);
    r.connected = connected;
    r.device = std::move(device);
    r.session = rail.session;
    r.provenance = provenance;
    r.remediation = std::move(remediation);
    r.error = std::move(error);
    // Without a connection there is no transport to name, whatever the rail still holds.
    r.transport = connected ? rail.transport : Transport::Unknown;
    r.updated_at = unix_time_now();
    return r;
}

StatusReport build_unreachable_status(const RailStatusInputs& rail) {
    // The session itself goes into the report unchanged, so a held session stays visible while
    // `connected` is false, and may_still_show_location answers true for that report.
    const bool was_holding = rail.session != SessionState::Idle;
    StatusReport r = build_status_report(rail, false, std::nullopt, Provenance::Unknown,
                                         std::string(was_holding ? kRemediationReconnecting : kRemediationLookingForIphone),
                                         std::nullopt);
    // The road to a phone that held a location went: the cable or the
    // network, not the phone's own setup.
    if (was_holding) r.cause = StatusCause::ConnectionLost;
    return r;
}

bool may_still_show_location(const StatusReport& report) {
    // Leans towards true: the flag, a session other than Idle, or one of the texts below is enough
    // by itself.
    if (report.may_still_show || report.session != SessionState::Idle) return true;
    // Statuses written before the mark had a field of its own said it in
    // these words.
    for (std::string_view text : {kRemediationStoppedNotCleared, kRemediationStoppedUnconfirmed,
                                  kRemediationLeftNotCleared, kRemediationLeftoverNotCleared})
        if (report.remediation == text) return true;
    return false;
}

}  // namespace veltrani::state
