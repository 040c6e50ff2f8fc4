// Device TLS against an independent peer (python3's ssl module), with a root,
// host and device certificates made by the openssl command at test time. The
// connection switches to TLS after a plain exchange, as a phone does.
#include <gtest/gtest.h>

#include "veltrani/testing/run.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "veltrani/testing/co_assert.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "handlet/stream/device_connection.hpp"
#include "handlet/stream/device_tls.hpp"
#include "handlet/stream/tcp_stream.hpp"
#include "handlet/stream/tls_stream.hpp"
#include "veltrani/async/runtime.hpp"
#include "veltrani/async/time_limit.hpp"
#include "veltrani/log.hpp"

using namespace handlet;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Certificates for one test run: a pairing root with host and device
// certificates, and a second, unrelated root with a device certificate.
class Certificates {
public:
    // `digest` signs every certificate and `bits` sizes every RSA key, as in
    // the pairing records that older and newer phones made.
    explicit Certificates(const std::string& digest = "sha256", int bits = 2048) {
        const std::string d = dir_.string();
        const std::string rsa = "rsa:" + std::to_string(bits);
        const std::string script =
            "set -e; cd '" + d +
            "'\n"
            "cfg() { printf '[v3]\\nbasicConstraints=critical,CA:FALSE\\nkeyUsage=critical,digitalSignature,"
            "keyEncipherment\\n' > ee.cnf; }\n"
            "cfg\n"
            "root() { openssl req -x509 -newkey " + rsa + " -" + digest + " -nodes -keyout $1.key -out $1.pem -days 3650 -subj /CN=$1 "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }\n"
            "leaf() { openssl req -newkey " + rsa + " -nodes -keyout $1.key -out $1.csr -subj /CN=$3; "
            "openssl x509 -req -" + digest + " -in $1.csr -CA $2.pem -CAkey $2.key -CAcreateserial -out $1.pem -days 3650 "
            "-extfile ee.cnf -extensions v3; }\n"
            "root root; root other\n"
            "leaf host root host; leaf host2 root host2; leaf device root NotTheDeviceName; "
            "leaf stranger other NotTheDeviceName\n"
            "openssl x509 -in root.pem -outform DER -out root.der\n"
            "openssl x509 -in host.pem -outform DER -out host.der\n"
            "openssl x509 -in host2.pem -outform DER -out host2.der\n";
        std::ofstream(dir_ / "make.sh") << script;
        ok_ = std::system(("sh '" + (dir_ / "make.sh").string() + "' >'" + d + "/make.log' 2>&1").c_str()) == 0;
    }
    bool ok() const { return ok_; }
    fs::path path(const char* name) const { return dir_ / name; }

    // The host's record, or with "host2" the record of a second host paired
    // with the same phone.
    PairingFile pairing(const std::string& host = "host") const {
        PairingFile p;
        p.root_certificate = read_file(path("root.der"));
        p.host_certificate = read_file(dir_ / (host + ".der"));
        p.host_private_key = SecretBytes(read_file(dir_ / (host + ".key")));
        p.host_id = "HOST";
        p.system_buid = "BUID";
        return p;
    }

private:
    veltrani::testing::TempDir tmp_;
    const fs::path& dir_ = tmp_.path();
    bool ok_ = false;
};

