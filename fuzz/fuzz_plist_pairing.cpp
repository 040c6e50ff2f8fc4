// The pairing record: a stored or usbmux-supplied property list whose
// certificates may be PEM text or raw DER.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "handlet/plist/pairing_file.hpp"
#include "handlet/stream/pairing_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const handlet::ByteSpan bytes(data, size);
    if (auto file = handlet::parse_pairing_file(bytes)) (void)handlet::debug_pairing_file(*file);
    // The PEM helpers on their own, over the raw bytes.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)handlet::read_pem_item(text, "CERTIFICATE");
    (void)handlet::read_pem_item(handlet::ensure_pem(bytes, "CERTIFICATE"), "CERTIFICATE");
    return 0;
}
