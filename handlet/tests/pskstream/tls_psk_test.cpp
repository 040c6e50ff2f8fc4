// The TLS-PSK key schedule against the openssl command's TLS1-PRF, and the
// protection and opening of record bodies, with hand-made bodies for the
// ways a record can be wrong.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "handlet/pskstream/tls_psk.hpp"
#include "psk_test_support.hpp"

namespace handlet {
namespace {

using psk_test::Bytes;
using psk_test::kSha;
using psk_test::kSha384;
using psk_test::text;

// Checks key derivation by comparing the library's results with those of the openssl command, and
// the record layer by sealing and opening bodies under fixed keys. hex and openssl_prf carry bytes
// to that command and back, so the key schedule tests need an openssl with the kdf subcommand on
// the path; pattern makes repeatable inputs. The record tests mostly take their keys from
// test_keys and use raw_body and open_plain to reach the CBC plaintext underneath the library's
// own MAC and padding work. The messages test needs no keys at all.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    char two[3];
    for (auto x : b) {
        std::snprintf(two, sizeof two, "%02x", x);
        out += two;
    }
    return out;
}

// Seed 3 gives 3, 10, 17 and so on, modulo 256. The step 7 is odd, so no value repeats within 256
// bytes and a shifted or swapped slice shows up in a comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// `openssl kdf ... TLS1-PRF`; the label is the front of the seed there.
Bytes openssl_prf(const char* digest, const Bytes& secret, const Bytes& label_and_seed, std::size_t length) {
    // The command goes through a shell unquoted, which works because its variable parts are digest
    // names, numbers and hex digits. An empty secret is written as one zero byte: HMAC fills a
    // short key with zeros, so both give the same result.
    const std::string cmd = "openssl kdf -keylen " + std::to_string(length) + " -kdfopt digest:" + digest +
                            " -kdfopt hexsecret:" + (secret.empty() ? std::string("00") : hex(secret)) +
                            " -kdfopt hexseed:" + hex(label_and_seed) + " TLS1-PRF 2>&1";
    // pclose runs on every return and also waits for the child. A null pipe is not passed to it,
    // and the empty result then fails the caller's comparison.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    Bytes bytes;
    // The command prints pairs such as 0A:1B with a newline at the end. Two hex digits in a row
    // become one byte and anything else is stepped over singly. Writing the bound as i + 1 keeps
    // the look-ahead inside the text, also when there is no output.
    for (std::size_t i = 0; i + 1 < out.size();) {
        if (std::isxdigit(static_cast<unsigned char>(out[i])) && std::isxdigit(static_cast<unsigned char>(out[i + 1]))) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
            i += 2;
        } else {
            ++i;
        }
    }
    return bytes;
}

// The library takes the label and the seed apart, while the command gets them joined, so a match
// also proves that nothing is put between the two. The 32-byte case is exactly one SHA-256 block,
// where no cut is needed.
TEST(TlsPskKeySchedule, PrfMatchesOpensslForBothHashesAndCutLengths) {
    const Bytes secret = pattern(48, 3);
    const Bytes seed = pattern(64, 9);
    struct Case {
        TlsPskCipherSuite suite;
        const char* digest;
        std::size_t length;
    };
    // Three SHA-256 blocks cut by 24, four SHA-384 blocks cut by 32, and the
    // 12 bytes of verify data from one block.
    for (const Case c : {Case{kSha, "SHA256", 72}, Case{kSha384, "SHA384", 160}, Case{kSha, "SHA256", 12},
                         Case{kSha384, "SHA384", 12}, Case{kSha, "SHA256", 32}}) {
        const SecretBytes ours = tls_psk_prf(secret, "key expansion", seed, c.length, c.suite);
        EXPECT_EQ(ours.bytes(), openssl_prf(c.digest, secret, join(text("key expansion"), seed), c.length))
            << c.digest << " " << c.length;
    }
}

