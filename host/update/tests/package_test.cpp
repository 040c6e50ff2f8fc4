/*
 * Checks reading, decompressing and unpacking of update packages on archives built in memory. The
 * tests enter at three depths: read_tar gets plain tar bytes, decompress_package gets those bytes
 * after xz() has packed them, and unpack_package gets a file in a temporary folder and a target
 * beside it. Most broken inputs start as a well-formed archive that is then cut, flipped or
 * extended at a chosen place, so the offsets used depend on the tar and xz layouts. Where
 * unpacking is refused, the tests look at the disk as well as at the result, since files may have
 * been written before the fault was found.
 */
#include <lzma.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tar_writer.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/update/package.hpp"

// The entries below name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veltrani::update {
namespace {

using testing::TarWriter;

// Packs bytes into one xz stream in a single call. The output buffer has to be big enough
// beforehand, because the encoder fails rather than growing it: half as much again covers data
// that does not shrink, and the extra 1024 bytes cover headers and footer when the input is tiny.
// A failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::vector<std::uint8_t> xz(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(in.size() + in.size() / 2 + 1024);
    std::size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos,
                                      out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

TEST(UpdatePackage, ReadsFilesFoldersAndModes) {
    const auto tar = TarWriter()
                         .add({.name = "./", .type = '5', .mode = 0755})
                         .add({.name = "bin/", .type = '5', .mode = 0755})
                         .add({.name = "bin/tool", .contents = "#!x", .mode = 0755})
                         .add({.name = "readme.txt", .contents = std::string(1000, 'r')})
                         .add({.name = "c.txt", .contents = "deep", .prefix = "a/b"})
                         .add({.name = "./d//e.txt", .contents = ""})
                         .finish();
    auto entries = read_tar(tar);
    ASSERT_TRUE(entries) << entries.error().message;
    // Six entries go in and five come out: "./" is the target folder itself and yields no entry.
    // The indexes below are therefore one less than the order of the add calls.
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ((*entries)[0].path, "bin");
    EXPECT_EQ((*entries)[0].kind, TarEntry::Kind::Directory);
    EXPECT_EQ((*entries)[1].path, "bin/tool");
    EXPECT_TRUE((*entries)[1].executable);
    EXPECT_EQ((*entries)[2].size, 1000u);
    EXPECT_FALSE((*entries)[2].executable);
    // The offset counts from the start of the tar to the file's contents, past its header, so a
    // caller can take the contents straight from the archive. Contents of a single repeated letter
    // show that it lands inside them, not that it is their first byte.
    EXPECT_EQ(std::string(tar.begin() + static_cast<long>((*entries)[2].offset),
                          tar.begin() + static_cast<long>((*entries)[2].offset + 3)),
              "rrr");
    // The header's prefix field is joined to the name with a slash. The next entry shows that a
    // leading "./" and doubled slashes are dropped, so one file has one spelling when paths are
    // compared.
    EXPECT_EQ((*entries)[3].path, "a/b/c.txt");
    EXPECT_EQ((*entries)[4].path, "d/e.txt");
}

TEST(UpdatePackage, RefusesUnsafeAndMalformedArchives) {
    using E = TarWriter::Entry;
    struct Case {
        const char* what;
        std::vector<std::uint8_t> tar;
    };
    auto one = [](E e) { return TarWriter().add(std::move(e)).finish(); };
    auto bad_checksum = one({.name = "a", .contents = "x"});
    // The name's first byte goes from 'a' to 'b' while the stored checksum stays, so the sum of
    // the header bytes is now one too high.
    bad_checksum[0] = 'b';
    auto cut = one({.name = "a", .contents = std::string(2000, 'x')});
    // 2000 bytes of contents fill four 512-byte blocks. After the cut, the header and the first of
    // them are left, so the size in the header promises more than there is.
    cut.resize(1024);
    auto no_end = TarWriter().add({.name = "a", .contents = "x"}).finish();
    // One header block and one block of contents make 1024 bytes, so this entry is whole and just
    // the zero blocks that end an archive are gone.
    no_end.resize(1024);
    auto not_ustar = one({.name = "a", .contents = "x"});
    // Byte 257 is where a ustar header holds its magic word.
    std::copy_n("gnu  ", 5, not_ustar.begin() + 257);
    const Case cases[] = {
        {"absolute path", one({.name = "/etc/passwd", .contents = "x"})},
        {"parent folder", one({.name = "../outside", .contents = "x"})},
        {"parent folder inside", one({.name = "a/../../outside", .contents = "x"})},
        {"parent folder in prefix", one({.name = "x", .contents = "x", .prefix = ".."})},
        {"backslash", one({.name = "..\\outside", .contents = "x"})},
        {"drive letter", one({.name = "C:evil", .contents = "x"})},
        {"control character", one({.name = "a\tb", .contents = "x"})},
        {"symbolic link", one({.name = "l", .type = '2', .link = "/etc"})},
        {"inner symbolic link", one({.name = "l", .type = '2', .link = "a"})},
        {"hard link", one({.name = "l", .type = '1', .link = "a"})},
        {"device", one({.name = "d", .type = '3'})},
        {"long-name extension", one({.name = "././@LongLink", .contents = "x", .type = 'L'})},
        {"same path twice", TarWriter().add({.name = "a", .contents = "1"}).add({.name = "a", .contents = "2"}).finish()},
        {"same path in other case", TarWriter().add({.name = "App.exe"}).add({.name = "app.EXE"}).finish()},
        {"file then folder under it", TarWriter().add({.name = "a"}).add({.name = "a/b"}).finish()},
        {"folder then file of its name", TarWriter().add({.name = "a/b"}).add({.name = "a"}).finish()},
        {"bad checksum", bad_checksum},
        {"cut short", cut},
        {"no end marker", no_end},
        {"not ustar", not_ustar},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        const auto got = read_tar(c.tar);
        EXPECT_FALSE(got) << c.what;
        // The error may be read only when the call failed. EXPECT together with this test lets the
        // remaining cases run after one archive is wrongly accepted.
        if (!got) {
            EXPECT_EQ(got.error().kind, UpdateErrorKind::Package) << c.what;
        }
    }
}

TEST(UpdatePackage, LimitsAreKept) {
    const auto tar = TarWriter().add({.name = "a", .contents = std::string(600, 'a')}).add({.name = "b"}).finish();
    // The limit is inclusive and here counts file contents, not headers or padding: "a" has 600
    // bytes and "b" none, so 600 passes and 599 does not. Fields left out of the braces keep their
    // defaults.
    EXPECT_FALSE(read_tar(tar, {.max_unpacked_bytes = 599}));
    EXPECT_TRUE(read_tar(tar, {.max_unpacked_bytes = 600}));
    EXPECT_FALSE(read_tar(tar, {.max_entries = 1}));

    const auto packed = xz(tar);
    // For decompression the limit is on the whole tar, headers, padding and end marker included,
    // so the exact size passes and one byte less is refused.
    EXPECT_FALSE(decompress_package(packed, tar.size() - 1));
    auto plain = decompress_package(packed, tar.size());
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, tar);

