/*
 * Checks that a UDIF image is rebuilt into the right disk bytes, and that damaged or oversized
 * images are refused with the right error. Images are made as a data area, a property list of
 * block tables and a 512-byte trailer, then spoiled one field at a time. Most tests run the whole
 * reader through read(), while the block table and block map parsers are also called alone.
 * SparseInput stands in for very large files and counts the bytes read, which lets the last tests
 * show that a stated length is judged before it is acted on.
 */
#include "ddi_extract/udif.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace ddi_test {
namespace {

using namespace ddi_extract;
using K = DdiExtractError::Kind;

// Run type codes as they are stored in a block table.
constexpr std::uint32_t kRaw = 1, kZero = 0, kIgnore = 2, kZlib = 0x80000005;

ExtractResult<DiskImage> read(const ByteVec& dmg) {
    MemoryInput in(dmg);
    return read_udif_image(in);
}

ByteVec as_vec(const DiskImage& d) { return ByteVec(d.bytes().begin(), d.bytes().end()); }

// A disk with zero stretches, text and noise.
ByteVec sample_disk() {
    // 300 sectors: noise fills sectors 10 to 79, text fills 200 to 259, and the rest stay zero.
    ByteVec disk(512 * 300, 0);
    const ByteVec noise = pseudo_random(512 * 70, 5);
    std::copy(noise.begin(), noise.end(), disk.begin() + 512 * 10);
    // The index stays below 7, so the literal's closing NUL is never copied. 512 leaves 1 when
    // divided by 7, so each text sector starts one letter after the last, and neighbouring sectors
    // that were swapped would show.
    for (std::size_t i = 512 * 200; i < 512 * 260; ++i) disk[i] = static_cast<std::uint8_t>("abcdefg"[i % 7]);
    return disk;
}

TEST(Udif, RebuildsTheDiskAndAgreesWithDmg2img) {
    TempDir dir;
    const ByteVec disk = sample_disk();
    const ByteVec dmg = make_udif(disk, 16);
    auto got = read(dmg);
    ASSERT_TRUE(got.ok()) << describe_extract_error(got.error());
    EXPECT_EQ(as_vec(*got), disk);

    // Comes after the reader's own check, which therefore still runs on machines without the tool,
    // though the test is then reported as skipped.
    if (!have_tool("dmg2img")) GTEST_SKIP() << "dmg2img not installed";
    // An independent reader of the same image.
    write_bytes(dir / "a.dmg", dmg);
    ASSERT_TRUE(sh("dmg2img -s " + quote(dir / "a.dmg") + " " + quote(dir / "a.img") + " >/dev/null 2>&1"));
    EXPECT_EQ(read_bytes(dir / "a.img"), disk);
}

TEST(Udif, RunSemantics) {
    // Two tables, overlapping runs (the later wins), uncovered sectors zero,
    // zero-fill and ignore leave earlier data alone, extra zlib output ignored.
    ByteVec data;
    const ByteVec a(1024, 'a'), b(512, 'b');
    const ByteVec z = zlib_compress(ByteVec(2048, 'z'));  // four sectors' worth for a two-sector run
    data.insert(data.end(), a.begin(), a.end());
    data.insert(data.end(), b.begin(), b.end());
    data.insert(data.end(), z.begin(), z.end());
    // A run lists type, first sector, sector count, stored offset and stored length. The raw run
    // fills sectors 0 and 1 with 'a'; the zero run over sector 0 and the ignore run over sector 1
    // must not clear them.
    const ByteVec t1 = make_mish(0, 0, {{kRaw, 0, 2, 0, 1024}, {kZero, 0, 1, 0, 0}, {kIgnore, 1, 1, 0, 0}});
    // Sectors and offsets in a run count from its table's own start. The raw run goes to sector 4
    // + 1 = 5 from file offset 1024. The zlib run goes to sectors 6 and 7 from 1024 + 512 = 1536,
    // and only the first 1024 of its 2048 inflated bytes are used.
    const ByteVec t2 = make_mish(4, 1024, {{kRaw, 1, 1, 0, 512}, {kZlib, 2, 2, 512, z.size()}});
    auto got = read(make_udif_raw(data, {t1, t2}, 10));
    ASSERT_TRUE(got.ok()) << describe_extract_error(got.error());
    // Sectors 2 to 4, 8 and 9 are covered by no run and must read as zero.
    ByteVec want(10 * 512, 0);
    std::fill(want.begin(), want.begin() + 1024, 'a');
    std::fill(want.begin() + 5 * 512, want.begin() + 6 * 512, 'b');
    std::fill(want.begin() + 6 * 512, want.begin() + 8 * 512, 'z');
    EXPECT_EQ(as_vec(*got), want);

    // A bare trailer of a disk with no sectors is a valid, empty image.
    auto empty = read(make_udif_raw({}, {make_mish(0, 0, {})}, 0));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 0u);
}

