#pragma once

// The tray's two web pages and the pictures and font it hands them, as they
// are built into the program. Every accessor returns a view of static data
// that lives as long as the program.

#include <cstdint>
#include <span>
#include <string_view>

namespace veltrani::tray_pages {

// The status panel page: one self-contained HTML document (UTF-8).
std::string_view panel_page_html();

// The set-up wizard page: one self-contained HTML document (UTF-8).
std::string_view wizard_page_html();

// The brand mark: PNG, 1024 x 1024, 8-bit RGBA. The panel's footer mark, the
// wizard's app icon and the source of the tray icon images.
std::span<const std::uint8_t> brand_mark_png();

// The Nunito variable font (weight axis 200 to 1000) as TrueType, for the
// wizard's titles. Licensed under the SIL Open Font License 1.1; the licence
// text lies beside the font in the build's assets folder.
std::span<const std::uint8_t> nunito_font_ttf();

// The picture of the tray icon with its panel open: PNG, 472 x 616, 8-bit RGBA.
std::span<const std::uint8_t> location_hint_png();

}  // namespace veltrani::tray_pages
