/*
 * Holds the usbmux wire format and the meaning of its messages, without doing any socket work.
 * Outgoing dictionaries are wrapped as XML property lists behind a little-endian header; incoming
 * headers are checked for length, and reply dictionaries become device records, connect results or
 * pair record bytes. Device listing has two stages: the reply is first decoded into plain records,
 * then each record is turned into a device with a typed connection. The service address comes from
 * the environment, with a loopback default.
 */
#include "handlet/usbmuxd/usbmuxd.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "handlet/plist/codec.hpp"
#include "handlet/plist/record.hpp"
#include "veltrani/bytes.hpp"
#include "veltrani/log.hpp"
#include "veltrani/utf8.hpp"

namespace handlet {
namespace {

constexpr std::string_view kDesTarget = "handlet::usbmuxd::des";

// The text must be digits from start to end, at most five of them. "00080" gives 80 and "0" is
// accepted, while "80x", "-1", "65536" and "000080" are refused. Five digits reach at most 99999,
// which fits the unsigned value before the range test.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string hex2(std::uint8_t b) { return fmt::format("{:02X}", b); }

// This is a usable result and not an error: the device stays in the list with its type shown as,
// for example, "Network 63" for byte 99.
UsbmuxConnectionType unknown_network(std::uint8_t b) {
    return UsbmuxConnectionType{UsbmuxConnectionType::Unknown{"Network " + hex2(b)}};
}

// The address sits in bytes 4 to 7. There is no bounds check here, so the caller must have tested
// the length first.
asio::ip::address ipv4_at(const std::vector<std::uint8_t>& a) {
    return asio::ip::address_v4(asio::ip::address_v4::bytes_type{a[4], a[5], a[6], a[7]});
}

// The address is the 16 bytes from offset 8 to 23, copied in the order received. The caller must
// have made sure they exist.
asio::ip::address ipv6_at(const std::vector<std::uint8_t>& a) {
    asio::ip::address_v6::bytes_type bytes{};
    std::memcpy(bytes.data(), a.data() + 8, 16);
    return asio::ip::address_v6(bytes);
}

DeviceError ipv4_too_short() {
    veltrani::log::warn(kDesTarget, "IPv4 address is less than 16 bytes");
    return DeviceError::unexpected_response("IPv4 network address too short, expected 16 bytes");
}

DeviceError ipv6_too_short() {
    veltrani::log::warn(kDesTarget, "IPv6 address is less than 28 bytes");
    return DeviceError::unexpected_response("IPv6 network address too short, expected 28 bytes");
}

// Reads a raw socket address in either of two layouts: one starts with the address family, the
// other with the total length followed by the family. The address bytes have the same offsets in
// both, so one reader per family is enough. Missing or short data is an error, which drops the
// device from a listing; an unfamiliar family is not.
veltrani::Result<UsbmuxConnectionType, DeviceError> network_connection(
    const std::optional<std::vector<std::uint8_t>>& address) {
    using veltrani::err;
    if (!address) {
        veltrani::log::warn(kDesTarget, "Device is network attached, but has no network info");
        return err(DeviceError::unexpected_response("network device missing NetworkAddress field"));
    }
    const auto& a = *address;
    // Makes the reads of bytes 0 and 1 below valid. The stricter minimum, 16 or 28 bytes, depends
    // on the family and is tested once that is known.
    if (a.size() < 8) {
        veltrani::log::warn(kDesTarget, "Device address bytes len < 8");
        return err(DeviceError::unexpected_response("network address too short, expected at least 8 bytes"));
    }
    const std::uint8_t b0 = a[0];
    const std::uint8_t b1 = a[1];
    // The full structure length is demanded although the IPv4 address already ends at byte 7, so a
    // truncated 12-byte entry is refused.
    auto v4 = [&]() -> veltrani::Result<UsbmuxConnectionType, DeviceError> {
        if (a.size() < 16) return err(ipv4_too_short());
        return UsbmuxConnectionType{UsbmuxConnectionType::Network{ipv4_at(a)}};
    };
    auto v6 = [&]() -> veltrani::Result<UsbmuxConnectionType, DeviceError> {
        if (a.size() < 28) return err(ipv6_too_short());
        return UsbmuxConnectionType{UsbmuxConnectionType::Network{ipv6_at(a)}};
    };
    switch (b0) {
        case 2: return v4();
        // 16 is the length of the IPv4 layout, so the family is in the next byte. 10 02 leads to
        // the IPv4 reader, while 10 17 gives "Network 17".
        case 16:
            if (b1 == 2) return v4();
            veltrani::log::warn(kDesTarget, "Expected IPv4 family (02) but got " + hex2(b1) + " for length 0x10");
            return unknown_network(b1);
        case 23: return v6();
        // 28 is the length of the IPv6 layout, with family 23 expected next: 1C 17 is read as
        // IPv6.
        case 28:
            if (b1 == 23) return v6();
            veltrani::log::warn(kDesTarget, "Expected IPv6 family (17) but got " + hex2(b1) + " for length 0x1C");
            return unknown_network(b1);
        default:
            veltrani::log::warn(kDesTarget, "Unknown IP address protocol: " + hex2(b0));
            return unknown_network(b0);
    }
}

}  // namespace

SocketAddress default_usbmuxd_address() {
    return SocketAddress(asio::ip::address_v4::loopback(), kUsbmuxdDefaultPort);
}

// Accepts a numeric IPv4 address with a port, or an IPv6 address in brackets with a port. Host
// names are not looked up, so "localhost:80" fails. Each failure gives the same message, and the
// error-code overloads keep bad addresses from throwing.
veltrani::Result<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    using veltrani::err;
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // The bound is tested before the character after the bracket is read, so "[::1]" with
        // nothing behind it is refused without reading past the end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return err(std::string("invalid socket address syntax"));
        // For "[::1]:5000" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        asio::error_code ec;
        auto addr = asio::ip::make_address_v6(std::string(host), ec);
        auto p = parse_port(port);
        // A scope suffix is not part of the accepted form.
        if (ec || !p || host.find('%') != std::string_view::npos)
            return err(std::string("invalid socket address syntax"));
        return SocketAddress(addr, *p);
    }
    // An IPv6 address without brackets also gets here; it is split at its last colon and then
    // fails as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return err(std::string("invalid socket address syntax"));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(std::string(host), ec);
    auto p = parse_port(port);
    if (ec || !p) return err(std::string("invalid socket address syntax"));
    // make_address_v4 accepts only dotted quads; keep the four-part form strict.
    if (std::count(host.begin(), host.end(), '.') != 3) return err(std::string("invalid socket address syntax"));
    return SocketAddress(addr, *p);
}

