// The feed's release list ("releases.json") and the signature that vouches
// for each release.
//
//   {"releases": [{"version": "1.2.0", "target": "windows-x86_64",
//                  "file": "veltrani-gps-1.2.0-windows-x86_64.tar.xz",
//                  "size": 1234, "sha256": "<64 hex digits>",
//                  "signature": "<128 hex digits>"}]}
//
// The signature is Ed25519 over `signed_statement` of the entry, so the
// version, the target, the file name, its size and its digest are all
// covered.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/result.hpp"
#include "veltrani/update/error.hpp"

namespace veltrani::update {

inline constexpr std::string_view kIndexName = "releases.json";
inline constexpr std::size_t kMaxIndexBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 1024ull * 1024 * 1024;

using PublicKey = std::array<std::uint8_t, 32>;

struct Release {
    std::string version;
    std::string target;
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;     // lower-case hex
    std::string signature;  // lower-case hex; empty when the feed gave none
};

// The release list of a feed. Entries of other targets are kept (the caller
// picks); a malformed entry fails the whole list.
Result<std::vector<Release>, UpdateError> parse_release_index(std::string_view text);

// One entry as JSON, as the staging folder keeps it beside the package.
std::string write_release_json(const Release& release);
Result<Release, UpdateError> parse_release_json(std::string_view text);

// The bytes the release key signs.
std::string signed_statement(const Release& release);

// Checks the entry's signature with `key`; an entry without one fails.
Result<void, UpdateError> verify_release_signature(const Release& release, const PublicKey& key);

// 64 hex digits (either case) as a key.
Result<PublicKey, UpdateError> parse_public_key(std::string_view hex);

// The release target of this build ("windows-x86_64", "linux-x86_64", ...).
std::string_view this_target();

}  // namespace veltrani::update
