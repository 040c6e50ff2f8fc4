// GPX files as routes: files made by gpsbabel, checked against gpxpy, and a
// table of hand-made files for the rules around them.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "test_support.hpp"
#include "veltrani/agent/rails/gpx_import.hpp"

using namespace veltrani::agent;
namespace state = veltrani::state;
namespace fs = std::filesystem;

namespace {

// Holds the sample .gpx files and also gpxpy_points.py, the script whose output gives the expected
// lines.
const fs::path kFixtures = fs::path(VELTRANI_TEST_DIR) / "fixtures" / "gpx";

// The span only points into s and copies nothing, so the string has to outlive the use of the
// result. The callers here keep theirs alive until parse_gpx returns.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Id, name and speed policy are fixed, so the outcome of a table case depends on its text alone.
veltrani::Result<state::Route, GpxError> parse(const std::string& text) {
    return parse_gpx(bytes_of(text), "id", "name", state::SpeedPolicy::as_recorded());
}

// The text put before body is 83 characters long. The "truncated" case below keeps the first 80,
// so it breaks off inside the root's xmlns value, before any point is reached.
std::string gpx(const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\">" + body +
           "</gpx>\n";
}

// Positions are strings rather than numbers so that a case can control the exact spelling or go
// out of range. Nothing is escaped: inner may hold markup, and a stray & or < would change what
// the case tests.
std::string trkpt(const std::string& lat, const std::string& lon, const std::string& inner = "") {
    return "<trkpt lat=\"" + lat + "\" lon=\"" + lon + "\">" + inner + "</trkpt>";
}

// The time goes in exactly as given, so unreadable times and odd separators reach the parser
// unchanged.
std::string timed(const std::string& lat, const std::string& lon, const std::string& t) {
    return trkpt(lat, lon, "<time>" + t + "</time>");
}

// "lat lon offset" lines, as the gpxpy script prints them.
std::string lines_of(const state::Route& route) {
    std::string out;
    for (const auto& p : route.points) {
        // An in-range position takes at most 23 characters with its spaces, as in "-90.000000
        // -180.000000 ", which leaves 73 for the offset, newline and terminator.
        char buf[96];
        // Six decimals are micro-degrees and three are milliseconds, so offsets of 60.0004 and 60
        // print alike. A point without an offset prints "-", which keeps it distinct from an
        // offset of zero.
        if (p.offset_secs) std::snprintf(buf, sizeof buf, "%.6f %.6f %.3f\n", p.lat, p.lon, *p.offset_secs);
        else std::snprintf(buf, sizeof buf, "%.6f %.6f -\n", p.lat, p.lon);
        out += buf;
    }
    return out;
}

bool gpxpy_available() {
    // The static keeps the answer for the life of the process, so Python is started for this check
    // just once. Exit status 0 means the import worked; its output is thrown away to keep the test
    // log readable.
    static const bool ok =
        std::system((std::string(VELTRANI_PYTHON) + " -c 'import gpxpy' >/dev/null 2>&1").c_str()) == 0;
    return ok;
}

// The single quotes keep paths with spaces in one piece for the shell. If the pipe cannot be
// opened the result is empty, which fails the comparison in the test instead of passing unnoticed.
std::string gpxpy_lines(const fs::path& file) {
    const std::string cmd = std::string(VELTRANI_PYTHON) + " '" + (kFixtures / "gpxpy_points.py").string() + "' '" +
                            file.string() + "'";
    std::string out;
    if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

}  // namespace

TEST(GpxImport, FilesFromGpsbabelAgreeWithGpxpy) {
    // Without gpxpy there is nothing to compare with, so the test is skipped rather than failed.
    // The hand-made cases below need no Python.
    if (!gpxpy_available()) GTEST_SKIP() << "needs Debian's python3-gpxpy";
    // track.gpx and route.gpx also hold two waypoints elsewhere on the earth:
    // only their tracks or routes are taken.
    for (const char* name : {"track.gpx", "route.gpx", "waypoints.gpx"}) {
        const auto text = agent_test::read_file(kFixtures / name);
        // Stops here if the file could not be read, because the next line dereferences text.
        ASSERT_TRUE(text) << name;
        auto route = parse_gpx(bytes_of(*text), "Track", "Track", state::SpeedPolicy::as_recorded());
        ASSERT_TRUE(route) << name << ": " << route.error().text();
        EXPECT_EQ(lines_of(*route), gpxpy_lines(kFixtures / name)) << name;
        // The same literal serves the three files, which must therefore give the same points and
        // times. It also catches a mistake shared with gpxpy, or a fixture that changed, where the
        // comparison above would still agree.
        EXPECT_EQ(lines_of(*route), "48.856600 2.352200 0.000\n48.857000 2.353000 5.000\n48.857500 2.354050 7.500\n")
            << name;
        EXPECT_EQ(route->version, 1u);
        // Id and name must be the ones handed to parse_gpx, and a fresh import starts at version 1
        // without repeating.
        EXPECT_EQ(route->id, "Track");
        EXPECT_EQ(route->name, "Track");
        EXPECT_EQ(route->speed, state::SpeedPolicy::as_recorded());
        EXPECT_FALSE(route->repeat);
    }
}

TEST(GpxImport, MalformedAndRefusedFiles) {
    using K = GpxError::Kind;
    // Expanding &b; would give only 5 times 10, or 50 characters, and the waypoint has a usable
    // position. So it is the declarations that get the file refused, not the size of the expansion
    // or a lack of points.
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE gpx [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
        "<gpx><wpt lat=\"1\" lon=\"2\"><name>&b;</name></wpt></gpx>";
    // The message field is only the start of the expected text, so a case can leave out the XML
    // reader's own wording or a long ending. The kind is compared separately, since several cases
    // share one prefix.
    struct Case {
        const char* what;
        std::string text;
        K kind;
        std::string message;
    } cases[] = {
        {"not XML", "this is not xml", K::UnreadableXml, "not valid GPX: "},
        {"empty", "", K::UnreadableXml, "not valid GPX: "},
        {"mismatched tag", gpx("<trk><trkseg>" + trkpt("1", "2") + "</trk>"), K::UnreadableXml, "not valid GPX: "},
        {"truncated", gpx(trkpt("1", "2")).substr(0, 80), K::UnreadableXml, "not valid GPX: "},
        {"entity declarations", bomb, K::UnreadableXml, "not valid GPX: entity declarations are not accepted"},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE gpx SYSTEM \"x.dtd\"><gpx><wpt lat=\"1\" lon=\"2\">"
                            "<name>&ext;</name></wpt></gpx>",
         K::UnreadableXml, "not valid GPX: unknown entity &ext;"},
        {"kml", "<kml><Placemark/></kml>", K::NotGpx,
         "this is not a GPX file \u2014 its root element is <kml>, not <gpx>"},
        {"metadata only", gpx("<metadata><name>x</name><time>2024-05-01T10:00:00Z</time></metadata>"),
         K::NoPointElements,
         "no track, route or waypoint elements found \u2014 a GPX file needs a <trk>, <rte> or <wpt>"},
        {"no lat", gpx("<trk><trkseg><trkpt lon=\"1\"/><trkpt lon=\"2\"/><trkpt lon=\"3\"/></trkseg></trk>"),
         K::NoUsablePositions,
         "found 3 point(s), but none had a usable position \u2014 every one was missing lat/lon or outside the "
         "possible range (latitude -90..90, longitude -180..180)"},
        {"out of range", gpx("<wpt lat=\"91\" lon=\"0\"/><wpt lat=\"0\" lon=\"-180.5\"/><wpt lat=\"nan\" lon=\"0\"/>"
                             "<wpt lat=\"0\" lon=\"inf\"/><wpt lat=\"north\" lon=\"0\"/>"),
         K::NoUsablePositions, "found 5 point(s), but"},
    };
    for (const auto& c : cases) {
        auto route = parse(c.text);
        ASSERT_FALSE(route) << c.what;
        EXPECT_EQ(route.error().kind, c.kind) << c.what << ": " << route.error().text();
        // A reverse search from position 0 can match only at index 0, so this is a starts-with
        // check. The out-of-range case, for example, needs just "found 5 point(s), but", which
        // shows that unusable points are still counted.
        EXPECT_EQ(route.error().text().rfind(c.message, 0), 0u) << c.what << ": " << route.error().text();
    }
}

TEST(GpxImport, WhichPointsAndWhichPositions) {
    // Here body is what goes inside the root element, and points is the complete lines_of output,
    // so an extra or missing point fails the case too. Prefixes on attributes are ignored: with
    // lat="1" followed by g:lat="2", the later one wins and the latitude is 2.
    struct Case {
        const char* what;
        std::string body;
        std::string points;
    } cases[] = {
        {"routes before waypoints",
         "<wpt lat=\"5\" lon=\"5\"/><rte><rtept lat=\"1\" lon=\"2\"/><rtept lat=\"3\" lon=\"4\"/></rte>",
         "1.000000 2.000000 -\n3.000000 4.000000 -\n"},
        {"unusable point skipped but others kept",
         "<trk><trkseg>" + trkpt("91", "0") + trkpt("1", "2") + "</trkseg></trk>", "1.000000 2.000000 -\n"},
        {"spaces around a value, prefixed root and attributes",
         "<wpt lat=\" 45.5 \" lon=\"&#x31;0\"/><wpt g:lat=\"1\" g:lon=\"2\" xmlns:g=\"urn:g\"/>",
         "45.500000 10.000000 -\n1.000000 2.000000 -\n"},
        {"the latest lat attribute decides", "<wpt lat=\"1\" g:lat=\"2\" lon=\"3\" xmlns:g=\"urn:g\"/>",
         "2.000000 3.000000 -\n"},
        {"bounds included", "<wpt lat=\"-90\" lon=\"180\"/>", "-90.000000 180.000000 -\n"},
        {"rounded to micro-degrees", "<wpt lat=\"1.23456749\" lon=\"-2.00000051\"/>", "1.234567 -2.000001 -\n"},
    };
    for (const auto& c : cases) {
        auto route = parse(gpx(c.body));
        ASSERT_TRUE(route) << c.what << ": " << route.error().text();
        EXPECT_EQ(lines_of(*route), c.points) << c.what;
    }
    // Goes straight to parse, because gpx() would wrap the text in its own root without a prefix.
    auto prefixed = parse("<g:gpx xmlns:g=\"urn:g\"><g:wpt lat=\"1\" lon=\"2\"/></g:gpx>");
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->points.size(), 1u);
}

