/*
 * Checks how computers sharing one phone agree, through report files in a folder of the companion
 * app, which of them drives the location. A decision lists that folder, drops names and contents
 * that are no reports, ages the rest against a manual clock and yields to a fresh rival that is
 * the named owner or, without an owner, has a smaller id. The other tests cover what surrounds a
 * decision: publishing the own report, deleting abandoned ones and stopping the held location when
 * yielding. The fake device records its calls, so several tests also prove that a path did not
 * touch the phone.
 */
#include "veltrani/agent/rails/arbitration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>

#include "fake_device_ops.hpp"
#include "veltrani/platform/clock.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/run.hpp"

namespace veltrani::agent {
namespace {

using agent_test::FakeDeviceOps;
using testing::ManualClock;
using testing::run;

// Ids are compared as strings, so the tests choose rivals around this value: "0" and "1" sort
// before it, "b" after it, and this id with a character appended counts as larger.
constexpr std::string_view kSelf = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// One fake phone and one clock serve both the stored reports and the decision, so an age given to
// a report is exactly the age the decision sees.
struct Fixture {
    std::shared_ptr<FakeDeviceOps> ops = std::make_shared<FakeDeviceOps>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    // The manual clock moves only when a test advances it, so a report at the 20 s limit cannot
    // slip to 21 s while the test runs.
    std::uint64_t now() const { return platform::unix_seconds_at(clock->wall_now()); }

    // A report of computer `id` stamped `age` seconds ago (negative: in the future).
    void report(const std::string& file, const std::string& id, const std::string& name, std::int64_t age) {
        state::StatusReport status;
        // The subtraction is done in signed numbers so that a negative age gives a stamp ahead of
        // the clock: age -10 stores now + 10.
        status.updated_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(now()) - age);
        // Storing the file directly does not count as a device call, so tests can fill the folder
        // and still expect an empty call list. The file name and the id inside are separate
        // arguments because they may differ.
        ops->put_file("controllers/" + file, state::write_controller_report_json(state::make_controller_report(id, name, status)));
    }

