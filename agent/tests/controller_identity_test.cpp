/*
 * Checks how the agent obtains its lasting controller id and its display name. The id tests run
 * load_or_mint_controller_id on a temporary folder, with injected sources or the system's own, and
 * then compare the returned id with the controller-id file or with a second call. Two lower-level
 * tests pin the fallback byte mix and the hex formatting from which a minted id is built. The
 * display name tests feed an environment value and a hostname result through injected sources and
 * check which of them wins.
 */
#include "veltrani/agent/rails/controller_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "test_support.hpp"
#include "veltrani/testing/log_capture.hpp"
#include "veltrani/testing/manual_clock.hpp"

namespace veltrani::agent {
namespace {

using agent_test::read_file;
using agent_test::TempDir;
using agent_test::write_file;

// True for exactly 32 characters from 0-9 and a-f, which is 16 bytes at two digits each.
// Upper-case hex fails, so a change of letter case in the formatter would show up here.
bool is_minted_form(const std::string& id) {
    if (id.size() != 32) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Random bytes that count up from a seed, so every mint differs.
ControllerIdSources counting_sources(std::uint8_t& next) {
    // The lambda below keeps a reference to the caller's counter, so next has to outlive the
    // returned sources. Tests read it after the call to see whether bytes were drawn.
    ControllerIdSources s;
    s.random_bytes = [&next](ControllerIdBytes& out) {
        // One mint advances next by 16, and the eight-bit counter wraps from 255 to 0.
        for (auto& b : out) b = next++;
        return true;
    };
    return s;
}

TEST(ControllerId, StoredIdIsTrimmedAndKept) {
    struct Case {
        std::string file;
        std::string want;
    };
    // The second case is wrapped in an ideographic space and a no-break space, so trimming must
    // know Unicode blanks and not just ASCII ones. Sixty-four characters is still accepted, while
    // the next test refuses 65, and a stored id need not be hex.
    for (const Case& c : {Case{"  ABC \n", "ABC"}, Case{"\xe3\x80\x80host_1-a\xc2\xa0", "host_1-a"},
                          Case{"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
                          Case{std::string(64, 'z'), std::string(64, 'z')}}) {
        TempDir dir;
        const auto path = dir / "controller-id";
        write_file(path, c.file);
        std::uint8_t next = 0;
        EXPECT_EQ(load_or_mint_controller_id(dir.path(), counting_sources(next)), c.want);
        EXPECT_EQ(read_file(path), c.file) << "a usable id is not rewritten";
        EXPECT_EQ(next, 0) << "nothing was minted";
    }
}

TEST(ControllerId, MissingBlankOrUnusableFileGetsAFreshStoredId) {
    const std::vector<std::optional<std::string>> files = {
        std::nullopt,  // no file
        "",
        " \r\n\t \n",
        "\xff\xfe" "ABC",                       // not UTF-8
        std::string(65, 'a'),                   // too long to name a file on the phone
        "../../etc",                            // not a plain name
        "two words",
        "id.json",
    };
    for (const auto& file : files) {
        TempDir dir;
        const auto path = dir / "controller-id";
        if (file) write_file(path, *file);
        // Sixteen bytes from 0x0a run up to 0x19, so the expected text shows both the byte order
        // and the leading zero of 0a to 0f.
        std::uint8_t next = 0x0a;
        const auto id = load_or_mint_controller_id(dir.path(), counting_sources(next));
        EXPECT_EQ(id, "0a0b0c0d0e0f10111213141516171819");
        EXPECT_EQ(read_file(path), id) << "stored without a line break";
        // The stored id comes back on the next start.
        EXPECT_EQ(load_or_mint_controller_id(dir.path(), counting_sources(next)), id);
    }
}

TEST(ControllerId, SystemSourceMintsThirtyTwoHexDigits) {
    TempDir dir;
    // Real random bytes can't be predicted, so only the shape is checked. The equal second result
    // shows that the id was read back and not minted again.
    const auto id = load_or_mint_controller_id(dir.path());
    EXPECT_TRUE(is_minted_form(id)) << id;
    EXPECT_EQ(load_or_mint_controller_id(dir.path()), id);
}

TEST(ControllerId, UnstorableIdServesOneRunOnly) {
    TempDir dir;
    const auto missing = dir / "no-such-folder";
    // Made before the first call, so that the warnings of both calls are caught.
    veltrani::testing::LogCapture logs;
    const auto first = load_or_mint_controller_id(missing);
    const auto second = load_or_mint_controller_id(missing);
    EXPECT_TRUE(is_minted_form(first));
    EXPECT_TRUE(is_minted_form(second));
    EXPECT_NE(first, second);
    EXPECT_FALSE(std::filesystem::exists(missing)) << "the data folder is not created";
    const auto events = logs.sink().events();
    // One warning for each call. ASSERT ends the test here if there are fewer, before the indexing
    // below could run past the end.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "veltrani_gps_agent::identity");
    // rfind with position 0 matches only at the start, which leaves the system's own error text
    // after the colon free to vary.
    EXPECT_EQ(events[0].message.rfind("could not persist controller id: ", 0), 0u) << events[0].message;
    EXPECT_TRUE(events[0].fields.empty());
}

TEST(ControllerId, WeakFallbackWhenRandomnessFails) {
    TempDir dir;
    veltrani::testing::ManualClock clock;
    ControllerIdSources s;
    // Returning false reports failure and leaves the bytes unfilled, so the id has to come from
    // the clock and the process id instead.
    s.random_bytes = [](ControllerIdBytes&) { return false; };
    s.clock = &clock;
    s.process_id = [] { return 0x01020304u; };
    veltrani::testing::LogCapture logs;
    const auto id = load_or_mint_controller_id(dir.path(), s);
    // The expected id is rebuilt from the same instant and process id. This ties the fallback to
    // the mixing rule, which the next test checks on its own.
    EXPECT_EQ(id, format_controller_id(weak_controller_id_bytes(clock.wall_now(), 0x01020304u)));
    EXPECT_TRUE(is_minted_form(id));
    ASSERT_FALSE(logs.sink().events().empty());
    EXPECT_EQ(logs.sink().events()[0].message, "OS randomness unavailable; minting a weakly-random controller id");
    EXPECT_EQ(logs.sink().events()[0].level, log::Level::Warn);
}

TEST(ControllerId, WeakBytesFollowTheMixingRule) {
    using namespace std::chrono;
    // n = 1 s + 0 ns = 10^9 (its lowest bit set: 1000000001);
    // v = 1000000001 x 0x9E3779B97F4A7C15 mod 2^128, XOR n, XOR pid << 64.
    const auto t = system_clock::time_point{duration_cast<system_clock::duration>(seconds(1))};
    const auto bytes = weak_controller_id_bytes(t, 7);
    const unsigned __int128 k = 0x9E3779B97F4A7C15ull;
    const unsigned __int128 n = 1000000000u;
    const unsigned __int128 want = ((n | 1) * k) ^ n ^ (static_cast<unsigned __int128>(7) << 64);
    for (int i = 0; i < 16; ++i) {
        // Byte 0 is the lowest eight bits of the product, and the process id, shifted by 64, first
        // shows in byte 8.
        EXPECT_EQ(bytes[static_cast<std::size_t>(i)], static_cast<std::uint8_t>(want >> (8 * i))) << "byte " << i;
    }
    // Before 1970 the time counts as 0, so n | 1 = 1 and v = K ^ 0 ^ pid << 64.
    const auto before = weak_controller_id_bytes(system_clock::time_point{} - seconds(5), 0);
    // The constant's bytes come lowest first, 15 7c 4a up to 9e. The upper eight are zero because
    // 1 x K fits in 64 bits and the process id is 0.
    EXPECT_EQ(format_controller_id(before), "157c4a7fb979379e0000000000000000");
}

TEST(ControllerId, FormatPadsEveryByte) {
    ControllerIdBytes b{};
    b[0] = 0x00;
    b[1] = 0x0f;
    b[15] = 0xa0;
    // Index 0 is written first and each byte takes two digits, high digit first. Without the
    // padding 0x0f would shrink to one digit and the id would no longer have 32.
    EXPECT_EQ(format_controller_id(b), "000f00000000000000000000000000a0");
}

TEST(DisplayName, SourcesInOrder) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> hostname;  // none: failed to run or exited non-zero
        std::string want;
    };
    // Bad bytes are treated differently by source: in the environment value they rule the whole
    // value out, while in the hostname each one becomes the replacement character and the rest of
    // the name is kept. A source that is blank after trimming counts as having no name.
    const std::vector<Case> cases = {
        {"  DESK-01  ", "ignored\n", "DESK-01"},
        {"   ", "laptop\n", "laptop"},
        {std::nullopt, "\r\nstudio-pc \n", "studio-pc"},
        {"\xff\xfe", "host\n", "host"},  // not Unicode: the next source
        {std::nullopt, std::nullopt, "Windows PC"},
        {"", " \n", "Windows PC"},
        {std::nullopt, "bad\xffname\n", "bad\xef\xbf\xbdname"},
    };
    for (const auto& c : cases) {
        DisplayNameSources s;
        int hostname_runs = 0;
        s.get_env = [&](std::string_view name) -> std::optional<std::string> {
            EXPECT_EQ(name, "COMPUTERNAME");
            return c.env;
        };
        s.run_hostname = [&] {
            ++hostname_runs;
            return c.hostname;
        };
        EXPECT_EQ(computer_display_name(s), c.want);
        if (c.want == "DESK-01") {
            EXPECT_EQ(hostname_runs, 0) << "a usable COMPUTERNAME wins";
        }
    }
}

TEST(DisplayName, SystemSourcesGiveANonEmptyName) {
    // The name depends on the machine, so the test asks only for what holds on any of them: it
    // isn't empty, and trimming it again changes nothing.
    const auto name = computer_display_name();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(trim_unicode_space(name), name);
}

}  // namespace
}  // namespace veltrani::agent
