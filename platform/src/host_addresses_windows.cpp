// Windows side of the host addresses: GetAdaptersAddresses for the listing,
// the IP helper's unicast-address notifications for the watch.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <mutex>
#include <system_error>

#include "veltrani/platform/host_addresses.hpp"

namespace veltrani::platform {
namespace {

OsError win_error(unsigned long code) { return OsError::from(std::error_code(static_cast<int>(code), std::system_category())); }

// The caller must have limited the family to AF_INET or AF_INET6, because whatever is not IPv6 is
// read as IPv4. For IPv4 only the first four bytes are written and v6 keeps its default.
void fill_from_sockaddr(HostAddress& a, const SOCKADDR* sa) {
    if (sa->sa_family == AF_INET6) {
        a.v6 = true;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    } else {
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    }
}

// Fills what the notification row lacks from the interface's own record.
void fill_interface(HostAddress& a) {
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = a.interface_index;
    // On failure, for instance when the interface is already gone, the name and flags keep their
    // defaults and the address change is still reported.
    if (::GetIfEntry2(&row) != NO_ERROR) return;
    a.loopback = row.Type == IF_TYPE_SOFTWARE_LOOPBACK;
    // Taken from the interface type alone: whatever is not loopback counts as multicast-capable.
    // The listing reads the adapter's flag instead.
    a.multicast = !a.loopback;
    char name[256] = {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, row.Alias, -1, name, sizeof name, nullptr, nullptr);
    if (n > 0) a.interface_name = name;
}

// Built in two steps: the constructor only stores the callback, and start() registers it and hands
// back the error code. Registration passes `this` as context, so the object must stay at one
// address, which the unique_ptr in watch_host_addresses ensures.
class IpHelperWatch final : public HostAddressWatch {
public:
    explicit IpHelperWatch(std::function<void(const HostAddressChange&)> on_change) : on_change_(std::move(on_change)) {}
    ~IpHelperWatch() override {
        // Waits for a callback under way to return.
        if (handle_) ::CancelMibChangeNotify2(handle_);
    }

    // AF_UNSPEC covers both families; FALSE asks for no initial notification, so only later
    // changes arrive.
    unsigned long start() { return ::NotifyUnicastIpAddressChange(AF_UNSPEC, &callback, this, FALSE, &handle_); }

private:
    // Static because the API takes a plain function pointer; `context` carries the object back.
    // Notifications other than an added or deleted address, such as changed parameters, are
    // dropped.
    static void WINAPI callback(void* context, MIB_UNICASTIPADDRESS_ROW* row, MIB_NOTIFICATION_TYPE type) {
        auto* self = static_cast<IpHelperWatch*>(context);
        if (!row || (type != MibAddInstance && type != MibDeleteInstance)) return;
        const auto family = row->Address.si_family;
        if (family != AF_INET && family != AF_INET6) return;
        HostAddressChange change;
        change.added = type == MibAddInstance;
        fill_from_sockaddr(change.address, reinterpret_cast<const SOCKADDR*>(&row->Address));
        change.address.prefix_length = row->OnLinkPrefixLength;
        change.address.interface_index = row->InterfaceIndex;
        fill_interface(change.address);
        // Notifications come on system threads and may overlap. The lock lets on_change_ run one
        // call at a time, while the interface lookup above stays outside it.
        std::lock_guard lock(self->mutex_);
        self->on_change_(change);
    }

    std::function<void(const HostAddressChange&)> on_change_;
    std::mutex mutex_;
    HANDLE handle_ = nullptr;
};

}  // namespace

std::string HostAddress::address_text() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text)) return {};
    return text;
}

Result<std::vector<HostAddress>, OsError> list_host_addresses() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    // Starts as overflow so that the loop is entered. Each overflow stores the needed size in
    // `size`, and the next pass grows the buffer to it; the set of adapters can grow in between,
    // hence up to four tries before the overflow is returned as an error.
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                    nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return err(win_error(rc));
    std::vector<HostAddress> out;
    // The records and the names and addresses they point to all lie in `buffer`, so it must stay
    // unchanged during the walk.
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        if (adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) {
            const SOCKADDR* sa = u->Address.lpSockaddr;
            if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
            HostAddress a;
            fill_from_sockaddr(a, sa);
            a.prefix_length = u->OnLinkPrefixLength;
            // Windows keeps separate indexes for the two protocols, and either is 0 when the
            // adapter does not have that protocol.
            a.interface_index = a.v6 ? adapter->Ipv6IfIndex : adapter->IfIndex;
            a.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            a.multicast = (adapter->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
            char name[256] = {};
            // Length -1 converts up to and including the terminator. A name that does not fit
            // gives 0 and is left unset.
            if (::WideCharToMultiByte(CP_UTF8, 0, adapter->FriendlyName, -1, name, sizeof name, nullptr, nullptr) > 0)
                a.interface_name = name;
            out.push_back(std::move(a));
        }
    }
    return out;
}

Result<std::unique_ptr<HostAddressWatch>, OsError> watch_host_addresses(
    std::function<void(const HostAddressChange&)> on_change) {
    auto watch = std::make_unique<IpHelperWatch>(std::move(on_change));
    // On failure the watch is destroyed on the way out, and nothing stays registered.
    if (const unsigned long rc = watch->start(); rc != NO_ERROR) return err(win_error(rc));
    std::unique_ptr<HostAddressWatch> out = std::move(watch);
    return out;
}

}  // namespace veltrani::platform
#endif  // _WIN32
