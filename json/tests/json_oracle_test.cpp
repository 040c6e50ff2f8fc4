// The layouts, escaping and float form checked against python's json module
// on generated values, in both directions. Float values below 1e-4 are left
// out here: python writes them as 1e-05 where the state files write 0.00001
// (json_test.cpp checks those forms by table).
#include "veltrani/testing/fake_phone.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "veltrani/json/json.hpp"

namespace json = veltrani::json;
namespace fs = std::filesystem;

namespace {

// Works in two modes. With "redump", src is a file with one JSON text per line, and each gives two
// records, indented and then compact. With "generate", src is the random seed, and each of 400
// values gives three: a plain dump and the same two layouts. Records end in 0x1E and a newline;
// json.dumps escapes control characters inside strings, so a raw 0x1E cannot occur within a
// record. Both files are opened with newline="", which keeps Python from translating line ends.
constexpr const char* kScript = R"PY(
import json, random, sys

def dump_pair(v):
    return (json.dumps(v, indent=2, ensure_ascii=False) + "\x1e\n" +
            json.dumps(v, separators=(",", ":"), ensure_ascii=False) + "\x1e\n")

def rand_text(rng):
    out = []
    for _ in range(rng.randrange(0, 8)):
        r = rng.random()
        if r < 0.4:
            out.append(chr(rng.randrange(0x20, 0x7f)))
        elif r < 0.55:
            out.append(chr(rng.randrange(0, 0x20)))
        elif r < 0.65:
            out.append(rng.choice('"\\/\x7f'))
        elif r < 0.85:
            out.append(chr(rng.randrange(0xa0, 0xd800)))
        else:
            out.append(chr(rng.randrange(0x10000, 0x110000)))
    return "".join(out)

def rand_float(rng):
    r = rng.random()
    if r < 0.1:
        return rng.choice([0.0, -0.0, 1.0, 100.0, 1e16, 1234567890123456.0, 0.0001])
    if r < 0.4:
        return float(rng.randrange(-10**6, 10**6))
    mant = rng.uniform(1.0, 10.0) * rng.choice([1, -1])
    return mant * 10.0 ** rng.randrange(-4, 300)

def rand_value(rng, depth):
    r = rng.random()
    if depth >= 4 or r < 0.5:
        k = rng.randrange(0, 6)
        if k == 0: return None
        if k == 1: return rng.random() < 0.5
        if k == 2: return rng.randrange(-2**63, 2**64)
        if k == 3: return rand_float(rng)
        return rand_text(rng)
    if r < 0.75:
        return [rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    # Sorted by code point, which is UTF-8 byte order: the order our value type keeps.
    d = {rand_text(rng): rand_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}
    return dict(sorted(d.items()))

mode, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
with open(dst, "w", encoding="utf-8", newline="") as out:
    if mode == "redump":
        with open(src, "r", encoding="utf-8", newline="") as f:
            for line in f.read().split("\n"):
                if line:
                    out.write(dump_pair(json.loads(line)))
    else:
        rng = random.Random(int(src))
        for i in range(400):
            v = rand_value(rng, 0)
            ascii_only = (i % 2 == 0)
            out.write(json.dumps(v, ensure_ascii=ascii_only) + "\x1e\n")
            out.write(dump_pair(v))
)PY";

using TempDir = veltrani::testing::TempDir;

using veltrani::testing::read_file;

using veltrani::testing::write_file;

// Writes the script into dir and runs it with mode, src and dst as its arguments; src is a file
// path or a seed, depending on the mode. Returns true only if the command exits with status 0, so
// a Python exception shows up as a failed test and not as missing records.
bool run_python(const TempDir& dir, const std::string& mode, const std::string& src, const fs::path& dst) {
    write_file(dir.path() / "oracle.py", kScript);
    // The quotes keep a path with spaces together as one argument.
    const std::string cmd = std::string(VELTRANI_PYTHON) + " '" + (dir.path() / "oracle.py").string() + "' " + mode +
                            " '" + src + "' '" + dst.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

// Cuts s at each 0x1E and newline pair and leaves the pair out. Text after the last pair is
// dropped, so a record must be terminated to count, and empty input gives an empty list.
std::vector<std::string> split_records(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find("\x1e\n", start);
        if (at == std::string::npos) break;
        out.push_back(s.substr(start, at - start));
        // Skips both bytes of the separator; otherwise the next record would begin with a newline.
        start = at + 2;
    }
    return out;
}

// Values of the kinds the python side writes the same way we do.
struct Gen {
    // A fixed seed gives the same values on each run, so a failure reported by index can be
    // repeated. Adding or moving a draw changes the values that come after it.
    std::mt19937_64 rng{7};

    std::string text() {
        // The pieces outside ASCII are whole UTF-8 characters, so the writer's U+FFFD replacement,
        // which Python would not mirror, does not come into play.
        static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\x7f", "\t", "\n", "\r", "\b", "\f",
                                       "", "\x01", "\x1f", "\xC3\xA9", "\xE2\x80\x94",
                                       "\xF0\x9F\x98\x80", "\xE2\x80\x99", "{", "}", ":", ","};
        std::string s;
        const int n = static_cast<int>(rng() % 7);
        for (int i = 0; i < n; ++i) {
            const std::size_t k = rng() % std::size(pieces);
            // Slot 12, right after "\f", stands for a NUL character. It is pushed by hand because
            // appending a C string stops at the terminator and could not add one. A piece inserted
            // before that slot would shift it.
            if (k == 12) s.push_back('\0');
            else s += pieces[k];
        }
        return s;
    }

