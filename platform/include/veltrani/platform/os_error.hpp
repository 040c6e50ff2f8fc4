// A failed OS call on files or processes: the system's error code (when there
// is one) and the text shown to the user.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace veltrani::platform {

struct OsError {
    std::error_code code;  // empty for failures the system did not report
    std::string message;

    static OsError from(std::error_code ec) {
        return OsError{ec, ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
    }
    static OsError custom(std::string message) { return OsError{{}, std::move(message)}; }

    const std::string& to_string() const { return message; }
};

}  // namespace veltrani::platform
