// Minting the Wi-Fi credential over the cable against the fake phone: usbmux
// and lockdown from testing/fake_phone.py, the remote-pairing service from
// the python pairing phone (python3-srp for pair-setup), which remembers the
// hosts it paired with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "handlet/rpairing/rp_pairing_file.hpp"
#include "veltrani/core/device_controller.hpp"
#include "veltrani/core/usb_steps.hpp"
#include "veltrani/core/wifi_tunnel.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/testing/memory_stream.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/run.hpp"

using namespace veltrani;
using namespace veltrani::core;
namespace vt = veltrani::testing;

namespace {

constexpr const char* kMintUdid = "00008110-000A1B2C3D4E";
constexpr const char* kPhoneAltIrk = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

using veltrani::json::quote;

struct MintPhone {
    std::string consent = "consent";  // the phone's pair-setup variant
    bool pair_record = true;          // usbmux holds this computer's record
    bool pairing_service = true;
    std::string listed_udid = kMintUdid;
};

class CableMint : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The re-mint starts the blocking pool; its threads must be born in
        // the namespace the later tests of this program use for the fixed
        // usbmux address, so the namespace is entered before them.
        (void)vt::in_private_network_namespace();
        certs_ = new vt::TempDir();
        fixture_ = vt::make_pairing_fixture(certs_->path(), kMintUdid);
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void TearDown() override { unsetenv("USBMUXD_SOCKET_ADDRESS"); }

    void start(const MintPhone& s = {}) {
        std::string services;
        if (s.pairing_service) {
            services = R"("49170": {"name": "com.apple.dt.remotepairingdeviced.lockdown", "kind": "rppairing",
                "script_dir": )" + quote(std::string(VELTRANI_SOURCE_DIR) + "/handlet/tests/rpairing") +
                       R"(, "paired_keys": )" + quote((dir_ / "phone-keys.json").string()) + R"(, "consent": )" +
                       quote(s.consent) + "}";
        }
        std::string config = R"({"devices": [{"udid": )" + quote(s.listed_udid) + R"(, "device_id": 7,
            "values": {"": {"ProductVersion": "17.2.1", "UniqueDeviceID": )" + quote(kMintUdid) + R"(}},
            "tls": {"cert": )" + quote(fixture_.device_cert.string()) + R"(, "key": )" +
                             quote(fixture_.device_key.string()) + R"(, "client_ca": )" + quote(fixture_.root_cert.string()) +
                             R"(},
            "services": {)" + services + "}}]";
        if (s.pair_record) config += R"(, "pair_records": {)" + quote(kMintUdid) + ": " + quote(fixture_.pair_record.string()) + "}";
        config += "}";
        phone_.emplace(config);
        const std::string address = "127.0.0.1:" + std::to_string(phone_->port());
        setenv("USBMUXD_SOCKET_ADDRESS", address.c_str(), 1);
    }

    std::filesystem::path record() const { return dir_ / "devices" / kMintUdid / "rp-pairing.plist"; }
    std::optional<std::vector<std::uint8_t>> record_bytes() const {
        return dir_.read(std::filesystem::path("devices") / kMintUdid / "rp-pairing.plist");
    }
    void write_record(const handlet::RpPairingFile& identity) const {
        std::filesystem::create_directories(record().parent_path());
        ASSERT_TRUE(handlet::save_rp_pairing_file(record(), identity));
    }

    // The reports of the pairing service, one per pairing conversation; the
    // phone writes each once the client has closed, so they are waited for.
    std::vector<json::Value> pairing_reports(std::size_t expected) const {
        std::vector<json::Value> out;
        (void)phone_->wait_for_events([&](const std::vector<std::string>& lines) {
            out = pairing_reports_in(lines);
            return out.size() >= expected;
        });
        return out;
    }
    static std::vector<json::Value> pairing_reports_in(const std::vector<std::string>& lines) {
        std::vector<json::Value> out;
        for (const auto& line : lines) {
            auto v = json::parse(line);
            if (!v || !v->as_object()) continue;
            auto event = v->as_object()->find("event");
            if (event == v->as_object()->end() || !event->second.as_string() || *event->second.as_string() != "rppairing")
                continue;
            out.push_back(v->as_object()->find("report")->second);
        }
        return out;
    }
    static bool ran_pair_setup(const json::Value& report) {
        return report.as_object() && report.as_object()->find("setup_requests") != report.as_object()->end();
    }
    // The hosts the phone trusted when the conversation ended, as
    // "identifier=key hex" in the phone's order.
    static std::vector<std::string> trusted_by_phone(const json::Value& report) {
        std::vector<std::string> out;
        const json::Value* hosts = report.find("trusted_hosts");
        if (!hosts || !hosts->as_array()) return {"<no list>"};
        for (const auto& host : *hosts->as_array()) {
            const auto* pair = host.as_array();
            if (!pair || pair->size() != 2 || !pair->at(0).as_string() || !pair->at(1).as_string()) {
                return {"<bad entry>"};
            }
            out.push_back(*pair->at(0).as_string() + "=" + *pair->at(1).as_string());
        }
        return out;
    }
    static std::string host_of(const handlet::RpPairingFile& identity) {
        return identity.identifier + "=" + handlet::testing::to_hex(identity.public_key);
    }

    CtlResult<void> mint(MintFrom from = MintFrom::StoredRecord) {
        return vt::run(mint_wifi_credential_over_cable(kMintUdid, record(), from), std::chrono::seconds(60));
    }

    static inline vt::TempDir* certs_ = nullptr;
    static inline vt::PairingFixture fixture_;
    vt::TempDir dir_;
    std::optional<vt::FakePhone> phone_;
};

}  // namespace

