// The async vocabulary of the whole system, in one include.
//
// Work is asio::awaitable<Result<T, E>>, lazy until awaited and cancelled
// through Asio's per-operation cancellation slot (terminal cancellation).
// Every wait of these primitives honours it: a cancelled wait throws
// std::system_error(operation_aborted), which unwinds the cancelled work.
// Bound device work with with_time_limit; run blocking work with
// run_blocking; talk between tasks and threads with the channels.
//
// Compiler note (g++ 12): a lambda temporary with captures inside a
// full-expression that contains co_await has its captures destroyed twice.
// Name such a lambda in a statement of its own before the co_await.
#pragma once

#include "veltrani/async/blocking.hpp"
#include "veltrani/async/channel.hpp"
#include "veltrani/async/lock.hpp"
#include "veltrani/async/notify.hpp"
#include "veltrani/async/oneshot.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/async/task.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/async/watch.hpp"
