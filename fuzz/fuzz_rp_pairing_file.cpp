// rp-pairing.plist as read from disk: never crash; an accepted record writes
// and reads back with the same keys. (The identifier may differ: XML cannot
// carry control characters, which the writer replaces.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "handlet/rpairing/rp_pairing_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = handlet::RpPairingFile::from_plist_bytes(std::span<const std::uint8_t>(data, size));
    if (!file) return 0;
    auto again = handlet::RpPairingFile::from_plist_bytes(file->to_plist_bytes());
    if (!again || again->public_key != file->public_key ||
        again->private_key != file->private_key || again->alt_irk != file->alt_irk ||
        again->host_alt_irk != file->host_alt_irk || again->device_public_key != file->device_public_key) {
        std::abort();
    }
    return 0;
}
