#include "veltrani/core/ddi_locator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "handlet/plist/codec.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace veltrani::core;
using namespace handlet;

namespace {

// Copies the characters without a terminating null, so the result equals the bytes of a file
// written from the same text.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

using veltrani::testing::TempDir;

// A Restore-bundle manifest naming the image and trust cache under the first
// build identity, in XML or binary form.
std::string restore_manifest(const PlistValue& image_path, const PlistValue& trust_path, bool binary = false,
                             bool add_second_identity = false) {
    // Each manifest entry keeps its file name two levels down, under Info and then Path. The path
    // is a PlistValue and not a string, so that a test can put a value of the wrong type there.
    auto item = [](const PlistValue& path) {
        return PlistValue(PlistDictionary{{"Info", PlistValue(PlistDictionary{{"Path", path}})}});
    };
    PlistArray identities;
    identities.push_back(PlistValue(PlistDictionary{
        {"Manifest", PlistValue(PlistDictionary{{"PersonalizedDMG", item(image_path)},
                                                {"LoadableTrustCache", item(trust_path)}})}}));
    if (add_second_identity) identities.push_back(identities.front());
    PlistValue root(PlistDictionary{{"BuildIdentities", PlistValue(std::move(identities))}});
    // Both encoders give bytes, which go back as a string because the tests write their files from
    // strings. Building it from iterators keeps null bytes in a binary plist, where a C string
    // would end at the first one.
    auto bytes = binary ? encode_plist_binary(root) : encode_plist_xml(root);
    return {bytes.begin(), bytes.end()};
}

void expect_not_found(const veltrani::state::CtlResult<DdiLocation>& r) {
    // In a helper, ASSERT leaves just the helper and not the calling test. It is still needed
    // before the next lines, which ask for an error that a successful result doesn't hold.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), veltrani::state::ControllerErrorKind::Other);
    EXPECT_EQ(r.error().text(), kDdiNotFoundText);
}

// An image that is there but cannot be used: named, with its problem, and
// never the advice to install Xcode.
void expect_unusable(const veltrani::state::CtlResult<DdiLocation>& r, const fs::path& dir, const std::string& problem) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), veltrani::state::ControllerErrorKind::Other);
    // The problem is a whole clause with its own full stop, set between the colon and the advice.
    // With "BuildManifest.plist beside Image.dmg is missing." the text reads "can't be used:
    // BuildManifest.plist beside Image.dmg is missing. Import it again ...".
    EXPECT_EQ(r.error().text(), "The developer image in " + dir.string() + " can't be used: " + problem +
                                    " Import it again from your Xcode download, or choose another folder.");
}

}  // namespace

TEST(DdiLocator, NotFoundTextIsExact) {
    // The length and the two ends pin the text without repeating it here, so a changed middle part
    // shows up as a different size.
    EXPECT_EQ(kDdiNotFoundText.size(), 256u);
    EXPECT_TRUE(kDdiNotFoundText.starts_with("No developer image found. Install Xcode"));
    EXPECT_TRUE(kDdiNotFoundText.ends_with("do not include the developer image.)"));
    const auto e = ddi_not_found_error();
    EXPECT_EQ(e.kind(), veltrani::state::ControllerErrorKind::Other);
    EXPECT_EQ(e.to_string(), kDdiNotFoundText);  // shown unchanged
    EXPECT_EQ(ddi_source_name(DdiSource::Custom), "custom");
    EXPECT_EQ(ddi_source_name(DdiSource::Xcode), "xcode");
}

TEST(DdiLocator, IsDdiFolderMarkers) {
    TempDir none, image, manifest, restore;
    // The content is a bare "x", in the manifests too: the marker test goes by which files exist
    // and doesn't parse them. That is why a folder can pass it and still turn out unusable later.
    image.write("Image.dmg", "x");
    manifest.write("BuildManifest.plist", "x");
    restore.write("Restore/BuildManifest.plist", "x");
    EXPECT_FALSE(is_ddi_folder(none.path()));
    // A folder that doesn't exist answers false like an empty one, so callers needn't test for it
    // first.
    EXPECT_FALSE(is_ddi_folder(none.path() / "missing"));
    EXPECT_TRUE(is_ddi_folder(image.path()));
    EXPECT_TRUE(is_ddi_folder(manifest.path()));
    EXPECT_TRUE(is_ddi_folder(restore.path()));
    // A trust cache alone is no marker.
    TempDir trust;
    trust.write("Image.dmg.trustcache", "x");
    EXPECT_FALSE(is_ddi_folder(trust.path()));
}

