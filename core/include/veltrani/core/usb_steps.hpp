// Free-standing steps through the PC's usbmux service, outside any device
// session: device listings, finding one device, proving who answers at a
// network address, and the cable minting of a Wi-Fi credential. Each step
// opens its own connections and closes them before it returns.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "handlet/usbmuxd/provider.hpp"
#include "veltrani/core/device_ops.hpp"

namespace veltrani::core {

class DeviceController;

inline constexpr std::chrono::seconds kListingLimit{5};
inline constexpr std::chrono::seconds kVerifyAddressLimit{6};
inline constexpr std::chrono::seconds kMintJobLimit{30};
inline constexpr std::chrono::seconds kMintStepLimit{45};

// Every device usbmux knows over USB or the network, each udid once, in the
// daemon's order.
asio::awaitable<CtlResult<std::vector<std::string>>> list_usb_devices();
// Only the devices attached by cable.
asio::awaitable<CtlResult<std::vector<std::string>>> list_usb_devices_b();
asio::awaitable<CtlResult<std::vector<std::string>>> timed_list_usb_devices();
asio::awaitable<CtlResult<std::vector<std::string>>> timed_list_usb_devices_b();

// The provider of the listed device with this exact udid. Io when usbmux
// cannot be reached or USBMUXD_SOCKET_ADDRESS does not parse; NoDevice when
// the list cannot be read or does not hold the udid.
asio::awaitable<CtlResult<handlet::DeviceProviderPtr>> usbmux_provider_for_udid(std::string udid);
asio::awaitable<CtlResult<handlet::DeviceProviderPtr>> connect_usbmux_device(const DeviceController& controller);

// Whether the device answering lockdown at `address` opens a session with the
// record usbmux stores for `udid` and reports that udid (ASCII case ignored).
asio::awaitable<CtlResult<bool>> verify_device_at_address(std::string udid, asio::ip::address address);

// Where a minting takes its host identity from: the device's stored record
// (verified, and renewed with the user's consent only when the phone refuses
// it), or a fresh identity made in memory (the phone always asks).
enum class MintFrom { StoredRecord, FreshIdentity };

// The cable minting job itself, run on a private io_context. Its arguments
// are its own copies (a job is a coroutine that runs after the call).
using MintJob =
    std::function<asio::awaitable<CtlResult<void>>(std::string udid, std::filesystem::path record, MintFrom from)>;

// Where a cable minting tells its user, while it runs, why the phone is about
// to ask for consent (or that it told no identity): one sentence a call,
// from the minting's own thread. None by default.
using MintNoticeSink = std::function<void(std::string)>;
void set_mint_notice_sink(MintNoticeSink sink);

// Mints the Wi-Fi credential of the cabled device `udid`: usbmux (one
// address, USBMUXD_SOCKET_ADDRESS honoured, for the listing and the device
// connections), lockdown, the remote-pairing service, then pair-verify with
// the identity and, only when the phone refuses it, pair-setup with the
// user's consent. The record at `record` is replaced in one atomic step and
// only after the phone accepted the identity; on any failure it is left as
// it was. A MintJob.
asio::awaitable<CtlResult<void>> mint_wifi_credential_over_cable(std::string udid, std::filesystem::path record,
                                                                 MintFrom from);

// Runs `job` on a fresh single-threaded io_context (blocking) until it ends
// or `limit` elapses (Timeout), so that a hung minting cannot keep the
// device's turn.
CtlResult<void> run_on_own_runtime(const MintJob& job, std::string udid, std::filesystem::path record,
                                   std::chrono::milliseconds limit = kMintJobLimit,
                                   MintFrom from = MintFrom::StoredRecord);

// The minting job on the blocking pool under its limit (30 s by default),
// which bounds the job itself too. A second minting for the same udid waits
// for the one still running.
asio::awaitable<CtlResult<void>> mint_credential_blocking_step(MintJob job, std::string udid,
                                                               std::filesystem::path record,
                                                               std::chrono::milliseconds limit = kMintJobLimit,
                                                               MintFrom from = MintFrom::StoredRecord);

// A re-mint from a fresh identity under 45 s. The stored record is not
// removed first: it keeps working until the phone accepted its successor.
asio::awaitable<CtlResult<void>> timed_mint_credential_step(MintJob job, const DeviceController& controller,
                                                            const std::filesystem::path& record);

}  // namespace veltrani::core