TEST_F(CableMint, NoRecordPairsWithConsentThenTheStoredOneIsVerifiedWithoutAPrompt) {
    start();
    std::filesystem::create_directories(record().parent_path());
    auto first = mint();
    ASSERT_TRUE(first) << first.error().to_string();
    auto stored = record_bytes();
    ASSERT_TRUE(stored);
    auto identity = handlet::RpPairingFile::from_plist_bytes(*stored);
    ASSERT_TRUE(identity) << identity.error().debug_string();
    EXPECT_EQ(identity->identifier.size(), 36u);
    EXPECT_TRUE(identity->host_alt_irk);
    // The phone's identity from message 6, for pair-verify over Wi-Fi.
    EXPECT_EQ(identity->device_identifier, std::optional<std::string>("00008110-TESTPHONE"));
    EXPECT_TRUE(identity->device_public_key);
    ASSERT_TRUE(identity->alt_irk);
    EXPECT_EQ(handlet::testing::to_hex(*identity->alt_irk), kPhoneAltIrk);
    const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    EXPECT_EQ(std::filesystem::status(record()).permissions(), owner_only);

    auto second = mint();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(record_bytes(), stored);  // rewritten with the same content

    auto reports = pairing_reports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(ran_pair_setup(reports[0]));
    EXPECT_FALSE(ran_pair_setup(reports[1]));
    EXPECT_NE(phone_->find_event("\"StartService\""), std::nullopt);
}

// A fresh identity is a new host to the phone, under an identifier of its
// own: the phone keeps the earlier one beside it.
TEST_F(CableMint, AFreshMintReplacesAWorkingRecordOnlyOnceThePhoneAccepted) {
    start();
    std::filesystem::create_directories(record().parent_path());
    ASSERT_TRUE(mint());
    const auto working = record_bytes();
    auto fresh = mint(MintFrom::FreshIdentity);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_NE(record_bytes(), working);
    auto reports = pairing_reports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(ran_pair_setup(reports[1]));  // the phone asked again
    const auto old_identity = handlet::RpPairingFile::from_plist_bytes(*working);
    const auto new_identity = handlet::RpPairingFile::from_plist_bytes(*record_bytes());
    ASSERT_TRUE(old_identity && new_identity);
    EXPECT_NE(new_identity->identifier, old_identity->identifier);
    std::vector<std::string> both = {host_of(*old_identity), host_of(*new_identity)};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(trusted_by_phone(reports[1]), both);
}

