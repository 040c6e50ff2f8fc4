/*
 * Runs extract_developer_image on whole inputs and checks the result together with the stages
 * reported and what is left in the work and output folders. ImportChain builds one nested chain
 * for its suite, and a test enters it at the .xip, the .pkg or the .dmg; the later the entry, the
 * fewer stages are logged. The remaining tests need no chain: they cover how a name picks the
 * input kind, I/O failures, error sentences and the refusal of an oversized disk.
 */
#include "ddi_extract/import.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fixtures.hpp"

namespace ddi_test {
namespace {

using namespace ddi_extract;
using K = DdiExtractError::Kind;

// Image.dmg is 120009 bytes, more than three of make_udif's 32 KiB runs. Elsewhere/ lies outside
// Restore and must not reach the output.
const std::map<std::string, std::string> kSource = {
    {"Restore/BuildManifest.plist", "<plist>the manifest</plist>"},
    {"Restore/Image.dmg", std::string(120000, 'i') + "image-end"},
    {"Restore/Image.dmg.trustcache", "trust"},
    {"Restore/Firmware/", ""},
    {"Elsewhere/ignored", "x"},
};

// The chain as Apple ships it, built with Debian's tools: an HFS+ volume in
// a UDIF image, in a cpio payload behind pbzx in a package, in a cpio payload
// behind pbzx in a .xip.
class ImportChain : public ::testing::Test {
protected:
    // The layers are built from the inside out, with a later step packing the file an earlier one
    // wrote, so the order can't change. dir_ must be set first because make_package uses it for
    // scratch space.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const fs::path d = dir_->path();
        write_tree(d / "volume", kSource);
        write_bytes(d / "iOS_DDI.dmg", make_udif(hfs_volume_of(d / "volume", d)));
        fs::create_directories(d / "pkg-payload/Library/Developer/DeveloperDiskImages");
        fs::copy_file(d / "iOS_DDI.dmg", d / "pkg-payload/Library/Developer/DeveloperDiskImages/iOS_DDI.dmg");
        // A second file beside the image, so the search has to pick the right member out of the
        // payload. It also takes the archive past one 40000-byte pbzx chunk.
        write_tree(d / "pkg-payload", {{"Library/Developer/Other/filler.bin", std::string(50000, 'q')}});
        make_package(d / "pkg-payload", "Payload", d / "XcodeSystemResources.pkg");
        fs::create_directories(d / "xip-payload/Xcode.app/Contents/Resources/Packages");
        write_tree(d / "xip-payload", {{"Xcode.app/Contents/Info.plist", "info"}});
        fs::copy_file(d / "XcodeSystemResources.pkg",
                      d / "xip-payload/Xcode.app/Contents/Resources/Packages/XcodeSystemResources.pkg");
        make_package(d / "xip-payload", "Content", d / "Xcode_16.xip");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // A XAR archive whose member `member` is a pbzx stream of `root` as odc cpio.
    static void make_package(const fs::path& root, const std::string& member, const fs::path& out,
                             const std::string& compression = "none") {
        const fs::path stage = root.string() + "-xar";
        fs::create_directories(stage);
        write_bytes(stage / member, make_pbzx(cpio_of(root, "cpio", "odc"), 40000, dir_->path()));
        // The staging folder is shared by calls with the same `root`, so members from earlier
        // calls may still lie in it. bsdtar is given only `member`, which keeps them out of this
        // archive.
        ASSERT_TRUE(sh("bsdtar --format xar --no-xattrs --options xar:compression=" + compression + " -cf " +
                       quote(out) + " -C " + quote(stage) + " " + member));
    }

    static fs::path input(const std::string& name) { return dir_->path() / name; }

    // Read back from the written volume folder, not taken from kSource, so that folders have
    // entries of their own just as they do in the output.
    std::map<std::string, std::string> restore_of_source() const {
        std::map<std::string, std::string> want;
        for (const auto& [k, v] : read_tree(input("volume"))) {
            if (k.starts_with("Restore")) want[k] = v;
        }
        return want;
    }

