// `bootstrap` against the fake phone on the fixed usbmux address (inside a
// network namespace of the test's own): usbmux and lockdown from
// testing/fake_phone.py, the remote-pairing service from the python pairing
// phone, which remembers the hosts it paired with.
#include <gtest/gtest.h>

#include "veltrani/json/json.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "handlet/rpairing/rp_pairing_file.hpp"
#include "test_support.hpp"
#include "veltrani/agent/bootstrap.hpp"
#include "veltrani/agent/control_files.hpp"
#include "veltrani/agent/rails/pairing_health.hpp"
#include "veltrani/platform/atomic_write.hpp"
#include "veltrani/state/control.hpp"
#include "veltrani/state/paths.hpp"
#include "veltrani/testing/log_capture.hpp"

using namespace veltrani;
namespace vt = veltrani::testing;
namespace fs = std::filesystem;
namespace json = veltrani::json;

namespace {

// Also serves as a selector: the first test passes its first eight characters, "00008110", and
// expects this device to be picked.
const std::string kBootstrapUdid = "00008110-000A1B2C3D4E";
// What a first pairing says before the phone asks for consent.
const std::string kNewPairingLine =
    "Pairing this computer with the phone for Wi-Fi — allow it on your iPhone when it asks.\n";

using veltrani::json::quote;

// What a test may change about the phone. The defaults describe one whose user agrees to pair,
// which accepts SetValue and which reports no Wi-Fi setting yet.
struct PhoneSetup {
    std::string consent = "consent";
    bool wireless_refused = false;  // SetValue refused; Wi-Fi debugging already on
};

// The certificates are shared by the whole suite, while each test gets its own work folder and
// phone. A test calls start() before bootstrap(), then reads the console output, the files under
// data() and the phone's own event log, where pairing conversations are numbered from 0 in the
// order they were held.
class Bootstrap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new vt::TempDir();
        // fixture_ holds paths to certificate, key and pair-record files, so the folder has to
        // stay until the last test of the suite is done.
        fixture_ = vt::make_pairing_fixture(certs_->path(), kBootstrapUdid);
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    void start(const PhoneSetup& s = {}) {
        // The port below is fixed, so an earlier phone has to be gone before the next one listens
        // on it.
        phone_.reset();
        // With SetValue refused, the phone can only report what it already holds: debugging true
        // and no value for sync. That mixed answer is what the arming test expects to read in the
        // note.
        const std::string wireless = s.wireless_refused ? R"({"EnableWifiDebugging": true})" : "{}";
        const std::string errors =
            s.wireless_refused ? R"(, "errors": {"SetValue": {"Request": "SetValue", "Error": "PasswordProtected"}})" : "";
        // The phone's configuration is JSON put together as text, so each value put in from
        // outside goes through quote() to stay one valid string, whatever characters a path has.
        // The paired_keys file lies in work_, so what the phone remembers lasts across the
        // conversations of one test and starts anew in the next.
        phone_.emplace(R"({"port": 27015, "devices": [{"udid": )" + quote(kBootstrapUdid) + R"(, "device_id": 7,
            "values": {"": {"ProductVersion": "17.2.1", "UniqueDeviceID": )" + quote(kBootstrapUdid) + R"(},
                       "com.apple.mobile.wireless_lockdown": )" + wireless + R"(},
            "tls": {"cert": )" + quote(fixture_.device_cert.string()) + R"(, "key": )" + quote(fixture_.device_key.string()) +
                       R"(, "client_ca": )" + quote(fixture_.root_cert.string()) + R"(})" + errors + R"(,
            "services": {"49170": {"name": "com.apple.dt.remotepairingdeviced.lockdown", "kind": "rppairing",
                "script_dir": )" + quote(std::string(VELTRANI_SOURCE_DIR) + "/handlet/tests/rpairing") +
                       R"(, "paired_keys": )" + quote((work_ / "phone-keys.json").string()) + R"(, "consent": )" +
                       quote(s.consent) + R"(}}}],
            "pair_records": {)" + quote(kBootstrapUdid) + ": " + quote(fixture_.pair_record.string()) + "}}");
    }

