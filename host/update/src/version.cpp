/*
 * Reads dotted version numbers of one to four parts and orders them by value, not as text. Parts
 * are kept as read, and only the comparison fills in missing ones.
 */
#include "veltrani/update/version.hpp"

#include <algorithm>

namespace veltrani::update {

std::optional<Version> Version::parse(std::string_view text) {
    Version v;
    std::size_t i = 0;
    while (true) {
        std::size_t digits = 0;
        std::uint32_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // Nine digits at most keep `n` from overflowing: 999999999 fits in 32 bits.
            if (++digits > 9) return std::nullopt;
            n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
            ++i;
        }
        // Catches empty text, "1..2" and a trailing dot as in "1.".
        if (digits == 0) return std::nullopt;
        v.parts_.push_back(n);
        if (v.parts_.size() > 4) return std::nullopt;
        if (i == text.size()) break;
        if (text[i] != '.') return std::nullopt;
        ++i;
    }
    return v;
}

std::string Version::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(parts_[i]);
    }
    return out;
}

// Missing parts count as zero, so 1.2 equals 1.2.0, and 1.10 comes after 1.9.
std::strong_ordering Version::operator<=>(const Version& other) const {
    const std::size_t n = std::max(parts_.size(), other.parts_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = i < parts_.size() ? parts_[i] : 0;
        const std::uint32_t b = i < other.parts_.size() ? other.parts_[i] : 0;
        if (a != b) return a <=> b;
    }
    return std::strong_ordering::equal;
}

}  // namespace veltrani::update