    // The limit of 1 MiB is far above the size of this tar, so the three refusals below come from
    // the damage and not from the size.
    auto garbage = packed;
    garbage[garbage.size() / 2] ^= 0xff;
    EXPECT_FALSE(decompress_package(garbage, 1 << 20));
    auto trailing = packed;
    trailing.push_back(1);
    EXPECT_FALSE(decompress_package(trailing, 1 << 20));
    auto truncated = packed;
    // An xz stream ends in a 12-byte footer, so all the compressed data is still there and just
    // the end of the footer is missing.
    truncated.resize(truncated.size() - 4);
    EXPECT_FALSE(decompress_package(truncated, 1 << 20));
}

TEST(UpdatePackage, UnpacksOnlyWhenEverythingChecksOut) {
    veltrani::testing::TempDir dir;
    const auto good = xz(TarWriter()
                             .add({.name = "tool", .contents = "run me", .mode = 0755})
                             .add({.name = "data/info.txt", .contents = "hello"})
                             .finish());
    dir.write("good.tar.xz", good);
    auto written = unpack_package(dir / "good.tar.xz", dir / "out");
    ASSERT_TRUE(written) << written.error().message;
    // The result lists the files in archive order. The archive has no entry for the folder "data",
    // which is made from the file's path and is not listed.
    EXPECT_EQ(*written, (std::vector<std::string>{"tool", "data/info.txt"}));
    EXPECT_EQ(dir.read("out/data/info.txt"), (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
#ifndef _WIN32
    using std::filesystem::perms;
    EXPECT_NE(std::filesystem::status(dir / "out/tool").permissions() & perms::owner_exec, perms::none);
    EXPECT_EQ(std::filesystem::status(dir / "out/data/info.txt").permissions() & perms::owner_exec, perms::none);
#endif

    // The bad entry comes last: nothing before it may have been written.
    const auto bad = xz(TarWriter().add({.name = "first", .contents = "1"}).add({.name = "../escape"}).finish());
    dir.write("bad.tar.xz", bad);
    EXPECT_FALSE(unpack_package(dir / "bad.tar.xz", dir / "out2"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out2/first"));
    // From the target "out2", the path "../escape" would land directly in the temporary folder, so
    // that is where to look for it.
    EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

// An archive whose xz form is bigger than one piece of the reader, so that the
// reader takes its input in several goes: incompressible contents.
std::vector<std::uint8_t> many_piece_tar(std::string& contents) {
    contents.resize(300 * 1000);
    std::uint32_t x = 99;
    for (char& c : contents) {
        // Unsigned arithmetic wraps, which the generator relies on. The top byte is taken because
        // the low bits of such a generator repeat after short periods and would compress. The
        // fixed seed gives the same contents on each call.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return TarWriter().add({.name = "app.bin", .contents = contents}).add({.name = "lib/b.txt", .contents = "new"}).finish();
}

TEST(UpdatePackage, DamagedPackageFilesAreRefusedAndLeaveNothingBehind) {
    veltrani::testing::TempDir dir;
    std::string contents;
    const auto tar = many_piece_tar(contents);
    const auto packed = xz(tar);
    // Keeps the test meaningful: 4 * 64 * 1024 is 262144 bytes, and the 300000 bytes that cannot
    // be compressed stay above that. With a smaller package, the damage below might fall within
    // the first read.
    ASSERT_GT(packed.size(), 4u * 64 * 1024);
    dir.write("good.tar.xz", packed);
    auto good = unpack_package(dir / "good.tar.xz", dir / "good");
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(*good, (std::vector<std::string>{"app.bin", "lib/b.txt"}));
    EXPECT_EQ(dir.read("good/app.bin"), std::vector<std::uint8_t>(contents.begin(), contents.end()));

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        PackageLimits limits = {};
    };
    const auto cut = [](std::vector<std::uint8_t> b, std::size_t size) {
        b.resize(size);
        return b;
    };
    const auto flip = [](std::vector<std::uint8_t> b, std::size_t at) {
        b[at] ^= 0x55;
        return b;
    };
    const auto append = [](std::vector<std::uint8_t> b, std::size_t n) {
        // The filler is 1 and not 0 because the xz format allows zero bytes after a stream as
        // padding, in multiples of four. 100000 zeros could pass as such.
        b.resize(b.size() + n, 1);
        return b;
    };
    // Both limit cases use the size of the whole tar less one. The contents alone come to 300003
    // bytes, below that limit, so unpack_package must be counting headers and padding too, unlike
    // read_tar. In the archive cut at 200000 bytes, the cut falls inside the first file, whose
    // contents start at byte 512.
    const Case cases[] = {
        {"xz cut in the middle", cut(packed, packed.size() / 2)},
        {"xz cut before its footer", cut(packed, packed.size() - 4)},
        // The check at the end of the stream finds it, after the files were written.
        {"xz with a changed byte", flip(packed, packed.size() / 2)},
        {"xz with a byte after it", append(packed, 1)},
        {"xz with more than a piece after it", append(packed, 100 * 1000)},
        {"xz unpacking past the limit", packed, {.max_unpacked_bytes = tar.size() - 1}},
        {"plain archive cut in a file", cut(tar, 200 * 1000)},
        {"plain archive without its end marker", cut(tar, tar.size() - 1024)},
        {"plain archive past the limit", tar, {.max_unpacked_bytes = tar.size() - 1}},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own package and target name, so what one leaves behind cannot be
        // taken for the work of another.
        const std::string name = "bad-" + std::to_string(n++);
        dir.write(name, c.bytes);
        const auto got = unpack_package(dir / name, dir / (name + "-out"), c.limits);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().kind, UpdateErrorKind::Package) << c.what << ": " << got.error().message;
        EXPECT_FALSE(std::filesystem::exists(dir / (name + "-out"))) << c.what;
        // Unpacking in progress uses a folder named after the target with ".partial" added. It has
        // to go as well, or a refused package would still take up disk space.
        EXPECT_FALSE(std::filesystem::exists(dir / (name + "-out.partial"))) << c.what;
    }

    const auto missing = unpack_package(dir / "none.tar.xz", dir / "none");
    ASSERT_FALSE(missing);
    // A package that is not there counts as an Io error, which lets a caller tell it from a
    // damaged one, reported as Package.
    EXPECT_EQ(missing.error().kind, UpdateErrorKind::Io);
    EXPECT_EQ(missing.error().message, "the update package is missing");
}

TEST(UpdatePackage, UnpackingIntoAFolderReplacesOnlyThePackagesFiles) {
    veltrani::testing::TempDir dir;
    std::string contents;
    dir.write("p.tar.xz", xz(many_piece_tar(contents)));
    dir.write("out/keep.txt", "mine");
    dir.write("out/lib/b.txt", "old");
    dir.write("out/lib/other.txt", "mine too");
    // Left by an unpack that was cut off.
    dir.write("out.partial/stale.txt", "stale");
    auto written = unpack_package(dir / "p.tar.xz", dir / "out");
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(dir.read("out/keep.txt"), (std::vector<std::uint8_t>{'m', 'i', 'n', 'e'}));
    EXPECT_EQ(dir.read("out/lib/b.txt"), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
    EXPECT_TRUE(std::filesystem::exists(dir / "out/lib/other.txt"));
    EXPECT_EQ(dir.read("out/app.bin").size(), contents.size());
    // The leftover folder must be cleared before it is used again. Otherwise its stale file would
    // be moved into the target along with the new ones.
    EXPECT_FALSE(std::filesystem::exists(dir / "out/stale.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out.partial"));
}

TEST(UpdatePackage, DecoderMayNotAskForMoreMemoryThanTheStrongestPreset) {
    const auto tar = TarWriter().add({.name = "a", .contents = "x"}).finish();
    // The dictionary size that the block header states, in its LZMA2 code:
    // 2^(code/2 + 12) bytes for even codes.
    const auto with_dictionary = [&](std::uint8_t code) {
        auto packed = xz(tar);
        const std::size_t at = 12;  // the block header follows the stream header
        // The first byte of a block header holds its size in units of four bytes, less one: a
        // value of 2 means 12 bytes, the closing CRC32 included.
        const std::size_t size = (packed[at] + 1u) * 4u;
        const std::uint8_t flags = packed[at + 1];
        std::size_t p = at + 2;
        const auto skip_number = [&] {
            // These numbers have seven bits to a byte, and a set top bit means that another byte
            // follows. The loop leaves p just past the last one: for 0xAC 0x02 it moves two bytes
            // on.
            while (packed[p++] & 0x80) {
            }
        };
        if (flags & 0x40) skip_number();  // compressed size
        if (flags & 0x80) skip_number();  // uncompressed size
        // Confirms that p stands at the filter's entry before a byte is overwritten. If the
        // encoder laid out the header differently, the patch would hit some other field.
        EXPECT_EQ(packed[p], 0x21);       // LZMA2
        EXPECT_EQ(packed[p + 1], 1);      // one byte of properties
        packed[p + 2] = code;
        // The checksum covers the header except its own last four bytes and is stored lowest byte
        // first. Without a new one, the decoder would refuse the header as damaged before the
        // memory limit came into play.
        const std::uint32_t crc = lzma_crc32(packed.data() + at, size - 4, 0);
        for (int i = 0; i < 4; ++i) packed[at + size - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
        return packed;
    };
    // 64 MiB, as the release packer's preset 9: decoded.
    auto strongest = decompress_package(with_dictionary(28), 1 << 20);
    ASSERT_TRUE(strongest) << strongest.error().message;
    EXPECT_EQ(*strongest, tar);
    // 128 MiB: a decoder that could take that much is not started.
    const auto greedy = decompress_package(with_dictionary(30), 1 << 20);
    ASSERT_FALSE(greedy);
    EXPECT_EQ(greedy.error().kind, UpdateErrorKind::Package);
    // The message is compared as well because a damaged package has the same error kind. It shows
    // that the memory limit was the reason.
    EXPECT_EQ(greedy.error().message, "the update package needs more memory to decompress than allowed");
}

}  // namespace
}  // namespace veltrani::update
