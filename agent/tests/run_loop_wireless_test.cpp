// The run loop's Wi-Fi side with a scripted mDNS browser and scripted
// probes, on a hand-moved clock against the fake usbmux: a browser starts
// once a credential device is off the cable, an endpoint it finds is probed
// and handed to a Wi-Fi tunnel rail, a network change wipes what was known,
// and a browser that dies is rebuilt (or, when it cannot start, tried again
// after 30 s).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "veltrani/async/time_limit.hpp"
#include "fake_device_ops.hpp"
#include "scripted_browser.hpp"
#include "test_support.hpp"
#include "handlet/rpairing/rp_pairing_file.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/agent/run_loop.hpp"
#include "veltrani/core/wifi_tunnel.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/state/remediation.hpp"
#include "veltrani/state/status.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"

// Named, not anonymous: unity batches put several test files in one unit.
namespace run_loop_wireless_test {

using namespace std::chrono_literals;
using namespace veltrani::agent;
namespace vt = veltrani::testing;

const std::string kPhone = "00008110-000A1B2C3D4E5F60";

// Runs the real run_agent_loop on its own thread while the test thread moves the clock and reads
// results. Set the script's first findings, repair and hang_probes before start(), then call
// await_tick() for the first tick and tick() for later ones. What both threads touch is behind a
// mutex or atomic.
class WirelessLoop {
public:
    // The empty device list keeps the phone off the cable, and the record written under its udid
    // makes it a device with a credential; the two together are what the loop's wireless side
    // needs. data() can be used here because tmp_ is declared, and so built, before phone_.
    WirelessLoop() : phone_(R"({"port": 27015, "devices": []})") {
        agent_test::write_file(*veltrani::state::device_rp_pairing_path(data(), kPhone), "record");
    }
    ~WirelessLoop() {
        // Without start() there is no thread to end. After it, the thread must be joined here,
        // because destroying a joinable std::thread terminates the process.
        if (!thread_.joinable()) return;
        arms_->fire(ExitReason::ShutdownSignal);
        // The hand-moved clock stands still by itself, so a loop waiting on it while shutting down
        // would not get on. Every 10 ms of real time gives it one more second, for up to 1000
        // steps.
        for (int i = 0; i < 1000 && !ended_; ++i) {
            std::this_thread::sleep_for(10ms);
            clock_->advance(1s);
        }
        thread_.join();
    }