TEST(DdiLocator, FlatLayoutFromConfiguredFolder) {
    TempDir dir;
    dir.write("Image.dmg", "IMAGE");
    // This is no property list, and the flat layout loads all the same: its file names are fixed,
    // so the manifest is handed on as bytes without being searched for paths.
    dir.write("BuildManifest.plist", "MANIFEST");
    dir.write("Image.dmg.trustcache", "TRUST");
    const auto chosen = choose_ddi_folder(dir.path());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->source, DdiSource::Custom);
    EXPECT_EQ(chosen->path, dir.path());
    auto loc = locate_developer_image(dir.path());
    ASSERT_TRUE(loc.ok());
    EXPECT_EQ(loc->image, bytes_of("IMAGE"));
    EXPECT_EQ(loc->build_manifest, bytes_of("MANIFEST"));
    EXPECT_EQ(loc->trust_cache, bytes_of("TRUST"));
}

TEST(DdiLocator, FlatLayoutMissingFileIsNotFoundAndRestoreIsNotTried) {
    TempDir dir;
    dir.write("Image.dmg", "IMAGE");
    // The manifest is well formed and names img.dmg, but Image.dmg beside it has already settled
    // the layout. The missing trust cache therefore has to be reported under its fixed flat name
    // and not as img.trustcache.
    dir.write("BuildManifest.plist", restore_manifest("img.dmg", "img.trustcache"));
    // A complete Restore bundle beside it must not rescue the flat layout.
    dir.write("Restore/BuildManifest.plist", restore_manifest("img.dmg", "img.trustcache"));
    dir.write("Restore/img.dmg", "I");
    dir.write("Restore/img.trustcache", "T");
    EXPECT_TRUE(is_ddi_folder(dir.path()));
    EXPECT_EQ(check_ddi_folder(dir.path()).state, DdiFolderState::Unusable);
    expect_unusable(locate_developer_image(dir.path()), dir.path(), "Image.dmg.trustcache beside Image.dmg is missing.");

    TempDir only_image;
    // Both companions are missing here, and the manifest is the one reported: it is looked for
    // before the trust cache, and the first problem found is the one told.
    only_image.write("Image.dmg", "IMAGE");
    EXPECT_TRUE(is_ddi_folder(only_image.path()));
    expect_unusable(resolve_ddi_files(only_image.path()), only_image.path(),
                    "BuildManifest.plist beside Image.dmg is missing.");
}

TEST(DdiLocator, RestoreLayouts) {
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary manifest" : "xml manifest");
        // The image is put in a subfolder because an Image.dmg at the top would select the flat
        // layout. It also shows that the named paths count from the folder that holds the
        // manifest, which is Restore itself in the second half of the loop.
        const std::string manifest = restore_manifest("sub/Image.dmg", "Image.dmg.trustcache", binary);

        TempDir itself;  // the folder is the bundle
        itself.write("BuildManifest.plist", manifest);
        itself.write("sub/Image.dmg", "IMG");
        itself.write("Image.dmg.trustcache", "TC");
        auto a = resolve_ddi_files(itself.path());
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a->image, bytes_of("IMG"));
        // The manifest comes back byte for byte as it was on disk, in binary as in XML, and not
        // parsed and encoded again.
        EXPECT_EQ(a->build_manifest, bytes_of(manifest));
        EXPECT_EQ(a->trust_cache, bytes_of("TC"));

        TempDir parent;  // the bundle sits in Restore
        parent.write("Restore/BuildManifest.plist", manifest);
        parent.write("Restore/sub/Image.dmg", "IMG2");
        parent.write("Restore/Image.dmg.trustcache", "TC2");
        auto b = locate_developer_image(parent.path());
        ASSERT_TRUE(b.ok());
        EXPECT_EQ(b->image, bytes_of("IMG2"));
        EXPECT_EQ(b->trust_cache, bytes_of("TC2"));
    }
}

