/*
 * Turns a PNG brand mark into colour and grey tray pixels, and the agent's state with the device
 * snapshots into the tray's line, notice and tooltip. A picture is decoded to tightly packed 8-bit
 * RGBA, reduced when it is at least twice the tray size, and only then copied to grey, so both
 * sets have the same dimensions. A text starts from one status line, gains at most one notice, and
 * is cut to the tooltip limit last. No state is kept here between calls. Without
 * VELTRANI_HAVE_PNG, decoding returns an error that tray_icon_pixels passes on.
 */
#include "veltrani/host/tray_icon.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "veltrani/host/device_answer.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/utf8.hpp"

#ifdef VELTRANI_HAVE_PNG
#include <png.h>
#endif

namespace veltrani::host {

#ifdef VELTRANI_HAVE_PNG
namespace {

// Read position over bytes that are borrowed, not copied, so the span must outlive the decode.
// `at` stays at or below bytes.size(), which keeps the subtraction in png_read_from_span from
// wrapping.
struct PngInput {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
};

// Carries the text of a libpng error across the longjmp. It lives in decode_png_rgba's frame, so
// it can still be read once decode_rows has returned false.
struct PngFailure {
    std::string message;
};

// libpng expects exactly `length` bytes or no return at all. png_error ends in png_fail, which
// jumps away, so a short input never reaches the memcpy.
void png_read_from_span(png_structp png, png_bytep out, png_size_t length) {
    auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
    // Compares with what is left instead of adding to `at`, as a sum could wrap. With 10 bytes and
    // `at` at 8, a request for 4 exceeds the 2 left and fails.
    if (length > in->bytes.size() - in->at) png_error(png, "PNG data is truncated");
    std::memcpy(out, in->bytes.data() + in->at, length);
    in->at += length;
}

// An error handler must not return to libpng. The message is copied before the jump because its
// text may sit in a stack frame that the jump discards.
[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    failure->message = message ? message : "PNG decoding failed";
    png_longjmp(png, 1);
}

// Drops warnings, which libpng's default handler would print to stderr.
void png_warn(png_structp, png_const_charp) {}

// Frees both libpng structs on each way out of the caller, including the early returns. `info` may
// still be null when its creation failed, and a null `png` makes the destroy call do nothing.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

std::string_view colour_type_name(int type) {
    switch (type) {
        case PNG_COLOR_TYPE_GRAY: return "Grayscale";
        case PNG_COLOR_TYPE_RGB: return "Rgb";
        case PNG_COLOR_TYPE_PALETTE: return "Indexed";
        case PNG_COLOR_TYPE_GRAY_ALPHA: return "GrayscaleAlpha";
        case PNG_COLOR_TYPE_RGB_ALPHA: return "Rgba";
        default: return "Unknown";
    }
}

// Runs the libpng steps. Everything with a destructor lives in the caller,
// so a decoder error (a longjmp) skips none.
bool decode_rows(PngReader& r, PngInput& in, std::vector<std::uint8_t>& buffer, std::vector<png_bytep>& rows,
                 std::size_t& row_bytes, std::uint32_t& width, std::uint32_t& height, int& colour_type, std::string& too_large) {
    // Returns a second time, with a nonzero value, when png_fail jumps. It has to run before the
    // libpng calls below, since a jump needs a live target in this frame.
    if (setjmp(png_jmpbuf(r.png))) return false;
    png_set_read_fn(r.png, &in, png_read_from_span);
    png_set_chunk_malloc_max(r.png, kPngMemoryLimit);
    // Width and height may each reach the format's maximum; the check on row size times height
    // below is what bounds the picture's memory.
    png_set_user_limits(r.png, 0x7fffffff, 0x7fffffff);
    png_read_info(r.png, r.info);
    png_set_expand(r.png);    // palette and small greys to 8 bits, transparency to alpha
    png_set_scale_16(r.png);  // 16-bit samples to 8
    (void)png_set_interlace_handling(r.png);
    // Applies the requested conversions to `info`. The values read after it describe the rows as
    // delivered, not as stored: a palette picture with transparency now reports RGBA.
    png_read_update_info(r.png, r.info);
    width = png_get_image_width(r.png, r.info);
    height = png_get_image_height(r.png, r.info);
    colour_type = png_get_color_type(r.png, r.info);
    const std::uint64_t bits = std::uint64_t{png_get_bit_depth(r.png, r.info)} * png_get_channels(r.png, r.info);
    // Rounds up to whole bytes in 64 bits. Three RGB pixels take 3 * 24 = 72 bits, and (72 + 7) /
    // 8 gives 9 bytes.
    const std::uint64_t row = (std::uint64_t{width} * bits + 7) / 8;
    // Bounded before anything is allocated for the picture itself.
    if (height != 0 && row > kPngMemoryLimit / height) {
        // The test divides the limit by the height, so no product can overflow. Only this path
        // fills too_large, which lets the caller tell it from a libpng error.
        too_large = "PNG too large to decode";
        return false;
    }
    row_bytes = static_cast<std::size_t>(row);
    buffer.assign(row_bytes * height, 0);
    rows.assign(height, nullptr);
    // libpng writes through these pointers, so `buffer` must not be resized from here on.
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = buffer.data() + std::size_t{y} * row_bytes;
    png_read_image(r.png, rows.data());
    return true;
}

}  // namespace
#endif

// Declares everything decode_rows fills before calling it, so the buffers survive a libpng error
// and are released normally. The result has four bytes per pixel whatever the source layout;
// layouts without alpha become opaque.
veltrani::Result<RgbaPixels, std::string> decode_png_rgba(std::span<const std::uint8_t> png_bytes) {
#ifdef VELTRANI_HAVE_PNG
    PngFailure failure;
    PngReader r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_fail, png_warn);
    if (!r.png) return veltrani::err(std::string("PNG decoder could not start"));
    r.info = png_create_info_struct(r.png);
    if (!r.info) return veltrani::err(std::string("PNG decoder could not start"));
    PngInput in{png_bytes, 0};
    std::vector<std::uint8_t> buffer;
    std::vector<png_bytep> rows;
    std::size_t row_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int colour_type = 0;
    std::string too_large;
    if (!decode_rows(r, in, buffer, rows, row_bytes, width, height, colour_type, too_large))
        return veltrani::err(too_large.empty() ? failure.message : too_large);

