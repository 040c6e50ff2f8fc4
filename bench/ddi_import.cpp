// Image import throughput: a generated installer package of a few hundred
// MiB, imported end to end, beside `xz -dc` over the same xz chunks (the
// decompression limit), measured in the same run. Also prints the import's
// peak memory, which should stay near one chunk.
//
//   bench_ddi_import [payload-MiB [folder]]   (default 320 MiB, a temporary folder)
//
// With a folder, the generated files are kept there and reused by later runs
// of the same size (generation takes minutes; the import seconds).

#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ddi_extract/import.hpp"
#include "veltrani/platform/path_text.hpp"
#include "fixtures.hpp"

namespace fs = std::filesystem;
using ddi_test::ByteVec;

namespace {

// Times the import of an installer package against `xz -dc` over the same compressed bytes.
// generate wraps filler as cpio entries with a disk image last, compresses it in pieces and writes
// both the package and the bare xz data, which must be complete before the first child starts.
// main then starts this executable again with --import through run_child, so that each import has
// a process to itself, and import_only hands its peak memory back in the file peak-kib. The best
// of three rounds is compared.
constexpr std::size_t kChunk = 16u << 20;

// Text-like filler: words from a small vocabulary, about what xz sees in an
// SDK's headers and binaries in ratio (roughly 4:1).
ByteVec filler(std::size_t n, std::uint32_t seed) {
    static const char* words[] = {"struct ", "return ", "const ", "void ", "int ", "uint8_t ", "static ", "if (",
                                  ") {\n", "}\n", "for (", "; ", "= ", "0x", "nullptr", "std::", "vector<", "> ",
                                  "#include <", ".h>\n", "// ", "the ", "device ", "image ", "mount ", "error "};
    ByteVec out;
    out.reserve(n);
    // The xorshift below would stay at zero for ever if it began there. The factor and the added 7
    // turn the small seeds from generate (1, 2, 3 ...) into distinct nonzero states, so each file
    // gets its own text, the same on every run.
    std::uint32_t x = seed * 2654435761u + 7;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const char* w = words[x % (sizeof words / sizeof *words)];
        out.insert(out.end(), w, w + std::strlen(w));
        if ((x >> 8) % 5 == 0) {
            char num[16];
            const int len = std::snprintf(num, sizeof num, "%u", (x >> 12) % 100000);
            out.insert(out.end(), num, num + len);
        }
    }
    out.resize(n);
    return out;
}

// Makes one complete .xz stream per call, so the results can be framed one by one in the package
// or joined end to end for `xz -dc`. The buffer starts at liblzma's worst-case size, so input that
// doesn't compress fits too.
ByteVec xz_chunk(const ByteVec& in) {
    ByteVec out(lzma_stream_buffer_bound(in.size()));
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &pos, out.size()) !=
        LZMA_OK) {
        std::fprintf(stderr, "xz encode failed\n");
        std::exit(1);
    }
    out.resize(pos);
    return out;
}

// Gives zero-padded octal for fixed-width text fields: oct(11, 6) is "000013". The width is only a
// minimum, so a value with more digits would shift all that follows; 11 digits hold sizes below 8
// GiB.
std::string oct(std::uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", width, static_cast<unsigned long long>(v));
    return buf;
}

// The literal holds the first eight six-digit fields; time, name length and size bring the header
// to 76 characters. The name length counts the closing zero byte, so TRAILER!!! is stated as 11.
// The format has no padding: the caller must append exactly `size` bytes right after.
void odc_header(ByteVec& out, const std::string& name, std::uint64_t size) {
    const std::string h = "070707000001000002100644000000000000000001000000" + oct(0, 11) + oct(name.size() + 1, 6) +
                          oct(size, 11);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
}

struct Generated {
    std::uint64_t payload_bytes = 0;  // decoded cpio bytes
    std::uint64_t disk_bytes = 0;     // the disk image's volume
};

