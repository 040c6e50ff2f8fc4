/*
 * Tests the lockdown client and the CDTunnel handshake, both as pure encoding and decoding rules
 * and against a fake phone reached through the usbmux protocol. The fixture's start() writes the
 * phone's configuration, launches it and points USBMUXD_SOCKET_ADDRESS at its port, so it has to
 * run before anything uses provider_. Tests then drive the client's coroutines on one shared
 * io_context and check two sides: the result the client returns, and the events the phone recorded
 * about what reached it. Certificates are made once for the suite and shared by its tests.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstdlib>
#include <string>

#include "handlet/lockdown/lockdown.hpp"
#include "handlet/plist/codec.hpp"
#include "handlet/tunnel/cdtunnel.hpp"
#include "handlet/usbmuxd/provider.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace handlet;
namespace vt = veltrani::testing;

namespace {

// The device list, the phone's own values, the pairing record and the provider must all carry this
// same identifier.
constexpr const char* kUdid = "00008110-000A1B2C3D4E";

// Nothing is escaped, so the text must hold no quotes or backslashes; it is used for file paths.
std::string json_string(const std::string& s) { return "\"" + s + "\""; }

// One cabled phone with lockdown, TLS chained to the pairing root, and a
// CoreDeviceProxy service on port 49152 (TLS on 49153).
class LockdownTest : public ::testing::Test {
protected:
    // extra_device is spliced into the device object after its last member, so a non-empty one
    // must begin with a comma. tunnel_reply replaces the whole JSON body of the handshake answer.
    // With rogue set the phone presents the other certificate and key, while the client CA and the
    // pairing record stay the same.
    void start(const std::string& extra_device = "", bool rogue = false, const std::string& tunnel_reply = "") {
        const auto& cert = rogue ? fixture_.rogue_cert : fixture_.device_cert;
        const auto& key = rogue ? fixture_.rogue_key : fixture_.device_key;
        const std::string reply = tunnel_reply.empty()
            ? R"({"clientParameters": {"address": "fd00::2", "mtu": 1280, "netmask": "ffff:ffff::"},
                 "serverAddress": "fd00::1", "serverRSDPort": 58783})"
            : tunnel_reply;
        std::string config = R"({"devices": [{"udid": ")" + std::string(kUdid) + R"(", "device_id": 7,
            "values": {"": {"ProductVersion": "17.2.1", "UniqueDeviceID": ")" + std::string(kUdid) + R"("}},
            "tls": {"cert": )" + json_string(cert.string()) + R"(, "key": )" + json_string(key.string()) +
            R"(, "client_ca": )" + json_string(fixture_.root_cert.string()) + R"(},
            "services": {
              "49152": {"name": "com.apple.internal.devicecompute.CoreDeviceProxy", "kind": "cdtunnel",
                        "reply": )" + reply + R"(},
              "49153": {"name": "tls.echo", "ssl": true}
            })" + extra_device + R"(}],
            "pair_records": {")" + std::string(kUdid) + R"(": )" + json_string(fixture_.pair_record.string()) + "}}";
        phone_.emplace(config);
        const std::string addr = "127.0.0.1:" + std::to_string(phone_->port());
        // The port is known only once the phone has been constructed, and the variable must be set
        // before the provider connects.
        setenv("USBMUXD_SOCKET_ADDRESS", addr.c_str(), 1);
        // The 7 is the device_id given in the configuration above.
        auto p = UsbmuxdProvider::from_device(UsbmuxDevice{kUdid, {UsbmuxConnectionType::Usb{}}, 7}, "veltrani-gps");
        ASSERT_TRUE(p.ok());
        provider_.emplace(std::move(p).value());
    }
    // The environment belongs to the whole process, so the address of a phone that is going away
    // must not leak into later tests.
    void TearDown() override { unsetenv("USBMUXD_SOCKET_ADDRESS"); }

    // One context for the whole test: a tunnel stream handed back by a call
    // must not outlive the context its socket belongs to.
    template <class T>
    T run(asio::awaitable<T> work) {
        return veltrani::testing::run(ctx_, std::move(work));
    }
    // Declared before phone_ and provider_, so it is destroyed after both of them.
    asio::io_context ctx_;

    // Certificates are slow to make: one set serves every test.
    static void SetUpTestSuite() {
        // Held by pointer so that the directory lasts from the first test of the suite to the
        // last, and goes away in TearDownTestSuite rather than at program exit.
        certs_dir_ = new vt::TempDir();
        fixture_ = vt::make_pairing_fixture(certs_dir_->path(), kUdid);
    }
    static void TearDownTestSuite() {
        delete certs_dir_;
        certs_dir_ = nullptr;
    }

    static inline vt::TempDir* certs_dir_ = nullptr;
    static inline vt::PairingFixture fixture_;
    std::optional<vt::FakePhone> phone_;
    std::optional<UsbmuxdProvider> provider_;
};

}  // namespace

TEST(LockdownRules, LegacyProductVersions) {
    struct Case {
        const char* version;
        bool legacy;
    };
    // A version is legacy when its first component is a number below 5. A leading plus or zero is
    // accepted, and so is a bare "4". Text that does not parse as an unsigned number counts as
    // modern: "-4.1" must not pass merely because -4 is below 5, and a leading space is not
    // skipped.
    for (const Case& c : {Case{"4.3.5", true}, Case{"+4.1", true}, Case{"04.2", true}, Case{"4", true},
                          Case{"5.0", false}, Case{"17.2.1", false}, Case{"", false}, Case{"abc", false},
                          Case{"300.1", false}, Case{"-4.1", false}, Case{" 4.1", false}, Case{"+", false}}) {
        EXPECT_EQ(is_legacy_product_version(c.version), c.legacy) << c.version;
    }
}

TEST(LockdownRules, StartServiceReplies) {
    auto reply = [](PlistDictionary d) { return decode_start_service_reply(d); };
    PlistDictionary plain;
    plain.insert("Port", PlistValue(49152));
    // Without EnableServiceSSL the service is taken as plain.
    EXPECT_EQ(*reply(plain), (StartedService{49152, false}));

    PlistDictionary ssl = plain;
    ssl.insert("EnableServiceSSL", PlistValue(true));
    EXPECT_EQ(*reply(ssl), (StartedService{49152, true}));

    PlistDictionary odd_ssl = plain;
    odd_ssl.insert("EnableServiceSSL", PlistValue("yes"));
    // A value of the wrong type counts as false and does not make the reply an error.
    EXPECT_FALSE(reply(odd_ssl)->ssl);

    struct Bad {
        PlistValue port;
        const char* text;
    };
    // A port of the wrong type is reported as missing, even when its text is a number. An integer
    // outside the 16-bit range gets the other message: -1 is below zero, and 70000 is above 65535.
    for (const Bad& b : {Bad{PlistValue("49152"), "missing Port in StartService response"},
                         Bad{PlistValue(-1), "Port is not an unsigned integer in StartService response"},
                         Bad{PlistValue(70000), "Port is not an unsigned integer in StartService response"}}) {
        PlistDictionary d;
        d.insert("Port", b.port);
        auto r = reply(d);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(format_device_error(r.error()), std::string("unexpected response from device: ") + b.text);
    }
    EXPECT_EQ(format_device_error(reply(PlistDictionary{}).error()),
              "unexpected response from device: missing Port in StartService response");

    auto wire = lockdown_start_service_request("com.example");
    // Just these two entries, in this order; unlike the value requests, this one carries no label.
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire.entry(0).key, "Request");
    EXPECT_EQ(wire.entry(1).key, "Service");
    // An absent key or domain adds no entry at all. With neither, two entries remain; with the
    // domain alone it follows directly at index 2, where the key would otherwise stand.
    EXPECT_EQ(lockdown_get_value_request("l", std::nullopt, std::nullopt).size(), 2u);
    auto domain_only = lockdown_get_value_request("l", std::nullopt, std::string("d"));
    EXPECT_EQ(domain_only.entry(2).key, "Domain");
}

TEST_F(LockdownTest, ValuesSessionAndServicesOverUsbmux) {
    start();
    // The lambda is called at once and run() finishes within the same full expression. The
    // coroutine reaches its captures through the closure, a temporary that lives only that long,
    // so the awaitable must not be stored and run later.
    auto result = run([&]() -> asio::awaitable<DeviceResult<std::string>> {
        auto client = co_await connect_lockdown(*provider_);
        if (!client) co_return veltrani::err(std::move(client).error());
        auto version = co_await lockdown_get_value(*client, std::string("ProductVersion"), std::nullopt);
        if (!version) co_return veltrani::err(std::move(version).error());
        auto missing = co_await lockdown_get_value(*client, std::string("NoSuchKey"), std::nullopt);
        // The ASSERT macros contain a plain return, which a coroutine cannot have. Checks inside
        // use EXPECT, and failures that end the work are handed out with co_return. The requests
        // below also show that a failed lookup leaves the connection usable.
        EXPECT_FALSE(missing.ok());
        auto pairing = co_await provider_->pairing_file();
        if (!pairing) co_return veltrani::err(std::move(pairing).error());
        // From here on the same client speaks TLS, so the order matters: the lookups above travel
        // in the clear, the requests below do not.
        auto session = co_await lockdown_start_session(*client, *pairing);
        if (!session) co_return veltrani::err(std::move(session).error());
        auto set = co_await lockdown_set_value(*client, "EnableWifiDebugging", PlistValue(true),
                                               std::string("com.apple.mobile.wireless_lockdown"));
        if (!set) co_return veltrani::err(std::move(set).error());
        // Reading the value back in the same domain shows that the phone stored it, not just that
        // it acknowledged the request.
        auto back = co_await lockdown_get_value(*client, std::string("EnableWifiDebugging"),
                                                std::string("com.apple.mobile.wireless_lockdown"));
        if (!back) co_return veltrani::err(std::move(back).error());
        EXPECT_EQ(back->as_bool(), true);
        auto service = co_await lockdown_start_service(*client, "tls.echo");
        if (!service) co_return veltrani::err(std::move(service).error());
        // Port and flag both come from the phone's configuration, where tls.echo is declared with
        // ssl.
        EXPECT_EQ(*service, (StartedService{49153, true}));
        co_return *version->as_string();
    }());
    ASSERT_TRUE(result.ok()) << format_device_error(result.error());
    EXPECT_EQ(*result, "17.2.1");

    // The session request travelled in the clear with the record's
    // identifiers; what followed it went over TLS.
    auto start_session = phone_->find_event("\"StartSession\"");
    ASSERT_TRUE(start_session);
    EXPECT_NE(start_session->find("\"HostID\": \"HOST-ID-1\""), std::string::npos);
    EXPECT_NE(start_session->find("\"tls\": false"), std::string::npos);
    auto set_value = phone_->find_event("\"SetValue\"");
    ASSERT_TRUE(set_value);
    EXPECT_NE(set_value->find("\"tls\": true"), std::string::npos);
    // The order of the keys is part of the check, since the whole list is compared as text.
    EXPECT_NE(set_value->find("\"keys\": [\"Label\", \"Request\", \"Key\", \"Value\", \"Domain\"]"),
              std::string::npos);
    auto start_service = phone_->find_event("\"StartService\"");
    ASSERT_TRUE(start_service);
    EXPECT_NE(start_service->find("\"keys\": [\"Request\", \"Service\"]"), std::string::npos);
    auto connect = phone_->find_event("\"Connect\"");
    ASSERT_TRUE(connect);
    // The usbmux protocol carries the port in network byte order inside a host-order integer:
    // lockdown's 62078 is 0xF27E, and with its bytes swapped 0x7EF2, or 32498.
    EXPECT_NE(connect->find("\"PortNumber\": 32498"), std::string::npos);
    EXPECT_NE(connect->find("\"header\": ["), std::string::npos);
}

TEST_F(LockdownTest, DeviceCertificateOutsideThePairingRootIsRefused) {
    start("", /*rogue=*/true);
    auto result = run([&]() -> asio::awaitable<DeviceResult<void>> {
        auto client = co_await connect_lockdown(*provider_);
        if (!client) co_return veltrani::err(std::move(client).error());
        auto pairing = co_await provider_->pairing_file();
        if (!pairing) co_return veltrani::err(std::move(pairing).error());
        co_return co_await lockdown_start_session(*client, *pairing);
    }());
    ASSERT_FALSE(result.ok());
    // An UnexpectedResponse would mean that a reply was rejected for its content. Any other kind
    // fits a session that broke off at the certificate, after a well-formed StartSession answer.
    EXPECT_NE(result.error().kind(), DeviceErrorKind::UnexpectedResponse);
}

