// Options of a TCP connection to a peer across a network that may fail under
// it (a phone on the Wi-Fi), set on the socket's native handle (a descriptor
// on POSIX, a SOCKET on Windows). The system keeps sending what it holds for
// a connection after its program closed it or died; these bound that.
#pragma once

#include <chrono>
#include <cstdint>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace veltrani::platform {

using NativeSocket = std::uintptr_t;

// Closing the socket, or the process ending, resets the connection and
// throws away what it had not sent (SO_LINGER on, 0 s), so none of it
// reaches the peer later.
Result<void, OsError> discard_unsent_on_close(NativeSocket socket);
// Whether closing the socket resets its connection.
Result<bool, OsError> discards_unsent_on_close(NativeSocket socket);

// The system gives the connection up by itself once the peer has left what
// was sent unacknowledged for `limit` (TCP_USER_TIMEOUT on Linux, TCP_MAXRT
// on Windows), whether or not the program is still there to see it.
Result<void, OsError> give_up_unacknowledged_after(NativeSocket socket, std::chrono::seconds limit);
// The limit set on the socket; zero for the system's own.
Result<std::chrono::milliseconds, OsError> unacknowledged_limit(NativeSocket socket);

// Keep-alive on, the first probe after `idle` without traffic and the next
// ones `interval` apart: a peer that went away from an idle connection is
// noticed too.
Result<void, OsError> keep_alive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval);

}  // namespace veltrani::platform