TEST(TlsPskKeySchedule, MasterSecretAndKeyBlockFollowThePremasterAndSeedOrder) {
    // The two randoms must differ: the master secret is seeded with client then server, the key
    // block with server then client, and equal values would hide a swap.
    const Bytes client_random = pattern(32, 1);
    const Bytes server_random = pattern(32, 101);
    // The premaster secret: u16 N, N zeros, u16 N, the PSK; empty PSK: 00 00 00 00.
    for (const Bytes& psk : {Bytes{}, pattern(32, 55)}) {
        // A 32-byte PSK gives 00 20, 32 zeros, 00 20 and the PSK, 68 bytes in all. The high length
        // bytes can be a fixed 0 because both PSKs are shorter than 256 bytes.
        Bytes premaster{0, static_cast<std::uint8_t>(psk.size())};
        premaster.insert(premaster.end(), psk.size(), 0);
        premaster.push_back(0);
        premaster.push_back(static_cast<std::uint8_t>(psk.size()));
        premaster.insert(premaster.end(), psk.begin(), psk.end());
        ASSERT_EQ(premaster.size(), 2 * psk.size() + 4);

        // The AES-128 suite has a 20-byte SHA-1 MAC but still derives its keys with SHA-256, so
        // the digest here is not the one used for the record MAC.
        for (auto [suite, digest] : {std::pair{kSha, "SHA256"}, std::pair{kSha384, "SHA384"}}) {
            const SecretBytes master = tls_psk_master_secret(psk, client_random, server_random, suite);
            ASSERT_EQ(master.size(), 48u);
            EXPECT_EQ(master.bytes(),
                      openssl_prf(digest, premaster, join(join(text("master secret"), client_random), server_random), 48));

            const TlsPskKeys keys = split_tls_key_block(master.span(), client_random, server_random, suite);
            const std::size_t mac = tls_psk_mac_length(suite);
            const std::size_t key = tls_psk_key_length(suite);
            const Bytes block = openssl_prf(digest, master.bytes(),
                                            join(join(text("key expansion"), server_random), client_random),
                                            2 * mac + 2 * key);
            // Must stop the test on a mismatch, since the slices below would run past a shorter
            // block. The order is both MAC keys, then both cipher keys, client first: 0-20, 20-40,
            // 40-56, 56-72 for the first suite and 0-48, 48-96, 96-128, 128-160 for the second.
            ASSERT_EQ(block.size(), suite == kSha ? 72u : 160u);
            EXPECT_EQ(keys.client_mac_key.bytes(), Bytes(block.begin(), block.begin() + mac));
            EXPECT_EQ(keys.server_mac_key.bytes(), Bytes(block.begin() + mac, block.begin() + 2 * mac));
            EXPECT_EQ(keys.client_write_key.bytes(), Bytes(block.begin() + 2 * mac, block.begin() + 2 * mac + key));
            EXPECT_EQ(keys.server_write_key.bytes(), Bytes(block.begin() + 2 * mac + key, block.end()));
        }
    }
}

TEST(TlsPskKeySchedule, FinishedDataIsThePrfOfTheTranscriptHash) {
    const Bytes master = pattern(48, 77);
    const Bytes transcript = pattern(300, 5);
    unsigned char digest[64];
    unsigned int size = 0;
    // SHA-384 fills 48 of the 64 bytes in the buffer, so the seed below is cut to the reported
    // size.
    ASSERT_EQ(EVP_Digest(transcript.data(), transcript.size(), digest, &size, EVP_sha384(), nullptr), 1);
    EXPECT_EQ(tls_psk_finished_data(master, "server finished", transcript, kSha384),
              openssl_prf("SHA384", master, join(text("server finished"), Bytes(digest, digest + size)), 12));
}

// Keys whose client and server halves are the same, so that what the
// client protects the "server" side opens too.
TlsPskKeys test_keys(TlsPskCipherSuite suite) {
    const SecretBytes master(pattern(48, 42));
    TlsPskKeys k = split_tls_key_block(master.span(), pattern(32, 1), pattern(32, 2), suite);
    // protect_tls_record seals with the client keys, and raw_body and open_plain use the client
    // cipher key too. After this copy, their bodies can be opened as TlsSide::Server.
    k.server_mac_key = k.client_mac_key;
    k.server_write_key = k.client_write_key;
    return k;
}

