/*
 * Rebuilds the whole disk of a UDIF image in memory. read_udif_image starts from the 512-byte
 * trailer at the file's end, follows it to an XML property list, has parse_block_map turn that
 * into tables of runs, and then places every run's bytes at its sectors in a zeroed DiskImage.
 * Offsets, lengths and the disk's size are checked before memory is taken for them. decode_run
 * does the same work for a run already in memory; both ways share inflate_run, which pulls its
 * input through a callback.
 */
#include "ddi_extract/udif.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>

#include "be.hpp"
#include "handlet/plist/codec.hpp"
#include "inflater.hpp"

namespace ddi_extract {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::size_t kTrailer = 512;
// The run count is the header's last field, 4 bytes at offset 200, so the runs start at 204.
constexpr std::size_t kTableHeader = 204;
// A 32-bit type, 4 bytes that are not read, then four 64-bit numbers from offset 8 on: 8 + 4 * 8 =
// 40.
constexpr std::size_t kRunEntry = 40;
constexpr std::size_t kInflateInput = 32768;
// A real block map is a few tens of KB.
constexpr std::uint64_t kMaxBlockMap = 64ull << 20;
// How far the trailer's disk may reach past the last sector a block table
// describes: that tail stays zero, and no more of it is taken on trust.
constexpr std::uint64_t kUncoveredTail = 1ull << 20;

DdiExtractError bad_blkx() { return DdiExtractError::of(DdiExtractError::Kind::BadBlkx); }

// The range [offset, offset + length) must lie inside the file; checked
// before a buffer of that length is asked for.
ExtractVoid check_in_file(std::uint64_t file_size, std::uint64_t offset, std::uint64_t length) {
    // The sum is tested for overflow first, or a huge offset could wrap to a small end. In a file
    // of 1000 bytes, offset 900 with length 100 passes and length 101 does not.
    std::uint64_t end = 0;
    if (!add_u64(offset, length, end) || end > file_size) return veltrani::err(DdiExtractError::io("failed to fill whole buffer"));
    return {};
}

// The end, in bytes, of what the block tables' runs describe. Saturates: a
// run whose range overflows is refused later, run by run.
std::uint64_t covered_size(const BlockMap& map) {
    std::uint64_t sectors = 0;
    for (const auto& t : map.tables) {
        for (const auto& r : t.runs) {
            std::uint64_t end = 0;
            // A run's sectors count from its table's first sector: a table at 100 with a run at 8
            // of 16 sectors ends at 124, which is 63,488 bytes.
            if (!add_u64(t.first_sector, r.first_sector, end) || !add_u64(end, r.sector_count, end)) end = UINT64_MAX;
            sectors = std::max(sectors, end);
        }
    }
    std::uint64_t bytes = 0;
    return mul_u64(sectors, kSector, bytes) ? bytes : UINT64_MAX;
}

// Hands out a run's stored bytes piece by piece; an empty piece at the end.
using RunInput = std::function<ExtractResult<Bytes>()>;

// Fills dst completely or fails. It stops as soon as dst is full, whether or not the zlib stream
// has reported its end; a stream that ends earlier is an error. An empty dst succeeds without
// asking for input.
ExtractVoid inflate_run(const RunInput& next, std::span<std::uint8_t> dst) {
    if (dst.empty()) return {};
    Inflater inf;
    if (!inf.ok()) return veltrani::err(DdiExtractError::decompress("zlib run: out of memory"));
    z_stream& z = inf.z();
    bool input_left = true;
    std::size_t out_off = 0;
    while (out_off < dst.size()) {
        // A new piece is fetched only when zlib has used up the last one, because the callback may
        // reuse the buffer that next_in points into. After an empty piece it is not called again.
        if (z.avail_in == 0 && input_left) {
            VELTRANI_TRY_ASSIGN(auto piece, next());
            input_left = !piece.empty();
            z.next_in = const_cast<Bytef*>(piece.data());
            z.avail_in = static_cast<uInt>(piece.size());
        }
        // zlib counts output in 32 bits, so a larger dst is filled over several rounds.
        const std::size_t room = std::min<std::size_t>(dst.size() - out_off, UINT32_MAX);
        z.next_out = dst.data() + out_off;
        z.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&z, Z_NO_FLUSH);
        out_off += room - z.avail_out;
        // Tested before rc, so a stream that ends exactly on the last wanted byte is a success.
        if (out_off == dst.size()) break;
        // Z_BUF_ERROR by itself only says that no progress was possible; it is final once no input
        // is left to give.
        if (rc == Z_STREAM_END || (rc == Z_BUF_ERROR && z.avail_in == 0 && !input_left)) {
            return veltrani::err(DdiExtractError::decompress("zlib run: failed to fill whole buffer"));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return veltrani::err(DdiExtractError::decompress("zlib run: " + inf.error_text(rc)));
        }
    }
    return {};
}

}  // namespace