    // googletest makes a new fixture object for each test, so the output folder and the log start
    // fresh while dir_ is shared.
    TempDir out_;
    StageLog log_;
    static TempDir* dir_;
};
TempDir* ImportChain::dir_ = nullptr;

TEST_F(ImportChain, XipToRestore) {
    const fs::path work = out_ / "extract-tmp", output = out_ / "developer-image";
    auto r = extract_developer_image(input("Xcode_16.xip"), work, output, log_.callback());
    ASSERT_TRUE(r.ok()) << describe_extract_error(r.error());
    EXPECT_EQ(*r, output);
    // A .xip reports stages 0 to 4 in order. The work folder stays but must be empty, so what was
    // unpacked between the layers is gone.
    EXPECT_EQ(log_.stages, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(read_tree(output), restore_of_source());
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_TRUE(fs::is_empty(work));
}

TEST_F(ImportChain, PkgAndDmgInputs) {
    {
        auto r = extract_developer_image(input("XcodeSystemResources.pkg"), out_ / "w1", out_ / "o1", log_.callback());
        ASSERT_TRUE(r.ok()) << describe_extract_error(r.error());
        EXPECT_EQ(log_.stages, (std::vector<int>{2, 3, 4}));
        EXPECT_EQ(read_tree(out_ / "o1"), restore_of_source());
        EXPECT_TRUE(fs::is_empty(out_ / "w1"));
    }
    log_.stages.clear();
    {
        auto r = extract_developer_image(input("iOS_DDI.dmg"), out_ / "w2", out_ / "o2", log_.callback());
        ASSERT_TRUE(r.ok()) << describe_extract_error(r.error());
        // A disk image has no outer layer to unpack: it reports only stage 3, and its work folder
        // is not created.
        EXPECT_EQ(log_.stages, (std::vector<int>{3}));
        EXPECT_EQ(read_tree(out_ / "o2"), restore_of_source());
        EXPECT_FALSE(fs::exists(out_ / "w2"));
    }
}

TEST_F(ImportChain, MissingPiecesOfTheChain) {
    const fs::path d = input("");
    // A .xip without "Content", one whose payload lacks the package, a
    // package without "Payload", and one without the disk image, alone and
    // reached from a .xip.
    fs::create_directories(d / "other");
    write_tree(d / "other", {{"README", "nothing here"}});
    make_package(d / "other", "Content", d / "no-package.xip");
    make_package(d / "other", "Payload", d / "no-image.pkg");
    make_package(d / "other", "Something", d / "no-content.xip");
    make_package(d / "other", "Something", d / "no-payload.pkg");
    fs::create_directories(d / "xip-no-image/Packages");
    fs::copy_file(d / "no-image.pkg", d / "xip-no-image/Packages/XcodeSystemResources.pkg");
    make_package(d / "xip-no-image", "Content", d / "old-xcode.xip");
    // Content is present but stored with bzip2, so this fails on the archive's compression rather
    // than on a missing member.
    make_package(d / "other", "Content", d / "bzip2.xip", "bzip2");

    struct Case {
        const char* input;
        std::string text;
        std::vector<int> stages;
    };
    // Both package faults, no Payload and no image inside it, end in this one error, whether the
    // package was given directly or came out of a .xip.
    const std::string old_xcode = describe_extract_error(DdiExtractError::of(K::ImageNotInXcode));
    const std::vector<Case> cases = {
        {"no-content.xip",
         "couldn't find the Xcode payload inside the Xcode download \u2014 it may be a version we don't know yet", {0, 1}},
        {"no-package.xip",
         "couldn't find a file inside the Xcode payload inside the Xcode download \u2014 it may be a version we don't "
         "know yet",
         {0, 1}},
        {"no-payload.pkg", old_xcode, {2}},
        {"no-image.pkg", old_xcode, {2}},
        {"old-xcode.xip", old_xcode, {0, 1, 2}},
        {"bzip2.xip", "this disk image uses an archive compression we don't read compression, which we don't support yet",
         {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TempDir out;
        StageLog log;
        auto r = extract_developer_image(d / c.input, out / "work", out / "output", log.callback());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(describe_extract_error(r.error()), c.text);
        EXPECT_EQ(log.stages, c.stages);
        EXPECT_FALSE(fs::exists(out / "output"));
        // The package taken out of a .xip is removed once its own flow has run.
        if (c.stages.size() == 3) {
            EXPECT_FALSE(fs::exists(out / "work" / kPkgWorkFile)) << "pkg work file left";
        }
    }
}

TEST_F(ImportChain, FailedImportKeepsTheWorkingImage) {
    // A volume whose Restore holds a file with an extent past the disk's end:
    // the copy fails half-way.
    HfsBuild b;
    b.items = {{2, 16, u"Restore", true, {}}, {16, 17, u"a", false, "first file"}, {16, 18, u"b", false, "second"}};
    ByteVec disk = build_hfs(b);
    // The catalog still names the block that was cut off, so the volume opens and the fault shows
    // only when b is read.
    disk.resize(disk.size() - 2 * 4096);  // the second file's block is gone
    write_bytes(out_ / "broken.dmg", make_udif(disk));

    write_tree(out_ / "output", {{"Restore/BuildManifest.plist", "working"}, {"mine", "kept"}});
    auto r = extract_developer_image(out_ / "broken.dmg", out_ / "work", out_ / "output", log_.callback());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), DdiExtractError::truncated("hfs+ extent"));
    // The first file could be read, yet Restore/a is absent here and the old manifest keeps its
    // text: a failed copy must not show in the output.
    EXPECT_EQ(read_tree(out_ / "output"), (std::map<std::string, std::string>{{"Restore", "<dir>"},
                                                                               {"Restore/BuildManifest.plist", "working"},
                                                                               {"mine", "kept"}}));

    // A good import then replaces it whole.
    ASSERT_TRUE(extract_developer_image(input("iOS_DDI.dmg"), out_ / "work", out_ / "output", log_.callback()).ok());
    auto want = restore_of_source();
    want["mine"] = "kept";
    EXPECT_EQ(read_tree(out_ / "output"), want);
}

TEST(Import, InputKinds) {
    // The last extension decides, in any letter case, and dots in folder names don't count. A
    // leading dot starts a name, not an extension, so .xip alone has no kind, and image.dmg.part
    // is not taken for an image.
    const std::vector<std::pair<std::string, std::optional<InputKind>>> cases = {
        {"Xcode_16.xip", InputKind::Xip}, {"Xcode_16.XIP", InputKind::Xip}, {"Xcode_16.Xip", InputKind::Xip},
        {"/a.b/x.PkG", InputKind::Pkg},   {"iOS_DDI.dmg", InputKind::Dmg},  {"Xcode_16", std::nullopt},
        {".xip", std::nullopt},           {"Xcode_16.zip", std::nullopt},   {"image.dmg.part", std::nullopt},
        {"..", std::nullopt},             {"a.", std::nullopt},             {"a.\xFF", std::nullopt},
    };
    for (const auto& [name, kind] : cases) EXPECT_EQ(detect_input_kind(name), kind) << name;
}

TEST(Import, UnknownInputTouchesNothing) {
    TempDir out;
    StageLog log;
    for (const char* name : {"Xcode_16", ".xip", "Xcode_16.zip"}) {
        // None of these files exists, yet the error is UnknownInput and not Io: the name is judged
        // before anything is opened, created or reported.
        auto r = extract_developer_image(out / name, out / "work", out / "output", log.callback());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, K::UnknownInput);
    }
    EXPECT_TRUE(log.stages.empty());
    EXPECT_FALSE(fs::exists(out / "work"));
    EXPECT_FALSE(fs::exists(out / "output"));
}

TEST(Import, InputThatCannotBeOpenedIsIo) {
    TempDir out;
    StageLog log;
    // The upper-case extension still selects the .xip flow, and its stages 0 and 1 are reported
    // before the failed open comes back.
    auto r = extract_developer_image(out / "missing.XIP", out / "work", out / "output", log.callback());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, K::Io);
    EXPECT_NE(r.error().text.find("No such file or directory"), std::string::npos) << r.error().text;
    EXPECT_EQ(log.stages, (std::vector<int>{0, 1}));
    // A work folder that cannot be made.
    write_bytes(out / "file", bytes_of("x"));
    auto w = extract_developer_image(out / "missing.pkg", out / "file/work", out / "output", log.callback());
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, K::Io);
}