TEST(Udif, BlockTables) {
    // The terminator ends the table whatever the run count says.
    ByteVec t = make_mish(7, 100, {{kRaw, 0, 1, 0, 512}, {0xFFFFFFFF, 1, 0, 0, 0}}, false, 3);
    // The table states three runs but holds one, followed by the 0xFFFFFFFF terminator. The
    // terminator isn't kept as a run, and the missing third entry is no fault because reading
    // stops before it.
    auto table = parse_block_table(t);
    ASSERT_TRUE(table.ok());
    ASSERT_EQ(table->runs.size(), 1u);
    EXPECT_EQ(table->first_sector, 7u);
    EXPECT_EQ(table->data_offset, 100u);

    struct Case {
        const char* what;
        ByteVec bytes;
        DdiExtractError error;
    };
    ByteVec cut_terminator = make_mish(0, 0, {{kRaw, 0, 1, 0, 512}});
    cut_terminator.resize(cut_terminator.size() - 1);
    // Two entries are stated, one is present and no terminator closes the table, so the parser
    // runs off the end looking for the second.
    ByteVec no_terminator = make_mish(0, 0, {{kRaw, 0, 1, 0, 512}}, false, 2);
    ByteVec short_header = make_mish(0, 0, {});
    // The header is 204 bytes with the run count last, so this cuts off the final byte of that
    // count.
    short_header.resize(203);
    // Input too short for the signature counts as a bad table, not as a truncated one. Only after
    // the signature matches does a short read become a truncation.
    const std::vector<Case> cases = {
        {"no signature", bytes_of("mis"), DdiExtractError::of(K::BadBlkx)},
        {"wrong signature", bytes_of(std::string(300, 'x')), DdiExtractError::of(K::BadBlkx)},
        {"short header", short_header, DdiExtractError::truncated("udif field")},
        {"cut terminator", cut_terminator, DdiExtractError::truncated("udif field")},
        {"missing entry", no_terminator, DdiExtractError::truncated("udif field")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parse_block_table(c.bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Udif, RunKindsAndLabels) {
    EXPECT_EQ(run_kind_label(block_run_kind(0x80000006)), "unsupported(0x80000006)");
    EXPECT_EQ(run_kind_label(block_run_kind(0x7FFFFFFE)), "unsupported(0x7ffffffe)");
    EXPECT_EQ(run_kind_label(block_run_kind(0x80000005)), "zlib");
    BlockMap map;
    // Across both tables the types are raw, 7, raw, 8, 7, zero. Each is kept where it first
    // appears, which gives raw, 7, 8, zero.
    map.tables.push_back(BlockTable{{{block_run_kind(kRaw)}, {block_run_kind(7)}, {block_run_kind(kRaw)}}, 0, 0, 0});
    map.tables.push_back(BlockTable{{{block_run_kind(8)}, {block_run_kind(7)}, {block_run_kind(kZero)}}, 0, 0, 0});
    const auto kinds = distinct_run_kinds(map);
    ASSERT_EQ(kinds.size(), 4u);
    EXPECT_EQ(kinds[1].type, 7u);
    EXPECT_EQ(kinds[2].type, 8u);
}

TEST(Udif, Faults) {
    struct Case {
        const char* what;
        ByteVec dmg;
        DdiExtractError error;
    };
    ByteVec data(1024, 'r');
    const ByteVec ok_table = make_mish(0, 0, {{kRaw, 0, 2, 0, 1024}});
    // Laid out as 1024 data bytes, the block map, then the trailer in the last 512 bytes. The
    // edits below rely on that: they count trailer fields from the end of the file and take the
    // map to start at 1024.
    const ByteVec good = make_udif_raw(data, {ok_table}, 2);
    ByteVec no_koly = good;
    no_koly[no_koly.size() - 512] = 'K';
    ByteVec no_map = good;
    // Bytes 224 to 231 of the trailer are the block map's length; zero there means the image has
    // no map.
    std::fill(no_map.end() - 512 + 224, no_map.end() - 512 + 232, 0);
    ByteVec map_past_end = good;
    // Sets the top byte of the map's offset, at 216 in the trailer, which puts the map far past
    // the end of the file.
    map_past_end[map_past_end.size() - 512 + 216] = 0x7F;
    ByteVec bad_plist = good;
    std::fill(bad_plist.begin() + 1024, bad_plist.begin() + 1030, 'x');
    // 700 bytes inflate from this, while the run that uses it must fill two sectors, 1024 bytes.
    const ByteVec z = zlib_compress(ByteVec(700, 'z'));
    ByteVec zdata = data;
    zdata.insert(zdata.end(), z.begin(), z.end());
    ByteVec sectors_overflow = good;
    // Bytes 492 to 499 are the sector count. With every bit set, multiplying by 512 no longer fits
    // in 64 bits.
    std::fill(sectors_overflow.end() - 512 + 492, sectors_overflow.end() - 512 + 500, 0xFF);
    // An unsupported run fails the image even as the last run of the last table. The raw case
    // stores 1000 bytes for two sectors, which need exactly 1024. In the overflowing offset case
    // UINT64_MAX + 2 would wrap to 1, a place inside the file, so a plain addition would read the
    // wrong bytes instead of failing.
    const std::vector<Case> cases = {
        {"511 bytes", ByteVec(511, 0), DdiExtractError::truncated("koly trailer")},
        {"no koly", no_koly, DdiExtractError::of(K::NotUdif)},
        {"no block map", no_map, DdiExtractError::of(K::NoXmlBlockMap)},
        {"block map past the end", map_past_end, DdiExtractError::io("failed to fill whole buffer")},
        {"empty blkx", make_udif_raw(data, {}, 2), DdiExtractError::of(K::BadBlkx)},
        {"unsupported run, last of last table",
         make_udif_raw(data, {ok_table, make_mish(2, 0, {{kZero, 0, 1, 0, 0}, {0x80000006, 1, 1, 0, 10}})}, 4),
         DdiExtractError::unsupported_run("unsupported(0x80000006)")},
        {"comment type is unsupported too", make_udif_raw(data, {make_mish(0, 0, {{0x7FFFFFFE, 0, 1, 0, 0}})}, 2),
         DdiExtractError::unsupported_run("unsupported(0x7ffffffe)")},
        {"raw length", make_udif_raw(data, {make_mish(0, 0, {{kRaw, 0, 2, 0, 1000}})}, 2),
         DdiExtractError::run_length(1024, 1000)},
        {"run past the disk", make_udif_raw(data, {make_mish(0, 0, {{kZero, 0, 3, 0, 0}})}, 2),
         DdiExtractError::of(K::BadBlkx)},
        {"run range overflows", make_udif_raw(data, {make_mish(UINT64_MAX / 2, 0, {{kZero, 0, 1, 0, 0}})}, 2),
         DdiExtractError::of(K::BadBlkx)},
        {"disk size overflows", sectors_overflow, DdiExtractError::of(K::BadBlkx)},
        {"stored past the file", make_udif_raw(data, {make_mish(0, 0, {{kRaw, 0, 2, 1 << 20, 1024}})}, 2),
         DdiExtractError::io("failed to fill whole buffer")},
        {"stored offset overflows", make_udif_raw(data, {make_mish(0, UINT64_MAX, {{kRaw, 0, 2, 2, 1024}})}, 2),
         DdiExtractError::io("failed to fill whole buffer")},
        {"zlib ends early", make_udif_raw(zdata, {make_mish(0, 1024, {{kZlib, 0, 2, 0, z.size()}})}, 2),
         DdiExtractError::decompress("zlib run: failed to fill whole buffer")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read(c.dmg);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error) << describe_extract_error(r.error());
    }
    EXPECT_EQ(read(bad_plist).error().kind, K::Plist);
    // The stored bytes are all 'r', 0x72. The low four bits of a zlib stream's first byte must be
    // 8 and here they are 2, so inflating fails at once.
    auto corrupt = read(make_udif_raw(data, {make_mish(0, 0, {{kZlib, 0, 2, 0, 1024}})}, 2));
    ASSERT_FALSE(corrupt.ok());
    EXPECT_EQ(corrupt.error().kind, K::Decompress);
    EXPECT_TRUE(corrupt.error().text.starts_with("zlib run: ")) << corrupt.error().text;
}

// Overwrites eight bytes in place, highest first; `b` must already reach to at + 8.
void set_be64(ByteVec& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// A file of `size` bytes, zero but for the pieces placed in it, that counts
// what is read from it: large files without their bytes.
class SparseInput final : public SeekableInput {
public:
    explicit SparseInput(std::uint64_t size) : size_(size) {}
    // Doesn't extend the file: a part of a piece beyond `size` is never read. Where pieces
    // overlap, the one placed last wins, because read() copies them in order.
    void place(std::uint64_t at, ByteVec bytes) { pieces_.emplace_back(at, std::move(bytes)); }
    ExtractResult<std::uint64_t> size() override { return size_; }
    ExtractVoid seek(std::uint64_t offset) override {
        pos_ = offset;
        return {};
    }
    // Clears the destination, then lays over it whatever part of each piece falls inside the range
    // being read. Every call walks all bytes of all pieces, so pieces should stay small.
    ExtractResult<std::size_t> read(MutableBytes dst) override {
        // Capping the position at the size keeps the subtraction from wrapping when a seek went
        // past the end; such a read returns 0.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(dst.size(), size_ - std::min(pos_, size_)));
        std::fill_n(dst.begin(), n, 0);
        for (const auto& [at, bytes] : pieces_) {
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (at + i >= pos_ && at + i < pos_ + n) dst[at + i - pos_] = bytes[i];
            }
        }
        pos_ += n;
        bytes_read += n;
        return n;
    }
    std::uint64_t bytes_read = 0;

private:
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
    std::vector<std::pair<std::uint64_t, ByteVec>> pieces_;
};

// The image's data area at the start of a sparse file and its block map and
// trailer at the end, `gap` zero bytes apart.
SparseInput spread(const ByteVec& data_area, const std::vector<ByteVec>& tables, std::uint64_t sectors,
                   std::uint64_t gap) {
    const ByteVec dmg = make_udif_raw(data_area, tables, sectors);
    ByteVec tail(dmg.begin() + static_cast<std::ptrdiff_t>(data_area.size()), dmg.end());
    // The map has moved `gap` bytes further on, so its offset in the trailer must follow. The
    // offsets of the runs stay right because the data area is still at the start.
    set_be64(tail, tail.size() - 512 + 216, data_area.size() + gap);
    SparseInput in(data_area.size() + gap + tail.size());
    in.place(0, data_area);
    in.place(data_area.size() + gap, tail);
    return in;
}

// Sizes the image states are taken only as far as its block tables and its
// file back them, and never past the cap, before anything is allocated.
TEST(Udif, HostileSizesAreBoundedBeforeAllocation) {
    const ByteVec data(1024, 'r');
    const ByteVec two_sectors = make_mish(0, 0, {{kRaw, 0, 2, 0, 1024}});
    const std::uint64_t cap_sectors = kMaxDiskImage / 512;
    struct Case {
        const char* what;
        ByteVec dmg;
        DdiExtractError error;
    };
    // The 8 TiB trailer isn't backed by its tables either, yet the error is about size, so the cap
    // is judged first. In the second case the tables do cover all 2 + (cap_sectors - 1) sectors,
    // which leaves the cap as the only reason to refuse. The last two ask for more than 2048
    // sectors beyond what is described; a table without runs adds nothing, however far away it
    // claims to start.
    const std::vector<Case> cases = {
        {"8 TiB trailer", make_udif_raw(data, {two_sectors}, std::uint64_t{1} << 34),
         DdiExtractError::disk_too_large(std::uint64_t{1} << 43)},
        {"one sector past the cap, backed by a table",
         make_udif_raw(data, {two_sectors, make_mish(2, 0, {{kZero, 0, cap_sectors - 1, 0, 0}})}, cap_sectors + 1),
         DdiExtractError::disk_too_large(kMaxDiskImage + 512)},
        {"largest sector count that does not overflow", make_udif_raw(data, {two_sectors}, UINT64_MAX / 512),
         DdiExtractError::disk_too_large(UINT64_MAX / 512 * 512)},
        {"a disk the tables do not back", make_udif_raw(data, {two_sectors}, 2 + 2048 + 1),
         DdiExtractError::of(K::BadBlkx)},
        {"a far table without runs",
         make_udif_raw(data, {two_sectors, make_mish(UINT64_MAX - 1, 0, {})}, 2 + 4096), DdiExtractError::of(K::BadBlkx)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read(c.dmg);
        ASSERT_FALSE(r.ok()) << "a disk of " << r->size() << " bytes";
        EXPECT_EQ(r.error(), c.error) << describe_extract_error(r.error());
    }

    // A tail of up to 1 MiB past what the tables describe stays zero.
    auto tail = read(make_udif_raw(data, {two_sectors}, 2 + 2048));
    ASSERT_TRUE(tail.ok()) << describe_extract_error(tail.error());
    EXPECT_EQ(tail->size(), (2 + 2048) * 512u);
    // Byte 1023 is the last one the table describes and byte 1024 is the first of the tail.
    EXPECT_EQ(tail->bytes()[1023], 'r');
    EXPECT_EQ(tail->bytes()[1024], 0);
}

TEST(Udif, StoredLengthsAreNotReadAhead) {
    constexpr std::uint64_t kMiB = 1 << 20;
    const ByteVec z = zlib_compress(ByteVec(1024, 'z'));
    {
        // A block map over its cap is refused unread.
        SparseInput in = spread({}, {make_mish(0, 0, {})}, 0, 64 * kMiB);
        const std::uint64_t size = *in.size();
        ByteVec trailer(512);
        ASSERT_TRUE(read_exact_at(in, size - 512, trailer).ok());
        set_be64(trailer, 216, 0);
        // With offset 0 this length still ends inside the file, so it is refused for its size and
        // not for running past the end.
        set_be64(trailer, 224, 64 * kMiB + 1);
        // Placed after the original trailer and over it, so reads now see the changed fields.
        in.place(size - 512, trailer);
        // Drops the 512 bytes counted when the test fetched the trailer itself. The limit below
        // then leaves room for the reader's own look at the trailer and nothing more.
        in.bytes_read = 0;
        auto r = read_udif_image(in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), DdiExtractError::of(K::NoXmlBlockMap));
        EXPECT_LE(in.bytes_read, 512u);
    }
    {
        // A zlib run is inflated from the file until its sectors are full;
        // what its stored length says lies beyond is never read.
        SparseInput in = spread(z, {make_mish(0, 0, {{kZlib, 0, 2, 0, 48 * kMiB}})}, 2, 48 * kMiB);
        // The run claims 48 MiB and the gap makes the file long enough to hold it, so the length
        // can't be faulted. The two sectors are full after 1024 inflated bytes, and the count
        // shows that reading ended near there.
        auto got = read_udif_image(in);
        ASSERT_TRUE(got.ok()) << describe_extract_error(got.error());
        EXPECT_EQ(as_vec(*got), ByteVec(1024, 'z'));
        EXPECT_LT(in.bytes_read, kMiB);
    }
    {
        // A raw run's length is checked before any of it is read.
        SparseInput in = spread(ByteVec(1024, 'r'), {make_mish(0, 0, {{kRaw, 0, 2, 0, 40 * kMiB}})}, 2, 48 * kMiB);
        // The 40 MiB lie inside the file here too, so the error has to come from comparing the
        // length with the run's two sectors, 1024 bytes.
        auto r = read_udif_image(in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), DdiExtractError::run_length(1024, 40 * kMiB));
        EXPECT_LT(in.bytes_read, kMiB);
    }
}

TEST(Udif, BlockMapShapes) {
    // Each text is a well-formed property list with the wrong type one level deeper than the last:
    // the root, resource-fork, blkx, an entry of blkx, and the entry's Data, which is a string
    // here.
    for (const std::string xml : {
             "<plist version=\"1.0\"><array/></plist>",
             "<plist version=\"1.0\"><dict><key>resource-fork</key><array/></dict></plist>",
             "<plist version=\"1.0\"><dict><key>resource-fork</key><dict><key>blkx</key><dict/></dict></dict></plist>",
             "<plist version=\"1.0\"><dict><key>resource-fork</key><dict><key>blkx</key><array><string>x</string>"
             "</array></dict></dict></plist>",
             "<plist version=\"1.0\"><dict><key>resource-fork</key><dict><key>blkx</key><array><dict><key>Data</key>"
             "<string>x</string></dict></array></dict></dict></plist>",
         }) {
        SCOPED_TRACE(xml);
        auto r = parse_block_map(bytes_of(xml), 1);
        ASSERT_FALSE(r.ok());
        // The fault is one of shape, so the kind is BadBlkx. Text that can't be parsed as a
        // property list gives Plist instead, as bad_plist in the Faults test shows.
        EXPECT_EQ(r.error().kind, K::BadBlkx);
    }
}

}  // namespace
}  // namespace ddi_test
