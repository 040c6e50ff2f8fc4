/*
 * Applies the TCP options to a Winsock socket: an abortive close, a bound on retransmission, and
 * keep-alive probing. Each function works on the given socket alone and reports failure through
 * WSAGetLastError. The units differ between the calls: TCP_MAXRT takes seconds and the keep-alive
 * control code takes milliseconds, so values are converted at the edges.
 */
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <system_error>

#include "veltrani/platform/tcp_options.hpp"

// The SDK's ws2ipdef.h has it (Windows Vista on); mingw-w64's headers do not.
#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace veltrani::platform {

namespace {

SOCKET handle_of(NativeSocket socket) { return static_cast<SOCKET>(socket); }

// Has to run straight after the failed call, before another Winsock call can replace the error.
OsError last_socket_error() {
    return OsError::from(std::error_code(::WSAGetLastError(), std::system_category()));
}

}  // namespace

Result<void, OsError> discard_unsent_on_close(NativeSocket socket) {
    // Linger on with a zero timeout: closing discards what is unsent and resets the connection.
    const ::linger abortive{1, 0};
    if (::setsockopt(handle_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                     sizeof abortive) != 0)
        return err(last_socket_error());
    return {};
}

Result<bool, OsError> discards_unsent_on_close(NativeSocket socket) {
    ::linger now{};
    int size = sizeof now;
    if (::getsockopt(handle_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&now), &size) != 0)
        return err(last_socket_error());
    // Linger with a nonzero timeout makes closing wait for delivery, so it does not count as
    // discarding.
    return now.l_onoff != 0 && now.l_linger == 0;
}

// TCP_MAXRT counts whole seconds of retransmission before the connection is
// dropped; keep-alive does not cover a connection with unacknowledged data.
Result<void, OsError> give_up_unacknowledged_after(NativeSocket socket, std::chrono::seconds limit) {
    // Passed on unconverted, as the option already counts in seconds.
    const DWORD seconds = static_cast<DWORD>(limit.count());
    if (::setsockopt(handle_of(socket), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds),
                     sizeof seconds) != 0)
        return err(last_socket_error());
    return {};
}

Result<std::chrono::milliseconds, OsError> unacknowledged_limit(NativeSocket socket) {
    DWORD seconds = 0;
    int size = sizeof seconds;
    if (::getsockopt(handle_of(socket), IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<char*>(&seconds), &size) != 0)
        return err(last_socket_error());
    // Converted so that callers get milliseconds: a stored 30 is returned as 30000.
    return std::chrono::milliseconds(std::chrono::seconds(seconds));
}

Result<void, OsError> keep_alive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval) {
    const BOOL on = TRUE;
    if (::setsockopt(handle_of(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return err(last_socket_error());
    // SO_KEEPALIVE alone would leave the default timings; this structure sets both for this
    // socket. Its times are in milliseconds, so an idle time of 60 seconds becomes 60000.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(idle).count());
    values.keepaliveinterval =
        static_cast<ULONG>(std::chrono::duration_cast<std::chrono::milliseconds>(interval).count());
    // Not used afterwards, but WSAIoctl requires it when no overlapped structure is given.
    DWORD returned = 0;
    if (::WSAIoctl(handle_of(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                   nullptr) != 0)
        return err(last_socket_error());
    return {};
}

}  // namespace veltrani::platform
#endif  // _WIN32
