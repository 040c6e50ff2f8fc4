// The I/O failure that byte streams report and `DeviceError::Socket` carries.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace handlet {

// Sorts I/O failures into portable kinds and pairs each with a text. A failure comes from a
// std::error_code through from, or directly through make, the way to get UnexpectedEof, WriteZero,
// InvalidData or Unsupported, which from does not yield.
enum class IoErrorKind {
    Other,
    UnexpectedEof,
    WriteZero,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    BrokenPipe,
    TimedOut,
    Interrupted,
    InvalidInput,
    InvalidData,
    AddrNotAvailable,
    Unsupported,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    static IoError make(IoErrorKind kind, std::string message) { return IoError{kind, std::move(message)}; }

    // A code that matches no branch, success included, stays Other and keeps its own message.
    static IoError from(const std::error_code& ec) {
        IoErrorKind kind = IoErrorKind::Other;
        // Comparing with std::errc goes through the code's category, so platform-specific values
        // match too. Cancellation shares Interrupted with an interrupted call; only the message
        // tells them apart.
        if (ec == std::errc::connection_refused) kind = IoErrorKind::ConnectionRefused;
        else if (ec == std::errc::connection_reset) kind = IoErrorKind::ConnectionReset;
        else if (ec == std::errc::connection_aborted) kind = IoErrorKind::ConnectionAborted;
        else if (ec == std::errc::not_connected) kind = IoErrorKind::NotConnected;
        else if (ec == std::errc::broken_pipe) kind = IoErrorKind::BrokenPipe;
        else if (ec == std::errc::timed_out) kind = IoErrorKind::TimedOut;
        else if (ec == std::errc::interrupted) kind = IoErrorKind::Interrupted;
        else if (ec == std::errc::invalid_argument) kind = IoErrorKind::InvalidInput;
        else if (ec == std::errc::address_not_available) kind = IoErrorKind::AddrNotAvailable;
        else if (ec == std::errc::operation_canceled) kind = IoErrorKind::Interrupted;
        return IoError{kind, ec.message()};
    }

    const std::string& to_string() const { return message; }
    // Compares the text too, so test kind alone to recognise a cause.
    bool operator==(const IoError&) const = default;
};

}  // namespace handlet
