// What applying an update package costs in memory and time: signed releases
// staged as a finished download, each applied by the update manager in a
// child process of its own, with the framework's own limits (1 GiB unpacked):
//   - two decompression bombs, refused: zeros that unpack past the limit, and
//     an archive whose one file is bigger than the limit;
//   - a genuine release with one large file, unpacked and put in place.
// Beside each, `xz -dc` decoding the same package to /dev/null is the
// reference: the decoder's own memory and time, with nothing kept.
//
//   bench_update_unpack [bomb-MiB] [release-MiB]
//       bomb-MiB: what the bombs unpack to, default 1100 (past the limit);
//       release-MiB: the genuine release's file, default 256.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package_file.hpp"
#include "tar_writer.hpp"
#include "test_signing.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/update/manager.hpp"
#include "veltrani/update/release.hpp"

namespace fs = std::filesystem;
namespace up = veltrani::update;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// The bombs are larger than memory should hold, and slow to compress on one
// core: a few encoder threads write them.
constexpr std::uint32_t kEncoderThreads = 3;

using up::testing::PackageFile;
using up::testing::TarWriter;

std::string sha256_of(const fs::path& path, std::uint64_t& size) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    size = 0;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
        size += static_cast<std::uint64_t>(in.gcount());
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return up::testing::to_hex(md, len);
}

struct Run {
    int status = -1;
    double peak_mib = 0;
    double seconds = 0;
};

Run wait_child(pid_t pid, std::chrono::steady_clock::time_point start) {
    Run run;
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return run;
}

// `xz -dc package > /dev/null`.
Run xz_reference(const fs::path& package) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
        ::execlp("xz", "xz", "-dc", package.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return wait_child(pid, start);
}

struct Bench {
    veltrani::testing::TempDir tmp;
    up::testing::TestKey key;

    up::ManagerOptions options() const {
        up::ManagerOptions o;
        o.feed = up::FolderFeed{tmp / "feed"};
        o.current_version = "1.0.0";
        o.public_key = key.public_key();
        o.staging_dir = tmp / "staging";
        o.install_dir = tmp / "install";
        o.program = "/bin/true";  // the "restarted" program: ends at once
        return o;
    }

    // Stages `package` as the finished, signed download of release 2.0.0.
    void stage(const fs::path& package) const {
        up::Release r;
        r.version = "2.0.0";
        r.target = std::string(up::this_target());
        r.file = package.filename().string();
        r.sha256 = sha256_of(package, r.size);
        key.sign(r);
        const fs::path dir = tmp / "staging" / "2.0.0";
        fs::remove_all(tmp / "staging");
        fs::create_directories(dir);
        fs::rename(package, dir / r.file);
        std::ofstream(dir / "release.json", std::ios::binary) << up::write_release_json(r);
        fs::remove_all(tmp / "install");
        fs::create_directories(tmp / "install");
    }

    // The manager in a child: finds the staged release, checks it and applies it.
    Run apply(std::string& message) const {
        const fs::path note = tmp / "outcome.txt";
        std::fflush(nullptr);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto manager = up::UpdateManager::open(options());
            std::string text;
            int code = 2;
            if (!manager) {
                text = manager.error().message;
            } else if (auto waiting = manager->downloaded_update(); !waiting || !waiting->has_value()) {
                text = waiting ? "no staged release found" : waiting.error().message;
            } else if (auto applied = manager->apply_and_restart(**waiting); !applied) {
                text = applied.error().message;
                code = 1;
            } else {
                text = "applied";
                code = 0;
            }
            std::ofstream(note) << text;
            ::_exit(code);
        }
        Run run = wait_child(pid, start);
        std::ifstream in(note);
        std::getline(in, message);
        return run;
    }

    void measure(const char* what, const fs::path& package) const {
        const Run ref = xz_reference(package);
        stage(package);
        std::string message;
        const Run run = apply(message);
        std::printf("%-34s apply: %7.1f MiB peak, %6.2f s   xz -dc: %6.1f MiB peak, %6.2f s   ratio %.2f\n", what,
                    run.peak_mib, run.seconds, ref.peak_mib, ref.seconds, run.peak_mib / ref.peak_mib);
        std::printf("%-34s (%s)\n", "", message.c_str());
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t bomb = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1100) * kMiB;
    const std::uint64_t release = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256) * kMiB;
    Bench b;
    fs::create_directories(b.tmp / "feed");
    std::vector<std::uint8_t> block(4093);
    std::uint32_t x = 7;
    for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<std::uint8_t>(x >> 24);
    }
    {
        const fs::path p = b.tmp / "zeros.tar.xz";
        PackageFile w(p, true, kEncoderThreads);
        w.zeros(bomb);
        if (!w.finish()) return 1;
        b.measure(("bomb: zeros, " + std::to_string(bomb / kMiB) + " MiB").c_str(), p);
    }
    {
        const fs::path p = b.tmp / "big-file.tar.xz";
        PackageFile w(p, true, kEncoderThreads);
        w.bytes(TarWriter::file_header("big.bin", bomb));
        w.zeros(bomb);
        w.pad();
        w.zeros(1024);
        if (!w.finish()) return 1;
        b.measure(("bomb: one file of " + std::to_string(bomb / kMiB) + " MiB").c_str(), p);
    }
    {
        const fs::path p = b.tmp / "release.tar.xz";
        PackageFile w(p, true, kEncoderThreads);
        w.bytes(TarWriter::file_header("large.bin", release));
        w.repeat(block, release);
        w.pad();
        w.zeros(1024);
        if (!w.finish()) return 1;
        b.measure(("release: one file of " + std::to_string(release / kMiB) + " MiB").c_str(), p);
    }
    return 0;
}