    // Passes no previous decision. Tests of what happens after a failed listing or a change of
    // owner call decide_ownership directly with one.
    OwnershipVerdict decide(std::optional<std::string> owner, std::optional<std::string> bundle = "com.example.companion",
                            std::optional<OwnershipDecision> cached = std::nullopt) {
        return run(decide_ownership(std::move(owner), std::string(kSelf), std::move(bundle), ops, std::move(cached),
                                    clock));
    }
};

// A report is fresh up to and including 20 s and stale from 21 s. With an owner named, any other
// fresh report makes this computer yield, but only the owner's own report supplies a name: with b
// at 21 s and c at 5 s it yields to nobody in particular. Without an owner, only a fresh smaller
// id makes it yield.
TEST(DecideOwnership, FreshnessAndOwnerTable) {
    struct Report {
        std::string id;
        std::int64_t age;
    };
    struct Case {
        const char* what;
        std::optional<std::string> owner;
        std::vector<Report> reports;
        bool this_drives;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"owner fresh at 20 s", "b", {{"b", 20}}, false, "B's PC"},
        {"owner stale at 21 s", "b", {{"b", 21}}, true, std::nullopt},
        {"owner stale, third computer fresh", "b", {{"b", 21}, {"c", 5}}, false, std::nullopt},
        {"owner stale, third computer stale too", "b", {{"b", 300}, {"c", 21}}, true, std::nullopt},
        {"owner without a report, other fresh", "b", {{"c", 0}}, false, std::nullopt},
        // No owner: the smallest controller id among the computers that report drives.
        {"no owner, a larger id fresh", std::nullopt, {{"b", 20}}, true, std::nullopt},
        {"no owner, a smaller id fresh", std::nullopt, {{"0", 20}}, false, "0's PC"},
        {"no owner, a smaller id stale", std::nullopt, {{"0", 21}}, true, std::nullopt},
        {"no owner, a smaller id stale, a larger fresh", std::nullopt, {{"0", 21}, {"b", 0}}, true, std::nullopt},
        {"no owner, the smallest of two smaller ids", std::nullopt, {{"1", 0}, {"0", 3}, {"b", 0}}, false, "0's PC"},
        {"no owner, an id that only begins like ours is larger", std::nullopt, {{std::string(kSelf) + "0", 0}},
         true, std::nullopt},
        {"no owner, report stamped in the future", std::nullopt, {{"0", -10}}, false, "0's PC"},
        {"own report does not count", std::nullopt, {{std::string(kSelf), 0}}, true, std::nullopt},
        {"owner named twice, first fresh wins", "b", {{"c", 1}, {"b", 3}}, false, "B's PC"},
        {"empty folder", "b", {}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The folder is created even for the row without reports, so that row lists an existing
        // empty folder. A folder that does not exist is checked separately.
        f.ops->folders.insert("controllers");
        int n = 0;
        for (const auto& r : c.reports) {
            // The name carries a counter and the first letter of the id, as in "0-b.json", so it
            // never equals "<id>.json" here. The decision must therefore take the id from the
            // report's content.
            const std::string file = std::to_string(n++) + "-" + r.id.substr(0, 1) + ".json";
            f.report(file, r.id, r.id == "b" ? "B's PC" : r.id + "'s PC", r.age);
        }
        const auto v = f.decide(c.owner);
        EXPECT_EQ(v.decision.this_computer_drives, c.this_drives) << c.what;
        EXPECT_EQ(v.decision.controller_name, c.name) << c.what;
        EXPECT_TRUE(v.fresh) << c.what;
        // The oldest report in the table is 300 s old: stale for the decision, yet far from the
        // hour after which it may be deleted.
        EXPECT_TRUE(v.prune.empty()) << c.what;
        EXPECT_EQ(f.ops->count_calls("read_app_dir"), 1) << c.what;
    }
}

// The folder holds a fresh report of b throughout, so a path that read it by mistake would show up
// in the call count. The fresh flag tells a decision made now from one handed back from the cache.
TEST(DecideOwnership, DecisionsThatReadNoFolder) {
    Fixture f;
    f.report("b.json", "b", "B", 0);
    // This computer is the named owner: it drives at once.
    auto v = f.decide(std::string(kSelf));
    EXPECT_EQ(v.decision, (OwnershipDecision{std::nullopt, true}));
    EXPECT_TRUE(v.fresh);
    // A cached decision is handed back as it is and is not fresh.
    v = f.decide(std::nullopt, "com.example.companion", OwnershipDecision{"B", false});
    EXPECT_EQ(v.decision, (OwnershipDecision{"B", false}));
    EXPECT_FALSE(v.fresh);
    EXPECT_EQ(f.ops->count_calls("read_app_dir"), 0);
    // Without the app exchange there is no folder: this computer drives.
    v = f.decide(std::string("b"), std::nullopt);
    // Owner b is named and its report is fresh, yet this computer drives: without a bundle id the
    // owner is not looked at.
    EXPECT_EQ(v.decision, (OwnershipDecision{std::nullopt, true}));
    EXPECT_TRUE(v.fresh);
    EXPECT_TRUE(f.ops->calls.empty());
}

// The stored report of "0" is fresh and smaller, so a successful listing would name "Zero". Seeing
// "Studio" or driving instead shows that the result came from the last decision or its default.
TEST(DecideOwnership, AFailedListingRepeatsTheLastDecision) {
    struct Case {
        const char* what;
        std::optional<std::string> owner;
        std::optional<OwnershipDecision> last;
        OwnershipDecision expected;
    };
    const std::vector<Case> cases = {
        {"yielding stays yielding", std::nullopt, OwnershipDecision{"Studio", false}, {"Studio", false}},
        {"driving stays driving", "b", OwnershipDecision{std::nullopt, true}, {std::nullopt, true}},
        {"no decision yet: nobody known, this computer drives", "b", std::nullopt, {std::nullopt, true}},
        {"the named owner drives whatever the listing", std::string(kSelf), OwnershipDecision{"B", false},
         {std::nullopt, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.report("0.json", "0", "Zero", 0);
        f.ops->fail_read_dir = state::ControllerError::timeout();
        testing::LogCapture logs;
        // The fifth argument is the cached decision, which would end the call before any listing.
        // The last argument is only the fallback for a listing that fails, so the two must not be
        // swapped.
        const auto v = run(decide_ownership(c.owner, std::string(kSelf), "com.example.companion", f.ops, std::nullopt,
                                            f.clock, c.last));
        EXPECT_EQ(v.decision, c.expected);
        // A repeated decision still counts as fresh, unlike a cached one: the listing was tried,
        // even though it failed.
        EXPECT_TRUE(v.fresh);
        EXPECT_TRUE(v.prune.empty());
        EXPECT_TRUE(logs.sink().events().empty());
    }
    // A folder that does not exist yet is an empty one.
    Fixture g;
    // A missing folder means no rivals, not a failure, so no earlier decision is needed to settle
    // it.
    EXPECT_TRUE(g.decide(std::string("b")).decision.this_computer_drives);
}

// A named owner needs no listing to know that it drives. It reads the folder only when its last
// decision was to yield, to hand the other computers' reports to the caller.
TEST(DecideOwnership, TheOwnerTakingOverReadsTheOthersReports) {
    Fixture f;
    f.report("b.json", "b", "B", 0);
    f.report(std::string(kSelf) + ".json", std::string(kSelf), "me", 0);
    // It drove at the last decision: no folder read.
    auto v = run(decide_ownership(std::string(kSelf), std::string(kSelf), "com.example.companion", f.ops,
                                  std::nullopt, f.clock, OwnershipDecision{std::nullopt, true}));
    EXPECT_EQ(v.decision, (OwnershipDecision{std::nullopt, true}));
    EXPECT_TRUE(v.others.empty());
    EXPECT_EQ(f.ops->count_calls("read_app_dir"), 0);
    // Another one did: its report comes along, and this computer drives.
    v = run(decide_ownership(std::string(kSelf), std::string(kSelf), "com.example.companion", f.ops, std::nullopt,
                             f.clock, OwnershipDecision{"B", false}));
    EXPECT_EQ(v.decision, (OwnershipDecision{std::nullopt, true}));
    // Two reports are in the folder, but the own one is left out.
    ASSERT_EQ(v.others.size(), 1u);
    EXPECT_EQ(v.others[0].id, "b");
    EXPECT_EQ(f.ops->count_calls("read_app_dir"), 1);
}

TEST(DecideOwnership, OnlyPlainReportFilesCount) {
    Fixture f;
    f.ops->folders.insert("controllers");
    f.ops->put_file("controllers/notes.txt", "hello");
    f.ops->put_file("controllers/garbage.json", "{not json");
    f.ops->put_file("controllers/array.json", "[1,2]");
    // A fresh report under a name that is not "<id>.json" is not read.
    for (const auto* name : {".b.json.tmp", "b.JSON", "b c.json", ".json", "b.json.bak"}) f.report(name, "b", "B", 0);
    const auto v = f.decide(std::nullopt);
    EXPECT_TRUE(v.decision.this_computer_drives);
    EXPECT_TRUE(v.prune.empty());

    // The part before ".json" takes 1 to 64 letters, digits, "-" or "_", and the ending is
    // case-sensitive. Slashes and dots in that part are refused, so a listed name cannot point
    // outside the folder.
    for (const auto& [name, want] : std::vector<std::pair<std::string, bool>>{
             {"b.json", true}, {"0123-ABC_x.json", true}, {std::string(64, 'a') + ".json", true},
             {std::string(65, 'a') + ".json", false}, {".json", false}, {"../b.json", false}, {"a/b.json", false},
             {"b.json ", false}, {"b", false}, {"..", false}}) {
        EXPECT_EQ(is_report_file_name(name), want) << name;
    }
}

TEST(DecideOwnership, AbandonedReportsArePrunedFromTheHourOn) {
    Fixture f;
    f.report("b.json", "b", "B", 3600);                        // stays
    f.report("c.json", "c", "C", 3601);                        // abandoned
    f.report(std::string(kSelf) + ".json", std::string(kSelf), "me", 99999);  // own: never
    // Ownership is judged by the id in the content as well, so a copy under another name survives
    // at any age.
    f.report("old-copy.json", std::string(kSelf), "me", 99999);  // own id under another name: never
    f.report("d.json", "d", "D", 100000);                      // abandoned
    f.ops->put_file("controllers/e.json", "{}");               // not a report
    f.report("x.txt", "x", "X", 100000);                       // not a report file name
    const auto v = f.decide(std::nullopt);
    // The limit is strict: 3600 s stays, 3601 s goes. The paths include the folder, the form
    // prune_abandoned_reports takes.
    EXPECT_EQ(v.prune, (std::vector<std::string>{"controllers/c.json", "controllers/d.json"}));
    EXPECT_TRUE(v.decision.this_computer_drives);
}

TEST(OwnershipReuse, UnderFiveSeconds) {
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_TRUE(ownership_reusable(t0, t0));
    EXPECT_TRUE(ownership_reusable(t0, t0 + std::chrono::milliseconds(4999)));
    EXPECT_FALSE(ownership_reusable(t0, t0 + std::chrono::seconds(5)));
    // A current time before the decision's own is not reusable either, so the window is 0 s up to
    // but not including 5 s.
    EXPECT_FALSE(ownership_reusable(t0, t0 - std::chrono::seconds(1)));
    // The stamp comes first, the current time second. A stamp in the future gives age 0. Plain
    // unsigned subtraction would wrap to a huge age and make such a report look abandoned.
    EXPECT_EQ(report_age_secs(100, 90), 0u);
    EXPECT_EQ(report_age_secs(90, 100), 10u);
}

TEST(PublishControllerReport, WritesOwnReportOnly) {
    Fixture f;
    state::StatusReport status;
    status.agent_version = "0.2.1";
    status.connected = true;
    status.remediation = "Controlled by B";
    status.updated_at = f.now();
    const auto outcome = run(publish_controller_report(f.ops, "com.example.companion", std::string(kSelf), "My PC", status));
    ASSERT_TRUE(outcome.ok());
    const auto written = f.ops->file_text("controllers/" + std::string(kSelf) + ".json");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, state::write_controller_report_json(state::make_controller_report(kSelf, "My PC", status)));
    EXPECT_NE(written->back(), '\n');
    const auto back = state::read_controller_report_json(*written);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().name, "My PC");
    // Publishing is a single device call, with no listing or other step around the write.
    EXPECT_EQ(f.ops->calls.size(), 1u);

    // Without the app exchange nothing is written and the outcome is ok.
    Fixture g;
    EXPECT_TRUE(run(publish_controller_report(g.ops, std::nullopt, std::string(kSelf), "My PC", status)).ok());
    EXPECT_TRUE(g.ops->calls.empty());
}

// Both failures come back as the outcome. A device error is passed on unchanged, while a report
// that cannot be serialized becomes an Io error and also leaves one warning.
TEST(PublishControllerReport, FailuresBecomeTheOutcome) {
    Fixture f;
    f.ops->fail_write_file = state::ControllerError::timeout();
    auto outcome = run(publish_controller_report(f.ops, "com.example.companion", std::string(kSelf), "PC", {}));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), state::ControllerError::timeout());

    // A report that could not be read back is not written.
    Fixture g;
    state::StatusReport status;
    status.steering = state::SteeringStatus{};
    // JSON has no way to write NaN, so this one field is enough to make the report unreadable.
    status.steering->latitude = std::nan("");
    testing::LogCapture logs;
    outcome = run(publish_controller_report(g.ops, "com.example.companion", std::string(kSelf), "PC", status));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind(), state::ControllerErrorKind::Io);
    // The report is checked before the phone is touched, so a bad one cannot replace a good file
    // already there.
    EXPECT_TRUE(g.ops->calls.empty());
    ASSERT_EQ(logs.sink().events().size(), 1u);
    EXPECT_EQ(logs.sink().events()[0].level, log::Level::Warn);
    EXPECT_EQ(logs.sink().events()[0].message.rfind("cannot serialize controller report for app: ", 0), 0u);
}

