// The user texts of the failures the HTTP/2 layer raises, rendered from the
// error's kind and payload, so the tests check exactly what we put in them.
#pragma once

#include <string>

#include "handlet/error.hpp"

namespace handlet::testing {

inline std::string http2_error_text(const DeviceError& e) {
    if (const auto* x = e.xpc_error()) {
        switch (x->kind) {
            case XpcError::Kind::UnknownFrame: return "unknown http frame type: " + std::to_string(x->number);
            case XpcError::Kind::UnknownHttpSetting: return "unknown http setting type: " + std::to_string(x->number);
            case XpcError::Kind::HttpStreamReset: return "stream reset";
            case XpcError::Kind::HttpGoAway: return "go away packet received: " + x->text;
            default: return "other xpc error";
        }
    }
    if (e.is(DeviceErrorKind::UnexpectedResponse) && e.text()) return "unexpected response from device: " + *e.text();
    if (const auto* io = e.io_error()) return "socket " + std::to_string(static_cast<int>(io->kind)) + " " + io->message;
    return "other error kind " + std::to_string(static_cast<int>(e.kind()));
}

}  // namespace handlet::testing
