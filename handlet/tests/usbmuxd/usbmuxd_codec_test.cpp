/*
 * Checks how usbmux requests are laid out in bytes and how replies, device records and the service
 * address are decoded, by calling the codec functions directly on values built in memory. Small
 * helpers build the nested plist of a device listing, so a test can spoil one part and leave the
 * others valid. The environment variable and the log sink are shared by the whole process, so
 * tests that change them put them back to unset before the next test relies on them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "handlet/plist/codec.hpp"
#include "handlet/usbmuxd/usbmuxd.hpp"
#include "veltrani/log.hpp"

using namespace handlet;

namespace {

// The id is a PlistValue and not an integer so that tests can pass numbers outside the range of a
// device id.
PlistDictionary device_entry(PlistValue id, PlistDictionary props) {
    PlistDictionary d;
    d.insert("DeviceID", std::move(id));
    d.insert("Properties", PlistValue(std::move(props)));
    return d;
}

PlistDictionary props(std::string type, std::string serial) {
    PlistDictionary p;
    p.insert("ConnectionType", PlistValue(std::move(type)));
    p.insert("SerialNumber", PlistValue(std::move(serial)));
    return p;
}

PlistDictionary reply_with(PlistArray list) {
    PlistDictionary r;
    r.insert("DeviceList", PlistValue(std::move(list)));
    return r;
}

// Pads the given head with zeros up to total, so a case spells out just the bytes that matter:
// bytes({0x02}, 7) is 02 followed by six zeros. A head longer than total would be cut off.
std::vector<std::uint8_t> bytes(std::initializer_list<int> head, std::size_t total) {
    std::vector<std::uint8_t> v;
    for (int b : head) v.push_back(static_cast<std::uint8_t>(b));
    v.resize(total, 0);
    return v;
}

// Holds the address variable at one value for a scope; a null value means unset, which differs
// from set to something unusable. The destructor unsets the variable and does not bring back a
// value from before, so guards must not be nested.
struct EnvGuard {
    explicit EnvGuard(const char* value) {
        if (value) setenv("USBMUXD_SOCKET_ADDRESS", value, 1);
        else unsetenv("USBMUXD_SOCKET_ADDRESS");
    }
    ~EnvGuard() { unsetenv("USBMUXD_SOCKET_ADDRESS"); }
};

}  // namespace

// Encodes a listing request and takes it apart again: a 16-byte header, then the plist body.
TEST(UsbmuxPacket, ListDevicesRequestLayout) {
    auto packet = build_usbmux_packet(usbmux_list_devices_request(), 1, 8, 0);
    auto wire = encode_usbmux_packet(packet);
    // This has to stop the test on failure, because the copy of 16 bytes and the body size below
    // both rely on it.
    ASSERT_GT(wire.size(), 16u);
    std::uint8_t head[16];
    std::copy(wire.begin(), wire.begin() + 16, head);
    auto h = decode_usbmux_header(head);
    // The length field counts the header as well as the body.
    EXPECT_EQ(h.length, wire.size());
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.message_type, 8u);
    EXPECT_EQ(h.tag, 0u);

    auto body = parse_plist_value(ByteSpan(wire.data() + 16, wire.size() - 16));
    ASSERT_TRUE(body.ok());
    const auto* dict = body->as_dict();
    ASSERT_NE(dict, nullptr);
    ASSERT_EQ(dict->size(), 3u);
    EXPECT_EQ(dict->entry(0).key, "MessageType");
    EXPECT_EQ(dict->entry(1).key, "ClientVersionString");
    EXPECT_EQ(dict->entry(2).key, "kLibUSBMuxVersion");
    EXPECT_EQ(dict->get_uint("kLibUSBMuxVersion"), 3u);
    std::string text(wire.begin() + 16, wire.end());
    // Searching backwards from position 0 can match only at the very start, so the body must be an
    // XML plist and not a binary one.
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
}

TEST(UsbmuxPacket, ConnectSwapsThePortBytes) {
    // The port travels with its two bytes swapped: 62078 is 0xF27E, swapped 0x7EF2, which is
    // 32498. The device number is sent as it is.
    auto d = usbmux_connect_request(7, 62078);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(*d.get_string("MessageType"), "Connect");
    EXPECT_EQ(d.get_uint("DeviceID"), 7u);
    EXPECT_EQ(d.get_uint("PortNumber"), 32498u);
    EXPECT_EQ(d.entry(2).key, "PortNumber");
}

// The header's length includes its own 16 bytes, so the body length is that value minus 16: 16
// gives 0 and 116 gives 100. Anything below 16 must be refused before the subtraction, which would
// wrap around in unsigned arithmetic. The last case asks for a body one byte over the limit.
TEST(UsbmuxPacket, HeaderLengthsAreBounded) {
    EXPECT_FALSE(usbmux_body_length({15, 1, 8, 0}).ok());
    EXPECT_FALSE(usbmux_body_length({0, 1, 8, 0}).ok());
    EXPECT_EQ(*usbmux_body_length({16, 0, 1, 99}), 0u);
    EXPECT_EQ(*usbmux_body_length({116, 0, 1, 99}), 100u);
    EXPECT_FALSE(usbmux_body_length({kUsbmuxMaxBody + 17, 1, 8, 0}).ok());
}

TEST(UsbmuxAddress, ResolvesFromTheEnvironment) {
    {
        EnvGuard env(nullptr);
        auto a = resolve_usbmuxd_address();
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a->address().to_string(), "127.0.0.1");
        EXPECT_EQ(a->port(), 27015);
    }
    {
        EnvGuard env("[::1]:27016");
        auto a = resolve_usbmuxd_address();
        ASSERT_TRUE(a.ok());
        EXPECT_TRUE(a->address().is_v6());
        EXPECT_EQ(a->port(), 27016);
    }
    // A variable that is set but does not parse is an error and does not fall back to the default,
    // so a typing mistake cannot silently lead to another service. Among the refused forms are a
    // host name, a missing port, a port above 65535, a bracketed address without its colon and an
    // IPv4 address with three parts.
    for (const char* bad : {"", "localhost:27015", "127.0.0.1", "127.0.0.1:99999", "[::1]27015", "1.2.3:80"}) {
        EnvGuard env(bad);
        auto a = resolve_usbmuxd_address();
        ASSERT_FALSE(a.ok()) << bad;
        EXPECT_EQ(a.error().kind(), DeviceErrorKind::AddrParseError) << bad;
    }
    {
        EnvGuard env("\xff\xfe");  // not valid UTF-8: the default
        auto a = resolve_usbmuxd_address();
        ASSERT_TRUE(a.ok());
        EXPECT_EQ(a->port(), 27015);
    }
}

// Keys the decoder does not know are ignored both in the entry and in its Properties.
TEST(UsbmuxDeviceList, DecodesRecordsAndRefusesAReplyWithoutList) {
    PlistDictionary extra = props("USB", "abc");
    extra.insert("Extra", PlistValue("skipped"));
    auto entry = device_entry(PlistValue(std::uint64_t{5}), extra);
    entry.insert("Unknown", PlistValue(true));
    auto ok = decode_usbmux_device_list(reply_with({PlistValue(entry)}));
    ASSERT_TRUE(ok.ok());
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ(ok->at(0).device_id, 5u);
    EXPECT_EQ(ok->at(0).serial_number, "abc");

    // An empty list is a valid answer meaning no devices; a reply with no DeviceList at all is a
    // failure.
    EXPECT_TRUE(decode_usbmux_device_list(reply_with({}))->empty());

    PlistDictionary only_number;
    only_number.insert("Number", PlistValue(std::uint64_t{6}));
    EXPECT_FALSE(decode_usbmux_device_list(only_number).ok());
}

// A listing whose number sits only inside "Properties" is read from there; an
// entry that cannot be read is left out with a warning and the rest stays.
TEST(UsbmuxDeviceList, ReadsTheNumberWhereverItSitsAndSkipsUnreadableEntries) {
    PlistDictionary nested = props("USB", "nested");
    nested.insert("DeviceID", PlistValue(std::uint64_t{9}));
    PlistDictionary nested_entry;
    nested_entry.insert("Properties", PlistValue(nested));
    PlistDictionary both = props("USB", "both");
    both.insert("DeviceID", PlistValue(std::uint64_t{99}));
    auto ok = decode_usbmux_device_list(reply_with({PlistValue(nested_entry),
                                                    PlistValue(device_entry(PlistValue(std::uint64_t{4}), both))}));
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ(ok->at(0).serial_number, "nested");
    EXPECT_EQ(ok->at(0).device_id, 9u);
    EXPECT_EQ(ok->at(1).device_id, 4u);  // the entry's own number comes first

    PlistDictionary no_number;
    no_number.insert("Properties", PlistValue(props("USB", "lost")));
    PlistDictionary bad_addr = props("Network", "x");
    bad_addr.insert("NetworkAddress", PlistValue("text"));
    PlistDictionary no_serial;
    no_serial.insert("ConnectionType", PlistValue("USB"));
    PlistDictionary no_properties;
    no_properties.insert("DeviceID", PlistValue(std::uint64_t{2}));
    struct Case {
        const char* name;
        PlistValue entry;
    };
    // Each entry has a single defect, so the named one is what gets it skipped. The number
    // 4294967296 is 2^32, one more than an unsigned 32-bit id can hold.
    const Case cases[] = {
        {"no DeviceID anywhere", PlistValue(no_number)},
        {"DeviceID too big", PlistValue(device_entry(PlistValue(std::uint64_t{4294967296ull}), props("USB", "x")))},
        {"no SerialNumber", PlistValue(device_entry(PlistValue(1), no_serial))},
        {"NetworkAddress as text", PlistValue(device_entry(PlistValue(1), bad_addr))},
        {"no Properties", PlistValue(no_properties)},
        {"not a dictionary", PlistValue("entry")},
    };
    // The unreadable entry comes first and a good one second, which shows that decoding goes on
    // after a skip. A new sink per case keeps an earlier warning from satisfying a later check.
    for (const Case& c : cases) {
        auto sink = std::make_shared<veltrani::log::MemorySink>();
        veltrani::log::set_sink(sink);
        auto list = decode_usbmux_device_list(
            reply_with({c.entry, PlistValue(device_entry(PlistValue(std::uint64_t{3}), props("USB", "kept")))}));
        // The sink is detached before the assertions, since a failing ASSERT leaves the test at
        // once. The local pointer keeps the captured lines readable afterwards.
        veltrani::log::set_sink(nullptr);
        ASSERT_TRUE(list.ok()) << c.name << ": " << list.error().to_string();
        ASSERT_EQ(list->size(), 1u) << c.name;
        EXPECT_EQ(list->at(0).serial_number, "kept") << c.name;
        EXPECT_TRUE(sink->contains("skipping a usbmux device entry")) << c.name;
    }

    // Without a list there is nothing to keep.
    PlistDictionary not_a_list;
    not_a_list.insert("DeviceList", PlistValue("none"));
    EXPECT_FALSE(decode_usbmux_device_list(not_a_list).ok());
}

// Turns records into devices and checks the connection type, the failure text and the warning.
// Addresses come in two layouts: the first byte is either the family (02 or 17) or a length (10 or
// 1C, in hex) with the family in the second byte. IPv4 is read from offset 4 and IPv6 from offset
// 8.
TEST(UsbmuxDevice, ConnectionTypesAndNetworkAddresses) {
    auto sink = std::make_shared<veltrani::log::MemorySink>();
    veltrani::log::set_sink(sink);
    struct Case {
        std::string type;
        std::optional<std::vector<std::uint8_t>> address;
        std::string expect;  // debug form, or "!" + failure text
        std::string warning;
    };
    // An unknown family still gives a device, with the family byte in its type, as in "Network
    // 1E". Missing or short data fails instead: fewer than 8 bytes for any family, then fewer than
    // 16 for IPv4 or 28 for IPv6. Type names are case-sensitive, so "usb" is unknown.
    const std::vector<Case> cases = {
        {"USB", std::nullopt, "Usb", ""},
        {"usb", std::nullopt, "Unknown(\"usb\")", ""},
        {"Wireless", std::nullopt, "Unknown(\"Wireless\")", ""},
        {"Network", bytes({0x02, 0x00, 0, 0, 192, 168, 1, 5}, 16), "Network(192.168.1.5)", ""},
        {"Network", bytes({0x10, 0x02, 0, 0, 192, 168, 1, 5}, 16), "Network(192.168.1.5)", ""},
        {"Network", bytes({0x10, 0x1E}, 16), "Unknown(\"Network 1E\")",
         "Expected IPv4 family (02) but got 1E for length 0x10"},
        {"Network", bytes({0x1C, 0x1E}, 28), "Unknown(\"Network 1E\")",
         "Expected IPv6 family (17) but got 1E for length 0x1C"},
        {"Network", bytes({0x17, 0x00, 0, 0, 0, 0, 0, 0, 0xfe, 0x80}, 28), "Network(fe80::)", ""},
        {"Network", bytes({0x1C, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 28),
         "Network(::1)", ""},
        {"Network", bytes({0x1E}, 8), "Unknown(\"Network 1E\")", "Unknown IP address protocol: 1E"},
        {"Network", std::nullopt, "!unexpected response from device: network device missing NetworkAddress field",
         "Device is network attached, but has no network info"},
        {"Network", bytes({0x02}, 7),
         "!unexpected response from device: network address too short, expected at least 8 bytes",
         "Device address bytes len < 8"},
        {"Network", bytes({0x02}, 12),
         "!unexpected response from device: IPv4 network address too short, expected 16 bytes",
         "IPv4 address is less than 16 bytes"},
        {"Network", bytes({0x1C, 0x17}, 20),
         "!unexpected response from device: IPv6 network address too short, expected 28 bytes",
         "IPv6 address is less than 28 bytes"},
    };
    for (const auto& c : cases) {
        // Clearing here ties a warning to the record decoded in this round.
        sink->clear();
        UsbmuxDeviceRecord record{9, c.type, "udid-1", c.address};
        auto r = usbmux_device_from_record(record);
        if (c.expect.starts_with("!")) {
            ASSERT_FALSE(r.ok()) << c.expect;
            EXPECT_EQ(format_device_error(r.error()), c.expect.substr(1));
        } else {
            ASSERT_TRUE(r.ok()) << c.expect;
            EXPECT_EQ(debug_usbmux_connection_type(r->connection), c.expect);
            EXPECT_EQ(r->udid, "udid-1");
            EXPECT_EQ(r->device_id, 9u);
        }
        // An empty warning means the log is not checked for that case, not that it has to stay
        // silent.
        if (!c.warning.empty()) {
            EXPECT_TRUE(sink->contains(c.warning)) << c.warning;
        }
    }
    veltrani::log::set_sink(nullptr);
}

// Number 0 is success. Codes 1, 2, 3 and 6 have errors of their own, while others, such as the gap
// at 4 or a negative number, share one text. A Number of the wrong type counts as missing, so the
// string "0" is no success.
TEST(UsbmuxReplies, ConnectResultCodes) {
    auto reply = [](PlistValue number) {
        PlistDictionary d;
        d.insert("Number", std::move(number));
        return d;
    };
    EXPECT_TRUE(usbmux_connect_result(reply(PlistValue(0))).ok());
    struct Case {
        PlistValue number;
        std::string text;
    };
    const std::vector<Case> cases = {
        {PlistValue(1), "bad command"},
        {PlistValue(2), "bad device"},
        {PlistValue(3), "device refused connection"},
        {PlistValue(6), "usb bad version"},
        {PlistValue(4), "unexpected response from device: unknown usbmuxd connect error code"},
        {PlistValue(-1), "unexpected response from device: unknown usbmuxd connect error code"},
        {PlistValue("0"), "unexpected response from device: missing Number field in usbmuxd connect response"},
    };
    for (const auto& c : cases) {
        auto r = usbmux_connect_result(reply(c.number));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(format_device_error(r.error()), c.text);
    }
    EXPECT_EQ(format_device_error(usbmux_connect_result(PlistDictionary{}).error()),
              "unexpected response from device: missing Number field in usbmuxd connect response");

    // Without PairRecordData the error names the missing field, even though the reply carries a
    // Number that means "bad device" to a connect request.
    PlistDictionary no_data;
    no_data.insert("Number", PlistValue(2));
    EXPECT_EQ(format_device_error(usbmux_pair_record_data(no_data).error()),
              "unexpected response from device: missing PairRecordData in pair record response");
}