// Returns a zero-filled disk, or none when the memory cannot be had. The zeros matter: zero-fill
// and ignore runs, and sectors that no run covers, are never written.
std::optional<DiskImage> DiskImage::allocate(std::uint64_t size) {
    if (size > SIZE_MAX) return std::nullopt;
    DiskImage d;
    // calloc leaves large untouched ranges to the system's zero pages.
    d.data_.reset(static_cast<std::uint8_t*>(std::calloc(size == 0 ? 1 : static_cast<std::size_t>(size), 1)));
    if (!d.data_) return std::nullopt;
    d.size_ = static_cast<std::size_t>(size);
    return d;
}

// The type number is kept beside the tag, so that an unsupported kind can be named by its number
// later.
BlockRunKind block_run_kind(std::uint32_t type) {
    switch (type) {
    case 0x00000000: return {BlockRunKindTag::ZeroFill, type};
    case 0x00000001: return {BlockRunKindTag::Raw, type};
    case 0x00000002: return {BlockRunKindTag::Ignore, type};
    case 0x80000005: return {BlockRunKindTag::Zlib, type};
    case 0xFFFFFFFF: return {BlockRunKindTag::Terminator, type};
    default: return {BlockRunKindTag::Unsupported, type};
    }
}

std::string run_kind_label(BlockRunKind kind) {
    switch (kind.tag) {
    case BlockRunKindTag::ZeroFill: return "zero-fill";
    case BlockRunKindTag::Raw: return "raw";
    case BlockRunKindTag::Ignore: return "ignore";
    case BlockRunKindTag::Zlib: return "zlib";
    case BlockRunKindTag::Terminator: return "terminator";
    case BlockRunKindTag::Unsupported: {
        char buf[32];
        // The longest text, such as "unsupported(0x80000006)", has 23 characters and fits buf with
        // its null byte.
        std::snprintf(buf, sizeof buf, "unsupported(0x%08x)", static_cast<unsigned>(kind.type));
        return buf;
    }
    }
    return "unknown";
}

// Parses one "mish" table. Data without the magic is a bad table; data with the magic but cut
// short is reported as truncated.
ExtractResult<BlockTable> parse_block_table(Bytes data) {
    if (data.size() < 4 || std::memcmp(data.data(), "mish", 4) != 0) return veltrani::err(bad_blkx());
    if (data.size() < kTableHeader) return veltrani::err(DdiExtractError::truncated("udif field"));
    BlockTable t;
    t.first_sector = load_be64(data.data() + 8);
    t.sector_count = load_be64(data.data() + 16);
    t.data_offset = load_be64(data.data() + 24);
    // The count is not used to reserve memory: one larger than the data fails at the first entry
    // that does not fit.
    const std::uint32_t count = load_be32(data.data() + 200);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entry 2 starts at 204 + 2 * 40 = 284.
        const std::size_t at = kTableHeader + kRunEntry * static_cast<std::size_t>(i);
        if (!fits(data.size(), at, kRunEntry)) return veltrani::err(DdiExtractError::truncated("udif field"));
        const BlockRunKind kind = block_run_kind(load_be32(data.data() + at));
        // A terminator ends the table even when the count promises more, and is not stored itself,
        // so the runs of a parsed map never include one.
        if (kind.tag == BlockRunKindTag::Terminator) break;
        const std::uint8_t* run = data.data() + at;
        t.runs.push_back(BlockRun{kind, load_be64(run + 8), load_be64(run + 16), load_be64(run + 24), load_be64(run + 32)});
    }
    return t;
}