    struct Outcome {
        int status = -1;
        std::string out;
        std::string err;
    };
    // Takes only the words after the command and gives the same device list to both halves of the
    // lister. The mint step can be replaced; by default it is the real one, talking to the fake
    // phone.
    Outcome bootstrap(std::vector<std::string> args, agent::UdidList cabled = {kBootstrapUdid},
                      core::MintJob mint = core::mint_wifi_credential_over_cable) {
        args.insert(args.begin(), {"veltrani-gps-agent", "bootstrap"});
        agent_test::FixedLister lister(cabled, cabled);
        agent::MemoryConsole console;
        Outcome o;
        // The command gets the addresses of lister and console, which live in this frame, so it
        // has to be done with them when run() returns. The limit of 90 seconds keeps a stuck
        // conversation from hanging the suite.
        o.status = vt::run(agent::run_bootstrap_command(data(), agent::parse_bootstrap_words(args), &lister, &console,
                                                        std::move(mint)),
                           std::chrono::seconds(90));
        o.out = console.out_text();
        o.err = console.err_text();
        return o;
    }

    fs::path data() const { return work_ / "data"; }
    // Dereferenced without a check, which relies on kBootstrapUdid being an identifier the path
    // function accepts.
    fs::path record() const { return *state::device_rp_pairing_path(data(), kBootstrapUdid); }
    std::optional<std::string> record_text() const { return agent_test::read_file(record()); }
    // The phone's report of one conversation (counted from 0), which it logs
    // once the client has closed it: waited for.
    std::optional<std::string> conversation_report(std::size_t conversation) const {
        // Numbers start at 0, so conversation 2 needs three reports. If fewer arrive in time, the
        // answer is nullopt rather than an earlier report.
        const auto reports = phone_->wait_for_events_with("\"event\": \"rppairing\"", conversation + 1);
        if (reports.size() <= conversation) return std::nullopt;
        return reports[conversation];
    }
    // Tells a full pairing from a mere verification by looking for the setup_requests key in the
    // raw report line. A report that never came is recorded as a failure here, because the plain
    // false would let an EXPECT_FALSE pass.
    bool phone_ran_pair_setup(std::size_t conversation) const {
        const auto report = conversation_report(conversation);
        if (!report) {
            ADD_FAILURE() << "no pairing conversation " << conversation;
            return false;
        }
        return report->find("setup_requests") != std::string::npos;
    }

    // What the phone received in one conversation, in order, as it names the
    // messages, and what it found against the channel's rules ("" when
    // nothing).
    std::pair<std::string, std::string> phone_received(std::size_t conversation) const {
        (void)phone_ran_pair_setup(conversation);  // waits for the conversation's report
        std::size_t seen = 0;
        for (const auto& line : phone_->events()) {
            // The counter moves only on pairing lines, since the first condition short-circuits
            // for the rest. For conversation 1, the first pairing line compares 0 with 1 and is
            // skipped, and the second compares 1 with 1 and is used.
            if (line.find("\"event\": \"rppairing\"") == std::string::npos || seen++ != conversation) continue;
            auto parsed = json::parse(line);
            if (!parsed) break;
            const json::Value* report = parsed->find("report");
            const json::Value* order = report ? report->find("order") : nullptr;
            const json::Value* violation = report ? report->find("violation") : nullptr;
            return {order ? json::to_json(*order) : "", violation ? json::to_json(*violation) : ""};
        }
        // Also reached when the report does not parse. The empty order differs from the sequences
        // the tests expect, so the comparison still fails.
        return {};
    }

