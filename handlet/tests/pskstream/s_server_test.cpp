// The TLS-PSK client and stream against a real server: `openssl s_server`
// with a pre-shared key and no certificate, for each of the two suites.
// What the client sends shows on the server's standard output; what the
// test writes to the server's standard input reaches the client.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handlet/pskstream/tls_psk_stream.hpp"
#include "handlet/stream/tcp_stream.hpp"
#include "veltrani/testing/co_assert.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/temp_dir.hpp"

namespace handlet {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const char* const kPskHex = "a1b2c3d4e5f60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00";

SecretBytes psk_bytes(const std::string& hex_text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex_text.substr(i, 2), nullptr, 16)));
    return SecretBytes(std::move(out));
}

std::uint16_t free_port() {
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// One s_server child for one connection, stopped (by its own pid) when the
// fixture ends.
class SServer {
public:
    SServer(const std::string& cipher, const std::string& psk_hex) : port_(free_port()) {
        int in[2];
        if (pipe(in) != 0) return;
        out_path_ = dir_.path() / "out";
        // Everything the child needs is made before the fork: between fork
        // and exec it may only make system calls.
        const std::string accept = "127.0.0.1:" + std::to_string(port_);
        const std::string out_path = out_path_.string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            close(in[1]);
            execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-nocert", "-psk", psk_hex.c_str(),
                   "-psk_hint", "veltrani-hint", "-tls1_2", "-cipher", cipher.c_str(), "-naccept", "1", nullptr);
            _exit(127);
        }
        close(in[0]);
        stdin_ = in[1];
        // Generous: a loaded machine starts the server late.
        ready_ = veltrani::testing::wait_until([&] { return output().find("ACCEPT") != std::string::npos; });
    }
    ~SServer() {
        close_input();
        if (pid_ > 0) {
            for (int i = 0; i < 40; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
                std::this_thread::sleep_for(25ms);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool ready() const { return ready_; }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }
    void send(const Bytes& bytes) const { ASSERT_EQ(::write(stdin_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    void close_input() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    std::string output() const {
        std::ifstream f(out_path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    }
    // Waits (generously) until the server printed `text`.
    bool wait_for(const std::string& text) const {
        return veltrani::testing::wait_until([&] { return output().find(text) != std::string::npos; });
    }

private:
    veltrani::testing::TempDir dir_;
    std::filesystem::path out_path_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool ready_ = false;
};

struct SuiteCase {
    const char* cipher;
    TlsPskCipherSuite suite;
};
const SuiteCase kSuites[] = {{"PSK-AES128-CBC-SHA", TlsPskCipherSuite::Aes128CbcSha},
                             {"PSK-AES256-CBC-SHA384", TlsPskCipherSuite::Aes256CbcSha384}};

asio::awaitable<DeviceResult<std::unique_ptr<TlsPskStream>>> connect_to(asio::ip::tcp::endpoint ep, SecretBytes psk) {
    auto tcp = co_await TcpStream::connect(ep);
    if (!tcp) co_return veltrani::err(DeviceError::socket(std::move(tcp).error()));
    co_return co_await TlsPskStream::connect(std::move(*tcp), std::move(psk));
}

asio::awaitable<std::string> read_text(TlsPskStream& s, std::size_t want) {
    std::string got;
    std::uint8_t buf[7];  // smaller than a record: the rest waits in the stream
    while (got.size() < want) {
        auto n = co_await s.read(MutableByteSpan(buf, sizeof buf));
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
    }
    co_return got;
}

TEST(TlsPskServer, HandshakeAndRecordsBothWaysThenTheServersEndEndsTheStream) {
    for (const SuiteCase& c : kSuites) {
        SCOPED_TRACE(c.cipher);
        SServer server(c.cipher, kPskHex);
        ASSERT_TRUE(server.ready()) << server.output();
        veltrani::testing::LogCapture logs;
        veltrani::testing::run([&]() -> asio::awaitable<void> {
            SecretBytes psk = psk_bytes(kPskHex);
            auto stream = co_await connect_to(server.endpoint(), std::move(psk));
            CO_ASSERT_TRUE(stream);
            TlsPskStream& s = **stream;
            EXPECT_EQ(s.suite(), c.suite);
            EXPECT_EQ(s.write_seq(), 1u);
            EXPECT_EQ(s.read_seq(), 1u);  // the server's Finished
            EXPECT_EQ(s.describe(), "TlsPskStream { write_seq: 1, read_seq: 1 }");

            // An empty write sends nothing; a big one goes as 16384-byte records.
            EXPECT_EQ(*(co_await s.write(ByteSpan{})), 0u);
            const std::string line = "hello from the host\n";
            CO_ASSERT_TRUE(co_await write_all(s, ByteSpan(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
            std::string big(20000, 'x');
            big += "\nend of big\n";
            auto first = co_await s.write(ByteSpan(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()));
            CO_ASSERT_TRUE(first);
            EXPECT_EQ(*first, 16384u);
            CO_ASSERT_TRUE(co_await write_all(s, ByteSpan(reinterpret_cast<const std::uint8_t*>(big.data()) + 16384,
                                                          big.size() - 16384)));
            CO_ASSERT_TRUE(co_await s.flush());
            EXPECT_EQ(s.write_seq(), 4u);
            EXPECT_TRUE(server.wait_for("hello from the host"));
            EXPECT_TRUE(server.wait_for("end of big"));

            const std::string reply = "reply from the phone side\n";
            server.send(Bytes(reply.begin(), reply.end()));
            EXPECT_EQ(co_await read_text(s, reply.size()), reply);

            // The server ends the connection (s_server closes it without an
            // alert): the end of the stream, and it stays the end.
            server.close_input();
            std::uint8_t buf[16];
            for (int i = 0; i < 2; ++i) {
                auto end = co_await s.read(MutableByteSpan(buf, sizeof buf));
                CO_ASSERT_TRUE(end);
                EXPECT_EQ(*end, 0u);
            }
        }());
        // The identity hint came in a ServerKeyExchange, which is passed over.
        EXPECT_TRUE(logs.sink().contains("Got handshake msg type 12"));
        EXPECT_TRUE(logs.sink().contains("Server Finished verified!"));
    }
}

TEST(TlsPskServer, AWrongKeyFailsTheHandshakeWithTheServersAlert) {
    for (const SuiteCase& c : kSuites) {
        SCOPED_TRACE(c.cipher);
        SServer server(c.cipher, kPskHex);
        ASSERT_TRUE(server.ready()) << server.output();
        auto result = veltrani::testing::run(connect_to(server.endpoint(), psk_bytes(std::string(64, '7'))));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), DeviceErrorKind::InternalError);
        ASSERT_TRUE(result.error().text());
        // The server cannot open our Finished: bad_record_mac, before its own Finished.
        EXPECT_EQ(*result.error().text(), "TLS Alert after Finished: level=2 desc=20 (bad_record_mac)");
        // What a person reads starts with the cause, says what to do, and
        // never names the key.
        EXPECT_EQ(describe_tls_psk_failure(result.error()),
                  "bad record MAC: the phone no longer takes this computer's Wi-Fi key; pair the phone again over USB ("
                  "TLS Alert after Finished: level=2 desc=20 (bad_record_mac))");
        // Decided from values: the server's bad_record_mac answered our Finished.
        EXPECT_EQ(result.error().tls_handshake(),
                  (std::optional<TlsHandshakeFailure>(
                      TlsHandshakeFailure{TlsHandshakeFailure::Stage::AfterOurFinished, 20, false})));
        EXPECT_TRUE(tls_psk_key_refused(result.error()));
    }
}

TEST(TlsPskServer, CdTunnelExchangeThroughTheServer) {
    const std::string json =
        R"({"clientParameters":{"address":"fd00::2","mtu":1500,"netmask":"ffff:ffff:ffff:ffff::"},)"
        R"("serverAddress":"fd00::1","serverRSDPort":58783,"type":"serverHandshakeResponse"})";
    Bytes answer{'C', 'D', 'T', 'u', 'n', 'n', 'e', 'l', static_cast<std::uint8_t>(json.size() >> 8),
                 static_cast<std::uint8_t>(json.size())};
    answer.insert(answer.end(), json.begin(), json.end());
    for (const SuiteCase& c : kSuites) {
        SCOPED_TRACE(c.cipher);
        SServer server(c.cipher, kPskHex);
        ASSERT_TRUE(server.ready()) << server.output();
        // In the pipe before the client comes: s_server sends it as one record.
        server.send(answer);
        veltrani::testing::run([&]() -> asio::awaitable<void> {
            auto tcp = co_await TcpStream::connect(server.endpoint());
            CO_ASSERT_TRUE(tcp);
            SecretBytes psk = psk_bytes(kPskHex);
            auto tunnel = co_await open_tls_psk_tunnel(std::move(*tcp), std::move(psk));
            CO_ASSERT_TRUE(tunnel);
            EXPECT_EQ(tunnel->info.client_address, "fd00::2");
            EXPECT_EQ(tunnel->info.server_address, "fd00::1");
            EXPECT_EQ(tunnel->info.netmask, "ffff:ffff:ffff:ffff::");
            EXPECT_EQ(tunnel->info.mtu, 1500);
            EXPECT_EQ(tunnel->info.server_rsd_port, 58783);
            EXPECT_EQ(tunnel->stream->read_seq(), 2u);
            EXPECT_EQ(tunnel->stream->write_seq(), 2u);
        }());
        EXPECT_TRUE(server.wait_for(R"(CDTunnel)"));
        EXPECT_TRUE(server.wait_for(R"({"mtu":16000,"type":"clientHandshakeRequest"})"));
    }
}

}  // namespace
}  // namespace handlet