// The python peer, started with a server certificate; reports its port and
// then what happened.
class Peer {
public:
    // `security_level` as a phone runs it: 0 accepts the weaker digests and
    // keys of older pairing records.
    // With `connections`, it serves that many in turn and reports for each
    // whether it resumed: from one context ("keep") or a new one each
    // ("fresh", declining every session).
    Peer(const Certificates& c, const char* server_cert, const char* server_key, const char* max_version,
         int security_level = 0, int connections = 0, const char* contexts = "keep") {
        std::string cmd = std::string(VELTRANI_PYTHON) + " '" + VELTRANI_TEST_DIR + "/tls_peer.py' '" +
                          c.path(server_cert).string() + "' '" + c.path(server_key).string() + "' '" +
                          c.path("root.pem").string() + "' " + max_version + " " + std::to_string(security_level);
        if (connections > 0) cmd += " " + std::to_string(connections) + " " + contexts;
        pipe_ = popen(cmd.c_str(), "r");
        if (pipe_) port_ = std::atoi(line().c_str());
    }
    ~Peer() {
        if (pipe_) pclose(pipe_);
    }
    unsigned short port() const { return static_cast<unsigned short>(port_); }
    std::string line() {
        char buf[256];
        if (!pipe_ || !std::fgets(buf, sizeof buf, pipe_)) return {};
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
};

struct Outcome {
    DeviceResult<void> tls = veltrani::err(DeviceError::timeout());
    bool has_stream_after = false;
    std::string echo;
    std::size_t blob = 0;
    std::string echo2;
    DeviceErrorKind after_failure = DeviceErrorKind::Timeout;
    bool wrote_after_failure = false;
    std::string description;
    bool resumed = false;
};

asio::awaitable<void> talk(unsigned short port, const PairingFile& pairing, Outcome& out,
                           std::optional<std::string> udid) {
    auto tcp = co_await TcpStream::connect({asio::ip::make_address("127.0.0.1"), port});
    CO_ASSERT_TRUE(tcp.ok());
    DeviceConnection conn(std::move(*tcp), "veltrani-gps", std::move(udid));
    PlistDictionary start;
    start.insert("Request", PlistValue("StartSession"));
    CO_ASSERT_TRUE((co_await send_device_plist(conn, PlistValue(start))).ok());
    auto plain = co_await read_device_plist(conn);
    CO_ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain->get_bool("EnableSessionSSL"), std::optional<bool>(true));

    out.tls = co_await start_device_tls(conn, pairing, false);
    out.has_stream_after = conn.has_stream();
    if (!out.tls.ok()) {
        auto after = co_await send_device_plist(conn, PlistValue(start));
        out.wrote_after_failure = after.ok();
        if (!after.ok()) out.after_failure = after.error().kind();
        co_return;
    }
    out.description = conn.stream->describe();
    out.resumed = static_cast<TlsStream&>(*conn.stream).resumed();
    PlistDictionary q;
    q.insert("Request", PlistValue("GetValue"));
    CO_ASSERT_TRUE((co_await send_device_plist(conn, PlistValue(q))).ok());
    auto reply = co_await read_device_plist(conn);
    CO_ASSERT_TRUE(reply.ok());
    out.echo = *reply->get_string("Echo");
    out.blob = reply->get_data("Blob") ? reply->get_data("Blob")->size() : 0;
    q.insert("Request", PlistValue("Second"));
    CO_ASSERT_TRUE((co_await send_device_plist(conn, PlistValue(q))).ok());
    auto second = co_await read_device_plist(conn);
    CO_ASSERT_TRUE(second.ok());
    out.echo2 = *second->get_string("Echo");
}

Outcome run_session(unsigned short port, const PairingFile& pairing,
                    std::optional<std::string> udid = std::nullopt) {
    Outcome out;
    auto limited = veltrani::async::with_time_limit(20s, talk(port, pairing, out, std::move(udid)));
    auto r = veltrani::testing::run(std::move(limited));
    EXPECT_TRUE(r.ok()) << "session timed out";
    return out;
}

class DeviceTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certs_ = new Certificates(); }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override {
        if (!certs_->ok()) GTEST_SKIP() << "the openssl command could not make test certificates";
        if (access(VELTRANI_PYTHON, X_OK) != 0) GTEST_SKIP() << VELTRANI_PYTHON << " is not available";
    }
    static Certificates* certs_;
};
Certificates* DeviceTls::certs_ = nullptr;

}  // namespace

