// Release packages: a ustar archive, usually xz-compressed. The reader takes
// nothing on trust: sizes are bounded before anything is allocated, header
// checksums are checked, and every path must stay inside the target folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "veltrani/result.hpp"
#include "veltrani/update/error.hpp"

namespace veltrani::update {

struct PackageLimits {
    std::uint64_t max_unpacked_bytes = 1024ull * 1024 * 1024;
    std::size_t max_entries = 20000;
};

struct TarEntry {
    enum class Kind : std::uint8_t { File, Directory };
    std::string path;  // relative, '/'-separated, no "." or ".." components
    Kind kind = Kind::File;
    bool executable = false;
    std::size_t offset = 0;  // of the contents within the archive
    std::size_t size = 0;
};

// The archive bytes of a package: xz data (by its magic) is decompressed, up
// to `max_bytes` of output and with a bounded decoder; anything else is taken
// as a plain tar archive.
Result<std::vector<std::uint8_t>, UpdateError> decompress_package(std::span<const std::uint8_t> bytes,
                                                                   std::uint64_t max_bytes);

// The entries of a ustar archive. Links, devices and every other special
// entry are refused, and so are absolute paths, ".." components, drive
// letters, backslashes, and a path given twice.
Result<std::vector<TarEntry>, UpdateError> read_tar(std::span<const std::uint8_t> tar,
                                                    const PackageLimits& limits = {});

// Unpacks the package file into `target` (created when missing), returning
// the relative paths of the files written. The package is read, decompressed
// and written a piece at a time, so memory use does not grow with it: the
// files go to a folder beside `target` ("<target>.partial") as they come and
// reach `target` only once the whole package has checked out, up to the end
// of its xz stream; a refused package leaves nothing behind.
Result<std::vector<std::string>, UpdateError> unpack_package(const std::filesystem::path& package,
                                                             const std::filesystem::path& target,
                                                             const PackageLimits& limits = {});

}  // namespace veltrani::update
