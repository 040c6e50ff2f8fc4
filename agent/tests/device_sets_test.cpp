// The run loop's udid sets and its rail plan.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "veltrani/agent/device_sets.hpp"
#include "veltrani/agent/state_access.hpp"

namespace fs = std::filesystem;
namespace state = veltrani::state;
using namespace veltrani::agent;
using agent_test::TempDir;
using agent_test::write_file;

namespace {

// Copies in the set's own iteration order, so a comparison with a list checks the ordering as well
// as the members.
UdidList as_list(const UdidSet& s) { return UdidList(s.begin(), s.end()); }

// Drops the links but keeps the order of admission, which the plan tests compare.
std::vector<std::string> admitted_udids(const TickRailPlan& plan) {
    std::vector<std::string> out;
    for (const auto& [udid, link] : plan.rails.admitted) out.push_back(udid);
    return out;
}

TEST(UdidSetTest, OrdersBytewiseWithPrefixesFirstAndHoldsEachOnce) {
    // Eight names go in and seven come out, since ABC is given twice. Byte order puts digits
    // before capitals and capitals before small letters, and a name that begins another comes
    // ahead of it, as 00008101 does before 00008101-0A.
    const UdidSet s = udid_set_of({"abc", "ABD", "00008102", "ABCD", "00008101-0A", "ABC", "00008101", "ABC"});
    EXPECT_EQ(as_list(s), (UdidList{"00008101", "00008101-0A", "00008102", "ABC", "ABCD", "ABD", "abc"}));
}

TEST(UdidSetTest, VisibleUdidsJoinsTheThreeListsOnce) {
    EXPECT_TRUE(visible_udids(TickDeviceLists{}).empty());
    // The lists are cable, tunnel and Wi-Fi sync, in that order. A and C each stand on two of them
    // and appear once in the result.
    const TickDeviceLists lists{{"B", "A"}, {"C", "A"}, {"D", "C"}};
    EXPECT_EQ(as_list(visible_udids(lists)), (UdidList{"A", "B", "C", "D"}));
}

TEST(UdidSetTest, RemoveForgottenKeepsTheOrderOfTheRest) {
    // X is on the cable list twice and both entries must go. C stays ahead of A, so the lists are
    // filtered in place and not sorted.
    TickDeviceLists lists{{"C", "X", "A", "X", "B"}, {"X"}, {"D", "E"}};
    remove_forgotten(lists, udid_set_of({"X", "E"}));
    EXPECT_EQ(lists.cable, (UdidList{"C", "A", "B"}));
    EXPECT_TRUE(lists.tunnel.empty());
    EXPECT_EQ(lists.wifi_sync, (UdidList{"D"}));
}

TEST(UdidSetTest, FilterHelpers) {
    const UdidSet s = udid_set_of({"A", "B", "C", "D"});
    const UdidSet a = udid_set_of({"A"});
    const UdidSet b = udid_set_of({"C"});
    // The flag decides whether the last set counts: without it only A is kept, with it C is kept
    // as well.
    EXPECT_EQ(as_list(udids_in_either(s, a, false, b)), (UdidList{"A"}));
    EXPECT_EQ(as_list(udids_in_either(s, a, true, b)), (UdidList{"A", "C"}));

    const UdidList owner{"B", "D"};
    const UdidRefSet refs = udid_ref_set_of(owner);
    // D and B are taken out, and the remaining E and A come back in ascending order. udids_outside
    // below removes two sets at once: B and D through refs and A through a, which leaves C.
    EXPECT_EQ(as_list(udids_not_in({"D", "E", "A", "B"}, refs)), (UdidList{"A", "E"}));
    EXPECT_EQ(udids_outside(s, refs, a), (UdidList{"C"}));
}

TEST(UdidSetTest, RailsWithoutStatusGiveNoRowAndAreNotConnected) {
    std::unordered_map<std::string, Rail> rails;
    // A has never reported, B has reported a connection and C has reported none. All three count
    // as rails, but only B and C give a status row, and only B is connected.
    rails["A"].udid = "A";
    rails["B"].udid = "B";
    rails["B"].last_status.emplace().connected = true;
    rails["C"].udid = "C";
    rails["C"].last_status.emplace().connected = false;

    EXPECT_EQ(as_list(rail_udids(rails)), (UdidList{"A", "B", "C"}));
    const auto rows = rail_status_rows(rails);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(as_list(connected_udids(rows)), (UdidList{"B"}));
    EXPECT_EQ(row_reports(rows).size(), 2u);
}

TEST(UdidSetTest, RemintCandidates) {
    struct Case {
        const char* name;
        std::uint32_t refusals;
        std::uint32_t repairs;
        // Empty for a device that was never repaired, which then has no waiting time to sit out.
        std::optional<std::uint64_t> last_repair_at;
        bool on_cable;
        bool candidate;
    };
    const std::uint64_t now = 1'000'000;
    // The qualifying rows need at least 3 refusals, fewer than 3 repairs, a cable and 300 s since
    // the last repair. Each row that isn't a candidate fails just one of these. In the last row an
    // unsigned now minus last repair would wrap to a huge number and look like a long wait, so a
    // repair time in the future has to be ruled out.
    const Case cases[] = {
        {"exactly 300 s after the last repair", 3, 2, now - 300, true, true},
        {"299 s after the last repair", 3, 2, now - 299, true, false},
        {"too few refusals", 2, 0, std::nullopt, true, false},
        {"too many repairs", 3, 3, std::nullopt, true, false},
        {"never repaired", 5, 0, std::nullopt, true, true},
        {"not on the cable", 3, 0, std::nullopt, false, false},
        {"last repair after now (clock went back)", 3, 0, now + 50, true, false},
    };
    for (const auto& c : cases) {
        std::map<std::string, state::PairingHealth, std::less<>> health;
        auto& h = health["U"];
        h.refusals = c.refusals;
        h.repairs = c.repairs;
        h.last_repair_at = c.last_repair_at;
        const UdidList cable = c.on_cable ? UdidList{"U"} : UdidList{};
        const auto got = remint_candidates(health, udid_ref_set_of(cable), now);
        EXPECT_EQ(got.size() == 1, c.candidate) << c.name;
    }
}

TEST(UdidSetTest, RemintCandidatesAscend) {
    std::map<std::string, state::PairingHealth, std::less<>> health;
    // Three refusals are the fewest that qualify. The cable list runs from C down to A, so the
    // ascending result can't have been taken from its order.
    for (const char* u : {"C", "A", "B"}) health[u].refusals = 3;
    const UdidList cable{"C", "B", "A"};
    EXPECT_EQ(remint_candidates(health, udid_ref_set_of(cable), 10), (UdidList{"A", "B", "C"}));
}

TEST(UdidSetTest, ForgottenDevicesAreRealFoldersMarkedForgotten) {
    TempDir tmp;
    const fs::path data = tmp.path();
    EXPECT_TRUE(list_forgotten_devices(data).empty()) << "no devices folder";

    const fs::path devices = data / "devices";
    // Only GONE qualifies. KEPT isn't marked forgotten, BROKEN doesn't parse, NOFILE has no
    // control file, AFILE isn't a folder and the last name isn't UTF-8. None of them may stop the
    // listing of the others.
    write_file(devices / "GONE" / "control.json", R"({"paused": false, "forgotten": true})");
    write_file(devices / "KEPT" / "control.json", R"({"paused": true, "forgotten": false})");
    write_file(devices / "BROKEN" / "control.json", "{not json");
    fs::create_directories(devices / "NOFILE");
    write_file(devices / "AFILE", R"({"forgotten": true})");
    // The link leads to a folder that does qualify, so following it would list the same device a
    // second time under the name LINK.
    fs::create_directory_symlink(devices / "GONE", devices / "LINK");
    write_file(devices / std::string("BAD\xff") / "control.json", R"({"forgotten": true})");

    EXPECT_EQ(as_list(list_forgotten_devices(data)), (UdidList{"GONE"}));
}

TEST(RailPlanTest, HeldRailsKeepTheirGapForUnderTwentySeconds) {
    using namespace std::chrono;
    // Carried from call to call, with the start of the gap for each rail that is out of sight.
    // Each step below builds on the one before it, so they can't be reordered.
    UnreachableSince since;
    const auto t0 = steady_clock::time_point{} + hours(1);
    const UdidSet rails = udid_set_of({"A", "B"});
    const UdidSet visible = udid_set_of({"B"});

    // A has a rail but isn't visible, so its gap starts at t0 and it is held. B is visible and
    // needs no holding.
    EXPECT_EQ(as_list(held_rails(since, rails, visible, true, t0)), (UdidList{"A"}));
    EXPECT_EQ(as_list(held_rails(since, rails, visible, true, t0 + milliseconds(19'500))), (UdidList{"A"}));
    // An incomplete listing holds every rail and leaves the gaps alone.
    EXPECT_EQ(as_list(held_rails(since, rails, {}, false, t0 + minutes(5))), (UdidList{"A", "B"}));
    // The only entry is still A's. B was held for that one call without a gap being started for
    // it.
    EXPECT_EQ(since.size(), 1u);
    // Twenty seconds is already too long, counted from t0: the incomplete listing in between did
    // not restart the gap.
    EXPECT_TRUE(held_rails(since, rails, visible, true, t0 + seconds(20)).empty());
    // Seen again: the gap is over and starts afresh on the next miss.
    EXPECT_TRUE(held_rails(since, rails, rails, true, t0 + seconds(21)).empty());
    EXPECT_TRUE(since.empty());
    // The gap now counts from 22 s and not from t0, so A is held again.
    EXPECT_EQ(as_list(held_rails(since, rails, visible, true, t0 + seconds(22))), (UdidList{"A"}));
    // A rail that is gone leaves the table.
    held_rails(since, udid_set_of({"B"}), visible, true, t0 + seconds(23));
    // A never became visible again. Its entry went because A was no longer among the rails passed
    // in.
    EXPECT_TRUE(since.empty());
}

TEST(RailPlanTest, EmptyInputsGiveAnEmptyPlan) {
    // The arguments are the device lists, the udids that have a rail now, the limit and the held
    // udids.
    const TickRailPlan plan = plan_rails({}, {}, kRailLimit, {});
    EXPECT_TRUE(plan.rails.admitted.empty());
    EXPECT_TRUE(plan.rails.retire.empty());
    EXPECT_TRUE(plan.deferred.empty());
}

TEST(RailPlanTest, ADeviceOnSeveralListsTakesItsBestLink) {
    const TickDeviceLists both{{"A"}, {"A", "B"}, {"A", "B", "C"}};
    const TickRailPlan plan = plan_rails(both, {}, kRailLimit, {});
    // A cable is preferred to a tunnel and a tunnel to Wi-Fi sync. A stands on all three lists and
    // B on two, yet each is admitted once.
    const std::vector<std::pair<std::string, RailLink>> want{
        {"A", RailLink::UsbCable}, {"B", RailLink::WirelessTunnel}, {"C", RailLink::WifiSyncUsbmux}};
    EXPECT_EQ(plan.rails.admitted, want);

    // The cable pulled: the same device is now planned over its tunnel.
    const TickRailPlan unplugged = plan_rails({{}, {"A"}, {}}, udid_set_of({"A"}), kRailLimit, {});
    ASSERT_EQ(unplugged.rails.admitted.size(), 1u);
    EXPECT_EQ(unplugged.rails.admitted[0].second, RailLink::WirelessTunnel);
    // A change of link doesn't retire the rail, because the device is still admitted.
    EXPECT_TRUE(unplugged.rails.retire.empty());
}

TEST(RailPlanTest, NineDevicesDeferTheLastAndRetireItsRail) {
    // The limit admits eight of these nine. Tunnel devices go before Wi-Fi sync ones and each
    // group is sorted, which makes W4 the last and the one left out. It has a rail already, so it
    // is both deferred and retired, while T1 keeps its rail.
    const TickDeviceLists lists{{}, {"T5", "T1", "T3", "T2", "T4"}, {"W4", "W2", "W1", "W3"}};
    const TickRailPlan plan = plan_rails(lists, udid_set_of({"W4", "T1"}), kRailLimit, {});
    EXPECT_EQ(admitted_udids(plan), (std::vector<std::string>{"T1", "T2", "T3", "T4", "T5", "W1", "W2", "W3"}));
    EXPECT_EQ(plan.deferred, (std::vector<std::string>{"W4"}));
    EXPECT_EQ(plan.rails.retire, (std::vector<std::string>{"W4"}));
}

TEST(RailPlanTest, HeldRailsAreNeitherAdmittedNorRetired) {
    // A, C and D have rails but are on no list. C is held and so escapes retirement, without being
    // admitted either.
    const TickRailPlan plan = plan_rails({{"B"}, {}, {}}, udid_set_of({"A", "B", "C", "D"}), kRailLimit,
                                     udid_set_of({"C"}));
    EXPECT_EQ(admitted_udids(plan), (std::vector<std::string>{"B"}));
    EXPECT_EQ(plan.rails.retire, (std::vector<std::string>{"A", "D"}));
}

}  // namespace