// The default applies when the variable is unset or not valid UTF-8. A value that is set but
// malformed is an error and does not fall back: this includes an empty value and a file path
// without a port.
veltrani::Result<SocketAddress, DeviceError> resolve_usbmuxd_address() {
    const char* value = std::getenv("USBMUXD_SOCKET_ADDRESS");
    if (!value || !veltrani::utf8::is_valid(value)) return default_usbmuxd_address();
    auto parsed = parse_socket_address(value);
    if (!parsed) return veltrani::err(DeviceError::addr_parse_error(parsed.error()));
    return *parsed;
}

UsbmuxPacket build_usbmux_packet(PlistDictionary message, std::uint32_t version, std::uint32_t message_type,
                                 std::uint32_t tag) {
    UsbmuxPacket packet;
    // The body is encoded from a copy of the message, and this must come before the message is
    // moved into the packet on the next line.
    packet.body = encode_plist_xml(PlistValue(message));
    packet.message = std::move(message);
    // The length field counts the header too: a 300-byte body gives 316. The reading side
    // subtracts the same amount.
    packet.length = static_cast<std::uint32_t>(packet.body.size() + kUsbmuxHeaderLen);
    packet.version = version;
    packet.message_type = message_type;
    packet.tag = tag;
    return packet;
}

// The stored length is written as it stands, so a body changed after the packet was built would no
// longer match it. The field order must agree with decode_usbmux_header.
std::vector<std::uint8_t> encode_usbmux_packet(UsbmuxPacket packet) {
    std::vector<std::uint8_t> out;
    out.reserve(kUsbmuxHeaderLen + packet.body.size());
    veltrani::ByteWriter w(out);
    w.write_le32(packet.length);
    w.write_le32(packet.version);
    w.write_le32(packet.message_type);
    w.write_le32(packet.tag);
    w.write_bytes(packet.body);
    return out;
}

// The array reference fixes the size at compile time, so a shorter buffer cannot be passed. The
// values are only unpacked here; usbmux_body_length judges the length.
UsbmuxHeader decode_usbmux_header(const std::uint8_t (&bytes)[kUsbmuxHeaderLen]) {
    using veltrani::load_le32;
    return UsbmuxHeader{load_le32(bytes), load_le32(bytes + 4), load_le32(bytes + 8), load_le32(bytes + 12)};
}

