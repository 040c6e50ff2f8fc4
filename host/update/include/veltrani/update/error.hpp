// Failures of the self-update framework, each with a text for the user.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace veltrani::update {

enum class UpdateErrorKind : std::uint8_t {
    Config,        // the feed, version, key or folders given to the framework are not usable
    Network,       // the feed could not be reached or answered with an error
    Feed,          // the feed's release list is malformed
    Verification,  // a release's size, digest or signature does not match
    Package,       // the release package is malformed or unsafe to unpack
    Io,            // a file operation failed
    Apply,         // the release could not be put in place or the program not restarted
    Stopped,       // the program asked the check or download to end before it was done
};

struct UpdateError {
    UpdateErrorKind kind = UpdateErrorKind::Io;
    std::string message;

    static UpdateError make(UpdateErrorKind kind, std::string message) { return {kind, std::move(message)}; }
    const std::string& to_string() const { return message; }
};

}  // namespace veltrani::update
