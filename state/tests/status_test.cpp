/*
 * Pins the JSON text of a device's status file and of the controller report, together with the
 * rules for reading both back. `basic_report` supplies the in-memory fixture and `status_with` the
 * hand-written JSON one. The writing tests change the fixture, compare the text and read it back
 * to an equal value; the reading tests feed JSON that a writer would not produce. Exact expected
 * strings fix member order, indentation and which members are left out, so a writer change shows
 * up even where the round trip still holds.
 */
#include "veltrani/state/status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace veltrani::state {
namespace {

// Error, route, motion, steering and the boolean marks stay at their defaults, and the expected
// texts below depend on that. The version is not set either; it comes out as 1 from the type's own
// default.
StatusReport basic_report() {
    StatusReport r;
    r.agent_version = "0.2.1";
    r.connected = true;
    r.device = DeviceSummary{"My iPhone", "iPhone14,2", "17.4"};
    r.session = SessionState::Spoofing;
    r.provenance = Provenance::Manual;
    r.remediation = "";
    r.transport = Transport::Usb;
    r.updated_at = 1718000000;
    return r;
}

// A minimal status.json around `members` (each "key": value, comma-joined).
std::string status_with(const std::string& members) {
    // The fixed part already holds udid, version, agent_version, connected, session and
    // remediation, so passing one of those again produces a duplicate key, which the refusal cases
    // use. With no members the comma is dropped too, since `,}` would not parse.
    return R"({"udid":"U","version":1,"agent_version":"0.2.1","connected":false,"session":"idle","remediation":"")" +
           (members.empty() ? std::string() : "," + members) + "}";
}

TEST(StatusReport, StatusFileWithoutOptionalPartsRoundTrips) {
    DeviceStatusFile file{"00008101-X", basic_report(), std::nullopt};
    // An absent device is still written, as null, while absent route, motion, steering and
    // publish_error leave no member at all.
    file.report.device.reset();
    file.report.error = "device locked";
    const std::string text = write_device_status_json(file);
    EXPECT_EQ(text,
              "{\n"
              "  \"udid\": \"00008101-X\",\n"
              "  \"version\": 1,\n"
              "  \"agent_version\": \"0.2.1\",\n"
              "  \"connected\": true,\n"
              "  \"device\": null,\n"
              "  \"session\": \"spoofing\",\n"
              "  \"provenance\": \"manual\",\n"
              "  \"remediation\": \"\",\n"
              "  \"error\": \"device locked\",\n"
              "  \"transport\": \"usb\",\n"
              "  \"updated_at\": 1718000000\n"
              "}");
    // Comparing the whole file shows that both the null device and the omitted members come back
    // as empty optionals.
    EXPECT_EQ(read_device_status_json(text).value(), file);
}

TEST(StatusReport, FullStatusFileNestsItsPartsAndRoundTrips) {
    // The third value is publish_error. It belongs to the file and not to the report, yet the JSON
    // keeps it at the same level, as the last member.
    DeviceStatusFile file{"U1", basic_report(), "afc write failed"};
    file.report.pairing_repair_needed = true;
    RouteStatus route;
    route.id = "r1-x";
    // Both distances have exact binary forms, so their text is stable. The 3.0 also pins that a
    // whole number held as a double keeps its `.0`.
    route.travelled_m = 1.5;
    route.total_m = 3.0;
    file.report.route = route;
    file.report.motion = Motion::Route;
    SteeringStatus steering;
    // The other steering fields keep their defaults and are still written as zeros. Its false
    // flags, held and expired, are left out, whereas the route writes paused and finished even
    // when false.
    steering.rejected = "no";
    file.report.steering = steering;
    const std::string text = write_device_status_json(file);
    EXPECT_EQ(text,
              "{\n"
              "  \"udid\": \"U1\",\n"
              "  \"version\": 1,\n"
              "  \"agent_version\": \"0.2.1\",\n"
              "  \"connected\": true,\n"
              "  \"device\": {\n"
              "    \"name\": \"My iPhone\",\n"
              "    \"product_type\": \"iPhone14,2\",\n"
              "    \"ios_version\": \"17.4\"\n"
              "  },\n"
              "  \"session\": \"spoofing\",\n"
              "  \"provenance\": \"manual\",\n"
              "  \"remediation\": \"\",\n"
              "  \"error\": null,\n"
              "  \"transport\": \"usb\",\n"
              "  \"updated_at\": 1718000000,\n"
              "  \"pairing_repair_needed\": true,\n"
              "  \"route\": {\n"
              "    \"id\": \"r1-x\",\n"
              "    \"travelled_m\": 1.5,\n"
              "    \"total_m\": 3.0,\n"
              "    \"paused\": false,\n"
              "    \"finished\": false\n"
              "  },\n"
              "  \"motion\": \"route\",\n"
              "  \"steering\": {\n"
              "    \"seq\": 0,\n"
              "    \"heading_deg\": 0.0,\n"
              "    \"speed_mps\": 0.0,\n"
              "    \"latitude\": 0.0,\n"
              "    \"longitude\": 0.0,\n"
              "    \"travelled_m\": 0.0,\n"
              "    \"ttl_secs\": 0,\n"
              "    \"expires_in_secs\": 0,\n"
              "    \"rejected\": \"no\"\n"
              "  },\n"
              "  \"publish_error\": \"afc write failed\"\n"
              "}");
    EXPECT_EQ(read_device_status_json(text).value(), file);
}

// The companion app's absence is one member after the report's others,
// written only when true, so files without it read as before.
TEST(StatusReport, TheMissingCompanionAppIsWrittenOnlyWhenTrue) {
    DeviceStatusFile file{"U1", basic_report(), "no app"};
    EXPECT_EQ(write_device_status_json(file).find("companion_app_missing"), std::string::npos);
    file.report.companion_app_missing = true;
    const std::string text = write_device_status_json(file);
    // The searched text runs from updated_at to the closing brace, so it pins the position as well
    // as the value: the new member sits between the report's earlier members and publish_error.
    // That is why this fixture carries a publish error.
    EXPECT_NE(text.find("  \"updated_at\": 1718000000,\n"
                        "  \"companion_app_missing\": true,\n"
                        "  \"publish_error\": \"no app\"\n}"),
              std::string::npos)
        << text;
    EXPECT_EQ(read_device_status_json(text).value(), file);
    const std::string without = write_device_status_json({"U1", basic_report(), std::nullopt});
    EXPECT_FALSE(read_device_status_json(without).value().report.companion_app_missing);
    std::string with_null = without;
    // The last brace closes the whole object, so the inserted member makes valid JSON and only its
    // null can be the cause of the refusal. A missing flag reads as false, but null does not stand
    // in for a missing one.
    with_null.insert(with_null.rfind('}'), ",\"companion_app_missing\":null");
    EXPECT_FALSE(read_device_status_json(with_null).ok()) << with_null;
}

// The mark that the phone may still show a location left on it: written
// only when true, kept by status.json, and never sent to the app.
TEST(StatusReport, TheMayStillShowMarkIsKeptByTheStatusFileOnly) {
    DeviceStatusFile file{"U1", basic_report(), std::nullopt};
    EXPECT_EQ(write_device_status_json(file).find("may_still_show_location"), std::string::npos);
    // The field and its JSON member have different names: `may_still_show` here,
    // `may_still_show_location` in the text. Search for both when changing either.
    file.report.may_still_show = true;
    const std::string text = write_device_status_json(file);
    EXPECT_NE(text.find("  \"may_still_show_location\": true\n}"), std::string::npos) << text;
    EXPECT_EQ(read_device_status_json(text).value(), file);
    EXPECT_FALSE(read_device_status_json(status_with("")).value().report.may_still_show);
    EXPECT_FALSE(read_device_status_json(status_with(R"("may_still_show_location":null)")).ok());

    // The mark is still true in `file.report` at this point, so its absence from the text shows
    // that it is dropped on the way to the controller report, not just left out for being false.
    const std::string shared = write_controller_report_json(make_controller_report("id", "PC", file.report));
    EXPECT_EQ(shared.find("may_still_show_location"), std::string::npos) << shared;
}

TEST(StatusReport, ControllerReportRoundTripsAndIsNotAStatusFile) {
    // An empty name is a valid value and is written as such; further down, a report without the
    // name member is refused.
    const ControllerReport report = make_controller_report("0123456789abcdef0123456789abcdef", "", basic_report());
    EXPECT_EQ(report.name, "");
    EXPECT_EQ(report.report, basic_report());
    const std::string text = write_controller_report_json(report);
    // Only the head is compared: id and name come first, then the report's members starting with
    // version.
    EXPECT_TRUE(text.starts_with("{\n  \"id\": \"0123456789abcdef0123456789abcdef\",\n  \"name\": \"\",\n"
                                 "  \"version\": 1,\n"))
        << text;
    EXPECT_EQ(read_controller_report_json(text).value(), report);

    // Both forms carry the same report members, so the identity members tell them apart. Each
    // reader refuses the other's text and names the field it missed, udid or id.
    auto as_status = read_device_status_json(text);
    ASSERT_FALSE(as_status.ok());
    EXPECT_EQ(as_status.error().field, "udid");
    auto as_report = read_controller_report_json(write_device_status_json({"U", basic_report(), std::nullopt}));
    ASSERT_FALSE(as_report.ok());
    EXPECT_EQ(as_report.error().field, "id");
    EXPECT_FALSE(read_controller_report_json(R"({"id":"a","version":1,"agent_version":"","connected":true,)"
                                             R"("session":"idle","remediation":""})")
                     .ok());  // no "name"
    EXPECT_FALSE(read_controller_report_json(R"({"id":"a","id":"b","name":"n"})").ok());
}

TEST(StatusReport, MemberReadingRules) {
    struct Case {
        std::string members;
        // A plain function pointer is enough because the lambdas capture nothing; a check that
        // needs outside state would not convert to it.
        void (*check)(const StatusReport&);
    };
    const Case cases[] = {
        {"", [](const StatusReport& r) {
             // Missing members take defaults: Unknown for the two enums, 0 for the time, empty or
             // false for the rest.
             EXPECT_EQ(r.provenance, Provenance::Unknown);
             EXPECT_EQ(r.transport, Transport::Unknown);
             EXPECT_EQ(r.updated_at, 0u);
             EXPECT_FALSE(r.device || r.error || r.route || r.motion || r.steering || r.pairing_repair_needed);
         }},
        {R"("provenance":"satellite","transport":"carrier-pigeon")",
         [](const StatusReport& r) {
             // An unrecognised name falls back to Unknown for these enums. The session has no such
             // fallback and is refused.
             EXPECT_EQ(r.provenance, Provenance::Unknown);
             EXPECT_EQ(r.transport, Transport::Unknown);
         }},
        {R"("transport":{"wireless":null},"provenance":"from-app")",
         [](const StatusReport& r) {
             // A variant may also be written as an object with one key whose value is null. Any
             // other value there, such as 1, is among the refused cases below.
             EXPECT_EQ(r.transport, Transport::Wireless);
             EXPECT_EQ(r.provenance, Provenance::FromApp);
         }},
        {R"("motion":"teleport")", [](const StatusReport& r) { EXPECT_EQ(r.motion, Motion::Unknown); }},
        {R"("motion":null,"route":null,"steering":null,"device":null,"error":null)",
         [](const StatusReport& r) { EXPECT_FALSE(r.motion || r.route || r.steering || r.device || r.error); }},
        {R"("id":"ignored","device":{"name":"n","product_type":"p","ios_version":"v","extra":1})",
         [](const StatusReport& r) {
             // Unknown keys are skipped both at the top level and inside the device. The extra
             // parentheses keep the commas in the braces from splitting the macro's arguments.
             EXPECT_EQ(r.device, (DeviceSummary{"n", "p", "v"}));
         }},
        {R"("route":{},"steering":[3])",
         [](const StatusReport& r) {
             // An empty object gives a route with all defaults. Steering may also be an array read
             // by position, so `[3]` sets seq, its first field, and leaves the others at their
             // defaults.
             EXPECT_EQ(r.route, RouteStatus{});
             ASSERT_TRUE(r.steering.has_value());
             EXPECT_EQ(r.steering->seq, 3u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        auto r = read_device_status_json(status_with(c.members));
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        c.check(r.value().report);
    }

    // An unknown motion is kept as such when written back.
    auto r = read_device_status_json(status_with(R"("motion":"teleport")"));
    // The name that was read is not kept: "teleport" goes in and "unknown" comes out.
    EXPECT_NE(write_device_status_json(r.value()).find("\"motion\": \"unknown\""), std::string::npos);
}

TEST(StatusReport, KeysInAnyOrderWithTrailingWhiteSpace) {
    // The unknown member holds nested values, which must be skipped as a whole for the keys after
    // it to be found. White space may follow the object; other trailing text is refused, as the
    // next test shows.
    const std::string text =
        "{\"remediation\":\"x\",\"publish_error\":null,\"session\":\"lost\",\"connected\":false,"
        "\"extra\":[1,{\"a\":2}],"
        "\"agent_version\":\"0.2.1\",\"udid\":\"U\",\"version\":1}\n \r\n\t";
    auto r = read_device_status_json(text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r.value().udid, "U");
    EXPECT_EQ(r.value().report.session, SessionState::Lost);
    EXPECT_EQ(r.value().report.remediation, "x");
    EXPECT_FALSE(r.value().publish_error.has_value());
}

TEST(StatusReport, UnreadableStatusFiles) {
    const std::string ok = status_with("");
    // The base text must read on its own, otherwise the cases built from it would fail for the
    // wrong reason.
    ASSERT_TRUE(read_device_status_json(ok).ok());
    // The version, connected and udid cases fail because they repeat a member `status_with`
    // already wrote, not because of their values; version 7 reads well below. A null provenance or
    // transport is refused although a missing one means Unknown. The last cases cover a leading
    // byte order mark and text after the object.
    const std::string cases[] = {
        "",
        "[]",
        R"({"udid":"U"})",
        R"({"version":1,"agent_version":"0.2.1","connected":false,"session":"idle","remediation":""})",
        R"({"udid":"U","version":1,"agent_version":"0.2.1","connected":false,"remediation":""})",
        status_with(R"("provenance":null)"),
        status_with(R"("transport":null)"),
        status_with(R"("transport":{"wireless":1})"),
        status_with(R"("version":2)"),
        status_with(R"("connected":true)"),
        status_with(R"("udid":"V")"),
        status_with(R"("publish_error":"a","publish_error":"b")"),
        status_with(R"("publish_error":3)"),
        status_with(R"("device":{"name":"n","product_type":"p"})"),
        status_with(R"("device":{"name":"n","name":"n","product_type":"p","ios_version":"v"})"),
        status_with(R"("updated_at":-1)"),
        status_with(R"("pairing_repair_needed":null)"),
        status_with(R"("error":5)"),
        status_with(R"("steering":{"latitude":null})"),
        status_with(R"("route":{"travelled_m":null})"),
        status_with(R"("extra":[1,)"),
        "\xef\xbb\xbf" + ok,
        ok + "x",
        ok + ok,
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(read_device_status_json(text).ok()) << text;
    }
    // The session's own name rule: no fallback.
    auto paused = read_device_status_json(
        R"({"udid":"U","version":1,"agent_version":"0.2.1","connected":false,"session":"paused","remediation":""})");
    ASSERT_FALSE(paused.ok());
    EXPECT_EQ(paused.error().kind, json::ErrorKind::UnknownVariant);
    // Each lies outside an unsigned 32-bit integer: 4294967296 is 2^32, one past the largest, -1
    // is negative, and 1.0 has a fraction part even though it is zero.
    for (const char* version : {"4294967296", "-1", "1.0"}) {
        std::string text = ok;
        // 11 is the length of the searched text, `"version":1`, so key and value are replaced
        // together. Its opening quote keeps agent_version from matching.
        text.replace(text.find("\"version\":1"), 11, std::string("\"version\":") + version);
        EXPECT_FALSE(read_device_status_json(text).ok()) << text;
    }
    std::string seven = ok;
    seven.replace(seven.find("\"version\":1"), 11, "\"version\":7");
    // Another version number is no reason to refuse a file; the reader hands it on and leaves the
    // decision to its caller.
    EXPECT_EQ(read_device_status_json(seven).value().report.version, 7u);
}

TEST(StatusReport, NonFiniteNumbersInItsPartsAreNotStorable) {
    StatusReport r = basic_report();
    EXPECT_TRUE(has_finite_required_numbers(r));
    r.route = RouteStatus{};
    r.route->travelled_m = NAN;
    EXPECT_FALSE(has_finite_required_numbers(r));
    // Writing does not fail on NaN, but the text it gives cannot be read back. The finite check is
    // therefore what tells a caller beforehand that a report can be stored.
    EXPECT_FALSE(read_device_status_json(write_device_status_json({"U", r, std::nullopt})).ok());
    // The route is made finite again so that only the steering part can fail the last check.
    r.route->travelled_m = 0.0;
    r.steering = SteeringStatus{};
    r.steering->latitude = INFINITY;
    EXPECT_FALSE(has_finite_required_numbers(r));
}

}  // namespace
}  // namespace veltrani::state