TEST_F(DeviceTls, SwitchesToTlsAfterPlainExchangeWithNameMismatchAccepted) {
    for (const char* version : {"1.3", "1.2"}) {
        // The device certificate names another host: only its chain counts.
        Peer peer(*certs_, "device.pem", "device.key", version);
        ASSERT_NE(peer.port(), 0);
        Outcome out = run_session(peer.port(), certs_->pairing());
        ASSERT_TRUE(out.tls.ok()) << out.tls.error().debug_string();
        EXPECT_EQ(peer.line(), std::string("version TLSv") + version);
        EXPECT_EQ(out.echo, "GetValue");
        EXPECT_EQ(out.blob, 100000u);
        EXPECT_EQ(out.echo2, "Second");
        EXPECT_NE(out.description.find("TlsStream { version: TLSv" + std::string(version)), std::string::npos);
        EXPECT_NE(out.description.find("TcpStream"), std::string::npos);
    }
}

TEST_F(DeviceTls, DeviceCertificateFromAnotherRootIsRefused) {
    Peer peer(*certs_, "stranger.pem", "stranger.key", "1.3");
    ASSERT_NE(peer.port(), 0);
    Outcome out = run_session(peer.port(), certs_->pairing());
    ASSERT_FALSE(out.tls.ok());
    EXPECT_EQ(out.tls.error().kind(), DeviceErrorKind::Socket);
    ASSERT_NE(out.tls.error().io_error(), nullptr);
    EXPECT_NE(out.tls.error().io_error()->message.find("certificate verify failed"), std::string::npos)
        << out.tls.error().io_error()->message;
    // The failed handshake leaves the connection without stream.
    EXPECT_FALSE(out.has_stream_after);
    EXPECT_EQ(out.after_failure, DeviceErrorKind::NoEstablishedConnection);
    EXPECT_EQ(peer.line().rfind("handshake failed", 0), 0u);
}

// The device already waits for a TLS handshake: a configuration that cannot
// be built ends the connection, so nothing can follow in clear.
TEST_F(DeviceTls, ConfigurationFailuresEndTheConnection) {
    struct Case {
        const char* name;
        PairingFile pairing;
        DeviceErrorKind kind;
    };
    PairingFile good = certs_->pairing();
    PairingFile cert_only = good;
    cert_only.host_private_key = SecretBytes(read_file(certs_->path("host.pem")));
    PairingFile garbage_key = good;
    garbage_key.host_private_key = SecretBytes(std::vector<std::uint8_t>{'x', 'y'});
    PairingFile broken_key = good;
    broken_key.host_private_key =
        SecretBytes([] {
            std::string s = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
            return std::vector<std::uint8_t>(s.begin(), s.end());
        }());
    PairingFile bad_root = good;
    bad_root.root_certificate = {1, 2, 3};
    PairingFile wrong_key = good;
    wrong_key.host_private_key = SecretBytes(read_file(certs_->path("device.key")));
    std::vector<Case> cases{
        {"certificate where the key should be", cert_only, DeviceErrorKind::PemParseFailed},
        {"no pem at all", garbage_key, DeviceErrorKind::PemParseFailed},
        {"malformed key section", broken_key, DeviceErrorKind::PemParseFailed},
        {"root not a certificate", bad_root, DeviceErrorKind::Tls},
        {"key of another certificate", wrong_key, DeviceErrorKind::TlsBuilderFailed},
    };
    asio::io_context unused;
    for (const auto& c : cases) {
        auto cfg = build_device_tls_config(c.pairing);
        ASSERT_FALSE(cfg.ok()) << c.name;
        EXPECT_EQ(cfg.error().kind(), c.kind) << c.name << ": " << cfg.error().debug_string();

        DeviceConnection conn(std::make_unique<TcpStream>(asio::ip::tcp::socket(unused)), "x");
        auto r = veltrani::testing::run(start_device_tls(conn, c.pairing, false));
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_FALSE(conn.has_stream()) << c.name;
        auto after = veltrani::testing::run(send_device_plist(conn, PlistValue(PlistDictionary{})));
        ASSERT_FALSE(after.ok()) << c.name;
        EXPECT_EQ(after.error().kind(), DeviceErrorKind::NoEstablishedConnection) << c.name;
    }
    EXPECT_TRUE(build_device_tls_config(good).ok());

    // A legacy device is warned about, and the start still goes on.
    auto sink = std::make_shared<veltrani::log::MemorySink>();
    veltrani::log::set_sink(sink);
    DeviceConnection conn(std::make_unique<TcpStream>(asio::ip::tcp::socket(unused)), "x");
    auto r = veltrani::testing::run(start_device_tls(conn, bad_root, true));
    veltrani::log::set_sink(nullptr);
    EXPECT_EQ(r.error().kind(), DeviceErrorKind::Tls);
    EXPECT_TRUE(sink->contains("legacy device"));
}

