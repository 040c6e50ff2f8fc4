/*
 * Checks, repairs, decodes and encodes UTF-8. The validity rules live in one function that
 * measures a single sequence; the prefix check, the lossy copy and the decoder step through their
 * input with it. Because it also says how many bytes to skip after a bad sequence, the lossy copy
 * and the decoder move forward on broken input too.
 */
#include "veltrani/utf8.hpp"

namespace veltrani::utf8 {

// Returns the length of the sequence at i, or 0 if it is invalid or cut short; bad is then the
// number of bytes to skip, at least 1. The caller must ensure that i is inside the input.
std::size_t sequence_length(std::span<const std::uint8_t> b, std::size_t i, std::size_t& bad) {
    const std::uint8_t c = b[i];
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // The tighter bounds apply to the second byte only. They reject overlong forms such as E0
        // 80 80 and, after F4, values above 0x10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= b.size()) return 0;
        const std::uint8_t t = b[i + k];
        const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // Counts the bytes that fitted so far. For E2 82 41 it ends at 2, so the 41 is kept and
        // read next as "A".
        bad = k + 1;
    }
    return need + 1;
}

// Gives the index of the first invalid sequence, or the full size if there is none. A sequence cut
// off at the end counts as invalid: 61 E2 82 gives 1.
std::size_t valid_prefix(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) return i;
        i += n;
    }
    return i;
}

void append(std::string& out, char32_t cp) {
    // Surrogates and values beyond Unicode have no valid encoding, so U+FFFD is written instead.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // For U+20AC the three bytes come out as E2, 82 and AC.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            // One U+FFFD stands for the whole skipped piece. It takes three bytes, so the result
            // can outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        }
    }
    return out;
}

// Needs i to be inside s and moves it past what was read. A returned 0xFFFD may stand for a bad
// sequence or for a real U+FFFD in the text.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    std::size_t bad = 0;
    const std::size_t n = sequence_length(b, i, bad);
    if (n == 0) {
        i += bad;
        return 0xFFFD;
    }
    char32_t cp;
    const std::uint8_t c = b[i];
    if (n == 1) cp = c;
    else if (n == 2) cp = ((c & 0x1F) << 6) | (b[i + 1] & 0x3F);
    else if (n == 3) cp = ((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F);
    else cp = ((c & 0x07) << 18) | ((b[i + 1] & 0x3F) << 12) | ((b[i + 2] & 0x3F) << 6) | (b[i + 3] & 0x3F);
    i += n;
    return cp;
}

}  // namespace veltrani::utf8