    RgbaPixels out;
    out.width = width;
    out.height = height;
    out.pixels.reserve(std::size_t{width} * height * 4);
    auto put = [&](std::uint8_t r8, std::uint8_t g8, std::uint8_t b8, std::uint8_t a8) {
        out.pixels.push_back(r8);
        out.pixels.push_back(g8);
        out.pixels.push_back(b8);
        out.pixels.push_back(a8);
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = buffer.data() + std::size_t{y} * row_bytes;
        for (std::uint32_t x = 0; x < width; ++x) {
            // The colour type fixes the bytes per source pixel: 1 for grey, 2 for grey with alpha,
            // 3 for RGB, 4 for RGBA. RGB pixel 5 therefore starts at byte 15 of its row.
            switch (colour_type) {
                case PNG_COLOR_TYPE_GRAY: put(row[x], row[x], row[x], 255); break;
                case PNG_COLOR_TYPE_RGB: put(row[3 * x], row[3 * x + 1], row[3 * x + 2], 255); break;
                case PNG_COLOR_TYPE_GRAY_ALPHA: put(row[2 * x], row[2 * x], row[2 * x], row[2 * x + 1]); break;
                case PNG_COLOR_TYPE_RGB_ALPHA: put(row[4 * x], row[4 * x + 1], row[4 * x + 2], row[4 * x + 3]); break;
                default:
                    return veltrani::err("unsupported PNG colour type " + std::string(colour_type_name(colour_type)));
            }
        }
    }
    return out;
#else
    (void)png_bytes;
    return veltrani::err(std::string("PNG decoding is not built into this program"));
#endif
}

// Averages each n by n block into one pixel. Sides that n does not divide are refused, not
// cropped, and n is tested for zero first because the remainders would divide by it.
std::optional<RgbaPixels> downscale_rgba(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                         std::uint32_t height, std::uint32_t n) {
    if (n == 0 || width % n != 0 || height % n != 0) return std::nullopt;
    // Guards the raw pointer reads below: a 32 by 32 picture must bring exactly 4096 bytes.
    if (pixels.size() != std::uint64_t{width} * height * 4) return std::nullopt;
    if (n == 1) return RgbaPixels{std::vector<std::uint8_t>(pixels.begin(), pixels.end()), width, height};
    RgbaPixels out;
    out.width = width / n;
    out.height = height / n;
    out.pixels.reserve(std::size_t{out.width} * out.height * 4);
    const std::uint64_t area = std::uint64_t{n} * n;
    for (std::uint32_t by = 0; by < out.height; ++by) {
        for (std::uint32_t bx = 0; bx < out.width; ++bx) {
            std::uint64_t a = 0, r = 0, g = 0, b = 0;
            for (std::uint32_t dy = 0; dy < n; ++dy) {
                const std::size_t row = (std::size_t{by} * n + dy) * width;
                for (std::uint32_t dx = 0; dx < n; ++dx) {
                    // With n = 2, width 64, by = 1, bx = 3, dy = 0 and dx = 1, `row` is 128, the
                    // pixel is 128 + 6 + 1 = 135 and its first byte is 540.
                    const std::uint8_t* p = pixels.data() + (row + std::size_t{bx} * n + dx) * 4;
                    a += p[3];
                    // Colours are weighted by alpha so that invisible pixels do not tint the
                    // edges. One opaque red pixel among three transparent ones gives r = 65025 and
                    // a = 255, so red stays 255 while alpha becomes (255 + 2) / 4 = 64.
                    r += std::uint64_t{p[0]} * p[3];
                    g += std::uint64_t{p[1]} * p[3];
                    b += std::uint64_t{p[2]} * p[3];
                }
            }
            // A fully transparent block has no weight to divide by, so it becomes transparent
            // black.
            if (a == 0) {
                out.pixels.insert(out.pixels.end(), {0, 0, 0, 0});
                continue;
            }
            // Adding half the divisor rounds to the nearest value instead of down.
            out.pixels.push_back(static_cast<std::uint8_t>((r + a / 2) / a));
            out.pixels.push_back(static_cast<std::uint8_t>((g + a / 2) / a));
            out.pixels.push_back(static_cast<std::uint8_t>((b + a / 2) / a));
            out.pixels.push_back(static_cast<std::uint8_t>((a + area / 2) / area));
        }
    }
    return out;
}