TEST(PruneAbandonedReports, RemovesEachAndLogs) {
    Fixture f;
    f.report("c.json", "c", "C", 4000);
    f.report("d.json", "d", "D", 4000);
    testing::LogCapture logs;
    // The missing file comes first on purpose: its failure is logged at debug level and the two
    // files after it are still removed.
    run(prune_abandoned_reports(f.ops, "com.example.companion",
                                {"controllers/gone.json", "controllers/c.json", "controllers/d.json"}));
    EXPECT_FALSE(f.ops->file_text("controllers/c.json"));
    EXPECT_FALSE(f.ops->file_text("controllers/d.json"));
    const auto events = logs.sink().events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].message, "could not prune self-file: device I/O error: No such file or directory");
    EXPECT_EQ(events[1].level, log::Level::Info);
    EXPECT_EQ(events[1].message, "pruned an abandoned controller self-file");
    EXPECT_EQ(events[1].target, "veltrani_gps_agent");
    ASSERT_EQ(events[1].fields.size(), 1u);
    EXPECT_EQ(events[1].fields[0].name, "file");
    EXPECT_EQ(events[1].fields[0].value, "controllers/c.json");

    Fixture g;
    run(prune_abandoned_reports(g.ops, std::nullopt, {"controllers/c.json"}));
    EXPECT_TRUE(g.ops->calls.empty());
}

