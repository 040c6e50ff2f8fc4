/*
 * Supplies the id and the readable name by which this computer is known to other controllers. The
 * id is read from a file in the data directory; if that gives no acceptable id, one is minted from
 * random bytes, or from the clock and process id when randomness fails, and then written back. The
 * name comes from the environment, then the hostname program, then a fixed fallback. Both paths
 * reach the system through source structs, which the shorter overloads fill with the real ones.
 */
#include "veltrani/agent/rails/controller_identity.hpp"

#include <openssl/rand.h>

#include <chrono>

#include <fmt/format.h>

#include "veltrani/agent/state_access.hpp"
#include "veltrani/log.hpp"
#include "veltrani/platform/env.hpp"
#include "veltrani/platform/process.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/utf8.hpp"

namespace veltrani::agent {

namespace {

// A file far larger than any id is not read.
constexpr std::size_t kMaxControllerIdFileBytes = 4096;

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// 128-bit unsigned arithmetic modulo 2^128, kept portable.
struct U128 {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
};

// Schoolbook multiplication on 32-bit halves. mid adds three values below 2^32, so it cannot
// overflow, and its upper half is the carry into hi. With both inputs 2^64-1, mid is 0x100000000,
// which gives hi 0xFFFFFFFFFFFFFFFE and lo 1.
U128 mul_64x64(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32;
    const std::uint64_t b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const std::uint64_t ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xFFFFFFFFu)};
}

U128 add(U128 a, U128 b) {
    U128 r{a.hi + b.hi, a.lo + b.lo};
    // Unsigned addition wraps, so a low half smaller than an operand means a carry.
    if (r.lo < a.lo) ++r.hi;
    return r;
}

U128 mul(U128 a, std::uint64_t k) {
    U128 r = mul_64x64(a.lo, k);
    // The high half of this product would lie above 2^128 and is dropped.
    r.hi += a.hi * k;
    return r;
}

bool os_random_bytes(ControllerIdBytes& out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        if (!is_unicode_space(utf8::next_code_point(text, next))) break;
        start = next;
    }
    // end moves only past a code point that is not a space, so inner spaces stay and trailing ones
    // fall away: " a b " gives start 1, end 4 and "a b". Text of nothing but spaces gives an empty
    // view.
    std::size_t end = start;
    std::size_t i = start;
    while (i < text.size()) {
        const char32_t c = utf8::next_code_point(text, i);
        if (!is_unicode_space(c)) end = i;
    }
    return text.substr(start, end - start);
}

// The id becomes part of a report's file name, so dots and slashes are refused along with
// everything else outside ASCII letters, digits, '_' and '-'.
bool is_acceptable_controller_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxControllerIdLength) return false;
    for (const char c : id) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                        c == '-';
        if (!ok) return false;
    }
    return true;
}

ControllerIdSources system_controller_id_sources() {
    return {os_random_bytes, &platform::system_clock(), platform::process_id};
}

ControllerIdBytes weak_controller_id_bytes(std::chrono::system_clock::time_point now, std::uint32_t pid) {
    using namespace std::chrono;
    U128 n;
    const auto since = now.time_since_epoch();
    // A clock before the epoch leaves n at zero.
    if (since.count() >= 0) {
        const auto secs = duration_cast<seconds>(since);
        const auto sub = duration_cast<nanoseconds>(since - secs);
        n = add(mul_64x64(static_cast<std::uint64_t>(secs.count()), 1'000'000'000u),
                U128{0, static_cast<std::uint64_t>(sub.count())});
    }
    // Setting the lowest bit keeps the multiplicand from being zero, so even n = 0 gives a nonzero
    // product.
    U128 v = mul(U128{n.hi, n.lo | 1u}, 0x9E3779B97F4A7C15ull);
    v.lo ^= n.lo;
    v.hi ^= n.hi;
    v.hi ^= pid;  // the process id shifted left by 64 bits
    ControllerIdBytes out{};
    for (int i = 0; i < 8; ++i) {
        // Bytes go out lowest first, the low half in 0 to 7 and the high half in 8 to 15, whatever
        // the machine's byte order.
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v.lo >> (8 * i));
        out[static_cast<std::size_t>(i) + 8] = static_cast<std::uint8_t>(v.hi >> (8 * i));
    }
    return out;
}

std::string format_controller_id(const ControllerIdBytes& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    id.reserve(32);
    for (const auto b : bytes) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 15]);
    }
    return id;
}

std::string load_or_mint_controller_id(const std::filesystem::path& data_dir) {
    return load_or_mint_controller_id(data_dir, system_controller_id_sources());
}

std::string load_or_mint_controller_id(const std::filesystem::path& data_dir, const ControllerIdSources& sources) {
    const auto path = data_dir / kControllerIdFileName;
    if (const auto text = read_bounded_file(path, kMaxControllerIdFileBytes); text && utf8::is_valid(*text)) {
        const auto id = trim_unicode_space(*text);
        // id is a view into text, so it is copied before text goes out of scope.
        if (is_acceptable_controller_id(id)) return std::string(id);
    }

    ControllerIdBytes bytes{};
    if (!sources.random_bytes || !sources.random_bytes(bytes)) {
        log::warn(kIdentityLogTarget, "OS randomness unavailable; minting a weakly-random controller id");
        const auto& clock = sources.clock ? *sources.clock : platform::system_clock();
        bytes = weak_controller_id_bytes(clock.wall_now(), sources.process_id ? sources.process_id() : 0);
    }
    std::string id = format_controller_id(bytes);
    // A failed write is only logged: the id serves this run, but a later run may mint another.
    if (auto stored = platform::write_state_file_atomically(path, id); !stored) {
        log::warn(kIdentityLogTarget, fmt::format("could not persist controller id: {}", stored.error().to_string()));
    }
    return id;
}

DisplayNameSources system_display_name_sources() {
    DisplayNameSources s;
    s.get_env = [](std::string_view name) { return platform::get_env(name); };
    s.run_hostname = []() -> std::optional<std::string> {
        auto program = platform::find_program_on_path("hostname");
        if (!program) return std::nullopt;
        auto out = platform::run_captured(program.value(), {}, 64 * 1024);
        if (!out || !out.value().success()) return std::nullopt;
        return std::move(out).value().stdout_bytes;
    };
    return s;
}

std::string computer_display_name() { return computer_display_name(system_display_name_sources()); }

std::string computer_display_name(const DisplayNameSources& sources) {
    if (sources.get_env) {
        // A value that is not valid UTF-8 is skipped here, whereas the program's output below is
        // repaired.
        if (const auto value = sources.get_env("COMPUTERNAME"); value && utf8::is_valid(*value)) {
            const auto name = trim_unicode_space(*value);
            if (!name.empty()) return std::string(name);
        }
    }
    if (sources.run_hostname) {
        if (const auto printed = sources.run_hostname()) {
            // The repaired text needs a variable of its own because name is a view into it.
            // Trimming also drops the line break that hostname prints.
            const std::string text = utf8::lossy(*printed);
            const auto name = trim_unicode_space(text);
            if (!name.empty()) return std::string(name);
        }
    }
    return std::string(kFallbackComputerName);
}

}  // namespace veltrani::agent
