/*
 * Checks the DNS message decoder and encoder on byte vectors alone, with no socket involved. Small
 * helpers write raw wire bytes, and announcement() joins them into one compressed response that is
 * first decoded field by field and later cut at each shorter length. Another test goes the
 * opposite way, from a Message to bytes and back. Compression pointers count from the start of the
 * message, so the 12-byte header has to be in the buffer before a name's offset is taken.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "handlet/mdns/dns_message.hpp"

namespace {

using namespace handlet::mdns;
using Bytes = std::vector<std::uint8_t>;

// Builds the 12 header bytes with a zero ID. Flags are split high byte first, so 0x8400 (response,
// authoritative) becomes 0x84, 0x00. The counts keep only their low byte, which limits them to
// 255.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
    return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags),
            0, static_cast<std::uint8_t>(qd), 0, static_cast<std::uint8_t>(an),
            0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

// Takes ints so that characters and values above 127 can share one list; only the low 8 bits of
// each are stored.
void append(Bytes& b, std::initializer_list<int> more) {
    for (int v : more) b.push_back(static_cast<std::uint8_t>(v));
}

// Writes a length byte before each label and a zero at the end, so "_tcp" becomes 4, '_', 't',
// 'c', 'p'. Label length is not checked here.
void append_name(Bytes& b, std::initializer_list<std::string_view> labels) {
    for (auto l : labels) {
        b.push_back(static_cast<std::uint8_t>(l.size()));
        b.insert(b.end(), l.begin(), l.end());
    }
    b.push_back(0);
}

// A response as a responder writes one: PTR with the instance's SRV, TXT and
// A in the additionals, the later names compressed against the first.
Bytes announcement() {
    Bytes b = header(0x8400, 0, 1, 0, 3);
    const std::size_t type_at = b.size();  // "_remotepairing._tcp.local."
    append_name(b, {"_remotepairing", "_tcp", "local"});
    append(b, {0, 12, 0, 1, 0, 0, 0x11, 0x94});  // PTR IN ttl 4500
    // The data length is not known yet, so two zero bytes hold its place. The instance name takes
    // 8 bytes (length, "ph.ne", 2-byte pointer), and patching the low byte is enough for that.
    const std::size_t rdlen_at = b.size();
    append(b, {0, 0});
    const std::size_t instance_at = b.size();
    append(b, {5, 'p', 'h', '.', 'n', 'e', 0xC0, static_cast<int>(type_at)});
    b[rdlen_at + 1] = static_cast<std::uint8_t>(b.size() - instance_at);
    // SRV: instance -> host.local.:49152
    append(b, {0xC0, static_cast<int>(instance_at), 0, 33, 0x80, 1, 0, 0, 0, 120});
    // Data length 13 is 6 bytes of priority, weight and port plus the 7-byte target. The 0xC0, 0
    // here is port 49152, not a compression pointer.
    append(b, {0, 13, 0, 0, 0, 0, 0xC0, 0});
    // The type name starts with 15 bytes for "_remotepairing" and 5 for "_tcp", so 20 bytes in
    // lies the "local" label.
    append(b, {4, 'h', 'o', 's', 't', 0xC0, static_cast<int>(type_at + 20)});  // host + "local."
    // TXT
    append(b, {0xC0, static_cast<int>(instance_at), 0, 16, 0x80, 1, 0, 0, 0x11, 0x94, 0, 6, 1, 'a', 3, 'b', '=', 'c'});
    // A for host.local.
    const std::size_t host_at = b.size() - 18 - 7;  // the SRV target's own label
    append(b, {0xC0, static_cast<int>(host_at), 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4, 192, 168, 1, 20});
    return b;
}

TEST(DnsMessage, DecodesAResponderAnnouncementWithCompression) {
    const Bytes b = announcement();
    auto m = decode_message(b);
    ASSERT_TRUE(m) << decode_error_text(m.error());
    EXPECT_TRUE(m->is_response());
    ASSERT_EQ(m->answers.size(), 1u);
    ASSERT_EQ(m->additionals.size(), 3u);

    const auto& ptr = m->answers[0];
    EXPECT_EQ(ptr.name, "_remotepairing._tcp.local.");
    EXPECT_EQ(ptr.ttl, 4500u);
    EXPECT_FALSE(ptr.cache_flush);
    // A dot inside the instance label is escaped in the text form.
    EXPECT_EQ(std::get<PtrData>(ptr.data).target, "ph\\.ne._remotepairing._tcp.local.");
    // The label comes back unescaped, and the split has to happen at the dot after "ne", not at
    // the escaped one.
    EXPECT_EQ(first_label(std::get<PtrData>(ptr.data).target), "ph.ne");
    EXPECT_EQ(after_first_label(std::get<PtrData>(ptr.data).target), "_remotepairing._tcp.local.");

    const auto& srv = m->additionals[0];
    EXPECT_TRUE(srv.cache_flush);
    EXPECT_EQ(srv.rclass, kClassIn);
    EXPECT_EQ(std::get<SrvData>(srv.data), (SrvData{0, 0, 49152, "host.local."}));
    EXPECT_EQ(std::get<TxtData>(m->additionals[1].data).strings, (std::vector<std::string>{"a", "b=c"}));
    EXPECT_EQ(m->additionals[2].name, "host.local.");
    EXPECT_EQ(std::get<Ipv4Bytes>(m->additionals[2].data), (Ipv4Bytes{192, 168, 1, 20}));
}

TEST(DnsMessage, EncodedMessagesDecodeToTheSame) {
    Message m;
    m.flags = 0x8400;
    m.questions.push_back({"_remotepairing._tcp.local.", kTypePtr, kClassIn, true});
    m.answers.push_back({"a\\.b._x._tcp.local.", kTypeSrv, kClassIn, true, 120, SrvData{1, 2, 3, "h.local."}});
    m.answers.push_back({"h.local.", kTypeAaaa, kClassIn, false, 0,
                         Ipv6Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
    // A type without its own data struct must keep its bytes as they are.
    m.additionals.push_back({"h.local.", 99, kClassIn, false, 5, OpaqueData{1, 2, 3}});
    m.additionals.push_back({"t.local.", kTypeTxt, kClassIn, false, 5, TxtData{{"", "k=v"}}});
    auto bytes = encode_message(m);
    ASSERT_TRUE(bytes);
    auto back = decode_message(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(DnsMessage, RefusesBrokenInput) {
    struct Case {
        const char* what;
        Bytes bytes;
        DecodeError error;
    };
    std::vector<Case> cases;
    cases.push_back({"short header", {0, 0, 0}, DecodeError::Truncated});
    {
        Bytes b = header(0x8400, 0, 200);  // counts beyond what the bytes can hold
        cases.push_back({"counts beyond the bytes", b, DecodeError::Truncated});
    }
    {
        Bytes b = header(0, 1, 0);
        append(b, {0xC0, 12, 0, 12, 0, 1});  // a pointer to itself
        cases.push_back({"pointer loop", b, DecodeError::BadName});
    }
    {
        Bytes b = header(0, 1, 0);
        // The name starts at offset 12 and its pointer sits at 14 with target 14, so it does not
        // lead back to earlier bytes.
        append(b, {1, 'a', 0xC0, 14, 0, 12, 0, 1});  // forward pointer
        cases.push_back({"forward pointer", b, DecodeError::BadName});
    }
    {
        Bytes b = header(0, 1, 0);
        append(b, {0x40, 0, 0, 12, 0, 1});  // reserved label kind
        cases.push_back({"reserved label bits", b, DecodeError::BadName});
    }
    {
        Bytes b = header(0, 1, 0);
        // Each 63-byte label is legal by itself. Five of them with length bytes come to 320, so
        // only the total breaks the limit.
        for (int i = 0; i < 5; ++i) {
            b.push_back(63);
            b.insert(b.end(), 63, 'x');
        }
        append(b, {0, 0, 12, 0, 1});
        cases.push_back({"name over 255 bytes", b, DecodeError::BadName});
    }
    {
        Bytes b = header(0x8400, 0, 1);
        append(b, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3});  // A with 3 bytes
        cases.push_back({"short A", b, DecodeError::BadRecord});
    }
    {
        Bytes b = header(0x8400, 0, 1);
        append(b, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'a'});  // TXT string past its data
        cases.push_back({"TXT past its data", b, DecodeError::BadRecord});
    }
    {
        Bytes b = header(0x8400, 0, 1);
        // The closing zero is present in the message but lies outside the 2 bytes the record
        // claims, hence BadRecord and not Truncated.
        append(b, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'a', 0});  // PTR name runs past rdlength
        cases.push_back({"PTR past its data", b, DecodeError::BadRecord});
    }
    {
        Bytes b = header(0x8400, 0, 1);
        append(b, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1});  // rdlength past the end
        cases.push_back({"rdlength past the end", b, DecodeError::Truncated});
    }
    cases.push_back({"too long", Bytes(kMaxMessageSize + 1, 0), DecodeError::TooLong});
    for (const auto& c : cases) {
        auto m = decode_message(c.bytes);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.error) << c.what;
    }
    // Every prefix of a good message fails cleanly.
    const Bytes good = announcement();
    // The header's counts stay the same while the bytes shrink, so a cut at any point leaves a
    // promised record incomplete.
    for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decode_message(std::span(good).first(n))) << n;
}

TEST(DnsMessage, EncoderRefusesNamesTheWireCannotCarry) {
    EXPECT_FALSE(encode_query({{std::string(64, 'a') + ".local.", kTypePtr}}));
    EXPECT_FALSE(encode_query({{"a..local.", kTypePtr}}));
    EXPECT_FALSE(encode_query({{"trailing\\", kTypePtr}}));
    // Five labels of 60 characters are fine singly but make a name of 305 characters.
    std::string long_name;
    for (int i = 0; i < 5; ++i) long_name += std::string(60, 'b') + ".";
    EXPECT_FALSE(encode_query({{long_name, kTypePtr}}));
    EXPECT_TRUE(encode_query({{"_remotepairing._tcp.local.", kTypePtr}}));
    EXPECT_TRUE(names_equal("Host.LOCAL.", "host.local."));
    EXPECT_FALSE(names_equal("host.local.", "hosts.local."));
}

}  // namespace
