// The image import: turns an Xcode download (.xip), its installer package
// (.pkg) or the developer disk image (.dmg) into a Restore folder inside the
// output folder.
#pragma once

#include <filesystem>
#include <optional>

#include "ddi_extract/error.hpp"

namespace ddi_extract {

enum class InputKind : std::uint8_t { Xip, Pkg, Dmg };

// Work files, directly inside the work folder.
inline constexpr const char* kPkgWorkFile = "XcodeSystemResources.pkg";
inline constexpr const char* kDmgWorkFile = "iOS_DDI.dmg";

// By the extension of the last path component, in any letter case.
std::optional<InputKind> detect_input_kind(const std::filesystem::path& input);

// One synchronous call. Returns `output` as given; the imported image is its
// Restore subfolder. The caller removes the work folder afterwards, whatever
// the result. Two imports must not share a work folder.
ExtractResult<std::filesystem::path> extract_developer_image(const std::filesystem::path& input,
                                                             const std::filesystem::path& work,
                                                             const std::filesystem::path& output,
                                                             const ExtractProgress& progress);

}  // namespace ddi_extract
