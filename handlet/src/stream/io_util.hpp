// Error conversion shared by the streams of this module.
#pragma once

#include <asio/error.hpp>

#include <system_error>

#include "handlet/io_error.hpp"

namespace handlet::detail {

// A cancelled operation unwinds the cancelled work (terminal cancellation);
// every other failure becomes a value.
inline IoError io_error_or_unwind(const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    return IoError::from(ec);
}

}  // namespace handlet::detail