TEST(DdiLocator, OwnManifestWinsOverRestoreSubfolder) {
    TempDir dir;
    dir.write("BuildManifest.plist", restore_manifest("a.dmg", "a.tc"));
    dir.write("a.dmg", "OWN");
    dir.write("a.tc", "OWNTC");
    // Both manifests name the same relative paths, so nothing but the file contents can tell which
    // bundle was used: "OWN" for the folder itself, "SUB" for Restore.
    dir.write("Restore/BuildManifest.plist", restore_manifest("a.dmg", "a.tc"));
    dir.write("Restore/a.dmg", "SUB");
    dir.write("Restore/a.tc", "SUBTC");
    auto r = resolve_ddi_files(dir.path());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->image, bytes_of("OWN"));

    // The first candidate with a manifest is used even when it fails.
    TempDir broken;
    // The Restore bundle below is complete, so falling through to it would succeed. The expected
    // error proves that the search ends at the first manifest, even when the image it names
    // doesn't exist.
    broken.write("BuildManifest.plist", restore_manifest("missing.dmg", "a.tc"));
    broken.write("a.tc", "T");
    broken.write("Restore/BuildManifest.plist", restore_manifest("a.dmg", "a.tc"));
    broken.write("Restore/a.dmg", "I");
    broken.write("Restore/a.tc", "T");
    expect_unusable(resolve_ddi_files(broken.path()), broken.path(),
                    "the personalised image that its BuildManifest.plist names is missing.");
}