TEST_F(CableMint, EveryFailureLeavesTheStoredRecordAsItWas) {
    struct Case {
        const char* what;
        MintPhone phone;
        MintFrom from;
        std::string error;
    };
    MintPhone declined;
    declined.consent = "declined";
    MintPhone bad_proof;
    bad_proof.consent = "badproof";
    MintPhone sealed_error;
    sealed_error.consent = "m6error";
    MintPhone bad_signature;
    bad_signature.consent = "m6badsig";
    // Part of the phone's identity, or an identifier no record can keep.
    auto partial = [](std::string variant) {
        MintPhone p;
        p.consent = std::move(variant);
        return p;
    };
    const std::string refused = "location service unavailable: remote pairing setup: Device not authenticated: ";
    const std::string incomplete = refused + "incomplete device identity in pair-setup message 6";
    const std::string not_text = refused + "device identifier in pair-setup message 6 is not text of at most 256 bytes";
    MintPhone untrusted;
    untrusted.pair_record = false;
    MintPhone no_service;
    no_service.pairing_service = false;
    MintPhone not_listed;
    not_listed.listed_udid = "00008110-OTHER";
    const std::vector<Case> cases = {
        {"declined", declined, MintFrom::StoredRecord,
         "location service unavailable: remote pairing setup: Pairing rejected: user declined"},
        {"declined, fresh", declined, MintFrom::FreshIdentity,
         "location service unavailable: remote pairing setup: Pairing rejected: user declined"},
        {"wrong proof", bad_proof, MintFrom::FreshIdentity, "location service unavailable: remote pairing setup: SRP auth failed"},
        // Past the SRP proof the identity in memory already has new keys.
        {"refused record save", sealed_error, MintFrom::FreshIdentity,
         "location service unavailable: remote pairing setup: unexpected response from device: TLV error response in "
         "pair record save"},
        {"phone identity not signed by it", bad_signature, MintFrom::FreshIdentity,
         "location service unavailable: remote pairing setup: Device not authenticated: bad device signature in "
         "pair-setup message 6"},
        {"identifier only", partial("m6only-i"), MintFrom::StoredRecord, incomplete},
        {"key only", partial("m6only-k"), MintFrom::StoredRecord, incomplete},
        {"signature only", partial("m6only-s"), MintFrom::StoredRecord, incomplete},
        {"no signature", partial("m6only-ik"), MintFrom::StoredRecord, incomplete},
        {"no key", partial("m6only-is"), MintFrom::StoredRecord, incomplete},
        {"no identifier", partial("m6only-ks"), MintFrom::StoredRecord, incomplete},
        {"identifier not UTF-8", partial("m6id-nottext"), MintFrom::StoredRecord, not_text},
        {"identifier of 257 bytes", partial("m6id-long"), MintFrom::StoredRecord, not_text},
        {"untrusted", untrusted, MintFrom::StoredRecord, "device is not trusted"},
        {"no pairing service", no_service, MintFrom::StoredRecord, "location service unavailable: "},
        {"not listed", not_listed, MintFrom::StoredRecord, "no device connected"},
    };
    // A record the phone does not know: pair-verify refuses it.
    handlet::RpPairingFile old = handlet::RpPairingFile::generate();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        phone_.reset();
        std::filesystem::remove(dir_ / "phone-keys.json");
        start(c.phone);
        write_record(old);
        const auto before = record_bytes();
        auto result = mint(c.from);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string().substr(0, c.error.size()), c.error) << result.error().to_string();
        EXPECT_EQ(record_bytes(), before);
    }
}

// Two computers (two data folders) pairing one phone are two hosts to it:
// the second pairing does not replace the first, and both verify after.
TEST_F(CableMint, TwoDataFoldersPairingOnePhoneBothVerifyAfterwards) {
    start();
    const std::filesystem::path second = dir_ / "second" / "devices" / kMintUdid / "rp-pairing.plist";
    std::filesystem::create_directories(record().parent_path());
    std::filesystem::create_directories(second.parent_path());
    auto mint_at = [](std::filesystem::path path) {
        return vt::run(mint_wifi_credential_over_cable(kMintUdid, std::move(path), MintFrom::StoredRecord),
                       std::chrono::seconds(60));
    };
    for (const auto& path : {record(), second, record(), second}) {
        auto minted = mint_at(path);
        ASSERT_TRUE(minted) << minted.error().to_string();
    }
    const auto a = handlet::RpPairingFile::from_plist_bytes(*record_bytes());
    const auto b = handlet::RpPairingFile::from_plist_bytes(dir_.read(std::filesystem::path("second") / "devices" /
                                                                       kMintUdid / "rp-pairing.plist"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->identifier, b->identifier);
    EXPECT_NE(a->host_alt_irk, b->host_alt_irk);
    auto reports = pairing_reports(4);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_TRUE(ran_pair_setup(reports[0]));
    EXPECT_TRUE(ran_pair_setup(reports[1]));
    EXPECT_FALSE(ran_pair_setup(reports[2])) << "the second pairing replaced the first";
    EXPECT_FALSE(ran_pair_setup(reports[3]));
}

TEST_F(CableMint, UnreadableRecordsAreMintedAfreshAndUnreachableUsbmuxIsAnIoError) {
    start();
    std::filesystem::create_directories(record().parent_path());
    dir_.write(std::filesystem::path("devices") / kMintUdid / "rp-pairing.plist", std::string_view("not a plist"));
    auto minted = mint();
    ASSERT_TRUE(minted) << minted.error().to_string();
    EXPECT_TRUE(handlet::RpPairingFile::from_plist_bytes(*record_bytes()));

    // The file cannot be written: the pairing went through but the error says so.
    auto nowhere = vt::run(
        mint_wifi_credential_over_cable(kMintUdid, dir_ / "missing-folder" / "rp-pairing.plist", MintFrom::StoredRecord),
        std::chrono::seconds(60));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().to_string(), "device I/O error: device socket io failed");

    phone_.reset();
    auto unreachable = mint();
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), ControllerErrorKind::Io);
}

