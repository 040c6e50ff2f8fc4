// A bounded random-mutation run over the decoders of outside bytes, so that
// the sanitized suite exercises them on every run (the libFuzzer targets
// under fuzz/ go much further).
#include <gtest/gtest.h>

#include <random>

#include "handlet/plist/codec.hpp"
#include "handlet/rpairing/opack.hpp"
#include "handlet/rpairing/pair_record.hpp"
#include "handlet/rpairing/rp_pairing_file.hpp"
#include "handlet/rpairing/envelope.hpp"
#include "handlet/rpairing/tlv8.hpp"

namespace handlet {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Applies one random edit to b: overwrite a byte, insert one, erase one or cut the tail. An empty
// buffer can only grow, since the insert is the one edit that needs no existing byte.
void mutate(Bytes& b, std::mt19937_64& rng) {
    // Picks an index from 0 to n - 1. The test for zero matters because n - 1 would wrap around
    // and give the distribution a huge upper bound.
    auto pick = [&](std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0; };
    switch (pick(4)) {
        case 0:
            if (!b.empty()) b[pick(b.size())] = static_cast<std::uint8_t>(rng());
            break;
        case 1:
            // The size + 1 positions include the end, so this can also append, and it works on an
            // empty buffer.
            b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), static_cast<std::uint8_t>(rng()));
            break;
        case 2:
            if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size())));
            break;
        default:
            // The new length is at most size - 1, so this shortens the buffer by at least one byte
            // and may empty it.
            if (!b.empty()) b.resize(pick(b.size()));
            break;
    }
}

// Needs at least one seed, because the round number is reduced modulo the seed count. The
// decoder's result must convert to bool.
template <class Decode>
void run_mutations(std::vector<Bytes> seeds, int rounds, Decode decode) {
    // A fixed seed repeats the same inputs on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937_64 rng(20240521);
    int accepted = 0;
    for (int i = 0; i < rounds; ++i) {
        // Each round starts from a fresh copy, so edits do not pile up beyond the one to four made
        // below.
        Bytes b = seeds[static_cast<std::size_t>(i) % seeds.size()];
        const int steps = 1 + static_cast<int>(rng() % 4);
        for (int s = 0; s < steps; ++s) mutate(b, rng);
        accepted += decode(b) ? 1 : 0;
    }
    EXPECT_GE(accepted, 0);  // the run itself is the check: no crash, no sanitizer report
}

// Holds the five fields a pair record needs, with a 16-byte altIRK, so that light mutations can
// still reach the field checks. The list of 16 passes the counted limit of 14 and takes the
// open-ended form, and 2^40 needs an eight-byte integer.
Bytes opack_seed() {
    PlistDictionary d;
    d.insert("altIRK", PlistValue(Bytes(16, 7)));
    d.insert("accountID", PlistValue("A"));
    d.insert("model", PlistValue("M"));
    d.insert("name", PlistValue("N"));
    d.insert("remotepairing_udid", PlistValue("U"));
    d.insert("list", PlistValue(PlistArray(16, PlistValue(1.5))));
    d.insert("n", PlistValue(PlistInteger::from_unsigned(1ull << 40)));
    return opack_to_bytes(PlistValue(d));
}

TEST(DecoderMutations, Tlv8AndPairRecord) {
    const Bytes info = opack_seed();
    const Bytes tlv = encode_tlv8(std::vector<TLV8Entry>{{Tlv8Type::State, {6}}, {Tlv8Type::Info, info}});
    // Bytes that survive the TLV8 step go on to the pair record reader, so one input can exercise
    // both layers and the OPACK inside.
    run_mutations({tlv, Bytes{0x06, 0x01, 0x01}}, 20000, [](const Bytes& b) {
        auto items = decode_tlv8(b);
        if (!items) return false;
        return read_pair_record_response(*items).ok();
    });
}

TEST(DecoderMutations, Opack) {
    // The short seed is an open array around an open dictionary whose key "a" meets a terminator
    // where its value belongs.
    run_mutations({opack_seed(), Bytes{0xDF, 0xEF, 0x41, 0x61, 0x03, 0x03}}, 20000,
                  [](const Bytes& b) { return decode_opack(b).ok(); });
}

TEST(DecoderMutations, PairingFile) {
    auto f = RpPairingFile::generate();
    f.alt_irk = Bytes(16, 1);
    const Bytes xml = f.to_plist_bytes();
    // The same record in binary form, so both plist syntaxes are mutated.
    const Bytes binary = encode_plist_binary(*parse_plist_value(xml));
    run_mutations({xml, binary}, 6000, [](const Bytes& b) { return RpPairingFile::from_plist_bytes(b).ok(); });
}

TEST(DecoderMutations, ControlChannelBodies) {
    const std::string plain =
        R"({"message":{"plain":{"_0":{"event":{"_0":{"pairingData":{"_0":{"data":"BgEC","kind":"k"}}}}}}},"sequenceNumber":1})";
    const std::string sealed = R"({"message":{"streamEncrypted":{"_0":"AAECAw=="}},"originatedBy":"device"})";
    // The two seeds cover a plain message and a streamEncrypted one, so edits start from both
    // shapes.
    run_mutations({Bytes(plain.begin(), plain.end()), Bytes(sealed.begin(), sealed.end())}, 20000,
                  [](const Bytes& b) { return rppairing_payload(b).ok(); });
}

}  // namespace
}  // namespace handlet
