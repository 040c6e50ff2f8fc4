// The short udid shown in messages and log fields.
#pragma once

#include <string_view>

namespace veltrani::state {

// The first 8 bytes when the udid is longer and byte 9 starts a character;
// otherwise the whole udid.
std::string_view udid8(std::string_view udid);

}  // namespace veltrani::state
