// Builders of real archives for the import's tests: Debian's tools where one
// exists (bsdtar, cpio, xz, xorriso), small generators for the framings they
// lack (pbzx, UDIF, hand-made HFS+ catalogs).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ddi_extract/error.hpp"
#include "veltrani/testing/fake_phone.hpp"

namespace ddi_test {

namespace fs = std::filesystem;
using ByteVec = std::vector<std::uint8_t>;
using veltrani::testing::TempDir;

ByteVec bytes_of(std::string_view s);
ByteVec read_bytes(const fs::path& p);
void write_bytes(const fs::path& p, const ByteVec& b);
// A deterministic, poorly compressible filler.
ByteVec pseudo_random(std::size_t n, std::uint32_t seed);

// Runs a shell command; fails the test (returns false) when it exits non-zero.
bool sh(const std::string& command);
bool have_tool(const std::string& name);
std::string quote(const fs::path& p);

// xz-utils' own compressor over one chunk.
ByteVec xz_compress(const ByteVec& data, const fs::path& scratch);

// A pbzx stream of `payload` in chunks of `chunk` bytes, each compressed by
// xz (or kept raw when `raw` is true).
ByteVec make_pbzx(const ByteVec& payload, std::size_t chunk, const fs::path& scratch, bool raw = false);
// The pbzx header with explicit flags, and one chunk with explicit flags.
void append_be64(ByteVec& out, std::uint64_t v);
void append_be32(ByteVec& out, std::uint32_t v);
void append_be16(ByteVec& out, std::uint16_t v);

// Writes `files` (relative path -> contents) under `root`.
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files);
// The tree under `root`: relative path -> contents, folders as "<dir>".
std::map<std::string, std::string> read_tree(const fs::path& root);

// A cpio archive of everything under `root`, by the cpio tool or bsdtar, in
// the given format ("odc" or "newc").
ByteVec cpio_of(const fs::path& root, const std::string& tool, const std::string& format);

// A XAR archive holding `root`'s contents, made by bsdtar with the given
// compression ("none", "gzip", "bzip2").
ByteVec xar_of(const fs::path& root, const std::string& compression, bool xattrs = false);

// A XAR archive by hand: header, the given TOC text compressed with zlib, and
// the heap. The header size is at least 28.
ByteVec make_xar(const std::string& toc_xml, const ByteVec& heap, std::uint16_t header_size = 28);
ByteVec zlib_compress(const ByteVec& data);
// A zlib stream of `mib` MiB of spaces, made without holding them.
ByteVec zlib_spaces(std::uint64_t mib);

// An HFS+ volume of `root` made by xorriso, sliced out of its partition map.
ByteVec hfs_volume_of(const fs::path& root, const fs::path& scratch);

// A UDIF image of `disk`: runs of `run_sectors` sectors, all-zero ones as
// zero-fill, the others alternately raw and zlib.
ByteVec make_udif(const ByteVec& disk, std::uint64_t run_sectors = 64);
// A UDIF image from explicit block tables ("mish" bytes) and a data area.
ByteVec make_udif_raw(const ByteVec& data_area, const std::vector<ByteVec>& tables, std::uint64_t sectors);
struct RunEntry {
    std::uint32_t type;
    std::uint64_t first_sector, sector_count, stored_offset, stored_length;
};
ByteVec make_mish(std::uint64_t first_sector, std::uint64_t data_offset, const std::vector<RunEntry>& runs,
                  bool terminator = true, std::optional<std::uint32_t> run_count = std::nullopt);

// A hand-made HFS+ volume: block size 4096, one header node and leaf nodes
// chained in order, file data in blocks behind the catalog.
struct HfsItem {
    std::uint32_t parent;
    std::uint32_t id;
    std::u16string name;
    bool folder;
    std::string data;  // files only
};
struct HfsBuild {
    std::vector<HfsItem> items;
    std::uint16_t node_size = 4096;
    std::size_t records_per_leaf = 8;
    std::uint16_t signature = 0x482B;
    std::uint32_t block_size = 4096;
    // Forward link of the last leaf (0 ends the chain).
    std::uint32_t last_forward = 0;
};
ByteVec build_hfs(const HfsBuild& layout);

// Records progress stages.
struct StageLog {
    std::vector<int> stages;
    ddi_extract::ExtractProgress callback() {
        return [this](ddi_extract::ExtractStage s) { stages.push_back(static_cast<int>(s)); };
    }
};

}  // namespace ddi_test
