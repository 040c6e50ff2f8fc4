// The tunnel to a phone over Wi-Fi: read the device's pairing record, ask
// the phone's remote-pairing service for a tunnel listener (over RemoteXPC
// first, then over the raw RPPairing framing on a fresh connection), each
// time after pair-verify, then open the pre-shared-key TLS session to the
// listener with the pairing's session key, the CDTunnel exchange inside it,
// and the tunnel's TCP stack over it. The session task bounds the whole
// opening; the RemoteXPC opening has a short limit of its own so that the
// raw framing is still tried in time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "handlet/plist/pairing_file.hpp"
#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/rp_pairing_file.hpp"
#include "veltrani/core/device_ops.hpp"
#include "veltrani/core/device_session.hpp"

namespace veltrani::core {

// Where the phone listens for the tunnel, and the pre-shared key of its TLS
// session: the pairing's session key, as it was sent in the request.
struct TunnelListener {
    std::uint16_t port = 0;
    handlet::SecretBytes key;
};

// The encrypted "createListener" request on a client whose pair-verify has
// succeeded; gives the listener's port. A port that is absent, not a whole
// number or outside 1..65535 is UnexpectedResponse "missing port in
// createListener response".
asio::awaitable<handlet::DeviceResult<std::uint16_t>> create_tcp_listener(handlet::RemotePairingClient& client);

// The RemoteXPC framing: connect, HTTP/2 and RemoteXPC set-up, the
// "Handshake" message, pair-verify, the listener request. The connection is
// closed before this returns. Up to the channel's first answer the work runs
// under kRemoteXpcOpeningLimit.
inline constexpr std::chrono::milliseconds kRemoteXpcOpeningLimit{4000};
asio::awaitable<CtlResult<TunnelListener>> request_tunnel_listener(handlet::RpPairingFile record,
                                                                  asio::ip::address address, std::uint16_t port);

// Fails with TunnelFailed; when the device refused the record (on either
// framing) the text starts with kPairingRefusedPrefix, and a refused TLS-PSK
// key carries ErrorCause::WifiKeyRefused.
asio::awaitable<CtlResult<DeviceTunnel>> open_wifi_tunnel(WifiEndpoint endpoint);

inline constexpr std::string_view kPairingRefusedPrefix = "pairing refused by the device: ";

// The device itself refused the pairing record in pair-verify; connection
// failures, resets and time-outs are not refusals.
bool is_pairing_refusal(const ControllerError& error);

// The device took pair-verify but refused the TLS-PSK session keyed by it
// (its alert to our Finished, or a record MAC that does not verify): the
// phone no longer takes this computer's Wi-Fi key.
bool is_wifi_key_refusal(const ControllerError& error);

// Our verdict, not the device's: the peer answered for the record's device
// but could not prove it (a bad signature, a message 2 we could not read), or
// the record's identity of the device is damaged so no peer could. Nothing
// keyed went out. A peer that named another device is neither.
inline constexpr std::string_view kNotAuthenticatedPrefix = "the phone could not be authenticated: ";
bool is_trust_failure(const ControllerError& error);

// Why the record at `path` cannot be used over Wi-Fi, or nothing when it can:
// it is missing, unreadable, or holds a damaged identity of the device (the
// text then says to pair again over USB). A record written before the
// device's identity was kept is usable; `*legacy` is set for it.
std::optional<ControllerError> wifi_record_problem(const std::filesystem::path& path, bool* legacy = nullptr);

}  // namespace veltrani::core
