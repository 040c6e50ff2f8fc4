/*
 * Builds the one-line message of a ControllerError from its kind and, for some kinds, a detail
 * text. The constructor settles whether the detail is kept, and to_string runs the shared
 * appending function on an empty string.
 */
#include "veltrani/state/controller_error.hpp"

#include <utility>

namespace veltrani::state {

// Text given with a kind that carries none is dropped here, so text() is then empty.
ControllerError::ControllerError(ControllerErrorKind kind, std::string text)
    : kind_(kind), text_(carries_text(kind) ? std::move(text) : std::string()) {}

// Appends to sink and keeps what it already holds. Cases that return are complete sentences; those
// that break get the detail added after the switch. Io with "reset" gives "device I/O error:
// reset", while Other gives just "reset".
void controller_error_text(const ControllerError& error, std::string& sink) {
    switch (error.kind()) {
        case ControllerErrorKind::NoDevice: sink += "no device connected"; return;
        case ControllerErrorKind::NotTrusted: sink += "device is not trusted"; return;
        case ControllerErrorKind::DeveloperModeDisabled: sink += "Developer Mode is disabled on the device"; return;
        case ControllerErrorKind::DeveloperImageNotMounted: sink += "Developer Disk Image is not mounted"; return;
        case ControllerErrorKind::Other: break;
        case ControllerErrorKind::MountFailed: sink += "failed to mount the Developer Disk Image: "; break;
        case ControllerErrorKind::TunnelFailed: sink += "failed to establish the device tunnel: "; break;
        case ControllerErrorKind::LocationServiceUnavailable: sink += "location service unavailable: "; break;
        case ControllerErrorKind::UnsupportedVersion: sink += "iOS version not supported yet: "; break;
        case ControllerErrorKind::Io: sink += "device I/O error: "; break;
        case ControllerErrorKind::Timeout: sink += "the operation timed out"; return;
    }
    sink += error.text();
}

std::string ControllerError::to_string() const {
    std::string out;
    controller_error_text(*this, out);
    return out;
}

}  // namespace veltrani::state
