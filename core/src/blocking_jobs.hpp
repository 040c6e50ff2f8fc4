// Device jobs on the blocking pool: one at a time per key (a device's mount,
// its minting), each on a private io_context of its own. A job outlives a
// caller that stops waiting: it runs to its end and keeps the key's turn
// until then.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>

#include "veltrani/core/device_ops.hpp"

namespace veltrani::core::detail {

asio::awaitable<CtlResult<void>> run_device_job(std::string key, std::function<CtlResult<void>()> job);

// Runs `work` to its end on a fresh single-threaded io_context. A context
// that cannot be built gives Io with the system's text.
CtlResult<void> run_on_private_context(const std::function<asio::awaitable<CtlResult<void>>()>& work);

}  // namespace veltrani::core::detail
