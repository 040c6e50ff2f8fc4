/*
 * Turns the bytes of a GPX document into a route. parse_gpx refuses oversized input, GpxReader
 * streams the rest through expat, and the points it hands back become route points with offsets
 * from the first point's time. The expat callbacks run inside XML_Parse and share the reader's
 * fields, so depth_, current_ and the time fields carry the place in the tree from one callback to
 * the next. Track, route and waypoint positions gather in separate lists, and just one list is
 * returned. The first error recorded is the one reported.
 */
#include "veltrani/agent/rails/gpx_import.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <climits>
#include <cmath>
#include <vector>

#include "text_util.hpp"
#include "veltrani/agent/commands.hpp"
#include "veltrani/agent/rails/route_geometry.hpp"

namespace veltrani::agent {
namespace {

using state::RoutePoint;

// The parser is created without namespace handling, so names arrive with their prefix: "gpx:trkpt"
// gives "trkpt", and a name without a colon comes back whole. The result is a view into the
// caller's string.
std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// `n` digits at `text[pos]`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t n) {
    // parse_rfc3339_ns asks for fixed positions without checking the length first, so a short text
    // has to end here as nullopt.
    if (pos + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (!is_digit(text[i])) return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // The year is counted from March, which puts the leap day at its very end; January and
    // February belong to the year before.
    y -= m <= 2 ? 1 : 0;
    // Division rounds toward zero, so negative years are shifted by 399 to round down to their
    // 400-year era.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the March-based year: 1 March gives (0 + 2) / 5 + 1 - 1 = 0, and 1 January gives 1532
    // / 5 = 306.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days. For 1970-01-01, era is 4, yoe 369 and doe 135080, so 584388 + 135080
    // - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// `m` must be 1 to 12, as it indexes the table directly; the caller tests the month first. 2000 is
// a leap year, 1900 is not.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

struct Point {
    // Nanoseconds since 1970, empty when no readable time was found. 64 bits would overflow in the
    // year 2262, while four-digit years run to 9999.
    std::optional<__int128> time;
    double lat = 0;
    double lon = 0;
};

enum class Kind { Track, Route, Waypoint };

std::optional<Kind> point_kind(std::string_view local) {
    if (local == "trkpt") return Kind::Track;
    if (local == "rtept") return Kind::Route;
    if (local == "wpt") return Kind::Waypoint;
    return std::nullopt;
}

// Meant for a single read(): the chosen list is moved out and the depth and root state are not
// reset. It keeps only a view of the input, so the bytes must outlive it.
class GpxReader {
public:
    explicit GpxReader(std::span<const std::uint8_t> input) : input_(input) {}

    veltrani::Result<std::vector<Point>, GpxError> read() {
        XML_Parser p = XML_ParserCreate(nullptr);
        if (!p) return veltrani::err(GpxError{GpxError::Kind::UnreadableXml, "out of memory", 0});
        parser_ = p;
        // The callbacks are static functions, and this pointer is how self() finds the reader
        // again.
        XML_SetUserData(p, this);
        // Entities are never expanded: no parameter entities, and a document
        // that declares one is refused (a few declarations can expand into
        // gigabytes).
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetElementHandler(p, &GpxReader::on_start, &GpxReader::on_end);
        XML_SetCharacterDataHandler(p, &GpxReader::on_text);
        XML_SetCdataSectionHandler(p, &GpxReader::on_cdata_start, &GpxReader::on_cdata_end);
        XML_SetEntityDeclHandler(p, &GpxReader::on_entity);
        XML_SetSkippedEntityHandler(p, &GpxReader::on_skipped_entity);

        std::size_t off = 0;
        constexpr std::size_t kChunk = 1u << 20;
        bool failed = false;
        // The body runs at least once, so empty input still reaches expat as a final chunk of zero
        // bytes and is reported as an XML error.
        do {
            const std::size_t n = std::min(kChunk, input_.size() - off);
            // Tells expat that the document is complete. With 2.5 MiB of input it is true on the
            // third chunk; with exactly 1 MiB, on the first.
            const bool last = off + n == input_.size();
            if (XML_Parse(p, reinterpret_cast<const char*>(input_.data() + off), static_cast<int>(n), last) ==
                XML_STATUS_ERROR) {
                failed = true;
                // A callback that called stop() also makes XML_Parse fail. Its reason is already
                // stored and must not be replaced by expat's general "aborted" text.
                if (!error_) {
                    error_ = GpxError{GpxError::Kind::UnreadableXml,
                                      fmt::format("{} at line {}, column {}", XML_ErrorString(XML_GetErrorCode(p)),
                                                  XML_GetCurrentLineNumber(p), XML_GetCurrentColumnNumber(p)), 0};
                }
                break;
            }
            off += n;
        } while (off < input_.size());
        // The error text above reads its position from the parser, so the parser is freed only
        // after that.
        XML_ParserFree(p);
        parser_ = nullptr;
        if (failed || error_) return veltrani::err(std::move(*error_));

        // Lists are never mixed: one usable track point wins over any number of route points or
        // waypoints.
        std::vector<Point>* chosen = !tracks_.empty() ? &tracks_ : !routes_.empty() ? &routes_ : &waypoints_;
        if (chosen->empty()) {
            // Tells a file without point elements from one whose points were all refused; the
            // count goes into the second message.
            if (point_elements_ == 0) return veltrani::err(GpxError{GpxError::Kind::NoPointElements, {}, 0});
            return veltrani::err(GpxError{GpxError::Kind::NoUsablePositions, {}, point_elements_});
        }
        return std::move(*chosen);
    }

private:
    static GpxReader& self(void* ud) { return *static_cast<GpxReader*>(ud); }

    // Keeps the first error. Expat may still deliver an end callback after the stop, for instance
    // for an empty element, so handlers can run once more.
    void stop(GpxError e) {
        if (!error_) error_ = std::move(e);
        XML_StopParser(parser_, XML_FALSE);
    }

    std::vector<Point>& list(Kind k) {
        switch (k) {
            case Kind::Track: return tracks_;
            case Kind::Route: return routes_;
            case Kind::Waypoint: return waypoints_;
        }
        return waypoints_;
    }

    void start(std::string_view name, const XML_Char** attrs) {
        // Counted before any early return, because end() decrements for each element. The root is
        // at depth 1.
        ++depth_;
        const std::string_view local = local_name(name);
        // Only the first element is tested. A document starting with <html> stops here with "html"
        // as the detail.
        if (!root_seen_) {
            if (local != "gpx") {
                stop(GpxError{GpxError::Kind::NotGpx, utf8_lossy(local), 0});
                return;
            }
            root_seen_ = true;
            return;
        }
        if (auto kind = point_kind(local)) {
            // Counted before the position is checked, so NoUsablePositions can say how many points
            // were found.
            ++point_elements_;
            std::optional<double> lat, lon;
            // Expat passes names and values alternately and ends the array with a null name.
            for (const XML_Char** a = attrs; a && a[0]; a += 2) {
                const std::string_view attr = local_name(a[0]);
                if (attr != "lat" && attr != "lon") continue;
                auto value = parse_decimal_f64(trim_ascii(a[1]));
                (attr == "lat" ? lat : lon) = value;
            }
            // A time inside an unusable point must not land on an earlier one.
            current_.reset();
            // Comparing with <= and negating also refuses NaN, for which each comparison is false.
            // Exactly 90 and 180 are accepted.
            if (!lat || !lon || !(std::fabs(*lat) <= 90.0) || !(std::fabs(*lon) <= 180.0)) return;
            // The limit covers the three lists together. The count reported is the limit plus one,
            // not the total in the file, since parsing ends here.
            if (taken_ >= kMaxGpxPoints) {
                stop(GpxError{GpxError::Kind::TooManyPoints, {}, taken_ + 1});
                return;
            }
            ++taken_;
            auto& points = list(*kind);
            points.push_back(Point{std::nullopt, *lat, *lon});
            // An index stays valid when a later push_back moves the vector's storage, which a
            // pointer would not. The depth tells end() which closing tag ends this point.
            current_ = Current{*kind, points.size() - 1, depth_};
            return;
        }
        // A time outside a point, such as the one in the file's metadata, finds current_ empty and
        // is ignored.
        if (local == "time" && current_ && !in_time_) {
            in_time_ = true;
            time_depth_ = depth_;
            time_text_.clear();
        }
    }

    void end(std::string_view name) {
        const std::string_view local = local_name(name);
        // The depth must match too, so closing an element nested inside the time does not end it.
        if (in_time_ && depth_ == time_depth_ && local == "time") {
            in_time_ = false;
            // An empty <time/> or an unreadable text leaves the point as it was.
            if (auto t = parse_rfc3339_ns(trim_ascii(time_text_)); t && current_)
                list(current_->kind)[current_->index].time = *t;
        }
        // Compared before the decrement, while depth_ still stands for the element being closed.
        if (current_ && depth_ == current_->depth) current_.reset();
        --depth_;
    }

    void text(std::string_view s) {
        // Expat may deliver one text in several pieces, so they are joined here and parsed only in
        // end(). CDATA content is left out.
        if (!in_time_ || in_cdata_) return;
        // A timestamp is a few dozen bytes; more is not one.
        if (time_text_.size() + s.size() > 256) return;
        time_text_.append(s);
    }

    static void on_start(void* ud, const XML_Char* name, const XML_Char** attrs) { self(ud).start(name, attrs); }
    static void on_end(void* ud, const XML_Char* name) { self(ud).end(name); }
    static void on_text(void* ud, const XML_Char* s, int len) {
        self(ud).text(std::string_view(s, static_cast<std::size_t>(len)));
    }
    static void on_cdata_start(void* ud) { self(ud).in_cdata_ = true; }
    static void on_cdata_end(void* ud) { self(ud).in_cdata_ = false; }
    static void on_entity(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
        self(ud).stop(GpxError{GpxError::Kind::UnreadableXml, "entity declarations are not accepted", 0});
    }
    // Expat calls this for a reference it leaves unresolved without failing, for example after an
    // external subset it did not read. Stopping keeps the text from silently losing a part.
    static void on_skipped_entity(void* ud, const XML_Char* name, int) {
        self(ud).stop(GpxError{GpxError::Kind::UnreadableXml, fmt::format("unknown entity &{};", utf8_lossy(name)), 0});
    }

    struct Current {
        Kind kind;
        std::size_t index;
        int depth;
    };

    std::span<const std::uint8_t> input_;
    // Set only while read() is parsing; stop() relies on it.
    XML_Parser parser_ = nullptr;
    std::optional<GpxError> error_;
    bool root_seen_ = false;
    int depth_ = 0;
    std::uint64_t point_elements_ = 0;
    // The summed size of the three lists, and never more than point_elements_.
    std::size_t taken_ = 0;
    std::optional<Current> current_;
    bool in_time_ = false;
    int time_depth_ = 0;
    bool in_cdata_ = false;
    std::string time_text_;
    std::vector<Point> tracks_, routes_, waypoints_;
};

}  // namespace

// `count` is in bytes for OversizedFile and in points for the other kinds that print it.
std::string GpxError::text() const {
    switch (kind) {
        case Kind::UnreadableXml: return "not valid GPX: " + detail;
        case Kind::NotGpx:
            return fmt::format("this is not a GPX file \u2014 its root element is <{}>, not <gpx>", detail);
        case Kind::NoPointElements:
            return "no track, route or waypoint elements found \u2014 a GPX file needs a <trk>, <rte> or <wpt>";
        case Kind::NoUsablePositions:
            return fmt::format(
                "found {} point(s), but none had a usable position \u2014 every one was missing lat/lon or outside "
                "the possible range (latitude -90..90, longitude -180..180)",
                count);
        case Kind::TooManyPoints:
            return fmt::format("too many points ({}); the limit is {}. Try trimming or simplifying the track.", count,
                               kMaxGpxPoints);
        case Kind::OversizedFile: return fmt::format("file is too large ({} bytes); the limit is {}", count, kMaxGpxBytes);
    }
    return {};
}

// Strict parser for the whole text. "1970-01-01T01:00:00.5+01:00" gives 3600 - 3600 = 0 seconds
// plus 500000000 ns.
std::optional<__int128> parse_rfc3339_ns(std::string_view t) {
    // YYYY-MM-DD?HH:MM:SS[.f+](Z|±HH:MM)
    const auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
    const auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
    // Once these six fields are read, the text has at least 19 characters, so the fixed indexes
    // below are in range.
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
    // The month test comes first because days_in_month needs a valid month.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;  // 60: a leap second
    std::size_t i = 19;
    std::int64_t frac_ns = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        std::size_t n = 0;
        std::int64_t scale = 100000000;
        while (i < t.size() && is_digit(t[i])) {
            // The first nine digits count and the rest are skipped without rounding: ".25" gives
            // 200000000 + 50000000.
            if (n < 9) frac_ns += (t[i] - '0') * scale, scale /= 10;
            ++i, ++n;
        }
        if (n == 0) return std::nullopt;
    }
    if (i >= t.size()) return std::nullopt;
    int offset_secs = 0;
    if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        const auto oh = digits(t, i + 1, 2), om = digits(t, i + 4, 2);
        // Reading the minutes at i + 4 proves that i + 3 exists, so the colon test has to follow
        // it.
        if (!oh || !om || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // The offset is subtracted later to reach UTC: "-05:30" becomes -19800, which moves the
        // time 19800 seconds forward.
        offset_secs = (*oh * 3600 + *om * 60) * (t[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // A leap second needs no special case: 23:59:60 yields the same value as 00:00:00 of the next
    // day.
    const std::int64_t secs =
        days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset_secs;
    return static_cast<__int128>(secs) * 1000000000 + frac_ns;
}

veltrani::Result<state::Route, GpxError> parse_gpx(std::span<const std::uint8_t> bytes, std::string id,
                                                   std::string name, state::SpeedPolicy speed) {
    if (bytes.size() > kMaxGpxBytes) return veltrani::err(GpxError{GpxError::Kind::OversizedFile, {}, bytes.size()});
    GpxReader reader(bytes);
    VELTRANI_TRY_ASSIGN(auto points, reader.read());

    state::Route route;
    route.version = 1;
    route.id = std::move(id);
    route.name = std::move(name);
    route.speed = speed;
    route.repeat = false;
    route.points.reserve(points.size());
    // read() never returns an empty list, so front() is valid. If the first point has no time, no
    // point gets an offset.
    const auto t0 = points.front().time;
    for (const auto& p : points) {
        RoutePoint rp{p.lat, p.lon, std::nullopt};
        // The subtraction is done on integers before the conversion, so a double's limited
        // precision is spent on the small difference and not on the full epoch value.
        if (t0 && p.time) rp.offset_secs = static_cast<double>(*p.time - *t0) / 1e9;
        route.points.push_back(rp);
    }
    normalise_route_points(route);
    return route;
}

}  // namespace veltrani::agent
