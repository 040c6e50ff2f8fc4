// The identify bookkeeping, the probe series at one endpoint and the tick's
// identify pass, with scripted probes and a scripted browser on a hand-moved
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "handlet/rpairing/rp_pairing_file.hpp"
#include "scripted_browser.hpp"
#include "veltrani/agent/logging.hpp"
#include "veltrani/agent/rails/identify_book.hpp"
#include "veltrani/agent/wireless_identify.hpp"
#include "veltrani/core/wifi_tunnel.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/temp_dir.hpp"

// Named, not anonymous: unity batches put several test files in one unit.
namespace wireless_identify_test {

using namespace std::chrono_literals;
using namespace veltrani::agent;
using veltrani::state::ControllerError;
namespace vt = veltrani::testing;
using Verdict = ProbeSeriesResult::Verdict;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Matches on a substring of the message, so callers pick a part long enough to tell one message
// from another. Events are counted one by one, so a message logged on three ticks counts as 3.
std::size_t count_logs(vt::LogCapture& logs, std::string_view part) {
    std::size_t n = 0;
    for (const auto& e : logs.sink().events()) n += e.message.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// Returns the value from the oldest event whose message contains the text and which carries the
// field. After several passes that is the first pass's value, so a test that wants a later one
// must clear the sink first.
std::string field(vt::LogCapture& logs, std::string_view message, std::string_view name) {
    for (const auto& e : logs.sink().events())
        if (e.message.find(message) != std::string::npos)
            for (const auto& f : e.fields)
                if (f.name == name) return f.value;
    // A missing event and a missing field end up here alike. No test expects this text, so either
    // one fails the comparison instead of passing as an empty value.
    return "<none>";
}

// The phone itself turning our record down. The series puts such a candidate in not_verified, and
// a pass reports it among its refusals, unlike the plain I/O error below.
ControllerError refusal() {
    return ControllerError::tunnel_failed(std::string(veltrani::core::kPairingRefusedPrefix) +
                                          "pair-verify: Pair verify failed")
        .with_cause(veltrani::state::ErrorCause::PairingRefused);
}
// An I/O error with no cause attached. The series counts the candidate as inconclusive, since a
// dropped connection says nothing about the record.
ControllerError connect_failed() { return ControllerError::io("connect 10.0.0.9:49152: Connection reset by peer"); }

// The path is derived from the udid alone, so the scripted probe can rebuild the same key from a
// udid. No file needs to exist there: the probe only compares the path as text.
WifiCredentialDevice device(const std::string& udid) { return {udid, "/data/devices/" + udid + "/rp-pairing.plist"}; }

// Answers probes from a table: (record path, address) -> result, each taking
// `takes` of the clock's time; anything unscripted times out after 5 s.
struct ScriptedProbe {
    // The clock must be the one handed to the code under test. Only then does the time a scripted
    // probe uses up count against that code's deadline and back-offs.
    explicit ScriptedProbe(std::shared_ptr<vt::ManualClock> c) : clock(std::move(c)) {}
    std::shared_ptr<vt::ManualClock> clock;
    // One answer for each pair. Scripting the same pair again replaces the earlier answer, which
    // lets a test change a phone's mind between passes.
    std::map<std::pair<std::string, std::string>, IdentifyProbeResult> answers;
    std::chrono::milliseconds takes{100};
    // Each probe in the order it was started, with those that time out, because the entry is added
    // before the table is looked up. Tests compare its size to prove that a probe was or was not
    // made.
    std::vector<std::pair<std::string, std::string>> asked;

    void answer(const std::string& udid, const char* address, IdentifyProbeResult r) {
        answers[{device(udid).rp_pairing_path.string(), address}] = std::move(r);
    }
    // The returned function keeps a pointer to this object, so the ScriptedProbe must outlive it
    // and must not be moved meanwhile. The record and endpoint are taken by value, so the
    // coroutine owns them while it runs.
    IdentifyProbe fn() {
        return [this](std::filesystem::path record, RailEndpoint endpoint) -> asio::awaitable<IdentifyProbeResult> {
            auto key = std::make_pair(record.string(), endpoint.address.to_string());
            asked.push_back(key);
            auto it = answers.find(key);
            if (it == answers.end()) {
                // The whole limit passes on the manual clock at once, so a time-out costs the test
                // no real waiting but still uses up the tick's budget.
                clock->advance(kIdentifyProbeLimit);
                co_return IdentifyProbeResult::timed_out();
            }
            // The clock moves before the answer is returned, so the caller sees the probe as
            // having lasted `takes`: by default its took_ms field reads 100.
            clock->advance(takes);
            co_return it->second;
        };
    }
};

TEST(IdentifyBook, VouchingMakesAnAddressOursOnceAndDropsOnlyTheStrangersBackoff) {
    vt::LogCapture logs;
    IdentifyBook book;
    const auto now = std::chrono::steady_clock::time_point{} + 1000h;
    const auto a = ip("10.0.0.5");
    // Both addresses start out backed off as if a stranger had answered there. Only the one that
    // gets vouched for should lose that.
    book.set_backoff(a, now + 120s);
    book.set_backoff(ip("10.0.0.6"), now + 120s);
    // A udid without an address is skipped; an address whose udid is not
    // vouched for is ignored.
    const UdidAddressMap addresses{{"AAA", a}, {"CCC", ip("10.0.0.6")}};
    vouch_rail_addresses(book, UdidSet{"AAA", "BBB"}, addresses);
    EXPECT_TRUE(book.is_ours(a));
    EXPECT_FALSE(book.backoff(a));
    EXPECT_FALSE(book.is_ours(ip("10.0.0.6")));
    EXPECT_TRUE(book.backoff(ip("10.0.0.6")));

    // A back-off a failed probe sets after the vouch survives the next vouch.
    book.set_backoff(a, now + 15s);
    // The address is already ours, so this call changes nothing: the new 15 s back-off stays and
    // no second log line is written. Otherwise a vouch on each tick would cancel every back-off
    // after a failed probe.
    vouch_rail_addresses(book, UdidSet{"AAA"}, addresses);
    EXPECT_TRUE(book.backoff(a));
    EXPECT_EQ(count_logs(logs, "is ours by lockdown"), 1u);
}

TEST(IdentifyBook, RemovalsLogOnlyWhenThereWasSomethingToRemove) {
    vt::LogCapture logs;
    IdentifyBook book;
    const auto now = std::chrono::steady_clock::time_point{} + 1000h;
    const auto a = ip("10.0.0.5");
    // On an empty book both removals must be silent, since they can be called when nothing is held
    // for the address.
    drop_backoff_for_announced(book, AddressSet{a});
    forget_retired_rail_address(book, a);
    EXPECT_TRUE(logs.sink().events().empty());

    // A confirmation does two things: it ties the address to AAA, and it marks the address as
    // ours. The removals below undo the first and leave the second.
    book.record_confirmation(a, "AAA", now);
    book.set_backoff(a, now + 15s);
    drop_backoff_for_announced(book, AddressSet{a});
    forget_retired_rail_address(book, a);
    EXPECT_EQ(count_logs(logs, "announced itself; dropping its backoff"), 1u);
    EXPECT_EQ(count_logs(logs, "10.0.0.5's rail was retired; it no longer vouches for a device"), 1u);
    // The address keeps its standing as ours.
    EXPECT_FALSE(book.is_identified(a));
    EXPECT_TRUE(book.is_ours(a));
}

TEST(IdentifyBook, RefreshEndsDueBackoffsAndAgesOutUnseenOrSuspectAddresses) {
    IdentifyBook book;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
    const auto seen = ip("10.0.0.1"), suspect = ip("10.0.0.2"), gone = ip("10.0.0.3");
    // All three are confirmed at t0, so their ages are equal and any difference later comes from
    // whether a refresh renewed them.
    for (const auto& a : {seen, suspect, gone}) book.record_confirmation(a, a.to_string(), t0);
    book.set_backoff(ip("10.0.0.8"), t0 + 10s);
    book.set_backoff(ip("10.0.0.9"), t0 + 11s);
    // `gone` is left out of the listing, while `suspect` is listed but also passed as suspect.
    // These are the two ways an identification can fail to be renewed.
    const std::vector<DiscoveredEndpoint> live{{"a", 1, seen}, {"b", 2, suspect}};

    // The back-off due at t0+10s ends at exactly that moment, while the one due a second later is
    // still held.
    refresh_endpoint_sightings(book, live, AddressSet{suspect}, t0 + 10s);
    EXPECT_FALSE(book.backoff(ip("10.0.0.8"))) << "a back-off due exactly now has ended";
    EXPECT_TRUE(book.backoff(ip("10.0.0.9")));

    // At 89 s the unlisted address is still identified. This call also renews `seen` to t0+89s, so
    // one second later it is 1 s old while the other two have reached 90 s.
    refresh_endpoint_sightings(book, live, AddressSet{suspect}, t0 + 89s);
    EXPECT_TRUE(book.is_identified(gone));
    // The limit is inclusive: an identification last renewed at t0 is gone at t0+90s. Only the
    // link to a device goes; the address stays known as ours.
    refresh_endpoint_sightings(book, live, AddressSet{suspect}, t0 + 90s);
    EXPECT_TRUE(book.is_identified(seen)) << "listed every tick, never aged out";
    EXPECT_FALSE(book.is_identified(suspect)) << "a suspect address is not refreshed";
    EXPECT_FALSE(book.is_identified(gone));
    EXPECT_TRUE(book.is_ours(gone));
}

TEST(IdentifyBook, OnlyWirelessRailsThatFailedTwiceInARowAreSuspect) {
    std::unordered_map<std::string, Rail> rails;
    // Every rail gets an endpoint, so a rail missing from the results below was left out for its
    // link, its failed passes or its udid, not for want of an address.
    auto add = [&](const std::string& udid, RailLink link, std::uint32_t failed, const char* address) {
        Rail r;
        r.udid = udid;
        r.link = link;
        r.disconnected_passes = failed;
        r.endpoint = RailEndpoint{ip(address), 49152};
        rails.emplace(udid, std::move(r));
    };
    // A and B sit on either side of the threshold, with one and two failed passes. C and D have
    // five each but use other links, so the count alone does not make an address suspect.
    add("A", RailLink::WirelessTunnel, 1, "10.0.0.1");
    add("B", RailLink::WirelessTunnel, 2, "10.0.0.2");
    add("C", RailLink::WifiSyncUsbmux, 5, "10.0.0.3");
    add("D", RailLink::UsbCable, 5, "10.0.0.4");
    EXPECT_EQ(collect_wireless_rail_addresses(rails), AddressSet{ip("10.0.0.2")});

    EndpointMap seeded;
    // Of the two udids asked for, only A gets an endpoint, as C is carried over usbmux. B is a
    // wireless tunnel too but was not asked for.
    seed_rail_endpoints(rails, UdidSet{"A", "C"}, seeded);
    ASSERT_EQ(seeded.size(), 1u);
    EXPECT_EQ(seeded.at("A").address, ip("10.0.0.1"));
}

TEST(IdentifyBook, LoopbackLinkLocalAndUnspecifiedAddressesAreNeverProbed) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.5.5.5", true},  {"169.254.10.20", true}, {"0.0.0.0", true},
        {"::", true},        {"::1", true},        {"fe80::1", true},       {"febf::1", true},
        {"10.0.0.5", false}, {"169.253.1.1", false}, {"fec0::1", false},    {"2001:db8::1", false},
    };
    for (const auto& [text, skipped] : cases) EXPECT_EQ(is_unprobeable_address(ip(text)), skipped) << text;
}