    void start() {
        RunLoopOptions options;
        options.clock = clock_;
        options.arms = arms_;
        // Browsers built by the loop share this script, so an edit from the test thread shows up
        // at the loop's next look, whichever browser is running by then.
        options.start_discovery_browser = agent_test::scripted_start(script, clock_);
        // A scripted probe whose answer depends on the address alone: .5 is our phone, .7 refuses
        // the pairing, .8 fails authentication, .6 refuses the Wi-Fi key, and the rest, such as
        // .9, report somebody else's udid.
        options.identify_probe = [this](std::filesystem::path record,
                                        RailEndpoint endpoint) -> asio::awaitable<IdentifyProbeResult> {
            {
                // Noted before the wait below, so a probe that hangs is still visible in probes().
                // The lock ends with this block, since holding it across a suspension would block
                // the test thread.
                std::lock_guard lock(mutex_);
                probes_.push_back(record.filename().string() + "@" + endpoint.address.to_string());
            }
            // One hour is far beyond the 2 s the shutdown tests allow, so a run that ends in time
            // must have abandoned this wait.
            if (hang_probes) co_await veltrani::async::sleep_for(std::chrono::hours(1));
            if (endpoint.address.to_string() == "10.0.0.5") co_return IdentifyProbeResult::reported(kPhone);
            // The failure carries both a text with the shared prefix and a typed cause. Keep the
            // two in step when changing a case: tests look at the resulting log and status texts
            // as well as at the counts.
            if (endpoint.address.to_string() == "10.0.0.7")
                co_return IdentifyProbeResult::failed(
                    veltrani::core::ControllerError::tunnel_failed(std::string(veltrani::core::kPairingRefusedPrefix) +
                                                                   "pair-verify: Pair verify failed")
                        .with_cause(veltrani::state::ErrorCause::PairingRefused));
            if (endpoint.address.to_string() == "10.0.0.8")
                co_return IdentifyProbeResult::failed(veltrani::core::ControllerError::tunnel_failed(
                    std::string(veltrani::core::kNotAuthenticatedPrefix) +
                    "remote pair-verify at 10.0.0.8:49152 failed on both framings (raw RPPairing: pair-verify: Device "
                    "not authenticated: bad device signature in pair-verify message 2)")
                    .with_cause(veltrani::state::ErrorCause::PhoneNotAuthenticated));
            if (endpoint.address.to_string() == "10.0.0.6")
                co_return IdentifyProbeResult::failed(
                    veltrani::core::ControllerError::tunnel_failed(
                        "TLS-PSK/CDTunnel: bad record MAC: the phone no longer takes this computer's Wi-Fi key; pair "
                        "the phone again over USB (TLS Alert after Finished: level=2 desc=20 (bad_record_mac))")
                        .with_cause(veltrani::state::ErrorCause::WifiKeyRefused));
            co_return IdentifyProbeResult::reported("SOMEONE-ELSE");
        };
        // Copied at this point, so deps assigned to repair after start() do not reach the loop.
        // Left empty, the loop runs with no repair deps.
        options.pairing_repair = repair;
        // Stands in for building a rail's controller. The spec is kept so a test can see what was
        // asked for and how often, and the fake takes the udid from the spec so that it answers as
        // the device it was built for.
        options.make_controller = [this](const ControllerSpec& spec) -> std::shared_ptr<veltrani::core::DeviceOps> {
            std::lock_guard lock(mutex_);
            specs_.push_back(spec);
            auto ops = std::make_shared<agent_test::FakeDeviceOps>();
            ops->facts.udid = spec.udid;
            return ops;
        };
        // Spawned before the thread starts, because io_context::run() returns at once when it has
        // no work. The handler sets ended_ whether the loop returned or threw; the exception
        // itself is dropped.
        asio::co_spawn(ctx_, run_agent_loop(data(), std::move(options)), [this](std::exception_ptr, RunEnd) { ended_ = true; });
        thread_ = std::thread([this] { ctx_.run(); });
    }

