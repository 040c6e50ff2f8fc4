// A bounded random-mutation run over the three readers: mutated documents
// must never crash a reader (the sanitizer builds make overruns fatal), and
// whatever a reader accepts must survive our binary writer and reader.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "handlet/plist/plist.hpp"
#include "test_support.hpp"

using namespace handlet;
using plist_test::bytes_of;

namespace {

// Gives five starting documents: two binary, one XML and two in the ASCII syntax, so each reader
// sees mutants that are close to its own format.
std::vector<std::vector<std::uint8_t>> seeds() {
    PlistDictionary d;
    d.set("DeviceList", PlistArray{PlistDictionary{{"DeviceID", 7},
                                                   {"Properties", PlistDictionary{{"SerialNumber", "abc\xC3\xA9"},
                                                                                  {"NetworkAddress", PlistData(16, 2)}}}}})
        .set("Big", std::uint64_t{UINT64_MAX})
        .set("Neg", -5)
        .set("Real", 2.5)
        .set("When", PlistDate::from_unix_seconds(1e9))
        .set("Flag", true)
        .set("Long", std::string(20, 'q'));
    // The UID goes into a copy, so the dictionary that is later encoded as XML stays free of it.
    PlistValue with_uid = d;
    with_uid.as_dict()->set("$top", PlistDictionary{{"root", PlistValue::uid(1)}});
    return {
        encode_plist_binary(with_uid),
        encode_plist_binary(PlistValue(PlistArray{PlistValue(PlistArray{1, 2}), "x", PlistData{}})),
        encode_plist_xml(PlistValue(d)),
        bytes_of("{ a = (b, \"c\\n\", <0a0b>, {d = e;}); f = <*I5>; /* c */ g = \"\\U00e9\"; }"),
        bytes_of("(\"one\", two, <*R1.5>, <*BY>, <*D2020-01-02 03:04:05 +0000>)"),
    };
}

// Applies one to four random edits in place. An edit may shrink the document, and the loop stops
// once it is empty because no position is left to pick.
void mutate(std::vector<std::uint8_t>& b, std::mt19937_64& rng) {
    // Returns a number from 0 to n - 1. Zero is handled apart, since n - 1 would wrap to the
    // largest 64-bit value.
    auto pick = [&](std::uint64_t n) { return n ? std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng) : 0; };
    static const std::uint8_t interesting[] = {0x00, 0xFF, 0x7F, 0x80, 0x0F, 0x10, 0x14, 0x1F, 0x33, 0x4F, 0x5F,
                                               0x6F, 0x8F, 0xAF, 0xDF, '<', '>', '{', '(', '"', '&', ';'};
    const int edits = 1 + static_cast<int>(pick(4));
    for (int e = 0; e < edits && !b.empty(); ++e) {
        const std::size_t at = pick(b.size());
        switch (pick(6)) {
            case 0: b[at] ^= static_cast<std::uint8_t>(1u << pick(8)); break;
            case 1: b[at] = interesting[pick(sizeof interesting)]; break;
            case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), interesting[pick(sizeof interesting)]); break;
            case 3: b.erase(b.begin() + static_cast<std::ptrdiff_t>(at)); break;
            case 4: b.resize(at); break;
            default: {
                // Overwrite a trailer-sized run, which hits offsets and counts.
                const std::size_t n = std::min<std::size_t>(1 + pick(8), b.size() - at);
                // The run is clamped to the bytes left: when the chosen position is the last byte,
                // n is 1 whatever length was drawn.
                for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(rng());
            }
        }
    }
}

}  // namespace

TEST(PlistFuzz, MutatedDocumentsNeverCrashTheReaders) {
    const auto all = seeds();
    // The fixed seed makes the mutation sequence repeatable with the same standard library; the
    // deadline only decides how far along it a slow build gets.
    std::mt19937_64 rng(12345);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::size_t runs = 0, accepted = 0;
    while (runs < 60000 && std::chrono::steady_clock::now() < deadline) {
        // Seeds are taken in turn, so each gets an equal share of the runs to within one.
        std::vector<std::uint8_t> b = all[runs % all.size()];
        mutate(b, rng);
        ++runs;
        (void)parse_plist_binary(b);
        (void)parse_plist_xml(b);
        (void)parse_plist_ascii(b);
        auto v = parse_plist_value(b);
        if (!v) continue;
        ++accepted;
        (void)format_plist_value(*v);
        // Anything accepted must encode to binary that reads back without error. Only success is
        // checked here, not equality with the first value.
        auto again = parse_plist_value(encode_plist_binary(*v));
        ASSERT_TRUE(again.ok()) << again.error().to_string();
        // The XML encoder may refuse a value, which is no failure, but what it does write must be
        // readable.
        if (auto xml = try_encode_plist_xml(*v); xml.ok()) {
            auto back = parse_plist_value(*xml);
            ASSERT_TRUE(back.ok()) << back.error().to_string() << "\n" << plist_test::text_of(*xml);
        }
    }
    // Keeps the test from passing without doing its work: over 1000 mutants must have run and at
    // least one must have been accepted.
    EXPECT_GT(runs, 1000u);
    EXPECT_GT(accepted, 0u);
}
