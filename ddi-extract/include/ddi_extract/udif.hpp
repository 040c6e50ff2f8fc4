// UDIF disk images: the "koly" trailer, the XML block map and its runs,
// rebuilt into one in-memory disk.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ddi_extract/error.hpp"
#include "ddi_extract/io.hpp"

namespace ddi_extract {

enum class BlockRunKindTag : std::uint8_t { ZeroFill, Raw, Ignore, Zlib, Terminator, Unsupported };

struct BlockRunKind {
    BlockRunKindTag tag = BlockRunKindTag::ZeroFill;
    std::uint32_t type = 0;  // the type value, kept for Unsupported
    bool operator==(const BlockRunKind& o) const {
        return tag == o.tag && (tag != BlockRunKindTag::Unsupported || type == o.type);
    }
};

BlockRunKind block_run_kind(std::uint32_t type);
std::string run_kind_label(BlockRunKind kind);

struct BlockRun {
    BlockRunKind kind;
    std::uint64_t first_sector = 0;  // relative to the table's first sector
    std::uint64_t sector_count = 0;
    std::uint64_t stored_offset = 0;  // relative to the table's data offset
    std::uint64_t stored_length = 0;
};

struct BlockTable {
    std::vector<BlockRun> runs;
    std::uint64_t first_sector = 0;
    std::uint64_t sector_count = 0;
    std::uint64_t data_offset = 0;
};

struct BlockMap {
    std::vector<BlockTable> tables;
    std::uint64_t sector_count = 0;
};

// A zero-filled disk in memory. Pages that no run writes are never touched.
class DiskImage {
public:
    DiskImage() = default;
    // None when the memory cannot be had.
    static std::optional<DiskImage> allocate(std::uint64_t size);
    std::span<std::uint8_t> bytes() { return {data_.get(), size_}; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t[], Free> data_;
    std::size_t size_ = 0;
};

ExtractResult<DiskImage> read_udif_image(SeekableInput& file);
ExtractResult<BlockMap> parse_block_map(Bytes plist, std::uint64_t sector_count);
ExtractResult<BlockTable> parse_block_table(Bytes data);
std::vector<BlockRunKind> distinct_run_kinds(const BlockMap& map);
ExtractVoid decode_run(BlockRunKind kind, Bytes stored, std::span<std::uint8_t> dst);

}  // namespace ddi_extract