    // Waits (in real time) for the tick in progress to write its index and
    // the loop to wait for its next tick; then takes the index away.
    bool await_tick() {
        const auto index = data() / "devices.json";
        // Up to 10 s of real time for the index to appear, then up to 10 s more for the loop to go
        // to sleep. False means one of the two did not happen.
        for (int i = 0; i < 1000; ++i) {
            if (std::filesystem::exists(index)) {
                for (int j = 0; j < 1000; ++j) {
                    // The index alone is not enough: the tick may still be running after writing
                    // it, and a clock moved then would be ahead of the wait it is meant to end.
                    if (clock_->pending_waits() >= 1) {
                        // With the file gone, the next one seen must come from a later tick. Left
                        // in place, it would let the next await_tick() return on old results.
                        std::filesystem::remove(index);
                        return true;
                    }
                    std::this_thread::sleep_for(10ms);
                }
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // Moves the clock and waits for the tick that follows.
    bool tick(std::chrono::seconds by = 1s) {
        // Relies on an earlier await_tick() having removed the index and seen the loop asleep,
        // which is why each test calls that once right after start().
        clock_->advance(by);
        return await_tick();
    }

    std::vector<std::string> probes() const {
        // Returns a copy made under the lock, since the loop's thread may append while the test
        // reads.
        std::lock_guard lock(mutex_);
        return probes_;
    }
    std::vector<ControllerSpec> specs() const {
        std::lock_guard lock(mutex_);
        return specs_;
    }
    std::filesystem::path data() const { return tmp_.path() / "data"; }

    // Fires the shutdown without moving the clock: whether the loop ended
    // within `limit` of real time.
    bool shut_down_within(std::chrono::milliseconds limit) {
        arms_->fire(ExitReason::ShutdownSignal);
        // Counts sleeps rather than measuring time: a limit of 2 s is 200 steps of 10 ms, with
        // ended_ looked at before each. As the clock stays put, a wait on it has to be ended by
        // the shutdown itself.
        for (auto waited = 0ms; waited < limit && !ended_; waited += 10ms) std::this_thread::sleep_for(10ms);
        return ended_;
    }

    std::shared_ptr<agent_test::BrowserScript> script = std::make_shared<agent_test::BrowserScript>();
    std::optional<PairingRepairDeps> repair;
    std::atomic<bool> hang_probes{false};  // a probe answers only when given up
    vt::ManualClock& clock() { return *clock_; }

private:
    vt::TempDir tmp_;
    vt::FakePhone phone_;
    std::shared_ptr<vt::ManualClock> clock_ = std::make_shared<vt::ManualClock>();
    std::shared_ptr<ExitArms> arms_ = std::make_shared<ExitArms>();
    // Guards probes_ and specs_, which the loop's thread writes and the test reads. Mutable so
    // that the const getters can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> probes_;
    std::vector<ControllerSpec> specs_;
    // Declared after the clock, the mutex and the two records, so it is destroyed before them:
    // coroutine frames still suspended in it go while the things they refer to exist.
    asio::io_context ctx_;
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Compares the whole message, not a part of it, so rewording a log line in the agent turns the
// count to 0 here.
std::size_t count(vt::LogCapture& logs, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : logs.sink().events()) n += e.message == message ? 1 : 0;
    return n;
}

std::string field(vt::LogCapture& logs, std::string_view message, std::string_view name) {
    for (const auto& e : logs.sink().events())
        if (e.message == message)
            for (const auto& f : e.fields)
                if (f.name == name) return f.value;
    return "<none>";
}

// The plain path from browser to rail, followed over four ticks: start the browser, probe its
// endpoint, build the controller, then leave all three alone.
TEST(RunLoopWireless, AnEndpointFoundOverMdnsIsProbedAndGivenToAWifiTunnelRail) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    // Declared before the loop, and so destroyed after it: the loop's thread can log until the
    // destructor has joined it.
    vt::LogCapture logs;
    WirelessLoop loop;
    loop.script->set_endpoints({{"phone._remotepairing._tcp.local.", 49152, asio::ip::make_address("10.0.0.5")}});
    loop.start();
    // The first tick starts the browser; the next one uses it.
    ASSERT_TRUE(loop.await_tick());
    EXPECT_EQ(loop.script->start_count(), 1);
    EXPECT_EQ(count(logs, "started mDNS browser (a bootstrapped device is off-cable)"), 1u);
    EXPECT_TRUE(loop.probes().empty());

    ASSERT_TRUE(loop.tick());
    // The entry is the record's file name and the address, which shows that the device's own
    // record was offered there, and once.
    EXPECT_EQ(loop.probes(), std::vector<std::string>{"rp-pairing.plist@10.0.0.5"});
    const auto specs = loop.specs();
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].udid, kPhone);
    ASSERT_TRUE(specs[0].wifi);
    EXPECT_EQ(specs[0].wifi->address, asio::ip::make_address("10.0.0.5"));
    EXPECT_EQ(specs[0].wifi->port, 49152);
    // The rail is given the path of the pairing record, together with the address and port taken
    // from the browser's endpoint.
    EXPECT_EQ(specs[0].wifi->pairing_file, *veltrani::state::device_rp_pairing_path(loop.data(), kPhone));

