// Decoding the service-discovery reply and looking services up.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "handlet/xpc/object.hpp"
#include "handlet/xpc/rsd.hpp"
#include "veltrani/log.hpp"

namespace handlet {
namespace {

// The port is a PlistValue and not a string so that a case can pass an integer where the decoder
// wants text.
PlistValue service(const char* entitlement, PlistValue port) {
    return PlistValue(PlistDictionary{}.set("Entitlement", entitlement).set("Port", std::move(port)));
}

// Builds a reply that decodes successfully even with an empty service table. Tests remove or
// replace one key at a time, so a failure can be traced to that key.
PlistDictionary reply_with(PlistDictionary services) {
    return PlistDictionary{}
        .set("MessageType", "Handshake")
        .set("MessagingProtocolVersion", 7)
        .set("UUID", "7c9e6679-7425-40de-944b-e07fc1f90ae7")
        .set("Properties", PlistValue(PlistDictionary{}.set("ProductType", "iPhone14,2").set("OSVersion", "17.4")))
        .set("Services", PlistValue(std::move(services)));
}

// Prefers the error's own text, which the failure tests compare word for word, and falls back to
// the debug form when the error carries none.
std::string failure_text(const DeviceResult<RsdHandshake>& r) {
    if (r) return "success";
    return r.error().text() ? *r.error().text() : r.error().debug_string();
}

// Routes the log into memory for the length of one test so that warnings can be counted. TearDown
// takes the sink out again, or later tests would go on logging into it.
class RsdDecodeTest : public ::testing::Test {
protected:
    void SetUp() override { veltrani::log::set_sink(sink); }
    void TearDown() override { veltrani::log::set_sink(nullptr); }
    // Counts events whose level, target and whole message all match. A changed word in the
    // decoder's message therefore gives a count of zero.
    std::size_t warnings(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& e : sink->events()) {
            if (e.level == veltrani::log::Level::Warn && e.target == "handlet::services::rsd" && e.message == text) ++n;
        }
        return n;
    }
    // The test framework builds a new fixture for each test, so every test starts with an empty
    // sink. It is created along with the fixture, before SetUp hands it to the logger.
    std::shared_ptr<veltrani::log::MemorySink> sink = std::make_shared<veltrani::log::MemorySink>();
};

// A bad entitlement or port costs only that service its place in the table, and the handshake
// still succeeds. Unusable optional properties do not even cost the service its place.
TEST_F(RsdDecodeTest, ServiceTableKeepsGoodServicesAndWarnsOncePerBadOne) {
    PlistDictionary services;
    services.set("com.apple.mobile.lockdown.remote.trusted", service("AppleInternal", "62078"))
        .set("plus", service("", "+80"))
        .set("zero-led", service("e", "080"))
        .set("not-a-dict", "just text")
        .set("no-entitlement", PlistValue(PlistDictionary{}.set("Port", "1234")))
        .set("entitlement-not-text", PlistValue(PlistDictionary{}.set("Entitlement", 5).set("Port", "1234")))
        .set("too-big", service("e", "65536"))
        .set("minus", service("e", "-1"))
        .set("empty-port", service("e", ""))
        .set("lone-plus", service("e", "+"))
        .set("space", service("e", " 80"))
        .set("integer-port", service("e", 80))
        .set("no-port", PlistValue(PlistDictionary{}.set("Entitlement", "e")))
        .set("with-properties",
             PlistValue(PlistDictionary{}
                            .set("Entitlement", "com.apple.private.dt")
                            .set("Port", "49152")
                            .set("Properties", PlistValue(PlistDictionary{}
                                                              .set("UsesRemoteXPC", true)
                                                              .set("Features", PlistValue(PlistArray{
                                                                                   "a", 3, "b"}))
                                                              .set("ServiceVersion", 2)))))
        .set("odd-properties",
             PlistValue(PlistDictionary{}
                            .set("Entitlement", "e")
                            .set("Port", "1")
                            .set("Properties", PlistValue(PlistDictionary{}
                                                              .set("UsesRemoteXPC", 1)
                                                              .set("Features", "not an array")
                                                              .set("ServiceVersion",
                                                                   PlistInteger::from_unsigned(1ULL << 63))))))
        .set("properties-not-dict",
             PlistValue(PlistDictionary{}.set("Entitlement", "e").set("Port", "2").set("Properties", "x")));

    auto r = decode_rsd_handshake(PlistValue(reply_with(services)));
    ASSERT_TRUE(r) << failure_text(r);
    EXPECT_EQ(r->uuid, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(r->protocol_version, 7);
    ASSERT_EQ(r->properties.size(), 2u);
    EXPECT_EQ(*r->properties.at("ProductType").as_string(), "iPhone14,2");

    // Sixteen services go in and six come out. The other ten match the warnings counted below: one
    // is not a dictionary, two lack a usable entitlement and seven lack a usable port.
    EXPECT_EQ(r->services.size(), 6u);
    EXPECT_EQ(r->services.at("com.apple.mobile.lockdown.remote.trusted"),
              (RsdService{"AppleInternal", 62078, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(r->services.at("plus").port, 80);
    // An empty entitlement is kept as it is; only a missing one or one that is not text rules a
    // service out.
    EXPECT_EQ(r->services.at("plus").entitlement, "");
    EXPECT_EQ(r->services.at("zero-led").port, 80);
    // The Features array held "a", 3 and "b". The number is skipped and the strings around it stay
    // in order.
    EXPECT_EQ(r->services.at("with-properties"),
              (RsdService{"com.apple.private.dt", 49152, true, std::vector<std::string>{"a", "b"}, 2}));
    // Each property of the wrong type falls back on its own: the integer 1 does not count as true,
    // text is no feature list, and 2^63 is one more than a signed 64-bit version can hold.
    EXPECT_EQ(r->services.at("odd-properties"), (RsdService{"e", 1, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(r->services.at("properties-not-dict"), (RsdService{"e", 2, false, std::nullopt, std::nullopt}));

    EXPECT_EQ(warnings("Service is not a dictionary!"), 1u);
    EXPECT_EQ(warnings("Service did not contain entitlement string"), 2u);
    // An absent port, an integer port and a text that does not parse all end in this one message:
    // too-big, minus, empty-port, lone-plus, space, integer-port and no-port.
    EXPECT_EQ(warnings("Service did not contain port string"), 7u);
}

TEST_F(RsdDecodeTest, PortTexts) {
    // A port is an optional single plus sign and then one or more ASCII digits, with nothing
    // before or after. The limit is on the value and not on the number of digits: a long run of
    // leading zeros still gives 49152, while 65536 and the long row of nines are refused and not
    // wrapped round to a smaller port.
    struct Case {
        const char* text;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"0", 0},       {"62078", 62078}, {"+80", 80},          {"080", 80},        {"65535", 65535},
        {"00000000000000000000049152", 49152},                   {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},                  {"-1", std::nullopt},
        {"", std::nullopt},                                      {"+", std::nullopt},
        {"++1", std::nullopt},                                   {" 80", std::nullopt},
        {"80 ", std::nullopt},                                   {"8a", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rsd_port(c.text), c.port) << '"' << c.text << '"';
}

TEST_F(RsdDecodeTest, MissingPiecesFailInOrder) {
    const auto without = [](const char* key) {
        auto d = reply_with(PlistDictionary{});
        d.remove(key);
        return d;
    };
    // With both keys gone the error names UUID, which shows that it is checked before Properties.
    PlistDictionary no_uuid_no_properties = without("UUID");
    no_uuid_no_properties.remove("Properties");
    PlistDictionary big_version = reply_with(PlistDictionary{});
    // 2^63 does not fit a signed 64-bit integer. It is reported as a missing version and not
    // turned into a negative one.
    big_version.set("MessagingProtocolVersion", PlistInteger::from_unsigned(1ULL << 63));
    PlistDictionary services_not_dict = reply_with(PlistDictionary{});
    services_not_dict.set("Services", PlistValue(PlistArray{}));

    struct Case {
        const char* name;
        PlistValue reply;
        std::string expect;
    } cases[] = {
        {"root is an array", PlistValue(PlistArray{PlistValue(reply_with(PlistDictionary{}))}),
         "missing Services dictionary in RSD handshake"},
        {"no Services", PlistValue(without("Services")), "missing Services dictionary in RSD handshake"},
        {"Services not a dictionary", PlistValue(services_not_dict), "missing Services dictionary in RSD handshake"},
        {"no version", PlistValue(without("MessagingProtocolVersion")),
         "missing MessagingProtocolVersion in RSD handshake"},
        {"version 2^63", PlistValue(big_version), "missing MessagingProtocolVersion in RSD handshake"},
        {"no UUID", PlistValue(without("UUID")), "missing UUID in RSD handshake"},
        {"no UUID and no Properties", PlistValue(no_uuid_no_properties), "missing UUID in RSD handshake"},
        {"no Properties", PlistValue(without("Properties")), "missing Properties dictionary in RSD handshake"},
    };
    for (const auto& c : cases) {
        auto r = decode_rsd_handshake(c.reply);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(DeviceErrorKind::UnexpectedResponse)) << c.name;
        EXPECT_EQ(failure_text(r), c.expect) << c.name;
        // The error's text holds only the detail; the words before it are added when the error is
        // formatted.
        EXPECT_EQ(format_device_error(r.error()), "unexpected response from device: " + c.expect) << c.name;
    }

    // A negative version is accepted, since it has to fit the signed type but its sign is not
    // checked. The empty service table is no error either.
    PlistDictionary negative = reply_with(PlistDictionary{});
    negative.set("MessagingProtocolVersion", -1);
    auto r = decode_rsd_handshake(PlistValue(negative));
    ASSERT_TRUE(r) << failure_text(r);
    EXPECT_EQ(r->protocol_version, -1);
    EXPECT_TRUE(r->services.empty());
}

TEST_F(RsdDecodeTest, UuidValueBecomesTextThroughTheConversion) {
    // Only the first two UUID bytes are given and the rest are zero. The conversion to plist
    // writes all sixteen as lowercase hex in groups of 8, 4, 4, 4 and 12 digits, so the decoder
    // gets the UUID as text.
    XpcDictionary reply;
    reply.set("Services", XPCObject(XpcDictionary{}))
        .set("MessagingProtocolVersion", XPCObject::uint64(7))
        .set("UUID", XPCObject::uuid(XpcUuid{0xab, 0xcd}))
        .set("Properties", XPCObject(XpcDictionary{}));
    auto r = decode_rsd_handshake(convert_xpc_to_plist(XPCObject(std::move(reply))));
    ASSERT_TRUE(r) << failure_text(r);
    EXPECT_EQ(r->uuid, "abcd0000-0000-0000-0000-000000000000");
}

TEST_F(RsdDecodeTest, FindServiceIsExactAndLogsThePort) {
    PlistDictionary services;
    services.set("com.apple.instruments.dtservicehub", service("e", "50001"));
    auto r = decode_rsd_handshake(PlistValue(reply_with(services)));
    ASSERT_TRUE(r);
    auto found = find_rsd_service(*r, "com.apple.instruments.dtservicehub");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 50001);
    EXPECT_TRUE(sink->contains("Connecting to RSD service com.apple.instruments.dtservicehub on port 50001"));

    // One name differs only in a capital letter, one is just the start of the real name and one is
    // empty. A lookup that ignored case or matched prefixes would find the service here.
    for (const char* name : {"com.apple.Instruments.dtservicehub", "com.apple.instruments", ""}) {
        auto missing = find_rsd_service(*r, name);
        ASSERT_FALSE(missing) << name;
        EXPECT_EQ(missing.error(), DeviceError::service_not_found()) << name;
    }
}

}  // namespace
}  // namespace handlet
