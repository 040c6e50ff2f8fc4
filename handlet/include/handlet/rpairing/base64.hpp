// Standard base64 (RFC 4648 alphabet, "=" padding) for the bytes that the
// JSON pairing channel carries as text. The decoder accepts only the
// canonical form, so one byte string has exactly one accepted text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace handlet {

std::string base64_encode_standard(std::span<const std::uint8_t> bytes);

// None unless the text is a whole number of four-character groups over the
// standard alphabet, "=" appears only as the padding of the last group, and
// the bits that padding leaves over are zero. No white space is skipped.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace handlet
