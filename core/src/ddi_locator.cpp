#include "veltrani/core/ddi_locator.hpp"

#include <fstream>
#include <system_error>

#include "handlet/plist/codec.hpp"
#include "veltrani/platform/path_text.hpp"

namespace veltrani::core {

namespace fs = std::filesystem;
using veltrani::err;
using handlet::ByteSpan;
using handlet::PlistArray;
using handlet::PlistDictionary;
using state::ControllerError;

namespace {

bool exists_quietly(const fs::path& p) {
    // Metadata obtained means the path exists; any error counts as absent.
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec || size > kMaxDdiFileSize) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        return std::nullopt;
    // A file that grew while it was read is taken as it was when measured;
    // one that shrank fails the read above.
    return bytes;
}

// A manifest names its files relative to its own folder. Anything that could
// leave that folder (absolute paths, drive names, "..", links pointing out)
// is refused rather than followed.
std::optional<fs::path> join_inside(const fs::path& dir, const std::string& relative) {
    if (relative.empty()) return std::nullopt;
    const fs::path rel = platform::path_from_utf8(relative);
    if (rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
    for (const auto& part : rel) {
        if (part == "..") return std::nullopt;
    }
    fs::path joined = dir / rel;
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::weakly_canonical(joined, ec);
    if (ec) return std::nullopt;
    auto b = base.begin();
    auto t = target.begin();
    for (; b != base.end(); ++b, ++t) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
        if (t == target.end() || *b != *t) return std::nullopt;
    }
    if (t == target.end()) return std::nullopt;  // the folder itself
    return joined;
}

state::CtlResult<DdiLocation> resolve_restore_candidate(const fs::path& c) {
    auto manifest = read_whole(c / "BuildManifest.plist");
    if (!manifest) return err(ddi_not_found_error());
    auto image_rel = read_manifest_path(*manifest, "PersonalizedDMG");
    if (!image_rel) return err(std::move(image_rel).error());
    auto trust_rel = read_manifest_path(*manifest, "LoadableTrustCache");
    if (!trust_rel) return err(std::move(trust_rel).error());
    const auto image_path = join_inside(c, *image_rel);
    if (!image_path) return err(ddi_not_found_error());
    const auto trust_path = join_inside(c, *trust_rel);
    if (!trust_path) return err(ddi_not_found_error());
    auto image = read_whole(*image_path);
    if (!image) return err(ddi_not_found_error());
    auto trust = read_whole(*trust_path);
    if (!trust) return err(ddi_not_found_error());
    return DdiLocation{std::move(*image), std::move(*manifest), std::move(*trust)};
}

}  // namespace

std::string_view ddi_source_name(DdiSource source) {
    switch (source) {
        case DdiSource::Custom: return "custom";
        case DdiSource::Xcode: return "xcode";
    }
    return "none";
}

ControllerError ddi_not_found_error() { return ControllerError::other(std::string(kDdiNotFoundText)); }

bool is_ddi_folder(const fs::path& dir) {
    return exists_quietly(dir / "Image.dmg") || exists_quietly(dir / "BuildManifest.plist") ||
           exists_quietly(dir / "Restore" / "BuildManifest.plist");
}

std::optional<ChosenDdiFolder> choose_ddi_folder(const std::optional<fs::path>& configured) {
    if (configured && is_ddi_folder(*configured)) return ChosenDdiFolder{*configured, DdiSource::Custom};
    const fs::path xcode{std::string(kXcodeDdiFolder)};
    if (is_ddi_folder(xcode)) return ChosenDdiFolder{xcode, DdiSource::Xcode};
    return std::nullopt;
}

state::CtlResult<DdiLocation> resolve_ddi_files(const fs::path& dir) {
    if (exists_quietly(dir / "Image.dmg")) {
        auto image = read_whole(dir / "Image.dmg");
        if (!image) return err(ddi_not_found_error());
        auto manifest = read_whole(dir / "BuildManifest.plist");
        if (!manifest) return err(ddi_not_found_error());
        auto trust = read_whole(dir / "Image.dmg.trustcache");
        if (!trust) return err(ddi_not_found_error());
        return DdiLocation{std::move(*image), std::move(*manifest), std::move(*trust)};
    }
    for (const fs::path& c : {dir, dir / "Restore"}) {
        if (exists_quietly(c / "BuildManifest.plist")) return resolve_restore_candidate(c);
    }
    return err(ddi_not_found_error());
}

state::CtlResult<std::string> read_manifest_path(ByteSpan manifest, std::string_view key) {
    auto parsed = handlet::parse_plist_value(manifest);
    if (!parsed) return err(ddi_not_found_error());
    const PlistDictionary* root = parsed->as_dict();
    if (!root) return err(ddi_not_found_error());
    const PlistArray* identities = root->get_array("BuildIdentities");
    if (!identities || identities->empty()) return err(ddi_not_found_error());
    const PlistDictionary* node = identities->front().as_dict();
    for (std::string_view step : {std::string_view("Manifest"), key, std::string_view("Info")}) {
        if (!node) break;
        node = node->get_dict(step);
    }
    if (!node) return err(ddi_not_found_error());
    const std::string* path = node->get_string("Path");
    if (!path) return err(ddi_not_found_error());
    return *path;
}

state::CtlResult<DdiLocation> locate_developer_image(const std::optional<fs::path>& configured) {
    const auto chosen = choose_ddi_folder(configured);
    if (!chosen) return err(ddi_not_found_error());
    return resolve_ddi_files(chosen->path);
}

}  // namespace veltrani::core