// Follows "resource-fork", then "blkx", then the "Data" of each element. Broken XML is a plist
// error; a missing key or a wrong type on the way is a bad block map. sector_count is only carried
// along here, not compared with the tables.
ExtractResult<BlockMap> parse_block_map(Bytes plist, std::uint64_t sector_count) {
    auto root = handlet::parse_plist_xml(plist);
    if (!root) return veltrani::err(DdiExtractError::plist(root.error().to_string()));
    const handlet::PlistDictionary* top = root->as_dict();
    if (!top) return veltrani::err(bad_blkx());
    const handlet::PlistDictionary* fork = top->get_dict("resource-fork");
    if (!fork) return veltrani::err(bad_blkx());
    const handlet::PlistArray* blkx = fork->get_array("blkx");
    if (!blkx) return veltrani::err(bad_blkx());
    BlockMap map;
    map.sector_count = sector_count;
    for (const auto& element : *blkx) {
        const handlet::PlistDictionary* d = element.as_dict();
        if (!d) return veltrani::err(bad_blkx());
        const handlet::PlistData* data = d->get_data("Data");
        if (!data) return veltrani::err(bad_blkx());
        VELTRANI_TRY_ASSIGN(auto table, parse_block_table(*data));
        map.tables.push_back(std::move(table));
    }
    if (map.tables.empty()) return veltrani::err(bad_blkx());
    return map;
}

// Keeps the order of first appearance. A linear search will do, as an image uses a handful of
// kinds over many runs.
std::vector<BlockRunKind> distinct_run_kinds(const BlockMap& map) {
    std::vector<BlockRunKind> kinds;
    for (const auto& t : map.tables) {
        for (const auto& r : t.runs) {
            bool seen = false;
            for (const auto& k : kinds) seen = seen || k == r.kind;
            if (!seen) kinds.push_back(r.kind);
        }
    }
    return kinds;
}

// Decodes one run held in memory. For zero-fill and ignore nothing is written, so dst must already
// be zero.
ExtractVoid decode_run(BlockRunKind kind, Bytes stored, std::span<std::uint8_t> dst) {
    switch (kind.tag) {
    case BlockRunKindTag::ZeroFill:
    case BlockRunKindTag::Ignore: return {};
    case BlockRunKindTag::Raw:
        // A raw run has to match its sectors exactly; neither padding nor cutting is done.
        if (stored.size() != dst.size()) return veltrani::err(DdiExtractError::run_length(dst.size(), stored.size()));
        if (!dst.empty()) std::memcpy(dst.data(), stored.data(), dst.size());
        return {};
    case BlockRunKindTag::Zlib: {
        std::size_t at = 0;
        return inflate_run(
            [&]() -> ExtractResult<Bytes> {
                // Once at reaches the end, the piece is empty, which is how inflate_run learns
                // that the input is over.
                const Bytes piece = stored.subspan(at, std::min(kInflateInput, stored.size() - at));
                at += piece.size();
                return piece;
            },
            dst);
    }
    case BlockRunKindTag::Terminator: return veltrani::err(bad_blkx());
    case BlockRunKindTag::Unsupported: return veltrani::err(DdiExtractError::unsupported_run(run_kind_label(kind)));
    }
    return veltrani::err(bad_blkx());
}