// Writes the package and the bare xz chunks; returns the decoded size.
Generated generate(const fs::path& dir, std::size_t mib) {
    // The disk image: a small hand-made volume, entry last in the payload so
    // that the whole payload is decoded before it.
    ddi_test::HfsBuild b;
    b.items = {{2, 16, u"Restore", true, {}},
               {16, 17, u"BuildManifest.plist", false, "<plist/>"},
               {16, 18, u"Image.dmg", false, std::string(4u << 20, 'd')}};
    const ByteVec volume = ddi_test::build_hfs(b);
    const ByteVec dmg = ddi_test::make_udif(volume, 2048);

    // The cpio payload, cut into 16 MiB chunks as Apple's streams are.
    ByteVec cpio;
    const std::size_t file_size = 12u << 20;
    // Whole files of 12 MiB are added until the target is reached, so the payload can overshoot:
    // 320 MiB takes 27 files, 324 MiB, before the disk image is added.
    for (std::size_t i = 0; cpio.size() < mib * (1u << 20); ++i) {
        const ByteVec body = filler(file_size, static_cast<std::uint32_t>(i + 1));
        odc_header(cpio, "./Library/Filler/file" + std::to_string(i), body.size());
        cpio.insert(cpio.end(), body.begin(), body.end());
    }
    odc_header(cpio, "./Library/Developer/DeveloperDiskImages/iOS_DDI.dmg", dmg.size());
    cpio.insert(cpio.end(), dmg.begin(), dmg.end());
    odc_header(cpio, "TRAILER!!!", 0);

    // Rounds up so that a partial last piece counts: 40 MiB makes 3 chunks of 16, 16 and 8 MiB.
    const std::size_t chunks = (cpio.size() + kChunk - 1) / kChunk;
    std::vector<ByteVec> xz(chunks);
    std::vector<std::thread> workers;
    const unsigned n = std::max(1u, std::min(3u, std::thread::hardware_concurrency()));
    for (unsigned w = 0; w < n; ++w) {
        workers.emplace_back([&, w] {
            // Worker w takes chunks w, w + n, w + 2n and so on. No lock is needed: cpio is only
            // read, xz already has its full size and no two workers write the same element.
            for (std::size_t c = w; c < chunks; c += n) {
                const std::size_t off = c * kChunk, len = std::min(kChunk, cpio.size() - off);
                xz[c] = xz_chunk(ByteVec(cpio.begin() + static_cast<std::ptrdiff_t>(off),
                                         cpio.begin() + static_cast<std::ptrdiff_t>(off + len)));
            }
        });
    }
    for (auto& t : workers) t.join();
    Generated g{cpio.size(), volume.size()};
    cpio = {};

    ByteVec pbzx = ddi_test::bytes_of("pbzx");
    ddi_test::append_be64(pbzx, kChunk);
    std::ofstream bare(dir / "payload.xz", std::ios::binary);
    for (std::size_t c = 0; c < chunks; ++c) {
        // A frame is two big-endian 64-bit numbers and then its xz stream. The first is the chunk
        // size while more frames follow and 0 on the last; the second is the compressed length.
        ddi_test::append_be64(pbzx, c + 1 < chunks ? kChunk : 0);
        ddi_test::append_be64(pbzx, xz[c].size());
        pbzx.insert(pbzx.end(), xz[c].begin(), xz[c].end());
        bare.write(reinterpret_cast<const char*>(xz[c].data()), static_cast<std::streamsize>(xz[c].size()));
        xz[c] = {};
    }
    const std::string toc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xar><toc><file id=\"1\"><name>Payload</name><type>file</type>"
        "<data><offset>0</offset><length>" + std::to_string(pbzx.size()) + "</length><size>" +
        std::to_string(pbzx.size()) + "</size><encoding style=\"application/octet-stream\"/></data></file></toc></xar>";
    ddi_test::write_bytes(dir / "XcodeSystemResources.pkg", ddi_test::make_xar(toc, pbzx));
    return g;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Runs `args` as a child; its wall time.
double run_child(const std::vector<std::string>& args, const char* out_path = nullptr) {
    const auto t = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (out_path) {
            std::FILE* f = std::freopen(out_path, "w", stdout);
            (void)f;
        }
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from
        // the parent, and 127 makes the parent report the failure.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const double s = seconds_since(t);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child %s failed\n", args[0].c_str());
        std::exit(1);
    }
    return s;
}

