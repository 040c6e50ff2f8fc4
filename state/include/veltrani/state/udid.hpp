// The short udid shown in messages and log fields.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrani::state {

// The first 8 bytes when the udid is longer and byte 9 starts a character;
// otherwise the whole udid.
std::string_view udid8(std::string_view udid);

// How a text names `udid` among the `known` ones: its udid8, unless another
// known udid begins with the same 8 characters (two phones of one chip
// family); then one character past the longest prefix it shares with any of
// them (never cut inside a character), so that the two read apart and each
// passes as its selector.
std::string short_udid(std::string_view udid, std::span<const std::string> known);

// The same among every udid this process has been told of (the devices its
// listings, index and rails have named so far): what messages and log
// fields show.
std::string short_udid(std::string_view udid);
// Adds udids to that set; it only grows, so that a phone that leaves keeps
// telling the other apart in what is logged about it later.
void remember_udids(std::span<const std::string> udids);

}  // namespace veltrani::state
