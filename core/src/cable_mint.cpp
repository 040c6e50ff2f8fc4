// Minting the Wi-Fi credential over the cable. The phone's remote-pairing
// service is reached through usbmux and lockdown; what the phone accepts is
// written as the device's rp-pairing.plist, and nothing else touches that
// file on the way.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "handlet/lockdown/lockdown.hpp"
#include "handlet/rpairing/client.hpp"
#include "handlet/rpairing/rp_pairing_file.hpp"
#include "handlet/rpairing/socket.hpp"
#include "handlet/usbmuxd/client.hpp"
#include "veltrani/core/usb_steps.hpp"

namespace veltrani::core {

namespace {

using handlet::format_device_error;

constexpr std::string_view kRemotePairingService = "com.apple.dt.remotepairingdeviced.lockdown";
// A stored identity is a few hundred bytes; anything far larger is not one.
constexpr std::uintmax_t kMaxRecordBytes = 64 * 1024;

ControllerError io_of(const handlet::DeviceError& e) { return ControllerError::io(format_device_error(e)); }

std::mutex notice_mutex;
MintNoticeSink notice_sink;

void tell(std::string text) {
    const std::lock_guard lock(notice_mutex);
    if (notice_sink) notice_sink(std::move(text));
}

// What the user reads while the phone may ask for consent, and why.
std::string notice_text(handlet::RemotePairingClient::PairingNotice notice, bool new_identity) {
    using Notice = handlet::RemotePairingClient::PairingNotice;
    if (new_identity && notice != Notice::PhoneIdentityWithheld) {
        return "Pairing this computer with the phone for Wi-Fi — allow it on your iPhone when it asks.";
    }
    switch (notice) {
        case Notice::LearningPhoneIdentity:
            return "This computer’s Wi-Fi pairing doesn’t hold the phone’s identity yet, so the phone is paired again "
                   "to learn it (needed once) — allow it on your iPhone when it asks.";
        case Notice::PhoneIdentityChanged:
            return "The phone no longer proves the identity it was paired with (it was erased or restored), so it is "
                   "paired again — allow it on your iPhone when it asks.";
        case Notice::PhoneRefusedRecord:
            return "The phone no longer accepts this computer’s Wi-Fi pairing, so it is paired again — allow it on "
                   "your iPhone when it asks.";
        case Notice::PhoneIdentityWithheld:
            return "The phone didn’t tell its identity while pairing, so Wi-Fi can’t check that it is this phone; the "
                   "pairing is kept and won’t be asked for again.";
    }
    return {};
}

// The stored identity, or none when the file is missing, too large,
// unreadable or does not parse: the minting then starts from a fresh one.
std::optional<handlet::RpPairingFile> read_stored_identity(const std::filesystem::path& record) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(record, ec);
    if (ec || size > kMaxRecordBytes) return std::nullopt;
    std::ifstream in(record, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto parsed = handlet::RpPairingFile::from_plist_bytes(bytes);
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace

void set_mint_notice_sink(MintNoticeSink sink) {
    const std::lock_guard lock(notice_mutex);
    notice_sink = std::move(sink);
}

asio::awaitable<CtlResult<void>> mint_wifi_credential_over_cable(std::string udid, std::filesystem::path record,
                                                                 MintFrom from) {
    // One address for the listing and for the device connections, so that
    // the device found is the one connected to.
    auto address = handlet::resolve_usbmuxd_address();
    if (!address) co_return err(io_of(address.error()));

    // The device record, by exact udid, whatever its connection kind.
    std::optional<handlet::UsbmuxDevice> device;
    {
        auto listing = co_await handlet::open_usbmux_connection(*address, 0);
        if (!listing) co_return err(io_of(listing.error()));
        auto devices = co_await handlet::usbmux_list_devices(*listing);
        if (!devices) co_return err(ControllerError::no_device());
        auto match = std::find_if(devices->begin(), devices->end(), [&](const auto& d) { return d.udid == udid; });
        if (match == devices->end()) co_return err(ControllerError::no_device());
        device = *match;
    }
    const handlet::UsbmuxdProvider provider(*address, device->device_id, device->udid, device->device_id,
                                            std::string(handlet::kDeviceLabel));

    auto lockdown = co_await handlet::connect_lockdown(provider);
    if (!lockdown) co_return err(io_of(lockdown.error()));
    auto pairing = co_await provider.pairing_file();
    if (!pairing) co_return err(ControllerError::not_trusted());
    if (auto session = co_await handlet::lockdown_start_session(*lockdown, *pairing); !session) {
        co_return err(io_of(session.error()));
    }
    std::string service_name(kRemotePairingService);
    auto started = co_await handlet::lockdown_start_service(*lockdown, std::move(service_name));
    if (!started) co_return err(ControllerError::location_service_unavailable(format_device_error(started.error())));
    auto service = co_await provider.connect(started->port);
    if (!service) co_return err(io_of(service.error()));
    if (started->ssl) {
        if (auto tls = co_await handlet::start_device_tls(*service, *pairing, false); !tls) {
            co_return err(io_of(tls.error()));
        }
    }
    handlet::DeviceStreamPtr stream = handlet::take_device_socket(std::move(*service));
    if (!stream) co_return err(ControllerError::io("remotepairing service had no socket"));

    // The identity lives only in memory until the phone accepted it.
    std::optional<handlet::RpPairingFile> identity;
    if (from == MintFrom::StoredRecord) identity = read_stored_identity(record);
    const bool new_identity = !identity;
    if (!identity) identity = handlet::RpPairingFile::generate();

    handlet::RemotePairingClient client(std::make_unique<handlet::JsonPairingSocket>(std::move(stream), "host"),
                                        std::string(handlet::kDeviceLabel));
    // One word on why the phone is about to ask, however many causes meet.
    bool consent_told = false;
    client.set_notice_sink([new_identity, &consent_told](handlet::RemotePairingClient::PairingNotice n) {
        const bool consent = n != handlet::RemotePairingClient::PairingNotice::PhoneIdentityWithheld;
        if (consent && std::exchange(consent_told, true)) return;
        tell(notice_text(n, new_identity));
    });
    if (auto paired = co_await client.connect_with_pair_setup(&*identity); !paired) {
        co_return err(
            ControllerError::location_service_unavailable("remote pairing setup: " + format_device_error(paired.error())));
    }

    if (auto saved = handlet::save_rp_pairing_file(record, *identity); !saved) {
        co_return err(ControllerError::io("device socket io failed"));
    }
    co_return CtlResult<void>{};
}

}  // namespace veltrani::core