    // Later ticks find the device without probing it again, and the
    // running browser is kept.
    ASSERT_TRUE(loop.tick());
    ASSERT_TRUE(loop.tick());
    EXPECT_EQ(loop.probes().size(), 1u);
    EXPECT_EQ(loop.specs().size(), 1u) << "the rail is kept, not rebuilt";
    EXPECT_EQ(loop.script->start_count(), 1);
}

// Shows the wipe by its effect: a stranger's address still deep in its back-off is probed again at
// once.
TEST(RunLoopWireless, ANetworkChangeForgetsEveryAddressAndItsBackoff) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    WirelessLoop loop;
    // Someone else's phone: probed once, then left alone for 120 s.
    loop.script->set_endpoints({{"other._remotepairing._tcp.local.", 49152, asio::ip::make_address("10.0.0.9")}});
    loop.start();
    ASSERT_TRUE(loop.await_tick());
    ASSERT_TRUE(loop.tick());
    ASSERT_TRUE(loop.tick());
    EXPECT_EQ(loop.probes().size(), 1u);
    EXPECT_TRUE(loop.specs().empty());

    // The browser hands this flag over once and resets it, so a single edit means a single network
    // change.
    loop.script->edit([](agent_test::BrowserScript& s) { s.network_changed = true; });
    ASSERT_TRUE(loop.tick());
    EXPECT_EQ(field(logs, "this Mac's network changed — retrying wireless discovery from scratch", "dropped"), "1");
    // Two seconds of the loop's clock separate the two probes, against a back-off of 120 s, so the
    // second can come only from the wipe.
    EXPECT_EQ(loop.probes().size(), 2u) << "probed again in the tick that noticed the change";
}

// Takes the browser through four starts: the first, a rebuild after the daemon stops, a rebuild
// that fails, and the retry.
TEST(RunLoopWireless, ADeadBrowserIsRebuiltAndOneThatCannotStartIsRetriedAfter30s) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    WirelessLoop loop;
    loop.start();
    ASSERT_TRUE(loop.await_tick());
    EXPECT_EQ(loop.script->start_count(), 1);

    // Only the daemon is down here and browsing still counts as alive, so this covers one of the
    // two death signs by itself. A successful start sets both back to true.
    loop.script->edit([](agent_test::BrowserScript& s) { s.daemon = false; });
    ASSERT_TRUE(loop.tick());
    EXPECT_EQ(count(logs, "mDNS browser stopped working; rebuilding it"), 1u);
    EXPECT_EQ(loop.script->start_count(), 2) << "rebuilt in the same tick";

    // Now the other sign, with the replacement refusing to start as well. The scripted start
    // counts and timestamps an attempt before it fails, which is why the total still goes up to 3.
    loop.script->edit([](agent_test::BrowserScript& s) {
        s.alive = false;
        s.start_fails = true;
    });
    ASSERT_TRUE(loop.tick());
    EXPECT_EQ(count(logs, "mDNS browser stopped working; rebuilding it"), 2u);
    EXPECT_EQ(loop.script->start_count(), 3);
    EXPECT_EQ(field(logs, "mDNS browser unavailable; wireless rediscovery is off until it starts", "retry_in"), "30s");

    // A tick every second from here: the next start comes with the first
    // tick 30 s after the failed one, by the loop's own clock.
    loop.script->edit([](agent_test::BrowserScript& s) { s.start_fails = false; });
    // Stops as soon as the fourth start is seen. The limit of 40 ticks leaves room beyond the 30 s
    // and keeps a retry that never comes from looping forever.
    for (int i = 0; i < 40 && loop.script->start_count() < 4; ++i) ASSERT_TRUE(loop.tick(1s));
    const auto starts = loop.script->start_times();
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_GE(starts[3] - starts[2], 30s);
    // Ticks are 1 s apart, so the retry may land a little after the 30 s mark; 32 s allows for
    // that and still rules out a longer delay.
    EXPECT_LT(starts[3] - starts[2], 32s);
    // Four attempts, one of which failed and logs no start: three messages.
    EXPECT_EQ(count(logs, "started mDNS browser (a bootstrapped device is off-cable)"), 3u);
}

