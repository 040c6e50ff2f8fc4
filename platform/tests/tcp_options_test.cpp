// The options of a connection to a peer across a network that may fail,
// against the system's own TCP: the peer is a listener in a network
// namespace of its own, reached over a veth pair whose peer side goes down,
// so that what we send is neither delivered nor acknowledged.
#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>

#include "veltrani/platform/tcp_options.hpp"

namespace tcp_options_test {

namespace platform = veltrani::platform;
using namespace std::chrono_literals;

bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// On Windows the options are set and read back on a loopback connection.
TEST(TcpOptions, TheOptionsSetAreTheOnesTheSystemHolds) {
    WSADATA wsa;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size), 0);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const auto native = static_cast<platform::NativeSocket>(s);
    EXPECT_EQ(platform::discards_unsent_on_close(native).value(), false);
    ASSERT_TRUE(platform::discard_unsent_on_close(native).ok());
    EXPECT_EQ(platform::discards_unsent_on_close(native).value(), true);
    EXPECT_TRUE(platform::keep_alive(native, 15s, 15s).ok());
    auto limited = platform::give_up_unacknowledged_after(native, 15s);
    if (under_wine()) {
        // wine has no TCP_MAXRT: it refuses the option, as it must say so.
        if (!limited.ok()) {
            EXPECT_EQ(limited.error().code.value(), WSAENOPROTOOPT) << limited.error().message;
        }
    } else {
        ASSERT_TRUE(limited.ok()) << limited.error().message;
    }
    if (limited.ok()) {
        auto limit = platform::unacknowledged_limit(native);
        ASSERT_TRUE(limit.ok()) << limit.error().message;
        EXPECT_EQ(*limit, 15000ms);
    }
    ::closesocket(s);
    ::closesocket(listener);
    ::WSACleanup();
}

}  // namespace tcp_options_test

#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "veltrani/platform/tcp_options.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace tcp_options_test {

namespace vt = veltrani::testing;
namespace platform = veltrani::platform;
using namespace std::chrono_literals;

constexpr const char* kPeerAddress = "10.81.0.2";
constexpr int kPeerPort = 4100;

// A peer in a namespace of its own: a child of ours that listens on
// kPeerAddress and never reads, reached over the veth pair vtopt0/vtopt0p.
class SilentablePeer {
public:
    SilentablePeer() {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            char ok = ::unshare(CLONE_NEWNET) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            // Listens once the link is in place.
            if (::read(go[0], &ok, 1) != 1) ::_exit(1);
            const int l = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kPeerPort);
            ::inet_pton(AF_INET, kPeerAddress, &a.sin_addr);
            ok = l >= 0 && ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(l, 4) == 0 ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            for (;;) ::pause();
        }
        char ok = '0';
        if (pid_ <= 0 || ::read(ready[0], &ok, 1) != 1 || ok != '1') return;
        const std::string in_peer = "nsenter --net=/proc/" + std::to_string(pid_) + "/ns/net ";
        for (const std::string& cmd : {std::string("ip link add vtopt0 type veth peer name vtopt0p"),
                                       "ip link set vtopt0p netns " + std::to_string(pid_),
                                       std::string("ip addr add 10.81.0.1/24 dev vtopt0"),
                                       std::string("ip link set vtopt0 up"),
                                       in_peer + "ip addr add " + kPeerAddress + "/24 dev vtopt0p",
                                       in_peer + "ip link set vtopt0p up"}) {
            if (vt::run_command(cmd + " >/dev/null 2>&1") != 0) return;
        }
        in_peer_ = in_peer;
        (void)!::write(go[1], "1", 1);
        ok_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(go[0]);
        ::close(go[1]);
    }
    ~SilentablePeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        (void)vt::run_command("ip link del vtopt0 >/dev/null 2>&1");
    }
    SilentablePeer(const SilentablePeer&) = delete;
    SilentablePeer& operator=(const SilentablePeer&) = delete;

    bool ok() const { return ok_; }
    // The peer's side of the link goes down: nothing it is sent arrives.
    bool go_silent() const { return vt::run_command(in_peer_ + "ip link set vtopt0p down") == 0; }

    // A blocking connection to the peer, or -1.
    static int connect_to() {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPeerPort);
        ::inet_pton(AF_INET, kPeerAddress, &a.sin_addr);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (s >= 0) ::close(s);
            return -1;
        }
        return s;
    }

private:
    pid_t pid_ = -1;
    std::string in_peer_;
    bool ok_ = false;
};

// Our connections to the peer as ss lists them (one line each).
std::string sockets_to_peer() {
    return vt::capture_command(std::string("ss -tanH dst ") + kPeerAddress + ":" + std::to_string(kPeerPort));
}

