/*
 * Builds the archives, compressed streams and disk images that the tests feed on, plus file
 * helpers to lay out a tree and read it back. Some builders run outside tools through sh and read
 * the file the tool wrote; others assemble the bytes by hand, big-endian, so that fields such as
 * counts, header sizes or links can be chosen by the test. The hand-made disk images come in
 * layers: make_udif cuts a disk into runs, make_mish tabulates them, and make_udif_raw adds the
 * property list and trailer. Failures of outside tools are recorded as non-fatal test failures, so
 * the builders still return.
 */
#include "fixtures.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "handlet/plist/codec.hpp"

namespace ddi_test {

ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// A file that can't be opened gives an empty vector and no error, so a caller sees it the same way
// as an empty file.
ByteVec read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(in), {});
}

// Replaces any earlier contents. The parent directory must already exist, which is why write_tree
// creates it first.
void write_bytes(const fs::path& p, const ByteVec& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The same n and seed give the same bytes on each run. This is a xorshift generator, whose state
// must not be zero, since zero would stay zero forever; the + 1 gives seed 0 a start value of 1.
ByteVec pseudo_random(std::size_t n, std::uint32_t seed) {
    ByteVec out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only the low 8 bits of the 32-bit state are kept.
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

// EXPECT_EQ records a failure with the command text but doesn't stop the test, so callers carry on
// and read whatever output exists.
bool sh(const std::string& command) {
    const int rc = veltrani::testing::run_command(command);
    EXPECT_EQ(rc, 0) << command;
    return rc == 0;
}

// Calls run_command directly and not through sh, so a missing tool yields false without failing
// the test.
bool have_tool(const std::string& name) {
    return veltrani::testing::run_command("command -v " + name + " >/dev/null 2>&1") == 0;
}

// Wraps the path in single quotes for the shell. A quote inside has to close the string, add an
// escaped quote and reopen it: a'b becomes 'a'\''b'.
std::string quote(const fs::path& p) {
    std::string s = "'";
    for (char c : p.string()) {
        if (c == '\'') s += "'\\''";
        else s += c;
    }
    return s + "'";
}

// The two scratch names are fixed, so each call overwrites the last one's files; calls that share
// a scratch directory must not run at the same time.
ByteVec xz_compress(const ByteVec& data, const fs::path& scratch) {
    const fs::path in = scratch / "xz-in", out = scratch / "xz-out";
    write_bytes(in, data);
    sh("xz -c -0 --check=crc64 " + quote(in) + " > " + quote(out));
    return read_bytes(out);
}

// Appends the most significant byte first: the shift starts at 56 bits and falls to 0. The 32-bit
// and 16-bit versions keep the same order, so 0x0102 as 16 bits is appended as 01 then 02.
void append_be64(ByteVec& out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_be32(ByteVec& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_be16(ByteVec& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Each piece gets a flag word, a length word and its bytes. A payload of 10 with chunk 4 gives
// pieces of 4, 4 and 2, flagged kMore, kMore and 0. An empty payload yields just the magic and a
// zero word. chunk must be above zero, or the loop never advances.
ByteVec make_pbzx(const ByteVec& payload, std::size_t chunk, const fs::path& scratch, bool raw) {
    // Apple's streams carry the chunk size as flags; 16 MiB has bit 24 set.
    constexpr std::uint64_t kMore = 0x01000000;
    ByteVec out = bytes_of("pbzx");
    append_be64(out, payload.empty() ? 0 : kMore);
    for (std::size_t off = 0; off < payload.size(); off += chunk) {
        const std::size_t n = std::min(chunk, payload.size() - off);
        ByteVec piece(payload.begin() + static_cast<std::ptrdiff_t>(off),
                      payload.begin() + static_cast<std::ptrdiff_t>(off + n));
        ByteVec data = raw ? piece : xz_compress(piece, scratch);
        // The flag tells whether another piece follows this one, so only the last piece carries 0.
        append_be64(out, off + n < payload.size() ? kMore : 0);
        append_be64(out, data.size());
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

// A key that ends in "/" makes a directory and its contents are ignored; other keys make files,
// with parent directories created as needed.
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, contents] : files) {
        const fs::path p = root / rel;
        if (rel.ends_with("/")) {
            fs::create_directories(p);
            continue;
        }
        fs::create_directories(p.parent_path());
        write_bytes(p, bytes_of(contents));
    }
}

// Directories come back as "<dir>" under a name without the trailing slash, so "a/" given to
// write_tree returns as "a". Parents that were created implicitly are listed too. A missing root
// gives an empty map.
std::map<std::string, std::string> read_tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).generic_string();
        if (e.is_directory()) {
            out[rel] = "<dir>";
        } else {
            const ByteVec b = read_bytes(e.path());
            out[rel] = std::string(b.begin(), b.end());
        }
    }
    return out;
}

// The archive is written beside root and not in it, so find can't pick it up. Sorting in the C
// locale makes the entry order independent of the machine. Because the command changes into root
// before the redirect is opened, root has to be an absolute path.
ByteVec cpio_of(const fs::path& root, const std::string& tool, const std::string& format) {
    const fs::path out = root.parent_path() / (root.filename().string() + "." + tool + "." + format + ".cpio");
    if (tool == "cpio") {
        sh("cd " + quote(root) + " && find . | LC_ALL=C sort | cpio --quiet -o -H " + format + " > " + quote(out));
    } else {
        sh("cd " + quote(root) + " && find . | LC_ALL=C sort | bsdtar --format " + format + " -cf - -T - > " +
           quote(out));
    }
    return read_bytes(out);
}

ByteVec xar_of(const fs::path& root, const std::string& compression, bool xattrs) {
    const fs::path out = root.parent_path() / (root.filename().string() + "." + compression + ".xar");
    sh("bsdtar --format xar " + std::string(xattrs ? "--xattrs" : "--no-xattrs") +
       " --options xar:compression=" + compression + " -cf " + quote(out) + " -C " + quote(root) + " .");
    return read_bytes(out);
}

ByteVec zlib_compress(const ByteVec& data) {
    // n goes in as the worst-case size of the output and comes back as the real one, hence the
    // resize afterwards.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    ByteVec out(n);
    compress2(out.data(), &n, data.data(), static_cast<uLong>(data.size()), 6);
    out.resize(n);
    return out;
}

ByteVec zlib_spaces(std::uint64_t mib) {
    // One block of 1 MiB of spaces after a full flush encodes the same way
    // every time, so the stream is that block repeated, an empty final block
    // and the checksum.
    z_stream z{};
    deflateInit(&z, 9);
    const ByteVec spaces(1 << 20, ' ');
    std::vector<ByteVec> outs;
    // The first pass yields the zlib header plus a block; the second yields a block with no
    // header. The full flush resets the history, so the second block refers to nothing before it
    // and can be repeated.
    for (int i = 0; i < 2; ++i) {
        ByteVec out(1 << 16);
        z.next_in = const_cast<Bytef*>(spaces.data());
        z.avail_in = static_cast<uInt>(spaces.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_FULL_FLUSH);
        // avail_out is the space left over, so subtracting it leaves the bytes deflate wrote.
        out.resize(out.size() - z.avail_out);
        outs.push_back(out);
    }
    deflateEnd(&z);
    const ByteVec& block = outs[1];
    ByteVec stream(outs[0].begin(), outs[0].begin() + 2);  // the zlib header
    uLong adler = adler32(1, spaces.data(), static_cast<uInt>(spaces.size()));
    const uLong one = adler;
    for (std::uint64_t i = 0; i < mib; ++i) {
        stream.insert(stream.end(), block.begin(), block.end());
        // Extends the checksum by one more block without reading the spaces again. adler already
        // covers the first block, so i = 0 skips this; mib is expected to be at least 1.
        if (i) adler = adler32_combine(adler, one, static_cast<z_off_t>(spaces.size()));
    }
    // These two bytes are an empty final block with fixed Huffman codes: the final bit, the block
    // type, then the end-of-block code.
    stream.push_back(0x03);
    stream.push_back(0x00);
    append_be32(stream, static_cast<std::uint32_t>(adler));
    return stream;
}

ByteVec make_xar(const std::string& toc_xml, const ByteVec& heap, std::uint16_t header_size) {
    const ByteVec toc = zlib_compress(bytes_of(toc_xml));
    ByteVec out = bytes_of("xar!");
    append_be16(out, header_size);
    append_be16(out, 1);
    append_be64(out, toc.size());
    append_be64(out, toc_xml.size());
    append_be32(out, 0);
    // The fields above take 28 bytes. A header_size of 64 adds 36 zeros; one below 28 is still
    // written into the size field, but the fields aren't cut.
    out.resize(std::max<std::size_t>(out.size(), header_size), 0);
    out.insert(out.end(), toc.begin(), toc.end());
    out.insert(out.end(), heap.begin(), heap.end());
    return out;
}

// Has xorriso build a hybrid image, then walks its Apple partition map and returns just the HFS
// partition. If the map or partition isn't found, it records a failure and returns an empty
// vector.
ByteVec hfs_volume_of(const fs::path& root, const fs::path& scratch) {
    const fs::path iso = scratch / "hfs.iso";
    sh("xorriso -as mkisofs -quiet -hfsplus -o " + quote(iso) + " " + quote(root) + " >/dev/null 2>&1");
    const ByteVec d = read_bytes(iso);
    auto be16 = [&](std::size_t at) { return static_cast<std::uint32_t>(d[at] << 8 | d[at + 1]); };
    auto be32 = [&](std::size_t at) { return be16(at) << 16 | be16(at + 2); };
    // The size test comes first so that the byte reads after it, and the block size read below,
    // stay in range.
    if (d.size() < 1024 || d[0] != 'E' || d[1] != 'R') {
        ADD_FAILURE() << "no Apple partition map";
        return {};
    }
    const std::size_t block = be16(2);
    // Map entries sit one per block from block 1, and the walk ends at the first block without the
    // "PM" mark.
    for (std::size_t i = 1; (i + 1) * block <= d.size(); ++i) {
        const std::size_t e = i * block;
        if (d[e] != 'P' || d[e + 1] != 'M') break;
        const std::string type(reinterpret_cast<const char*>(&d[e + 48]));
        if (type == "Apple_HFS") {
            // Start and length are counted in map blocks. With 2048-byte blocks, start 16 and
            // count 100 select bytes 32768 up to 237568.
            const std::size_t start = be32(e + 8) * block, count = be32(e + 12) * block;
            return ByteVec(d.begin() + static_cast<std::ptrdiff_t>(start),
                           d.begin() + static_cast<std::ptrdiff_t>(start + count));
        }
    }
    ADD_FAILURE() << "no Apple_HFS partition";
    return {};
}

// The run count sits at byte 200 and the 40-byte entries follow from 204, so two runs and a
// terminator make 324 bytes. run_count overrides the stored count alone, which lets a test declare
// a number that differs from the entries present.
ByteVec make_mish(std::uint64_t first_sector, std::uint64_t data_offset, const std::vector<RunEntry>& runs,
                  bool terminator, std::optional<std::uint32_t> run_count) {
    ByteVec t = bytes_of("mish");
    append_be32(t, 1);
    append_be64(t, first_sector);
    std::uint64_t sectors = 0;
    // Takes the furthest end of any run, so the order of the runs and gaps between them don't
    // matter.
    for (const auto& r : runs) sectors = std::max(sectors, r.first_sector + r.sector_count);
    append_be64(t, sectors);
    append_be64(t, data_offset);
    t.resize(200, 0);
    append_be32(t, run_count.value_or(static_cast<std::uint32_t>(runs.size() + (terminator ? 1 : 0))));
    auto entry = [&](std::uint32_t type, std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
        append_be32(t, type);
        append_be32(t, 0);
        append_be64(t, a);
        append_be64(t, b);
        append_be64(t, c);
        append_be64(t, d);
    };
    for (const auto& r : runs) entry(r.type, r.first_sector, r.sector_count, r.stored_offset, r.stored_length);
    if (terminator) entry(0xFFFFFFFF, sectors, 0, 0, 0);
    return t;
}

// Lays out the data area, then the XML property list with one blkx entry per table, then a
// 512-byte trailer. sectors and the tables are written as given, with no check that they agree.
ByteVec make_udif_raw(const ByteVec& data_area, const std::vector<ByteVec>& tables, std::uint64_t sectors) {
    handlet::PlistArray blkx;
    for (const auto& t : tables) {
        handlet::PlistDictionary d;
        d.set("Attributes", "0x0050").set("CFName", "whole disk").set("Data", handlet::PlistValue::data(t));
        d.set("ID", "0").set("Name", "whole disk");
        blkx.push_back(handlet::PlistValue(std::move(d)));
    }
    handlet::PlistDictionary fork;
    fork.set("blkx", handlet::PlistValue(std::move(blkx)));
    handlet::PlistDictionary top;
    top.set("resource-fork", handlet::PlistValue(std::move(fork)));
    const ByteVec xml = handlet::encode_plist_xml(handlet::PlistValue(std::move(top)));

    ByteVec out = data_area;
    // Must be taken before the XML is appended, since the trailer needs the list's starting
    // offset.
    const std::uint64_t xml_offset = out.size();
    out.insert(out.end(), xml.begin(), xml.end());
    ByteVec koly = bytes_of("koly");
    append_be32(koly, 4);
    append_be32(koly, 512);
    append_be32(koly, 1);
    // Each resize zero-fills up to the fixed offset of the next field: 24 for the data fork, 216
    // for the property list, 492 for the sector count, and 512 for the full trailer.
    koly.resize(24, 0);
    append_be64(koly, 0);                 // data fork offset
    append_be64(koly, data_area.size());  // data fork length
    koly.resize(216, 0);
    append_be64(koly, xml_offset);
    append_be64(koly, xml.size());
    koly.resize(492, 0);
    append_be64(koly, sectors);
    koly.resize(512, 0);
    out.insert(out.end(), koly.begin(), koly.end());
    return out;
}

// Splits the disk into runs of run_sectors, the last perhaps shorter: 10 sectors in runs of 4 give
// 4, 4 and 2. run_sectors must be above zero for the loop to advance.
ByteVec make_udif(const ByteVec& disk, std::uint64_t run_sectors) {
    // Rounds up to whole sectors: 1500 bytes become 3 sectors, padded with zeros to 1536.
    const std::uint64_t sectors = (disk.size() + 511) / 512;
    ByteVec padded = disk;
    padded.resize(sectors * 512, 0);
    ByteVec data;
    std::vector<RunEntry> runs;
    bool zlib_next = false;
    for (std::uint64_t s = 0; s < sectors; s += run_sectors) {
        const std::uint64_t n = std::min(run_sectors, sectors - s);
        const ByteVec piece(padded.begin() + static_cast<std::ptrdiff_t>(s * 512),
                            padded.begin() + static_cast<std::ptrdiff_t>((s + n) * 512));
        // An all-zero piece stores no bytes, so its run has length 0. It also leaves zlib_next
        // alone, so the other pieces still alternate between raw and zlib, beginning with raw.
        if (std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; })) {
            runs.push_back({0x00000000, s, n, data.size(), 0});
            continue;
        }
        const ByteVec stored = zlib_next ? zlib_compress(piece) : piece;
        runs.push_back({zlib_next ? 0x80000005u : 0x00000001u, s, n, data.size(), stored.size()});
        data.insert(data.end(), stored.begin(), stored.end());
        zlib_next = !zlib_next;
    }
    return make_udif_raw(data, {make_mish(0, 0, runs)}, sectors);
}

