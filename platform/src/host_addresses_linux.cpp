// Linux side of the host addresses: getifaddrs for the listing, a netlink
// route socket subscribed to the address groups for the watch.
#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include "veltrani/platform/host_addresses.hpp"

namespace veltrani::platform {
namespace {

// Reads errno when called, so nothing that can overwrite errno may run between the failed call and
// this one.
OsError last_os_error() { return OsError::from(std::error_code(errno, std::generic_category())); }

// What the kernel's index-based lookups can tell about an interface. The defaults double as the
// answer when a lookup fails.
struct InterfaceFlags {
    std::string name;
    bool loopback = false;
    bool multicast = false;
    bool up = false;
};

// A netlink address message names its interface only by index, so name and flags are looked up
// separately. Failure is not reported: if the interface is already gone the result has an empty
// name and all flags false, and if only the socket or ioctl step fails the name is still filled.
InterfaceFlags interface_flags(std::uint32_t index) {
    InterfaceFlags f;
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name)) return f;
    f.name = name;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return f;
    ifreq ifr{};
    // Copying at most IFNAMSIZ - 1 bytes into the zeroed request keeps its name terminated.
    std::memcpy(ifr.ifr_name, name, std::min<std::size_t>(std::strlen(name), IFNAMSIZ - 1));
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
        f.loopback = (ifr.ifr_flags & IFF_LOOPBACK) != 0;
        f.multicast = (ifr.ifr_flags & IFF_MULTICAST) != 0;
        f.up = (ifr.ifr_flags & IFF_UP) != 0;
    }
    ::close(fd);
    return f;
}

std::uint8_t prefix_of(const sockaddr* mask, bool v6) {
    if (!mask) return v6 ? 128 : 32;
    const auto* p = v6 ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr)
                       : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    const int n = v6 ? 16 : 4;
    std::uint8_t bits = 0;
    for (int i = 0; i < n; ++i) bits = static_cast<std::uint8_t>(bits + __builtin_popcount(p[i]));
    return bits;
}

// Owns the netlink socket, both ends of the stop pipe and one thread that reads the socket.
// on_change_ runs on that thread, so it holds up further reading while it works and must not
// destroy the watch, whose destructor joins the thread.
class NetlinkWatch final : public HostAddressWatch {
public:
    NetlinkWatch(int sock, int stop_read, int stop_write, std::function<void(const HostAddressChange&)> on_change)
        : sock_(sock), stop_read_(stop_read), stop_write_(stop_write), on_change_(std::move(on_change)) {
        // Started in the body, once the descriptors and the callback that run() uses are in place.
        // If the thread cannot start, the destructor does not run and the descriptors still belong
        // to the caller.
        thread_ = std::thread([this] { run(); });
    }
    ~NetlinkWatch() override {
        // One byte makes the stop pipe readable and wakes poll, which has no timeout. The join
        // comes before the closes so that the thread cannot poll or read a descriptor number that
        // has been closed and perhaps reused.
        const char byte = 1;
        (void)!::write(stop_write_, &byte, 1);
        thread_.join();
        ::close(sock_);
        ::close(stop_read_);
        ::close(stop_write_);
    }

private:
    void run() {
        std::vector<std::uint8_t> buffer(16384);
        for (;;) {
            pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The stop pipe is looked at first, so a steady flow of address messages cannot delay
            // shutdown.
            if (fds[1].revents) return;
            if (!fds[0].revents) continue;
            const ssize_t n = ::recv(sock_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                // None of these ends the watch: EAGAIN means there was nothing to read after all,
                // and ENOBUFS that the kernel dropped messages because the receive buffer was
                // full, after which the socket still works.
                if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
                return;
            }
            handle(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        }
    }

    // One datagram can carry several messages back to back. Headers are copied out with memcpy
    // because the byte buffer promises no alignment for the struct.
    void handle(std::span<const std::uint8_t> bytes) {
        std::size_t at = 0;
        while (bytes.size() - at >= sizeof(nlmsghdr)) {
            nlmsghdr h;
            std::memcpy(&h, bytes.data() + at, sizeof h);
            // A length of 0 would leave `at` where it is and repeat the same header forever; one
            // larger than the rest would hand handle_address bytes that were not received.
            if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size() - at) return;
            if ((h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) &&
                h.nlmsg_len >= NLMSG_LENGTH(sizeof(ifaddrmsg)))
                handle_address(h.nlmsg_type == RTM_NEWADDR, bytes.subspan(at, h.nlmsg_len));
            at += NLMSG_ALIGN(h.nlmsg_len);
        }
    }

