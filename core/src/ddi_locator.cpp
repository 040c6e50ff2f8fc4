/*
 * Finds a folder holding a developer disk image and loads its image, manifest and trust cache into
 * memory. The folder check, the choice of folder and the loading all go through inspect_folder,
 * which recognises two layouts and gives a state with either a problem text or a plan of paths, so
 * they agree on what counts as usable. locate_developer_image ties them together: it loads a
 * usable folder, else runs the loading on one that merely looks like an image folder, to report
 * what is wrong with it.
 */
#include "veltrani/core/ddi_locator.hpp"

#include <fmt/format.h>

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
    // status follows links, so a link whose target is gone counts as absent too.
    const fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

enum class FileFit : std::uint8_t { Fits, Missing, TooLarge };

// The limit is inclusive: with a limit of 64 bytes a 64-byte file fits and a 65-byte one is
// TooLarge. A directory, or a file that can't be measured, counts as Missing.
FileFit file_fits(const fs::path& p, std::uintmax_t limit) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || ec) return FileFit::Missing;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) return FileFit::Missing;
    return size > limit ? FileFit::TooLarge : FileFit::Fits;
}

// Measures the file again instead of relying on an earlier file_fits, because it may have changed
// in between; the limit also bounds the buffer allocated below. An empty file gives an empty
// vector, not nullopt.
std::optional<std::vector<std::uint8_t>> read_whole(const fs::path& p, std::uintmax_t limit) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec || size > limit) return std::nullopt;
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
    // On Windows a path can have a drive without a root directory (C:x) or a root directory
    // without a drive (\x), so both are tested; joining either could drop part or all of dir.
    if (rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
    for (const auto& part : rel) {
        if (part == "..") return std::nullopt;
    }
    fs::path joined = dir / rel;
    std::error_code ec;
    // Both sides are resolved before they are compared, so a link that points elsewhere shows its
    // real target. The weak form accepts a tail that doesn't exist, which leaves a missing file
    // for file_problem to report.
    const fs::path base = fs::weakly_canonical(dir, ec);
    if (ec) return std::nullopt;
    const fs::path target = fs::weakly_canonical(joined, ec);
    if (ec) return std::nullopt;
    auto b = base.begin();
    auto t = target.begin();
    // Compares whole components, not text: with base /a/ddi, the target /a/ddi2/x fails at ddi
    // against ddi2, though the strings begin the same.
    for (; b != base.end(); ++b, ++t) {
        if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
        if (t == target.end() || *b != *t) return std::nullopt;
    }
    if (t == target.end()) return std::nullopt;  // the folder itself
    return joined;
}

// The "Path" under BuildIdentities[0].Manifest.<key>.Info, or none.
const std::string* manifest_entry_path(const handlet::PlistValue& parsed, std::string_view key) {
    const PlistDictionary* root = parsed.as_dict();
    if (!root) return nullptr;
    const PlistArray* identities = root->get_array("BuildIdentities");
    if (!identities || identities->empty()) return nullptr;
    const PlistDictionary* node = identities->front().as_dict();
    // For LoadableTrustCache this steps through Manifest, LoadableTrustCache and Info; an absent
    // step leaves node null and ends the walk. Callers must use the returned pointer only while
    // parsed is alive.
    for (std::string_view step : {std::string_view("Manifest"), key, std::string_view("Info")}) {
        if (!node) break;
        node = node->get_dict(step);
    }
    if (!node) return nullptr;
    return node->get_string("Path");
}

// Where a folder's files are, once the one test has passed.
struct DdiPlan {
    fs::path image;
    std::vector<std::uint8_t> manifest;
    fs::path trust_cache;
};

struct Inspection {
    DdiFolderCheck check;
    DdiPlan plan;  // Usable only
};

Inspection unusable_image(std::string problem) {
    return Inspection{{DdiFolderState::Unusable, std::move(problem)}, {}};
}