TEST(Import, ErrorTexts) {
    using E = DdiExtractError;
    // The sentences are spelled out, so a change of wording has to be made here too. run_length
    // takes the expected length first, then the actual one. The limits quoted are 2^28 bytes for
    // the table of contents and 2^30 for a disk.
    const std::vector<std::pair<E, std::string>> cases = {
        {E::truncated("cpio body"), "file ended early while reading cpio body"},
        {E::of(K::EmptyFile), "that file is empty \u2014 the download didn't finish. Try downloading it again."},
        {E::incomplete_download(200),
         "that download is incomplete \u2014 200 bytes are missing from the end. Try downloading it again."},
        {E::run_length(1024, 1000), "disk image run is 1000 bytes but should be 1024"},
        {E::chunk_too_large(67108865), "the archive declares an impossible chunk size (67108865 bytes)"},
        {E::of(K::UnknownInput),
         "we don't recognise that file \u2014 choose Apple's Xcode download (.xip), or a developer image you already "
         "have (.dmg)"},
        {E::io("Permission denied (os error 13)"), "Permission denied (os error 13)"},
        {E::of(K::TocTooLarge), "the archive's table of contents is larger than we read (over 268435456 bytes)"},
        {E::disk_too_large(8796093022208),
         "the disk image is larger than we read (8796093022208 bytes; the limit is 1073741824)"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(describe_extract_error(e), text);
    // Every tag has its own sentence.
    std::set<std::string> texts;
    // Walks the kinds by number, which needs them to run without gaps from 0 to DiskImageTooLarge
    // as the last; a kind added behind it would not be covered. The other fields stay the same, so
    // two kinds sharing a sentence leave the set too small.
    for (int k = 0; k <= static_cast<int>(K::DiskImageTooLarge); ++k) {
        texts.insert(describe_extract_error(E{static_cast<K>(k), "t", 1, 2}));
    }
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(K::DiskImageTooLarge) + 1);
}

TEST(Import, DiskImageThatDeclaresTooLargeADiskIsRefused) {
    // A small image whose trailer claims 2^34 sectors: refused with its own
    // sentence before anything is allocated for it.
    TempDir dir;
    ByteVec dmg = make_udif(ByteVec(4096, 'd'), 8);
    // The trailer is the image's last 512 bytes, with its sector count at 492 as eight big-endian
    // bytes. For 2^34 only byte 3 is non-zero: 2^34 >> 32 is 4. At 512 bytes a sector that
    // declares 2^43 = 8796093022208 bytes, the number in the message.
    for (int i = 0; i < 8; ++i) dmg[dmg.size() - 512 + 492 + i] = static_cast<std::uint8_t>((std::uint64_t{1} << 34) >> (56 - 8 * i));
    write_bytes(dir / "hostile.dmg", dmg);
    StageLog log;
    auto r = extract_developer_image(dir / "hostile.dmg", dir / "work", dir / "output", log.callback());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(describe_extract_error(r.error()),
              "the disk image is larger than we read (8796093022208 bytes; the limit is 1073741824)");
    EXPECT_FALSE(fs::exists(dir / "output"));
}

}  // namespace
}  // namespace ddi_test
