// The release package reader: xz (by its magic) or plain ustar bytes, then
// the archive walk with its path checks; also the release list parser.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "veltrani/update/package.hpp"
#include "veltrani/update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltrani::update;
    const std::span<const std::uint8_t> input(data, size);
    const PackageLimits limits{.max_unpacked_bytes = 16u * 1024 * 1024, .max_entries = 4096};
    auto tar = decompress_package(input, limits.max_unpacked_bytes);
    if (tar) (void)read_tar(*tar, limits);
    (void)parse_release_index(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