// A length of 16 is valid and means an empty body, and a body of exactly kUsbmuxMaxBody is still
// accepted.
veltrani::Result<std::uint32_t, DeviceError> usbmux_body_length(const UsbmuxHeader& header) {
    // A length below the header's own size would wrap to a read of nearly
    // 4 GiB; refuse it, and any body beyond our bound, before reading on.
    if (header.length < kUsbmuxHeaderLen)
        return veltrani::err(DeviceError::unexpected_response(
            fmt::format("usbmuxd packet length {} is shorter than its header", header.length)));
    const std::uint32_t body = header.length - static_cast<std::uint32_t>(kUsbmuxHeaderLen);
    if (body > kUsbmuxMaxBody)
        return veltrani::err(
            DeviceError::unexpected_response(fmt::format("usbmuxd packet body of {} bytes is too large", body)));
    return body;
}

PlistDictionary usbmux_list_devices_request() {
    PlistDictionary d;
    d.insert("MessageType", PlistValue("ListDevices"));
    d.insert("ClientVersionString", PlistValue("handlet-rs"));
    d.insert("kLibUSBMuxVersion", PlistValue(std::uint64_t{3}));
    return d;
}

PlistDictionary usbmux_connect_request(std::uint32_t device_id, std::uint16_t port) {
    // The service expects the port in network byte order inside an ordinary integer, so the two
    // bytes are swapped whatever the host's own order is. Port 62078 is F27E in hex and is sent as
    // 7EF2, or 32498. The cast cuts off the bits that the left shift pushes above 16.
    const std::uint16_t swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
    PlistDictionary d;
    d.insert("MessageType", PlistValue("Connect"));
    d.insert("DeviceID", PlistValue(std::uint64_t{device_id}));
    d.insert("PortNumber", PlistValue(std::uint64_t{swapped}));
    return d;
}

PlistDictionary usbmux_read_pair_record_request(std::string_view udid) {
    PlistDictionary d;
    d.insert("MessageType", PlistValue("ReadPairRecord"));
    d.insert("PairRecordID", PlistValue(std::string(udid)));
    return d;
}

// Fails only when the reply itself is unusable, such as a DeviceList that is not an array. An
// empty list gives an empty result.
PlistResult<std::vector<UsbmuxDeviceRecord>> decode_usbmux_device_list(const PlistDictionary& reply) {
    using veltrani::err;
    static constexpr PlistRecordKey kReplyKeys[] = {{"DeviceList", true}};
    static constexpr PlistRecordKey kDeviceKeys[] = {{"DeviceID", false}, {"Properties", true}};
    // The callbacks receive a key's position in these tables, so the case labels below must change
    // whenever keys are reordered or inserted.
    static constexpr PlistRecordKey kPropertyKeys[] = {
        {"ConnectionType", true}, {"SerialNumber", true}, {"NetworkAddress", false}, {"DeviceID", false}};

    // The number sits beside "Properties" in most listings and only inside
    // it in some; either serves. An unreadable one counts as absent.
    auto decode_device = [](const PlistValue& item) -> PlistResult<UsbmuxDeviceRecord> {
        UsbmuxDeviceRecord record;
        std::optional<std::uint32_t> entry_id;
        std::optional<std::uint32_t> properties_id;
        // A value that does not fit 32 bits or is no integer leaves the target unset, and does not
        // make the whole entry fail.
        auto read_id = [](const PlistValue& v, std::optional<std::uint32_t>& into) {
            if (auto id = decode_plist_integer_field<std::uint32_t>(v)) into = *id;
        };
        auto on_properties = [&](std::size_t index, const PlistValue& v) -> PlistResult<void> {
            switch (index) {
                case 0: {
                    auto t = decode_plist_text_field(v);
                    if (!t) return err(std::move(t).error());
                    record.connection_type = std::move(t).value();
                    return {};
                }
                case 1: {
                    auto t = decode_plist_text_field(v);
                    if (!t) return err(std::move(t).error());
                    record.serial_number = std::move(t).value();
                    return {};
                }
                case 2: {
                    auto b = decode_plist_bytes_field(v);
                    if (!b) return err(std::move(b).error());
                    record.network_address = std::move(b).value();
                    return {};
                }
                default:
                    read_id(v, properties_id);
                    return {};
            }
        };
        auto on_device = [&](std::size_t index, const PlistValue& v) -> PlistResult<void> {
            if (index == 0) {
                read_id(v, entry_id);
                return {};
            }
            return decode_plist_record(v, kPropertyKeys, on_properties);
        };
        auto r = decode_plist_record(item, kDeviceKeys, on_device);
        if (!r) return err(std::move(r).error());
        // The number beside the properties wins: with 5 there and 7 inside, the device gets 5.
        // This is decided after both levels have been read, so the order of keys in the entry does
        // not matter. An entry with neither number is refused, as a device without one could not
        // be named in a connect request.
        if (entry_id) record.device_id = *entry_id;
        else if (properties_id) record.device_id = *properties_id;
        else return err(PlistError::missing_key("DeviceID"));
        return record;
    };

    std::vector<UsbmuxDeviceRecord> devices;
    auto on_reply = [&](std::size_t, const PlistValue& v) -> PlistResult<void> {
        const PlistArray* list = v.as_array();
        if (!list) return err(PlistError::wrong_kind(plist_kind_name(v.kind()), "an array"));
        devices.reserve(list->size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            // One entry the service describes oddly must not hide every
            // other device: it is left out with a warning.
            auto device = decode_device((*list)[i]);
            if (device) {
                devices.push_back(std::move(device).value());
            } else {
                veltrani::log::warn(kDesTarget, "skipping a usbmux device entry that cannot be read",
                                    {{"index", std::to_string(i)}, {"error", device.error().to_string()}});
            }
        }
        return {};
    };
    auto r = decode_plist_record(PlistValue(reply), kReplyKeys, on_reply);
    if (!r) return err(std::move(r).error());
    return devices;
}