// A named file of the image: there, and small enough to be loaded.
std::optional<std::string> file_problem(const fs::path& p, std::string_view what, std::uintmax_t limit,
                                        std::string_view limit_text) {
    switch (file_fits(p, limit)) {
        case FileFit::Fits: return std::nullopt;
        case FileFit::Missing: return fmt::format("{} is missing.", what);
        case FileFit::TooLarge: return fmt::format("{} is larger than {}.", what, limit_text);
    }
    return std::nullopt;
}

// File names are fixed in this layout, so the manifest only has to be readable and its content
// isn't consulted. The first problem found is the one reported.
Inspection inspect_flat(const fs::path& dir) {
    Inspection out;
    out.plan.image = dir / "Image.dmg";
    out.plan.trust_cache = dir / "Image.dmg.trustcache";
    const fs::path manifest_path = dir / "BuildManifest.plist";
    if (auto p = file_problem(out.plan.image, "Image.dmg", kMaxDdiFileSize, "1 GB")) return unusable_image(*p);
    if (auto p = file_problem(manifest_path, "BuildManifest.plist beside Image.dmg", kMaxDdiManifestSize, "64 MB"))
        return unusable_image(*p);
    if (auto p = file_problem(out.plan.trust_cache, "Image.dmg.trustcache beside Image.dmg", kMaxDdiFileSize, "1 GB"))
        return unusable_image(*p);
    auto manifest = read_whole(manifest_path, kMaxDdiManifestSize);
    if (!manifest) return unusable_image("its BuildManifest.plist can't be read.");
    out.plan.manifest = std::move(*manifest);
    out.check.state = DdiFolderState::Usable;
    return out;
}

// Here the manifest names the files, so it must parse before they can be checked. The parsed form
// serves the lookups only; the plan carries the raw bytes.
Inspection inspect_restore(const fs::path& c) {
    const fs::path manifest_path = c / "BuildManifest.plist";
    if (auto p = file_problem(manifest_path, "its BuildManifest.plist", kMaxDdiManifestSize, "64 MB"))
        return unusable_image(*p);
    auto manifest = read_whole(manifest_path, kMaxDdiManifestSize);
    if (!manifest) return unusable_image("its BuildManifest.plist can't be read.");
    auto parsed = handlet::parse_plist_value(*manifest);
    if (!parsed) return unusable_image("its BuildManifest.plist isn't a property list.");

    Inspection out;
    struct Named {
        std::string_view key;
        std::string_view what;
        // Points into out.plan, so out has to be declared before the table and stay in place until
        // the loop ends.
        fs::path* into;
    };
    const Named named[] = {
        {"PersonalizedDMG", "the personalised image", &out.plan.image},
        {"LoadableTrustCache", "the trust cache", &out.plan.trust_cache},
    };
    for (const Named& n : named) {
        const std::string* rel = manifest_entry_path(*parsed, n.key);
        if (!rel) return unusable_image(fmt::format("its BuildManifest.plist doesn't name {} ({}).", n.what, n.key));
        const auto path = join_inside(c, *rel);
        if (!path) return unusable_image(fmt::format("{} that its BuildManifest.plist names lies outside its folder.", n.what));
        if (auto p = file_problem(*path, fmt::format("{} that its BuildManifest.plist names", n.what), kMaxDdiFileSize,
                                  "1 GB"))
            return unusable_image(*p);
        *n.into = *path;
    }
    out.plan.manifest = std::move(*manifest);
    out.check.state = DdiFolderState::Usable;
    return out;
}

// The flat layout when Image.dmg exists (the Restore layout is then not
// tried), else the first of the folder and its Restore subfolder that has a
// manifest.
Inspection inspect_folder(const fs::path& dir) {
    // Presence alone picks the layout: an Image.dmg without its trust cache gives Unusable even if
    // a complete Restore folder sits beside it.
    if (exists_quietly(dir / "Image.dmg")) return inspect_flat(dir);
    for (const fs::path& c : {dir, dir / "Restore"}) {
        if (exists_quietly(c / "BuildManifest.plist")) return inspect_restore(c);
    }
    return Inspection{};
}

}  // namespace

std::string_view ddi_source_name(DdiSource source) {
    switch (source) {
        case DdiSource::Custom: return "custom";
        case DdiSource::Xcode: return "xcode";
    }
    return "none";
}

