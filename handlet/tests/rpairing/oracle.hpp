// The tests' independent peers: Debian's python3 running rpairing_oracle.py,
// and the openssl command.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <optional>
#include <thread>
#include <string>
#include <string_view>

#include "veltrani/json/json.hpp"

namespace handlet::rpairing_test {

// The script's standard output without the final line break; `status` gets
// its exit status.
std::string oracle(const std::string& args, int* status = nullptr);

// The command's standard output without the final line break.
std::string shell(const std::string& command, int* status = nullptr);

// The value at `path` through nested objects of the phone's report; none
// when a step is missing.
const veltrani::json::Value* at(const veltrani::json::Value& v, std::initializer_list<std::string_view> path);
// The text at `path`, or "<none>".
std::string text_at(const veltrani::json::Value& v, std::initializer_list<std::string_view> path);

// fake_pairing_phone.py on a thread of its own; what it prints when it ends
// is its report of what it received.
struct FakePairingPhone {
    std::thread thread;
    std::string printed;
    ~FakePairingPhone() {
        if (thread.joinable()) thread.join();
    }
    // Waits for the phone to end and parses its report (a report that does
    // not parse is a test failure and gives null).
    veltrani::json::Value report();
};

// A host as the phone's command line names the hosts it trusts:
// IDENTIFIER=KEY_HEX; several are joined by commas, none is "none".
std::string trusted_host(const std::string& identifier, std::span<const std::uint8_t> public_key);

// Listens on loopback, starts `phone` in `mode` trusting `trusted_hosts`,
// and accepts its connection with TCP_NODELAY set; none (and a test
// failure) when the accept fails.
asio::awaitable<std::optional<asio::ip::tcp::socket>> accept_fake_phone(FakePairingPhone* phone, std::string mode,
                                                                       std::string trusted_hosts);

}  // namespace handlet::rpairing_test
