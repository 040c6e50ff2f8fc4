/*
 * Checks the JSON writer, the record reader and the free-form value against fixed expectations,
 * and then against random input. The reader tests share one record, Sample, whose field table and
 * per-field callback are tied together by index; read() runs a whole document through them.
 * Enumerations get their JSON names from EnumTraits specializations, which are declared before the
 * code that reads or writes them. Most cases sit in tables of input and expected result, with
 * further tests for error positions, the nesting limit and records read in two passes. The random
 * tests use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "veltrani/json/json.hpp"

namespace json = veltrani::json;

namespace {

// Enumerations shaped like those of the state records: three with a fallback
// name, one whose unknown names fail.
enum class Provenance : std::uint8_t { VpnSync = 0, Manual = 1, FromApp = 2, Unknown = 3 };
// The enumerator values match the positions in the names array of the traits below: Steering is 2
// and "steering" is entry 2. Keep both in step when adding one.
enum class Motion : std::uint8_t { Still = 0, Route = 1, Steering = 2, Unknown = 3 };
enum class SessionState : std::uint8_t { Idle = 0, Spoofing = 1, Lost = 2 };
enum class Transport : std::uint8_t { Usb = 0, Wireless = 1, Unknown = 2 };

}  // namespace

// A name that is not in the list reads as the fallback: "satellite" gives Unknown. The same goes
// for "Manual", as case counts.
template <>
struct json::EnumTraits<Provenance> {
    static constexpr std::string_view type_name = "Provenance";
    static constexpr std::array<std::string_view, 4> names{"vpn-sync", "manual", "from-app", "unknown"};
    static constexpr std::optional<Provenance> fallback = Provenance::Unknown;
};

template <>
struct json::EnumTraits<Motion> {
    static constexpr std::string_view type_name = "Motion";
    static constexpr std::array<std::string_view, 4> names{"still", "route", "steering", "unknown"};
    static constexpr std::optional<Motion> fallback = Motion::Unknown;
};

template <>
struct json::EnumTraits<SessionState> {
    static constexpr std::string_view type_name = "SessionState";
    static constexpr std::array<std::string_view, 3> names{"idle", "spoofing", "lost"};
    // Without a fallback an unlisted name is an error, so "paused" fails with UnknownVariant.
    static constexpr std::optional<SessionState> fallback = std::nullopt;
};

template <>
struct json::EnumTraits<Transport> {
    static constexpr std::string_view type_name = "Transport";
    static constexpr std::array<std::string_view, 3> names{"usb", "wireless", "unknown"};
    static constexpr std::optional<Transport> fallback = Transport::Unknown;
};

namespace {

// A record with one field of every kind the state files use.
struct Sample {
    // The initializers are the defaults: a Defaulted field that is missing from the input leaves
    // its member as set here.
    std::uint32_t version = 1;
    bool enabled = false;
    std::optional<double> lat;
    std::string name;
    Provenance provenance = Provenance::Unknown;
    SessionState session = SessionState::Idle;
    // An optional enumeration tells null from an unlisted name: null leaves it empty, while an
    // unlisted name has the fallback Unknown.
    std::optional<Transport> transport;
    std::uint64_t count = 0;
    std::vector<double> xs;
};

// The position in this table is the index given to the callback in read_sample, and also the order
// of elements in the array form of the record. A new or moved field has to change in both places.
constexpr json::Field kSampleFields[] = {
    {"version", json::Presence::Defaulted}, {"enabled", json::Presence::Required},
    {"lat", json::Presence::Optional},      {"name", json::Presence::Defaulted},
    {"provenance", json::Presence::Defaulted}, {"session", json::Presence::Defaulted},
    {"transport", json::Presence::Defaulted}, {"count", json::Presence::Defaulted},
    {"xs", json::Presence::Defaulted},
};
// The name and the number of fields appear in messages, as in "expected struct Sample with 9
// elements".
constexpr json::RecordSpec kSample{"Sample", kSampleFields};

// The reader matches names, duplicates and missing fields against the spec; the callback only has
// to read the value for the index it is given. The type of the member decides which JSON is
// accepted, such as u32 for version.
json::Status read_sample(json::Reader& in, Sample& s) {
    return in.read_record(kSample, [&](json::Reader& v, std::size_t field) -> json::Status {
        switch (field) {
            case 0: return v.read(s.version);
            case 1: return v.read(s.enabled);
            case 2: return v.read(s.lat);
            case 3: return v.read(s.name);
            case 4: return v.read(s.provenance);
            case 5: return v.read(s.session);
            case 6: return v.read(s.transport);
            case 7: return v.read(s.count);
            // Index 8, the xs field, the last in the table.
            default: return v.read(s.xs);
        }
    });
}

veltrani::Result<Sample, json::Error> read(std::string_view text) {
    return json::read_document_as<Sample>(text, read_sample);
}

// nested_arrays(3) gives [[[]]], so depth is the number of arrays open at the innermost point.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

// Runs the same calls through both layouts, so the expected texts differ in white space alone.
// Empty containers stay on one line even in the pretty form.
TEST(JsonWriter, PrettyAndCompactLayouts) {
    for (auto layout : {json::Layout::Pretty, json::Layout::Compact}) {
        json::Writer w(layout);
        w.begin_object();
        w.field("version", 1u).field("name", "a");
        w.key("empty_list").begin_array().end_array();
        w.key("empty_object").begin_object().end_object();
        w.key("list").begin_array().value(1).value(-2).end_array();
        // The callback writes the value of the key "nested" with the same kind of Writer calls,
        // and must produce exactly one value.
        w.field_with("nested", [](json::Writer& n) {
            n.begin_object().field("x", std::optional<double>{}).field("m", Motion::Steering).end_object();
        });
        // An empty optional is left out here, key included, while field() above writes it as null
        // for "x".
        w.field_if_present("absent", std::optional<std::string>{});
        w.end_object();
        if (layout == json::Layout::Pretty) {
            EXPECT_EQ(w.str(),
                      "{\n  \"version\": 1,\n  \"name\": \"a\",\n  \"empty_list\": [],\n  \"empty_object\": {},\n"
                      "  \"list\": [\n    1,\n    -2\n  ],\n  \"nested\": {\n    \"x\": null,\n"
                      "    \"m\": \"steering\"\n  }\n}");
        } else {
            EXPECT_EQ(w.str(),
                      "{\"version\":1,\"name\":\"a\",\"empty_list\":[],\"empty_object\":{},\"list\":[1,-2],"
                      "\"nested\":{\"x\":null,\"m\":\"steering\"}}");
        }
    }
}

// Covers both sides of each switch between plain and exponent form: 1234567890123456.0 is plain
// and 1e16 is not, 0.00001 is plain and 1e-6 is not. It also holds the smallest and largest
// positive doubles, both zeros, and the values that become null.
TEST(JsonWriter, FloatForms) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {100.0, "100.0"},
        {1.0, "1.0"},
        {4321e5, "432100000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e+16"},
        {1e21, "1e+21"},
        {1.234e30, "1.234e+30"},
        {123456789012345680.0, "1.2345678901234568e+17"},
        {12.34, "12.34"},
        {0.001234, "0.001234"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000012, "0.000012"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {-1e-7, "-1e-7"},
        {inf, "null"},
        {-inf, "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_float(c.value), c.text) << c.text;
}

// Random bit patterns reach the whole range of exponents, subnormal numbers included, which random
// decimal values would hardly do.
TEST(JsonWriter, FloatFormReadsBackExactly) {
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // NaN and infinity are written as null, which does not read back as a number.
        if (!std::isfinite(d)) continue;
        const std::string text = json::format_float(d);
        auto back = json::parse(text);
        ASSERT_TRUE(back.ok()) << text;
        // Large whole values must stay floats too, which is why the text always carries a point or
        // an exponent.
        ASSERT_TRUE(back->is_float()) << text;
        const double r = *back->as_f64();
        // Compares bytes because == would accept 0.0 for -0.0 and so miss a lost sign.
        ASSERT_EQ(std::memcmp(&r, &d, sizeof d), 0) << text;
    }
}

TEST(JsonWriter, Escaping) {
    // in is a std::string so that the case with \x00 can be given an explicit length; as a plain C
    // string it would end at its first byte.
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\n\r\b\f", R"("\t\n\r\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"/\x7f", "\"/\x7f\""},
        {"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8 would make the file unreadable: U+FFFD.
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::quote(c.in), c.out);
        // The expected text is parsed as well, which shows that the table itself holds valid JSON.
        ASSERT_TRUE(json::parse(c.out).ok()) << c.out;
    }
}

// One table of documents for Sample. Unknown members are skipped and may repeat, yet their content
// must still be valid JSON, while a repeated known field fails. Null is accepted for the optional
// members lat and transport, but not for enabled, version or provenance.
TEST(JsonReader, RecordRules) {
    // An empty fails means the document must be accepted. For numbers the kind of error depends on
    // the spelling: 4294967296 is an integer too large for u32 and gives InvalidValue, while 1.0
    // and 1e3 are not integers at all and give InvalidType.
    const struct {
        const char* doc;
        std::optional<json::ErrorKind> fails;
    } cases[] = {
        {R"({"enabled":true})", {}},
        {"  {\"enabled\":true}\n  \r\t", {}},
        {R"({"enabled":true} x)", json::ErrorKind::TrailingCharacters},
        {R"({"enabled":true}{})", json::ErrorKind::TrailingCharacters},
        {"\xEF\xBB\xBF{\"enabled\":true}", json::ErrorKind::Syntax},
        {"", json::ErrorKind::Eof},
        {"   ", json::ErrorKind::Eof},
        {"{", json::ErrorKind::Eof},
        {R"({})", json::ErrorKind::MissingField},
        {R"({"Enabled":true})", json::ErrorKind::MissingField},
        {R"({"enabled":true,"enabled":false})", json::ErrorKind::DuplicateField},
        {R"({"enabled":true,"extra":{"a":[1,2]},"extra":null})", {}},
        {R"({"enabled":true,"extra":[1,})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"extra":[1,)", json::ErrorKind::Eof},
        {R"({"enabled":true,})", json::ErrorKind::Syntax},
        {R"({"enabled":null})", json::ErrorKind::InvalidType},
        {R"({"enabled":1})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"lat":null})", {}},
        {R"({"enabled":true,"lat":48})", {}},
        {R"({"enabled":true,"lat":"48"})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"lat":1e400})", json::ErrorKind::NumberOutOfRange},
        {R"({"enabled":true,"lat":NaN})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"lat":+1})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"lat":01})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"lat":0x1})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"lat":1.})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"version":4294967295})", {}},
        {R"({"enabled":true,"version":4294967296})", json::ErrorKind::InvalidValue},
        {R"({"enabled":true,"version":-1})", json::ErrorKind::InvalidValue},
        {R"({"enabled":true,"version":-0})", json::ErrorKind::InvalidValue},
        {R"({"enabled":true,"version":1.0})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"version":1e3})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"version":null})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"count":18446744073709551615})", {}},
        {R"({"enabled":true,"count":18446744073709551616})", json::ErrorKind::InvalidValue},
        {R"({"enabled":true,"provenance":null})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"session":"paused"})", json::ErrorKind::UnknownVariant},
        {R"({"enabled":true,"session":{"paused":null}})", json::ErrorKind::UnknownVariant},
        {R"({"enabled":true,"transport":{"wireless":1}})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"transport":{}})", json::ErrorKind::InvalidValue},
        {R"({"enabled":true,"transport":{"usb":null,"wireless":null}})", json::ErrorKind::InvalidValue},
        {R"({"enabled":true,"transport":1})", json::ErrorKind::InvalidType},
        {R"({"enabled":true,"name":"a\u0000b"})", {}},
        {"{\"enabled\":true,\"name\":\"a\tb\"}", json::ErrorKind::Syntax},
        {"{\"enabled\":true,\"name\":\"\xC3\x28\"}", json::ErrorKind::InvalidUtf8},
        {"{\"enabled\":true,\"x\":\"\xFF\"}", json::ErrorKind::InvalidUtf8},
        {R"({"enabled":true,"name":"\ud800"})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"name":"\udc00\ud800"})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"name":"\ud800\u0041"})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"name":"\x"})", json::ErrorKind::Syntax},
        {R"({"enabled":true,"xs":{}})", json::ErrorKind::InvalidType},
        {R"({"enabled":tru})", json::ErrorKind::Syntax},
        {R"({enabled:true})", json::ErrorKind::Syntax},
        {R"("enabled")", json::ErrorKind::InvalidType},
        // The array form: trailing Defaulted fields may be missing, not the optional "lat".
        {R"([1,true,null])", {}},
        {R"([1,true])", json::ErrorKind::InvalidLength},
        {R"([])", json::ErrorKind::InvalidLength},
        {R"([1,true,2.5,"n","manual","lost","usb",3,[1],"surplus"])", json::ErrorKind::InvalidLength},
    };
    for (const auto& c : cases) {
        auto r = read(c.doc);
        if (!c.fails) {
            // The error is fetched only when there is one; the condition keeps error() from being
            // called on a successful result.
            EXPECT_TRUE(r.ok()) << c.doc << ": " << (r.ok() ? "" : r.error().to_string());
        } else {
            // An ASSERT and not an EXPECT, because the next line uses the error, which a
            // successful result does not have.
            ASSERT_FALSE(r.ok()) << c.doc;
            EXPECT_EQ(r.error().kind, *c.fails) << c.doc << ": " << r.error().to_string();
        }
    }
}

TEST(JsonReader, RecordValuesAndDefaults) {
    // The members are out of table order and version is missing, so fields must be matched by
    // name. An enumeration may be given as a string or as an object with one member whose value is
    // null.
    auto r = read(R"({"xs":[1,2.5],"session":{"spoofing":null},"provenance":"satellite","lat":48,
                      "transport":{"wireless":null},"name":"\ud83d\ude00\u00e9","enabled":true,"count":7})");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->version, 1u);  // default kept
    EXPECT_TRUE(r->enabled);
    // The input is the integer 48; a double field takes integers too.
    EXPECT_EQ(r->lat, 48.0);
    EXPECT_EQ(r->name, "\xF0\x9F\x98\x80\xC3\xA9");
    EXPECT_EQ(r->provenance, Provenance::Unknown);
    EXPECT_EQ(r->session, SessionState::Spoofing);
    EXPECT_EQ(r->transport, Transport::Wireless);
    EXPECT_EQ(r->count, 7u);
    EXPECT_EQ(r->xs, (std::vector<double>{1.0, 2.5}));

    auto named = read(R"({"enabled":true,"provenance":"Manual","transport":null})");
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named->provenance, Provenance::Unknown);  // matching is case-sensitive
    EXPECT_FALSE(named->transport.has_value());

    // The array form goes by position: version, enabled, lat, name, provenance. The remaining four
    // fields are missing and keep their defaults, as session shows.
    auto arr = read(R"([7,true,-1.5,"n",{"manual":null}])");
    ASSERT_TRUE(arr.ok()) << arr.error().to_string();
    EXPECT_EQ(arr->version, 7u);
    EXPECT_EQ(arr->lat, -1.5);
    EXPECT_EQ(arr->provenance, Provenance::Manual);
    EXPECT_EQ(arr->session, SessionState::Idle);

    // A number too small for a double becomes zero and is accepted, unlike 1e400, which is out of
    // range.
    auto tiny = read(R"({"enabled":true,"lat":-1e-400})");
    ASSERT_TRUE(tiny.ok());
    EXPECT_EQ(*tiny->lat, 0.0);
    // -0.0 compares equal to 0.0, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(*tiny->lat));
}

// Lines and columns count from 1. The position is where the offending item begins, and field names
// the member or the unknown variant concerned.
TEST(JsonReader, FailuresNameTheFieldAndPosition) {
    auto dup = read("{\n  \"enabled\": true,\n  \"enabled\": false\n}");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind, json::ErrorKind::DuplicateField);
    EXPECT_EQ(dup.error().field, "enabled");
    // Points at the opening quote of the second key, not the first one.
    EXPECT_EQ(dup.error().line, 3u);
    EXPECT_EQ(dup.error().column, 3u);
    EXPECT_EQ(dup.error().to_string(), "duplicate field `enabled` at line 3 column 3");

    auto missing = read("{\n  \"version\": 2\n}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "missing field `enabled`");
    // A missing field is noticed only when the object ends, so the position is that of the closing
    // brace.
    EXPECT_EQ(missing.error().line, 3u);
    EXPECT_EQ(missing.error().column, 1u);

    auto trailing = read("{\"enabled\":true}\n x");
    ASSERT_FALSE(trailing.ok());
    EXPECT_EQ(trailing.error().line, 2u);
    EXPECT_EQ(trailing.error().column, 2u);

    auto variant = read(R"({"enabled":true,"session":"paused"})");
    ASSERT_FALSE(variant.ok());
    EXPECT_EQ(variant.error().message, "unknown variant `paused`, expected one of `idle`, `spoofing`, `lost`");
    // For an unknown variant, field holds the name found in the input and not the member
    // "session".
    EXPECT_EQ(variant.error().field, "paused");

    auto bad_value = read("{\"enabled\":true,\n\"version\": -1}");
    ASSERT_FALSE(bad_value.ok());
    EXPECT_EQ(bad_value.error().field, "version");
    // In the second line the key takes columns 1 to 9, then come the colon and a space, so the
    // minus sign is at column 12.
    EXPECT_EQ(bad_value.error().to_string(), "invalid value: integer `-1`, expected u32 at line 2 column 12");

    auto shortarr = read("[1]");
    ASSERT_FALSE(shortarr.ok());
    // The length expected is the full number of fields, even though trailing Defaulted ones could
    // have been left out.
    EXPECT_EQ(shortarr.error().message, "invalid length 1, expected struct Sample with 9 elements");
}

TEST(JsonReader, NestingLimit) {
    // 127 open levels are accepted and the 128th is refused.
    EXPECT_TRUE(json::parse(nested_arrays(127)).ok());
    auto deep = json::parse(nested_arrays(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().kind, json::ErrorKind::RecursionLimit);
    // A skipped member counts from the record's own level (1).
    const std::string ok_doc = R"({"enabled":true,"x":)" + nested_arrays(126) + "}";
    // The record itself is level 1, so 126 arrays inside it reach 127 and still pass; one more
    // goes over. Skipping an unknown member is thus held to the same limit as reading it.
    const std::string deep_doc = R"({"enabled":true,"x":)" + nested_arrays(127) + "}";
    EXPECT_TRUE(read(ok_doc).ok());
    ASSERT_FALSE(read(deep_doc).ok());
    EXPECT_EQ(read(deep_doc).error().kind, json::ErrorKind::RecursionLimit);
    // Far deeper input fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(json::parse(std::string(100000, '[')).ok());
    EXPECT_FALSE(read("{\"enabled\":true,\"x\":" + std::string(100000, '{')).ok());
}

TEST(JsonReader, SetAsideMembers) {
    // An envelope keeps the members it does not know, then reads them as a record.
    static constexpr json::Field kEnvelopeFields[] = {{"udid", json::Presence::Required}};
    // The last argument is false for a record without an array form, which the final case of this
    // test relies on.
    static constexpr json::RecordSpec kEnvelope{"Envelope", kEnvelopeFields, false};
    // Reads in two passes. The first takes udid and sets the other members aside unread, and the
    // second reads those as a Sample. Returns the status together with the sample, which may be
    // only partly filled if the status is a failure.
    const auto read_envelope = [&](std::string_view text) {
        std::string udid;
        std::vector<json::RawMember> aside;
        json::Position end;
        Sample s;
        auto st = json::read_document(text, [&](json::Reader& in) -> json::Status {
            auto rec = in.read_record(
                kEnvelope, [&](json::Reader& v, std::size_t) { return v.read(udid); },
                [&](std::string_view key, json::Reader& v) {
                    // The entry is added first, so that read_raw can store the value straight into
                    // it. The key is copied into a string of its own.
                    aside.push_back({std::string(key), {}});
                    return v.read_raw(aside.back().value);
                });
            // The place where the envelope ended is kept for the second pass, which runs over
            // members set aside earlier and not over the input itself.
            end = in.position();
            // A failure of the envelope ends the read here, before the members set aside are
            // looked at.
            if (!rec) return rec;
            return json::read_record_members(kSample, aside, end,
                                             [&](json::Reader& v, std::size_t field) -> json::Status {
                                                 // reuse the sample reader's per-field logic
                                                 switch (field) {
                                                     case 0: return v.read(s.version);
                                                     case 1: return v.read(s.enabled);
                                                     case 5: return v.read(s.session);
                                                     // Fields this test does not look at are skipped, so
                                                     // s keeps its defaults for them.
                                                     default: return v.skip();
                                                 }
                                             });
        });
        return std::make_pair(std::move(st), s);
    };

    // Members may stand on either side of udid, and "junk", unknown to both records, is ignored.
    auto [good, s] = read_envelope(R"({"enabled":true,"junk":[1,{"a":2}],"udid":"X","session":"lost"})");
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(s.session, SessionState::Lost);

    // The envelope does not know "enabled", but as a field of Sample it still may not occur twice.
    auto [dup, s2] = read_envelope(R"({"udid":"X","enabled":true,"enabled":true})");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind, json::ErrorKind::DuplicateField);

    auto [bad, s3] = read_envelope("{\"udid\":\"X\",\n\"enabled\":true,\n  \"session\": \"nope\"}");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, json::ErrorKind::UnknownVariant);
    EXPECT_EQ(bad.error().line, 3u);  // positions stay those of the whole input
    // Column 14 is the opening quote of "nope": two spaces, nine characters of key, a colon and a
    // space come before it.
    EXPECT_EQ(bad.error().column, 14u);

    // The member enabled alone would satisfy Sample, so the error must come from the envelope's
    // own required field.
    auto [missing, s4] = read_envelope(R"({"enabled":true})");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().field, "udid");

    auto [arr, s5] = read_envelope(R"(["X"])");  // envelopes have no array form
    ASSERT_FALSE(arr.ok());
    EXPECT_EQ(arr.error().kind, json::ErrorKind::InvalidType);
}

// Covers how parsed numbers are sorted into kinds, how keys are ordered, and what the parser
// refuses.
TEST(JsonValue, KindsOrderAndStrictness) {
    auto v = json::parse(R"({"b":1,"a":[1.0,-3,18446744073709551615,-0,1e2,true,null,"x"],"c":{}})");
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    // arr refers into v, so v has to outlive the checks below.
    const auto& arr = *v->find("a")->as_array();
    EXPECT_TRUE(arr[0].is_float());
    EXPECT_EQ(arr[1].as_i64(), -3);
    EXPECT_FALSE(arr[1].as_u64().has_value());
    EXPECT_EQ(arr[2].as_u64(), 18446744073709551615ull);
    // -0 is kept as a float, because an integer has no negative zero; it is written back as -0.0.
    EXPECT_TRUE(arr[3].is_float());
    // An exponent makes a number a float even if it is whole, so 1e2 is written back as 100.0.
    EXPECT_TRUE(arr[4].is_float());
    // Keys come out sorted by byte, whatever the input order.
    EXPECT_EQ(json::to_json(*v), R"({"a":[1.0,-3,18446744073709551615,-0.0,100.0,true,null,"x"],"b":1,"c":{}})");

    json::Value built;
    // built starts as null; the first index turns it into an object, and push_back on the new
    // member "m" likewise makes an array.
    built["z"] = 1;
    built["B"] = "x";
    built["a"]["\xC3\xA9"] = true;
    built["a"]["e"] = json::Value::array();
    built["m"].push_back(2.5);
    // Order is by byte: B (0x42) comes before a (0x61), and é, which starts with 0xC3, comes after
    // e.
    EXPECT_EQ(json::to_json(built), R"({"B":"x","a":{"e":[],"é":true},"m":[2.5],"z":1})");

    // A free-form value refuses any repeated key, whereas the record reader lets unknown members
    // repeat.
    auto dup = json::parse(R"({"a":1,"a":2})");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind, json::ErrorKind::DuplicateField);
    EXPECT_FALSE(json::parse("[1,]").ok());
    EXPECT_FALSE(json::parse("Infinity").ok());
    EXPECT_FALSE(json::parse("1 2").ok());
    EXPECT_TRUE(json::parse(" \"\\/\" ").ok());
}

TEST(JsonReader, DamagedInputNeverCrashes) {
    // Every prefix and many random mutations of valid documents: each read
    // ends in a value or a failure with a position inside the input.
    const std::string seeds[] = {
        R"({"version":1,"enabled":true,"lat":-12.5e3,"name":"a\"\u00e9\ud83d\ude00","provenance":{"manual":null},)"
        R"("session":"lost","transport":"usb","count":18446744073709551615,"xs":[1,2.5e-300,-0.0],"x":[{},[]]})",
        R"([1,true,null,"n","vpn-sync","idle",{"wireless":null},0,[]])",
    };
    std::mt19937 rng(1);
    // Feeds the document to both the free parser and the record reader. Success is fine, but a
    // failure must carry a message and a line that exists in the input.
    const auto check = [](const std::string& doc) {
        auto a = json::parse(doc);
        auto b = read(doc);
        // Collects pointers to the errors, null for a read that succeeded; a and b stay alive for
        // the whole loop.
        for (const json::Error* e : {a.ok() ? nullptr : &a.error(), b.ok() ? nullptr : &b.error()}) {
            if (!e) continue;
            EXPECT_GE(e->line, 1u);
            // A document with n newlines has n + 1 lines, and an error at the very end may lie on
            // the last.
            EXPECT_LE(e->line, static_cast<std::size_t>(std::count(doc.begin(), doc.end(), '\n')) + 1);
            EXPECT_FALSE(e->message.empty());
        }
    };
    for (const auto& seed : seeds) {
        ASSERT_TRUE(json::parse(seed).ok());
        // Goes from the empty text up to one byte short of the whole seed, so the input is cut at
        // every possible place.
        for (std::size_t n = 0; n < seed.size(); ++n) check(seed.substr(0, n));
        for (int i = 0; i < 3000; ++i) {
            std::string doc = seed;
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int k = 0; k < edits; ++k) {
                const std::size_t at = rng() % doc.size();
                switch (rng() % 3) {
                    // The cast keeps the low eight bits of the draw, so the new byte can be
                    // anything, including NUL and bytes that are not valid UTF-8.
                    case 0: doc[at] = static_cast<char>(rng()); break;
                    // at is below the size, so a byte goes in before an existing one and is not
                    // added at the end.
                    case 1: doc.insert(doc.begin() + static_cast<long>(at), static_cast<char>(rng())); break;
                    default: doc.erase(at, 1); break;
                }
                // Erasing may leave nothing, and the next edit would then take a remainder by zero
                // when it picks a place.
                if (doc.empty()) doc = "{";
            }
            check(doc);
        }
    }
}
