/*
 * Checks that the accessors hand out whole, real content. The pages are compared with their source
 * files, while the pictures and the font are parsed just far enough to prove their format, sizes
 * and end. PNG and TrueType both store numbers high byte first, so one pair of big-endian readers
 * serves both; the readers check no bounds, so the size has to be proved before they are called.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "veltrani/tray_pages/pages.hpp"

namespace {

namespace pages = veltrani::tray_pages;

std::string source_file(const std::string& name) {
    // Binary mode keeps the line ends as stored; text mode on Windows would turn CR LF into LF and
    // spoil the byte comparison. A file that can't be opened reads as empty, so the comparison
    // fails instead of throwing.
    std::ifstream in(std::string(VELTRANI_PAGES_SOURCE_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before its shift, as a promoted int shifted by 24 could reach the sign
    // bit. The bytes 00 00 04 00 give 1024.
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int colour_type = 0;
};

// The signature and the IHDR chunk, which must come first.
PngHeader png_header(std::span<const std::uint8_t> png) {
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_GE(png.size(), 33u);
    // EXPECT_GE records a failure but carries on, so this return is what keeps the reads below
    // inside the data. The 33 bytes are the signature (8), chunk length (4), type (4), IHDR data
    // (13) and checksum (4).
    if (png.size() < 33) return {};
    EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
    EXPECT_EQ(be32(png, 8), 13u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png.data() + 12), 4), "IHDR");
    return {be32(png, 16), be32(png, 20), png[24], png[25]};
}

// The table directory of a TrueType font: tag -> (offset, length).
std::optional<std::pair<std::uint32_t, std::uint32_t>> font_table(std::span<const std::uint8_t> ttf,
                                                                  std::string_view tag) {
    const std::uint16_t tables = be16(ttf, 4);
    for (std::size_t i = 0; i < tables; ++i) {
        // A 12-byte header comes first, then one 16-byte record per table: tag, checksum, offset,
        // length. Record 2 therefore starts at 44, with its offset at 52 and its length at 56.
        const std::size_t entry = 12 + 16 * i;
        if (entry + 16 > ttf.size()) break;
        if (std::string_view(reinterpret_cast<const char*>(ttf.data() + entry), 4) == tag) {
            return std::pair{be32(ttf, entry + 8), be32(ttf, entry + 12)};
        }
    }
    return std::nullopt;
}

TEST(TrayPagesTest, PagesAreEmbeddedByteForByte) {
    for (const auto& [name, html] : {std::pair{"panel.html", pages::panel_page_html()},
                                     std::pair{"wizard.html", pages::wizard_page_html()}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(html, source_file(name));
        EXPECT_TRUE(html.starts_with("<!doctype html>"));
        // The generated array ends in a zero byte outside the view, so the
        // text can also be handed on as a C string.
        EXPECT_EQ(html.data()[html.size()], '\0');
    }
    // The policy is pinned word for word: a page may use inline style and script and data:
    // pictures, and nothing else. The wizard also needs data: fonts, because its font arrives as a
    // data URL.
    EXPECT_NE(pages::panel_page_html().find("content=\"default-src 'none'; style-src 'unsafe-inline'; "
                                            "script-src 'unsafe-inline'; img-src data:\""),
              std::string_view::npos);
    EXPECT_NE(pages::wizard_page_html().find("content=\"default-src 'none'; style-src 'unsafe-inline'; "
                                             "script-src 'unsafe-inline'; img-src data:; font-src data:\""),
              std::string_view::npos);
}

TEST(TrayPagesTest, PicturesHaveTheirSizesAsRgbaPngs) {
    const struct {
        const char* name;
        std::span<const std::uint8_t> png;
        std::uint32_t width, height;
    } cases[] = {
        {"brand mark", pages::brand_mark_png(), 1024, 1024},
        {"location hint", pages::location_hint_png(), 472, 616},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PngHeader h = png_header(c.png);
        EXPECT_EQ(h.width, c.width);
        EXPECT_EQ(h.height, c.height);
        EXPECT_EQ(h.bit_depth, 8);
        EXPECT_EQ(h.colour_type, 6);  // RGBA
        // A PNG ends with its IEND chunk: the embedding kept the whole file.
        ASSERT_GE(c.png.size(), 12u);
        // IEND carries no data, so the file's last eight bytes are its type and its checksum.
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(c.png.data() + c.png.size() - 8), 4), "IEND");
    }
}

TEST(TrayPagesTest, FontIsTheNunitoVariableTrueType) {
    const auto ttf = pages::nunito_font_ttf();
    ASSERT_GE(ttf.size(), 12u);
    EXPECT_EQ(be32(ttf, 0), 0x00010000u);  // TrueType outlines
    for (const char* tag : {"glyf", "cmap", "name", "fvar"}) EXPECT_TRUE(font_table(ttf, tag)) << tag;

    // One weight axis from 200 to 1000 (Fixed 16.16 values).
    const auto fvar = font_table(ttf, "fvar");
    ASSERT_TRUE(fvar);
    const auto [at, length] = *fvar;
    // The offset is widened first so that the sum can't wrap at 32 bits where size_t is wider. The
    // next check asks for the 16-byte fvar header and one 20-byte axis record.
    ASSERT_LE(std::size_t{at} + length, ttf.size());
    ASSERT_GE(length, 16u + 20u);
    const std::uint16_t axes_offset = be16(ttf, at + 4);
    EXPECT_EQ(be16(ttf, at + 8), 1u);  // axis count
    const std::size_t axis = at + axes_offset;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ttf.data() + axis), 4), "wght");
    // The record holds tag, minimum, default and maximum, four bytes each. The whole part is the
    // upper half: 200 is stored as 0x00C80000.
    EXPECT_EQ(be32(ttf, axis + 4) >> 16, 200u);
    EXPECT_EQ(be32(ttf, axis + 12) >> 16, 1000u);

    // The family name, as UTF-16 in the name table.
    const auto name = font_table(ttf, "name");
    ASSERT_TRUE(name);
    const std::string_view table(reinterpret_cast<const char*>(ttf.data() + name->first), name->second);
    // The length is spelled out because the literal starts with a zero byte. Without it the view
    // would be empty, and an empty text is found anywhere.
    EXPECT_NE(table.find(std::string_view("\0N\0u\0n\0i\0t\0o", 12)), std::string_view::npos);
}

}  // namespace
