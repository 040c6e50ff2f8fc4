/*
 * Checks the pairing cryptography and base64 code against fixed vectors and against separate
 * implementations, reached through the oracle and the openssl command line. Most tests compute a
 * value, get the same value from outside and compare the two as lower-case hex. Rejection cases
 * stand beside the matching ones, since accepting a bad key, tag or encoding would not show up in
 * a round trip. The tests share no state and can run in any order.
 */
#include "handlet/rpairing/crypto.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "handlet/rpairing/base64.hpp"
#include "handlet/rpairing/client.hpp"
#include "oracle.hpp"
#include "veltrani/testing/memory_stream.hpp"

namespace handlet {
namespace {

using rpairing_test::oracle;
using rpairing_test::shell;
using testing::from_hex;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

SecretBytes secret_hex(const char* hex) { return SecretBytes(from_hex(hex)); }

TEST(Ed25519, Rfc8032Vectors) {
    struct Case {
        const char* seed;
        const char* pub;
        const char* message;
        const char* signature;
    } cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
         "bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb43"
         "02aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716"
         "ed28dc027beceea1ec40a"},
    };
    for (const auto& c : cases) {
        const auto seed = secret_hex(c.seed);
        EXPECT_EQ(to_hex(ed25519_public_key(seed)), c.pub);
        // Ed25519 signatures are deterministic, so the exact bytes can be compared and not just
        // verified.
        EXPECT_EQ(to_hex(ed25519_sign(seed, from_hex(c.message))), c.signature);
        EXPECT_TRUE(ed25519_public_key_is_valid(from_hex(c.pub)));
    }
}

TEST(Ed25519, PointCheckAgreesWithRfcDecoding) {
    // Random encodings are points about half the time; the oracle decodes
    // them with the RFC's own square-root recovery.
    std::istringstream lines(oracle("points 300 7"));
    std::string hex;
    int flag = 0, valid = 0, total = 0;
    // Each line holds an encoding in hex and a flag, 1 for a point and 0 for none.
    while (lines >> hex >> flag) {
        EXPECT_EQ(ed25519_public_key_is_valid(from_hex(hex)), flag == 1) << hex;
        valid += flag;
        ++total;
    }
    // Without this check, an oracle that printed nothing would skip the loop and compare nothing.
    ASSERT_EQ(total, 300);
    // About 150 are expected to be valid. The wide bounds only make sure that both answers were
    // well represented.
    EXPECT_GT(valid, 50);
    EXPECT_LT(valid, 250);
}

TEST(Ed25519, PointCheckEdges) {
    struct Case {
        const char* name;
        // The encoding is y in little-endian order with the sign of x in the top bit of the last
        // byte. So 01 followed by zeros is y = 1, a final 80 adds the sign, and p = 2^255 - 19 is
        // ed ff ... ff 7f.
        std::string hex;
    } cases[] = {
        {"identity (y = 1)", "01" + std::string(62, '0')},
        {"y = 1 with the sign bit: negative zero", "01" + std::string(60, '0') + "80"},
        {"y = p", "ed" + std::string(60, 'f') + "7f"},
        {"y = p + 1", "ee" + std::string(60, 'f') + "7f"},
        {"y = p - 1", "ec" + std::string(60, 'f') + "7f"},
        {"y = 0", std::string(64, '0')},
        {"y = 2", "02" + std::string(62, '0')},
        {"all ones", std::string(64, 'f')},
    };
    for (const auto& c : cases) {
        const bool expected = oracle("point " + c.hex) == "1";
        EXPECT_EQ(ed25519_public_key_is_valid(from_hex(c.hex)), expected) << c.name;
    }
    // These results are also fixed here, independent of the oracle. At y = 1 the x is 0, which
    // cannot be negative, and y = p is a second spelling of 0, so both of those are refused.
    EXPECT_TRUE(ed25519_public_key_is_valid(from_hex("01" + std::string(62, '0'))));
    EXPECT_FALSE(ed25519_public_key_is_valid(from_hex("01" + std::string(60, '0') + "80")));
    EXPECT_FALSE(ed25519_public_key_is_valid(from_hex("ed" + std::string(60, 'f') + "7f")));
    // A wrong length is an invalid key, one byte short or one byte long.
    EXPECT_FALSE(ed25519_public_key_is_valid(Bytes(31, 0)));
    EXPECT_FALSE(ed25519_public_key_is_valid(Bytes(33, 0)));
}

TEST(Uuid, Version3OfTheSystemName) {
    EXPECT_EQ(uuid_v3_dns("veltrani-gps"), "de92e3be-a8a9-381e-99fd-675345713a77");
    // Covers an empty name, one with a space and one with two-byte UTF-8 characters.
    for (const char* name : {"veltrani-gps", "", "another host", "\xc3\xa9t\xc3\xa9"}) {
        EXPECT_EQ(uuid_v3_dns(name), oracle("uuid3 '" + std::string(name) + "'")) << name;
    }
}

