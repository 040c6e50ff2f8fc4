// Text from device bytes that should be UTF-8 but need not be.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "veltrani/utf8.hpp"

namespace handlet::afc_detail {

// Each maximal invalid subsequence becomes one U+FFFD.
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) { return veltrani::utf8::lossy(bytes); }

}  // namespace handlet::afc_detail
