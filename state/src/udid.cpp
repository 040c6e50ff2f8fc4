/*
 * Shortens device identifiers for display while keeping them distinguishable. Identifiers passed
 * to remember_udids go into one process-wide list behind a mutex, and the one-argument short_udid
 * compares against that list. The text for a device can therefore grow longer once a similar
 * identifier has been remembered.
 */
#include "veltrani/state/udid.hpp"

#include <algorithm>
#include <mutex>

namespace veltrani::state {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t common_prefix_length(std::string_view a, std::string_view b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

// Logged from every thread of the agent: one lock around a short list.
struct KnownUdids {
    std::mutex mutex;
    std::vector<std::string> udids;
};

KnownUdids& known_udids() {
    static KnownUdids* known = new KnownUdids();  // never destroyed: threads may log at exit
    return *known;
}

}  // namespace

// The result is a view into the argument and must not outlive it.
std::string_view udid8(std::string_view udid) {
    if (udid.size() <= 8) return udid;
    // Cutting inside a multi-byte character would show broken text.
    const auto next = static_cast<unsigned char>(udid[8]);
    if ((next & 0xC0) == 0x80) return udid;
    return udid.substr(0, 8);
}

// Eight bytes are used unless another identifier shares them. With "00008101-AABB" known,
// "00008101-AAAA" shares 11 bytes, so 12 are kept: "00008101-AAA".
std::string short_udid(std::string_view udid, std::span<const std::string> known) {
    const std::string_view eight = udid8(udid);
    std::size_t shared = 0;
    for (const auto& other : known) {
        // Its own entry would match over the full length and defeat the shortening.
        if (other == udid) continue;
        shared = std::max(shared, common_prefix_length(udid, other));
    }
    if (shared < eight.size()) return std::string(eight);
    // When the identifier is a prefix of another, shared + 1 exceeds its size, so the whole text
    // is used.
    std::size_t cut = std::min(shared + 1, udid.size());
    while (cut < udid.size() && is_continuation_byte(udid[cut])) ++cut;
    return std::string(udid.substr(0, cut));
}

std::string short_udid(std::string_view udid) {
    KnownUdids& known = known_udids();
    std::lock_guard lock(known.mutex);
    // The two-argument overload takes no lock, so calling it under this one cannot deadlock.
    return short_udid(udid, known.udids);
}

void remember_udids(std::span<const std::string> udids) {
    KnownUdids& known = known_udids();
    std::lock_guard lock(known.mutex);
    for (const auto& udid : udids) {
        if (std::find(known.udids.begin(), known.udids.end(), udid) == known.udids.end()) known.udids.push_back(udid);
    }
}

}  // namespace veltrani::state
