// The Wi-Fi tunnel end to end against a phone on the loopback address (a
// python peer with its own pairing code and openssl's TLS-PSK server): the
// RemoteXPC framing refused, the raw framing with pair-verify and the
// listener request, then TLS-PSK and the CDTunnel exchange to the listener
// and the tunnel's stack; and a phone that refuses pair-verify on both.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "handlet/plist/codec.hpp"
#include "handlet/rpairing/crypto.hpp"
#include "veltrani/core/wifi_tunnel.hpp"
#include "veltrani/json/json.hpp"
#include "veltrani/testing/co_assert.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace veltrani::core {
namespace {

class WifiPhone {
public:
    // `host_key_hex`: the one host the phone paired with (IDENTIFIER=KEY_HEX), or "none".
    explicit WifiPhone(const std::string& mode, const std::string& host_key_hex = "none") {
        const std::string cmd = std::string(VELTRANI_PYTHON) + " '" + VELTRANI_SOURCE_DIR + "/core/tests/wifi_phone.py' '" +
                                VELTRANI_SOURCE_DIR + "' " + mode + " " + host_key_hex;
        out_ = popen(cmd.c_str(), "r");
        char line[64] = {};
        if (out_ && std::fgets(line, sizeof line, out_)) port_ = static_cast<std::uint16_t>(std::atoi(line));
    }
    ~WifiPhone() {
        if (out_) pclose(out_);
    }
    std::uint16_t port() const { return port_; }
    // The phone's report once it has ended.
    json::Value report() {
        std::string text;
        char buf[512];
        while (out_ && std::fgets(buf, sizeof buf, out_)) text += buf;
        if (out_) pclose(out_);
        out_ = nullptr;
        auto parsed = json::parse(text);
        return parsed ? *parsed : json::Value();
    }

private:
    FILE* out_ = nullptr;
    std::uint16_t port_ = 0;
};

// The identity the test phone proves in pair-verify (fake_pairing_phone.py).
constexpr const char* kPhoneIdentifier = "00008110-TESTPHONE";

handlet::Ed25519PublicKey phone_public_key() {
    std::vector<std::uint8_t> seed;
    for (std::uint8_t b = 0x40; b < 0x60; ++b) seed.push_back(b);
    return handlet::ed25519_public_key(handlet::SecretBytes(std::move(seed)));
}

std::filesystem::path write_record(const std::filesystem::path& dir, bool knows_phone = false) {
    auto path = dir / "rp-pairing.plist";
    handlet::RpPairingFile record = handlet::RpPairingFile::generate();
    if (knows_phone) {
        record.device_identifier = kPhoneIdentifier;
        record.device_public_key = phone_public_key();
    }
    const auto bytes = record.to_plist_bytes();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The host a record proves, as the phone trusts it: IDENTIFIER=KEY_HEX.
std::string host_key_of(const std::filesystem::path& record) {
    std::ifstream in(record, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = handlet::RpPairingFile::from_plist_bytes(bytes);
    EXPECT_TRUE(parsed.ok());
    std::string host;
    if (parsed) {
        host = parsed->identifier + "=";
        for (std::uint8_t b : parsed->public_key) host += fmt::format("{:02x}", b);
    }
    return host;
}

TEST(WifiRoad, RawFramingAfterRemoteXpcFailsThenTlsPskAndTheTunnelsStack) {
    // A record from before devices were authenticated, and one that holds
    // the phone's identity, which the phone proves.
    for (bool knows_phone : {false, true}) {
        SCOPED_TRACE(knows_phone);
        testing::TempDir dir;
        const auto record = write_record(dir.path(), knows_phone);
        WifiPhone phone("accept", host_key_of(record));
        ASSERT_NE(phone.port(), 0);
        testing::run([&]() -> asio::awaitable<void> {
            WifiEndpoint endpoint{record, asio::ip::make_address("127.0.0.1"), phone.port()};
            auto tunnel = co_await open_wifi_tunnel(std::move(endpoint));
            CO_ASSERT_TRUE(tunnel);
            EXPECT_EQ(tunnel->rsd_port, 58783);
            EXPECT_EQ(handlet::tcpip::to_string(tunnel->adapter.local_address()), "fd00:5::2");
            EXPECT_EQ(handlet::tcpip::to_string(tunnel->adapter.peer_address()), "fd00:5::1");
            EXPECT_EQ(tunnel->adapter.mss(), 1440);
        }());
        const json::Value report = phone.report();
        ASSERT_TRUE(report.is_object());
        EXPECT_EQ(json::to_json(*report.find("connections")), R"(["remotexpc","raw"])");
        EXPECT_EQ(json::to_json(*report.find("key_matches")), "true");
        EXPECT_EQ(json::to_json(*report.find("cdtunnel_request_seen")), "true");
    }
}

// A peer on the link that cannot prove it is the phone of the record gets
// nothing after message 2: no message 3, no listener request, no location.
// Its failure is ours to report, not the phone refusing the pairing.
TEST(WifiRoad, AnImpostorIsRefusedBeforeMessage3) {
    for (const char* mode : {"impostor-badsig", "impostor-unknownid", "impostor-empty"}) {
        SCOPED_TRACE(mode);
        testing::TempDir dir;
        const auto record = write_record(dir.path(), true);
        WifiPhone phone(mode);
        ASSERT_NE(phone.port(), 0);
        auto result = testing::run(open_wifi_tunnel(WifiEndpoint{record, asio::ip::make_address("127.0.0.1"), phone.port()}));
        ASSERT_FALSE(result);
        const std::string text = result.error().to_string();
        EXPECT_FALSE(is_pairing_refusal(result.error())) << text;
        // "unknownid" names another device: not ours, but no failed proof either.
        EXPECT_EQ(is_trust_failure(result.error()), std::string_view(mode) != "impostor-unknownid") << text;
        EXPECT_NE(text.find("raw RPPairing: failed to establish the device tunnel: pair-verify: Device not authenticated: "),
                  std::string::npos)
            << text;
        const json::Value report = phone.report();
        EXPECT_EQ(json::to_json(*report.find("m3_received")), "[false]");
        EXPECT_EQ(report.find("listener_request_seen"), nullptr);
    }
}

// The record of the test phone with its identity keys damaged in one way.
std::filesystem::path write_damaged_record(const std::filesystem::path& dir, const std::string& damage) {
    const auto path = write_record(dir, true);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto value = handlet::parse_plist_value(bytes);
    EXPECT_TRUE(value.ok());
    handlet::PlistDictionary dict = *value->as_dict();
    const auto key = phone_public_key();
    std::vector<std::uint8_t> key_bytes(key.begin(), key.end());
    if (damage == "no device_public_key") dict.remove("device_public_key");
    if (damage == "device_public_key of 31 bytes") key_bytes.pop_back();
    if (damage == "device_public_key of 33 bytes") key_bytes.push_back(0);
    if (damage.starts_with("device_public_key of")) dict.insert("device_public_key", handlet::PlistValue::data(key_bytes));
    if (damage == "device_public_key a string") dict.insert("device_public_key", handlet::PlistValue(std::string("d75a98")));
    if (damage == "no device_identifier") dict.remove("device_identifier");
    if (damage == "device_identifier an integer")
        dict.insert("device_identifier", handlet::PlistValue(handlet::PlistInteger::from_unsigned(8110)));
    if (damage == "device_identifier empty") dict.insert("device_identifier", handlet::PlistValue(std::string()));
    const auto out = handlet::encode_plist_xml(handlet::PlistValue(std::move(dict)));
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return path;
}

// Damage to the phone's identity in the record must not turn the check of
// the phone off. Against an impostor that answers message 2 with the phone's
// identifier under another key, each damaged record is refused before any
// connection; only the whole record reaches the impostor, and is refused
// before message 3.
TEST(WifiRoad, ADamagedPhoneIdentityFailsClosedBeforeAnyConnection) {
    WifiPhone phone("impostor-badsig");
    ASSERT_NE(phone.port(), 0);
    for (const char* damage : {"no device_public_key", "device_public_key of 31 bytes", "device_public_key of 33 bytes",
                               "device_public_key a string", "no device_identifier", "device_identifier an integer",
                               "device_identifier empty"}) {
        SCOPED_TRACE(damage);
        testing::TempDir dir;
        const auto record = write_damaged_record(dir.path(), damage);
        auto result = testing::run(open_wifi_tunnel(WifiEndpoint{record, asio::ip::make_address("127.0.0.1"), phone.port()}));
        ASSERT_FALSE(result);
        EXPECT_TRUE(is_trust_failure(result.error())) << result.error().to_string();
        EXPECT_FALSE(is_pairing_refusal(result.error()));
        EXPECT_NE(result.error().to_string().find("holds a damaged identity of the phone; pair the phone again over USB"),
                  std::string::npos)
            << result.error().to_string();
        bool legacy = true;
        const auto problem = wifi_record_problem(record, &legacy);
        ASSERT_TRUE(problem);
        EXPECT_TRUE(is_trust_failure(*problem));
        EXPECT_FALSE(legacy);
    }
    testing::TempDir dir;
    const auto whole = write_record(dir.path(), true);
    EXPECT_FALSE(wifi_record_problem(whole));
    auto result = testing::run(open_wifi_tunnel(WifiEndpoint{whole, asio::ip::make_address("127.0.0.1"), phone.port()}));
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_trust_failure(result.error())) << result.error().to_string();
    const json::Value report = phone.report();
    EXPECT_EQ(json::to_json(*report.find("connections")), R"(["remotexpc","raw"])");
    EXPECT_EQ(json::to_json(*report.find("m3_received")), "[false]");
    EXPECT_EQ(report.find("listener_request_seen"), nullptr);
}

// A record from before the phone's identity was kept is still usable, and
// says so, so that the agent can tell the user.
TEST(WifiRoad, ARecordWithoutThePhonesIdentityIsUsableAndKnownAsSuch) {
    testing::TempDir dir;
    bool legacy = false;
    EXPECT_FALSE(wifi_record_problem(write_record(dir.path(), false), &legacy));
    EXPECT_TRUE(legacy);
    const auto missing = wifi_record_problem(dir.path() / "missing.plist");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(is_trust_failure(*missing));
}

TEST(WifiRoad, APhoneThatRefusesPairVerifyFailsWithBothCauses) {
    testing::TempDir dir;
    const auto record = write_record(dir.path());
    WifiPhone phone("refuse", host_key_of(record));
    ASSERT_NE(phone.port(), 0);
    WifiEndpoint endpoint{record, asio::ip::make_address("127.0.0.1"), phone.port()};
    auto result = testing::run(open_wifi_tunnel(std::move(endpoint)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ControllerErrorKind::TunnelFailed);
    const std::string text = result.error().to_string();
    const std::string where = "127.0.0.1:" + std::to_string(phone.port());
    EXPECT_TRUE(is_pairing_refusal(result.error()));
    EXPECT_FALSE(is_wifi_key_refusal(result.error()));
    EXPECT_EQ(text.rfind("failed to establish the device tunnel: pairing refused by the device: remote pair-verify at " +
                             where +
                             " failed on both framings (RemoteXPC: failed to establish the device tunnel: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("; raw RPPairing: failed to establish the device tunnel: pairing refused by the device: pair-verify: "
                        "Pair verify failed)"),
              std::string::npos)
        << text;
    EXPECT_EQ(json::to_json(*phone.report().find("connections")), R"(["remotexpc","raw"])");
}

// The user reads why the TLS-PSK session failed, and no key.
TEST(WifiRoad, ATlsPskFailureCarriesItsCauseAndNoKey) {
    testing::TempDir dir;
    const auto record = write_record(dir.path());
    WifiPhone phone("wrongpsk", host_key_of(record));
    ASSERT_NE(phone.port(), 0);
    WifiEndpoint endpoint{record, asio::ip::make_address("127.0.0.1"), phone.port()};
    auto result = testing::run(open_wifi_tunnel(std::move(endpoint)));
    ASSERT_FALSE(result);
    const std::string text = result.error().to_string();
    EXPECT_EQ(text, "failed to establish the device tunnel: TLS-PSK/CDTunnel: bad record MAC: the phone no longer takes this computer's Wi-Fi key; pair the phone again over USB ("
                    "TLS Alert after Finished: level=2 desc=20 (bad_record_mac))");
    // The phone's own answer to the key, not a trouble of the road.
    EXPECT_TRUE(is_wifi_key_refusal(result.error()));
    EXPECT_FALSE(is_pairing_refusal(result.error()));
    EXPECT_FALSE(is_trust_failure(result.error()));
    const json::Value report = phone.report();
    const json::Value* secret = report.find("secret");
    ASSERT_TRUE(secret && secret->as_string());
    EXPECT_EQ(text.find(*secret->as_string()), std::string::npos);
}

}  // namespace
}  // namespace veltrani::core