// The peak resident size of this process image (VmHWM), in KiB.
long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Runs in a fresh process image so that its peak memory is its own.
int import_only(const fs::path& pkg, const fs::path& dir) {
    auto r = ddi_extract::extract_developer_image(pkg, dir / "work", dir / "output", {});
    if (!r) {
        std::fprintf(stderr, "import failed: %s\n", ddi_extract::describe_extract_error(r.error()).c_str());
        return 1;
    }
    // The parent sees just an exit status, so the figure travels in a file. VmHWM is a high-water
    // mark, so reading it after the import still gives the peak.
    std::ofstream(dir / "peak-kib") << peak_rss_kib();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the size is parsed: in this mode argv[1] is no number, and stoul would
    // throw.
    if (argc == 4 && std::string(argv[1]) == "--import") return import_only(argv[2], argv[3]);
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::stoul(argv[1])) : 320;

    // Line buffering sends each finished line out at once, so fork copies no pending text that a
    // child could print again.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    veltrani::testing::TempDir temp;
    const fs::path dir = argc > 2 ? veltrani::platform::path_from_utf8(argv[2]) : temp.path();
    fs::create_directories(dir);
    Generated g;
    const fs::path sizes = dir / ("sizes-" + std::to_string(mib));
    if (std::ifstream in(sizes); in && (in >> g.payload_bytes >> g.disk_bytes)) {
        std::printf("reusing the package in %s\n", dir.c_str());
    } else {
        std::printf("generating a package of %zu MiB of payload...\n", mib);
        const auto gen_t = std::chrono::steady_clock::now();
        g = generate(dir, mib);
        std::ofstream(sizes) << g.payload_bytes << ' ' << g.disk_bytes;
        std::printf("  generated in %.1f s\n", seconds_since(gen_t));
    }
    std::printf("package %.1f MiB, payload %.1f MiB decoded\n",
                fs::file_size(dir / "XcodeSystemResources.pkg") / 1048576.0, g.payload_bytes / 1048576.0);

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    double best_import = 1e30, best_xz = 1e30;
    long peak_kib = 0;
    for (int round = 0; round < 3; ++round) {
        // Old results are cleared so that each import starts from nothing and the check after the
        // loop can't pass on output from an earlier round or run.
        fs::remove_all(dir / "work");
        fs::remove_all(dir / "output");
        best_import = std::min(best_import, run_child({self, "--import", (dir / "XcodeSystemResources.pkg").string(),
                                                       dir.string()}));
        long kib = 0;
        std::ifstream(dir / "peak-kib") >> kib;
        peak_kib = std::max(peak_kib, kib);
        best_xz = std::min(best_xz, run_child({"xz", "-dc", "-T1", (dir / "payload.xz").string()}, "/dev/null"));
    }
    if (!fs::exists(dir / "output/Restore/Image.dmg")) {
        std::fprintf(stderr, "import produced no Restore folder\n");
        return 1;
    }
    const double mb = g.payload_bytes / 1048576.0;
    std::printf("import (xar, pbzx, cpio, udif, hfs+): %.2f s  %.1f MiB/s\n", best_import, mb / best_import);
    std::printf("xz -dc over the same chunks:          %.2f s  %.1f MiB/s\n", best_xz, mb / best_xz);
    // Both rates cover the same bytes, so their ratio is the inverse ratio of the times: 9 s for
    // xz and 10 s for the import give 0.900.
    std::printf("import / xz rate: %.3f  (goal >= 0.90)\n", best_xz / best_import);
    std::printf("import peak RSS: %.1f MiB  (one chunk: %.1f MiB decoded; the rebuilt disk: %.1f MiB)\n",
                peak_kib / 1024.0, kChunk / 1048576.0, g.disk_bytes / 1048576.0);
    return 0;
}