ControllerError ddi_not_found_error() {
    return ControllerError::other(std::string(kDdiNotFoundText)).with_cause(state::ErrorCause::NoDeveloperImage);
}

// Looks in the same places as inspect_folder without judging what is there, so it is also true for
// an unusable image. Change the two together, since locate_developer_image relies on them
// matching.
bool is_ddi_folder(const fs::path& dir) {
    return exists_quietly(dir / "Image.dmg") || exists_quietly(dir / "BuildManifest.plist") ||
           exists_quietly(dir / "Restore" / "BuildManifest.plist");
}

DdiFolderCheck check_ddi_folder(const fs::path& dir) { return inspect_folder(dir).check; }

// The problem must be a finished sentence with its full stop, such as "its disk image can't be
// read.", because the advice follows right after it.
std::string ddi_unusable_text(const fs::path& dir, std::string_view problem) {
    return fmt::format("{}{} can't be used: {} {}", kDdiUnusableLead, platform::path_text(dir), problem,
                       kDdiUnusableAdvice);
}

// An unusable configured folder is passed over without an error, so the Xcode folder can be chosen
// in its place.
std::optional<ChosenDdiFolder> choose_ddi_folder(const std::optional<fs::path>& configured) {
    if (configured && check_ddi_folder(*configured).state == DdiFolderState::Usable)
        return ChosenDdiFolder{*configured, DdiSource::Custom};
    const fs::path xcode{std::string(kXcodeDdiFolder)};
    if (check_ddi_folder(xcode).state == DdiFolderState::Usable) return ChosenDdiFolder{xcode, DdiSource::Xcode};
    return std::nullopt;
}

// Inspects the folder anew even after choose_ddi_folder did, because the plan isn't handed on and
// the files may have changed since.
state::CtlResult<DdiLocation> resolve_ddi_files(const fs::path& dir) {
    Inspection found = inspect_folder(dir);
    if (found.check.state == DdiFolderState::NoImage) return err(ddi_not_found_error());
    if (found.check.state == DdiFolderState::Unusable)
        return err(ControllerError::other(ddi_unusable_text(dir, found.check.problem)));
    // Inspection only measured the image and the trust cache; their bytes are first read here, so
    // a read can still fail for a folder found Usable.
    auto image = read_whole(found.plan.image, kMaxDdiFileSize);
    if (!image) return err(ControllerError::other(ddi_unusable_text(dir, "its disk image can't be read.")));
    auto trust = read_whole(found.plan.trust_cache, kMaxDdiFileSize);
    if (!trust) return err(ControllerError::other(ddi_unusable_text(dir, "its trust cache can't be read.")));
    return DdiLocation{std::move(*image), std::move(found.plan.manifest), std::move(*trust)};
}

// Unparsable bytes and an absent entry give the same not-found error. The path is copied out,
// since parsed ends with this call, and comes back as the manifest writes it, not joined to a
// folder.
state::CtlResult<std::string> read_manifest_path(ByteSpan manifest, std::string_view key) {
    auto parsed = handlet::parse_plist_value(manifest);
    if (!parsed) return err(ddi_not_found_error());
    const std::string* path = manifest_entry_path(*parsed, key);
    if (!path) return err(ddi_not_found_error());
    return *path;
}

// If the configured folder lacks its trust cache but the Xcode folder is usable, the Xcode one is
// loaded and the problem goes unmentioned. If neither is usable, the configured folder's problem
// is reported first, then the Xcode folder's, and not-found only when neither looks like an image
// folder.
state::CtlResult<DdiLocation> locate_developer_image(const std::optional<fs::path>& configured) {
    if (const auto chosen = choose_ddi_folder(configured)) return resolve_ddi_files(chosen->path);
    // No usable image anywhere: one that is there but unusable is named with
    // its problem rather than sending the user off to install Xcode.
    if (configured && is_ddi_folder(*configured)) return resolve_ddi_files(*configured);
    const fs::path xcode{std::string(kXcodeDdiFolder)};
    if (is_ddi_folder(xcode)) return resolve_ddi_files(xcode);
    return err(ddi_not_found_error());
}

}  // namespace veltrani::core