// One row of the series test: the candidates with their scripted answers, then the result
// expected. A candidate answered by another device belongs in neither set, because its record was
// not refused and the question was settled.
struct SeriesCase {
    const char* name;
    // A vector and not a map, because the order is the order in which candidates are tried. "First
    // refused, second confirmed" needs AAA asked before BBB.
    std::vector<std::pair<std::string, std::optional<IdentifyProbeResult>>> answers;  // none: times out
    Verdict verdict;
    std::string udid;
    UdidSet not_verified;
    UdidSet inconclusive;
};

TEST(ProbeSeries, VerdictAndSetsFollowEachCandidatesAnswer) {
    using R = IdentifyProbeResult;
    // One undecided candidate outweighs any refusals: in "timed out" BBB is refused, yet the
    // verdict is NoAnswer because AAA might still be the device. NotOurs needs an answer from
    // every candidate. UDIDs are compared exactly, so "aaa" does not confirm AAA.
    const SeriesCase cases[] = {
        {"confirmed", {{"AAA", R::reported("AAA")}}, Verdict::Ours, "AAA", {}, {}},
        {"first refused, second confirmed",
         {{"AAA", R::failed(refusal())}, {"BBB", R::reported("BBB")}, {"CCC", R::reported("CCC")}},
         Verdict::Ours, "BBB", {"AAA"}, {}},
        {"another device answers", {{"AAA", R::reported("ZZZ")}}, Verdict::NotOurs, "", {}, {}},
        {"case differs", {{"AAA", R::reported("aaa")}}, Verdict::NotOurs, "", {}, {}},
        {"every record refused",
         {{"AAA", R::failed(refusal())}, {"BBB", R::failed(refusal())}}, Verdict::NotOurs, "", {"AAA", "BBB"}, {}},
        {"timed out", {{"AAA", std::nullopt}, {"BBB", R::failed(refusal())}}, Verdict::NoAnswer, "", {"BBB"}, {"AAA"}},
        // The network failing on the way is no word on the record.
        {"connection reset", {{"AAA", R::failed(connect_failed())}}, Verdict::NoAnswer, "", {}, {"AAA"}},
        {"controller time-out", {{"AAA", R::failed(ControllerError::timeout())}}, Verdict::NoAnswer, "", {}, {"AAA"}},
        {"no device", {{"AAA", R::failed(ControllerError::no_device())}}, Verdict::NoAnswer, "", {}, {"AAA"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own clock and probe, so neither elapsed time nor the list of probes
        // made carries over from the row before.
        auto clock = std::make_shared<vt::ManualClock>();
        ScriptedProbe probe{clock};
        std::vector<WifiCredentialDevice> candidates;
        for (const auto& [udid, answer] : c.answers) {
            candidates.push_back(device(udid));
            if (answer) probe.answer(udid, "10.0.0.5", *answer);
        }
        // The extra minute keeps the budget out of these cases. The longest row takes 5.1 s, one
        // time-out and one answer, so budget_spent has to stay false.
        const auto deadline = clock->steady_now() + kIdentifyBudget + 60s;
        auto r = vt::run(run_probe_series(candidates, RailEndpoint{ip("10.0.0.5"), 49152}, deadline, probe.fn(), clock));
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.udid, c.udid);
        EXPECT_EQ(r.not_verified, c.not_verified);
        EXPECT_EQ(r.inconclusive, c.inconclusive);
        EXPECT_FALSE(r.budget_spent);
        // The first confirmation ends the series.
        if (c.verdict == Verdict::Ours) {
            // In the rows that end in Ours, each candidate before the confirmed one was refused.
            // The second row thus expects 1 + 1 = 2 probes, and CCC is never asked.
            EXPECT_EQ(probe.asked.size(), c.not_verified.size() + 1);
        }
    }
}

TEST(ProbeSeries, ASpentBudgetLeavesTheRestUntriedAndInconclusive) {
    vt::LogCapture logs;
    auto clock = std::make_shared<vt::ManualClock>();
    ScriptedProbe probe{clock};
    // The first probe ends exactly at the deadline, since the budget is 6 s too. Reaching the
    // deadline must already count as spent, or BBB would be started.
    probe.takes = 6s;
    probe.answer("AAA", "10.0.0.5", IdentifyProbeResult::reported("ZZZ"));
    const auto deadline = clock->steady_now() + kIdentifyBudget;
    auto r = vt::run(run_probe_series({device("AAA"), device("BBB"), device("CCC")},
                                      RailEndpoint{ip("10.0.0.5"), 49152}, deadline, probe.fn(), clock));
    EXPECT_EQ(r.verdict, Verdict::NoAnswer);
    EXPECT_TRUE(r.budget_spent);
    // AAA did get an answer, so it is not inconclusive. The two untried candidates are, and they
    // turn what would have been NotOurs into NoAnswer.
    EXPECT_EQ(r.inconclusive, (UdidSet{"BBB", "CCC"}));
    EXPECT_EQ(probe.asked.size(), 1u);
    EXPECT_EQ(field(logs, "reported a different UDID", "expected"), "AAA");
    EXPECT_EQ(field(logs, "reported a different UDID", "reported"), "ZZZ");
}

// One pass after another, on one book, against a scripted browser.
class IdentifyPassTest : public ::testing::Test {
protected:
    // Runs one tick to its end on the fixture's shared book. Only probes move the clock during a
    // pass, so a test must advance it itself to let time go by between ticks.
    IdentifyPassOutput pass(std::vector<WifiCredentialDevice> credentials, UdidSet cable = {}, UdidSet carried = {},
                            AddressSet suspect = {}) {
        // The fields are filled by position. `cable` and `carried` have the same type, so swapping
        // them would compile and quietly change what a test means.
        IdentifyPassInput input{std::move(credentials), std::move(cable), std::move(carried), std::move(suspect)};
        return vt::run(run_identify_pass(&book, &browser, std::move(input), probe.fn(), clock));
    }
    // Replaces the whole listing. Addresses left out are no longer seen on the next pass, and an
    // empty list takes all of them away.
    void endpoints(std::vector<const char*> addresses) {
        std::vector<DiscoveredEndpoint> list;
        for (const char* a : addresses) list.push_back({std::string("phone@") + a, 49152, ip(a)});
        script->set_endpoints(std::move(list));
    }

    vt::LogCapture logs;
    // Members are initialised in the order they are declared, so the clock must come before the
    // probe and the script before the browser; otherwise each would be given an empty pointer.
    std::shared_ptr<vt::ManualClock> clock = std::make_shared<vt::ManualClock>();
    std::shared_ptr<agent_test::BrowserScript> script = std::make_shared<agent_test::BrowserScript>();
    agent_test::ScriptedBrowser browser{script};
    // Kept from pass to pass within a test, which is what carries back-offs and confirmations
    // over. The test framework builds a new fixture for each test, so nothing leaks between them.
    IdentifyBook book;
    ScriptedProbe probe{clock};
};

TEST_F(IdentifyPassTest, AConfirmedAddressIsFoundWithoutAProbeOnLaterTicks) {
    endpoints({"10.0.0.5"});
    probe.answer("AAA", "10.0.0.5", IdentifyProbeResult::reported("AAA"));
    auto first = pass({device("AAA")});
    ASSERT_TRUE(first.confirmed.contains("AAA"));
    EXPECT_EQ(first.confirmed.at("AAA"), (RailEndpoint{ip("10.0.0.5"), 49152}));
    EXPECT_EQ(field(logs, "identify: confirmed 10.0.0.5 is ours", "took_ms"), "100");
    EXPECT_EQ(field(logs, "identify: confirmed 10.0.0.5 is ours", "udid"), "AAA");

    clock->advance(1s);
    // The address is still listed and not suspect, so the book's confirmation is enough and the
    // probe count stays at 1.
    auto second = pass({device("AAA")});
    EXPECT_TRUE(second.confirmed.contains("AAA"));
    EXPECT_EQ(probe.asked.size(), 1u);

    // Once its rail fails twice in a row, the address is probed again.
    clock->advance(1s);
    auto third = pass({device("AAA")}, {}, {}, AddressSet{ip("10.0.0.5")});
    EXPECT_TRUE(third.confirmed.contains("AAA"));
    EXPECT_EQ(probe.asked.size(), 2u);
}

TEST_F(IdentifyPassTest, NoCandidateMeansNoProbe) {
    endpoints({"10.0.0.5", "10.0.0.6"});
    // AAA is reached over the cable and BBB is already carried, so no device is missing. The pass
    // then probes neither address and also leaves out its summary of missing devices.
    auto out = pass({device("AAA"), device("BBB")}, UdidSet{"AAA"}, UdidSet{"BBB"});
    EXPECT_TRUE(out.confirmed.empty());
    EXPECT_TRUE(probe.asked.empty());
    EXPECT_EQ(count_logs(logs, "did not account for every device"), 0u);
}

TEST_F(IdentifyPassTest, UnprobeableAndBackedOffAddressesAreSkipped) {
    // The first three addresses are unprobeable and must not use up one of the tick's probe
    // places, or the last one would not be reached.
    endpoints({"169.254.10.20", "fe80::1", "127.0.0.1", "10.0.0.7"});
    auto out = pass({device("AAA")});
    // Only 10.0.0.7 was tried; it never answered.
    EXPECT_EQ(probe.asked.size(), 1u);
    EXPECT_EQ(probe.asked[0].second, "10.0.0.7");
    EXPECT_EQ(field(logs, "identify: 10.0.0.7 did not answer; retrying shortly", "backoff_s"), "15");
    EXPECT_TRUE(out.refusals.empty()) << "a time-out is no refusal";

    // The time-out itself took 5 s, so the next pass starts 10 s after the first one did, still
    // inside the 15 s back-off.
    clock->advance(5s);
    pass({device("AAA")});
    EXPECT_EQ(probe.asked.size(), 1u) << "backing off for 15 s";
    // An announcement ends the back-off at once.
    script->announce(ip("10.0.0.7"));
    pass({device("AAA")});
    EXPECT_EQ(probe.asked.size(), 2u);
}

TEST_F(IdentifyPassTest, ADeviceThatRefusesEveryRecordBacksOffLongUnlessItIsKnownOurs) {
    endpoints({"10.0.0.5"});
    probe.answer("AAA", "10.0.0.5", IdentifyProbeResult::failed(refusal()));
    probe.answer("BBB", "10.0.0.5", IdentifyProbeResult::failed(refusal()));
    auto out = pass({device("AAA"), device("BBB")});
    // Nothing was confirmed or left undecided anywhere, so both refusals stand, each with the
    // address where it was given.
    EXPECT_EQ(out.refusals, (UdidAddressMap{{"AAA", ip("10.0.0.5")}, {"BBB", ip("10.0.0.5")}}));
    EXPECT_EQ(field(logs, "identify: 10.0.0.5 is not one of ours; backing off", "backoff_s"), "120");
    // The two probes moved the clock by 100 ms each. Taking off 200 ms gives the start of the
    // pass, and the 120 s count from there, not from the verdict.
    EXPECT_EQ(book.backoff(ip("10.0.0.5")), clock->steady_now() - 200ms + 120s);

    // Once confirmed ours, the same verdict only backs off briefly.
    logs.sink().clear();
    // Drops the 120 s back-off as well; with it in place the second pass would skip the address
    // and give no verdict.
    book.clear();
    // Marks the address as ours without tying it to a device. A full confirmation would let the
    // pass find the device there without a probe.
    book.ours.insert(ip("10.0.0.5"));
    pass({device("AAA"), device("BBB")});
    EXPECT_EQ(field(logs, "identify: 10.0.0.5 did not answer; retrying shortly", "known_ours"), "true");
}

TEST_F(IdentifyPassTest, ARefusalDoesNotCountWhereTheDeviceWasFoundOrLeftUndecided) {
    endpoints({"10.0.0.5", "10.0.0.6"});
    // AAA is refused at .5 but found at .6; BBB is refused at .5 and times
    // out at .6; CCC is refused at both.
    probe.answer("AAA", "10.0.0.5", IdentifyProbeResult::failed(refusal()));
    probe.answer("BBB", "10.0.0.5", IdentifyProbeResult::failed(refusal()));
    probe.answer("CCC", "10.0.0.5", IdentifyProbeResult::failed(refusal()));
    probe.answer("AAA", "10.0.0.6", IdentifyProbeResult::reported("AAA"));
    // AAA's refusal at .5 is dropped because it was found at .6. A candidate that was not tried at
    // .6 is not undecided there, so BBB's and CCC's refusals at .5 still count.
    auto out = pass({device("AAA"), device("BBB"), device("CCC")});
    EXPECT_TRUE(out.confirmed.contains("AAA"));
    // The series at .6 ended with AAA: BBB and CCC were never tried there.
    EXPECT_EQ(out.refusals, (UdidAddressMap{{"BBB", ip("10.0.0.5")}, {"CCC", ip("10.0.0.5")}}));

    clock->advance(200s);
    // Forgets that .6 belongs to AAA and that .5 is backed off, so that both addresses are probed
    // again.
    book.clear();
    probe.answers.erase({device("AAA").rp_pairing_path.string(), "10.0.0.6"});
    // BBB has no answer at .6 and uses up 5 s there. With 10 ms for each other answer, CCC still
    // starts before the 6 s budget ends and can be refused.
    probe.answer("CCC", "10.0.0.6", IdentifyProbeResult::failed(refusal()));
    probe.takes = 10ms;
    out = pass({device("BBB"), device("CCC")});
    // CCC was refused at both addresses but the map holds one for each device: here the address is
    // .6, not .5.
    EXPECT_EQ(out.refusals, (UdidAddressMap{{"CCC", ip("10.0.0.6")}})) << "BBB timed out at .6: undecided";
}

TEST_F(IdentifyPassTest, AtMostTwoAddressesAreProbedPerTick) {
    endpoints({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
    // Four probes take only 40 ms in all, so it is the limit of two addresses that stops this pass
    // and not the time budget.
    probe.takes = 10ms;
    for (const char* a : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}) {
        // Every record is answered by some other device. No series ends early with a confirmation,
        // and each address tried ends up backed off as a stranger.
        probe.answer("AAA", a, IdentifyProbeResult::reported("ZZZ"));
        probe.answer("BBB", a, IdentifyProbeResult::reported("YYY"));
    }
    pass({device("AAA"), device("BBB")});
    EXPECT_EQ(probe.asked.size(), 4u) << "both candidates at each of two addresses";
    EXPECT_EQ(field(logs, "did not account for every device", "probed"), "2");
    EXPECT_EQ(field(logs, "did not account for every device", "still_missing"), "2");
    EXPECT_EQ(field(logs, "did not account for every device", "backing_off"), "2");
    EXPECT_EQ(field(logs, "did not account for every device", "endpoints"), "4");
}

TEST_F(IdentifyPassTest, TheTickBudgetStopsProbingAndDefersTheRest) {
    endpoints({"10.0.0.1", "10.0.0.2"});
    // Every probe runs to its 5 s limit: the third candidate at .1 would
    // start after the 6 s budget, and .2 is not touched.
    pass({device("AAA"), device("BBB"), device("CCC")});
    EXPECT_EQ(probe.asked.size(), 2u);
    EXPECT_EQ(count_logs(logs, "identify: out of tick budget at 10.0.0.1; deferring to a later tick"), 1u);
    EXPECT_EQ(field(logs, "did not account for every device", "probed"), "1");
    // The address is backed off although its series was cut short, so the next tick can turn to .2
    // first.
    EXPECT_EQ(field(logs, "identify: 10.0.0.1 did not answer; retrying shortly", "backoff_s"), "15");
}

TEST_F(IdentifyPassTest, AnIdentificationUnseenFor90SecondsIsProbedAgain) {
    endpoints({"10.0.0.5"});
    probe.answer("AAA", "10.0.0.5", IdentifyProbeResult::reported("AAA"));
    pass({device("AAA")});
    endpoints({});
    // The first probe also took 100 ms, so the identification is at least 90 s old whether it is
    // dated from the start or the end of that pass.
    clock->advance(90s);
    pass({device("AAA")});
    EXPECT_FALSE(book.is_identified(ip("10.0.0.5")));
    // The address comes back as unidentified, so it takes a second probe to tie it to AAA again.
    endpoints({"10.0.0.5"});
    pass({device("AAA")});
    EXPECT_EQ(probe.asked.size(), 2u);
}

}  // namespace wireless_identify_test

namespace wireless_identify_test {

// How many events passed the agent's built-in log filter with `part` in their message.
std::size_t shown_by_default(vt::LogCapture& logs, std::string_view part) {
    // Level and target are both put to the filter, so an event counts here only if it would be
    // shown without any logging settings.
    const LogFilter filter = LogFilter::built_in();
    std::size_t n = 0;
    for (const auto& e : logs.sink().events())
        n += e.message.find(part) != std::string::npos && filter.enabled(e.level, e.target) ? 1 : 0;
    return n;
}

// Here we turn the peer down, not the other way round. The cause has to differ from a pairing
// refusal, or the pass would report that the phone rejected our record.
ControllerError failed_proof() {
    return ControllerError::tunnel_failed(std::string(veltrani::core::kNotAuthenticatedPrefix) +
                                          "remote pair-verify at 10.0.0.5:49152 failed on both framings (...: "
                                          "Device not authenticated: bad device signature in pair-verify message 2)")
        .with_cause(veltrani::state::ErrorCause::PhoneNotAuthenticated);
}

// A peer that answers for the phone and fails the check is the user's to
// hear about: told once at the default level, and kept for the device's
// status between probes until the device is reached again.
TEST_F(IdentifyPassTest, APeerThatFailsThePhonesCheckIsToldAndKeptUntilThePhoneIsReached) {
    endpoints({"10.0.0.5"});
    probe.answer("AAA", "10.0.0.5", IdentifyProbeResult::failed(failed_proof()));
    auto first = pass({device("AAA")});
    ASSERT_TRUE(first.untrusted.contains("AAA"));
    // The pass adds the address to the error's own text, so the expected part runs across the
    // place where the two are joined.
    EXPECT_NE(first.untrusted.at("AAA").find("bad device signature in pair-verify message 2) at 10.0.0.5"),
              std::string::npos)
        << first.untrusted.at("AAA");
    EXPECT_TRUE(first.refusals.empty()) << "our verdict is not the phone refusing us";
    EXPECT_EQ(shown_by_default(logs, "failed its check; nothing was sent to it"), 1u);

    // Backing off: no probe, the same word in the status, nothing said again.
    clock->advance(1s);
    auto second = pass({device("AAA")});
    EXPECT_EQ(probe.asked.size(), 1u);
    EXPECT_EQ(second.untrusted, first.untrusted);
    // With the earlier second and the 100 ms of the first probe, 21.1 s have passed and the
    // back-off is over. The peer is probed and fails again, but the message is not repeated.
    clock->advance(20s);
    pass({device("AAA")});
    EXPECT_EQ(probe.asked.size(), 2u);
    EXPECT_EQ(shown_by_default(logs, "failed its check; nothing was sent to it"), 1u);

    // Reached over the cable: trusted again.
    auto cabled = pass({device("AAA")}, UdidSet{"AAA"});
    // On the cable AAA is no candidate and is not probed. The word is cleared because the device
    // was reached, in the result and in the book alike, so it cannot return on a later tick.
    EXPECT_TRUE(cabled.untrusted.empty());
    EXPECT_TRUE(book.untrusted.empty());
}

// The phone's own refusal of the key after pair-verify succeeded. It counts as a refusal like a
// rejected record, and is also listed apart in key_refused.
ControllerError key_refused() {
    return ControllerError::tunnel_failed(
               "TLS-PSK/CDTunnel: bad record MAC: the phone no longer takes this computer's Wi-Fi key; pair the phone "
               "again over USB (TLS Alert after Finished: level=2 desc=20 (bad_record_mac))")
        .with_cause(veltrani::state::ErrorCause::WifiKeyRefused);
}

// A phone that takes pair-verify and refuses the TLS-PSK key: its own word
// on the credential, so a refusal, and told at the default level once for
// each address it refused at; kept for the status until the phone is reached.
TEST_F(IdentifyPassTest, APhoneThatRefusesTheWifiKeyIsARefusalToldOncePerAddress) {
    const std::string_view told = "refused this computer's Wi-Fi key (the TLS-PSK handshake failed)";
    endpoints({"10.0.0.5"});
    probe.answer("AAA", "10.0.0.5", IdentifyProbeResult::failed(key_refused()));
    probe.answer("AAA", "10.0.0.6", IdentifyProbeResult::failed(key_refused()));
    auto first = pass({device("AAA")});
    EXPECT_EQ(first.key_refused, UdidSet{"AAA"});
    ASSERT_TRUE(first.refusals.contains("AAA"));
    EXPECT_EQ(first.refusals.at("AAA"), ip("10.0.0.5"));
    EXPECT_TRUE(first.untrusted.empty());
    EXPECT_EQ(shown_by_default(logs, told), 1u);
    EXPECT_EQ(field(logs, told, "address"), "10.0.0.5");
    EXPECT_NE(field(logs, told, "reason").find("(bad_record_mac)"), std::string::npos);

    // Asked again at the same address: nothing said again.
    clock->advance(121s);
    // 121 s is just past the 120 s back-off of a refusal, so this pass does probe again. What
    // keeps it quiet is the book remembering the address, not the back-off.
    auto again = pass({device("AAA")});
    EXPECT_EQ(probe.asked.size(), 2u);
    EXPECT_EQ(again.key_refused, UdidSet{"AAA"});
    EXPECT_EQ(shown_by_default(logs, told), 1u);
    // Backing off there: no probe, and the status keeps saying it.
    clock->advance(1s);
    EXPECT_EQ(pass({device("AAA")}).key_refused, UdidSet{"AAA"});
    EXPECT_EQ(probe.asked.size(), 2u);
    // At another address: told again.
    endpoints({"10.0.0.6"});
    pass({device("AAA")});
    EXPECT_EQ(shown_by_default(logs, told), 2u);

    // Reached over the cable (paired again): its key is taken, and a later
    // refusal is news again.
    auto cabled = pass({device("AAA")}, UdidSet{"AAA"});
    EXPECT_TRUE(cabled.key_refused.empty());
    EXPECT_TRUE(book.key_refused.empty());
    clock->advance(121s);
    pass({device("AAA")});
    EXPECT_EQ(shown_by_default(logs, told), 3u);
    // Confirmed at an endpoint: taken too.
    probe.answer("AAA", "10.0.0.6", IdentifyProbeResult::reported("AAA"));
    // Waits out the back-off from the refusal just before; without it the new answer would not be
    // asked for.
    clock->advance(121s);
    auto found = pass({device("AAA")});
    EXPECT_TRUE(found.confirmed.contains("AAA"));
    EXPECT_TRUE(found.key_refused.empty());
}

// Builds on a newly generated record, so our own half is valid and only the spliced-in phone keys
// decide how the record is judged. Empty keys leave it as generated, which stands for a record
// without the phone's identity.
std::filesystem::path write_identity(const vt::TempDir& dir, const std::string& udid, const std::string& device_keys) {
    handlet::RpPairingFile record = handlet::RpPairingFile::generate();
    const auto bytes = record.to_plist_bytes();
    std::string text(bytes.begin(), bytes.end());
    // The last closing tag is the one of the outermost dictionary, so the keys land at the top
    // level even if the record holds nested ones. If the tag were not found, the second substr
    // would throw.
    const auto end = text.rfind("</dict>");
    text = text.substr(0, end) + device_keys + text.substr(end);
    const auto rel = std::filesystem::path("devices") / udid / "rp-pairing.plist";
    std::filesystem::create_directories((dir.path() / rel).parent_path());
    dir.write(rel, std::string_view(text));
    return dir.path() / rel;
}

// A damaged identity of the phone is never offered to a peer and its status
// says to pair again; a record from before the identity was kept is used and
// said once, at a level the default filter shows.
TEST(WifiCredentials, DamagedRecordsAreLeftOutAndRecordsWithoutTheIdentityAreTold) {
    vt::TempDir dir;
    const std::string key = "\t<key>device_public_key</key>\n\t<data>11111111111111111111111111111111111111111111</data>\n";
    // DAMAGED has an integer where the identifier is text. LONGKEY has a text identifier, so its
    // key data is what spoils it. LEGACY has neither key, which is not damage.
    const std::vector<WifiCredentialDevice> credentials = {
        {"DAMAGED", write_identity(dir, "DAMAGED", "\t<key>device_identifier</key>\n\t<integer>8110</integer>\n")},
        {"LEGACY", write_identity(dir, "LEGACY", "")},
        {"LONGKEY", write_identity(dir, "LONGKEY", "\t<key>device_identifier</key>\n\t<string>PHONE</string>\n" + key)},
    };
    vt::LogCapture logs;
    IdentifyBook book;
    // Repeating the check on one book tells status from log: the damaged records are returned on
    // each tick, while the log counts after the loop stay at one for each record.
    for (int tick = 0; tick < 3; ++tick) {
        const WifiCredentialCheck checked = check_wifi_credentials(&book, credentials);
        ASSERT_EQ(checked.usable.size(), 1u);
        EXPECT_EQ(checked.usable[0].udid, "LEGACY");
        ASSERT_EQ(checked.damaged.size(), 2u);
        for (const char* udid : {"DAMAGED", "LONGKEY"})
            EXPECT_NE(checked.damaged.at(udid).find("holds a damaged identity of the phone; pair the phone again over USB"),
                      std::string::npos)
                << checked.damaged.at(udid);
    }
    EXPECT_EQ(shown_by_default(logs, "the Wi-Fi pairing record cannot be used; pair the phone again over USB"), 2u);
    EXPECT_EQ(shown_by_default(logs, "holds no identity of the phone, so the phone is not authenticated"), 1u);
    EXPECT_EQ(field(logs, "holds no identity of the phone", "udid"), "LEGACY");
}

// A record is read again only once its file changed: one that stays damaged
// is not parsed (and its reader's warnings not said) on every tick, and the
// checks over the kept reads are the same as over fresh ones.
TEST(WifiCredentials, ARecordIsReadAgainOnlyOnceItsFileChanged) {
    vt::TempDir dir;
    const auto rel = std::filesystem::path("devices") / "BROKEN" / "rp-pairing.plist";
    std::filesystem::create_directories((dir.path() / rel).parent_path());
    // This record fails on its own key bytes and draws a warning from the reader. It has no phone
    // identity to be damaged, so the check below still counts it as usable.
    dir.write(rel, std::string_view("<plist version=\"1.0\"><dict><key>identifier</key><string>x</string></dict></plist>"));
    const std::vector<WifiCredentialDevice> credentials = {
        {"BROKEN", dir.path() / rel},
        {"DAMAGED", write_identity(dir, "DAMAGED", "\t<key>device_identifier</key>\n\t<integer>8110</integer>\n")},
    };
    vt::LogCapture logs;
    // Counts over the whole capture at each call, so the figure grows through the test: 1 after
    // the three ticks, 2 after the file is replaced.
    auto reader_warnings = [&] {
        std::size_t n = 0;
        for (const auto& e : logs.sink().events()) n += e.message.find("plist did not contain valid public key bytes") != std::string::npos;
        return n;
    };
    IdentifyBook book;
    // Starts empty, so the first tick has to read both files.
    WifiRecordReads reads;
    for (int tick = 0; tick < 3; ++tick) {
        // The last tick's reads go in and the new ones replace them. Passing an empty set each
        // time would parse BROKEN three times and log three warnings.
        reads = read_wifi_records(credentials, reads);
        const WifiCredentialCheck checked = check_wifi_credentials(&book, credentials, reads);
        ASSERT_EQ(checked.usable.size(), 1u);
        EXPECT_EQ(checked.usable[0].udid, "BROKEN");
        EXPECT_EQ(checked.damaged.count("DAMAGED"), 1u);
    }
    EXPECT_EQ(reader_warnings(), 1u);
    EXPECT_EQ(shown_by_default(logs, "the Wi-Fi pairing record cannot be used; pair the phone again over USB"), 1u);

    // A new file is read again.
    std::filesystem::remove(dir.path() / rel);
    // The new text is one byte longer than the old, so the file differs in size as well as in
    // content.
    dir.write(rel, std::string_view("<plist version=\"1.0\"><dict><key>identifier</key><string>yz</string></dict></plist>"));
    // BROKEN still has no valid key, so reading it again adds exactly one warning.
    reads = read_wifi_records(credentials, reads);
    EXPECT_EQ(reader_warnings(), 2u);
}

}  // namespace wireless_identify_test
