// The SRP client against python3-srp (patched to RFC 2945's proof, see
// fake_pairing_phone.py) as an independent implementation of both sides.
#include "handlet/rpairing/srp.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <sstream>

#include "handlet/rpairing/crypto.hpp"
#include "oracle.hpp"
#include "veltrani/testing/memory_stream.hpp"

namespace handlet {
namespace {

using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

// A view only: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The 3072-bit group prime as 384 big-endian bytes. Called with nullptr, OpenSSL allocates the
// number, so it has to be freed here.
Bytes group_prime_bytes() {
    BIGNUM* n = BN_get_rfc3526_prime_3072(nullptr);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    BN_free(n);
    return out;
}

TEST(Srp, AgreesWithAnIndependentImplementationOnEveryValue) {
    for (int round = 0; round < 4; ++round) {
        SecretBytes a = random_secret(32);
        Bytes salt(16);
        fill_random(salt);
        salt[0] |= 1;  // the other side drops leading zero bytes of a salt
        // The server's secret. The oracle plays the server with it and prints the public key that
        // the client is then given as the reply.
        Bytes b(32);
        fill_random(b);
        // The last round uses a PIN of zeros, which would give different values if either side
        // handled it as a number instead of text.
        const std::string pin = round == 3 ? "000000" : "482915";

        int status = 0;
        const std::string printed = rpairing_test::oracle(
            "srp " + to_hex(a.span()) + " " + to_hex(salt) + " " + to_hex(b) + " " + pin, &status);
        ASSERT_EQ(status, 0) << printed;
        std::istringstream lines(printed);
        std::string big_a, big_b, key, m1, m2;
        // Read in the order the oracle prints them. A value that is missing leaves its string
        // empty, and the comparison below fails.
        lines >> big_a >> big_b >> key >> m1 >> m2;

        const SrpClient client(a);
        EXPECT_EQ(to_hex(client.public_key()), big_a);
        auto session = client.process_reply("Pair-Setup", bytes_of(pin), salt, from_hex(big_b));
        ASSERT_TRUE(session.ok()) << session.error();
        EXPECT_EQ(to_hex(session->session_key.span()), key);
        EXPECT_EQ(to_hex(session->client_proof), m1);
        EXPECT_EQ(to_hex(session->expected_server_proof), m2);
        EXPECT_TRUE(srp_server_proof_matches(*session, from_hex(m2)));
    }
}

TEST(Srp, RefusesServerKeysThatFixTheSecretOrLeaveTheGroup) {
    const Bytes n = group_prime_bytes();
    Bytes n_plus_one = n;
    // Adds one to a big-endian number: a byte that wraps from ff to 00 passes the carry to its
    // left neighbour, so 01 ff becomes 02 00. The prime ends in ff bytes, so the carry really is
    // needed.
    for (auto it = n_plus_one.rbegin(); it != n_plus_one.rend() && ++*it == 0; ++it) {
    }
    Bytes wider(1, 0x01);
    wider.insert(wider.end(), n.begin(), n.end());
    // The number decides, not its width. N + 1 is refused although it leaves the same remainder as
    // the accepted one, so the range is checked and not just the remainder. A leading zero byte
    // does no harm.
    struct Case {
        const char* what;
        Bytes b;
        bool accepted;
    } cases[] = {
        {"zero", Bytes{0x00}, false},
        {"zero at full width", Bytes(384, 0x00), false},
        {"N itself", n, false},
        {"N + 1 (past the group)", n_plus_one, false},
        {"wider than N", wider, false},
        {"one", Bytes{0x01}, true},
        {"N - 1 at full width with a leading zero byte", [&] {
             Bytes v(1, 0x00);
             v.insert(v.end(), n.begin(), n.end());
             // No borrow can occur, because a prime this large is odd and its last byte is at
             // least 1.
             v.back() -= 1;
             return v;
         }(),
         true},
    };
    const SrpClient client(random_secret(32));
    const Bytes salt(16, 0x5a);
    for (const auto& c : cases) {
        auto session = client.process_reply("Pair-Setup", bytes_of("482915"), salt, c.b);
        EXPECT_EQ(session.ok(), c.accepted) << c.what;
    }
}

TEST(Srp, ServerProofMustMatchExactlyInLength) {
    const SrpClient client(random_secret(32));
    // A small key inside the group is enough here, as only the comparison of proofs is tested.
    auto session = client.process_reply("Pair-Setup", bytes_of("482915"), Bytes(16, 1), Bytes{0x07});
    ASSERT_TRUE(session.ok());
    const Bytes good(session->expected_server_proof.begin(), session->expected_server_proof.end());
    Bytes flipped = good;
    flipped[40] ^= 0x10;
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_TRUE(srp_server_proof_matches(*session, good));
    EXPECT_FALSE(srp_server_proof_matches(*session, flipped));
    // A correct beginning is not enough. If only the bytes received were compared, this prefix and
    // the empty proof below would both pass.
    EXPECT_FALSE(srp_server_proof_matches(*session, std::span(good).first(63)));
    EXPECT_FALSE(srp_server_proof_matches(*session, longer));
    EXPECT_FALSE(srp_server_proof_matches(*session, {}));
}

}  // namespace
}  // namespace handlet
