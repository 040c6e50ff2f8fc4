// Small text helpers shared by the readers and writers of this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace handlet::detail {

// Length of the longest valid UTF-8 prefix; equal to bytes.size() when valid.
std::size_t utf8_valid_prefix(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) { return utf8_valid_prefix(bytes) == bytes.size(); }
inline bool is_valid_utf8(std::string_view s) {
    return is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// Every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
inline std::string utf8_lossy(std::string_view s) {
    return utf8_lossy(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at `i` of valid-or-not UTF-8; invalid input yields
// U+FFFD and advances by the length of the bad sequence.
char32_t next_code_point(std::string_view s, std::size_t& i);

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet; white space anywhere is skipped; "=" padding optional at
// the end. None on any other character or a malformed tail.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace handlet::detail