// The re-mint step no longer removes the record first: a declined prompt
// leaves the working credential in place.
TEST_F(CableMint, TimedFreshMintKeepsTheOldRecordWhenTheUserDeclines) {
    MintPhone declined;
    declined.consent = "declined";
    start(declined);
    write_record(handlet::RpPairingFile::generate());
    const auto before = record_bytes();
    DeviceController controller(kMintUdid);
    MintJob job = mint_wifi_credential_over_cable;
    auto result = vt::run(timed_mint_credential_step(job, controller, record()), std::chrono::seconds(60));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find("Pairing rejected: user declined"), std::string::npos);
    EXPECT_EQ(record_bytes(), before);
    auto reports = pairing_reports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(ran_pair_setup(reports[0]));
}


// What the phone received in one pairing conversation, in order, as it
// names the messages.
static std::vector<std::string> received_by_phone(const json::Value& report) {
    std::vector<std::string> out;
    const json::Value* order = report.find("order");
    if (!order || !order->as_array()) return out;
    for (const auto& name : *order->as_array()) out.push_back(name.as_string() ? *name.as_string() : "?");
    return out;
}

// A record that cannot hold the phone to its key (made before the key was
// kept, with it damaged, or with a phone erased since, which now signs with
// a new key) is paired again on the next cable pairing, in the order a phone
// takes: message 3 under the record's identifier from a key the phone has
// never seen, its refusal, pairVerifyFailed, then pair-setup with the user's
// consent under the same identifier, which teaches the phone's key. The
// phone then trusts one host for this computer, with the record's new key:
// re-pairing adds no entry. The user is told why before the phone asks;
// from then on pair-verify needs no prompt.
TEST_F(CableMint, ARecordThatCannotCheckThePhoneIsPairedAgainInTheProtocolsOrder) {
    const std::vector<std::string> repaired = {"handshake",        "verify message 1", "verify message 3",
                                               "pairVerifyFailed", "setup message 1",  "setup message 3",
                                               "setup message 5"};
    const std::string learning =
        "This computer’s Wi-Fi pairing doesn’t hold the phone’s identity yet, so the phone is paired again to learn it "
        "(needed once) — allow it on your iPhone when it asks.";
    const std::string changed =
        "The phone no longer proves the identity it was paired with (it was erased or restored), so it is paired "
        "again — allow it on your iPhone when it asks.";
    for (const std::string record_state : {"written before the identity", "damaged identity", "erased phone"}) {
        SCOPED_TRACE(record_state);
        phone_.reset();
        std::filesystem::remove(dir_ / "phone-keys.json");
        std::filesystem::remove(record());
        start();
        std::vector<std::string> told;
        set_mint_notice_sink([&told](std::string text) { told.push_back(std::move(text)); });
        std::filesystem::create_directories(record().parent_path());
        ASSERT_TRUE(mint());
        EXPECT_EQ(told, std::vector<std::string>{
                            "Pairing this computer with the phone for Wi-Fi — allow it on your iPhone when it asks."});
        told.clear();
        auto accepted = handlet::RpPairingFile::from_plist_bytes(*record_bytes());
        ASSERT_TRUE(accepted && accepted->knows_device());
        handlet::RpPairingFile older = *accepted;
        ASSERT_EQ(trusted_by_phone(pairing_reports(1).at(0)), std::vector<std::string>{host_of(older)});
        if (record_state == "erased phone") {
            // The phone forgot this computer and signs with a key of its new self.
            std::filesystem::remove(dir_ / "phone-keys.json");
            older.device_public_key = handlet::ed25519_public_key(handlet::SecretBytes(std::vector<std::uint8_t>(32, 7)));
        } else {
            // The same host keys the phone knows, without the phone's identity.
            older.device_identifier.reset();
            older.device_public_key.reset();
        }
        write_record(older);
        if (record_state == "damaged identity") {
            const auto written = *record_bytes();
            const std::string text(written.begin(), written.end());
            const auto end = text.rfind("</dict>");
            dir_.write(std::filesystem::path("devices") / kMintUdid / "rp-pairing.plist",
                       text.substr(0, end) + "\t<key>device_identifier</key>\n\t<integer>8110</integer>\n" +
                           text.substr(end));
            auto read = handlet::RpPairingFile::from_plist_bytes(*record_bytes());
            ASSERT_TRUE(read);
            ASSERT_EQ(read->device_identity(), handlet::RpPairingFile::DeviceIdentity::Unreadable);
        }

        auto upgraded = mint();
        ASSERT_TRUE(upgraded) << upgraded.error().to_string();
        EXPECT_EQ(told, std::vector<std::string>{record_state == "erased phone" ? changed : learning});
        told.clear();
        auto stored = handlet::RpPairingFile::from_plist_bytes(*record_bytes());
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->device_identity(), handlet::RpPairingFile::DeviceIdentity::Known);
        EXPECT_EQ(stored->device_identifier, std::optional<std::string>("00008110-TESTPHONE"));
        ASSERT_TRUE(mint());
        EXPECT_TRUE(told.empty());
        set_mint_notice_sink(nullptr);

        auto reports = pairing_reports(3);
        ASSERT_EQ(reports.size(), 3u);
        for (const auto& r : reports) EXPECT_EQ(r.find("violation"), nullptr) << json::to_json(r);
        EXPECT_EQ(received_by_phone(reports[1]), repaired);
        // Message 3 of the re-pairing named the record's identifier under a
        // key the phone never saw, and pair-setup kept it.
        const json::Value* signed_by = reports[1].find("identifier");
        ASSERT_TRUE(signed_by && signed_by->as_string());
        EXPECT_EQ(*signed_by->as_string(), older.identifier);
        const json::Value* verified = reports[1].find("signature_ok");
        ASSERT_TRUE(verified);
        EXPECT_EQ(verified->as_bool(), std::optional<bool>(false));
        EXPECT_EQ(stored->identifier, older.identifier);
        EXPECT_NE(stored->public_key, older.public_key);
        // The phone's hosts: this computer once, with the new key; the old
        // key verifies no more.
        EXPECT_EQ(trusted_by_phone(reports[1]), std::vector<std::string>{host_of(*stored)});
        EXPECT_EQ(trusted_by_phone(reports[2]), std::vector<std::string>{host_of(*stored)});
        EXPECT_EQ(received_by_phone(reports[2]),
                  (std::vector<std::string>{"handshake", "verify message 1", "verify message 3"}));
    }
}

