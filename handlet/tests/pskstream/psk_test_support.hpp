// Names the TLS-PSK tests share.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "handlet/pskstream/tls_psk.hpp"

namespace handlet::psk_test {

using Bytes = std::vector<std::uint8_t>;
// Short names for the two suites and a string-to-bytes helper, so that tests can write labels and
// packet contents as plain literals.
inline constexpr auto kSha = TlsPskCipherSuite::Aes128CbcSha;
inline constexpr auto kSha384 = TlsPskCipherSuite::Aes256CbcSha384;

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace handlet::psk_test