TEST(YieldToOtherComputer, StopsTheHoldAndReportsWhoDrives) {
    for (const auto& [decided, text] : std::vector<std::pair<OwnershipDecision, std::string>>{
             {{"Studio PC", false}, "Controlled by Studio PC"},
             {{std::nullopt, false}, "Controlled by another computer"}}) {
        // clang 14 cannot capture a structured binding in a lambda.
        const OwnershipDecision decision = decided;
        auto ops = std::make_shared<FakeDeviceOps>();
        auto session = std::make_shared<core::LocationSession>(ops, core::HoldSettings{});
        // The lambda's captures live in the closure, not in the coroutine. The closure lasts until
        // the end of this whole expression, and run returns the result before that, so the
        // references stay valid across the awaits.
        const auto status = run([&]() -> asio::awaitable<state::StatusReport> {
            auto applied = co_await core::apply_desired_location(*session, *ops, {10, 20});
            EXPECT_TRUE(applied.ok());
            RailStatusSource rail{"0.2.1", state::Transport::Usb};
            auto yielded = co_await yield_to_other_computer(session, std::move(rail), decision, false);
            co_return yielded;
        }());
        // Applying a location first gives the session something to hold. Without that step
        // yielding would send no clear, as the second half shows.
        EXPECT_EQ(ops->clears, 1) << "the held location is cleared";
        EXPECT_EQ(status.remediation, text);
        EXPECT_FALSE(status.connected);
        EXPECT_EQ(status.session, state::SessionState::Idle);
        // The rail says Usb, but the transport is reported only when connected is true. The
        // wireless session below passes true and keeps its transport.
        EXPECT_EQ(status.transport, state::Transport::Unknown);
        EXPECT_EQ(status.agent_version, "0.2.1");
        EXPECT_FALSE(status.route || status.steering || status.motion || status.device || status.error);
    }
    // A session that held nothing sends no clear; connected follows the app's answer.
    auto ops = std::make_shared<FakeDeviceOps>();
    auto session = std::make_shared<core::LocationSession>(ops, core::HoldSettings{});
    RailStatusSource rail{"0.2.1", state::Transport::Wireless};
    const auto status = run(yield_to_other_computer(session, std::move(rail), {}, true));
    EXPECT_EQ(ops->clears, 0);
    EXPECT_TRUE(status.connected);
    EXPECT_EQ(status.transport, state::Transport::Wireless);
}

