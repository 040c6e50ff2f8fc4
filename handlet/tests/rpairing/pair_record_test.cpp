/*
 * Checks how the phone's description is read from a pair record reply: Info items are joined,
 * decoded as OPACK and then checked field by field. The tests start from one valid dictionary and
 * spoil it in one way per case, so each expected text belongs to a known fault. Field faults go
 * through both the dictionary parser and the full reply reader, which must agree.
 */
#include "handlet/rpairing/pair_record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "handlet/rpairing/opack.hpp"

namespace handlet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A complete description that parses as it stands. The altIRK bytes run from 0xA0 to 0xAF, so a
// shifted or reversed copy shows at either end.
PlistDictionary device_info() {
    Bytes irk(16);
    for (std::size_t i = 0; i < 16; ++i) irk[i] = static_cast<std::uint8_t>(0xA0 + i);
    PlistDictionary d;
    d.insert("altIRK", PlistValue(irk));
    d.insert("accountID", PlistValue("A1B2"));
    d.insert("model", PlistValue("iPhone15,2"));
    d.insert("name", PlistValue("Phone"));
    d.insert("remotepairing_udid", PlistValue("00008110-000A"));
    d.insert("extra", PlistValue(PlistInteger::from_unsigned(7)));  // ignored
    return d;
}

std::vector<TLV8Entry> reply(const Bytes& info) { return {TLV8Entry{Tlv8Type::Info, info}}; }

// Reduces a result to text so that tables can compare it directly. An unexpected success becomes
// "<success>" and fails that comparison, while a wrong error kind is reported here without
// stopping the loop.
std::string failure_text(const DeviceResult<PeerDeviceInfo>& r) {
    if (r.ok()) return "<success>";
    EXPECT_TRUE(r.error().is(DeviceErrorKind::UnexpectedResponse));
    return r.error().text() ? *r.error().text() : "<no text>";
}

TEST(PairRecord, ReadsTheDeviceDescription) {
    const auto opack = opack_to_bytes(PlistValue(device_info()));
    auto info = read_pair_record_response(reply(opack));
    ASSERT_TRUE(info.ok()) << info.error().debug_string();
    EXPECT_EQ(info->alt_irk[0], 0xA0);
    EXPECT_EQ(info->alt_irk[15], 0xAF);
    EXPECT_EQ(info->account_id, "A1B2");
    EXPECT_EQ(info->model, "iPhone15,2");
    EXPECT_EQ(info->name, "Phone");
    EXPECT_EQ(info->remotepairing_udid, "00008110-000A");

    // Split over several Info items (and interleaved with others) reads the same.
    const std::size_t cut = opack.size() / 3;
    // The encoding is 108 bytes, so the cut falls at 36, between the tag of accountID's value and
    // its text. Neither piece decodes alone, so the reader must join them before decoding. The
    // empty Info item between them must add nothing.
    std::vector<TLV8Entry> split{
        TLV8Entry{Tlv8Type::State, {6}},
        TLV8Entry{Tlv8Type::Info, Bytes(opack.begin(), opack.begin() + static_cast<std::ptrdiff_t>(cut))},
        TLV8Entry{Tlv8Type::Info, {}},
        TLV8Entry{Tlv8Type::Info, Bytes(opack.begin() + static_cast<std::ptrdiff_t>(cut), opack.end())},
    };
    auto again = read_pair_record_response(split);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *info);
}

// An error response wins even beside a usable payload. An empty Info item counts as none at all,
// and a decoder error keeps its own text behind a prefix that names the reply.
TEST(PairRecord, ListFailures) {
    const auto good = opack_to_bytes(PlistValue(device_info()));
    // The extra 0x08 is a valid OPACK integer, so the reply fails for having a byte left over, not
    // for a bad tag.
    Bytes trailing = good;
    trailing.push_back(0x08);
    struct Case {
        const char* name;
        std::vector<TLV8Entry> items;
        std::string text;
    } cases[] = {
        {"error response beside a full payload",
         {TLV8Entry{Tlv8Type::Info, good}, TLV8Entry{Tlv8Type::ErrorResponse, {2}}},
         "TLV error response in pair record save"},
        {"no info", {TLV8Entry{Tlv8Type::State, {6}}}, "missing info payload in pair record response"},
        {"only an empty info", reply({}), "missing info payload in pair record response"},
        {"trailing byte", reply(trailing),
         "failed to parse OPACK info payload from pair record response: unexpected trailing bytes after OPACK payload: "
         "1"},
        {"array", reply(opack_to_bytes(PlistValue(PlistArray{PlistValue("a")}))),
         "info OPACK payload is not a dictionary"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text(read_pair_record_response(c.items)), c.text) << c.name;
}

// A field of the wrong type is reported as missing: the altIRK given as text has 16 characters,
// the right length, and is still refused. The length is judged only once the field is data, so 15
// and 17 bytes get their own message.
TEST(PairRecord, FieldFailuresInOrder) {
    struct Case {
        const char* name;
        std::function<void(PlistDictionary&)> change;
        std::string text;
    } cases[] = {
        {"altIRK missing", [](PlistDictionary& d) { d.remove("altIRK"); },
         "missing data field `altIRK` in peer device info"},
        {"altIRK as text", [](PlistDictionary& d) { d.insert("altIRK", PlistValue("0123456789abcdef")); },
         "missing data field `altIRK` in peer device info"},
        {"altIRK of 15", [](PlistDictionary& d) { d.insert("altIRK", PlistValue(Bytes(15))); },
         "invalid altIRK length in peer device info: expected 16 bytes, got 15"},
        {"altIRK of 17", [](PlistDictionary& d) { d.insert("altIRK", PlistValue(Bytes(17))); },
         "invalid altIRK length in peer device info: expected 16 bytes, got 17"},
        {"accountID missing", [](PlistDictionary& d) { d.remove("accountID"); },
         "missing string field `accountID` in peer device info"},
        {"model as integer", [](PlistDictionary& d) { d.insert("model", PlistValue(3)); },
         "missing string field `model` in peer device info"},
        {"name and udid missing: name first",
         [](PlistDictionary& d) {
             // With two fields gone, only the first one checked is named, which fixes name ahead
             // of remotepairing_udid.
             d.remove("name");
             d.remove("remotepairing_udid");
         },
         "missing string field `name` in peer device info"},
        {"udid as data", [](PlistDictionary& d) { d.insert("remotepairing_udid", PlistValue(Bytes{1})); },
         "missing string field `remotepairing_udid` in peer device info"},
    };
    for (const auto& c : cases) {
        // A fresh dictionary for each case keeps one change from leaking into the next.
        PlistDictionary d = device_info();
        c.change(d);
        EXPECT_EQ(failure_text(parse_peer_device_info(d)), c.text) << c.name;
        // The same fault must give the same text after a trip through OPACK and an Info item, so
        // the reply reader passes field errors on without a prefix.
        EXPECT_EQ(failure_text(read_pair_record_response(reply(opack_to_bytes(PlistValue(d))))), c.text) << c.name;
    }
}

}  // namespace
}  // namespace handlet
