// The client half of SRP-6a for pair-setup: the 3072-bit group with
// generator 5, SHA-512, k = H(N | PAD(g)), u = H(PAD(A) | PAD(B)),
// x = H(salt | H(user ":" password)), K = H(S), M1 = H(H(N) xor H(g) | H(user)
// | salt | A | B | K) and M2 = H(A | M1 | K). A, B and S enter the hashes as
// their shortest big-endian bytes, except where PAD widens them to N's size.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handlet/plist/pairing_file.hpp"
#include "veltrani/result.hpp"

namespace handlet {

inline constexpr std::size_t kSrpGroupBytes = 384;
inline constexpr std::size_t kSrpDigestBytes = 64;

using SrpProof = std::array<std::uint8_t, kSrpDigestBytes>;

struct SrpSession {
    SecretBytes session_key;  // K, 64 bytes
    SrpProof client_proof{};  // M1
    SrpProof expected_server_proof{};
};

class SrpClient {
public:
    // `private_value` is a, at least 32 random bytes.
    explicit SrpClient(SecretBytes private_value);

    // A = g^a mod N, shortest big-endian form (384 bytes but rarely fewer).
    const std::vector<std::uint8_t>& public_key() const { return public_key_; }

    // The session from the server's salt and B. Refused (with the reason)
    // when B is 0 mod N or outside 1..N-1, or when u is 0.
    veltrani::Result<SrpSession, std::string> process_reply(std::string_view user_name,
                                                            std::span<const std::uint8_t> password,
                                                            std::span<const std::uint8_t> salt,
                                                            std::span<const std::uint8_t> server_public) const;

private:
    SecretBytes private_value_;
    std::vector<std::uint8_t> public_key_;
};

// Whether `proof` is exactly the expected M2, compared in constant time.
bool srp_server_proof_matches(const SrpSession& session, std::span<const std::uint8_t> proof);

}  // namespace handlet
