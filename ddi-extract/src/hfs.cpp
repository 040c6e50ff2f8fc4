/*
 * Reads an HFS+ volume held in memory and copies its Restore folder out to real files. The volume
 * header gives the block size and the catalog's fork; that fork is joined into one buffer, whose
 * leaf nodes are walked into a flat list of entries linked by parent ids. A path lookup finds the
 * folder in the list, and the copy walks its children, writing files from slices of the disk.
 * Sizes, offsets and links come from the image itself, so they are checked against the disk or the
 * node, and walks over them are bounded.
 */
#include "ddi_extract/hfs.hpp"

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "be.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/utf8.hpp"

namespace ddi_extract {

namespace {

// The volume header lies 1024 bytes into the volume; the field offsets in open_hfs_volume count
// from here.
constexpr std::size_t kHeaderAt = 1024;
constexpr std::size_t kMaxExtents = 8;
// The fixed part of a catalog key (its length, the parent and the name's
// length) and the sizes of a folder and of a file record.
constexpr std::size_t kKeyFixed = 8;
constexpr std::size_t kFolderRecord = 88;
constexpr std::size_t kFileRecord = 248;

DdiExtractError field() { return DdiExtractError::truncated("hfs+ field"); }
DdiExtractError bad_catalog() { return DdiExtractError::of(DdiExtractError::Kind::BadCatalog); }

// v & (v - 1) clears the lowest set bit, so it is 0 just for a single bit: 4096 & 4095 is 0, 4097
// & 4096 is not. Zero is ruled out separately, which also keeps it from being used as a divisor
// later.
bool power_of_two(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The fork's bytes as slices of the disk, exactly its logical size.
ExtractResult<std::vector<Bytes>> fork_pieces(Bytes disk, std::uint32_t block_size, const HfsFork& fork) {
    // The counts are 32-bit and summed in 64 bits, so the few extents of a fork record cannot
    // overflow. A sum below total_blocks means that more extents are listed elsewhere on the
    // volume, where this code does not look.
    std::uint64_t blocks = 0;
    for (const auto& e : fork.extents) blocks += e.block_count;
    if (blocks < fork.total_blocks) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::ForkTooFragmented));
    std::vector<Bytes> pieces;
    std::uint64_t have = 0;
    for (const auto& e : fork.extents) {
        // Stops once the logical size is covered, so extents beyond it are neither used nor
        // checked. An empty fork yields no pieces.
        if (have >= fork.logical_size) break;
        std::uint64_t start = 0, end = 0;
        if (!mul_u64(e.start_block, block_size, start) ||
            !mul_u64(std::uint64_t{e.start_block} + e.block_count, block_size, end) || end > disk.size()) {
            return veltrani::err(DdiExtractError::truncated("hfs+ extent"));
        }
        // The last extent is cut to the logical size, since allocation is in whole blocks. With
        // 4096-byte blocks, an extent at block 10 of 2 blocks spans 40960 to 49152; a fork of 5000
        // bytes takes only the first 5000 of those 8192.
        const std::uint64_t take = std::min(end - start, fork.logical_size - have);
        pieces.push_back(disk.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(take)));
        have += take;
    }
    if (have < fork.logical_size) return veltrani::err(DdiExtractError::truncated("hfs+ fork"));
    // Extents that repeat one range can add up to more than the volume; a
    // fork never holds more than the volume it lies on.
    if (fork.logical_size > disk.size()) return veltrani::err(bad_catalog());
    return pieces;
}

// Only A to Z are folded; other bytes, including those of multi-byte UTF-8 characters, must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Names that could leave the destination or that no file system holds.
bool unsafe_name(std::string_view name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
           name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

DdiExtractError fs_error(const std::error_code& ec) { return os_error_to_extract_error(ec); }

void remove_tree_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
}

}  // namespace

// Fork layout from `pos`: 8 bytes of logical size, 4 bytes skipped, 4 of total blocks, then up to
// eight extents of 8 bytes each (start block, count).
ExtractResult<HfsFork> read_fork_record(Bytes bytes, std::size_t pos) {
    HfsFork fork;
    if (!fits(bytes.size(), pos, 8)) return veltrani::err(field());
    fork.logical_size = load_be64(bytes.data() + pos);
    if (!fits(bytes.size(), pos, 16)) return veltrani::err(field());
    fork.total_blocks = load_be32(bytes.data() + pos + 12);
    for (std::size_t k = 0; k < kMaxExtents; ++k) {
        const std::size_t at = pos + 16 + 8 * k;
        // Checked per extent rather than for all 80 bytes at once, so a record whose list ends
        // early may lie close to the end of the buffer.
        if (!fits(bytes.size(), pos, 16 + 8 * (k + 1))) return veltrani::err(field());
        const std::uint32_t count = load_be32(bytes.data() + at + 4);
        // A zero count ends the list, so stored extents are never empty.
        if (count == 0) break;
        fork.extents.push_back(HfsExtent{load_be32(bytes.data() + at), count});
    }
    return fork;
}

