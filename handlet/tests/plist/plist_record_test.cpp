/*
 * Decodes plist dictionaries into a small struct and checks which inputs the record helpers accept
 * and which error kind they give otherwise. The key table names the fields, the generic decoder
 * walks the dictionary and calls back with a table index, and the callback picks the field helper
 * for that index. Most tests start from a minimal valid record and change one field, so a failure
 * points at that field.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>

#include "handlet/plist/plist.hpp"
#include "test_support.hpp"

using namespace handlet;

namespace {

// A record shaped like a usbmux device entry.
struct Device {
    std::uint32_t device_id = 0;
    std::string serial;
    // Stays empty when the key is absent, which differs from a key that is present with zero
    // bytes.
    std::optional<std::vector<std::uint8_t>> address;
    std::vector<std::string> tags;
};

// The position in this table is the number passed to the callback in decode_device, so reordering
// rows means changing its cases too. The flag marks required keys, and the order also decides
// which missing key is reported first.
constexpr std::array<PlistRecordKey, 4> kDeviceKeys = {{
    {"DeviceID", true},
    {"SerialNumber", true},
    {"NetworkAddress", false},
    {"Tags", false},
}};

PlistResult<Device> decode_device(const PlistValue& v) {
    Device d;
    // An error returned from here becomes the failure of the whole decode. The callback fills d by
    // reference, so d may be half filled by then.
    auto r = decode_plist_record(v, kDeviceKeys, [&](std::size_t key, const PlistValue& field) -> PlistResult<void> {
        switch (key) {
            case 0: {
                auto n = decode_plist_integer_field<std::uint32_t>(field);
                if (!n) return veltrani::err(std::move(n).error());
                d.device_id = *n;
                return {};
            }
            case 1: {
                auto s = decode_plist_text_field(field);
                if (!s) return veltrani::err(std::move(s).error());
                d.serial = *s;
                return {};
            }
            case 2: {
                auto b = decode_plist_bytes_field(field);
                if (!b) return veltrani::err(std::move(b).error());
                d.address = *b;
                return {};
            }
            // Takes index 3, the tags. A new row in the key table would also land here until it
            // gets its own case.
            default: {
                // Each element goes through the text helper, so a tag may be given as UTF-8 bytes
                // as well as a string.
                auto l = decode_plist_list_field<std::string>(field, decode_plist_text_field);
                if (!l) return veltrani::err(std::move(l).error());
                d.tags = *l;
                return {};
            }
        }
    });
    // Returns the error alone, so a partly filled device never reaches the caller.
    if (!r) return veltrani::err(std::move(r).error());
    return d;
}

// Holds just the two required keys, enough to decode.
PlistDictionary base() { return PlistDictionary{{"DeviceID", 3}, {"SerialNumber", "abc"}}; }

}  // namespace

TEST(PlistRecord, DecodesDeclaredKeysAndSkipsOthers) {
    // The wrongly typed DeviceID sits inside an undeclared key under 50 more arrays. It must not
    // be taken for the record's own DeviceID or make the decode fail.
    PlistValue nested = PlistDictionary{{"x", PlistArray{PlistDictionary{{"DeviceID", "not a number"}}}}};
    for (int i = 0; i < 50; ++i) nested = PlistValue(PlistArray{nested});
    PlistDictionary d = base();
    d.set("Undeclared", nested).set("Tags", PlistArray{"b", PlistData{'o', 'k'}});
    auto r = decode_device(PlistValue(d));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->device_id, 3u);
    EXPECT_EQ(r->serial, "abc");
    EXPECT_FALSE(r->address.has_value());
    EXPECT_EQ(r->tags, (std::vector<std::string>{"b", "ok"}));
}

TEST(PlistRecord, TextFieldsTakeUtf8DataAndDates) {
    PlistDictionary d = base();
    d.set("SerialNumber", PlistData{'w', 'o', 'r', 'd'});
    EXPECT_EQ(decode_device(PlistValue(d))->serial, "word");
    d.set("SerialNumber", PlistDate::from_unix_seconds(86400));
    EXPECT_EQ(decode_device(PlistValue(d))->serial, "1970-01-02T00:00:00Z");
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The kind is
    // acceptable and the content is not, hence InvalidValue and not WrongKind.
    d.set("SerialNumber", PlistData{0xC3, 0x28});
    auto bad = decode_device(PlistValue(d));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, PlistErrorKind::InvalidValue);
}

struct FieldCase {
    const char* name;
    PlistValue value;
    std::optional<PlistErrorKind> failure;  // none: decodes
};

TEST(PlistRecord, FieldKindsAndIntegerWidths) {
    // Separates the two failures: an integer outside the target range is InvalidValue, while text
    // or a real is WrongKind even when it spells a fitting number such as 7.0.
    const std::vector<FieldCase> id_cases = {
        {"max u32", PlistValue(std::uint64_t{UINT32_MAX}), std::nullopt},
        {"uid", PlistValue::uid(7), std::nullopt},
        {"negative", PlistValue(-1), PlistErrorKind::InvalidValue},
        {"2^32", PlistValue(std::uint64_t{1} << 32), PlistErrorKind::InvalidValue},
        {"text", PlistValue("7"), PlistErrorKind::WrongKind},
        {"real", PlistValue(7.0), PlistErrorKind::WrongKind},
    };
    for (const FieldCase& c : id_cases) {
        PlistDictionary d = base();
        d.set("DeviceID", c.value);
        auto r = decode_device(PlistValue(d));
        if (!c.failure) {
            EXPECT_TRUE(r.ok()) << c.name;
        } else {
            // Must be an assertion that stops the test, since the next line reads the error, which
            // exists only on failure.
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().kind, *c.failure) << c.name;
        }
    }
    // The narrow type shows both edges: -128 is the lowest int8_t and decodes, 128 is one past the
    // highest and fails.
    EXPECT_EQ(decode_plist_integer_field<std::int8_t>(PlistValue(-128)).value(), -128);
    EXPECT_FALSE(decode_plist_integer_field<std::int8_t>(PlistValue(128)).ok());
    EXPECT_EQ(decode_plist_integer_field<std::int64_t>(PlistValue(std::int64_t{INT64_MIN})).value(), INT64_MIN);
    EXPECT_FALSE(decode_plist_integer_field<std::int64_t>(PlistValue(std::uint64_t{UINT64_MAX})).ok());

    PlistDictionary d = base();
    d.set("NetworkAddress", "10.0.0.1");
    auto r = decode_device(PlistValue(d));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, PlistErrorKind::WrongKind);
    EXPECT_NE(r.error().message.find("a byte array"), std::string::npos);
    // Puts a valid address back first, so that the tags are the only field left to fail.
    d.set("NetworkAddress", PlistData{1, 2});
    d.set("Tags", "not a list");
    EXPECT_EQ(decode_device(PlistValue(d)).error().kind, PlistErrorKind::WrongKind);
}

TEST(PlistRecord, WrongRootMissingAndRepeatedKeys) {
    // An array is refused as the root even though its single element is a valid record; it is not
    // unwrapped.
    auto arr = decode_device(PlistValue(PlistArray{PlistValue(base())}));
    ASSERT_FALSE(arr.ok());
    EXPECT_EQ(arr.error().kind, PlistErrorKind::WrongKind);

    auto missing = decode_device(PlistValue(PlistDictionary{{"Other", 1}}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, PlistErrorKind::MissingKey);
    EXPECT_NE(missing.error().message.find("DeviceID"), std::string::npos);  // first in declared order

    // Repeated in the input, even with two valid values.
    const std::string xml =
        "<plist><dict><key>DeviceID</key><integer>1</integer><key>SerialNumber</key><string>s</string>"
        "<key>DeviceID</key><integer>2</integer></dict></plist>";
    auto parsed = parse_plist_value(std::string_view(xml));
    // The reader itself accepts the repeated key and keeps both entries, so it is the record
    // decoder that must notice the repeat.
    ASSERT_TRUE(parsed.ok());
    auto dup = decode_device(*parsed);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind, PlistErrorKind::DuplicateKey);
    EXPECT_NE(dup.error().message.find("DeviceID"), std::string::npos);

    // A repeated undeclared key is no failure.
    const std::string undeclared =
        "<plist><dict><key>X</key><integer>1</integer><key>DeviceID</key><integer>1</integer>"
        "<key>SerialNumber</key><string>s</string><key>X</key><integer>2</integer></dict></plist>";
    EXPECT_TRUE(decode_device(*parse_plist_value(std::string_view(undeclared))).ok());
}
