/*
 * Decodes bytes as UTF-8 in one pass, copying well-formed sequences unchanged and putting U+FFFD
 * in place of each ill-formed stretch.
 */
#include "utf8_lossy.hpp"

namespace handlet::afc_detail {

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        std::uint8_t b = bytes[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // The narrowed ranges rule out overlong forms after E0 and F0, surrogates after ED and
            // code points above U+10FFFF after F4.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // C0, C1, bytes above F4 and stray continuation bytes cannot start a sequence, so each
            // is replaced by itself.
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= n) break;
            std::uint8_t c = bytes[i + j];
            std::uint8_t min = j == 1 ? lo : 0x80;
            std::uint8_t max = j == 1 ? hi : 0xBF;
            if (c < min || c > max) break;
        }
        if (j > need) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), need + 1);
            i += need + 1;
        } else {
            // The lead and the continuations that fitted form one bad sequence.
            out += kReplacement;
            // j is at least 1, so the loop advances, and the byte that did not fit is examined
            // again: E2 82 41 becomes one U+FFFD and then "A".
            i += j;
        }
    }
    return out;
}

}  // namespace handlet::afc_detail