TEST(ChannelKeys, ZeroSessionKeyMatchesOpensslKdf) {
    const Bytes zeros(32, 0);
    const auto keys = derive_channel_keys(zeros);
    for (const auto& [info, key] :
         {std::pair{"ClientEncrypt-main", &keys.client_key}, std::pair{"ServerEncrypt-main", &keys.server_key}}) {
        // The two keys differ only in the info label. No salt is passed, which HKDF treats as a
        // salt of zeros.
        int status = -1;
        std::string expected = shell("openssl kdf -keylen 32 -kdfopt digest:SHA512 -kdfopt hexkey:" + to_hex(zeros) +
                                         " -kdfopt info:" + info + " HKDF",
                                     &status);
        ASSERT_EQ(status, 0) << expected;
        // openssl prints upper-case hex pairs separated by colons, while to_hex gives plain lower
        // case.
        std::erase(expected, ':');
        for (auto& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(to_hex(key->span()), expected) << info;
    }
    EXPECT_NE(keys.client_key, keys.server_key);
    // A 64-byte key (pair-setup's) with a salt, checked the same way.
    const Bytes k64(64, 0x5c);
    // The input key may be longer than the output: 64 bytes go in and 32 come out.
    const auto derived = hkdf_sha512(k64, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info", 32);
    std::string expected = shell("openssl kdf -keylen 32 -kdfopt digest:SHA512 -kdfopt hexkey:" + to_hex(k64) +
                                 " -kdfopt salt:Pair-Setup-Encrypt-Salt -kdfopt info:Pair-Setup-Encrypt-Info HKDF");
    std::erase(expected, ':');
    for (auto& ch : expected) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(to_hex(derived.span()), expected);
}

TEST(ChaCha, MatchesIndependentPeerBothWays) {
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    // The counter fills the first eight bytes, lowest byte first, and four zero bytes follow. A
    // counter of 1 thus gives 01 and eleven zero bytes.
    const auto nonce = exchange_nonce(0x0102030405060708ull);
    EXPECT_EQ(to_hex(nonce), "080706050403020100000000");
    // No data, a single byte, exactly one 64-byte ChaCha block, and four blocks plus 44 bytes.
    for (std::size_t n : {0u, 1u, 64u, 300u}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
        auto sealed = chacha20_poly1305_seal(key, nonce, plain);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(to_hex(*sealed), oracle("seal " + to_hex(key) + " " + to_hex(nonce) + " '" + to_hex(plain) + "'"))
            << n;
        auto opened = chacha20_poly1305_open(key, nonce, *sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->bytes(), plain);
        auto tampered = *sealed;
        // Flipping one bit must make the open fail. There is a last byte even for n = 0, where the
        // sealed output is just the 16-byte tag.
        tampered.back() ^= 1;
        EXPECT_FALSE(chacha20_poly1305_open(key, nonce, tampered)) << n;
    }
    // 15 bytes cannot hold the 16-byte tag, and the 16-byte key below is half the required length.
    EXPECT_FALSE(chacha20_poly1305_open(key, nonce, Bytes(15, 0)));
    EXPECT_FALSE(chacha20_poly1305_seal(Bytes(16, 0), nonce, Bytes{1}));
}

TEST(Base64, CanonicalOnly) {
    struct Case {
        const char* bytes_hex;
        const char* text;
    } round[] = {{"", ""}, {"41", "QQ=="}, {"4142", "QUI="}, {"414243", "QUJD"}, {"fbff", "+/8="}, {"000000", "AAAA"}};
    // One, two and three bytes cover each padding length, and fbff gives both special characters:
    // its six-bit groups are 62, 63 and 60, or "+/8".
    for (const auto& c : round) {
        EXPECT_EQ(base64_encode_standard(from_hex(c.bytes_hex)), c.text);
        auto back = base64_decode_strict(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(to_hex(*back), c.bytes_hex);
    }
    // Each byte string may have only one accepted text. "QR==" would decode to 41 like "QQ==", but
    // R leaves non-zero bits over, and "QUJ=" fails likewise. The others have missing or misplaced
    // padding, whitespace, data after the padding, or the URL alphabet.
    for (const char* bad :
         {"QQ", "QQ=", "QR==", "QUJ=", "Q===", "====", "QQ==QUJD", "QU=I", " QQ==", "QQ==\n", "QU-_", "A=A=", "=AAA"}) {
        EXPECT_FALSE(base64_decode_strict(bad)) << bad;
    }
}

}  // namespace
}  // namespace handlet