platform::NativeSocket native(int fd) { return static_cast<platform::NativeSocket>(fd); }

TEST(TcpOptions, TheOptionsSetAreTheOnesTheSystemHolds) {
    if (!vt::in_private_network_namespace()) GTEST_SKIP() << "no private network namespace (needs root)";
    SilentablePeer peer;
    ASSERT_TRUE(peer.ok()) << "no veth pair to a second namespace";
    const int s = SilentablePeer::connect_to();
    ASSERT_GE(s, 0);
    EXPECT_EQ(platform::discards_unsent_on_close(native(s)).value(), false);
    EXPECT_EQ(platform::unacknowledged_limit(native(s)).value(), 0ms);
    ASSERT_TRUE(platform::discard_unsent_on_close(native(s)).ok());
    ASSERT_TRUE(platform::give_up_unacknowledged_after(native(s), 15s).ok());
    ASSERT_TRUE(platform::keep_alive(native(s), 15s, 15s).ok());
    EXPECT_EQ(platform::discards_unsent_on_close(native(s)).value(), true);
    EXPECT_EQ(platform::unacknowledged_limit(native(s)).value(), 15000ms);
    ::close(s);
}

// Bytes the peer never acknowledged: with the limit the system gives the
// connection up by itself (the program still holds it), without one it goes
// on retransmitting.
TEST(TcpOptions, TheSystemGivesUpAConnectionThePeerLeftUnacknowledged) {
    if (!vt::in_private_network_namespace()) GTEST_SKIP() << "no private network namespace (needs root)";
    SilentablePeer peer;
    ASSERT_TRUE(peer.ok()) << "no veth pair to a second namespace";
    const int bounded = SilentablePeer::connect_to();
    const int unbounded = SilentablePeer::connect_to();
    ASSERT_GE(bounded, 0);
    ASSERT_GE(unbounded, 0);
    ASSERT_TRUE(platform::give_up_unacknowledged_after(native(bounded), 1s).ok());
    ASSERT_TRUE(peer.go_silent());
    const char bytes[512] = {};
    ASSERT_EQ(::send(bounded, bytes, sizeof bytes, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes));
    ASSERT_EQ(::send(unbounded, bytes, sizeof bytes, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes));

    // The system's own signal: the socket fails, as the program sees it.
    // Without the limit that takes the system's many minutes of
    // retransmissions.
    pollfd p{bounded, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "still not given up:\n" << sockets_to_peer();
    int error = 0;
    socklen_t size = sizeof error;
    ASSERT_EQ(::getsockopt(bounded, SOL_SOCKET, SO_ERROR, &error, &size), 0);
    EXPECT_EQ(error, ETIMEDOUT) << std::strerror(error);
    // The other one still holds its bytes.
    pollfd q{unbounded, POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 0), 0);
    ::close(bounded);
    ::close(unbounded);
}

// What is closed with bytes the peer never took: an ordinary close leaves
// the system sending them (FIN-WAIT-1 with its queue), one that discards
// leaves nothing.
TEST(TcpOptions, AClosedConnectionThatDiscardsLeavesNothingQueued) {
    if (!vt::in_private_network_namespace()) GTEST_SKIP() << "no private network namespace (needs root)";
    SilentablePeer peer;
    ASSERT_TRUE(peer.ok()) << "no veth pair to a second namespace";
    struct Case {
        bool discard;
        bool left;
    };
    int fds[2] = {SilentablePeer::connect_to(), SilentablePeer::connect_to()};
    ASSERT_GE(fds[0], 0);
    ASSERT_GE(fds[1], 0);
    ASSERT_TRUE(peer.go_silent());
    const Case cases[] = {{false, true}, {true, false}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(cases[i].discard ? "discarding" : "ordinary");
        const int s = fds[i];
        sockaddr_in local{};
        socklen_t size = sizeof local;
        ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size), 0);
        const std::string port = ":" + std::to_string(ntohs(local.sin_port)) + " ";
        if (cases[i].discard) {
            ASSERT_TRUE(platform::discard_unsent_on_close(native(s)).ok());
        }
        const char bytes[700] = {};
        ASSERT_EQ(::send(s, bytes, sizeof bytes, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof bytes));
        ::close(s);
        std::string ours;
        const std::string all = sockets_to_peer();
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.find(port) != std::string::npos) ours += line;
            at = end == std::string::npos ? all.size() : end + 1;
        }
        if (cases[i].left) {
            EXPECT_NE(ours.find("FIN-WAIT-1"), std::string::npos) << all;
        } else {
            EXPECT_EQ(ours, "") << all;
        }
    }
}

}  // namespace tcp_options_test

#endif  // _WIN32
