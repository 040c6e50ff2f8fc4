// Keyed archives (the instruments messages' data parts). A decoded value
// that archives again must unarchive to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "handlet/plist/codec.hpp"
#include "keyed_archive/keyed_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = keyed_archive::decode_keyed_archive(std::span<const std::uint8_t>(data, size));
    if (!value) return 0;
    (void)keyed_archive::debug_plist_value(*value);
    auto archived = keyed_archive::encode_keyed_archive(keyed_archive::copy_plist_value(*value));
    if (!archived) return 0;
    auto back = keyed_archive::decode_keyed_archive(*archived);
    if (!back || handlet::encode_plist_binary(*back) != handlet::encode_plist_binary(*value)) std::abort();
    return 0;
}
