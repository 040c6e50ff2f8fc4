// The health of Wi-Fi credentials from tick to tick: which refusals count,
// when a credential is rejected, the automatic re-mint over the cable with
// its cool-down and its limit, and a working contact that starts afresh.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "veltrani/agent/pairing_repair.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/temp_dir.hpp"

// Named, not anonymous: unity batches put several test files in one unit.
namespace pairing_repair_test {

using namespace std::chrono_literals;
using namespace veltrani::agent;
using veltrani::core::ControllerError;
using veltrani::core::CtlResult;
using veltrani::state::PairingHealth;
namespace vt = veltrani::testing;

// Base of the fake time, in unix seconds as now_unix_s takes it. The tests use offsets from it,
// such as kNow + 299 and kNow + 300 on either side of a 300-second limit.
constexpr std::uint64_t kNow = 1767225600;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Keeps the order of the events, so comparing the whole vector also proves that nothing else was
// logged in between.
std::vector<std::string> messages(vt::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.sink().events()) out.push_back(e.message);
    return out;
}

std::string field(vt::LogCapture& logs, std::string_view message, std::string_view name) {
    for (const auto& e : logs.sink().events())
        if (e.message == message)
            for (const auto& f : e.fields)
                if (f.name == name) return f.value;
    return "<none>";
}

// The minting job as the blocking pool runs it: counts, and fails on demand.
struct MintScript {
    // Raised before the failure switch is looked at, so a failed mint counts as an attempt too.
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    std::mutex mutex;
    // Written under the mutex; the tests read it once tick has returned.
    std::vector<veltrani::core::MintFrom> froms;
};

// A fixture whose data folder, log and device calls are its own. The tests seed files, run one or
// more ticks, then look at the stored health, the log and what the scripted calls recorded.
class PairingHealthTest : public ::testing::Test {
protected:
    // The content is only a filler. What matters to tick is the folder this leaves under devices/,
    // because tick takes the folder names there as the devices with a credential.
    void credential(const std::string& udid) {
        agent_test::write_file(*veltrani::state::device_rp_pairing_path(data(), udid), "record");
    }
    std::filesystem::path data() const { return tmp_.path(); }
    // Asks for the file itself, so that a test can tell a record that was never written or was
    // removed from one that holds zeros.
    bool health_file(const std::string& udid) const {
        return std::filesystem::exists(*veltrani::state::device_pairing_health_path(data(), udid));
    }

    PairingRepairDeps deps() {
        PairingRepairDeps d;
        // The lambda captures its own shared_ptr, not the fixture, so the script stays alive for
        // as long as a copy of the job does.
        auto mint = mint_;
        d.mint = [mint](std::string, std::filesystem::path, veltrani::core::MintFrom from)
            -> asio::awaitable<CtlResult<void>> {
            ++mint->calls;
            {
                std::lock_guard lock(mint->mutex);
                mint->froms.push_back(from);
            }
            if (mint->fail) co_return veltrani::err(ControllerError::io("lockdown connect: Connection refused"));
            co_return CtlResult<void>{};
        };
        // Notes both the udid asked for and the udid of the controller handed over. "AAA:AAA" thus
        // shows that the two belong to the same device.
        d.arm_wireless = [this](std::string udid, const veltrani::core::DeviceController* c) -> asio::awaitable<void> {
            armed.push_back(udid + ":" + c->udid());
            co_return;
        };
        // Vouches for any address by default; the attribution test puts its own version in place
        // of this one.
        d.check_device_at_address = [this](std::string udid, asio::ip::address a) -> asio::awaitable<CtlResult<bool>> {
            checked.push_back(udid + "@" + a.to_string());
            co_return true;
        };
        return d;
    }