    double number() {
        // One draw in four is a whole number from -1000000 to 1000000, and one is a 53-bit integer
        // scaled down by up to 59 binary places, which stays exact. The other two are a mantissa
        // from 1 to 10 times a power of ten from -4 to 295, of either sign, which stays finite.
        switch (rng() % 4) {
            case 0: return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000);
            case 1: return std::ldexp(static_cast<double>(rng() % (1ull << 53)), -static_cast<int>(rng() % 60));
            default: {
                std::uniform_real_distribution<double> mant(1.0, 10.0);
                const int e = static_cast<int>(rng() % 300) - 4;
                const double v = mant(rng) * std::pow(10.0, e);
                return (rng() % 2) ? v : -v;
            }
        }
    }

    json::Value value(int depth) {
        const auto r = rng() % 10;
        // Half of the draws are scalars, three in ten are arrays and two in ten are objects. From
        // depth 4 on only scalars are made, which ends the recursion.
        if (depth >= 4 || r < 5) {
            switch (rng() % 6) {
                case 0: return json::Value();
                case 1: return json::Value(rng() % 2 == 0);
                case 2: return json::Value(static_cast<std::uint64_t>(rng()));
                // Setting the top bit makes the number negative, so it belongs in the signed slot;
                // the case above covers the unsigned one.
                case 3: return json::Value(static_cast<std::int64_t>(rng()) | INT64_MIN);
                case 4: {
                    double d = number();
                    // The scaled integers from number() can be tiny, for instance 1 shifted down
                    // by 20 places, about 9.5e-7. Zero is let through, as both sides write it
                    // alike.
                    if (d != 0 && std::fabs(d) < 1e-4) d = 0.5;
                    return json::Value(d);
                }
                default: return json::Value(text());
            }
        }
        if (r < 8) {
            json::Value a = json::Value::array();
            const int n = static_cast<int>(rng() % 5);
            for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
            return a;
        }
        json::Value o = json::Value::object();
        const int n = static_cast<int>(rng() % 5);
        // text() may repeat a key; the later value then replaces the earlier one, so the object
        // can have fewer than n members.
        for (int i = 0; i < n; ++i) o[text()] = value(depth + 1);
        return o;
    }
};

}  // namespace

// Writes 400 generated values in compact form, has Python parse and dump them again, and compares
// both layouts byte for byte. This checks that our text is readable elsewhere as well as formatted
// the same.
TEST(JsonOracle, OurOutputMatchesPython) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Gen gen;
    std::vector<json::Value> values;
    std::string lines;
    for (int i = 0; i < 400; ++i) {
        values.push_back(gen.value(0));
        lines += json::to_json(values.back(), json::Layout::Compact);
        // One value per line works because the compact layout has no line breaks and a newline
        // inside a string is escaped.
        lines += "\n";
    }
    write_file(dir.path() / "ours.txt", lines);
    ASSERT_TRUE(run_python(dir, "redump", (dir.path() / "ours.txt").string(), dir.path() / "python.txt"));
    const auto records = split_records(read_file(dir.path() / "python.txt"));
    // Checked before the loop, which indexes records by position: value i has its indented form at
    // 2 * i and its compact form right after.
    ASSERT_EQ(records.size(), values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(json::to_json(values[i], json::Layout::Pretty), records[2 * i]) << "value " << i;
        EXPECT_EQ(json::to_json(values[i], json::Layout::Compact), records[2 * i + 1]) << "value " << i;
    }
}

// The opposite direction: Python makes the values, and our parser and writer must reproduce its
// text. Records come in threes, and i steps over them together.
TEST(JsonOracle, PythonOutputReadsAndRewritesTheSame) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(run_python(dir, "generate", "20240611", dir.path() / "python.txt"));
    const auto records = split_records(read_file(dir.path() / "python.txt"));
    ASSERT_EQ(records.size() % 3, 0u);
    // An empty output would also be divisible by three, and the loop would then pass without
    // comparing anything.
    ASSERT_GT(records.size(), 0u);
    for (std::size_t i = 0; i < records.size(); i += 3) {
        // The plain dump (ASCII-escaped for half of them) and both layouts
        // parse to one value, which we write back exactly as python did.
        auto plain = json::parse(records[i]);
        ASSERT_TRUE(plain.ok()) << records[i] << ": " << plain.error().to_string();
        auto pretty = json::parse(records[i + 1]);
        ASSERT_TRUE(pretty.ok()) << records[i + 1];
        // Compares the parsed values, so escaped and raw spellings of the same characters must
        // decode to equal strings. The two checks below then write from the plain dump alone.
        EXPECT_EQ(*plain, *pretty);
        EXPECT_EQ(json::to_json(*plain, json::Layout::Pretty), records[i + 1]);
        EXPECT_EQ(json::to_json(*plain, json::Layout::Compact), records[i + 2]);
    }
}
