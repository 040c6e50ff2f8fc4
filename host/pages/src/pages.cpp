/*
 * Hands out the arrays made at build time as string views and byte spans, without copying. Each
 * public accessor pairs one array with its own size symbol and passes both to one of two small
 * wrappers: text for the pages, bytes for the pictures and the font.
 */
#include "veltrani/tray_pages/pages.hpp"

#include <cstddef>

// The arrays are generated at build time from the files in this folder
// (embed.cmake).
namespace veltrani::tray_pages::embedded {
// Declared without a bound, the arrays have an incomplete type here, so sizeof can't measure them
// and each length needs its own symbol.
extern const unsigned char panel_html[];
extern const std::size_t panel_html_size;
extern const unsigned char wizard_html[];
extern const std::size_t wizard_html_size;
extern const unsigned char brand_mark[];
extern const std::size_t brand_mark_size;
extern const unsigned char nunito_ttf[];
extern const std::size_t nunito_ttf_size;
extern const unsigned char location_hint[];
extern const std::size_t location_hint_size;
}  // namespace veltrani::tray_pages::embedded

namespace veltrani::tray_pages {

namespace {

std::string_view embedded_text(const unsigned char* data, std::size_t size) {
    // With the length given, a zero byte inside the page would not cut the text short.
    return {reinterpret_cast<const char*>(data), size};
}

std::span<const std::uint8_t> embedded_bytes(const unsigned char* data, std::size_t size) {
    return {data, size};
}

}  // namespace

std::string_view panel_page_html() { return embedded_text(embedded::panel_html, embedded::panel_html_size); }

std::string_view wizard_page_html() { return embedded_text(embedded::wizard_html, embedded::wizard_html_size); }

std::span<const std::uint8_t> brand_mark_png() { return embedded_bytes(embedded::brand_mark, embedded::brand_mark_size); }

std::span<const std::uint8_t> nunito_font_ttf() { return embedded_bytes(embedded::nunito_ttf, embedded::nunito_ttf_size); }

std::span<const std::uint8_t> location_hint_png() {
    return embedded_bytes(embedded::location_hint, embedded::location_hint_size);
}

}  // namespace veltrani::tray_pages