std::string debug_usbmux_connection_type(const UsbmuxConnectionType& type) {
    if (std::holds_alternative<UsbmuxConnectionType::Usb>(type.value)) return "Usb";
    if (auto* n = std::get_if<UsbmuxConnectionType::Network>(&type.value))
        return "Network(" + n->address.to_string() + ")";
    // std::get throws on a mismatch, so a new kind of connection needs its own test above this
    // line.
    return "Unknown(" + debug_quote(std::get<UsbmuxConnectionType::Unknown>(type.value).text) + ")";
}

// Takes the record by value so that its strings can be moved into the device. The type names are
// matched exactly, case included; another name is kept as text in an Unknown connection, and only
// a network device with missing or short address data fails.
veltrani::Result<UsbmuxDevice, DeviceError> usbmux_device_from_record(UsbmuxDeviceRecord record) {
    UsbmuxConnectionType connection;
    if (record.connection_type == "USB") {
        connection.value = UsbmuxConnectionType::Usb{};
    } else if (record.connection_type == "Network") {
        auto n = network_connection(record.network_address);
        if (!n) return veltrani::err(std::move(n).error());
        connection = std::move(n).value();
    } else {
        connection.value = UsbmuxConnectionType::Unknown{std::move(record.connection_type)};
    }
    if (veltrani::log::enabled(veltrani::log::Level::Debug, kDesTarget))
        veltrani::log::debug(kDesTarget, "Connection type: " + debug_usbmux_connection_type(connection));
    return UsbmuxDevice{std::move(record.serial_number), std::move(connection), record.device_id};
}

// Number 0 is the only success. Codes with a known meaning become their own error, so callers can
// tell a refused connection from a bad device. Others, such as 4 or a negative number, are
// reported as an unexpected response.
veltrani::Result<void, DeviceError> usbmux_connect_result(const PlistDictionary& reply) {
    using veltrani::err;
    const PlistValue* number = reply.get("Number");
    const auto integer = number ? number->as_integer() : std::nullopt;
    if (!integer) return err(DeviceError::unexpected_response("missing Number field in usbmuxd connect response"));
    // A negative number has no unsigned form and ends here, before the switch.
    const auto code = integer->as_unsigned();
    if (!code) return err(DeviceError::unexpected_response("unknown usbmuxd connect error code"));
    switch (*code) {
        case 0: return {};
        case 1: return err(DeviceError::usbmuxd(UsbmuxdError::bad_command()));
        case 2: return err(DeviceError::usbmuxd(UsbmuxdError::bad_device()));
        case 3: return err(DeviceError::usbmuxd(UsbmuxdError::connection_refused()));
        case 6: return err(DeviceError::usbmuxd(UsbmuxdError::bad_version()));
        default: return err(DeviceError::unexpected_response("unknown usbmuxd connect error code"));
    }
}

// The bytes are copied out, so the result stays valid after the reply is gone. They are still an
// encoded pairing record, which the caller has to parse.
veltrani::Result<std::vector<std::uint8_t>, DeviceError> usbmux_pair_record_data(const PlistDictionary& reply) {
    const PlistData* data = reply.get_data("PairRecordData");
    if (!data) return veltrani::err(DeviceError::unexpected_response("missing PairRecordData in pair record response"));
    return *data;
}

}  // namespace handlet
