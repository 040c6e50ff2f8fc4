/*
 * Pins the stored form of the device index, which lists devices by udid and name. The writer test
 * compares exact texts and reads them back; the reader test covers defaults, positional arrays and
 * refused inputs. Both matter together, because the reader accepts more forms than the writer
 * produces.
 */
#include "veltrani/state/device_index.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrani::state {
namespace {

TEST(DeviceIndex, WrittenForm) {
    // desired_source is unset, so its key must be missing from the text, not written as null.
    DeviceIndex idx{1, "0.2.1", {{"00008101-000A1B2C3D4E5F60", "My iPhone"}}, std::nullopt};
    const std::string text = write_device_index_json(idx);
    EXPECT_EQ(text,
              "{\n"
              "  \"version\": 1,\n"
              "  \"agent_version\": \"0.2.1\",\n"
              "  \"devices\": [\n"
              "    {\n"
              "      \"udid\": \"00008101-000A1B2C3D4E5F60\",\n"
              "      \"name\": \"My iPhone\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(read_device_index_json(text).value(), idx);

    // An empty list is still written, and as [] on one line even in the pretty layout.
    DeviceIndex empty{1, "0.2.1", {}, std::nullopt};
    EXPECT_EQ(write_device_index_json(empty),
              "{\n  \"version\": 1,\n  \"agent_version\": \"0.2.1\",\n  \"devices\": []\n}");
    EXPECT_EQ(read_device_index_json(write_device_index_json(empty)).value(), empty);

    // The quote and the backslash must be escaped on writing and restored on reading; the second
    // device shows that an empty name is kept.
    DeviceIndex two{1, "0.2.1", {{"A", "Quote \" and \\"}, {"B", ""}}, std::nullopt};
    EXPECT_EQ(read_device_index_json(write_device_index_json(two)).value(), two);

    // The source of the desired states comes last, and only when known.
    DeviceIndex from_app{1, "0.2.1", {}, "companion-app"};
    EXPECT_EQ(write_device_index_json(from_app),
              "{\n  \"version\": 1,\n  \"agent_version\": \"0.2.1\",\n  \"devices\": [],\n"
              "  \"desired_source\": \"companion-app\"\n}");
    EXPECT_EQ(read_device_index_json(write_device_index_json(from_app)).value(), from_app);
}

TEST(DeviceIndex, Reads) {
    struct Case {
        const char* text;
        DeviceIndex want;
    };
    // A missing version reads as 1, and a missing name as empty text. A device may be an object
    // with its keys in either order, or an array, where ["A"] gives the udid alone.
    for (const Case& c : {
             Case{"{}", {1, "", {}, std::nullopt}},
             Case{R"({"devices":[{"udid":"A"}]})", {1, "", {{"A", ""}}, std::nullopt}},
             Case{R"({"devices":[["A","B"]]})", {1, "", {{"A", "B"}}, std::nullopt}},
             Case{R"({"devices":[{"name":"N","udid":"A","model":"x"}],"version":2,"other":null})",
                  {2, "", {{"A", "N"}}, std::nullopt}},
             Case{R"([1,"0.2.1",[["A"]]])", {1, "0.2.1", {{"A", ""}}, std::nullopt}},
             Case{R"({"devices":[],"desired_source":"companion-app"})", {1, "", {}, "companion-app"}},
         }) {
        auto r = read_device_index_json(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
        EXPECT_EQ(r.value(), c.want) << c.text;
    }

    // Unlike the name, the udid has no default. The error names the key inside the entry, not the
    // devices list around it.
    auto no_udid = read_device_index_json(R"({"devices":[{"name":"B"}]})");
    ASSERT_FALSE(no_udid.ok());
    EXPECT_EQ(no_udid.error().kind, json::ErrorKind::MissingField);
    EXPECT_EQ(no_udid.error().field, "udid");

    // An entry written as an empty array fails because it has no udid. The last input holds a
    // valid index followed by a second value, which is refused as well.
    for (const char* bad : {R"({"devices":{}})", R"({"devices":null})", R"({"devices":[[]]})",
                            R"({"devices":[{"udid":"A","udid":"B"}]})", R"({"version":-1})",
                            R"({"agent_version":null})", R"({"devices":[]} [])"}) {
        EXPECT_FALSE(read_device_index_json(bad).ok()) << bad;
    }
}

}  // namespace
}  // namespace veltrani::state