// A record's context is built once and shared by the sessions that follow;
// any change to the record (here its key) gets a context of its own, and a
// record that cannot be built is never kept.
TEST_F(DeviceTls, AContextIsReusedOnlyForTheSameRecord) {
    const PairingFile good = certs_->pairing();
    auto first = build_device_tls_config(good);
    auto again = build_device_tls_config(good);
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(first->get(), again->get());

    PairingFile wrong_key = good;
    wrong_key.host_private_key = SecretBytes(read_file(certs_->path("device.key")));
    for (int i = 0; i < 2; ++i) {
        auto refused = build_device_tls_config(wrong_key);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), DeviceErrorKind::TlsBuilderFailed);
    }
    PairingFile other_root = good;
    other_root.root_certificate = good.host_certificate;
    auto other = build_device_tls_config(other_root);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->get(), first->get());
    EXPECT_EQ(build_device_tls_config(good)->get(), first->get());
}

// Every pairing record usbmux ever made must work: older ones are signed with
// SHA-1 and may carry RSA-1024 keys. The pairing root stays the only anchor.
TEST(DeviceTlsRecords, OlderAndNewerPairingRecordsAreAccepted) {
    if (access(VELTRANI_PYTHON, X_OK) != 0) GTEST_SKIP() << VELTRANI_PYTHON << " is not available";
    struct Case {
        const char* digest;
        int bits;
    };
    for (const Case c : {Case{"sha1", 1024}, Case{"sha1", 2048}, Case{"sha256", 1024}, Case{"sha256", 2048}}) {
        Certificates certs(c.digest, c.bits);
        ASSERT_TRUE(certs.ok()) << "the openssl command could not make test certificates";
        const std::string name = std::string(c.digest) + "/RSA-" + std::to_string(c.bits);
        for (const char* version : {"1.3", "1.2"}) {
            Peer peer(certs, "device.pem", "device.key", version);
            ASSERT_NE(peer.port(), 0);
            Outcome out = run_session(peer.port(), certs.pairing());
            ASSERT_TRUE(out.tls.ok()) << name << " TLS " << version << ": " << out.tls.error().debug_string()
                                      << (out.wrote_after_failure ? " (and the connection took bytes in clear)" : "");
            EXPECT_EQ(peer.line(), std::string("version TLSv") + version) << name;
            EXPECT_EQ(out.echo2, "Second") << name;
        }
        // Still chained to this record's root only.
        Peer stranger(certs, "stranger.pem", "stranger.key", "1.2");
        ASSERT_NE(stranger.port(), 0);
        Outcome refused = run_session(stranger.port(), certs.pairing());
        EXPECT_FALSE(refused.tls.ok()) << name;
    }
}

