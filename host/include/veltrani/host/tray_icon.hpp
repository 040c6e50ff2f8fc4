// The tray icon's pictures and words: the brand mark decoded and reduced to
// the icon's size with a greyscale copy, the tooltip with its idle flag, and
// the two helpers that carry pictures and texts into the pages' scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "veltrani/host/devices.hpp"
#include "veltrani/host/supervisor.hpp"
#include "veltrani/result.hpp"

namespace veltrani::host {

inline constexpr std::uint32_t kTrayIconSize = 64;
// The notification area keeps this many UTF-16 units of a tooltip.
inline constexpr std::size_t kTooltipUnits = 127;
// Decoding stops beyond this much memory.
inline constexpr std::size_t kPngMemoryLimit = 64u * 1024u * 1024u;

struct RgbaPixels {
    std::vector<std::uint8_t> pixels;  // four bytes a pixel, rows top to bottom
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// A PNG of any colour type as 8-bit RGBA; the decoder's error text on failure.
veltrani::Result<RgbaPixels, std::string> decode_png_rgba(std::span<const std::uint8_t> png);
// Each factor x factor block becomes one pixel: colours averaged by their
// opacity, alpha the rounded mean. None when the factor is 0, does not divide
// both sides, or the bytes do not match the size.
std::optional<RgbaPixels> downscale_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t factor);
std::vector<std::uint8_t> greyscale_rgba(std::span<const std::uint8_t> pixels);

// The colour and grey icon pixels from the brand mark: reduced by the whole
// factor width / 64 when it is at least 128 pixels wide.
struct IconPixels {
    RgbaPixels colour;
    RgbaPixels grey;
};
veltrani::Result<IconPixels, std::string> tray_icon_pixels(std::span<const std::uint8_t> brand_mark_png);

struct TrayStatus {
    std::string tooltip;               // already cut to the notification area's limit
    std::string line;                  // the status line
    std::optional<std::string> notice; // a second line, when a device needs attention
    bool idle = true;                  // show the grey image
};
TrayStatus tray_tooltip(AgentState state, const std::vector<DeviceSnapshot>& devices);
// With what is known of the agent beside its devices (device_answer.hpp).
struct AgentFacts;
TrayStatus tray_tooltip(AgentState state, const std::vector<DeviceSnapshot>& devices, const AgentFacts& facts);
// At most 127 UTF-16 units: a longer text keeps its leading whole characters
// up to 126 units and ends in an ellipsis.
std::string truncate_tooltip(std::string_view text);

// "data:image/png;base64," and the bytes in standard base64.
std::string png_data_url(std::span<const std::uint8_t> bytes);
// The text as a JSON string literal.
std::string json_quote(std::string_view text);

}  // namespace veltrani::host
