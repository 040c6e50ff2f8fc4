// The CoreDevice tunnel: lockdown starts the phone's CoreDeviceProxy service,
// and a short handshake on its stream turns it into a packet tunnel with the
// addresses and MTU the phone assigns.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "handlet/error.hpp"
#include "handlet/stream/device_stream.hpp"
#include "handlet/tcpip/tunnel_info.hpp"
#include "handlet/usbmuxd/provider.hpp"

namespace handlet {

inline constexpr std::string_view kCoreDeviceProxyService = "com.apple.internal.devicecompute.CoreDeviceProxy";
inline constexpr std::string_view kCdTunnelMagic = "CDTunnel";
// Bodies are announced in 16 bits; nothing bigger can arrive.
inline constexpr std::size_t kCdTunnelMaxBody = 0xFFFF;

struct CdTunnel {
    TunnelInfo info;
    DeviceStreamPtr stream;
};

// The 55 request bytes: magic, 00 2D, {"mtu":16000,"type":"clientHandshakeRequest"}.
std::vector<std::uint8_t> cdtunnel_request_bytes();

// The tunnel record from a reply body.
DeviceResult<TunnelInfo> decode_cdtunnel_reply(std::span<const std::uint8_t> body);

// The handshake on an already-open service stream.
asio::awaitable<DeviceResult<TunnelInfo>> cdtunnel_handshake(DeviceStream& stream);

// Lockdown session, StartService, TLS when asked, then the handshake.
asio::awaitable<DeviceResult<CdTunnel>> start_cdtunnel(const DeviceProvider& provider);

}  // namespace handlet