// A device's next connection made with the same record resumes the session of
// the one before; another device, or another record for the same device,
// never gets that session offered (the peer, which would resume any session
// it issued, runs a full handshake for them).
TEST_F(DeviceTls, SessionsResumeOnlyForTheSameDeviceAndRecord) {
    for (const char* version : {"1.3", "1.2"}) {
        forget_tls_sessions();
        const PairingFile host = certs_->pairing();
        const PairingFile second_host = certs_->pairing("host2");
        struct Step {
            const char* what;
            const PairingFile& pairing;
            std::optional<std::string> udid;
            bool resumed;
        };
        const std::vector<Step> steps{
            {"first connection", host, "PHONE-A", false},
            {"same device and record", host, "PHONE-A", true},
            {"another device, same record", host, "PHONE-B", false},
            {"same device, another record", second_host, "PHONE-A", false},
            {"same device and record again", host, "PHONE-A", true},
            {"the other device again", host, "PHONE-B", true},
            {"a connection that names no device", host, std::nullopt, false},
        };
        Peer peer(*certs_, "device.pem", "device.key", version, 0, static_cast<int>(steps.size()), "keep");
        ASSERT_NE(peer.port(), 0);
        for (const Step& step : steps) {
            const std::string name = std::string("TLS ") + version + ", " + step.what;
            Outcome out = run_session(peer.port(), step.pairing, step.udid);
            ASSERT_TRUE(out.tls.ok()) << name << ": " << out.tls.error().debug_string();
            EXPECT_EQ(out.echo2, "Second") << name;
            EXPECT_EQ(out.resumed, step.resumed) << name;
            EXPECT_EQ(peer.line(), std::string("version TLSv") + version + " resumed " + (step.resumed ? "True" : "False"))
                << name;
        }
        // One session for each device and record, none for the nameless one.
        EXPECT_EQ(kept_tls_sessions(), 3u);
    }
}

// A peer that declines every session (a phone that restarted, say) gets a
// full handshake, and the connection works as one without resumption.
TEST_F(DeviceTls, APeerThatDeclinesTheSessionGetsAFullHandshake) {
    for (const char* version : {"1.3", "1.2"}) {
        forget_tls_sessions();
        Peer peer(*certs_, "device.pem", "device.key", version, 0, 3, "fresh");
        ASSERT_NE(peer.port(), 0);
        for (int i = 0; i < 3; ++i) {
            Outcome out = run_session(peer.port(), certs_->pairing(), "PHONE-A");
            ASSERT_TRUE(out.tls.ok()) << version << " #" << i << ": " << out.tls.error().debug_string();
            EXPECT_FALSE(out.resumed);
            EXPECT_EQ(out.echo2, "Second");
            EXPECT_EQ(peer.line(), std::string("version TLSv") + version + " resumed False");
        }
        EXPECT_EQ(kept_tls_sessions(), 1u);
    }
}

// A session on offer does not loosen the trust: a peer that declines it and
// presents a certificate from another root is refused as on any first
// connection, and the session is dropped, so the next attempt starts afresh.
TEST_F(DeviceTls, AResumedAttemptStillRefusesACertificateFromAnotherRoot) {
    for (const char* version : {"1.3", "1.2"}) {
        forget_tls_sessions();
        {
            Peer phone(*certs_, "device.pem", "device.key", version, 0, 1, "keep");
            ASSERT_NE(phone.port(), 0);
            Outcome out = run_session(phone.port(), certs_->pairing(), "PHONE-A");
            ASSERT_TRUE(out.tls.ok()) << out.tls.error().debug_string();
            EXPECT_EQ(phone.line(), std::string("version TLSv") + version + " resumed False");
        }
        ASSERT_EQ(kept_tls_sessions(), 1u) << version;
        Peer stranger(*certs_, "stranger.pem", "stranger.key", version, 0, 1, "fresh");
        ASSERT_NE(stranger.port(), 0);
        Outcome out = run_session(stranger.port(), certs_->pairing(), "PHONE-A");
        ASSERT_FALSE(out.tls.ok()) << version;
        ASSERT_NE(out.tls.error().io_error(), nullptr);
        EXPECT_NE(out.tls.error().io_error()->message.find("certificate verify failed"), std::string::npos)
            << out.tls.error().io_error()->message;
        EXPECT_FALSE(out.has_stream_after);
        EXPECT_EQ(stranger.line().rfind("handshake failed", 0), 0u);
        EXPECT_EQ(kept_tls_sessions(), 0u) << version;
    }
}