// A refusal from an address not yet known to be ours is charged to the device only after that
// address has been asked who it is.
TEST(RunLoopWireless, ARefusalPinnedOnTheDeviceCountsInItsPairingHealth) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    WirelessLoop loop;
    // Shared with the callback by value, so the counter lives as long as any copy of the deps the
    // loop holds.
    auto checked = std::make_shared<std::atomic<int>>(0);
    PairingRepairDeps deps;
    deps.check_device_at_address = [checked](std::string udid,
                                             asio::ip::address a) -> asio::awaitable<veltrani::core::CtlResult<bool>> {
        ++*checked;
        // Says yes for this one pair of udid and address, so a question about another device or
        // another address would not count as a refusal.
        co_return udid == kPhone && a.to_string() == "10.0.0.7";
    };
    loop.repair = deps;
    loop.script->set_endpoints({{"phone._remotepairing._tcp.local.", 49152, asio::ip::make_address("10.0.0.7")}});
    loop.start();
    ASSERT_TRUE(loop.await_tick());
    ASSERT_TRUE(loop.tick());
    EXPECT_EQ(checked->load(), 1) << "the device is on no listing: its address is asked who it is";
    EXPECT_EQ(read_pairing_health(loop.data(), kPhone).refusals, 1u);
    EXPECT_TRUE(logs.sink().contains("attribution: 10.0.0.7 is this device; its refusal counts"));
    EXPECT_TRUE(logs.sink().contains("identify: 10.0.0.7 is ours by lockdown"));
    // Vouched for, the address is ours now and has lost the 120 s back-off
    // it earned as a stranger: the next tick asks again.
    EXPECT_EQ(field(logs, "identify: 10.0.0.7 is not one of ours; backing off", "backoff_s"), "120");
    // One second later, far short of 120 s, yet the refusal count reaches 2: the address was asked
    // again because its stranger's back-off is gone.
    ASSERT_TRUE(loop.tick());
    EXPECT_EQ(read_pairing_health(loop.data(), kPhone).refusals, 2u);
    EXPECT_EQ(field(logs, "identify: 10.0.0.7 did not answer; retrying shortly", "known_ours"), "true");
}

// No endpoint is scripted, so the advice in the status comes from the stored health alone: two
// refusals are still below the limit, three ask for the cable, and three refusals after three
// repairs ask for a new set-up.
TEST(RunLoopWireless, AnOfflineDeviceWithARejectedCredentialAsksForTheCable) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    struct Case {
        std::uint32_t refusals, repairs;
        bool repair_needed;
        const char* remediation;
    } cases[] = {
        {2, 0, false, "Not on this network right now. It"},
        {3, 1, true, "Connect this device with a cable once to restore wireless. USB works normally meanwhile."},
        {3, 3, true, "Wireless needs setting up again for this device. Connect it with a cable and run Set Up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repairs);
        WirelessLoop loop;
        veltrani::state::PairingHealth health;
        health.refusals = c.refusals;
        health.repairs = c.repairs;
        // Has to be on disk before start(), because the status checked below is the one written by
        // the first tick.
        write_pairing_health(loop.data(), kPhone, health);
        loop.start();
        ASSERT_TRUE(loop.await_tick());
        const auto status =
            agent_test::read_file(*veltrani::state::device_status_path(loop.data(), kPhone)).value_or("");
        // The searched text has no closing quote, so it matches the beginning of the advice. The
        // first case relies on this, as it gives only the start of a longer sentence.
        EXPECT_NE(status.find(std::string("\"remediation\": \"") + c.remediation), std::string::npos) << status;
        // Compares whether the flag was found with whether it was expected, so the same line
        // checks both the presence and the absence of true.
        EXPECT_EQ(status.find("\"pairing_repair_needed\": true") != std::string::npos, c.repair_needed) << status;
    }
}

