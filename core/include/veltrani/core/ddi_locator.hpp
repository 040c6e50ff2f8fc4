// Finding the Developer Disk Image on this PC and loading its three files:
// the disk image, its BuildManifest.plist and its trust cache. Two layouts
// are accepted: a flat folder (Image.dmg, BuildManifest.plist,
// Image.dmg.trustcache) and a Restore bundle whose BuildManifest.plist names
// the image and the trust cache.
//
// One test decides whether a folder holds a usable image (check_ddi_folder),
// for the doctor's report, the set-ddi-dir command and the mount alike, so
// that they never disagree. A folder without any image gets the "install
// Xcode" guidance (kDdiNotFoundText); a folder whose image cannot be used is
// named with what is wrong with it instead.
//
// All of it is synchronous file work: callers on an io_context run it on the
// blocking-job runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/plist/value.hpp"
#include "veltrani/result.hpp"
#include "veltrani/state/controller_error.hpp"

namespace veltrani::core {

// The one failure text of the locator (256 bytes).
inline constexpr std::string_view kDdiNotFoundText =
    "No developer image found. Install Xcode from the Mac App Store and open it once with your iPhone "
    "connected (it provisions the image), or point Veltrani GPS at a folder that already has one. (The "
    "Command Line Tools alone do not include the developer image.)";

// Where Xcode keeps its developer images (used exactly as written).
inline constexpr std::string_view kXcodeDdiFolder = "/Library/Developer/DeveloperDiskImages/iOS_DDI";

// Largest file the locator loads. The image is held in memory whole; this
// only keeps a wrong file from exhausting memory.
inline constexpr std::uintmax_t kMaxDdiFileSize = std::uintmax_t{1} << 30;

enum class DdiSource : std::uint8_t {
    Custom,  // the folder the caller configured
    Xcode,   // kXcodeDdiFolder
};

// "custom" or "xcode"; the doctor report shows "none" when no folder qualifies.
std::string_view ddi_source_name(DdiSource source);

struct ChosenDdiFolder {
    std::filesystem::path path;
    DdiSource source = DdiSource::Custom;
    bool operator==(const ChosenDdiFolder&) const = default;
};

// The loaded image; the mount takes ownership of the buffers.
struct DdiLocation {
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> build_manifest;
    std::vector<std::uint8_t> trust_cache;
};

// Largest build manifest the check reads (real ones are well under 1 MB);
// the doctor reads it every few seconds while the wizard is open.
inline constexpr std::uintmax_t kMaxDdiManifestSize = std::uintmax_t{64} << 20;

// The sentence that ends every unusable-image text.
inline constexpr std::string_view kDdiUnusableAdvice =
    "Import it again from your Xcode download, or choose another folder.";
// How the mount's unusable-image text begins.
inline constexpr std::string_view kDdiUnusableLead = "The developer image in ";

// ControllerError Other with kDdiNotFoundText.
state::ControllerError ddi_not_found_error();

// True when the folder holds Image.dmg, BuildManifest.plist, or
// Restore/BuildManifest.plist (any one is enough): it looks like an image
// folder, usable or not. Never fails.
bool is_ddi_folder(const std::filesystem::path& dir);

enum class DdiFolderState : std::uint8_t {
    NoImage,   // none of the marker files (is_ddi_folder is false)
    Unusable,  // an image is there but cannot be mounted from
    Usable,    // its files are there, named, inside the folder, within the size limits
};

struct DdiFolderCheck {
    DdiFolderState state = DdiFolderState::NoImage;
    // Unusable: what is wrong, one sentence for the user ("its
    // BuildManifest.plist doesn't name the trust cache (LoadableTrustCache).").
    std::string problem;
};

// The one test of a usable image: the layout's manifest is parsed and the
// files it names (or the flat layout's three files) exist as regular files
// inside the folder, within the size limits. The disk image itself is not
// read. Never fails.
DdiFolderCheck check_ddi_folder(const std::filesystem::path& dir);

// "The developer image in <dir> can't be used: <problem> <advice>"
std::string ddi_unusable_text(const std::filesystem::path& dir, std::string_view problem);

// The configured folder when it holds a usable image, else the Xcode folder
// when it does, else none. A configured folder that does not qualify is
// passed over silently.
std::optional<ChosenDdiFolder> choose_ddi_folder(const std::optional<std::filesystem::path>& configured);

// Loads the three files from the flat layout (when Image.dmg exists) or from
// the Restore layout (the folder itself, then its Restore subfolder). A
// folder without an image gives the not-found error; one whose image cannot
// be used gives Other with ddi_unusable_text.
state::CtlResult<DdiLocation> resolve_ddi_files(const std::filesystem::path& dir);

// The "Path" under BuildIdentities[0].Manifest.<key>.Info of a manifest in
// XML or binary form. Only the first build identity is looked at.
state::CtlResult<std::string> read_manifest_path(handlet::ByteSpan manifest, std::string_view key);

// choose_ddi_folder, then resolve_ddi_files of the chosen folder. When no
// folder holds a usable image but the configured one (else the Xcode one)
// holds an unusable image, the error names that image and its problem.
state::CtlResult<DdiLocation> locate_developer_image(const std::optional<std::filesystem::path>& configured);

}  // namespace veltrani::core