    // Expects a message long enough for its ifaddrmsg, which handle() has checked. Collects the
    // address attributes, adds the interface's name and flags, and calls on_change_ once at most.
    void handle_address(bool added, std::span<const std::uint8_t> msg) {
        ifaddrmsg ifa;
        std::memcpy(&ifa, msg.data() + NLMSG_HDRLEN, sizeof ifa);
        if (ifa.ifa_family != AF_INET && ifa.ifa_family != AF_INET6) return;
        const bool v6 = ifa.ifa_family == AF_INET6;
        const std::size_t want = v6 ? 16 : 4;
        std::optional<std::array<std::uint8_t, 16>> local, address;
        std::size_t at = NLMSG_LENGTH(sizeof(ifaddrmsg));
        at = NLMSG_ALIGN(at);
        // The first test keeps the unsigned subtraction from wrapping, since rounding up the last
        // attribute's length can move `at` past the end.
        while (msg.size() > at && msg.size() - at >= sizeof(rtattr)) {
            rtattr a;
            std::memcpy(&a, msg.data() + at, sizeof a);
            if (a.rta_len < sizeof(rtattr) || a.rta_len > msg.size() - at) return;
            const std::size_t payload = a.rta_len - RTA_LENGTH(0);
            // The payload must have exactly the family's size, 4 or 16 bytes, as `want` bytes are
            // copied from it.
            if ((a.rta_type == IFA_LOCAL || a.rta_type == IFA_ADDRESS) && payload == want) {
                std::array<std::uint8_t, 16> b{};
                std::memcpy(b.data(), msg.data() + at + RTA_LENGTH(0), want);
                (a.rta_type == IFA_LOCAL ? local : address) = b;
            }
            // Attributes start on 4-byte boundaries, so a length of 13 moves `at` by 16.
            at += RTA_ALIGN(a.rta_len);
        }
        // IFA_LOCAL is this end of a point-to-point link; IFA_ADDRESS the peer's there.
        const auto& chosen = local ? local : address;
        if (!chosen) return;
        HostAddressChange change;
        change.added = added;
        change.address.v6 = v6;
        change.address.bytes = *chosen;
        change.address.prefix_length = ifa.ifa_prefixlen;
        change.address.interface_index = ifa.ifa_index;
        const auto flags = interface_flags(ifa.ifa_index);
        change.address.interface_name = flags.name;
        change.address.loopback = flags.loopback;
        change.address.multicast = flags.multicast;
        on_change_(change);
    }

    int sock_;
    int stop_read_;
    int stop_write_;
    std::function<void(const HostAddressChange&)> on_change_;
    std::thread thread_;
};

}  // namespace

std::string HostAddress::address_text() const {
    char text[INET6_ADDRSTRLEN] = {};
    // An IPv4 address sits in the first four bytes, which is all inet_ntop reads for AF_INET.
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text)) return {};
    return text;
}

// Gives one entry per address, so an interface with three addresses appears three times.
Result<std::vector<HostAddress>, OsError> list_host_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return err(last_os_error());
    std::vector<HostAddress> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs can list an interface with a null address, so that is tested before the
        // family is read. Interfaces that are down are left out.
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        HostAddress a;
        a.v6 = family == AF_INET6;
        if (a.v6) std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        else std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        a.prefix_length = prefix_of(i->ifa_netmask, a.v6);
        // The ifaddrs record carries no index. The lookup gives 0 if the interface has vanished
        // since the listing.
        a.interface_index = ::if_nametoindex(i->ifa_name);
        a.interface_name = i->ifa_name;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

// Reports only changes from the bind onwards; addresses already present come from
// list_host_addresses. The callback is called on the watch's own thread.
Result<std::unique_ptr<HostAddressWatch>, OsError> watch_host_addresses(
    std::function<void(const HostAddressChange&)> on_change) {
    const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0) return err(last_os_error());
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Subscribes to IPv4 and IPv6 address changes at bind time.
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Saved before close, which may change errno.
        auto e = last_os_error();
        ::close(sock);
        return err(std::move(e));
    }
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        auto e = last_os_error();
        ::close(sock);
        return err(std::move(e));
    }
    // std::thread throws system_error when no thread can be started. The watch was then never
    // fully built, so its destructor will not close the three descriptors and the handler does.
    try {
        std::unique_ptr<HostAddressWatch> watch =
            std::make_unique<NetlinkWatch>(sock, stop[0], stop[1], std::move(on_change));
        return watch;
    } catch (const std::system_error& e) {
        ::close(sock);
        ::close(stop[0]);
        ::close(stop[1]);
        return err(OsError::from(e.code()));
    }
}

}  // namespace veltrani::platform
#endif  // !_WIN32
