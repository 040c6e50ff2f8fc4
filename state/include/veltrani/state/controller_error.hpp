// The failure of a device-controller operation. The display texts are
// written for the end user; the remediation hints are chosen from the kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "veltrani/result.hpp"

namespace veltrani::state {

enum class ControllerErrorKind : std::uint8_t {
    NoDevice = 0,
    NotTrusted = 1,
    DeveloperModeDisabled = 2,
    DeveloperImageNotMounted = 3,
    Other = 4,                       // the text is shown unchanged
    MountFailed = 5,
    TunnelFailed = 6,
    LocationServiceUnavailable = 7,
    UnsupportedVersion = 8,
    Io = 9,
    Timeout = 10,
};

// What the failure is known to say about the device, beside its kind: the
// front ends word these causes themselves.
enum class ErrorCause : std::uint8_t {
    None = 0,
    NoDeveloperImage = 1,  // no developer image could be found to mount
    AppMissing = 2,        // the phone answered that the companion app is not there
    AppFileTooLarge = 3,   // the phone states an app file larger than the read's bound
    PairingRefused = 4,    // the phone refused this computer's Wi-Fi pairing (its own answer)
    PhoneNotAuthenticated = 5,  // a peer failed the check of the phone's Wi-Fi identity, or the record's is damaged
    WifiKeyRefused = 6,  // the phone took pair-verify but refused the TLS-PSK session keyed by it (its own answer)
    AppFileStatus = 7,   // the phone's file service answered an app-file request with a status ("Object not found", ...)
    MarkNotWritten = 8,  // a set was held back: the record that the phone may show a location could not be stored
};

// Kinds 4 to 9 carry one text.
constexpr bool carries_text(ControllerErrorKind kind) {
    return kind >= ControllerErrorKind::Other && kind <= ControllerErrorKind::Io;
}

class ControllerError {
public:
    // `text` is kept for kinds 4 to 9 and dropped for the others.
    explicit ControllerError(ControllerErrorKind kind, std::string text = {});

    static ControllerError no_device() { return ControllerError(ControllerErrorKind::NoDevice); }
    static ControllerError not_trusted() { return ControllerError(ControllerErrorKind::NotTrusted); }
    static ControllerError developer_mode_disabled() { return ControllerError(ControllerErrorKind::DeveloperModeDisabled); }
    static ControllerError developer_image_not_mounted() {
        return ControllerError(ControllerErrorKind::DeveloperImageNotMounted);
    }
    static ControllerError other(std::string text) { return ControllerError(ControllerErrorKind::Other, std::move(text)); }
    static ControllerError mount_failed(std::string text) {
        return ControllerError(ControllerErrorKind::MountFailed, std::move(text));
    }
    static ControllerError tunnel_failed(std::string text) {
        return ControllerError(ControllerErrorKind::TunnelFailed, std::move(text));
    }
    static ControllerError location_service_unavailable(std::string text) {
        return ControllerError(ControllerErrorKind::LocationServiceUnavailable, std::move(text));
    }
    static ControllerError unsupported_version(std::string text) {
        return ControllerError(ControllerErrorKind::UnsupportedVersion, std::move(text));
    }
    static ControllerError io(std::string text) { return ControllerError(ControllerErrorKind::Io, std::move(text)); }
    static ControllerError timeout() { return ControllerError(ControllerErrorKind::Timeout); }

    ControllerErrorKind kind() const { return kind_; }
    ErrorCause cause() const { return cause_; }
    ControllerError with_cause(ErrorCause cause) && {
        cause_ = cause;
        return std::move(*this);
    }
    // The carried text; empty for the kinds without one.
    const std::string& text() const { return text_; }

    // The display text, e.g. "device I/O error: " + text.
    std::string to_string() const;

    // The cause is a note for the front ends, not part of the failure's identity.
    bool operator==(const ControllerError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

private:
    ControllerErrorKind kind_;
    std::string text_;
    ErrorCause cause_ = ErrorCause::None;
};

// Appends the display text to `sink`.
void controller_error_text(const ControllerError& error, std::string& sink);

template <class T>
using CtlResult = veltrani::Result<T, ControllerError>;

}  // namespace veltrani::state