TEST(DdiLocator, ManifestPathWalkFailures) {
    const std::string good = restore_manifest("img", "tc");
    // The walk goes from BuildIdentities to the first identity, then through Manifest, the given
    // key and Info to Path. This pair shows the walk working before the cases below break it one
    // step at a time.
    EXPECT_EQ(read_manifest_path(bytes_of(good), "PersonalizedDMG").value(), "img");
    EXPECT_EQ(read_manifest_path(bytes_of(good), "LoadableTrustCache").value(), "tc");

    auto encode = [](const PlistValue& v) { return encode_plist_xml(v); };
    auto identity_with = [](PlistDictionary manifest) {
        return PlistValue(PlistDictionary{{"Manifest", PlistValue(std::move(manifest))}});
    };
    auto info_path = [](PlistValue path) {
        return PlistValue(PlistDictionary{{"Info", PlistValue(PlistDictionary{{"Path", std::move(path)}})}});
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // Most entries stop the walk at a different step, through a missing key or a value of the
    // wrong type. "key only in a later identity" has a valid second identity and must fail all the
    // same, because the first one alone is searched.
    const std::vector<Case> cases = {
        {"not a plist", bytes_of("definitely not a property list")},
        {"root is an array", encode(PlistValue(PlistArray{}))},
        {"no BuildIdentities", encode(PlistValue(PlistDictionary{{"Other", 1}}))},
        {"empty BuildIdentities", encode(PlistValue(PlistDictionary{{"BuildIdentities", PlistValue(PlistArray{})}}))},
        {"identity not a dictionary",
         encode(PlistValue(PlistDictionary{{"BuildIdentities", PlistValue(PlistArray{PlistValue("x")})}}))},
        {"key only in a later identity",
         encode(PlistValue(PlistDictionary{
             {"BuildIdentities",
              PlistValue(PlistArray{identity_with(PlistDictionary{{"Other", info_path("o")}}),
                                    identity_with(PlistDictionary{{"PersonalizedDMG", info_path("img")}})})}}))},
        {"Path not a string",
         encode(PlistValue(PlistDictionary{
             {"BuildIdentities",
              PlistValue(PlistArray{identity_with(PlistDictionary{{"PersonalizedDMG", info_path(PlistValue(7))}})})}}))},
        {"Info not a dictionary",
         encode(PlistValue(PlistDictionary{
             {"BuildIdentities",
              PlistValue(PlistArray{identity_with(PlistDictionary{
                  {"PersonalizedDMG", PlistValue(PlistDictionary{{"Info", PlistValue("Path")}})}})})}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever step fails, this function gives the one not-found text. The more exact reasons,
        // such as a manifest that isn't a property list, come from the folder check.
        auto r = read_manifest_path(c.bytes, "PersonalizedDMG");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), veltrani::state::ControllerErrorKind::Other);
        EXPECT_EQ(r.error().text(), kDdiNotFoundText);
    }
}

// A downloaded bundle must not make the agent read files outside it.
TEST(DdiLocator, ManifestPathsMustStayInsideTheBundle) {
    TempDir outside;
    outside.write("secret", "SECRET");
    const std::string abs = (outside.path() / "secret").string();
    // These paths leave the bundle or name no file in it. An absolute path ignores the bundle
    // folder, "sub/../../secret" climbs out after entering sub, "link/secret" looks local but
    // follows a symbolic link outside, and "" and "." stand for no file of their own.
    const std::vector<std::string> bad = {abs, "../secret", "sub/../../secret", "", "link/secret", "."};
    for (const auto& image_path : bad) {
        SCOPED_TRACE(image_path);
        TempDir dir;
        dir.write("BuildManifest.plist", restore_manifest(PlistValue(image_path), "tc"));
        dir.write("tc", "TC");
        // Creates the folder sub, so that "sub/../../secret" passes through a directory that
        // really exists.
        dir.write("sub/x", "");
        std::error_code ec;
        fs::create_directory_symlink(outside.path(), dir.path() / "link", ec);
        ASSERT_FALSE(ec);
        auto r = resolve_ddi_files(dir.path());
        ASSERT_FALSE(r.ok());
        // The comparison ends at "names ", since what follows tells what is wrong with the path
        // and may differ from one bad path to the next.
        EXPECT_NE(r.error().text().find("can't be used: the personalised image that its BuildManifest.plist names "),
                  std::string::npos)
            << r.error().text();
        EXPECT_EQ(check_ddi_folder(dir.path()).state, DdiFolderState::Unusable);
    }
    // A harmless "./" or a nested relative path is fine.
    TempDir ok;
    ok.write("BuildManifest.plist", restore_manifest("./a/b.dmg", "tc"));
    ok.write("a/b.dmg", "B");
    ok.write("tc", "TC");
    auto r = resolve_ddi_files(ok.path());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->image, bytes_of("B"));
}

TEST(DdiLocator, NothingQualifies) {
    TempDir empty;
    // The fixed Xcode folder does not exist on a test machine; when it does,
    // this case says nothing useful.
    if (is_ddi_folder(std::string(kXcodeDdiFolder))) GTEST_SKIP() << "a developer image is installed here";
    EXPECT_FALSE(choose_ddi_folder(empty.path()).has_value());
    // With no folder configured, the fixed Xcode folder is the one left to try, hence the skip
    // above on a machine that has it.
    EXPECT_FALSE(choose_ddi_folder(std::nullopt).has_value());
    expect_not_found(locate_developer_image(empty.path()));
    expect_not_found(locate_developer_image(std::nullopt));
    expect_not_found(resolve_ddi_files(empty.path()));
}

// One verdict for the doctor's choice, the mount's load and set-ddi-dir's
// check: a folder is chosen exactly when its image loads, and an image that
// is there but unusable says what is wrong instead of "install Xcode".
TEST(DdiLocator, OneTestOfAUsableImage) {
    if (is_ddi_folder(std::string(kXcodeDdiFolder))) GTEST_SKIP() << "a developer image is installed here";
    // An empty dictionary put where the Path string belongs. The manifest then has a trust cache
    // entry that names no file, which must be told as "doesn't name" and not as "is missing".
    const PlistValue no_path(PlistDictionary{});
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> files;
        DdiFolderState state;
        std::string problem;
    };
    // Built by hand because restore_manifest writes both entries, and this case needs a manifest
    // without PersonalizedDMG.
    const std::string trust_only = [] {
        PlistArray identities;
        identities.push_back(PlistValue(PlistDictionary{{"Manifest", PlistValue(PlistDictionary{{"LoadableTrustCache",
            PlistValue(PlistDictionary{{"Info", PlistValue(PlistDictionary{{"Path", PlistValue("tc")}})}})}})}}));
        auto bytes = encode_plist_xml(PlistValue(PlistDictionary{{"BuildIdentities", PlistValue(std::move(identities))}}));
        return std::string(bytes.begin(), bytes.end());
    }();
    // The problem stays empty unless the state is Unusable. Compare the flat case with the last
    // one: "M" as a manifest is usable beside Image.dmg, while "x" in Restore is not, because a
    // bundle's manifest has to be parsed to find its files.
    const std::vector<Case> cases = {
        {"empty", {}, DdiFolderState::NoImage, ""},
        {"flat", {{"Image.dmg", "I"}, {"BuildManifest.plist", "M"}, {"Image.dmg.trustcache", "T"}}, DdiFolderState::Usable, ""},
        {"flat without trust cache", {{"Image.dmg", "I"}, {"BuildManifest.plist", "M"}}, DdiFolderState::Unusable,
         "Image.dmg.trustcache beside Image.dmg is missing."},
        {"restore", {{"Restore/BuildManifest.plist", restore_manifest("i.dmg", "tc")}, {"Restore/i.dmg", "I"}, {"Restore/tc", "T"}},
         DdiFolderState::Usable, ""},
        {"manifest without the personalised entries", {{"Restore/BuildManifest.plist", trust_only}, {"Restore/tc", "T"}},
         DdiFolderState::Unusable, "its BuildManifest.plist doesn't name the personalised image (PersonalizedDMG)."},
        {"manifest without the trust cache",
         {{"BuildManifest.plist", restore_manifest("i.dmg", no_path)}, {"i.dmg", "I"}},
         DdiFolderState::Unusable, "its BuildManifest.plist doesn't name the trust cache (LoadableTrustCache)."},
        {"trust cache named but missing", {{"BuildManifest.plist", restore_manifest("i.dmg", "tc")}, {"i.dmg", "I"}},
         DdiFolderState::Unusable, "the trust cache that its BuildManifest.plist names is missing."},
        {"manifest not a property list", {{"Restore/BuildManifest.plist", "x"}}, DdiFolderState::Unusable,
         "its BuildManifest.plist isn't a property list."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, content] : c.files) dir.write(name, content);
        const DdiFolderCheck check = check_ddi_folder(dir.path());
        EXPECT_EQ(check.state, c.state);
        EXPECT_EQ(check.problem, c.problem);
        const auto chosen = choose_ddi_folder(dir.path());
        const auto loaded = locate_developer_image(dir.path());
        // Choosing and loading are both held to the state from the check. If one of them applied a
        // rule of its own, a folder could be offered and then fail to load, and one of these two
        // lines would catch it.
        EXPECT_EQ(chosen.has_value(), c.state == DdiFolderState::Usable);
        EXPECT_EQ(loaded.ok(), c.state == DdiFolderState::Usable);
        if (c.state == DdiFolderState::NoImage) expect_not_found(loaded);
        if (c.state == DdiFolderState::Unusable) expect_unusable(loaded, dir.path(), c.problem);
    }
}

TEST(DdiLocator, OversizedFilesAreUnusableWithoutBeingRead) {
    TempDir dir;
    dir.write("Image.dmg", "I");
    dir.write("Image.dmg.trustcache", "T");
    // The file has to exist before resize_file can change its length. Growing it that way fills it
    // with zeros, so the test needn't build the content in memory.
    dir.write("BuildManifest.plist", "");
    // One byte over the limit is the smallest size that must be refused. The other two files are
    // in order, so the size is the sole problem left to report.
    fs::resize_file(dir.path() / "BuildManifest.plist", kMaxDdiManifestSize + 1);
    const DdiFolderCheck check = check_ddi_folder(dir.path());
    EXPECT_EQ(check.state, DdiFolderState::Unusable);
    EXPECT_EQ(check.problem, "BuildManifest.plist beside Image.dmg is larger than 64 MB.");
}