// Works on a copy and leaves alpha as it was, so the grey picture keeps the outline of the
// coloured one. Pure red gives 0.299 * 255 = 76.245, so its three channels become 76.
std::vector<std::uint8_t> greyscale_rgba(std::span<const std::uint8_t> pixels) {
    std::vector<std::uint8_t> out(pixels.begin(), pixels.end());
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        const float y = (0.299f * static_cast<float>(out[i]) + 0.587f * static_cast<float>(out[i + 1])) +
                        0.114f * static_cast<float>(out[i + 2]);
        // Keeps the value inside a byte's range, since converting an out-of-range float to an
        // integer is undefined.
        const float rounded = std::clamp(std::round(y), 0.0f, 255.0f);
        const auto v = static_cast<std::uint8_t>(rounded);
        out[i] = out[i + 1] = out[i + 2] = v;
    }
    return out;
}

veltrani::Result<IconPixels, std::string> tray_icon_pixels(std::span<const std::uint8_t> brand_mark_png) {
    auto decoded = decode_png_rgba(brand_mark_png);
    if (!decoded) return veltrani::err(std::move(decoded).error());
    RgbaPixels colour = std::move(*decoded);
    // The factor is a whole-number division of the width. If the tray size were 32, a 128-pixel
    // square would be reduced by 4, a 100-pixel one refused because 3 does not divide it, and a
    // 48-pixel one kept as it is.
    if (colour.width >= 2 * kTrayIconSize) {
        auto reduced = downscale_rgba(colour.pixels, colour.width, colour.height, colour.width / kTrayIconSize);
        if (!reduced) return veltrani::err(std::string("brand mark is not an exact multiple of the tray icon size"));
        colour = std::move(*reduced);
    }
    RgbaPixels grey{greyscale_rgba(colour.pixels), colour.width, colour.height};
    return IconPixels{std::move(colour), std::move(grey)};
}