TEST(GpxImport, TimeOffsets) {
    // Offsets are seconds since the first point, and a route has them on its points or on none.
    // One missing, unreadable or backward time therefore turns the whole expected output to "-".
    // In the leap day case, one second finishes 28 February and 29 February adds 86400, which
    // gives 86401.
    struct Case {
        const char* what;
        std::string body;
        std::string points;
    } cases[] = {
        {"Z, fraction",
         timed("1", "1", "2024-05-01T10:00:00Z") + timed("1", "2", "2024-05-01T10:00:05Z") +
             timed("1", "3", "2024-05-01T10:00:07.5Z"),
         "1.000000 1.000000 0.000\n1.000000 2.000000 5.000\n1.000000 3.000000 7.500\n"},
        {"offsets compared as instants",
         timed("1", "1", "2024-05-01T12:00:00+02:00") + timed("1", "2", "2024-05-01 10:00:30z") +
             timed("1", "3", "2024-05-01t07:01:00.0004-03:00"),
         "1.000000 1.000000 0.000\n1.000000 2.000000 30.000\n1.000000 3.000000 60.000\n"},
        {"across a day and a leap day",
         timed("1", "1", "2024-02-28T23:59:59Z") + timed("1", "2", "2024-03-01T00:00:00Z"),
         "1.000000 1.000000 0.000\n1.000000 2.000000 86401.000\n"},
        {"one point without a time removes every offset",
         timed("1", "1", "2024-05-01T10:00:00Z") + trkpt("1", "2") + timed("1", "3", "2024-05-01T10:00:07Z"),
         "1.000000 1.000000 -\n1.000000 2.000000 -\n1.000000 3.000000 -\n"},
        {"first point without a time", trkpt("1", "1") + timed("1", "2", "2024-05-01T10:00:05Z"),
         "1.000000 1.000000 -\n1.000000 2.000000 -\n"},
        {"times going back", timed("1", "1", "2024-05-01T10:00:05Z") + timed("1", "2", "2024-05-01T10:00:00Z"),
         "1.000000 1.000000 -\n1.000000 2.000000 -\n"},
        {"unreadable times are no times",
         timed("1", "1", "2024-05-01T10:00:00Z") + timed("1", "2", "2024-02-30T10:00:00Z") +
             timed("1", "3", "2024-05-01T10:00:00") + timed("1", "4", "yesterday"),
         "1.000000 1.000000 -\n1.000000 2.000000 -\n1.000000 3.000000 -\n1.000000 4.000000 -\n"},
        {"an empty time and a CDATA time count for nothing",
         timed("1", "1", "2024-05-01T10:00:00Z") + trkpt("1", "2", "<time/>") +
             trkpt("1", "3", "<time><![CDATA[2024-05-01T10:00:09Z]]></time>"),
         "1.000000 1.000000 -\n1.000000 2.000000 -\n1.000000 3.000000 -\n"},
        {"a later time replaces an earlier one",
         timed("1", "1", "2024-05-01T10:00:00Z") +
             trkpt("1", "2", "<time>2024-05-01T10:00:01Z</time><time> 2024-05-01T10:00:04Z </time>"),
         "1.000000 1.000000 0.000\n1.000000 2.000000 4.000\n"},
        // The time of an unusable point belongs to that point: it must not
        // land on the usable point before it.
        {"time of an unusable point",
         timed("1", "1", "2024-05-01T10:00:00Z") + trkpt("1", "2") + timed("95", "3", "2024-05-01T10:00:09Z"),
         "1.000000 1.000000 -\n1.000000 2.000000 -\n"},
        {"a time outside any point", trkpt("1", "1") + "<extensions><time>2024-05-01T10:00:00Z</time></extensions>",
         "1.000000 1.000000 -\n"},
    };
    for (const auto& c : cases) {
        // The bodies sit in a single track segment, so the <time> under <extensions> in the last
        // case lies inside the segment but outside a point, and must not give the point before it
        // an offset.
        auto route = parse(gpx("<trk><trkseg>" + c.body + "</trkseg></trk>"));
        ASSERT_TRUE(route) << c.what << ": " << route.error().text();
        EXPECT_EQ(lines_of(*route), c.points) << c.what;
    }
}