    // The hosts the phone trusted when one conversation ended, as
    // "identifier=key hex" in the phone's order.
    std::vector<std::string> phone_trusted(std::size_t conversation) const {
        (void)phone_ran_pair_setup(conversation);
        std::size_t seen = 0;
        for (const auto& line : phone_->events()) {
            if (line.find("\"event\": \"rppairing\"") == std::string::npos || seen++ != conversation) continue;
            auto parsed = json::parse(line);
            const json::Value* report = parsed ? parsed->find("report") : nullptr;
            const json::Value* hosts = report ? report->find("trusted_hosts") : nullptr;
            // The texts in angle brackets stand for a report that could not be read, so it can't
            // be mistaken for a phone that knows no hosts, which gives an empty list.
            if (!hosts || !hosts->as_array()) return {"<no list>"};
            std::vector<std::string> out;
            for (const auto& host : *hosts->as_array()) {
                const auto* pair = host.as_array();
                if (!pair || pair->size() != 2 || !pair->at(0).as_string() || !pair->at(1).as_string())
                    return {"<bad entry>"};
                out.push_back(*pair->at(0).as_string() + "=" + *pair->at(1).as_string());
            }
            return out;
        }
        return {"<no conversation>"};
    }
    // Gives nullopt both for a missing record and for one that does not parse. Tests that
    // dereference the result directly do so only after a bootstrap has returned 0.
    std::optional<handlet::RpPairingFile> stored_identity() const {
        const auto text = record_text();
        if (!text) return std::nullopt;
        auto parsed = handlet::RpPairingFile::from_plist_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }
    // Builds the same "identifier=key hex" text as phone_trusted, so the two can be compared
    // directly. Each byte gives two lower-case digits, high half first: 0x3A becomes "3a".
    static std::string host_of(const handlet::RpPairingFile& identity) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out = identity.identifier + "=";
        for (std::uint8_t b : identity.public_key) {
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        }
        return out;
    }

    static inline vt::TempDir* certs_ = nullptr;
    static inline vt::PairingFixture fixture_;
    // Declared before phone_ so that it is destroyed after it: the phone goes first, and only then
    // the folder that holds its key file.
    vt::TempDir work_;
    std::optional<vt::FakePhone> phone_;
};

// Gives the reason logged with the first re-mint, or "" when there was none. Later re-mints in the
// same capture are not seen, so a test that expects several needs a fresh capture for each.
std::string remint_line(vt::LogCapture& logs) {
    for (const auto& e : logs.sink().events()) {
        if (e.message != "bootstrap: re-minting from a fresh host identity") continue;
        for (const auto& f : e.fields)
            if (f.name == "why") return f.value;
    }
    return {};
}

}  // namespace

TEST_F(Bootstrap, FirstThenSecondBootstrapMintOnceAndClearTheDevicesHistory) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start();
    // Some history to forget: refusals below the re-mint count and the marker.
    state::PairingHealth health;
    health.refusals = 2;
    agent::write_pairing_health(data(), kBootstrapUdid, health);
    state::DeviceControl control;
    control.forgotten = true;
    ASSERT_TRUE(platform::write_state_file_atomically(*state::device_control_path(data(), kBootstrapUdid),
                                                      state::write_device_control_json_pretty(control)));

    vt::LogCapture logs;
    auto o = bootstrap({});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kNewPairingLine + "remote pairing ready -> " + record().string() +
                         "\nwireless access enabled (Wi-Fi debugging + Wi-Fi sync)\n");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(phone_ran_pair_setup(0));
    // A new phone refuses message 3 in message 4; pairVerifyFailed, then
    // pair-setup with the user's consent.
    EXPECT_EQ(phone_received(0),
              std::make_pair(std::string(R"(["handshake","verify message 1","verify message 3","pairVerifyFailed",)"
                                         R"("setup message 1","setup message 3","setup message 5"])"),
                             std::string()));
    const auto minted = record_text();
    ASSERT_TRUE(minted);
    // Success removes the health file altogether instead of writing a count of zero.
    EXPECT_FALSE(fs::exists(*state::device_pairing_health_path(data(), kBootstrapUdid)));
    EXPECT_FALSE(agent::read_device_control(data(), kBootstrapUdid).forgotten);
    EXPECT_EQ(remint_line(logs), "");
    EXPECT_TRUE(logs.sink().contains("bootstrap: remote pairing ready"));
    EXPECT_TRUE(logs.sink().contains("bootstrap: wireless access armed"));

    // The stored record still works: verified, no prompt, same content.
    o = bootstrap({kBootstrapUdid.substr(0, 8)});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(phone_ran_pair_setup(1));
    EXPECT_EQ(o.out.find("allow it on your iPhone"), std::string::npos) << o.out;
    EXPECT_EQ(phone_received(1),
              std::make_pair(std::string(R"(["handshake","verify message 1","verify message 3"])"), std::string()));
    // Same bytes as after the first run: a verified record is left as it was, where a new pairing
    // would have put in another key.
    EXPECT_EQ(record_text(), minted);
    // The capture still covers both runs, so this says that neither of them re-minted.
    EXPECT_EQ(remint_line(logs), "");
}