// Two computers on one phone, through the same Documents folder.
TEST(Arbitration, TwoComputersAgreeOnlyThroughTheApp) {
    auto ops = std::make_shared<FakeDeviceOps>();
    auto clock = std::make_shared<ManualClock>();
    const std::string a = "computer-a", b = "computer-b", bundle = "com.example.companion";
    const auto pass = [&](const std::string& self, const std::string& name, std::optional<std::string> owner) {
        // One pass decides first and publishes afterwards, so a computer's report becomes visible
        // to the other only from the other's next pass. A computer publishes even when it yields.
        return run([&]() -> asio::awaitable<OwnershipDecision> {
            auto v = co_await decide_ownership(owner, self, bundle, ops, std::nullopt, clock);
            state::StatusReport status;
            status.updated_at = platform::unix_seconds_at(clock->wall_now());
            auto published = co_await publish_controller_report(ops, bundle, self, name, status);
            EXPECT_TRUE(published.ok());
            co_return v.decision;
        }());
    };
    // B starts first and drives alone; A comes, has the smaller id and
    // drives; B, seeing A, yields. Exactly one drives from then on.
    EXPECT_TRUE(pass(b, "B", std::nullopt).this_computer_drives);
    EXPECT_TRUE(pass(a, "A", std::nullopt).this_computer_drives);
    // Thirty rounds of one second outlast the 20 s freshness limit, so the agreement holds only
    // because both computers renew their reports in every round.
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(pass(b, "B", std::nullopt), (OwnershipDecision{"A", false})) << i;
        EXPECT_TRUE(pass(a, "A", std::nullopt).this_computer_drives) << i;
        clock->advance(std::chrono::seconds(1));
    }
    // The app names B: B drives at once, A names B.
    EXPECT_TRUE(pass(b, "B", b).this_computer_drives);
    // A still has the smaller id, but B is named and reported in the pass just before, so its
    // report is 0 s old and the owner rule wins.
    EXPECT_EQ(pass(a, "A", b), (OwnershipDecision{"B", false}));
    // B goes quiet: after 21 s its report is stale and A takes over.
    clock->advance(std::chrono::seconds(21));
    // B's report is now 21 s old. This pass also stamps A's report anew, which starts the count
    // for the steps below.
    EXPECT_TRUE(pass(a, "A", b).this_computer_drives);
    // A goes quiet with no owner named: B drives once A's report is stale.
    clock->advance(std::chrono::seconds(20));
    // A's report is exactly 20 s old and still fresh, so B yields. One more second makes it 21 s
    // and B drives.
    EXPECT_FALSE(pass(b, "B", std::nullopt).this_computer_drives);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(pass(b, "B", std::nullopt).this_computer_drives);
}

}  // namespace
}  // namespace veltrani::agent