TEST(GpxImport, PointAndSizeLimits) {
    // Both parses below reuse these 19999 points; only the number of waypoints in front of them
    // changes.
    std::string points;
    for (int i = 0; i < 19999; ++i) points += "<trkpt lat=\"1\" lon=\"2\"/>";
    // 19999 track points and one waypoint: 20000 taken, only the track kept.
    auto at_limit = parse(gpx("<wpt lat=\"3\" lon=\"3\"/><trk><trkseg>" + points + "</trkseg></trk>"));
    ASSERT_TRUE(at_limit) << at_limit.error().text();
    // The waypoint counts towards the limit but is then dropped, because a track takes precedence
    // over waypoints.
    EXPECT_EQ(at_limit->points.size(), 19999u);
    // Two waypoints and 19999 track points make 20001. The route itself would have stayed under
    // the limit with 19999, so this shows that the count covers the points read, not just those
    // kept.
    auto over = parse(gpx("<wpt lat=\"3\" lon=\"3\"/><wpt lat=\"3\" lon=\"3\"/><trk><trkseg>" + points +
                          "</trkseg></trk>"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "too many points (20001); the limit is 20000. Try trimming or simplifying the track.");

    // The size is checked before any XML is read: these bytes are not XML.
    std::vector<std::uint8_t> big(kMaxGpxBytes + 1, 'x');
    // One byte over 64 MiB (67108864). An XML error here would mean that the size check no longer
    // comes first.
    auto too_big = parse_gpx(big, "id", "name", state::SpeedPolicy::as_recorded());
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().text(), "file is too large (67108865 bytes); the limit is 67108864");
    // Now exactly kMaxGpxBytes long. The limit is inclusive, so the file passes the size check and
    // fails only in the XML reader, which the error kind below tells apart.
    big.pop_back();
    auto at_size = parse_gpx(big, "id", "name", state::SpeedPolicy::as_recorded());
    ASSERT_FALSE(at_size);
    EXPECT_EQ(at_size.error().kind, GpxError::Kind::UnreadableXml);
}