// A body built by hand: IV, then AES-CBC of exactly `plain` (no padding added).
Bytes raw_body(const TlsPskKeys& keys, const Bytes& plain) {
    // The first 16 bytes are a fixed IV. The length of plain must be a multiple of 16, because the
    // cipher below runs without padding and cannot finish a partial block.
    Bytes out(16, 0x11);
    out.resize(16 + plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int tail = 0;
    EVP_EncryptInit_ex(ctx, keys.suite == kSha ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr,
                       keys.client_write_key.data(), out.data());
    // With padding left on, OpenSSL would add a block, for example 64 bytes for a plaintext of 48,
    // and write past the end of out.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data() + 16, &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 16 + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes open_plain(const TlsPskKeys& keys, const Bytes& body) {
    // The body must hold at least the 16-byte IV, or this unsigned subtraction wraps round.
    Bytes out(body.size() - 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    int tail = 0;
    EVP_DecryptInit_ex(ctx, keys.suite == kSha ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr,
                       keys.client_write_key.data(), body.data());
    // Keeps the padding in the result so that tests can look at it. OpenSSL's own check would also
    // reject it: TLS fills 16 bytes of padding with 15, where PKCS#7 expects 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, out.data(), &len, body.data() + 16, static_cast<int>(out.size()));
    EVP_DecryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Turns either outcome into a string, so one comparison covers both. A wrong error kind is
// reported without stopping, and an error with no text becomes "?" rather than a read of an empty
// optional.
std::string failure_text(const DeviceResult<TlsBytes>& r) {
    if (r) return "opened";
    EXPECT_EQ(r.error().kind(), DeviceErrorKind::InternalError);
    return r.error().text() ? *r.error().text() : "?";
}

TEST(TlsPskRecord, ProtectedBodiesHaveTheirSizesPaddingAndFreshIvs) {
    struct Case {
        TlsPskCipherSuite suite;
        std::size_t content;
        std::size_t body;
        std::size_t padding;
    };
    // A body is IV, content, MAC and padding, where the padding count includes the length byte.
    // For 55 bytes in the first suite: 55 + 20 + 5 = 80, plus 16 for the IV makes 96, and each of
    // the 5 last bytes holds 4.
    for (const Case c : {Case{kSha, 0, 48, 12}, Case{kSha384, 0, 80, 16},
                         // content + MAC already a multiple of 16: a whole block of 15s
                         Case{kSha, 12, 64, 16}, Case{kSha384, 16, 96, 16},
                         // the CDTunnel request packet
                         Case{kSha, 55, 96, 5}, Case{kSha384, 55, 128, 9}}) {
        const TlsPskKeys keys = test_keys(c.suite);
        const Bytes content = pattern(c.content, 9);
        const Bytes body = protect_tls_record(keys, 7, kTlsApplicationData, content);
        ASSERT_EQ(body.size(), c.body) << c.content;
        const Bytes plain = open_plain(keys, body);
        for (std::size_t i = plain.size() - c.padding; i < plain.size(); ++i)
            EXPECT_EQ(plain[i], c.padding - 1) << c.content;
        auto opened = decrypt_tls_psk_record(keys, TlsSide::Server, 7, kTlsApplicationData, body);
        ASSERT_TRUE(opened) << failure_text(opened);
        EXPECT_EQ(*opened, content);
        // Same keys, sequence number and content as before, so a body that starts differently must
        // have drawn a new IV.
        const Bytes again = protect_tls_record(keys, 7, kTlsApplicationData, content);
        EXPECT_NE(Bytes(body.begin(), body.begin() + 16), Bytes(again.begin(), again.begin() + 16));
    }
}

TEST(TlsPskRecord, OpeningFailsOnEveryKindOfBadBody) {
    const TlsPskKeys keys = test_keys(kSha);
    const Bytes content = text("tunnel packet");
    const Bytes good = protect_tls_record(keys, 3, kTlsApplicationData, content);
    const Bytes mac(20, 0);  // the MAC length, for hand-made plaintexts

    // content, a right MAC, then `padding` bytes ending with the length byte
    auto with_padding = [&](Bytes padding) {
        // Keeps the 13 content bytes and their 20-byte MAC, 33 in all, so the caller must pass 15
        // padding bytes, or 15 plus a multiple of 16, to end on a block boundary.
        Bytes plain = open_plain(keys, good);
        plain.resize(content.size() + 20);
        plain.insert(plain.end(), padding.begin(), padding.end());
        return raw_body(keys, plain);
    };
    Bytes tampered_padding = open_plain(keys, good);  // 13 + 20 + 15 padding bytes of 14
    ASSERT_EQ(tampered_padding.size(), 48u);
    // Padding fills bytes 33 to 47. Byte 40 goes from 14 to 15 while the length byte at 47 stays
    // 14, so just a filler byte is wrong.
    tampered_padding[40] ^= 1;

    struct Case {
        const char* name;
        Bytes body;
        // The sequence number and type given to the opener. Both are covered by the MAC, so they
        // must equal the 3 and application data that good was sealed with.
        std::uint64_t seq;
        std::uint8_t type;
        std::string expected;
    };
    // The sizes walk the early checks: 15 bytes cannot hold an IV, 16 are an IV with nothing
    // behind it, 17 and 31 leave a partial block, and one block of plaintext is shorter than the
    // 20-byte MAC. The flipped byte lies in the first ciphertext block, so it garbles the content
    // and one bit in the next block's MAC bytes but leaves the padding, in the third block,
    // intact.
    const Case cases[] = {
        {"15 bytes", Bytes(15, 1), 3, kTlsApplicationData, "TLS record too short"},
        {"17 bytes", Bytes(17, 1), 3, kTlsApplicationData, "CBC decrypt: Unpad Error"},
        {"31 bytes", Bytes(31, 1), 3, kTlsApplicationData, "CBC decrypt: Unpad Error"},
        {"16 bytes", Bytes(16, 1), 3, kTlsApplicationData, "Empty decrypted data"},
        {"one block", raw_body(keys, Bytes(16, 0)), 3, kTlsApplicationData, "Decrypted content too short for MAC"},
        {"other sequence", good, 4, kTlsApplicationData, "TLS MAC verification failed"},
        {"other type", good, 3, kTlsHandshake, "TLS MAC verification failed"},
        {"flipped byte", [&] { Bytes b = good; b[20] ^= 0x40; return b; }(), 3, kTlsApplicationData,
         "TLS MAC verification failed"},
        // Padding is judged with the MAC: one answer whatever is wrong.
        {"padding byte off", raw_body(keys, tampered_padding), 3, kTlsApplicationData, "TLS MAC verification failed"},
        {"padding too long", with_padding(Bytes(15, 200)), 3, kTlsApplicationData, "TLS MAC verification failed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(failure_text(decrypt_tls_psk_record(keys, TlsSide::Server, c.seq, c.type, c.body)), c.expected)
            << c.name;
    }
    // The untouched body opens with the right arguments, so the failures above come from what each
    // case changed.
    EXPECT_EQ(failure_text(decrypt_tls_psk_record(keys, TlsSide::Server, 3, kTlsApplicationData, good)), "opened");
}

TEST(TlsPskRecord, EachSideOpensWithItsOwnKeys) {
    const SecretBytes master(pattern(48, 42));
    // Unlike test_keys, this leaves the two directions different. The body is sealed with the
    // client keys, so opening it as the server decrypts to noise, which must end in the same MAC
    // message.
    const TlsPskKeys keys = split_tls_key_block(master.span(), pattern(32, 1), pattern(32, 2), kSha384);
    const Bytes body = protect_tls_record(keys, 0, kTlsHandshake, text("x"));
    EXPECT_TRUE(decrypt_tls_psk_record(keys, TlsSide::Client, 0, kTlsHandshake, body));
    EXPECT_EQ(failure_text(decrypt_tls_psk_record(keys, TlsSide::Server, 0, kTlsHandshake, body)),
              "TLS MAC verification failed");
}

TEST(TlsPskMessages, EncodersSplitterAndServerHello) {
    // A record header is type, version 3 3 and a 16-bit length. The handshake header has a 24-bit
    // length and no version, and its encoder returns the body as well.
    EXPECT_EQ(encode_tls_record(22, Bytes{1, 2}), (Bytes{22, 3, 3, 0, 2, 1, 2}));
    EXPECT_EQ(encode_tls_handshake_header(16, Bytes{0, 0}), (Bytes{16, 0, 0, 2, 0, 0}));

    // Two whole messages, then one cut by the end of the record.
    const Bytes flight{2, 0, 0, 1, 9, 14, 0, 0, 0, 12, 0, 0, 5, 1};
    std::size_t consumed = 0;
    const auto messages = split_handshake_messages(flight, &consumed);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].type, 2);
    EXPECT_EQ(messages[0].bytes, (Bytes{2, 0, 0, 1, 9}));
    EXPECT_EQ(messages[1].bytes, (Bytes{14, 0, 0, 0}));
    // Messages of 5 and 4 bytes are complete. The third announces 5 body bytes but has one, so its
    // 5 bytes stay unconsumed for a caller to join with the next record.
    EXPECT_EQ(consumed, 9u);

    // The length field is left at 0 although a body follows, so the parse below succeeds only if
    // it goes by the size of the buffer.
    Bytes hello{2, 0, 0, 0, 3, 3};
    const Bytes random = pattern(32, 200);
    hello.insert(hello.end(), random.begin(), random.end());
    hello.push_back(2);  // a session id of two bytes
    // Session id AA BB, suite 00 AF, compression 00. The suite sits at bytes 41 and 42, so the
    // 42-byte prefix used below cuts it in half.
    hello.insert(hello.end(), {0xAA, 0xBB, 0x00, 0xAF, 0x00});
    const TlsServerHello parsed = parse_server_hello(hello);
    EXPECT_TRUE(parsed.has_random);
    EXPECT_EQ(Bytes(parsed.random.begin(), parsed.random.end()), random);
    EXPECT_EQ(tls_suite_bytes_text(parsed.suite), "[00, af]");
    // Too short to hold the suite after its session id: the suite stays zero.
    EXPECT_EQ(tls_suite_bytes_text(parse_server_hello(Bytes(hello.begin(), hello.begin() + 42)).suite), "[00, 00]");
    // 38 bytes end right after the random (4 + 2 + 32), so even the session id's length byte is
    // absent.
    EXPECT_EQ(tls_suite_bytes_text(parse_server_hello(Bytes(hello.begin(), hello.begin() + 38)).suite), "[00, 00]");
}

}  // namespace
}  // namespace handlet
