#include "veltrani/state/udid.hpp"

namespace veltrani::state {

std::string_view udid8(std::string_view udid) {
    if (udid.size() <= 8) return udid;
    // Cutting inside a multi-byte character would show broken text.
    const auto next = static_cast<unsigned char>(udid[8]);
    if ((next & 0xC0) == 0x80) return udid;
    return udid.substr(0, 8);
}

}  // namespace veltrani::state
