/*
 * Turns the key/value payload of a file-info reply into an AfcFileInfo, or fails with
 * MissingAttribute when a required entry is absent or malformed. Known entries are taken out of
 * the map as they are read, numbers go through the strict decimal parsers, and the two timestamps
 * are split into seconds and nanoseconds by AfcTime. What remains in the map afterwards is unknown
 * to this code and is logged, not treated as an error.
 */
#include "handlet/afc/file_info.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "handlet/plist/value.hpp"
#include "veltrani/log.hpp"

namespace handlet {

namespace {

constexpr std::string_view kFileInfoTarget = "handlet::services::afc";

// A run of ASCII digits with an optional leading "+" (and "-" when signed);
// none for a lone sign, any other character or a 64-bit overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, because v * 10 + d could wrap. With v = 1844674407370955161,
        // the digit 5 gives exactly the 64-bit maximum and passes; for 6 the bound drops to
        // 1844674407370955160 and the number is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::int64_t> parse_signed_decimal(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // parse_unsigned_decimal accepts a plus of its own, so a second sign as in "-+5" has to be
    // refused here; "+-5" fails there because the minus is not a digit.
    if (s.empty() || s.front() == '+') return std::nullopt;
    auto magnitude = parse_unsigned_decimal(s);
    if (!magnitude) return std::nullopt;
    constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (*magnitude > kMaxPositive + 1) return std::nullopt;
        // The magnitude of the minimum is one above the positive maximum, so it cannot be cast and
        // negated like the others.
        if (*magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(*magnitude);
    }
    if (*magnitude > kMaxPositive) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
}

std::string debug_text_map(const std::unordered_map<std::string, std::string>& map) {
    std::vector<const std::pair<const std::string, std::string>*> entries;
    for (const auto& e : map) entries.push_back(&e);
    // Hash order is unspecified; sorting by key gives equal maps equal text. The pointers hold
    // only while the map is unchanged.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += debug_quote(entries[i]->first);
        out += ": ";
        out += debug_quote(entries[i]->second);
    }
    out += "}";
    return out;
}

}  // namespace

// -------------------------------------------------------------------- AfcTime

AfcTime AfcTime::from_unix_nanos(std::int64_t nanos) {
    constexpr std::int64_t kPerSecond = 1'000'000'000;
    std::int64_t s = nanos / kPerSecond;
    std::int64_t r = nanos % kPerSecond;
    // Division truncates toward zero, so a negative remainder borrows a second: -1 gives s = 0 and
    // r = -1, then -1 second and 999999999 nanoseconds. This keeps the nanosecond part in
    // 0..999999999.
    if (r < 0) {
        s -= 1;
        r += kPerSecond;
    }
    return AfcTime{s, static_cast<std::uint32_t>(r)};
}

// The inverse of from_unix_nanos, for seconds within the range of 64-bit nanoseconds. The smallest
// int64 is stored as -9223372037 s and 145224192 ns; -9223372037 * 10^9 would overflow, but
// -9223372036 * 10^9 - 854775808 just fits.
std::chrono::sys_time<std::chrono::nanoseconds> AfcTime::time_point() const {
    constexpr std::int64_t kPerSecond = 1'000'000'000;
    // Borrow a second first so the earliest representable time does not overflow.
    std::int64_t total = seconds < 0 && nanoseconds > 0
                             ? (seconds + 1) * kPerSecond - (kPerSecond - static_cast<std::int64_t>(nanoseconds))
                             : seconds * kPerSecond + static_cast<std::int64_t>(nanoseconds);
    return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(total));
}

// ----------------------------------------------------------------- file info

DeviceResult<AfcFileInfo> parse_afc_file_info(std::span<const std::uint8_t> payload) {
    auto map = collect_afc_info_map(payload);
    // Moves the value out and erases its entry, so the map shrinks to the keys that were not asked
    // for.
    auto take = [&](const char* key) -> std::optional<std::string> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        std::string v = std::move(it->second);
        map.erase(it);
        return v;
    };
    const auto missing = [] { return veltrani::err(DeviceError::afc(AfcErrorCode::MissingAttribute)); };

    AfcFileInfo info;
    auto size = take("st_size");
    // An absent entry and an unparsable one both end as an empty optional, so either gives the
    // same error.
    auto size_n = size ? parse_unsigned_decimal(*size) : std::nullopt;
    if (!size_n) return missing();
    info.size = *size_n;
    auto blocks = take("st_blocks");
    auto blocks_n = blocks ? parse_unsigned_decimal(*blocks) : std::nullopt;
    if (!blocks_n) return missing();
    info.blocks = *blocks_n;
    auto birth = take("st_birthtime");
    auto birth_n = birth ? parse_signed_decimal(*birth) : std::nullopt;
    if (!birth_n) return missing();
    info.creation = AfcTime::from_unix_nanos(*birth_n);
    auto mtime = take("st_mtime");
    auto mtime_n = mtime ? parse_signed_decimal(*mtime) : std::nullopt;
    if (!mtime_n) return missing();
    info.modified = AfcTime::from_unix_nanos(*mtime_n);
    auto nlink = take("st_nlink");
    if (!nlink) return missing();
    info.link_count = std::move(*nlink);
    auto ifmt = take("st_ifmt");
    if (!ifmt) return missing();
    info.file_type = std::move(*ifmt);
    // A missing target leaves the field empty and does not fail the parse.
    info.link_target = take("st_link_target");

    if (!map.empty()) veltrani::log::warn(kFileInfoTarget, "File info kvs not empty: " + debug_text_map(map));
    return info;
}

}  // namespace handlet
