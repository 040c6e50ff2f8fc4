// Just enough HFS+ to copy the volume's Restore folder out: the volume
// header, the catalog's leaf records and the data forks of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ddi_extract/error.hpp"
#include "ddi_extract/io.hpp"

namespace ddi_extract {

struct HfsExtent {
    std::uint32_t start_block = 0;
    std::uint32_t block_count = 0;
    bool operator==(const HfsExtent&) const = default;
};

struct HfsFork {
    std::uint64_t logical_size = 0;
    std::uint32_t total_blocks = 0;
    std::vector<HfsExtent> extents;  // up to eight, up to the first empty one
    bool operator==(const HfsFork&) const = default;
};

struct HfsVolume {
    std::uint32_t block_size = 0;
    HfsFork catalog;
};

struct CatalogEntry {
    std::string name;
    std::uint32_t parent_id = 0;
    std::uint32_t id = 0;
    std::optional<HfsFork> data_fork;  // files only
    bool is_folder() const { return !data_fork.has_value(); }
    bool operator==(const CatalogEntry&) const = default;
};

inline constexpr std::uint32_t kHfsRootFolder = 2;

// Copies the volume's Restore folder to `output`/Restore. The copy is built
// beside it and swapped in only once complete, so a failure leaves an
// earlier Restore folder as it was.
ExtractVoid copy_restore_folder(Bytes disk, const std::filesystem::path& output);

ExtractResult<HfsVolume> open_hfs_volume(Bytes disk);
ExtractResult<HfsFork> read_fork_record(Bytes bytes, std::size_t pos);
ExtractResult<std::vector<CatalogEntry>> read_catalog(Bytes disk, const HfsVolume& volume);
// The name and the bytes it took (2 + 2 x its length).
ExtractResult<std::pair<std::string, std::size_t>> read_catalog_name(Bytes node, std::size_t pos);
ExtractResult<std::vector<std::uint8_t>> read_fork_data(Bytes disk, std::uint32_t block_size, const HfsFork& fork);
const CatalogEntry* find_catalog_path(const std::vector<CatalogEntry>& entries, std::string_view path);
ExtractVoid copy_catalog_folder(Bytes disk, std::uint32_t block_size, const std::vector<CatalogEntry>& entries,
                                std::uint32_t folder_id, const std::filesystem::path& destination);

}  // namespace ddi_extract
