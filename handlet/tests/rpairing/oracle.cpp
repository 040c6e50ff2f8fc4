/*
 * Runs the Python peers through the shell and turns their output into values the tests can check.
 * A fake phone runs on its own thread, connects to a loopback listener, and leaves its report in
 * `printed` once its process ends. The caller must therefore close the accepted socket before
 * asking for the report, or the join may wait on a phone that is still talking.
 */
#include "oracle.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "veltrani/testing/fake_phone.hpp"

namespace handlet::rpairing_test {

std::string shell(const std::string& command, int* status) {
    std::string out = veltrani::testing::capture_command(command, status);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string oracle(const std::string& args, int* status) {
    return shell(std::string(VELTRANI_PYTHON) + " '" + VELTRANI_TEST_DIR + "/rpairing_oracle.py' " + args, status);
}

const veltrani::json::Value* at(const veltrani::json::Value& v, std::initializer_list<std::string_view> path) {
    const veltrani::json::Value* cur = &v;
    for (auto key : path) {
        const auto* obj = cur->as_object();
        if (!obj) return nullptr;
        auto it = obj->find(key);
        // A missing key and a step into something that is not an object both give null, so callers
        // can test one result.
        if (it == obj->end()) return nullptr;
        cur = &it->second;
    }
    return cur;
}

std::string text_at(const veltrani::json::Value& v, std::initializer_list<std::string_view> path) {
    const veltrani::json::Value* x = at(v, path);
    return x && x->as_string() ? *x->as_string() : std::string("<none>");
}

veltrani::json::Value FakePairingPhone::report() {
    // The thread writes `printed`, so it must be joined before the text is read. The joinable test
    // lets report() be called again and leaves the destructor nothing to join.
    if (thread.joinable()) thread.join();
    auto parsed = veltrani::json::parse(printed);
    EXPECT_TRUE(parsed.ok()) << "phone printed: " << printed;
    return parsed.ok() ? std::move(parsed).value() : veltrani::json::Value();
}

std::string trusted_host(const std::string& identifier, std::span<const std::uint8_t> public_key) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = identifier + "=";
    for (std::uint8_t b : public_key) {
        // High half first, two lowercase digits a byte: 0xA0 becomes "a0".
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_fake_phone(FakePairingPhone* phone, std::string mode,
                                                                       std::string trusted_hosts) {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free port. The acceptor is already listening when the phone
    // starts, so an early connection waits in the queue.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string args = std::to_string(acceptor.local_endpoint().port()) + " " + mode + " " + trusted_hosts;
    // The thread keeps the pointer, so `phone` must outlive it, and it must not already be running
    // one: assigning over a joinable std::thread terminates the process.
    phone->thread = std::thread([phone, args] {
        phone->printed = shell(std::string(VELTRANI_PYTHON) + " '" + VELTRANI_TEST_DIR + "/fake_pairing_phone.py' " + args);
    });
    auto [ec, sock] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
        ADD_FAILURE() << "accept: " << ec.message();
        co_return std::nullopt;
    }
    sock.set_option(asio::ip::tcp::no_delay(true));
    co_return std::optional<asio::ip::tcp::socket>(std::move(sock));
}

}  // namespace handlet::rpairing_test