// A phone whose pair record carries no identity (its description alone) is
// paired once; the user is told once that its identity could not be
// learnt, and later cable pairings verify the record as it is instead of
// asking for consent again on every bootstrap.
TEST_F(CableMint, APhoneThatToldNoIdentityIsToldOnceAndNotPairedAgain) {
    MintPhone noid;
    noid.consent = "m6noid";
    start(noid);
    std::vector<std::string> told;
    set_mint_notice_sink([&told](std::string text) { told.push_back(std::move(text)); });
    std::filesystem::create_directories(record().parent_path());
    ASSERT_TRUE(mint());
    EXPECT_EQ(told, (std::vector<std::string>{
                        "Pairing this computer with the phone for Wi-Fi — allow it on your iPhone when it asks.",
                        "The phone didn’t tell its identity while pairing, so Wi-Fi can’t check that it is this "
                        "phone; the pairing is kept and won’t be asked for again."}));
    const auto first = record_bytes();
    auto stored = handlet::RpPairingFile::from_plist_bytes(*first);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->device_identity_withheld);
    EXPECT_FALSE(stored->knows_device());
    // Over Wi-Fi it is used as it is, with no advice to pair again.
    bool legacy = true;
    EXPECT_FALSE(wifi_record_problem(record(), &legacy));
    EXPECT_FALSE(legacy);

    told.clear();
    ASSERT_TRUE(mint());
    set_mint_notice_sink(nullptr);
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(record_bytes(), first);
    auto reports = pairing_reports(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(received_by_phone(reports[1]),
              (std::vector<std::string>{"handshake", "verify message 1", "verify message 3"}));
    EXPECT_EQ(reports[1].find("violation"), nullptr);
}
