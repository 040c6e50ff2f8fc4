// Cross-check of our readers and writers against Debian's python3 plistlib,
// in both directions, on a few hundred random values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "handlet/plist/plist.hpp"
#include "test_support.hpp"

using namespace handlet;

namespace {

const std::filesystem::path kScript = std::filesystem::path(VELTRANI_TEST_DIR) / "plist_oracle.py";

// Deep equality that also requires the same dictionary order: stricter than
// compare_plist_values. (The sign of zero is not compared: plistlib's binary
// writer merges 0.0 and -0.0 into one object.)
bool identical(const PlistValue& a, const PlistValue& b, std::string& where) {
    // Must come first: the branches below test only a's kind and then dereference b's accessor for
    // the same kind.
    if (a.kind() != b.kind()) {
        where = "kind " + std::string(plist_kind_name(a.kind())) + " vs " + std::string(plist_kind_name(b.kind()));
        return false;
    }
    if (auto x = a.as_array()) {
        const PlistArray& y = *b.as_array();
        if (x->size() != y.size()) return where = "array length", false;
        // The path is built while the recursion unwinds, each level putting its own step in front.
        // A differing real in element 3 under key k gives ".k[3]real".
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!identical((*x)[i], y[i], where)) return where = "[" + std::to_string(i) + "]" + where, false;
        return true;
    }
    if (auto x = a.as_dict()) {
        const PlistDictionary& y = *b.as_dict();
        if (x->size() != y.size()) return where = "dictionary size", false;
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (x->entry(i).key != y.entry(i).key) return where = "key order at " + std::to_string(i), false;
            if (!identical(x->entry(i).value, y.entry(i).value, where)) return where = "." + x->entry(i).key + where, false;
        }
        return true;
    }
    if (auto r = a.as_real()) {
        const double s = *b.as_real();
        // Plain equality would reject a NaN even against itself, so the generator must not produce
        // one.
        if (*r != s) return where = "real", false;
        return true;
    }
    if (!compare_plist_values(a, b)) return where = "scalar " + format_plist_value(a) + " vs " + format_plist_value(b), false;
    return true;
}

// Produces random values from one seeded engine. Every draw advances that engine, so adding or
// reordering draws changes all the values that follow.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    PlistValue value(int depth, bool xml) {
        // The container cases are numbered 7 and up, so drawing from only seven kinds at depth 4
        // leaves just scalars and ends the recursion.
        const int kinds = depth < 4 ? 10 : 7;
        switch (pick(kinds)) {
            case 0: return integer();
            case 1: return real();
            case 2: return PlistValue(pick(2) == 1);
            case 3: {
                PlistData d(static_cast<std::size_t>(std::vector<int>{0, 1, 3, 20, 21, 70}[pick(6)]));
                for (auto& b : d) b = static_cast<std::uint8_t>(pick(256));
                return PlistValue(std::move(d));
            }
            case 4: return PlistValue(text());
            case 5: {
                // Whole seconds from -3,000,000,000 to 2,999,999,999 around the Apple epoch of
                // 2001, about 95 years to either side. XML dates have no fraction, so values meant
                // for XML stop here.
                const std::int64_t s = static_cast<std::int64_t>(pick(6'000'000'000ull)) - 3'000'000'000;
                if (xml) return PlistDate::from_apple_seconds(static_cast<double>(s));
                // Microseconds are the resolution of Python's datetime, so finer fractions would
                // not survive the trip. The count stays near 3e15 at most, below 2^53, so it
                // converts to double exactly before the division.
                const std::int64_t us = s * 1'000'000 + static_cast<std::int64_t>(pick(1'000'000));
                return PlistDate::from_apple_seconds(static_cast<double>(us) / 1e6);
            }
            case 6:
                // XML property lists have no UID element, so a second chance of text takes its
                // place.
                if (xml) return PlistValue(text());
                // Half of the UIDs fit one byte, the others are drawn from the full 64 bits.
                return PlistValue::uid(pick(2) ? pick(256) : rng_());
            case 7:
            case 8: {
                PlistArray a;
                for (std::uint64_t i = 0, n = pick(7); i < n; ++i) a.push_back(value(depth + 1, xml));
                return PlistValue(std::move(a));
            }
            default: {
                PlistDictionary d;
                // Keys have up to eight pool entries and may be empty. The count n is drawn once,
                // before the loop, so nested draws don't affect it.
                for (std::uint64_t i = 0, n = pick(7); i < n; ++i) d.insert(text(8), value(depth + 1, xml));
                return PlistValue(std::move(d));
            }
        }
    }

private:
    // Needs n of at least 1: with zero, n - 1 would wrap and the result could be any 64-bit
    // number.
    std::uint64_t pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

    // Favours the edges of the integer range, where signed and unsigned encodings differ, over
    // evenly spread numbers that would nearly all be huge.
    PlistValue integer() {
        switch (pick(6)) {
            case 0: return PlistValue(pick(256));
            case 1: return PlistValue(std::uint64_t{UINT64_MAX});
            case 2: return PlistValue(std::int64_t{INT64_MIN});
            // Lies between 2^63 and 2^63 + 2^62 - 1, so it fits only an unsigned 64-bit integer.
            case 3: return PlistValue((std::uint64_t{1} << 63) + pick(std::uint64_t{1} << 62));
            // The extra -1 keeps zero out: the results run from -1 down to -2^62.
            case 4: return PlistValue(-static_cast<std::int64_t>(pick(std::uint64_t{1} << 62)) - 1);
            // A shift of 0 to 63 bits gives numbers of every bit width, small ones included.
            default: return PlistValue(rng_() >> pick(64));
        }
    }

    PlistValue real() {
        switch (pick(6)) {
            case 0: return PlistValue(-0.0);
            case 1: return PlistValue(pick(2) ? INFINITY : -INFINITY);
            // The smallest positive subnormal double, which is lost if either side rounds it to
            // zero.
            case 2: return PlistValue(5e-324);
            default: {
                double d;
                // Random bit patterns cover all exponents. Infinities and NaNs are drawn again:
                // infinities have their own case above, and a NaN could not compare equal after
                // the round trip.
                do {
                    const std::uint64_t bits = rng_();
                    std::memcpy(&d, &bits, sizeof d);
                } while (!std::isfinite(d));
                return PlistValue(d);
            }
        }
    }

    // The limit counts pool entries, not bytes: 20 entries of the four-byte character make 80
    // bytes.
    std::string text(std::uint64_t max = 20) {
        // Markup characters, white space (also a carriage return), and
        // characters of every UTF-8 width.
        static const std::vector<std::string> pool = {"a",  "Z", "0", " ", "_", "<",  ">",  "&",  "\"", "'",
                                                      "\t", "\n", "\r", "\xC3\xA9", "\xE2\x98\xBA", "\xF0\x9F\x98\x80"};
        std::string s;
        for (std::uint64_t i = 0, n = pick(max + 1); i < n; ++i) s += pool[pick(pool.size())];
        return s;
    }

    std::mt19937_64 rng_;
};

