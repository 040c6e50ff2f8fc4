// The failure of a file-system call: the system's error code (when there is
// one) and the text shown to the user.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace veltrani::platform {

struct IoError {
    std::error_code code;  // empty for failures the system did not report
    std::string message;

    static IoError from(std::error_code ec) {
        return IoError{ec, ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
    }
    static IoError custom(std::string message) { return IoError{{}, std::move(message)}; }

    const std::string& to_string() const { return message; }
};

}  // namespace veltrani::platform