// --- hand-made HFS+ ---------------------------------------------------------

namespace {

// Unlike the append functions, these overwrite bytes in place, so the buffer must already reach
// past the field.
void put16(ByteVec& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(ByteVec& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}
void put64(ByteVec& b, std::size_t at, std::uint64_t v) {
    put32(b, at, static_cast<std::uint32_t>(v >> 32));
    put32(b, at + 4, static_cast<std::uint32_t>(v));
}

}  // namespace

// Items are placed in the order given, without sorting. records_per_leaf and block_size must not
// be zero, and each leaf's records plus their 2-byte offsets must fit in node_size, since nothing
// here checks for overrun.
ByteVec build_hfs(const HfsBuild& layout) {
    const std::size_t ns = layout.node_size;
    const std::size_t per = layout.records_per_leaf;
    const std::size_t leaves = (layout.items.size() + per - 1) / per;
    const std::size_t bs = layout.block_size;
    // Node 0 is the header and the leaves follow it. Five items at two per leaf need 3 leaves, so
    // 4 nodes.
    ByteVec catalog((1 + leaves) * ns, 0);
    // Header node.
    catalog[8] = 1;
    put32(catalog, 24, leaves ? 1 : 0);
    put16(catalog, 32, layout.node_size);

    // File data behind the catalog, which starts at block 1.
    const std::size_t catalog_blocks = (catalog.size() + bs - 1) / bs;
    std::size_t next_block = 1 + catalog_blocks;
    // Folders keep the pair 0, 0. Block positions are settled here because the catalog records
    // written next must contain them.
    std::vector<std::pair<std::size_t, std::size_t>> placed(layout.items.size());  // start block, blocks
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        if (layout.items[i].folder) continue;
        const std::size_t blocks = (layout.items[i].data.size() + bs - 1) / bs;
        placed[i] = {next_block, blocks};
        next_block += blocks;
    }

