// Small text helpers shared by the readers and writers of this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/utf8.hpp"

namespace handlet::detail {

// The UTF-8 helpers of the platform layer, under the names this module uses.
inline std::size_t utf8_valid_prefix(std::span<const std::uint8_t> bytes) { return veltrani::utf8::valid_prefix(bytes); }
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) { return veltrani::utf8::is_valid(bytes); }
inline bool is_valid_utf8(std::string_view s) { return veltrani::utf8::is_valid(s); }
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) { return veltrani::utf8::lossy(bytes); }
inline std::string utf8_lossy(std::string_view s) { return veltrani::utf8::lossy(s); }
inline void append_utf8(std::string& out, char32_t cp) { veltrani::utf8::append(out, cp); }
inline char32_t next_code_point(std::string_view s, std::size_t& i) { return veltrani::utf8::next_code_point(s, i); }

std::string base64_encode(std::span<const std::uint8_t> bytes);
// Standard alphabet; white space anywhere is skipped; "=" padding optional at
// the end. None on any other character or a malformed tail.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace handlet::detail
