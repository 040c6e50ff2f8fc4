// UTF-8 checks shared by the JSON reader and writer.
#pragma once

#include <cstddef>

namespace veltrani::state::json {

// The length (2 to 4) of the well-formed multi-byte sequence at `p`, or 0 when
// the bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF are refused). `p[0]` is at least 0x80.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t remaining) {
    auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return i < remaining && p[i] >= lo && p[i] <= hi;
    };
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

}  // namespace veltrani::state::json