ExtractResult<HfsVolume> open_hfs_volume(Bytes disk) {
    if (disk.size() < kHeaderAt) return veltrani::err(DdiExtractError::truncated("hfs+ volume header"));
    if (disk.size() < kHeaderAt + 2) return veltrani::err(field());
    const std::uint16_t sig = load_be16(disk.data() + kHeaderAt);
    // The two accepted signatures are the ASCII letters "H+" and "HX".
    if (sig != 0x482B && sig != 0x4858) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NotHfsPlus));
    if (disk.size() < kHeaderAt + 44) return veltrani::err(field());
    const std::uint32_t block_size = load_be32(disk.data() + kHeaderAt + 40);
    if (!power_of_two(block_size)) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::NotHfsPlus));
    VELTRANI_TRY_ASSIGN(auto catalog, read_fork_record(disk, kHeaderAt + 272));
    return HfsVolume{block_size, std::move(catalog)};
}

ExtractResult<std::vector<std::uint8_t>> read_fork_data(Bytes disk, std::uint32_t block_size, const HfsFork& fork) {
    VELTRANI_TRY_ASSIGN(auto pieces, fork_pieces(disk, block_size, fork));
    std::vector<std::uint8_t> out;
    // fork_pieces has already refused a logical size above the disk's, so a made-up size in the
    // record cannot drive this reservation.
    out.reserve(static_cast<std::size_t>(fork.logical_size));
    for (Bytes p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Decodes a 16-bit unit count followed by that many big-endian UTF-16 units into UTF-8. The second
// value returned is the number of bytes taken up in the node, 2 + 2n, not the length of the UTF-8
// text.
ExtractResult<std::pair<std::string, std::size_t>> read_catalog_name(Bytes node, std::size_t pos) {
    if (!fits(node.size(), pos, 2)) return veltrani::err(field());
    const std::size_t n = load_be16(node.data() + pos);
    if (!fits(node.size(), pos + 2, 2 * n)) return veltrani::err(field());
    std::string name;
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t u = load_be16(node.data() + pos + 2 + 2 * i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
            const char32_t lo = load_be16(node.data() + pos + 2 + 2 * (i + 1));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra ++i steps over the low half.
                veltrani::utf8::append(name, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD, so the result stays valid UTF-8. The
        // unit after it is still decoded on its own.
        if (u >= 0xD800 && u <= 0xDFFF) {
            veltrani::utf8::append(name, 0xFFFD);
        } else if (u == ':') {
            // A name that gains a '/' here can never match a part in find_catalog_path, and
            // copy_catalog_folder skips it through unsafe_name.
            name += '/';
        } else {
            veltrani::utf8::append(name, u);
        }
    }
    return std::pair<std::string, std::size_t>(std::move(name), 2 + 2 * n);
}

// Lists the folders and files of the catalog B-tree by following the chain of leaf nodes, without
// descending through the index nodes. Entries come out in chain order and may repeat if the chain
// loops.
ExtractResult<std::vector<CatalogEntry>> read_catalog(Bytes disk, const HfsVolume& volume) {
    VELTRANI_TRY_ASSIGN(auto data, read_fork_data(disk, volume.block_size, volume.catalog));
    const Bytes cat(data);
    // The header fields read below end at byte 34: the first leaf's number at 24 and the node size
    // at 32.
    if (cat.size() < 34) return veltrani::err(field());
    const std::size_t node_size = load_be16(cat.data() + 32);
    // Byte 8 of a node is its kind: 1 marks the header node, which must come first, and 0xFF the
    // leaf nodes checked in the loop.
    if (!power_of_two(node_size) || cat[8] != 1) return veltrani::err(bad_catalog());
    const std::uint64_t node_count = cat.size() / node_size;
    std::uint64_t current = load_be32(cat.data() + 24);
    std::uint64_t visited = 0;
    std::vector<CatalogEntry> entries;
    // Node 0 is the header, so a link of 0 ends the chain. Counting visits against the number of
    // nodes ends a chain that loops back on itself.
    while (visited < node_count && current != 0) {
        const std::uint64_t start = current * node_size;  // below 2^32 x 2^15
        if (start + node_size > cat.size()) return veltrani::err(bad_catalog());
        const Bytes node = cat.subspan(static_cast<std::size_t>(start), node_size);
        // The descriptor reads below reach byte 12, so smaller nodes must be refused before them.
        if (node_size < 16) {
            return veltrani::err(node_size >= 4 ? DdiExtractError::truncated("btree node descriptor") : field());
        }
        if (node[8] != 0xFF) return veltrani::err(bad_catalog());
        ++visited;
        const std::uint32_t forward = load_be32(node.data());
        const std::size_t records = load_be16(node.data() + 10);
        // The records a node lists each take bytes of their own: offsets that
        // point at one record many times would multiply the node's entries.
        std::size_t used = 0;
        for (std::size_t i = 0; i < records; ++i) {
            if (2 * (i + 1) > node_size) return veltrani::err(bad_catalog());
            // Record offsets are stored backwards from the node's end, two bytes each: in a
            // 4096-byte node record 0 has its slot at 4094 and record 1 at 4092. The check above
            // keeps this subtraction from wrapping.
            const std::size_t slot = node_size - 2 * (i + 1);
            const std::size_t off = load_be16(node.data() + slot);
            if (off >= node_size) return veltrani::err(bad_catalog());
            if (!fits(node_size, off, 6)) return veltrani::err(field());
            const std::size_t key_length = load_be16(node.data() + off);
            const std::uint32_t parent = load_be32(node.data() + off + 2);
            VELTRANI_TRY_ASSIGN(auto name, read_catalog_name(node, off + 6));
            // The key length does not count its own two bytes, and the record data starts on an
            // even offset. A key at 14 with length 11 ends at 27, so its data is at 28.
            std::size_t data_at = off + 2 + key_length;
            data_at += data_at & 1;
            if (!fits(node_size, data_at, 2)) return veltrani::err(field());
            const std::uint16_t type = load_be16(node.data() + data_at);
            // Types 1 and 2 are folders and files. The catalog's thread records, which only point
            // back to a parent, are passed over.
            if (type != 1 && type != 2) continue;
            if (!fits(node_size, data_at + 8, 4)) return veltrani::err(field());
            const std::uint32_t id = load_be32(node.data() + data_at + 8);
            // name.second includes the two length bytes that kKeyFixed already counts, hence the -
            // 2. A folder named "Restore" costs 8 + 14 + 88 = 110 bytes, so an 8192-byte node can
            // list at most 74 of them.
            used += kKeyFixed + (name.second - 2) + (type == 1 ? kFolderRecord : kFileRecord);
            if (used > node_size) return veltrani::err(bad_catalog());
            if (type == 1) {
                entries.push_back(CatalogEntry{std::move(name.first), parent, id, std::nullopt});
            } else {
                // The data fork sits 88 bytes into a file record. Folders get no fork, and the
                // copy relies on files having one.
                VELTRANI_TRY_ASSIGN(auto fork, read_fork_record(node, data_at + 88));
                entries.push_back(CatalogEntry{std::move(name.first), parent, id, std::move(fork)});
            }
        }
        current = forward;
    }
    return entries;
}

// Walks the path from the root folder one part at a time, ignoring ASCII case and empty parts, so
// "/Restore/" works like "Restore". The first match in list order wins. An empty path gives null,
// and the result points into `entries`, which must not change while it is in use.
const CatalogEntry* find_catalog_path(const std::vector<CatalogEntry>& entries, std::string_view path) {
    std::uint32_t current = kHfsRootFolder;
    const CatalogEntry* found = nullptr;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty()) continue;
        found = nullptr;
        for (const auto& e : entries) {
            if (e.parent_id == current && ascii_iequal(e.name, part)) {
                found = &e;
                break;
            }
        }
        if (!found) return nullptr;
        current = found->id;
    }
    return found;
}

ExtractVoid copy_catalog_folder(Bytes disk, std::uint32_t block_size, const std::vector<CatalogEntry>& entries,
                                std::uint32_t folder_id, const std::filesystem::path& destination) {
    // Children of each folder in list order. A leaf chain that loops lists
    // its records again; those repeats are dropped here.
    std::unordered_map<std::uint32_t, std::vector<const CatalogEntry*>> children;
    // The lists hold pointers into `entries`, so that vector must stay unchanged during the copy.
    for (const auto& e : entries) {
        auto& list = children[e.parent_id];
        bool repeat = false;
        for (const CatalogEntry* c : list) repeat = repeat || *c == e;
        if (!repeat) list.push_back(&e);
    }

    // Depth first without recursion: a deep catalog must not exhaust the
    // stack. A folder met a second time (a cycle, or one folder held in two
    // places) makes the catalog malformed.
    struct Frame {
        std::uint32_t folder;
        std::filesystem::path target;
        // Index of the next child to handle, so a folder resumes where it left off once a
        // subfolder's frame is popped.
        std::size_t next = 0;
    };
    // Seeded with the starting folder, so a descendant that links back to it is caught too.
    std::unordered_set<std::uint32_t> entered{folder_id};
    // The files of a volume hold no more than the volume: forks that share
    // its blocks would write more than it holds.
    std::uint64_t written = 0;
    std::vector<Frame> stack;
    stack.push_back(Frame{folder_id, destination, 0});
    static const std::vector<const CatalogEntry*> kNone;
    while (!stack.empty()) {
        // Taken afresh on each pass, because the push_back below can move the frames; nothing may
        // use `top` after that push.
        Frame& top = stack.back();
        auto it = children.find(top.folder);
        const auto& list = it == children.end() ? kNone : it->second;
        if (top.next >= list.size()) {
            stack.pop_back();
            continue;
        }
        const CatalogEntry& e = *list[top.next++];
        // Skipping a folder also skips everything below it, since its frame is never pushed.
        if (unsafe_name(e.name)) continue;
        std::filesystem::path target =
            top.target / veltrani::platform::path_from_utf8(e.name);
        if (e.is_folder()) {
            if (!entered.insert(e.id).second) return veltrani::err(bad_catalog());
            if (auto c = create_folders(target); !c) return c;
            stack.push_back(Frame{e.id, std::move(target), 0});
        } else {
            VELTRANI_TRY_ASSIGN(auto pieces, fork_pieces(disk, block_size, *e.data_fork));
            written += e.data_fork->logical_size;  // each at most the disk's size: no overflow
            // Checked before the write, so the file that would pass the limit is not created.
            if (written > disk.size()) return veltrani::err(bad_catalog());
            if (auto w = write_whole_file(target, pieces); !w) return w;
        }
    }
    return {};
}

// Builds the new folder beside the old one and swaps it in by renaming, so a failed copy leaves an
// existing Restore untouched. Staging lies in the same output folder, which lets a rename do the
// move instead of a second copy.
ExtractVoid copy_restore_folder(Bytes disk, const std::filesystem::path& output) {
    VELTRANI_TRY_ASSIGN(auto volume, open_hfs_volume(disk));
    VELTRANI_TRY_ASSIGN(auto entries, read_catalog(disk, volume));
    const CatalogEntry* restore = find_catalog_path(entries, "Restore");
    if (!restore) return veltrani::err(DdiExtractError::member_missing("the Restore folder"));

    if (auto c = create_folders(output); !c) return c;
    const std::filesystem::path final_dir = output / "Restore";
    const std::filesystem::path staging = output / ".Restore-staging";
    const std::filesystem::path previous = output / ".Restore-previous";
    std::error_code ec;
    // Left over from an import that was cut short.
    std::filesystem::remove_all(staging, ec);
    // Must succeed, or stale files would end up mixed into the new folder.
    if (ec) return veltrani::err(fs_error(ec));
    if (auto c = create_folders(staging); !c) return c;
    if (auto c = copy_catalog_folder(disk, volume.block_size, entries, restore->id, staging); !c) {
        remove_tree_quietly(staging);
        return c;
    }

    // The older backup goes only now that staging is complete; it has to go because the rename
    // below needs its name free.
    remove_tree_quietly(previous);
    // symlink_status looks at the entry itself, so even a link with a missing target counts as
    // present and is moved aside.
    const bool had_previous = std::filesystem::exists(std::filesystem::symlink_status(final_dir, ec));
    if (had_previous) {
        std::filesystem::rename(final_dir, previous, ec);
        if (ec) {
            remove_tree_quietly(staging);
            return veltrani::err(fs_error(ec));
        }
    }
    std::filesystem::rename(staging, final_dir, ec);
    if (ec) {
        const auto error = fs_error(ec);
        // Puts the old folder back when the new one could not take its place. A failure of that
        // step is ignored, and the caller gets the error of the move that failed first.
        if (had_previous) {
            std::error_code back;
            std::filesystem::rename(previous, final_dir, back);
        }
        remove_tree_quietly(staging);
        return veltrani::err(error);
    }
    remove_tree_quietly(previous);
    return {};
}

}  // namespace ddi_extract
