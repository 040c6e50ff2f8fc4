/*
 * Checks the reading of HFS+ volumes held in memory, from the volume header and catalog down to
 * the folder tree written out. Volumes come from xorriso, or from build_hfs, whose fixed layout
 * lets a test change one field and name the exact error. Tests of the whole path go through
 * copy_tree, which runs copy_restore_folder and returns what is then on disk. Others open the
 * volume and then read its catalog, or call the fork readers directly. A refused catalog must also
 * leave an earlier result in the output folder as it was.
 */
#include "ddi_extract/hfs.hpp"

#include <gtest/gtest.h>

#include "ddi_extract/udif.hpp"
#include "fixtures.hpp"

namespace ddi_test {
namespace {

using namespace ddi_extract;
using K = DdiExtractError::Kind;

// A name ending in a slash is an empty folder. The payload's 70004 bytes are more than two of
// make_udif's 32 KiB runs, and its different ending shows up a copy that loses its end.
const std::map<std::string, std::string> kRestoreTree = {
    {"Restore/BuildManifest.plist", "<plist>manifest</plist>"},
    {"Restore/Firmware/Image4/payload.im4p", std::string(70000, 'f') + "tail"},
    {"Restore/Empty/", ""},
    {"Restore/zero-length", ""},
    {"Other/elsewhere.txt", "not copied"},
};

HfsItem folder(std::uint32_t parent, std::uint32_t id, std::u16string name) { return {parent, id, std::move(name), true, {}}; }
HfsItem file(std::uint32_t parent, std::uint32_t id, std::u16string name, std::string data) {
    return {parent, id, std::move(name), false, std::move(data)};
}

// Without `error` the copy must succeed; with it, the caller gets the failure to compare. The tree
// is read back in both cases, so a test can also check what a failed copy left behind.
std::map<std::string, std::string> copy_tree(const ByteVec& disk, const fs::path& out, DdiExtractError* error = nullptr) {
    auto r = copy_restore_folder(disk, out);
    if (error) *error = r.ok() ? DdiExtractError{} : r.error();
    else EXPECT_TRUE(r.ok()) << describe_extract_error(r.error());
    return read_tree(out);
}

TEST(Hfs, CopiesRestoreFromAXorrisoVolume) {
    TempDir dir;
    write_tree(dir / "src", kRestoreTree);
    const ByteVec disk = hfs_volume_of(dir / "src", dir.path());
    ASSERT_FALSE(disk.empty());
    const auto want = read_tree(dir / "src");
    auto got = copy_tree(disk, dir / "out");
    std::map<std::string, std::string> want_restore;
    for (const auto& [k, v] : want) {
        if (k.starts_with("Restore")) want_restore[k] = v;
    }
    EXPECT_EQ(got, want_restore);

    // Again over the earlier copy: files are replaced, the rest of the
    // output folder is left alone.
    write_bytes(dir / "out/Restore/BuildManifest.plist", bytes_of("stale"));
    write_bytes(dir / "out/keep.txt", bytes_of("mine"));
    got = copy_tree(disk, dir / "out");
    want_restore["keep.txt"] = "mine";
    EXPECT_EQ(got, want_restore);

    // The HX signature reads the same way.
    ByteVec hx = disk;
    // The signature is the two bytes at 1024, so this turns H+ into HX and changes nothing else.
    hx[1025] = 'X';
    EXPECT_EQ(copy_tree(hx, dir / "out-hx"), copy_tree(disk, dir / "out-hplus"));
}

TEST(Hfs, FindsRestoreInAnyCaseAndCopiesWhatIsSafe) {
    TempDir dir;
    HfsBuild b;
    // Names that can't serve as one plain path component are left out without failing the copy: a
    // colon, a backslash, two dots, nothing, or a NUL. A folder left out takes its contents with
    // it, so file 20 is missing too.
    b.items = {
        folder(2, 16, u"rEsToRe"),
        file(16, 17, u"ok.txt", "fine"),
        file(16, 18, u"a:b", "colon"),             // a slash on the volume's own terms
        folder(16, 19, u"back\\slash"),
        file(19, 20, u"under", "not copied"),
        file(16, 21, u"..", "dots"),
        file(16, 22, u"", "empty name"),
        file(16, 23, std::u16string(u"nul") + u'\0' + u"x", "nul"),
        file(16, 24, u"caf\u00e9 \U0001F600", "unicode"),
        file(16, 25, std::u16string(1, static_cast<char16_t>(0xD800)) + u"x", "lone surrogate"),
        folder(16, 26, u"empty"),
        file(2, 27, u"root-file", "outside"),
    };
    // Twelve records at three a leaf make four leaves, so the walk has to follow the forward links
    // to find them all.
    b.records_per_leaf = 3;
    const auto got = copy_tree(build_hfs(b), dir / "out");
    // The folder is written as Restore however the volume spells it. A surrogate pair becomes one
    // four-byte UTF-8 character, while a lone surrogate becomes U+FFFD, the bytes EF BF BD.
    const std::map<std::string, std::string> want = {
        {"Restore", "<dir>"},
        {"Restore/ok.txt", "fine"},
        {"Restore/caf\u00e9 \U0001F600", "unicode"},
        {"Restore/\xEF\xBF\xBDx", "lone surrogate"},
        {"Restore/empty", "<dir>"},
    };
    EXPECT_EQ(got, want);
}

TEST(Hfs, CatalogWalk) {
    HfsBuild b;
    b.items = {folder(2, 16, u"Restore"), file(16, 17, u"f", "data")};
    b.records_per_leaf = 1;
    {
        // A leaf chain that loops back stops after as many nodes as there are.
        HfsBuild loop = b;
        // With one record a leaf, node 1 holds the folder and node 2 the file. Node 2 now links
        // back to node 1, so the walk reads 1, 2, 1 and lists Restore, f, Restore.
        loop.last_forward = 1;
        const ByteVec disk = build_hfs(loop);
        auto vol = open_hfs_volume(disk);
        ASSERT_TRUE(vol.ok());
        auto entries = read_catalog(disk, *vol);
        ASSERT_TRUE(entries.ok()) << describe_extract_error(entries.error());
        EXPECT_EQ(entries->size(), 3u);  // three nodes: header and two leaves, the first met twice
        TempDir dir;
        EXPECT_EQ(copy_tree(disk, dir / "out"),
                  (std::map<std::string, std::string>{{"Restore", "<dir>"}, {"Restore/f", "data"}}));
    }
    {
        HfsBuild empty;
        DdiExtractError e;
        TempDir dir;
        copy_tree(build_hfs(empty), dir / "out", &e);
        EXPECT_EQ(e, DdiExtractError::member_missing("the Restore folder"));
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
}

// Catalogs whose folders lead back into themselves.
TEST(Hfs, FolderCyclesAreMalformed) {
    struct Case {
        const char* what;
        std::vector<HfsItem> items;
    };
    // Ids, not names, tie the tree together, so a folder whose id turns up again is refused. The
    // last case is no loop at all: folder 17 has two names under 16, and following both would copy
    // its contents twice.
    const std::vector<Case> cases = {
        {"held by itself", {folder(2, 16, u"Restore"), folder(16, 16, u"again")}},
        {"deeper cycle", {folder(2, 16, u"Restore"), folder(16, 17, u"a"), folder(17, 18, u"b"), folder(18, 16, u"c")}},
        {"one folder in two places", {folder(2, 16, u"Restore"), folder(16, 17, u"a"), folder(16, 17, u"b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HfsBuild b;
        b.items = c.items;
        TempDir dir;
        // An earlier import's result stays as it was.
        write_tree(dir / "out", {{"Restore/old", "working"}});
        DdiExtractError e;
        const auto got = copy_tree(build_hfs(b), dir / "out", &e);
        EXPECT_EQ(e.kind, K::BadCatalog);
        EXPECT_EQ(got, (std::map<std::string, std::string>{{"Restore", "<dir>"}, {"Restore/old", "working"}}));
    }
}

TEST(Hfs, VolumeAndForkFaults) {
    HfsBuild b;
    b.items = {folder(2, 16, u"Restore"), file(16, 17, u"f", std::string(9000, 'x'))};
    const ByteVec good = build_hfs(b);
    auto patched = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        ByteVec d = good;
        std::copy(bytes.begin(), bytes.end(), d.begin() + static_cast<std::ptrdiff_t>(at));
        return d;
    };
    struct Case {
        const char* what;
        ByteVec disk;
        DdiExtractError error;
    };
    // Offsets from the volume header at byte 1024: the block size at 40, the catalog's fork record
    // at 272. In that record the logical size is at 0, the total block count at 12 and the first
    // extent at 16.
    const std::size_t bs = 1024 + 40, cat = 1024 + 272;
    // The catalog starts at block 1, so 4096 is its header node and 2 * 4096 its first leaf. A
    // node has its kind at 8, its record count at 10, its records from 14 and their offsets at the
    // very end. The count 0x0801 is 2049, whose two-byte offsets alone need 4098 bytes of a
    // 4096-byte node. The extent start 0x00010000 is block 65536, 256 MiB into the disk.
    const std::vector<Case> cases = {
        {"short disk", ByteVec(1023, 0), DdiExtractError::truncated("hfs+ volume header")},
        {"no signature room", ByteVec(1025, 0), DdiExtractError::truncated("hfs+ field")},
        {"no block size room", ByteVec(good.begin(), good.begin() + 1060), DdiExtractError::truncated("hfs+ field")},
        {"bad signature", patched(1024, {'H', 'F'}), DdiExtractError::of(K::NotHfsPlus)},
        {"block size 0", patched(bs, {0, 0, 0, 0}), DdiExtractError::of(K::NotHfsPlus)},
        {"block size 3000", patched(bs, {0, 0, 0x0B, 0xB8}), DdiExtractError::of(K::NotHfsPlus)},
        {"catalog needs more extents", patched(cat + 12, {0, 0, 0, 99}), DdiExtractError::of(K::ForkTooFragmented)},
        {"catalog extent past the disk", patched(cat + 16, {0, 1, 0, 0}), DdiExtractError::truncated("hfs+ extent")},
        {"catalog fork longer than its extents", patched(cat, {0, 0, 0, 1, 0, 0, 0, 0}),
         DdiExtractError::truncated("hfs+ fork")},
        {"header node kind", patched(4096 + 8, {0}), DdiExtractError::of(K::BadCatalog)},
        {"node size not a power of two", patched(4096 + 32, {0x0F, 0xFF}), DdiExtractError::of(K::BadCatalog)},
        {"first leaf outside", patched(4096 + 24, {0, 0, 0, 9}), DdiExtractError::of(K::BadCatalog)},
        {"leaf kind", patched(2 * 4096 + 8, {0}), DdiExtractError::of(K::BadCatalog)},
        {"record offset outside", patched(3 * 4096 - 2, {0x10, 0x00}), DdiExtractError::of(K::BadCatalog)},
        {"too many records", patched(2 * 4096 + 10, {0x08, 0x01}), DdiExtractError::of(K::BadCatalog)},
        {"name outside the node", patched(2 * 4096 + 14 + 6, {0x7F, 0xFF}), DdiExtractError::truncated("hfs+ field")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        DdiExtractError e;
        copy_tree(c.disk, dir / "out", &e);
        EXPECT_EQ(e, c.error) << describe_extract_error(e);
    }
}

TEST(Hfs, FileForks) {
    const ByteVec disk(64 * 1024, 7);
    // Nine blocks are declared, but the eight extents hold one each. The fork is refused for the
    // ninth, although its 100 bytes would fit in the first block.
    HfsFork nine{100, 9, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}};
    EXPECT_EQ(read_fork_data(disk, 4096, nine).error().kind, K::ForkTooFragmented);
    HfsFork longer{5000, 2, {{1, 2}}};
    auto cut = read_fork_data(disk, 4096, longer);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut->size(), 5000u);
    HfsFork none{0, 0, {}};
    EXPECT_TRUE(read_fork_data(disk, 4096, none)->empty());
    // Extents stop at the first empty one; the bytes after it need not exist.
    ByteVec rec(24, 0);
    rec[7] = 10;       // logical size 10
    rec[15] = 1;       // total blocks
    rec[19] = 3;       // start block 3
    rec[23] = 1;       // one block
    EXPECT_EQ(read_fork_record(rec, 0).error(), DdiExtractError::truncated("hfs+ field"));
    rec.resize(32, 0);
    auto fork = read_fork_record(rec, 0);
    ASSERT_TRUE(fork.ok());
    EXPECT_EQ(fork->extents, (std::vector<HfsExtent>{{3, 1}}));
    // Start block times block size past 64 bits.
    HfsFork huge{1, 1, {{0xFFFFFFFF, 1}}};
    EXPECT_EQ(read_fork_data(disk, 0x80000000u, huge).error(), DdiExtractError::truncated("hfs+ extent"));
}

// What a volume's records say they hold is taken only as far as the volume
// holds it: extents that repeat one range, record offsets that list one
// record many times, files that together hold more than the disk.
TEST(Hfs, SizesAreBoundedByTheVolume) {
    const ByteVec disk(64 * 1024, 7);
    HfsFork whole{disk.size(), 16, {{0, 16}}};
    ASSERT_EQ(read_fork_data(disk, 4096, whole)->size(), disk.size());
    // Eight extents of 16 blocks match the declared 128, so the block count gives no reason to
    // refuse. The sum does: 512 KiB from a 64 KiB disk.
    HfsFork repeated{8 * disk.size(), 8 * 16, {{0, 16}, {0, 16}, {0, 16}, {0, 16}, {0, 16}, {0, 16}, {0, 16}, {0, 16}}};
    auto eight_times = read_fork_data(disk, 4096, repeated);
    ASSERT_FALSE(eight_times.ok()) << eight_times->size() << " bytes";
    EXPECT_EQ(eight_times.error(), DdiExtractError::of(K::BadCatalog));
    {
        // Two files that each hold the whole disk.
        const std::vector<CatalogEntry> entries = {{"a", 16, 17, whole}, {"b", 16, 18, whole}};
        TempDir dir;
        auto copied = copy_catalog_folder(disk, 4096, entries, 16, dir.path());
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(copied.error(), DdiExtractError::of(K::BadCatalog));
    }

    HfsBuild b;
    b.items = {folder(2, 16, u"Restore"), file(16, 17, u"f", "data")};
    ByteVec volume = build_hfs(b);
    auto vol = open_hfs_volume(volume);
    ASSERT_TRUE(vol.ok());
    ASSERT_EQ(read_catalog(volume, *vol)->size(), 2u);
    // The leaf's offsets all pointed at its first record: one record listed
    // 40 times.
    const std::size_t leaf = 2 * 4096;
    volume[leaf + 10] = 0;
    volume[leaf + 11] = 40;
    // Record offsets are big-endian 16-bit values growing back from the node's end, so entry i is
    // at 4096 - 2 * (i + 1). The value 14 is the first record, right after the node's 14-byte
    // descriptor.
    for (std::size_t i = 0; i < 40; ++i) {
        volume[leaf + 4096 - 2 * (i + 1)] = 0;
        volume[leaf + 4096 - 2 * (i + 1) + 1] = 14;
    }
    auto listed = read_catalog(volume, *vol);
    ASSERT_FALSE(listed.ok()) << listed->size() << " entries";
    EXPECT_EQ(listed.error(), DdiExtractError::of(K::BadCatalog));
}

TEST(Hfs, XorrisoVolumeThroughOurUdifAgreesWith7zip) {
    if (!have_tool("7zz")) GTEST_SKIP() << "7zz not installed";
    TempDir dir;
    write_tree(dir / "src", kRestoreTree);
    const ByteVec disk = hfs_volume_of(dir / "src", dir.path());
    write_bytes(dir / "image.dmg", make_udif(disk));
    ASSERT_TRUE(sh("cd " + quote(dir.path()) + " && 7zz x -y -o7z image.dmg >/dev/null 2>&1"));
    const ByteVec dmg = read_bytes(dir / "image.dmg");
    MemoryInput in(dmg);
    auto image = read_udif_image(in);
    ASSERT_TRUE(image.ok());
    const auto ours = copy_tree(ByteVec(image->bytes().begin(), image->bytes().end()), dir / "out");
    // 7-Zip reads the image and its volume on its own, into a folder named
    // after the volume.
    std::map<std::string, std::string> theirs;
    for (const auto& [k, v] : read_tree(dir / "7z")) {
        const auto slash = k.find('/');
        if (slash != std::string::npos && k.compare(slash + 1, 7, "Restore") == 0) theirs[k.substr(slash + 1)] = v;
    }
    // Restore, its manifest, Firmware, Image4, the payload, Empty and zero-length make seven. The
    // count keeps two empty trees from passing as equal.
    EXPECT_EQ(ours.size(), 7u);
    EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace ddi_test
