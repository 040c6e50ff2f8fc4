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
#include <lzma.h>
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

#include "test_signing.hpp"
#include "veltrani/testing/temp_dir.hpp"
#include "veltrani/update/manager.hpp"
#include "veltrani/update/release.hpp"

namespace fs = std::filesystem;
namespace up = veltrani::update;

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// An xz file written piece by piece by a few encoder threads (the bombs are
// larger than memory should hold, and slow to compress on one core).
class XzWriter {
public:
    explicit XzWriter(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        lzma_mt mt{};
        mt.threads = 3;
        mt.preset = 0;
        mt.check = LZMA_CHECK_CRC64;
        ok_ = lzma_stream_encoder_mt(&strm_, &mt) == LZMA_OK;
    }
    ~XzWriter() { lzma_end(&strm_); }
    XzWriter(const XzWriter&) = delete;
    XzWriter& operator=(const XzWriter&) = delete;

    void bytes(const std::vector<std::uint8_t>& b) { put(b.data(), b.size(), LZMA_RUN); }
    void repeat(const std::vector<std::uint8_t>& block, std::uint64_t n) {
        while (n > 0) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
            put(block.data(), take, LZMA_RUN);
            n -= take;
        }
    }
    void zeros(std::uint64_t n) { repeat(std::vector<std::uint8_t>(1 << 20, 0), n); }
    void pad() {
        if (written_ % 512 != 0) zeros(512 - written_ % 512);
    }
    bool finish() {
        put(nullptr, 0, LZMA_FINISH);
        out_.close();
        return ok_ && !out_.fail();
    }

private:
    void put(const std::uint8_t* data, std::size_t n, lzma_action action) {
        written_ += n;
        strm_.next_in = data;
        strm_.avail_in = n;
        std::vector<std::uint8_t> buf(1 << 20);
        while (ok_) {
            strm_.next_out = buf.data();
            strm_.avail_out = buf.size();
            const lzma_ret ret = lzma_code(&strm_, action);
            out_.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() - strm_.avail_out));
            if (ret == LZMA_STREAM_END) break;
            if (ret != LZMA_OK) ok_ = false;
            if (action == LZMA_RUN && strm_.avail_in == 0) break;
        }
    }

    std::ofstream out_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool ok_ = false;
    std::uint64_t written_ = 0;
};

// A ustar header of a plain file of `size` bytes.
std::vector<std::uint8_t> file_header(const std::string& name, std::uint64_t size) {
    std::vector<std::uint8_t> h(512, 0);
    std::copy(name.begin(), name.end(), h.begin());
    char* p = reinterpret_cast<char*>(h.data());
    std::snprintf(p + 100, 8, "%07o", 0644);
    std::snprintf(p + 108, 8, "%07o", 0);
    std::snprintf(p + 116, 8, "%07o", 0);
    std::snprintf(p + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(p + 136, 12, "%011o", 0);
    h[156] = '0';
    std::copy_n("ustar", 5, p + 257);
    std::copy_n("00", 2, p + 263);
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    for (const std::uint8_t b : h) sum += b;
    std::snprintf(p + 148, 8, "%06o", sum);
    h[155] = ' ';
    return h;
}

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
        XzWriter w(p);
        w.zeros(bomb);
        if (!w.finish()) return 1;
        b.measure(("bomb: zeros, " + std::to_string(bomb / kMiB) + " MiB").c_str(), p);
    }
    {
        const fs::path p = b.tmp / "big-file.tar.xz";
        XzWriter w(p);
        w.bytes(file_header("big.bin", bomb));
        w.zeros(bomb);
        w.pad();
        w.zeros(1024);
        if (!w.finish()) return 1;
        b.measure(("bomb: one file of " + std::to_string(bomb / kMiB) + " MiB").c_str(), p);
    }
    {
        const fs::path p = b.tmp / "release.tar.xz";
        XzWriter w(p);
        w.bytes(file_header("large.bin", release));
        w.repeat(block, release);
        w.pad();
        w.zeros(1024);
        if (!w.finish()) return 1;
        b.measure(("release: one file of " + std::to_string(release / kMiB) + " MiB").c_str(), p);
    }
    return 0;
}
