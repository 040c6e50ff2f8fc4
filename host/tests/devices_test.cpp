/*
 * Exercises the host's side of the data folder: reading devices.json and the status.json and
 * control.json of each device folder into snapshots, and writing pause and forget requests back
 * into control.json. The fixture gives each test its own temporary folder and a manual clock that
 * no test advances, so ages are measured from kNow. A test first writes the index, then the device
 * files, and then takes a snapshot or changes a control record and reads the text back. The last
 * test needs no files and checks the sort order of device rows.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "host_test_support.hpp"
#include "veltrani/host/devices.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace host_test;
using veltrani::host::DeviceRow;
using veltrani::host::DeviceSnapshot;
namespace state = veltrani::state;

// ManualClock's wall clock starts here.
constexpr std::uint64_t kNow = 1767225600;

// The extra text is spliced in before the closing brace, so it must begin with a comma. Nothing is
// escaped, which lets callers pass raw JSON but means a udid must not contain quotes or
// backslashes.
std::string status_json(const std::string& udid, std::uint64_t updated_at, const std::string& extra = "") {
    return "{\"udid\": \"" + udid + "\", \"version\": 1, \"agent_version\": \"0.2.1\", \"connected\": true, " +
           "\"session\": \"spoofing\", \"remediation\": \"\", \"updated_at\": " + std::to_string(updated_at) + extra +
           "}";
}

class DevicesTest : public ::testing::Test {
protected:
    fs::path data() const { return tmp_.path(); }
    // Writes only the list, never the device folders, so a test can name a device that has no
    // files at all.
    void index(const std::vector<std::string>& udids) {
        std::string list;
        for (const auto& u : udids) list += std::string(list.empty() ? "" : ", ") + "{\"udid\": \"" + u + "\"}";
        write_text(data() / "devices.json", "{\"version\": 1, \"devices\": [" + list + "]}");
    }
    // The udid here is the folder's name. It may differ from the udid inside the status text, and
    // some tests rely on that.
    void device_file(const std::string& udid, const char* name, const std::string& text) {
        write_text(data() / "devices" / udid / name, text);
    }
    std::vector<DeviceSnapshot> snapshot() { return veltrani::host::snapshot_devices(data(), 20s, clock_); }
    // A missing file gives "<missing>", so a comparison fails with a readable value instead of
    // dereferencing an empty optional.
    std::string control_text(const std::string& udid) {
        return read_text(data() / "devices" / udid / "control.json").value_or("<missing>");
    }

    veltrani::testing::TempDir tmp_;
    veltrani::testing::ManualClock clock_;
};

TEST_F(DevicesTest, TheSnapshotListsReadableDevicesInIndexOrder) {
    EXPECT_TRUE(snapshot().empty());
    EXPECT_FALSE(veltrani::host::device_index_exists(data()));

    // C stands before A so that sorting would be noticed. The entry "../escape" would resolve from
    // the devices folder to the readable status written below in data()/escape, so it can stay out
    // of the result only if the name itself is rejected.
    index({"C", "missing", "broken", "A", "wrong-session", "../escape", "B"});
    device_file("C", "status.json", status_json("C", kNow));
    device_file("broken", "status.json", "{\"udid\": ");
    device_file("A", "status.json", status_json("A", kNow));
    device_file("A", "control.json", "{\"paused\": true}");
    device_file("wrong-session", "status.json",
                "{\"udid\": \"w\", \"version\": 1, \"agent_version\": \"\", \"connected\": true, "
                "\"session\": \"held\", \"remediation\": \"\"}");
    write_text(data() / "escape" / "status.json", status_json("escape", kNow));
    // Folder B holds a status that calls itself "B-own". The snapshot reports the udid from the
    // status, but the pause flag has to come from folder B, whose unreadable control file counts
    // as not paused. The paused record in folder B-own is a decoy.
    device_file("B", "status.json", status_json("B-own", kNow));
    device_file("B", "control.json", "not json");
    device_file("B-own", "control.json", "{\"paused\": true}");

    EXPECT_TRUE(veltrani::host::device_index_exists(data()));
    const auto got = snapshot();
    std::vector<std::string> udids;
    for (const auto& d : got) udids.push_back(d.status.udid);
    EXPECT_EQ(udids, (std::vector<std::string>{"C", "A", "B-own"}));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_FALSE(got[0].paused);
    EXPECT_TRUE(got[1].paused);
    EXPECT_FALSE(got[2].paused) << "the flag comes from the folder devices.json names";
    EXPECT_EQ(got[0].status.report.session, state::SessionState::Spoofing);

    // The device files from above are still in place, so an empty result shows that an unusable
    // index is not made up for by scanning the folders.
    for (const char* bad : {"", "[]", "{\"devices\": 3}", "{\"devices\": [{\"name\": \"x\"}]}"}) {
        SCOPED_TRACE(bad);
        write_text(data() / "devices.json", bad);
        EXPECT_TRUE(snapshot().empty());
    }
}

TEST_F(DevicesTest, StalenessStartsAfterTheWholeLimit) {
    struct Case {
        std::uint64_t updated_at;
        bool stale;
    };
    // With a limit of 20 seconds, an age of 20 is fresh and 21 is stale. A timestamp of 0 is never
    // stale although 1 is. One 3600 seconds ahead must be fresh too, so the unsigned age must not
    // be allowed to wrap around to a huge number.
    const std::vector<Case> cases = {
        {kNow, false}, {kNow - 20, false}, {kNow - 21, true}, {0, false}, {kNow + 3600, false}, {1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.updated_at);
        index({"D"});
        device_file("D", "status.json", status_json("D", c.updated_at));
        const auto got = snapshot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].stale, c.stale);
    }
    // Only whole seconds of the limit count.
    index({"D"});
    device_file("D", "status.json", status_json("D", kNow - 21));
    // The cast cuts 20999ms down to 20s, so an age of 21 seconds is already past the limit.
    EXPECT_TRUE(veltrani::host::snapshot_devices(data(), std::chrono::duration_cast<std::chrono::seconds>(20999ms),
                                                 clock_)[0]
                    .stale);
}

TEST_F(DevicesTest, LabelsAndDisplayNames) {
    struct Case {
        std::string udid;
        std::string device;  // the "device" member, or empty for none
        std::string label;
        std::string display;
    };
    const std::string summary = R"(, "device": {"name": "%", "product_type": "iPhone15,2", "ios_version": "17.4"})";
    // Puts the name in place of the "%" in raw JSON. The "\\t" in the cases is therefore a JSON
    // escape that becomes a tab when parsed, and trimming has to remove it along with the spaces.
    auto with_name = [&](const std::string& name) {
        std::string s = summary;
        s.replace(s.find('%'), 1, name);
        return s;
    };
    // A blank name counts as none. The label then takes the first 8 bytes of the udid, "00008110".
    // In the last case a cut after 8 bytes would split the two-byte é, and the whole udid is kept.
    // A short udid is also kept whole, still with the ellipsis.
    const std::vector<Case> cases = {
        {"00008110-000A11112222801E", with_name("  Ana's iPhone \\t"), "Ana's iPhone", "Ana's iPhone"},
        {"00008110-000A11112222801E", with_name(" \\t "), "Device 00008110\u2026", "your device"},
        {"00008110-000A11112222801E", "", "Device 00008110\u2026", "your device"},
        {"SHORT", "", "Device SHORT\u2026", "your device"},
        {"1234567\u00e9x", "", "Device 1234567\u00e9x\u2026", "your device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        index({"X"});
        device_file("X", "status.json", status_json(c.udid, kNow, c.device));
        const auto got = snapshot();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(veltrani::host::device_label(got[0]), c.label);
        EXPECT_EQ(veltrani::host::device_display_name(got[0]), c.display);
    }
}

TEST_F(DevicesTest, PausingWithoutAControlFileWritesTheDefaultRecordWithTheFlag) {
    // No folder exists for NEW yet, so the call has to create it as well as the file. The second
    // call then changes an existing record.
    ASSERT_TRUE(veltrani::host::set_device_paused(data(), "NEW", true));
    EXPECT_EQ(control_text("NEW"), "{\n  \"paused\": true,\n  \"forgotten\": false,\n  \"route_paused\": false\n}");
    ASSERT_TRUE(veltrani::host::set_device_paused(data(), "NEW", false));
    EXPECT_EQ(control_text("NEW"), "{\n  \"paused\": false,\n  \"forgotten\": false,\n  \"route_paused\": false\n}");
    struct stat st {};
    ASSERT_EQ(::stat((data() / "devices" / "NEW").c_str(), &st), 0);
    // Only the permission bits are compared: the new folder must be open to its owner and to
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DevicesTest, ForgettingKeepsEveryOtherField) {
    const std::string agent_record =
        R"({"paused":true,"forgotten":false,"route_id":"r1","route_paused":true,)"
        R"("steering":{"seq":4,"heading_deg":90.5,"speed_mps":1.25,"ttl_secs":30},)"
        R"("route_started_at":1767225000,"route_start_travelled_m":12.5,"unknown":1})";
    // The record goes through a typed read and write, so the known fields survive and the member
    // "unknown" does not. Only forgotten changes; paused was already true and must stay so.
    device_file("D", "control.json", agent_record);
    ASSERT_TRUE(veltrani::host::mark_device_forgotten(data(), "D"));
    auto back = state::read_device_control_json(control_text("D"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->paused);
    EXPECT_TRUE(back->forgotten);
    EXPECT_EQ(back->route_id, "r1");
    EXPECT_TRUE(back->route_paused);
    ASSERT_TRUE(back->steering);
    EXPECT_EQ(back->steering->seq, 4u);
    EXPECT_EQ(back->steering->ttl_secs, 30u);
    EXPECT_EQ(back->route_started_at, 1767225000u);
    EXPECT_EQ(back->route_start_travelled_m, 12.5);
    EXPECT_EQ(control_text("D").find("unknown"), std::string::npos);

    // A record that is not valid JSON is replaced by the default one with the change.
    device_file("E", "control.json", "{\"paused\": tru");
    // Text that was read but cannot be parsed may be replaced. A file that could not be read at
    // all may not, as the next test shows.
    ASSERT_TRUE(veltrani::host::mark_device_forgotten(data(), "E"));
    EXPECT_EQ(control_text("E"), "{\n  \"paused\": false,\n  \"forgotten\": true,\n  \"route_paused\": false\n}");
}

TEST_F(DevicesTest, AControlFileThatCannotBeReadIsNeverOverwritten) {
    const std::string agent_record = R"({"paused":false,"forgotten":false,"route_id":"r1","route_paused":false})";
    device_file("D", "control.json", agent_record);
    int reads = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    veltrani::host::ControlWriteSeams failing;
    failing.read = [&](const fs::path&) -> veltrani::Result<std::optional<std::string>, veltrani::platform::OsError> {
        ++reads;
        return veltrani::err(veltrani::platform::OsError::custom("Input/output error (os error 5)"));
    };
    // Records the waits instead of sleeping, which keeps the test fast and lets it count them.
    failing.sleep = [&](std::chrono::milliseconds d) { sleeps.push_back(d); };
    auto r = veltrani::host::set_device_paused(data(), "D", true, failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Input/output error (os error 5)");
    // Three attempts with a wait between them give two sleeps; there is none after the last
    // failure. The last error is handed back and the file keeps its exact text.
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(control_text("D"), agent_record);

    // A failure that passes: the retry reads the record and keeps its fields.
    reads = 0;
    // The copy keeps the recording sleep and replaces only the reader. The counter is captured by
    // reference, so it had to be reset for the first attempt to be the failing one.
    veltrani::host::ControlWriteSeams flaky = failing;
    flaky.read = [&](const fs::path& p) -> veltrani::Result<std::optional<std::string>, veltrani::platform::OsError> {
        if (++reads == 1) return veltrani::err(veltrani::platform::OsError::custom("busy"));
        return std::optional<std::string>{read_text(p)};
    };
    ASSERT_TRUE(veltrani::host::set_device_paused(data(), "D", true, flaky));
    auto back = state::read_device_control_json(control_text("D"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->paused);
    // The default record has no route, so finding "r1" shows that the second read's content was
    // used and not a fresh record.
    EXPECT_EQ(back->route_id, "r1");

    // The real reader: a folder where the file should be is an error, not a default.
    fs::create_directories(data() / "devices" / "F" / "control.json");
    EXPECT_FALSE(veltrani::host::set_device_paused(data(), "F", true));
}

TEST_F(DevicesTest, AUdidThatIsNotOnePlainComponentIsRefused) {
    for (const char* udid : {"", ".", "..", "../D", "a/b", "a\\b"}) {
        SCOPED_TRACE(udid);
        EXPECT_FALSE(veltrani::host::set_device_paused(data(), udid, true));
        EXPECT_FALSE(veltrani::host::mark_device_forgotten(data(), udid));
    }
    // From the devices folder, "../D" would land in data()/D and ".." would put control.json
    // directly in the data folder. These checks show that the refusal came before anything was
    // written there.
    EXPECT_FALSE(fs::exists(data() / "D"));
    EXPECT_FALSE(fs::exists(data() / "control.json"));
}

TEST(DeviceRowOrderTest, CaseDoesNotDecideAndEqualLabelsGoByUdid) {
    // "Alpha/2" is listed before "alpha/0", and "Émile/3" before "émile/1". The sort is stable, so
    // these pairs swap only if equal labels really are decided by udid.
    std::vector<DeviceRow> rows = {
        {"beta", "1"}, {"Alpha", "2"}, {"alpha", "0"}, {"\u00c9mile", "3"}, {"\u00e9mile", "1"},
        {"Al", "9"},   {"Zed", "5"},   {"\u0416", "6"},  {"\u0436a", "7"},
    };
    std::stable_sort(rows.begin(), rows.end(), veltrani::host::device_row_order);
    std::vector<std::string> got;
    for (const auto& r : rows) got.push_back(std::string(r.label) + "/" + std::string(r.udid));
    EXPECT_EQ(got, (std::vector<std::string>{"Al/9", "alpha/0", "Alpha/2", "beta/1", "Zed/5", "\u00e9mile/1",
                                             "\u00c9mile/3", "\u0416/6", "\u0436a/7"}));
    // İ becomes a plain i, and Ÿ and Ł are lowered outside the Latin-1 block. The sign × lies
    // among the Latin-1 capitals but is no letter; adding the usual offset of 32 would turn it
    // into ÷, so it must be skipped.
    EXPECT_EQ(veltrani::host::lower_case("\u0130STANBUL \u0178 \u0141\u00d7"), "istanbul \u00ff \u0142\u00d7");
}

}  // namespace
