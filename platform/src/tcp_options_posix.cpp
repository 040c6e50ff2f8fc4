/*
 * Sets and reads back TCP options of a single socket through setsockopt and getsockopt: what
 * closing does with unsent data, how long sent data may stay unacknowledged, and when an idle
 * connection is probed. The functions share no state and turn errno into the returned error. Where
 * TCP_USER_TIMEOUT is not defined, setting that limit fails and reading it gives zero.
 */
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "posix_error.hpp"
#include "veltrani/platform/tcp_options.hpp"

namespace veltrani::platform {

namespace {

int fd_of(NativeSocket socket) { return static_cast<int>(socket); }

Result<void, OsError> set_int(NativeSocket socket, int level, int name, int value) {
    if (::setsockopt(fd_of(socket), level, name, &value, sizeof value) != 0) return err(errno_error(errno));
    return {};
}

}  // namespace

Result<void, OsError> discard_unsent_on_close(NativeSocket socket) {
    // Linger on with zero seconds makes close drop unsent data and reset the connection instead of
    // finishing the transfer.
    const ::linger abortive{1, 0};
    if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0)
        return err(errno_error(errno));
    return {};
}

Result<bool, OsError> discards_unsent_on_close(NativeSocket socket) {
    ::linger now{};
    socklen_t size = sizeof now;
    if (::getsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &now, &size) != 0) return err(errno_error(errno));
    // Both parts are needed: with linger on and, say, 5 seconds, close still tries to deliver, so
    // the answer is false.
    return now.l_onoff != 0 && now.l_linger == 0;
}

Result<void, OsError> give_up_unacknowledged_after(NativeSocket socket, std::chrono::seconds limit) {
#if defined(TCP_USER_TIMEOUT)
    // The option counts milliseconds, so a limit of 30 seconds is passed as 30000.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    return set_int(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(ms));
#else
    (void)socket;
    (void)limit;
    return err(OsError::custom("the system cannot bound how long a connection waits for acknowledgements"));
#endif
}

Result<std::chrono::milliseconds, OsError> unacknowledged_limit(NativeSocket socket) {
#if defined(TCP_USER_TIMEOUT)
    int ms = 0;
    socklen_t size = sizeof ms;
    if (::getsockopt(fd_of(socket), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, &size) != 0) return err(errno_error(errno));
    return std::chrono::milliseconds(ms);
#else
    (void)socket;
    return std::chrono::milliseconds(0);
#endif
}

Result<void, OsError> keep_alive(NativeSocket socket, std::chrono::seconds idle, std::chrono::seconds interval) {
    // Earlier steps are not undone: if setting a time fails below, keep-alive stays switched on.
    if (auto on = set_int(socket, SOL_SOCKET, SO_KEEPALIVE, 1); !on) return on;
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
    // The idle time comes before the first probe and the interval between later ones, both in
    // whole seconds.
    if (auto set = set_int(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())); !set) return set;
    return set_int(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()));
#else
    (void)idle;
    (void)interval;
    return {};
#endif
}

}  // namespace veltrani::platform
#endif  // !_WIN32
