// UTF-8 checks shared by the JSON reader and writer.
#pragma once

#include <cstddef>

#include "veltrani/utf8.hpp"

namespace veltrani::state::json {

// The length (2 to 4) of the well-formed multi-byte sequence at `p`, or 0 when
// the bytes there are not one. `p[0]` is at least 0x80.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t remaining) {
    std::size_t bad = 0;
    return veltrani::utf8::sequence_length({p, remaining}, 0, bad);
}

}  // namespace veltrani::state::json
