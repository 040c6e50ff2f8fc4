// Reading one file of a feed: over HTTPS (curl) or from a local folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "veltrani/result.hpp"
#include "veltrani/update/error.hpp"
#include "veltrani/update/manager.hpp"

namespace veltrani::update::detail {

// What every fetch is given besides the file: the client's name and a flag
// that ends it early with a Stopped error once set (none: never).
struct FetchContext {
    std::string user_agent;
    const std::atomic<bool>* stop = nullptr;
};

// The whole file, refused beyond `max_bytes`.
Result<std::string, UpdateError> fetch_text(const Feed& feed, const std::string& name, std::size_t max_bytes,
                                            const FetchContext& context);

// The file into `dest`, refused beyond `max_bytes`; returns the SHA-256 (hex)
// and the size of what was written.
struct Fetched {
    std::uint64_t size = 0;
    std::string sha256;
};
Result<Fetched, UpdateError> fetch_to_file(const Feed& feed, const std::string& name,
                                           const std::filesystem::path& dest, std::uint64_t max_bytes,
                                           const FetchContext& context);

// SHA-256 (hex) and size of a file, reading at most `max_bytes`.
Result<Fetched, UpdateError> hash_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace veltrani::update::detail
