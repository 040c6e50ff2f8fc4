/*
 * Builds a TCP stack over an already negotiated tunnel stream and opens TCP connections through
 * it. The addresses and MTU in the tunnel info become stack options first, and the stack then
 * takes ownership of the stream. Connections can be made only once that adapter exists.
 */
#include "handlet/tcpip/tunnel_adapter.hpp"

#include "veltrani/log.hpp"

namespace handlet {

// An MTU below 1280 is replaced by 1500, so the subtraction cannot wrap: 0 gives 1440, 1280 gives
// 1220 and 16000 gives 15940.
std::uint16_t tunnel_segment_size(std::uint16_t mtu) {
    if (mtu < 1280) mtu = 1500;
    return static_cast<std::uint16_t>(mtu - 60);
}

DeviceResult<TunnelAdapter> start_tunnel_adapter(const TunnelInfo& info, DeviceStreamPtr tunnel,
                                                 asio::any_io_executor executor, tcpip::TcpSettings base) {
    auto local = tcpip::parse_ip_address(info.client_address);
    if (!local) {
        // The stream is released before the error is returned, so a failed start does not hand it
        // back.
        tunnel.reset();
        return veltrani::err(DeviceError::addr_parse_error("invalid IP address syntax"));
    }
    auto peer = tcpip::parse_ip_address(info.server_address);
    if (!peer) {
        tunnel.reset();
        return veltrani::err(DeviceError::addr_parse_error("invalid IP address syntax"));
    }
    if (local->v6 != peer->v6) {
        tunnel.reset();
        return veltrani::err(DeviceError::addr_parse_error("tunnel addresses differ in IP version"));
    }
    tcpip::StackOptions options;
    options.local = *local;
    options.peer = *peer;
    options.tcp = base;
    options.tcp.mss = tunnel_segment_size(info.mtu);
    veltrani::log::debug("handlet::tcp", "starting tunnel stack",
                         {{"local", tcpip::to_string(*local)},
                          {"peer", tcpip::to_string(*peer)},
                          {"mss", std::to_string(options.tcp.mss)}});
    return TunnelAdapter(tcpip::TcpStack::start(std::move(executor), std::move(tunnel), std::move(options)));
}

asio::awaitable<DeviceResult<DeviceStreamPtr>> connect_tunnel_tcp(TunnelAdapter& adapter, std::uint16_t port) {
    auto r = co_await adapter.stack().connect(port);
    if (!r) co_return veltrani::err(DeviceError::socket(std::move(r).error()));
    co_return DeviceStreamPtr(std::move(r).value());
}

}  // namespace handlet