TEST_F(LockdownTest, SessionRefusalsAreFailures) {
    // The phone answers the request but declines TLS. The client must fail here and not carry on
    // with an unencrypted session.
    start(R"(, "start_session_reply": {"EnableSessionSSL": false})");
    auto result = run([&]() -> asio::awaitable<DeviceResult<void>> {
        auto client = co_await connect_lockdown(*provider_);
        if (!client) co_return veltrani::err(std::move(client).error());
        auto pairing = co_await provider_->pairing_file();
        if (!pairing) co_return veltrani::err(std::move(pairing).error());
        co_return co_await lockdown_start_session(*client, *pairing);
    }());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(format_device_error(result.error()),
              "unexpected response from device: EnableSessionSSL is false in StartSession response");
}

TEST_F(LockdownTest, CoreDeviceTunnelHandshake) {
    start();
    // The tunnel is a local of the test, so it is destroyed before the fixture's ctx_, which its
    // socket depends on.
    auto tunnel = run(start_cdtunnel(*provider_));
    ASSERT_TRUE(tunnel.ok()) << format_device_error(tunnel.error());
    EXPECT_EQ(tunnel->info.client_address, "fd00::2");
    EXPECT_EQ(tunnel->info.server_address, "fd00::1");
    EXPECT_EQ(tunnel->info.netmask, "ffff:ffff::");
    // The client offers 16000, as the handshake below shows, but the device's answer of 1280 is
    // what counts.
    EXPECT_EQ(tunnel->info.mtu, 1280);
    EXPECT_EQ(tunnel->info.server_rsd_port, 58783);
    auto handshake = phone_->find_event("\"cdtunnel\"");
    ASSERT_TRUE(handshake);
    // The log holds the body as a JSON string, hence the escaped quotes within the raw literal.
    EXPECT_NE(handshake->find(R"("body": "{\"mtu\":16000,\"type\":\"clientHandshakeRequest\"}")"), std::string::npos);
    EXPECT_TRUE(phone_->find_event("\"UniqueDeviceID\""));
}

TEST_F(LockdownTest, TunnelReplyFaults) {
    // Both the MTU and the port are left out. The missing MTU has a default, so the port is the
    // fault that gets reported.
    start("", false, R"({"clientParameters": {"address": "fd00::2"}, "serverAddress": "fd00::1"})");
    auto tunnel = run(start_cdtunnel(*provider_));
    ASSERT_FALSE(tunnel.ok());
    EXPECT_EQ(format_device_error(tunnel.error()),
              "unexpected response from device: invalid serverRSDPort in CDTunnel handshake response");
}

TEST(CdTunnelCodec, RequestBytesAndReplyRules) {
    auto request = cdtunnel_request_bytes();
    // Eight bytes of magic, two of length and 45 of JSON make 55. The length is big-endian and
    // counts the JSON alone: 0x00 0x2D is 45.
    ASSERT_EQ(request.size(), 55u);
    EXPECT_EQ(std::string(request.begin(), request.begin() + 8), "CDTunnel");
    EXPECT_EQ(request[8], 0x00);
    EXPECT_EQ(request[9], 0x2D);
    EXPECT_EQ(std::string(request.begin() + 10, request.end()), R"({"mtu":16000,"type":"clientHandshakeRequest"})");

    // The decoder is given the JSON body alone, without the ten bytes of magic and length.
    auto decode = [](const std::string& text) {
        return decode_cdtunnel_reply(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };
    struct Case {
        const char* reply;
        int mtu;  // -1: failure expected
        const char* failure;
    };
    // An MTU is taken only if it is a whole number from 1280 to 65535. When it is absent,
    // negative, fractional, 70000 or 1000, the reply still succeeds with 1500. The port has no
    // such fallback: both 0 and 70000 are failures. serverAddress must stand at the top level, so
    // one nested in clientParameters counts as missing.
    const Case cases[] = {
        {R"({"clientParameters":{"address":"a","mtu":1280},"serverAddress":"s","serverRSDPort":58783})", 1280, ""},
        {R"({"clientParameters":{"address":"a"},"serverAddress":"s","serverRSDPort":1})", 1500, ""},
        {R"({"clientParameters":{"address":"a","mtu":-1},"serverAddress":"s","serverRSDPort":1})", 1500, ""},
        {R"({"clientParameters":{"address":"a","mtu":1280.5},"serverAddress":"s","serverRSDPort":1})", 1500, ""},
        {R"({"clientParameters":{"address":"a","mtu":70000},"serverAddress":"s","serverRSDPort":1})", 1500, ""},
        {R"({"clientParameters":{"address":"a","mtu":1000},"serverAddress":"s","serverRSDPort":1})", 1500, ""},
        {R"({"clientParameters":{"address":"a","mtu":16000},"serverAddress":"s","serverRSDPort":1})", 16000, ""},
        {R"({"serverAddress":"s","serverRSDPort":1})", -1, "missing clientParameters in CDTunnel handshake response"},
        {R"({"clientParameters":{"mtu":1500},"serverAddress":"s","serverRSDPort":1})", -1,
         "missing client address in CDTunnel handshake response"},
        {R"({"clientParameters":{"address":"a","serverAddress":"s"},"serverRSDPort":1})", -1,
         "missing serverAddress in CDTunnel handshake response"},
        {R"({"clientParameters":{"address":"a"},"serverAddress":"s","serverRSDPort":70000})", -1,
         "invalid serverRSDPort in CDTunnel handshake response"},
        {R"({"clientParameters":{"address":"a"},"serverAddress":"s","serverRSDPort":0})", -1,
         "invalid serverRSDPort in CDTunnel handshake response"},
    };
    for (const Case& c : cases) {
        auto r = decode(c.reply);
        if (c.mtu < 0) {
            // ASSERT keeps error() from being read on a reply that decoded after all; the JSON
            // text in the message tells which case failed.
            ASSERT_FALSE(r.ok()) << c.reply;
            EXPECT_EQ(format_device_error(r.error()), std::string("unexpected response from device: ") + c.failure);
        } else {
            ASSERT_TRUE(r.ok()) << c.reply;
            EXPECT_EQ(r->mtu, c.mtu) << c.reply;
        }
    }
    auto not_json = decode("{nope");
    ASSERT_FALSE(not_json.ok());
    // Text that is not JSON has a kind of its own, apart from the UnexpectedResponse given for
    // valid JSON with wrong content.
    EXPECT_EQ(not_json.error().kind(), DeviceErrorKind::Json);
}