// plistlib writes a carriage return in XML raw, so its reader sees a line
// feed; such values cannot come back through its XML.
bool contains_cr(const PlistValue& v) {
    if (auto s = v.as_string()) return s->find('\r') != std::string::npos;
    if (auto a = v.as_array()) {
        for (const PlistValue& x : *a)
            if (contains_cr(x)) return true;
    }
    if (auto d = v.as_dict()) {
        for (const PlistEntry& e : *d)
            if (e.key.find('\r') != std::string::npos || contains_cr(e.value)) return true;
    }
    return false;
}

}  // namespace

// What we write, plistlib reads back equal (binary against XML on its side),
// and what plistlib writes of it, we read back identical to the original.
TEST(PlistOracle, OurEncodingsReadByPlistlibAndBack) {
    plist_test::TempDir dir;
    Generator gen(20240611);
    const int n = 160;
    std::vector<PlistValue> values;
    for (int i = 0; i < n; ++i) {
        // Even indices hold values limited to what XML can carry and are written in both formats;
        // odd ones may hold UIDs and fractional dates and are written as binary only.
        const bool xml = i % 2 == 0;
        values.push_back(gen.value(0, xml));
        plist_test::write_file(dir / ("ours_" + std::to_string(i) + ".bin"), encode_plist_binary(values.back()));
        if (xml) plist_test::write_file(dir / ("ours_" + std::to_string(i) + ".xml"), encode_plist_xml(values.back()));
    }
    auto r = plist_test::run_python(kScript, "check '" + dir.path().string() + "' " + std::to_string(n));
    // Stops the test here, because the files read below come from this script run.
    ASSERT_EQ(r.status, 0) << r.output;

    for (int i = 0; i < n; ++i) {
        for (const char* ext : {".bin", ".xml"}) {
            const auto path = dir / ("py_" + std::to_string(i) + ext);
            if (!std::filesystem::exists(path)) continue;
            // Only the values made for XML have whole-second dates.
            if (std::string(ext) == ".xml" && (i % 2 != 0 || contains_cr(values[i]))) continue;
            auto back = parse_plist_value(plist_test::read_file(path));
            ASSERT_TRUE(back.ok()) << i << ext << ": " << back.error().to_string();
            std::string where;
            // Compares with the value kept in memory, not with our own encoding read back, so an
            // error shared by our writer and reader would still show.
            EXPECT_TRUE(identical(values[i], *back, where)) << i << ext << " at " << where;
        }
    }
}

// What plistlib writes (its own random values), we read, and our re-encoding
// plistlib finds equal to its original.
TEST(PlistOracle, PlistlibEncodingsReadByUsAndBack) {
    plist_test::TempDir dir;
    const int n = 160;
    auto gen = plist_test::run_python(kScript, "generate '" + dir.path().string() + "' " + std::to_string(n) + " 77");
    ASSERT_EQ(gen.status, 0) << gen.output;
    for (int i = 0; i < n; ++i) {
        const std::string stem = std::to_string(i);
        auto bin = parse_plist_value(plist_test::read_file(dir / ("gen_" + stem + ".bin")));
        ASSERT_TRUE(bin.ok()) << i << ": " << bin.error().to_string();
        // The re-encoded files must all be in the directory before the verify run at the end,
        // which works on that same directory.
        plist_test::write_file(dir / ("back_" + stem + ".bin"), encode_plist_binary(*bin));
        const auto xml_path = dir / ("gen_" + stem + ".xml");
        // Not every generated value has an XML form, so the binary file is required and the XML
        // one is optional.
        if (std::filesystem::exists(xml_path)) {
            auto xml = parse_plist_value(plist_test::read_file(xml_path));
            ASSERT_TRUE(xml.ok()) << i << ": " << xml.error().to_string();
            std::string where;
            // Both files hold the same generated value, so our two readers must agree on it, down
            // to the key order.
            EXPECT_TRUE(identical(*bin, *xml, where)) << i << " binary vs XML at " << where;
            plist_test::write_file(dir / ("back_" + stem + ".xml"), encode_plist_xml(*xml));
        }
    }
    auto verify = plist_test::run_python(kScript, "verify '" + dir.path().string() + "' " + std::to_string(n));
    EXPECT_EQ(verify.status, 0) << verify.output;
}
