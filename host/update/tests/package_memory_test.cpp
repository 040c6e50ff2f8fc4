// How much memory unpacking takes. A package goes to disk as it is read, so
// neither a decompression bomb nor a large release may raise the peak
// resident set of the process by more than a small fixed amount, whatever the
// size limit. Each unpack runs in a child process of its own, which measures
// its own peak, printed beside a small package's unpacked the same way.
#ifndef _WIN32

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "package_file.hpp"
#include "tar_writer.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/update/package.hpp"

namespace veltrani::update {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The contents of the large files: a block whose length shares no factor
// with the reader's pieces or the archive's 512-byte blocks, so that a piece
// lost, repeated or moved shows in the file written.
constexpr std::size_t kPatternSize = 4093;

std::vector<std::uint8_t> pattern() {
    std::vector<std::uint8_t> p(kPatternSize);
    std::uint32_t x = 12345;
    for (auto& b : p) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return p;
}

using testing::PackageFile;
using testing::TarWriter;

// A figure of /proc/self/status ("VmRSS:", "VmHWM:"), in MiB.
double status_mib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return -1;
}

struct ChildRun {
    int status = -1;       // 0: unpacked, 1: refused as a bad package, 2: another failure
    double growth_mib = -1;  // the child's peak resident set above what it started with
};

// Unpacks in a child process of its own, which starts with what this process
// holds now and measures how far above that its peak went.
ChildRun unpack_in_child(const fs::path& package, const fs::path& target, const PackageLimits& limits) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ChildRun run;
        const double start = status_mib("VmRSS:");
        auto got = unpack_package(package, target, limits);
        run.growth_mib = status_mib("VmHWM:") - start;
        run.status = got ? 0 : got.error().kind == UpdateErrorKind::Package ? 1 : 2;
        const bool sent = ::write(fds[1], &run, sizeof run) == static_cast<ssize_t>(sizeof run);
        ::_exit(sent ? 0 : 3);
    }
    ::close(fds[1]);
    ChildRun run;
    if (pid < 0 || ::read(fds[0], &run, sizeof run) != static_cast<ssize_t>(sizeof run)) run = {};
    ::close(fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return run;
}

class UpdatePackageMemory : public ::testing::Test {
protected:
    // A small package unpacked the same way: what the child takes anyway.
    double reference_peak() {
        PackageFile small(tmp_ / "small.tar.xz", true);
        small.bytes(TarWriter::file_header("small.txt", 1000));
        small.repeat(pattern(), 1000);
        small.pad();
        small.zeros(1024);
        EXPECT_TRUE(small.finish());
        const ChildRun run = unpack_in_child(tmp_ / "small.tar.xz", tmp_ / "small-out", limits_);
        EXPECT_EQ(run.status, 0);
        return run.growth_mib;
    }

    // A small fixed amount: the decoder's own memory (about 1 MiB here) and
    // the buffers, but nothing that grows with the package.
    static constexpr double kAllowedMib = 8;
    const PackageLimits limits_{.max_unpacked_bytes = 24 * kMiB, .max_entries = 100};
    veltrani::testing::TempDir tmp_;
};

TEST_F(UpdatePackageMemory, BombIsRefusedWithoutHoldingItInMemory) {
    const std::uint64_t past = 28 * kMiB;  // beyond the 24 MiB allowed
    struct Case {
        const char* what;
        std::function<void(PackageFile&)> write;
    };
    const Case cases[] = {
        // All zeros: an archive that ends at once, followed by far too much.
        {"zeros", [&](PackageFile& f) { f.zeros(past); }},
        {"a file bigger than allowed",
         [&](PackageFile& f) {
             f.bytes(TarWriter::file_header("big.bin", past));
             f.zeros(past);
             f.pad();
             f.zeros(1024);
         }},
        {"a file, then more than allowed after the archive",
         [&](PackageFile& f) {
             f.bytes(TarWriter::file_header("first.bin", 16 * kMiB));
             f.repeat(pattern(), 16 * kMiB);
             f.pad();
             f.zeros(past);
         }},
    };
    const double reference = reference_peak();
    int n = 0;
    for (const Case& c : cases) {
        const fs::path package = tmp_ / ("bomb-" + std::to_string(n) + ".tar.xz");
        const fs::path target = tmp_ / ("bomb-out-" + std::to_string(n++));
        {
            PackageFile f(package, true);
            c.write(f);
            ASSERT_TRUE(f.finish()) << c.what;
        }
        const ChildRun run = unpack_in_child(package, target, limits_);
        std::printf("%s: peak %.1f MiB above the start, the small package's %.1f MiB\n", c.what, run.growth_mib,
                    reference);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_GE(run.growth_mib, 0) << c.what;
        EXPECT_LT(run.growth_mib, kAllowedMib) << c.what;
        // Nothing of a refused package is left behind.
        EXPECT_FALSE(fs::exists(target)) << c.what;
        fs::remove(package);
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_.path())) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"small-out", "small.tar.xz"}));
}

TEST_F(UpdatePackageMemory, LargePackageIsWrittenAsItIsRead) {
    const std::uint64_t size = 16 * kMiB + 77;
    const double reference = reference_peak();
    for (const bool compressed : {true, false}) {
        const fs::path package = tmp_ / (compressed ? "large.tar.xz" : "large.tar");
        const fs::path target = tmp_ / (compressed ? "large-xz" : "large-plain");
        {
            PackageFile f(package, compressed);
            f.bytes(TarWriter::file_header("app/large.bin", size));
            f.repeat(pattern(), size);
            f.pad();
            f.zeros(1024);
            ASSERT_TRUE(f.finish());
        }
        const ChildRun run = unpack_in_child(package, target, limits_);
        std::printf("%s: peak %.1f MiB above the start, the small package's %.1f MiB\n", package.filename().c_str(),
                    run.growth_mib, reference);
        EXPECT_EQ(run.status, 0) << package;
        EXPECT_GE(run.growth_mib, 0) << package;
        EXPECT_LT(run.growth_mib, kAllowedMib) << package;

        const fs::path file = target / "app" / "large.bin";
        ASSERT_EQ(fs::file_size(file), size) << package;
        const auto expected = pattern();
        std::ifstream in(file, std::ios::binary);
        std::vector<char> block(kPatternSize);
        std::uint64_t at = 0;
        while (at < size) {
            const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(kPatternSize, size - at));
            in.read(block.data(), want);
            ASSERT_EQ(in.gcount(), want) << package;
            ASSERT_EQ(std::memcmp(block.data(), expected.data(), static_cast<std::size_t>(want)), 0)
                << package << " differs in the block at " << at;
            at += static_cast<std::uint64_t>(want);
        }
        fs::remove_all(target);
        fs::remove(package);
    }
}

}  // namespace
}  // namespace veltrani::update

#endif  // _WIN32