    for (std::size_t leaf = 0; leaf < leaves; ++leaf) {
        const std::size_t base = (1 + leaf) * ns;
        const bool last = leaf + 1 == leaves;
        // Leaf 0 is node 1, so its successor is node leaf + 2. The last leaf takes its link from
        // the layout, so a test can choose where the chain ends or leads.
        put32(catalog, base, last ? layout.last_forward : static_cast<std::uint32_t>(leaf + 2));
        catalog[base + 8] = 0xFF;
        catalog[base + 9] = 1;
        std::size_t at = 14;
        std::uint16_t count = 0;
        for (std::size_t i = leaf * per; i < std::min(layout.items.size(), (leaf + 1) * per); ++i, ++count) {
            const HfsItem& it = layout.items[i];
            // Record offsets grow backwards from the end of the node: record 0 at ns - 2, record 1
            // at ns - 4.
            put16(catalog, base + ns - 2 * (count + 1), static_cast<std::uint16_t>(at));
            // Counts the 4-byte parent, the 2-byte name length and two bytes per character, but
            // not the length field itself. A two-character name gives 10, so a record at 14 has
            // its data at 26.
            const std::size_t key_length = 6 + 2 * it.name.size();
            put16(catalog, base + at, static_cast<std::uint16_t>(key_length));
            put32(catalog, base + at + 2, it.parent);
            put16(catalog, base + at + 6, static_cast<std::uint16_t>(it.name.size()));
            for (std::size_t k = 0; k < it.name.size(); ++k) put16(catalog, base + at + 8 + 2 * k, it.name[k]);
            std::size_t data = at + 2 + key_length;
            data += data & 1;
            put16(catalog, base + data, it.folder ? 1 : 2);
            put32(catalog, base + data + 8, it.id);
            std::size_t size = it.folder ? 88 : 248;
            if (!it.folder) {
                put64(catalog, base + data + 88, it.data.size());
                put32(catalog, base + data + 88 + 12, static_cast<std::uint32_t>(placed[i].second));
                // An empty file occupies no blocks, so its extent stays zero.
                if (placed[i].second) {
                    put32(catalog, base + data + 88 + 16, static_cast<std::uint32_t>(placed[i].first));
                    put32(catalog, base + data + 88 + 20, static_cast<std::uint32_t>(placed[i].second));
                }
            }
            at = data + size;
        }
        put16(catalog, base + 10, count);
    }

    // Adds one spare block after the last file.
    ByteVec disk(next_block * bs + bs, 0);
    put16(disk, 1024, layout.signature);
    put16(disk, 1026, 4);
    put32(disk, 1024 + 40, layout.block_size);
    put32(disk, 1024 + 44, static_cast<std::uint32_t>(disk.size() / bs));
    put64(disk, 1024 + 272, catalog.size());
    put32(disk, 1024 + 272 + 12, static_cast<std::uint32_t>(catalog_blocks));
    put32(disk, 1024 + 272 + 16, 1);
    put32(disk, 1024 + 272 + 20, static_cast<std::uint32_t>(catalog_blocks));
    // The catalog lands at byte block_size, after the header fields were written. Those end at
    // byte 1320, so a smaller block size would let the catalog overwrite some of them.
    std::copy(catalog.begin(), catalog.end(), disk.begin() + static_cast<std::ptrdiff_t>(bs));
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
        if (layout.items[i].folder) continue;
        std::copy(layout.items[i].data.begin(), layout.items[i].data.end(),
                  disk.begin() + static_cast<std::ptrdiff_t>(placed[i].first * bs));
    }
    return disk;
}

}  // namespace ddi_test