// A fresh identity is a new host to the phone: each re-mint from one adds
// an identifier of its own beside the earlier ones.
TEST_F(Bootstrap, ReMintsAfreshWhenAskedOrAfterThreeRefusals) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start();
    ASSERT_EQ(bootstrap({}).status, 0);
    std::vector<std::string> hosts = {host_of(*stored_identity())};
    struct Case {
        std::vector<std::string> args;
        std::uint32_t refusals;
        std::string why;
    } cases[] = {
        {{"--fresh"}, 0, "asked for"},
        {{}, 3, "credential was refused"},
        {{"--fresh"}, 3, "asked for"},
    };
    // Conversation 0 was the first pairing above, and each case adds exactly one more.
    std::size_t conversation = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why + " " + std::to_string(c.refusals));
        state::PairingHealth health;
        health.refusals = c.refusals;
        agent::write_pairing_health(data(), kBootstrapUdid, health);
        const auto before = record_text();
        vt::LogCapture logs;
        auto o = bootstrap(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(remint_line(logs), c.why);
        EXPECT_TRUE(phone_ran_pair_setup(conversation));  // the phone asked again
        EXPECT_NE(record_text(), before);
        const auto fresh = stored_identity();
        ASSERT_TRUE(fresh);
        hosts.push_back(host_of(*fresh));
        // The phone's list is compared as it comes, so this relies on the phone giving its hosts
        // in sorted order. The list grows by one per case: two hosts after the first, four after
        // the third.
        std::sort(hosts.begin(), hosts.end());
        EXPECT_EQ(phone_trusted(conversation++), hosts);
    }
}

// Pairing again over a record that cannot hold the phone to its key (here
// one written before the phone's identity was kept) keeps the record's
// identifier: the phone replaces its entry for this computer instead of
// adding one, however often it happens.
TEST_F(Bootstrap, PairingAgainKeepsOneEntryForThisComputerOnThePhone) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start();
    ASSERT_EQ(bootstrap({}).status, 0);
    const auto first = stored_identity();
    ASSERT_TRUE(first && first->knows_device());
    EXPECT_EQ(phone_trusted(0), std::vector<std::string>{host_of(*first)});
    for (std::size_t conversation = 1; conversation <= 2; ++conversation) {
        SCOPED_TRACE(conversation);
        auto legacy = *stored_identity();
        // Without the phone's identifier and key the record still names this computer but can't
        // show which phone it belongs to, so bootstrap pairs again instead of only verifying.
        legacy.device_identifier.reset();
        legacy.device_public_key.reset();
        ASSERT_TRUE(handlet::save_rp_pairing_file(record(), legacy));
        auto o = bootstrap({});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(phone_ran_pair_setup(conversation));
        const auto paired = stored_identity();
        ASSERT_TRUE(paired && paired->knows_device());
        EXPECT_EQ(paired->identifier, first->identifier);
        // Only the identifier is kept, and the key pair is new. The phone's single entry must
        // therefore carry the new key, which the next check compares through host_of.
        EXPECT_NE(paired->public_key, legacy.public_key);
        EXPECT_EQ(phone_trusted(conversation), std::vector<std::string>{host_of(*paired)});
    }
}