// The steps go from cheap to costly: trailer, property list, run kinds, disk size, and only then
// the allocation and the runs.
ExtractResult<DiskImage> read_udif_image(SeekableInput& file) {
    VELTRANI_TRY_ASSIGN(auto length, file.size());
    if (length < kTrailer) return veltrani::err(DdiExtractError::truncated("koly trailer"));
    std::array<std::uint8_t, kTrailer> trailer{};
    VELTRANI_TRY(read_exact_at(file, length - kTrailer, trailer));
    if (std::memcmp(trailer.data(), "koly", 4) != 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NotUdif));
    const std::uint64_t plist_offset = load_be64(trailer.data() + 216);
    const std::uint64_t plist_length = load_be64(trailer.data() + 224);
    const std::uint64_t sectors = load_be64(trailer.data() + 492);
    if (plist_length == 0) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NoXmlBlockMap));
    // Comes before the size limit, so a list that reaches past the end of the file is an I/O error
    // whatever its length.
    VELTRANI_TRY(check_in_file(length, plist_offset, plist_length));
    if (plist_length > kMaxBlockMap) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NoXmlBlockMap));
    std::vector<std::uint8_t> plist(static_cast<std::size_t>(plist_length));
    VELTRANI_TRY(read_exact_at(file, plist_offset, plist));

    auto map = parse_block_map(plist, sectors);
    if (!map) return veltrani::err(std::move(map).error());
    // The list can take up to 64 MiB and is no longer needed, so it goes before the disk is
    // allocated.
    plist = {};
    // An image with a run we cannot decode is refused before the disk is allocated and filled.
    for (const auto& kind : distinct_run_kinds(*map)) {
        if (kind.tag == BlockRunKindTag::Unsupported) {
            return veltrani::err(DdiExtractError::unsupported_run(run_kind_label(kind)));
        }
    }

    // The trailer's size is taken only as far as the block tables back it,
    // and never past the cap, before anything is allocated for it.
    std::uint64_t disk_size = 0;
    if (!mul_u64(sectors, kSector, disk_size)) return veltrani::err(bad_blkx());
    if (disk_size > kMaxDiskImage) return veltrani::err(DdiExtractError::disk_too_large(disk_size));
    // If the runs end at 10 MiB, the trailer may claim up to 11 MiB. A disk smaller than its runs
    // passes here and fails below, at the first run that goes past its end.
    if (const std::uint64_t covered = covered_size(*map); disk_size > covered && disk_size - covered > kUncoveredTail) {
        return veltrani::err(bad_blkx());
    }
    auto disk = DiskImage::allocate(disk_size);
    if (!disk) {
        return veltrani::err(DdiExtractError::io("not enough memory for a disk image of " + std::to_string(disk_size) +
                                                 " bytes"));
    }

    // Runs go straight from the file into the disk: a raw run is read into
    // its range, a zlib run inflated from the file through one input buffer,
    // so no stored length is ever allocated.
    std::vector<std::uint8_t> input(kInflateInput);
    for (const auto& table : map->tables) {
        for (const auto& run : table.runs) {
            std::uint64_t first = 0, start = 0, len = 0, end = 0;
            // Every step is tested for overflow, and the end is held against the disk, which is
            // what keeps the subspan below in range. Zero-fill and ignore runs are tested as well,
            // though they write nothing.
            if (!add_u64(table.first_sector, run.first_sector, first) || !mul_u64(first, kSector, start) ||
                !mul_u64(run.sector_count, kSector, len) || !add_u64(start, len, end) || end > disk_size) {
                return veltrani::err(bad_blkx());
            }
            // The new disk is zero already.
            if (run.kind.tag == BlockRunKindTag::ZeroFill || run.kind.tag == BlockRunKindTag::Ignore) continue;
            std::uint64_t at = 0;
            if (!add_u64(table.data_offset, run.stored_offset, at)) {
                return veltrani::err(DdiExtractError::io("failed to fill whole buffer"));
            }
            VELTRANI_TRY(check_in_file(length, at, run.stored_length));
            const auto dst = disk->bytes().subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
            if (run.kind.tag == BlockRunKindTag::Raw) {
                // Tested before the read, which fills dst and would otherwise take in the bytes of
                // whatever follows the run.
                if (run.stored_length != len) return veltrani::err(DdiExtractError::run_length(len, run.stored_length));
                if (!dst.empty()) VELTRANI_TRY(read_exact_at(file, at, dst));
                continue;
            }
            // Unsupported kinds were refused above and terminators are never stored, so this
            // branch only turns a kind added later into decode_run's answer.
            if (run.kind.tag != BlockRunKindTag::Zlib) {
                VELTRANI_TRY(decode_run(run.kind, {}, dst));
                continue;
            }
            // From here the callback reads on from the file's own position, so nothing else may
            // move it until this run is done.
            VELTRANI_TRY(file.seek(at));
            std::uint64_t remaining = run.stored_length;
            VELTRANI_TRY(inflate_run(
                [&]() -> ExtractResult<Bytes> {
                    // With nothing remaining, want is 0 and the empty piece returned below tells
                    // inflate_run that the input is over.
                    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), remaining));
                    VELTRANI_TRY_ASSIGN(auto n, read_fully(file, MutableBytes(input.data(), want)));
                    // Inside the file (checked above): a short read means it shrank under us.
                    if (n != want) return veltrani::err(DdiExtractError::io("failed to fill whole buffer"));
                    remaining -= n;
                    return Bytes(input.data(), n);
                },
                dst));
        }
    }
    return std::move(*disk);
}

}  // namespace ddi_extract
