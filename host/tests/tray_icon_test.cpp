/*
 * Covers what the tray shows: its picture and its words. On the picture side, PNG bytes are
 * decoded to RGBA, reduced by whole blocks to the icon size and copied to grey, with errors
 * returned as text. On the text side, the agent's state and the device list give a headline, an
 * idle flag and an optional notice, which is added on a second line before the whole is cut to a
 * length in UTF-16 units. Pixel buffers are rows of four bytes, in the order red, green, blue,
 * alpha, and the expected bytes depend on the rounding rules.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "veltrani/host/tray_icon.hpp"
#include "veltrani/state/remediation.hpp"

namespace {

using namespace veltrani;
using host::RgbaPixels;

std::vector<std::uint8_t> png_fixture(const std::string& name) {
    std::ifstream in(std::string(VELTRANI_TEST_DIR) + "/fixtures/png/" + name, std::ios::binary);
    // A missing fixture is reported here, but the function goes on and returns an empty vector, so
    // the decoder's own failure follows in the test.
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Px = std::vector<std::uint8_t>;

TEST(TrayIconPng, EveryColourTypeBecomesRgba) {
    // Two pixels each; the expected values are what ImageMagick wrote.
    struct Case {
        const char* file;
        Px pixels;
    };
    // Whatever the source format, the result has 8 bits for each of four channels. Grey is
    // repeated into three channels, 1-bit grey spreads to 0 and 255, and pictures without
    // transparency get alpha 255. In palette-trns.png the first pixel has alpha 0 and still keeps
    // its colour 10, 20, 30, so colours are not multiplied by alpha.
    const Case cases[] = {
        {"rgb8.png", {10, 20, 30, 255, 200, 100, 50, 255}},
        {"rgb16.png", {10, 20, 30, 255, 200, 100, 50, 255}},
        {"rgba8.png", {10, 20, 30, 51, 200, 100, 50, 255}},
        {"rgba16.png", {10, 20, 30, 51, 200, 100, 50, 255}},
        {"grey8.png", {40, 40, 40, 255, 220, 220, 220, 255}},
        {"grey16.png", {40, 40, 40, 255, 220, 220, 220, 255}},
        {"grey1.png", {0, 0, 0, 255, 255, 255, 255, 255}},
        {"greya8.png", {40, 40, 40, 128, 220, 220, 220, 255}},
        {"palette.png", {10, 20, 30, 255, 200, 100, 50, 255}},
        {"palette-trns.png", {10, 20, 30, 0, 200, 100, 50, 255}},
    };
    for (const auto& c : cases) {
        auto decoded = host::decode_png_rgba(png_fixture(c.file));
        // ASSERT stops before the arrow operator is used on a result that holds no value.
        ASSERT_TRUE(decoded) << c.file << ": " << decoded.error();
        EXPECT_EQ(decoded->width, 2u) << c.file;
        EXPECT_EQ(decoded->height, 1u) << c.file;
        EXPECT_EQ(decoded->pixels, c.pixels) << c.file;
    }
}

TEST(TrayIconPng, InterlacedPictureMatchesItsPlainCopy) {
    auto plain = host::decode_png_rgba(png_fixture("plain9.png"));
    auto interlaced = host::decode_png_rgba(png_fixture("interlaced9.png"));
    ASSERT_TRUE(plain);
    ASSERT_TRUE(interlaced) << interlaced.error();
    // PNG interlacing repeats an 8 by 8 pattern, so a width of 9 reaches into a second, incomplete
    // tile, where some passes have fewer pixels.
    EXPECT_EQ(interlaced->width, 9u);
    EXPECT_EQ(interlaced->pixels, plain->pixels);
}

TEST(TrayIconPng, BrokenInputIsAnErrorNotACrash) {
    const auto good = png_fixture("rgba8.png");
    // The PNG signature takes 8 bytes and the header chunk 25, so the header ends at byte 33 and a
    // cut at 40 falls inside the next chunk's length and type. The closing chunk is 12 bytes long,
    // so dropping 20 also takes 8 bytes from the chunk before it.
    std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {'n', 'o', 't', ' ', 'p', 'n', 'g'},
        std::vector<std::uint8_t>(good.begin(), good.begin() + 8),    // signature only
        std::vector<std::uint8_t>(good.begin(), good.begin() + 40),   // header, no data
        std::vector<std::uint8_t>(good.begin(), good.end() - 20),     // data cut short
    };
    auto corrupt = good;
    corrupt[40] ^= 0xff;  // inside the compressed data
    inputs.push_back(corrupt);
    for (const auto& input : inputs) {
        auto decoded = host::decode_png_rgba(input);
        EXPECT_FALSE(decoded) << input.size();
        // error() is asked for only when there is no value; a wrongly accepted input has already
        // been reported by the line above.
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty());
        }
    }
}

TEST(TrayIconPng, HugeDeclaredSizeIsRefusedBeforeAllocating) {
    // A valid header declaring 30000 x 30000 RGBA (3.6 GB) and no data.
    auto png = png_fixture("rgba8.png");
    // PNG stores its integers with the most significant byte first.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        png[at] = static_cast<std::uint8_t>(v >> 24);
        png[at + 1] = static_cast<std::uint8_t>(v >> 16);
        png[at + 2] = static_cast<std::uint8_t>(v >> 8);
        png[at + 3] = static_cast<std::uint8_t>(v);
    };
    // The header's data starts after the 8-byte signature and the chunk's 4-byte length and 4-byte
    // type, so the width is at 16 and the height at 20.
    put32(16, 30000);
    put32(20, 30000);
    // The header's CRC covers type and data (bytes 12..28).
    std::uint32_t crc = 0xffffffffu;
    // The loop stops before 29, covering the 4 type bytes and 13 data bytes. This is the reflected
    // CRC-32 that PNG uses, starting from all ones and complemented at the end. Without a matching
    // sum the decoder could refuse the header as damaged, and the size limit would go untested.
    for (std::size_t i = 12; i < 29; ++i) {
        crc ^= png[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    put32(29, ~crc);
    auto decoded = host::decode_png_rgba(png);
    ASSERT_FALSE(decoded);
    // The exact message matters: the picture has no data for its new size either, so a mere
    // failure wouldn't show that the size was the reason.
    EXPECT_EQ(decoded.error(), "PNG too large to decode");
}

TEST(TrayIconPixels, BrandMarkSizes) {
    struct Case {
        const char* file;
        bool ok;
        std::uint32_t size;
    };
    // 1024 and 128 are 16 and 2 times 64, so both shrink to 64. The 100-pixel mark comes through
    // at its own size, and the 200 by 100 one is refused.
    const Case cases[] = {
        {"mark1024.png", true, 64},
        {"mark128.png", true, 64},
        {"mark100.png", true, 100},
        {"mark200x100.png", false, 0},
    };
    for (const auto& c : cases) {
        auto icons = host::tray_icon_pixels(png_fixture(c.file));
        ASSERT_EQ(icons.ok(), c.ok) << c.file;
        if (!c.ok) {
            EXPECT_EQ(icons.error(), "brand mark is not an exact multiple of the tray icon size");
            // A refused mark has no icons to compare.
            continue;
        }
        EXPECT_EQ(icons->colour.width, c.size) << c.file;
        EXPECT_EQ(icons->grey.height, c.size) << c.file;
        EXPECT_EQ(icons->colour.pixels.size(), std::size_t{c.size} * c.size * 4);
        // Solid (30, 120, 220): grey 0.299*30 + 0.587*120 + 0.114*220 = 104.49.
        EXPECT_EQ(icons->colour.pixels[0], 30);
        EXPECT_EQ(icons->grey.pixels[0], 104);
        // Turning the icon grey leaves its opacity alone.
        EXPECT_EQ(icons->grey.pixels[3], 255);
    }
}

TEST(TrayIconDownscale, BlocksAverageByOpacity) {
    // 2x2 blocks (n = 2): alpha is the rounded mean, colour weighted by alpha.
    const Px transparent(16, 0);
    auto r = host::downscale_rgba(transparent, 2, 2, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pixels, (Px{0, 0, 0, 0}));

    // One opaque red pixel among transparent ones keeps full red, alpha (255 + 2) / 4.
    Px one_red(16, 0);
    one_red[0] = 255;
    one_red[3] = 255;
    one_red[5] = 200;  // a colour under zero alpha weighs nothing
    r = host::downscale_rgba(one_red, 2, 2, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pixels, (Px{255, 0, 0, 64}));

    // Half-opaque white beside opaque black: colour (255*128 + 0*255 + A/2) / A.
    const Px mixed = {255, 255, 255, 128, 0, 0, 0, 255, 255, 255, 255, 128, 0, 0, 0, 255};
    r = host::downscale_rgba(mixed, 2, 2, 2);
    ASSERT_TRUE(r);
    // The sum is 766. The colour is (65280 + 383) / 766 = 85 in whole numbers, and the alpha is
    // (766 + 2) / 4 = 192.
    const unsigned a = 128 + 255 + 128 + 255;
    const auto c = static_cast<std::uint8_t>((255u * 128 * 2 + a / 2) / a);
    EXPECT_EQ(r->pixels, (Px{c, c, c, static_cast<std::uint8_t>((a + 2) / 4)}));

    // A 4x2 picture by 2 gives two pixels, left block then right block.
    Px wide(32, 0);
    // Fills columns 2 and 3 of both rows with opaque blue. Offsets 2 and 3 within a pixel are its
    // blue and alpha bytes.
    for (int y = 0; y < 2; ++y)
        for (int x = 2; x < 4; ++x) {
            wide[(y * 4 + x) * 4 + 2] = 255;
            wide[(y * 4 + x) * 4 + 3] = 255;
        }
    r = host::downscale_rgba(wide, 4, 2, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->width, 2u);
    EXPECT_EQ(r->height, 1u);
    EXPECT_EQ(r->pixels, (Px{0, 0, 0, 0, 0, 0, 255, 255}));
}

TEST(TrayIconDownscale, RefusesWhatDoesNotFit) {
    // 4 by 4 pixels of four bytes make 64. A factor of 0 is refused, 3 doesn't divide 4, and a
    // buffer of 63 bytes is one short of its declared size.
    const Px px(4 * 4 * 4, 9);
    EXPECT_FALSE(host::downscale_rgba(px, 4, 4, 0));
    EXPECT_FALSE(host::downscale_rgba(px, 4, 4, 3));
    EXPECT_FALSE(host::downscale_rgba(Px(4 * 4 * 4 - 1, 9), 4, 4, 2));
    // A factor of 1 has to give back the same bytes, even at an alpha as low as 9: (9 * 9 + 4) / 9
    // is 9 again.
    auto same = host::downscale_rgba(px, 4, 4, 1);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->pixels, px);
}

TEST(TrayIconGreyscale, WeightsAndAlpha) {
    // Rounding is to nearest: full green gives 0.587 * 255 = 149.7, so 150, while red gives 76.2
    // and blue 29.1, so 76 and 29. Alpha passes through. The last two bytes don't make up a whole
    // pixel and are copied unchanged.
    const Px in = {255, 0, 0, 7, 0, 255, 0, 8, 0, 0, 255, 9, 255, 255, 255, 255, 1, 2};
    EXPECT_EQ(host::greyscale_rgba(in), (Px{76, 76, 76, 7, 150, 150, 150, 8, 29, 29, 29, 9, 255, 255, 255, 255, 1, 2}));
}

// Builds a snapshot that is connected unless the test changes it afterwards. An empty name leaves
// the device summary unset, which makes the tooltip fall back to the udid for a label.
host::DeviceSnapshot tooltip_device(std::string udid, std::string name, state::SessionState session,
                            state::Transport transport = state::Transport::Usb, bool stale = false) {
    host::DeviceSnapshot d;
    d.status.udid = std::move(udid);
    if (!name.empty()) d.status.report.device = state::DeviceSummary{std::move(name), "iPhone15,2", "17.4"};
    d.status.report.session = session;
    d.status.report.transport = transport;
    d.status.report.connected = true;
    d.stale = stale;
    return d;
}

TEST(TrayTooltip, LinesByAgentStateAndDevices) {
    using S = state::SessionState;
    using T = state::Transport;
    auto not_connected = tooltip_device("u5", "Eve", S::Idle);
    not_connected.status.report.connected = false;
    // Unplugged while its session is held for its return.
    auto unplugged = tooltip_device("u6", "Ann", S::Spoofing, T::Unknown);
    unplugged.status.report.connected = false;
    struct Case {
        const char* what;
        host::AgentState state;
        std::vector<host::DeviceSnapshot> devices;
        std::string tooltip;
        // False only in rows where a device that can be reached is spoofing. A stale or unplugged
        // device doesn't count, even if its last session state was Spoofing.
        bool idle;
    };
    // One device is described by label and state, several by a count. The total includes devices
    // that can't be reached: with a stale spoofing one, a live spoofing one and an idle one, the
    // text is 1 of 3. When none counts as spoofing, the text gives the number connected, and the
    // stale device in the last row is still part of it. An unnamed device shows the first eight
    // characters of its udid.
    const std::vector<Case> cases = {
        {"paused", host::AgentState::Stopped, {}, "Veltrani GPS \u2014 Paused", true},
        {"restarting", host::AgentState::Restarting, {}, "Veltrani GPS \u2014 Reconnecting\u2026", true},
        {"none", host::AgentState::Running, {}, "Veltrani GPS \u2014 No iPhone connected", true},
        {"usb", host::AgentState::Running, {tooltip_device("u1", "Ann", S::Spoofing)},
         "Veltrani GPS \u2014 Ann \u2014 spoofing over USB", false},
        {"wifi", host::AgentState::Running, {tooltip_device("u1", "Ann", S::Spoofing, T::Wireless)},
         "Veltrani GPS \u2014 Ann \u2014 spoofing over Wi-Fi", false},
        {"unknown transport", host::AgentState::Running, {tooltip_device("u1", "Ann", S::Spoofing, T::Unknown)},
         "Veltrani GPS \u2014 Ann \u2014 spoofing", false},
        {"stale wins", host::AgentState::Running, {tooltip_device("u1", "Ann", S::Spoofing, T::Usb, true)},
         "Veltrani GPS \u2014 Ann \u2014 not reachable", true},
        {"lost", host::AgentState::Running, {tooltip_device("u1", "Ann", S::Lost)},
         "Veltrani GPS \u2014 Ann \u2014 location hold lost", true},
        {"not connected", host::AgentState::Running, {not_connected}, "Veltrani GPS \u2014 Eve \u2014 not reachable", true},
        {"unplugged, session held", host::AgentState::Running, {unplugged},
         "Veltrani GPS \u2014 Ann \u2014 not reachable", true},
        {"one unplugged of two", host::AgentState::Running, {unplugged, tooltip_device("b", "B", S::Spoofing)},
         "Veltrani GPS \u2014 1 of 2 iPhones spoofing", false},
        {"ready, unnamed", host::AgentState::Running, {tooltip_device("0123456789ab", "", S::Idle)},
         "Veltrani GPS \u2014 Device 01234567\u2026 \u2014 ready", true},
        {"one of three", host::AgentState::Running,
         {tooltip_device("a", "A", S::Spoofing, T::Usb, true), tooltip_device("b", "B", S::Spoofing), tooltip_device("c", "C", S::Idle)},
         "Veltrani GPS \u2014 1 of 3 iPhones spoofing", false},
        {"two connected", host::AgentState::Running, {tooltip_device("a", "A", S::Idle), tooltip_device("b", "B", S::Spoofing, T::Usb, true)},
         "Veltrani GPS \u2014 2 iPhones connected", true},
    };
    for (const auto& c : cases) {
        const auto status = host::tray_tooltip(c.state, c.devices);
        EXPECT_EQ(status.tooltip, c.tooltip) << c.what;
        EXPECT_EQ(status.idle, c.idle) << c.what;
    }
}

TEST(TrayTooltip, Notices) {
    using S = state::SessionState;
    auto advised = tooltip_device("a", "A", S::Idle);
    advised.status.report.remediation = "  Unlock your iPhone.  ";
    auto erred = tooltip_device("b", "B", S::Idle);
    erred.status.report.error = " tunnel failed\n";
    // Text made up of spaces alone must be treated as no text at all.
    auto blank = tooltip_device("c", "C", S::Idle);
    blank.status.report.remediation = "   ";
    blank.status.report.error = "  ";
    auto publish = tooltip_device("d", "D", S::Idle);
    publish.status.publish_error = "afc failed";
    // The copy is taken after the publish error is set, so the two differ in the pause alone.
    auto publish_paused = publish;
    publish_paused.paused = true;

    // The blank device is passed over, then list order decides between an error and advice. The
    // next line swaps the two and gets the other text. Both come out trimmed.
    EXPECT_EQ(host::tray_tooltip(host::AgentState::Running, {blank, erred, advised}).notice, "tunnel failed");
    EXPECT_EQ(host::tray_tooltip(host::AgentState::Running, {advised, erred}).notice, "Unlock your iPhone.");
    // A publish error goes before advice even when its device comes later in the list, and it is
    // shown as a fixed sentence instead of its raw text.
    EXPECT_EQ(host::tray_tooltip(host::AgentState::Running, {advised, publish}).notice,
              "Your device isn't receiving updates from this PC");
    // A paused device's publish error does not count; advice then speaks.
    EXPECT_EQ(host::tray_tooltip(host::AgentState::Running, {publish_paused, advised}).notice, "Unlock your iPhone.");
    EXPECT_EQ(host::tray_tooltip(host::AgentState::Running, {blank}).notice, std::nullopt);
    const auto both = host::tray_tooltip(host::AgentState::Running, {advised, tooltip_device("e", "E", S::Idle)});
    // The notice is also joined to the headline after a line break, so the tooltip carries both.
    EXPECT_EQ(both.tooltip, "Veltrani GPS \u2014 2 iPhones connected\nUnlock your iPhone.");

    // A phone without the companion app says so, before any other device's
    // publish error or advice; a paused one does not go ahead of the others.
    auto no_app = tooltip_device("f", "F", S::Idle);
    no_app.status.report.companion_app_missing = true;
    no_app.status.report.cause = state::StatusCause::AppMissing;
    no_app.status.report.remediation = std::string(state::kRemediationCompanionAppMissing);
    // This device has a publish error as well, so the test shows that the missing app is named in
    // preference to the general publish sentence.
    no_app.status.publish_error = "location service unavailable: companion app documents: service not found";
    // The device stands last in the list and still wins over the advice and the publish error
    // before it.
    EXPECT_EQ(host::tray_tooltip(host::AgentState::Running, {advised, publish, no_app}).notice,
              "The Veltrani app is needed \u2014 it isn't on your iPhone or hasn't been opened yet.");
    const auto alone = host::tray_tooltip(host::AgentState::Running, {no_app});
    // With a single device the missing app also replaces the session's wording in the headline.
    EXPECT_EQ(alone.tooltip, "Veltrani GPS \u2014 F \u2014 the Veltrani app is needed\nThe Veltrani app is needed "
                             "\u2014 it isn't on your iPhone or hasn't been opened yet.");
    auto no_app_paused = no_app;
    no_app_paused.paused = true;
    EXPECT_EQ(host::tray_tooltip(host::AgentState::Running, {advised, no_app_paused}).notice, "Unlock your iPhone.");

    // Only a running agent has a notice.
    const auto gave_up = host::tray_tooltip(host::AgentState::GaveUp, {advised});
    EXPECT_EQ(gave_up.tooltip, "Veltrani GPS \u2014 Agent stopped \u2014 restart Veltrani GPS");
    EXPECT_EQ(gave_up.notice, std::nullopt);
    EXPECT_TRUE(gave_up.idle);
}

std::size_t utf16_units(const std::string& s) {
    std::size_t units = 0;
    for (unsigned char c : s) {
        // Bytes of the form 10xxxxxx continue a character, so counting the others counts
        // characters. The pin emoji starts with a byte of the form 11110xxx and therefore counts
        // two; the three-byte ellipsis counts one.
        if ((c & 0xC0) != 0x80) units += 1;
        if ((c & 0xF8) == 0xF0) units += 1;  // four-byte sequences are surrogate pairs
    }
    return units;
}

TEST(TrayTooltip, TruncatesToUtf16Units) {
    EXPECT_EQ(host::truncate_tooltip(std::string(127, 'a')), std::string(127, 'a'));
    // The limit is 127 units. Longer text is cut to make room for the ellipsis, which takes one
    // unit itself, so 126 letters remain.
    EXPECT_EQ(host::truncate_tooltip(std::string(128, 'a')), std::string(126, 'a') + "\u2026");
    // 125 units, then a pair that would end at 127: it cannot stay whole.
    const std::string pair = "\U0001F4CD";
    // The text has 125 + 2 + 2 = 129 units and must be cut. The pair would fill units 126 and 127
    // and leave no room for the ellipsis, so it is dropped whole and the result is 126 units, one
    // under the limit.
    const std::string text = std::string(125, 'a') + pair + "bb";
    EXPECT_EQ(host::truncate_tooltip(text), std::string(125, 'a') + "\u2026");
    // Multi-byte characters count one unit each.
    const std::string accents = [] {
        std::string s;
        // 130 such characters take 260 bytes, so a limit counted in bytes would cut far too early.
        for (int i = 0; i < 130; ++i) s += "\u00e9";
        return s;
    }();
    const auto cut = host::truncate_tooltip(accents);
    EXPECT_EQ(utf16_units(cut), 127u);
    // The ellipsis is three bytes in UTF-8, which is why the last three bytes are compared.
    EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");

    // A long device label in the real tooltip.
    const auto status = host::tray_tooltip(
        host::AgentState::Running, {tooltip_device("u", std::string(200, 'x'), state::SessionState::Idle)});
    EXPECT_EQ(utf16_units(status.tooltip), 127u);
    EXPECT_EQ(status.tooltip.substr(status.tooltip.size() - 3), "\u2026");
}

TEST(TrayIconText, DataUrlAndJsonQuote) {
    EXPECT_EQ(host::png_data_url({}), "data:image/png;base64,");
    const std::string man = "Man";
    const auto bytes = [](std::string_view s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    // One leftover byte needs two padding signs, two need one, and a full group of three needs
    // none.
    EXPECT_EQ(host::png_data_url(bytes("M")), "data:image/png;base64,TQ==");
    EXPECT_EQ(host::png_data_url(bytes("Ma")), "data:image/png;base64,TWE=");
    EXPECT_EQ(host::png_data_url(bytes("Man")), "data:image/png;base64,TWFu");
    // These bytes split into the 6-bit values 62, 63, 63 and 62, which shows that the standard
    // alphabet with + and / is in use and not the URL variant.
    EXPECT_EQ(host::png_data_url(std::vector<std::uint8_t>{0xfb, 0xff, 0xfe}), "data:image/png;base64,+//+");
    EXPECT_EQ(host::json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    EXPECT_EQ(host::json_quote(""), "\"\"");
}

}  // namespace
