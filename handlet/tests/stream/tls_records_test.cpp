// TlsStream reads against a blocking OpenSSL server on loopback: records
// that reach the client together come out of one read, and whatever ends
// the run of records (the peer's close, a broken record) comes out of the
// next read, not lost with the data before it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <future>
#include <thread>
#include <vector>

#include "handlet/stream/tcp_stream.hpp"
#include "handlet/stream/tls_stream.hpp"
#include "veltrani/testing/co_assert.hpp"
#include "veltrani/testing/fake_phone.hpp"
#include "veltrani/testing/run.hpp"
#include "veltrani/testing/temp_dir.hpp"

using namespace handlet;

namespace {

enum class RunEnd { CloseNotify, BrokenRecord };

constexpr std::size_t kRecord = 5000;
constexpr int kRecords = 3;

std::uint8_t record_byte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251); }

class TlsRecordsAtHand : public ::testing::TestWithParam<RunEnd> {};

TEST_P(TlsRecordsAtHand, ComeOutOfOneReadAndTheirEndOutOfTheNext) {
    veltrani::testing::TempDir dir;
    const auto fx = veltrani::testing::make_pairing_fixture(dir.path(), "records");

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const auto port = ntohs(a.sin_port);

    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_file(server_ctx, fx.device_cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, fx.device_key.c_str(), SSL_FILETYPE_PEM), 1);

    std::vector<std::uint8_t> sent(kRecord * kRecords);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = record_byte(i);
    std::promise<void> all_sent;
    const RunEnd end = GetParam();
    std::thread server([&] {
        int s = ::accept(listener, nullptr, nullptr);
        SSL* ssl = SSL_new(server_ctx);
        SSL_set_fd(ssl, s);
        if (SSL_accept(ssl) == 1) {
            for (int i = 0; i < kRecords; ++i) SSL_write(ssl, sent.data() + i * kRecord, static_cast<int>(kRecord));
            if (end == RunEnd::CloseNotify) {
                SSL_shutdown(ssl);
            } else {
                // An application-data record whose protection cannot be opened.
                std::vector<std::uint8_t> broken(5 + 64, 0xaa);
                broken[0] = 0x17;
                broken[1] = 0x03;
                broken[2] = 0x03;
                broken[3] = 0x00;
                broken[4] = 64;
                (void)!::send(s, broken.data(), broken.size(), MSG_NOSIGNAL);
            }
        }
        all_sent.set_value();
        // Until the client lets go of the connection.
        char c = 0;
        while (::recv(s, &c, 1, 0) > 0) {
        }
        SSL_free(ssl);
        ::close(s);
    });

    auto body = [&]() -> asio::awaitable<void> {
        auto tcp = co_await TcpStream::connect({asio::ip::make_address("127.0.0.1"), port});
        CO_ASSERT_TRUE(tcp.ok());
        SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
        auto tls = co_await TlsStream::connect(std::move(*tcp), std::make_shared<TlsConfig>(client_ctx), "phone");
        CO_ASSERT_TRUE(tls.ok());
        // Everything is on the loopback socket before the first read.
        all_sent.get_future().wait();
        std::vector<std::uint8_t> got(64 * 1024);
        auto first = co_await (*tls)->read(MutableByteSpan(got));
        CO_ASSERT_TRUE(first.ok());
        EXPECT_EQ(*first, sent.size());
        got.resize(*first);
        EXPECT_TRUE(got == sent);
        std::vector<std::uint8_t> more(1024);
        auto next = co_await (*tls)->read(MutableByteSpan(more));
        if (end == RunEnd::CloseNotify) {
            EXPECT_TRUE(next.ok() && *next == 0) << "the peer's close is the end of the stream";
        } else {
            EXPECT_FALSE(next.ok()) << "the broken record is reported";
        }
    };
    veltrani::testing::run(body());
    ::shutdown(listener, SHUT_RDWR);  // a server still waiting for the client gives up
    server.join();
    ::close(listener);
    SSL_CTX_free(server_ctx);
}

INSTANTIATE_TEST_SUITE_P(Ends, TlsRecordsAtHand, ::testing::Values(RunEnd::CloseNotify, RunEnd::BrokenRecord),
                         [](const auto& info) {
                             return info.param == RunEnd::CloseNotify ? "CloseNotify" : "BrokenRecord";
                         });

}  // namespace
