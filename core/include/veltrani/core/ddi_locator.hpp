// Finding the Developer Disk Image on this PC and loading its three files:
// the disk image, its BuildManifest.plist and its trust cache. Two layouts
// are accepted: a flat folder (Image.dmg, BuildManifest.plist,
// Image.dmg.trustcache) and a Restore bundle whose BuildManifest.plist names
// the image and the trust cache. Every failure is the same user guidance
// (kDdiNotFoundText); the underlying cause is deliberately not shown.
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

// ControllerError Other with kDdiNotFoundText.
state::ControllerError ddi_not_found_error();

// True when the folder holds Image.dmg, BuildManifest.plist, or
// Restore/BuildManifest.plist (any one is enough). Never fails.
bool is_ddi_folder(const std::filesystem::path& dir);

// The configured folder when it qualifies, else the Xcode folder when it
// qualifies, else none. A configured folder that does not qualify is passed
// over silently.
std::optional<ChosenDdiFolder> choose_ddi_folder(const std::optional<std::filesystem::path>& configured);

// Loads the three files from the flat layout (when Image.dmg exists) or from
// the Restore layout (the folder itself, then its Restore subfolder).
state::CtlResult<DdiLocation> resolve_ddi_files(const std::filesystem::path& dir);

// The "Path" under BuildIdentities[0].Manifest.<key>.Info of a manifest in
// XML or binary form. Only the first build identity is looked at.
state::CtlResult<std::string> read_manifest_path(handlet::ByteSpan manifest, std::string_view key);

// choose_ddi_folder, then resolve_ddi_files of the chosen folder.
state::CtlResult<DdiLocation> locate_developer_image(const std::optional<std::filesystem::path>& configured);

}  // namespace veltrani::core
