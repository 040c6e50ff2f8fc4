#include <lzma.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/update/package.hpp"

// The entries below name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace veltrani::update {
namespace {

// A ustar archive written by hand, so that the entries a normal packer
// refuses to write can be tried too.
class TarWriter {
public:
    struct Entry {
        std::string name;
        std::string contents;
        char type = '0';
        unsigned mode = 0644;
        std::string prefix;
        std::string link;
    };

    TarWriter& add(Entry e) {
        std::uint8_t h[512] = {0};
        // Header fields are fixed-width, not NUL-terminated when full.
        const auto put = [&h](std::size_t at, std::string_view text, std::size_t width) {
            std::copy_n(text.begin(), std::min(text.size(), width), h + at);
        };
        put(0, e.name, 100);
        std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", e.mode);
        std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
        std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
        std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(e.contents.size()));
        std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
        h[156] = static_cast<std::uint8_t>(e.type);
        put(157, e.link, 100);
        put(257, "ustar", 5);  // and its NUL, already there
        put(263, "00", 2);
        put(345, e.prefix, 155);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (std::uint8_t b : h) sum += b;
        std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
        h[155] = ' ';
        bytes_.insert(bytes_.end(), h, h + 512);
        bytes_.insert(bytes_.end(), e.contents.begin(), e.contents.end());
        bytes_.resize((bytes_.size() + 511) / 512 * 512, 0);
        return *this;
    }
    std::vector<std::uint8_t> finish() const {
        auto out = bytes_;
        out.resize(out.size() + 1024, 0);
        return out;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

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
    ASSERT_EQ(entries->size(), 5u);
    EXPECT_EQ((*entries)[0].path, "bin");
    EXPECT_EQ((*entries)[0].kind, TarEntry::Kind::Directory);
    EXPECT_EQ((*entries)[1].path, "bin/tool");
    EXPECT_TRUE((*entries)[1].executable);
    EXPECT_EQ((*entries)[2].size, 1000u);
    EXPECT_FALSE((*entries)[2].executable);
    EXPECT_EQ(std::string(tar.begin() + static_cast<long>((*entries)[2].offset),
                          tar.begin() + static_cast<long>((*entries)[2].offset + 3)),
              "rrr");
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
    bad_checksum[0] = 'b';
    auto cut = one({.name = "a", .contents = std::string(2000, 'x')});
    cut.resize(1024);
    auto no_end = TarWriter().add({.name = "a", .contents = "x"}).finish();
    no_end.resize(1024);
    auto not_ustar = one({.name = "a", .contents = "x"});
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
        if (!got) {
            EXPECT_EQ(got.error().kind, UpdateErrorKind::Package) << c.what;
        }
    }
}

TEST(UpdatePackage, LimitsAreKept) {
    const auto tar = TarWriter().add({.name = "a", .contents = std::string(600, 'a')}).add({.name = "b"}).finish();
    EXPECT_FALSE(read_tar(tar, {.max_unpacked_bytes = 599}));
    EXPECT_TRUE(read_tar(tar, {.max_unpacked_bytes = 600}));
    EXPECT_FALSE(read_tar(tar, {.max_entries = 1}));

    const auto packed = xz(tar);
    EXPECT_FALSE(decompress_package(packed, tar.size() - 1));
    auto plain = decompress_package(packed, tar.size());
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, tar);

    auto garbage = packed;
    garbage[garbage.size() / 2] ^= 0xff;
    EXPECT_FALSE(decompress_package(garbage, 1 << 20));
    auto trailing = packed;
    trailing.push_back(1);
    EXPECT_FALSE(decompress_package(trailing, 1 << 20));
    auto truncated = packed;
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
    EXPECT_FALSE(std::filesystem::exists(dir / "escape"));
}

}  // namespace
}  // namespace veltrani::update
