// What decoding a table of contents or an xz chunk near its cap costs in
// memory at its peak: about the decoded size, not a grown buffer's copy
// beside its old one. Measured as the process's peak resident size, which
// Linux lets a process reset for itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "ddi_extract/pbzx.hpp"
#include "ddi_extract/xar.hpp"
#include "fixtures.hpp"

namespace ddi_test {
namespace {

using namespace ddi_extract;

constexpr std::uint64_t kMiB = 1u << 20;
// Near a cap of 100 MiB.
constexpr std::uint64_t kCap = 100 * kMiB;
constexpr std::uint64_t kDecoded = 96 * kMiB;
// The allocator's own slack and the test's small buffers; and in the
// sanitized build the address sanitizer's shadow, a byte for every eight.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kSlack = 8 * kMiB + kDecoded / 8;
#else
constexpr std::uint64_t kSlack = 8 * kMiB;
#endif

std::optional<std::uint64_t> status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    return std::nullopt;
}

// Starts a new peak from here; the resident size it starts from, in bytes.
std::optional<std::uint64_t> restart_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto rss = status_kib("VmRSS");
    if (!rss) return std::nullopt;
    return *rss * 1024;
}
std::uint64_t peak_bytes() { return status_kib("VmHWM").value_or(0) * 1024; }

TEST(MemoryPeak, TableOfContentsNearItsCap) {
    const ByteVec z = zlib_spaces(kDecoded / kMiB);
    const auto start = restart_peak();
    if (!start) GTEST_SKIP() << "no peak resident size to read";
    std::uint64_t size = 0;
    {
        auto toc = inflate_xar_toc(z, kCap);
        ASSERT_TRUE(toc.ok());
        size = toc->size();
    }
    EXPECT_EQ(size, kDecoded);
    const std::uint64_t grew = peak_bytes() - *start;
    EXPECT_LT(grew, kDecoded + kSlack) << "peak " << grew / kMiB << " MiB for a " << kDecoded / kMiB << " MiB TOC";
}

TEST(MemoryPeak, XzChunkNearItsCap) {
    TempDir dir;
    const auto file = dir.path() / "chunk.xz";
    // Made by the xz tool without the decoded bytes in this process.
    ASSERT_EQ(std::system(("head -c " + std::to_string(kDecoded) + " /dev/zero | tr '\\0' a | xz -c -0 > '" +
                           file.string() + "'")
                              .c_str()),
              0);
    std::ifstream in(file, std::ios::binary);
    const ByteVec xz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(xz.empty());
    // The stream's index made unreadable at the chunk's end: the size is
    // then counted first, and the peak stays as low.
    ByteVec trailing = xz;
    trailing.push_back('x');
    for (const ByteVec* chunk : std::initializer_list<const ByteVec*>{&xz, &trailing}) {
        const auto start = restart_peak();
        if (!start) GTEST_SKIP() << "no peak resident size to read";
        std::size_t size = 0;
        {
            ByteVec out;
            auto n = decode_xz_chunk(*chunk, out, kCap);
            ASSERT_TRUE(n.ok()) << n.error().text;
            size = *n;
        }
        EXPECT_EQ(size, kDecoded);
        const std::uint64_t grew = peak_bytes() - *start;
        EXPECT_LT(grew, kDecoded + kSlack) << "peak " << grew / kMiB << " MiB for a " << kDecoded / kMiB << " MiB chunk";
    }
}

}  // namespace
}  // namespace ddi_test
