// UTF-8 checks and repairs shared by every reader of outside text: property
// lists, JSON files, device replies and the logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrani::utf8 {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The length of the well-formed sequence starting at `i` (1 to 4), or 0 when
// the bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF are refused); `bad` receives the length of the maximal invalid
// subpart, which a repair replaces by one U+FFFD.
std::size_t sequence_length(std::span<const std::uint8_t> bytes, std::size_t i, std::size_t& bad);

// Length of the longest valid prefix; equal to the size when all is valid.
std::size_t valid_prefix(std::span<const std::uint8_t> bytes);
inline bool is_valid(std::span<const std::uint8_t> bytes) { return valid_prefix(bytes) == bytes.size(); }
inline bool is_valid(std::string_view s) { return is_valid(bytes_of(s)); }

// Each maximal invalid subpart replaced by U+FFFD.
std::string lossy(std::span<const std::uint8_t> bytes);
inline std::string lossy(std::string_view s) { return lossy(bytes_of(s)); }

// Appends a code point; surrogates and values above U+10FFFF become U+FFFD.
void append(std::string& out, char32_t cp);

// The code point at `i`, advancing `i` past it; invalid input yields U+FFFD
// and advances by the length of the bad sequence.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace veltrani::utf8