// Where the phone cannot be trusted over Wi-Fi, its status says so and what
// to do, instead of "not on this network": a record whose identity of the
// phone is damaged (never offered to any address), or a peer that answered
// for the phone and failed its check.
TEST(RunLoopWireless, AnUntrustedPhoneSaysToPairAgainOverUsb) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    struct Case {
        const char* name;
        bool damaged_record;
        const char* address;
        const char* error;
    } cases[] = {
        {"damaged record", true, "10.0.0.5", "holds a damaged identity of the phone; pair the phone again over USB"},
        {"impostor", false, "10.0.0.8", "bad device signature in pair-verify message 2) at 10.0.0.8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WirelessLoop loop;
        if (c.damaged_record) {
            // Starts from a freshly generated record, so the damage is confined to the one key
            // added below.
            handlet::RpPairingFile record = handlet::RpPairingFile::generate();
            const auto bytes = record.to_plist_bytes();
            std::string text(bytes.begin(), bytes.end());
            // The last closing tag belongs to the outermost dictionary; inserting just before it
            // puts the key at the top level even if the record holds nested ones.
            const auto end = text.rfind("</dict>");
            text = text.substr(0, end) + "\t<key>device_identifier</key>\n\t<string></string>\n" + text.substr(end);
            // Replaces the record the constructor wrote, and must do so before start() lets the
            // loop read it.
            agent_test::write_file(*veltrani::state::device_rp_pairing_path(loop.data(), kPhone), text);
        }
        loop.script->set_endpoints({{"phone", 49152, asio::ip::make_address(c.address)}});
        loop.start();
        ASSERT_TRUE(loop.await_tick());
        ASSERT_TRUE(loop.tick());
        const auto status =
            agent_test::read_file(*veltrani::state::device_status_path(loop.data(), kPhone)).value_or("");
        EXPECT_NE(status.find("\"remediation\": \"Wireless needs setting up again for this device. Connect it with a "
                              "cable and run Set Up.\""),
                  std::string::npos)
            << status;
        // In the impostor case the probe's own text ends at "message 2)"; the address after it
        // shows that the status adds where the failure happened.
        EXPECT_NE(status.find(c.error), std::string::npos) << status;
        EXPECT_NE(status.find("\"connected\": false"), std::string::npos) << status;
        if (c.damaged_record) {
            EXPECT_TRUE(loop.probes().empty());
        }
    }
}