TEST_F(Bootstrap, ADeclinedPromptFailsAndKeepsTheRecordAndItsHealth) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    // A record this phone does not know, refused three times.
    fs::create_directories(record().parent_path());
    // A freshly generated identity that no phone has seen. With three refusals on file as well,
    // bootstrap goes for a new pairing, which this phone's user then declines.
    ASSERT_TRUE(handlet::save_rp_pairing_file(record(), handlet::RpPairingFile::generate()));
    state::PairingHealth health;
    health.refusals = 3;
    agent::write_pairing_health(data(), kBootstrapUdid, health);
    const auto before = record_text();
    PhoneSetup declined;
    declined.consent = "declined";
    start(declined);
    vt::LogCapture logs;
    auto o = bootstrap({});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, kNewPairingLine);
    EXPECT_EQ(o.err,
              "bootstrap failed: location service unavailable: remote pairing setup: Pairing rejected: user declined\n");
    EXPECT_TRUE(logs.sink().contains("bootstrap failed"));
    EXPECT_EQ(record_text(), before);
    // The count stays at three, so a declined prompt does not pass for a successful pairing.
    EXPECT_EQ(agent::read_pairing_health(data(), kBootstrapUdid).refusals, 3u);
}

TEST_F(Bootstrap, ArmingThatDoesNotTakeIsANoteAndNoDeviceIsAFailure) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    PhoneSetup refused;
    refused.wireless_refused = true;
    start(refused);
    vt::LogCapture logs;
    auto o = bootstrap({});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, kNewPairingLine + "remote pairing ready -> " + record().string() +
                         "\nnote: wireless access not fully enabled (wifi-debugging=Some(true), wifi-sync=None). USB "
                         "will work; wireless may not.\n");
    EXPECT_TRUE(logs.sink().contains("bootstrap: wireless access not fully armed"));

    // The phone is still running, but the lister shows no device. The command ends before the
    // pairing line is printed, hence the empty output.
    auto none = bootstrap({}, {});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no device connected"), std::string::npos) << none.err;
}

// A running agent deletes a forgotten device's record on every tick: the
// marker is gone before the minting writes the new one, and back when the
// minting failed.
TEST_F(Bootstrap, TheForgottenMarkerIsClearedBeforeTheRecordIsWritten) {
    VELTRANI_REQUIRE_PRIVATE_NAMESPACE();
    start();
    const fs::path data_dir = data();
    fs::create_directories(data_dir / "devices" / kBootstrapUdid);
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "minted" : "refused");
        state::DeviceControl control;
        control.forgotten = true;
        ASSERT_TRUE(platform::write_state_file_atomically(*state::device_control_path(data_dir, kBootstrapUdid),
                                                          state::write_device_control_json_pretty(control)));
        // Shared because the job is handed on by value while the test still has to read the
        // result. The inner optional keeps "never called" apart from "called and saw no marker".
        auto forgotten_at_write = std::make_shared<std::optional<bool>>();
        // Stands in for the real minting and notes the marker's state at the moment a record would
        // be written. The captures of a coroutine lambda live in the lambda object and not in the
        // coroutine's frame, so the job has to outlive the call.
        core::MintJob mint = [data_dir, forgotten_at_write, succeeds](std::string udid, fs::path record,
                                                                      core::MintFrom) -> asio::awaitable<core::CtlResult<void>> {
            *forgotten_at_write = agent::read_device_control(data_dir, udid).forgotten;
            if (!succeeds) co_return veltrani::err(core::ControllerError::other("declined"));
            agent_test::write_file(record, "{}");
            co_return core::CtlResult<void>{};
        };
        auto o = bootstrap({}, {kBootstrapUdid}, mint);
        EXPECT_EQ(o.status, succeeds ? 0 : 1) << o.err;
        ASSERT_TRUE(forgotten_at_write->has_value());
        EXPECT_FALSE(**forgotten_at_write) << "the marker was still set as the record was written";
        // Cleared for good when minting succeeded, set again when it failed, so that a failed
        // bootstrap leaves the device forgotten as before.
        EXPECT_EQ(agent::read_device_control(data_dir, kBootstrapUdid).forgotten, !succeeds);
    }
}
