// The TCP side of a CoreDevice tunnel: the stack started over the tunnel's
// packet stream, and TCP connections to the phone's ports through it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>

#include "handlet/error.hpp"
#include "handlet/stream/device_stream.hpp"
#include "handlet/tcpip/stack.hpp"
#include "handlet/tcpip/tunnel_info.hpp"

namespace handlet {

// The handle of the stack over one tunnel. Dropping it ends the stack, fails
// its connections and releases the tunnel stream.
class TunnelAdapter {
public:
    explicit TunnelAdapter(tcpip::TcpStack stack) : stack_(std::move(stack)) {}

    const tcpip::IpAddress& peer_address() const { return stack_.peer_address(); }
    const tcpip::IpAddress& local_address() const { return stack_.local_address(); }
    std::uint16_t mss() const { return stack_.mss(); }
    tcpip::TcpStack& stack() { return stack_; }

private:
    tcpip::TcpStack stack_;
};

// The segment size for a tunnel MTU: mtu - 60 (IPv6 and TCP headers). An MTU
// under IPv6's minimum of 1280 is not a usable grant and counts as absent (1500).
std::uint16_t tunnel_segment_size(std::uint16_t mtu);

// Parses the two addresses (the host's first) and starts the stack over
// `tunnel` on `executor`. A text that is no IP address, or two addresses of
// different IP versions, fail with AddrParseError; the stream is released.
// `base` carries the stack's buffers and time limits; its segment size is
// replaced by the tunnel's.
DeviceResult<TunnelAdapter> start_tunnel_adapter(const TunnelInfo& info, DeviceStreamPtr tunnel,
                                                 asio::any_io_executor executor,
                                                 tcpip::TcpSettings base = {});

// A TCP connection to `port` of the phone, as a DeviceStream. Failures of the
// stack (tunnel gone, refused, no answer within the connect limit) are Socket
// errors carrying the stack's IoError.
asio::awaitable<DeviceResult<DeviceStreamPtr>> connect_tunnel_tcp(TunnelAdapter& adapter, std::uint16_t port);

}  // namespace handlet