    // One tick's step for the credential devices, with these refusals.
    HealthMap tick(UdidSet refused, std::uint64_t now, UdidSet cable = {}, UdidSet tunnel = {}) {
        // The fields visible and enumeration_complete keep their defaults here, so a refusal
        // passed to tick counts because it is attributed, not because the device was listed.
        PairingHealthInput in;
        in.data_dir = data();
        // directory_iterator throws when the folder is missing, so a test without credentials has
        // to create an empty devices/ first.
        for (const auto& entry : std::filesystem::directory_iterator(data() / "devices"))
            in.credential_devices.push_back(entry.path().filename().string());
        // The order of a directory listing is unspecified; sorting makes the ticks repeatable.
        std::sort(in.credential_devices.begin(), in.credential_devices.end());
        // Has to come before the next line, which moves the set away. The refused devices share
        // one address, since these tests do not look at it.
        for (const auto& udid : refused) in.refusals.emplace(udid, ip("10.0.0.5"));
        in.attributed = std::move(refused);
        in.cable = std::move(cable);
        in.tunnel = std::move(tunnel);
        in.now_unix_s = now;
        return vt::run(keep_pairing_health(std::move(in), deps()));
    }

    vt::LogCapture logs;
    std::shared_ptr<MintScript> mint_ = std::make_shared<MintScript>();
    std::vector<std::string> armed;
    std::vector<std::string> checked;

private:
    vt::TempDir tmp_;
};

TEST_F(PairingHealthTest, ThreeCountedRefusalsRejectTheCredentialAndAFourthChangesNothing) {
    credential("AAA");
    // BBB has a credential but is never refused, so it is part of the ticks and must still get no
    // file.
    credential("BBB");
    // The first two refusals are only stored. The third reaches the limit, and from then on the
    // device is in the returned map.
    for (std::uint32_t n = 1; n <= 3; ++n) {
        auto needed = tick({"AAA"}, kNow + n);
        EXPECT_EQ(read_pairing_health(data(), "AAA").refusals, n);
        EXPECT_EQ(needed.contains("AAA"), n == 3);
    }
    EXPECT_FALSE(health_file("BBB")) << "an untouched device's record is not written";
    // The third refusal logs the rejection in place of another update, not in addition to it.
    EXPECT_EQ(messages(logs), (std::vector<std::string>{
                                  "pairing health updated", "pairing health updated",
                                  "wireless credential rejected by the device; it needs re-minting over a cable"}));
    EXPECT_EQ(field(logs, "wireless credential rejected by the device; it needs re-minting over a cable", "refusals"),
              "3");
    // With the log emptied, the fourth refusal must leave no event and no higher count: the number
    // stays at 3 once the credential is rejected.
    logs.sink().clear();
    auto needed = tick({"AAA"}, kNow + 4);
    EXPECT_TRUE(logs.sink().events().empty());
    EXPECT_EQ(needed.at("AAA").refusals, 3u);
    EXPECT_EQ(mint_->calls, 0) << "not on the cable";
}