namespace {

// Returns a view into the caller's text, so that text must outlive it. Text of nothing but
// whitespace gives an empty view.
std::string_view trim_space(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A session held for a device that is not reached shows nothing on it.
bool spoofing_fresh(const DeviceSnapshot& d) {
    // A stale snapshot does not count, whatever session it last reported.
    return !d.stale && d.status.report.session == state::SessionState::Spoofing && d.status.report.connected;
}

// Each pass covers all devices before the next begins, so a cause with advice on the second phone
// beats a publish error on the first. Paused devices are skipped in the first two passes but not
// in the last.
std::optional<std::string> device_notice(const std::vector<DeviceSnapshot>& devices) {
    // A cause named by kind first: it is what keeps the phone from moving.
    for (const auto& d : devices) {
        if (d.paused) continue;
        if (const DeviceAnswer answer = device_answer(d); answer.cause && !answer.advice.empty()) return answer.advice;
    }
    for (const auto& d : devices)
        if (!d.paused && d.status.publish_error) return std::string("Your device isn't receiving updates from this PC");
    for (const auto& d : devices) {
        // Within one device the remediation goes before the error, but an earlier device's error
        // goes before a later one's remediation. Blank texts count as absent.
        if (auto advice = trim_space(d.status.report.remediation); !advice.empty()) return std::string(advice);
        if (d.status.report.error)
            if (auto error = trim_space(*d.status.report.error); !error.empty()) return std::string(error);
    }
    return std::nullopt;
}

// Among several phones, the first that may still show a location nobody
// holds, with what stands in the way of its clear.
std::optional<std::string> marked_notice(const std::vector<DeviceSnapshot>& devices) {
    for (const auto& d : devices) {
        const DeviceAnswer answer = device_answer(d);
        if (!answer.may_still_show) continue;
        std::string notice = device_label(d) + " " + std::string(kMayStillShowText);
        if (!answer.advice.empty()) notice += " \u2014 " + answer.advice;
        return notice;
    }
    return std::nullopt;
}

std::string device_line(const DeviceSnapshot& device) {
    const DeviceAnswer answer = device_answer(device);
    std::string line = device_label(device) + " \u2014 " + answer.line;
    if (answer.may_still_show) line += " \u2014 " + std::string(kMayStillShowText);
    return line;
}

}  // namespace

TrayStatus tray_tooltip(AgentState state, const std::vector<DeviceSnapshot>& devices) {
    return tray_tooltip(state, devices, AgentFacts{});
}

// `idle` turns false only for a fresh spoofing session, seen either under another agent's lock or
// while this agent runs. In the stopped, restarting and gave-up states it stays true and no notice
// is set, whatever the snapshots say.
TrayStatus tray_tooltip(AgentState state, const std::vector<DeviceSnapshot>& devices, const AgentFacts& facts) {
    TrayStatus s;
    s.idle = true;
    // This tray's agent cannot run beside the other one, and what it shows
    // is the other agent's work: say so before anything else.
    if (facts.other_agent_holds_lock) {
        for (const auto& d : devices) s.idle = s.idle && !spoofing_fresh(d);
        s.line = std::string(kOtherAgentLine);
        s.notice = std::string(kOtherAgentNotice);
        s.tooltip = truncate_tooltip("Veltrani GPS \u2014 " + s.line + "\n" + *s.notice);
        return s;
    }
    switch (state) {
        case AgentState::Stopped: s.line = "Paused"; break;
        case AgentState::Restarting: s.line = "Reconnecting\u2026"; break;
        case AgentState::GaveUp: s.line = "Agent stopped \u2014 restart Veltrani GPS"; break;
        case AgentState::Running: {
            const std::size_t n = devices.size();
            std::size_t k = 0;
            // Counts the fresh sessions; 2 of 3 devices give "2 of 3 iPhones spoofing", and a
            // count of zero makes the tray idle.
            for (const auto& d : devices) k += spoofing_fresh(d) ? 1 : 0;
            if (n == 0 && facts.device_service_missing)
                s.line = std::string(kDeviceServiceMissingTitle);
            else if (n == 0)
                s.line = "No iPhone connected";
            else if (n == 1)
                s.line = device_line(devices.front());
            else if (k > 0)
                s.line = std::to_string(k) + " of " + std::to_string(n) + " iPhones spoofing";
            else
                s.line = std::to_string(n) + " iPhones connected";
            s.idle = k == 0;
            // One phone's line says it already.
            if (n >= 2) s.notice = marked_notice(devices);
            // A location that may still show on a phone outranks the other notices, so this search
            // runs only when that one found nothing.
            if (!s.notice) s.notice = device_notice(devices);
            if (n == 0 && facts.device_service_missing) s.notice = std::string(kDeviceServiceMissingNotice);
            break;
        }
    }
    std::string text = "Veltrani GPS \u2014 " + s.line;
    if (s.notice) text += "\n" + *s.notice;
    // Cutting the joined text last means an overlong tooltip loses the end of its notice before
    // any of its status line.
    s.tooltip = truncate_tooltip(text);
    return s;
}

// Counts the whole text before deciding. Text of 127 units comes back unchanged; text of 128 is
// cut to at most 126 and gains a one-unit ellipsis.
std::string truncate_tooltip(std::string_view text) {
    // UTF-16 units of each character; invalid bytes count as U+FFFD (one unit).
    std::size_t units = 0;
    std::size_t cut = 0;  // byte end of the longest prefix within 126 units
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = utf8::next_code_point(text, i);
        // A character above U+FFFF takes a surrogate pair. If 125 units are used and such a
        // character follows, the count reaches 127, `cut` stays before it and the pair is not
        // split.
        units += cp > 0xFFFF ? 2 : 1;
        if (units <= kTooltipUnits - 1) cut = i;
    }
    if (units <= kTooltipUnits) return std::string(text);
    return utf8::lossy(text.substr(0, cut)) + "\u2026";
}

std::string png_data_url(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:image/png;base64,";
    // Each group of three bytes, full or not, becomes four characters: 5 bytes need (5 + 2) / 3 *
    // 4 = 8.
    out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into 24 bits and reads them back as four 6-bit indexes. The bytes 77,
        // 97, 110 become "TWFu".
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left gives two characters and "==", two give three characters and "=". A lone 77
    // becomes "TQ==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string json_quote(std::string_view text) { return json::quote(text); }

}  // namespace veltrani::host
