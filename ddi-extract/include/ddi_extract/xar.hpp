// XAR archives (an Xcode download and the installer package inside it): the
// header, the zlib-compressed XML table of contents and streams over members.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ddi_extract/error.hpp"
#include "ddi_extract/io.hpp"

namespace ddi_extract {

inline constexpr std::uint64_t kMaxCompressedToc = 64ull << 20;

enum class XarEncoding : std::uint8_t { Stored, ZlibCompressed, Other };

struct XarMember {
    std::string path;  // enclosing names and its own, joined with "/"
    std::uint64_t offset = 0;  // from the heap start
    std::uint64_t length = 0;  // bytes in the heap
    XarEncoding encoding = XarEncoding::Stored;
    bool operator==(const XarMember&) const = default;
};

struct XarArchive {
    std::vector<XarMember> members;
    std::uint64_t heap_start = 0;
    std::uint64_t file_size = 0;
};

// Reads the header and the table of contents. The input is not closed and
// its position is left where the reads left it.
ExtractResult<XarArchive> open_xar_archive(SeekableInput& file);

// The table of contents inflated, refused past `limit` bytes.
ExtractResult<std::vector<std::uint8_t>> inflate_xar_toc(Bytes compressed, std::uint64_t limit = kMaxInflatedToc);

// The member list of an inflated table of contents.
ExtractResult<std::vector<XarMember>> parse_xar_toc(Bytes xml);

// The first member whose path equals `name`, else the first whose path ends
// with it.
const XarMember* find_xar_member(const XarArchive& archive, std::string_view name);

// A stream over the member's contents. It reads `file` from the member's
// start on; the file must outlive it and must not be moved meanwhile.
ExtractResult<std::unique_ptr<ByteStream>> open_xar_member(const XarArchive& archive, SeekableInput& file,
                                                           const XarMember& member);

// `Decompress` with "xar toc: " and the inflater's text.
DdiExtractError toc_inflate_error(const std::string& text);

}  // namespace ddi_extract
