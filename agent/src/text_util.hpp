// Small text helpers shared by the agent's sources.
#pragma once

#include <string>
#include <string_view>

namespace veltrani::agent {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strips Unicode-agnostic ASCII white space from both ends.
std::string_view trim_ascii(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace veltrani::agent