// The phone at 10.0.0.6 takes pair-verify and refuses the TLS-PSK key: its
// status says so and to pair again, not "not on this network", and each
// refusal counts, so that at the third the repair's advice takes over.
TEST(RunLoopWireless, APhoneThatRefusesTheWifiKeySaysToPairAgainAndCountsAsARefusal) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    WirelessLoop loop;
    PairingRepairDeps deps;
    deps.check_device_at_address = [](std::string udid,
                                      asio::ip::address a) -> asio::awaitable<veltrani::core::CtlResult<bool>> {
        co_return udid == kPhone && a.to_string() == "10.0.0.6";
    };
    loop.repair = deps;
    loop.script->set_endpoints({{"phone._remotepairing._tcp.local.", 49152, asio::ip::make_address("10.0.0.6")}});
    loop.start();
    ASSERT_TRUE(loop.await_tick());
    ASSERT_TRUE(loop.tick());
    const auto status_path = *veltrani::state::device_status_path(loop.data(), kPhone);
    auto status = veltrani::state::read_device_status_json(agent_test::read_file(status_path).value_or(""));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->report.connected);
    EXPECT_EQ(status->report.error, std::string(kWifiKeyRefusedError));
    EXPECT_EQ(status->report.remediation, veltrani::state::kRemediationWifiKeyRefused);
    // One refusal is below the limit of three, so the advice at this stage comes from the refused
    // key and not from the pairing health.
    EXPECT_FALSE(status->report.pairing_repair_needed);
    EXPECT_EQ(status->report.cause, std::nullopt);
    EXPECT_EQ(read_pairing_health(loop.data(), kPhone).refusals, 1u);
    const std::string warned =
        "identify: the phone answered on Wi-Fi but refused this computer's Wi-Fi key (the TLS-PSK handshake failed); "
        "connect it with a cable and run `veltrani-gps-agent bootstrap` (or Set Up in the tray)";
    EXPECT_EQ(count(logs, warned), 1u);

    // Asked again (ours by lockdown now, so after 15 s): the third refusal
    // asks for the cable's repair; the error still says what happened.
    for (int i = 0; i < 40 && read_pairing_health(loop.data(), kPhone).refusals < 3; ++i) ASSERT_TRUE(loop.tick(5s));
    ASSERT_EQ(read_pairing_health(loop.data(), kPhone).refusals, 3u);
    // One more tick, so that the status read next is written with the count already at three.
    ASSERT_TRUE(loop.tick());
    status = veltrani::state::read_device_status_json(agent_test::read_file(status_path).value_or(""));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->report.pairing_repair_needed);
    EXPECT_EQ(status->report.remediation,
              "Connect this device with a cable once to restore wireless. USB works normally meanwhile.");
    EXPECT_EQ(status->report.error, std::string(kWifiKeyRefusedError));
    EXPECT_EQ(count(logs, warned), 1u) << "one address, told once";
    EXPECT_EQ(count(logs, "wireless credential rejected by the device; it needs re-minting over a cable"), 1u);
}

// A probe that does not answer does not hold back the shutdown: the tick
// is cut short where it waits.
TEST(RunLoopWireless, AShutdownCutsShortAProbeThatDoesNotAnswer) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    WirelessLoop loop;
    loop.hang_probes = true;
    loop.script->set_endpoints({{"phone._remotepairing._tcp.local.", 49152, asio::ip::make_address("10.0.0.5")}});
    loop.start();
    ASSERT_TRUE(loop.await_tick());
    // Moves the clock directly because tick() would wait for the end of a tick that is going to
    // hang in its probe.
    loop.clock().advance(1s);
    bool probing = false;
    for (int i = 0; i < 1000 && !probing; ++i) {
        // The shutdown must come while the probe is waiting, and the probe notes itself just
        // before it waits, so its entry is the sign to go on.
        probing = !loop.probes().empty();
        if (!probing) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(probing);
    EXPECT_TRUE(loop.shut_down_within(2s)) << "the shutdown waited for the probe";
    EXPECT_EQ(count(logs, "shutdown signal — clearing all rails before exit"), 1u);
}

// The same for the look at a refusing address (before any re-mint).
TEST(RunLoopWireless, AShutdownCutsShortTheLookAtARefusingAddress) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    vt::LogCapture logs;
    WirelessLoop loop;
    auto asked = std::make_shared<std::atomic<int>>(0);
    PairingRepairDeps deps;
    deps.check_device_at_address = [asked](std::string,
                                           asio::ip::address) -> asio::awaitable<veltrani::core::CtlResult<bool>> {
        // Counted before the long wait, so the test can tell that the question is under way and
        // not still to come.
        ++*asked;
        co_await veltrani::async::sleep_for(std::chrono::hours(1));
        co_return false;
    };
    loop.repair = deps;
    loop.script->set_endpoints({{"phone._remotepairing._tcp.local.", 49152, asio::ip::make_address("10.0.0.7")}});
    loop.start();
    ASSERT_TRUE(loop.await_tick());
    loop.clock().advance(1s);
    // Polls in real time for the probe to be refused and the address to be asked; firing earlier
    // would test an idle loop instead.
    for (int i = 0; i < 1000 && asked->load() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(asked->load(), 1);
    EXPECT_TRUE(loop.shut_down_within(2s)) << "the shutdown waited for the attribution";
}

}  // namespace run_loop_wireless_test