TEST_F(PairingHealthTest, ARefusalCountsWhenPinnedOnTheDeviceOrSeenByACompleteListing) {
    // A refusal counts when it is attributed, or when the device is visible and the enumeration
    // was complete. Visible alone (third case) or complete alone (fourth) leaves the count at 0.
    struct Case {
        const char* name;
        bool attributed, visible, complete, counted;
    } cases[] = {
        {"attributed", true, false, false, true},
        {"listed by a complete enumeration", false, true, true, true},
        {"listed by an incomplete enumeration", false, true, false, false},
        {"neither", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that the count starts from 0 and not from what the case
        // before stored.
        vt::TempDir dir;
        agent_test::write_file(*veltrani::state::device_rp_pairing_path(dir.path(), "AAA"), "record");
        PairingHealthInput in;
        in.data_dir = dir.path();
        in.credential_devices = {"AAA"};
        in.refusals = {{"AAA", ip("10.0.0.5")}};
        if (c.attributed) in.attributed = {"AAA"};
        if (c.visible) in.visible = {"AAA"};
        in.enumeration_complete = c.complete;
        in.now_unix_s = kNow;
        vt::run(keep_pairing_health(std::move(in), deps()));
        EXPECT_EQ(read_pairing_health(dir.path(), "AAA").refusals, c.counted ? 1u : 0u);
    }
}

TEST_F(PairingHealthTest, AttributionProbesOnlyWhatTheListingCannotVouchFor) {
    auto clock = std::make_shared<vt::ManualClock>();
    PairingRepairDeps d = deps();
    // The udid picks the outcome: OTHER is another device, FAILS an error, HANGS no answer, and
    // the rest are the device asked for.
    d.check_device_at_address = [this](std::string udid, asio::ip::address) -> asio::awaitable<CtlResult<bool>> {
        checked.push_back(udid);
        if (udid == "OTHER") co_return false;
        if (udid == "FAILS") co_return veltrani::err(ControllerError::io("lockdown session: closed"));
        if (udid == "HANGS") {
            // Stands for a device that does not answer. The timer would fire only after an hour,
            // so the expected timeout message must come from the limit on the probe.
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await never.async_wait(asio::use_awaitable);
        }
        co_return true;
    };
    const UdidAddressMap refusals{{"FAILS", ip("10.0.0.3")}, {"HANGS", ip("10.0.0.4")}, {"LISTED", ip("10.0.0.2")},
                                  {"OTHER", ip("10.0.0.1")}, {"SAME", ip("10.0.0.6")}};
    const UdidSet attributed =
        vt::run_on_clock(*clock, attribute_refusals(refusals, UdidSet{"LISTED"}, true, d, clock));
    // Only a probe that answers yes puts a device in this set. LISTED is left out because the
    // complete listing already makes its refusal count in keep_pairing_health.
    EXPECT_EQ(attributed, UdidSet{"SAME"});
    // LISTED is missing: it was not probed. A failed or timed-out probe does not stop those after
    // it.
    EXPECT_EQ(checked, (std::vector<std::string>{"FAILS", "HANGS", "OTHER", "SAME"}));
    EXPECT_TRUE(logs.sink().contains("attribution: 10.0.0.1 is someone else's device; refusal discarded"));
    EXPECT_TRUE(logs.sink().contains("attribution: 10.0.0.6 is this device; its refusal counts"));
    EXPECT_TRUE(logs.sink().contains("attribution probe of 10.0.0.4 failed: the operation timed out"));
    EXPECT_TRUE(logs.sink().contains("attribution probe of 10.0.0.3 failed: device I/O error: lockdown session: closed"));
    EXPECT_TRUE(logs.sink().contains("attribution: could not tell who is at 10.0.0.3; refusal not counted"));

    // An incomplete listing vouches for nobody.
    checked.clear();
    vt::run_on_clock(*clock, attribute_refusals(UdidAddressMap{{"LISTED", ip("10.0.0.2")}}, UdidSet{"LISTED"}, false,
                                                d, clock));
    EXPECT_EQ(checked, std::vector<std::string>{"LISTED"});
}

TEST_F(PairingHealthTest, ARejectedCredentialOnTheCableIsReMintedAndForgotten) {
    credential("AAA");
    // Three stored refusals are a rejected credential, so the test can begin there without three
    // ticks.
    PairingHealth rejected;
    rejected.refusals = 3;
    write_pairing_health(data(), "AAA", rejected);
    // No refusal in this tick: the stored rejection and the cable are enough to start the re-mint.
    auto needed = tick({}, kNow, UdidSet{"AAA"});
    EXPECT_TRUE(needed.empty());
    EXPECT_EQ(mint_->calls, 1);
    EXPECT_EQ(mint_->froms, std::vector<veltrani::core::MintFrom>{veltrani::core::MintFrom::FreshIdentity});
    // Success removes the record instead of writing one with zeros.
    EXPECT_FALSE(health_file("AAA"));
    EXPECT_EQ(field(logs, "repairing wireless credential over the cable", "attempt"), "1");
    EXPECT_TRUE(logs.sink().contains("wireless credential re-minted"));
    EXPECT_EQ(armed, std::vector<std::string>{"AAA:AAA"});
}

TEST_F(PairingHealthTest, AFailedReMintCostsARepairAndWaitsOutItsCoolDown) {
    credential("AAA");
    PairingHealth rejected;
    rejected.refusals = 3;
    // Set so that the test can see a failed repair keep the time of the last working contact.
    rejected.verified_at = kNow - 1000;
    write_pairing_health(data(), "AAA", rejected);
    mint_->fail = true;
    auto needed = tick({}, kNow, UdidSet{"AAA"});
    // What a failure leaves: refusals back to 0, one repair spent, the time of the attempt, and
    // verified_at untouched.
    PairingHealth after;
    after.repairs = 1;
    after.last_repair_at = kNow;
    after.verified_at = kNow - 1000;
    EXPECT_EQ(read_pairing_health(data(), "AAA"), after);
    EXPECT_TRUE(needed.empty()) << "its refusals start again from 0";
    EXPECT_EQ(field(logs, "could not re-mint the wireless credential", "error"),
              "device I/O error: lockdown connect: Connection refused");
    EXPECT_TRUE(armed.empty());

    // Refused three times more within the cool-down: no new attempt yet.
    for (std::uint64_t t : {10, 20, 30}) needed = tick({"AAA"}, kNow + t, UdidSet{"AAA"});
    // By kNow + 30 the count is 3 again and the cable is there, but the last attempt was only 30
    // seconds ago, so the mint is not called.
    EXPECT_EQ(mint_->calls, 1);
    ASSERT_TRUE(needed.contains("AAA"));
    EXPECT_EQ(needed.at("AAA").repairs, 1u);
    // The cool-down is 300 seconds with the end included: 299 seconds after the failure nothing
    // happens, at 300 the second attempt runs.
    tick({}, kNow + 299, UdidSet{"AAA"});
    EXPECT_EQ(mint_->calls, 1);
    tick({}, kNow + 300, UdidSet{"AAA"});
    EXPECT_EQ(mint_->calls, 2);
    EXPECT_EQ(field(logs, "could not re-mint the wireless credential", "attempt"), "1");
    EXPECT_EQ(read_pairing_health(data(), "AAA").repairs, 2u);
}

TEST_F(PairingHealthTest, AfterThreeRepairsOnlyANewSetUpHelps) {
    credential("AAA");
    PairingHealth spent;
    spent.refusals = 3;
    spent.repairs = 3;
    // The last repair is 10000 seconds back, far beyond the cool-down, so it is the limit of three
    // repairs alone that holds the mint back.
    spent.last_repair_at = kNow - 10000;
    write_pairing_health(data(), "AAA", spent);
    auto needed = tick({"AAA"}, kNow, UdidSet{"AAA"});
    EXPECT_EQ(mint_->calls, 0);
    ASSERT_TRUE(needed.contains("AAA"));
    EXPECT_EQ(needed.at("AAA").repairs, 3u);
}

TEST_F(PairingHealthTest, AWorkingWifiContactStartsAfreshAndIsStampedEveryFiveMinutes) {
    credential("AAA");
    // The tunnel set is what tells the tick that the device was reached with its credential.
    tick({}, kNow, {}, UdidSet{"AAA"});
    EXPECT_EQ(read_pairing_health(data(), "AAA").verified_at, kNow);
    // Within 300 seconds of the last stamp the file keeps the old time, so a steady contact does
    // not rewrite it on each tick.
    tick({}, kNow + 299, {}, UdidSet{"AAA"});
    EXPECT_EQ(read_pairing_health(data(), "AAA").verified_at, kNow);
    tick({}, kNow + 300, {}, UdidSet{"AAA"});
    EXPECT_EQ(read_pairing_health(data(), "AAA").verified_at, kNow + 300);

    PairingHealth rejected;
    rejected.refusals = 3;
    rejected.repairs = 2;
    rejected.last_repair_at = kNow;
    // Replaces the stored record with a rejected one that has no verified_at, as if the contact
    // had been lost since.
    write_pairing_health(data(), "AAA", rejected);
    logs.sink().clear();
    auto needed = tick({}, kNow + 400, {}, UdidSet{"AAA"});
    EXPECT_TRUE(needed.empty());
    // One contact clears the refusals and also the two spent repairs, so the device gets its full
    // number of repairs back.
    PairingHealth fresh;
    fresh.verified_at = kNow + 400;
    EXPECT_EQ(read_pairing_health(data(), "AAA"), fresh);
    EXPECT_EQ(messages(logs), std::vector<std::string>{"wireless credential accepted again"});
}

TEST_F(PairingHealthTest, NoCredentialDeviceMeansNothingToKeep) {
    // Needed by tick, which lists this folder. It stays empty: AAA is refused and on the cable,
    // yet has no credential to keep a record for.
    std::filesystem::create_directories(data() / "devices");
    auto needed = tick({"AAA"}, kNow, UdidSet{"AAA"});
    EXPECT_TRUE(needed.empty());
    EXPECT_FALSE(health_file("AAA"));
    EXPECT_EQ(mint_->calls, 0);
}

}  // namespace pairing_repair_test
