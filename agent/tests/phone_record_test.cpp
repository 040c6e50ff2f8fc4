#include "veltrani/agent/rails/phone_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "veltrani/agent/state_access.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veltrani;
using namespace veltrani::agent;

constexpr const char* kUdid = "00008110-0000000000AB";

bool marked_on_disk(const fs::path& data) {
    auto stored = read_device_status(data, kUdid);
    return stored && stored->report.may_still_show;
}

// The first set of a hold goes out only once the mark is on disk; the sets
// after it write nothing, until a clear's answer takes the location off.
TEST(PhoneRecord, TheMarkGoesToDiskOnceBeforeTheFirstSetAndAClearEndsIt) {
    veltrani::testing::TempDir dir;
    const fs::path data = dir.path();
    state::StatusReport idle;
    idle.connected = true;
    write_device_status(data, kUdid, idle, std::nullopt);
    PhoneRecord record(kUdid);
    record.keep_files_in(data);
    EXPECT_FALSE(record.owes_clear());

    EXPECT_EQ(record.before_set(), std::nullopt);
    EXPECT_TRUE(marked_on_disk(data));
    EXPECT_TRUE(record.owes_clear());
    // The run loop's status of an idle session keeps it from now on.
    state::StatusReport next = idle;
    record.say(next);
    EXPECT_TRUE(next.may_still_show);
    write_device_status(data, kUdid, idle, std::nullopt);
    EXPECT_EQ(record.before_set(), std::nullopt);
    EXPECT_FALSE(marked_on_disk(data)) << "a set already held wrote again";

    record.left_nothing(false);
    EXPECT_FALSE(record.owes_clear());
    state::StatusReport after = idle;
    after.may_still_show = true;
    record.say(after);
    EXPECT_FALSE(after.may_still_show);
}

// A record that cannot be written holds the set back and says why, naming
// the folder, once; it is tried again at the next set.
TEST(PhoneRecord, ASetIsHeldBackWhileTheMarkCannotBeWritten) {
    veltrani::testing::LogCapture logs;
    veltrani::testing::TempDir dir;
    const fs::path data = dir.path();
    const fs::path blocked = data / "devices" / kUdid / "status.json";
    fs::create_directories(blocked / "in-the-way");
    PhoneRecord record(kUdid);
    record.keep_files_in(data);
    for (int i = 0; i < 2; ++i) {
        auto refused = record.before_set();
        ASSERT_TRUE(refused.has_value());
        EXPECT_NE(refused->find(data.string()), std::string::npos) << *refused;
        EXPECT_FALSE(record.owes_clear());
    }
    std::size_t said = 0;
    for (const auto& e : logs.sink().events()) said += e.message.find("cannot record in the data folder") != std::string::npos;
    EXPECT_EQ(said, 1u);
    fs::remove_all(blocked);
    EXPECT_EQ(record.before_set(), std::nullopt);
    EXPECT_TRUE(marked_on_disk(data));
    EXPECT_TRUE(record.owes_clear());
}

// How the mark settles, and what the status then says of it.
TEST(PhoneRecord, EachWayTheMarkSettlesLeavesItsNote) {
    struct Case {
        const char* name;
        bool ours;
        bool no_image;
        std::string_view note;
    };
    const Case cases[] = {
        {"an earlier run's, cleared", false, false, state::kRemediationLeftoverCleared},
        {"our own clear that did not land, cleared at last", true, false, {}},
        {"an earlier run's, on a phone without its image", false, true, state::kRemediationLeftoverNoImage},
        {"our own, on a phone without its image", true, true, state::kRemediationLeftoverNoImage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhoneRecord record(kUdid);
        if (c.ours)
            record.mark_ours("device I/O error");
        else
            record.mark("an earlier run left one", true);
        EXPECT_TRUE(record.owes_clear());
        EXPECT_EQ(record.view().ours, c.ours);
        record.left_nothing(c.no_image);
        const PhoneRecord::View v = record.view();
        EXPECT_FALSE(v.mark);
        EXPECT_FALSE(v.ours);
        EXPECT_EQ(v.note, c.note);
        EXPECT_FALSE(record.owes_clear());
    }
}

}  // namespace
