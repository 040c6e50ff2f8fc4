// A package file written piece by piece, xz-compressed or plain, so that it
// may unpack to far more than the writer holds in memory (decompression
// bombs, large releases).
#pragma once

#include <lzma.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace veltrani::update::testing {

class PackageFile {
public:
    // `threads` 0: one encoder thread, whose output (preset 0) the decoder
    // reads in about 1 MiB; more: that many, for packages too large to
    // compress on one core in good time.
    PackageFile(const std::filesystem::path& path, bool compressed, std::uint32_t threads = 0)
        : out_(path, std::ios::binary | std::ios::trunc), xz_(compressed) {
        if (!xz_) return;
        buf_.resize(kPiece);
        if (threads == 0) {
            ok_ = lzma_easy_encoder(&strm_, 0, LZMA_CHECK_CRC64) == LZMA_OK;
        } else {
            lzma_mt mt{};
            mt.threads = threads;
            mt.preset = 0;
            mt.check = LZMA_CHECK_CRC64;
            ok_ = lzma_stream_encoder_mt(&strm_, &mt) == LZMA_OK;
        }
    }
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;
    ~PackageFile() { lzma_end(&strm_); }

    void bytes(const std::vector<std::uint8_t>& b) { put(b.data(), b.size(), LZMA_RUN); }
    void zeros(std::uint64_t n) { repeat(std::vector<std::uint8_t>(kPiece, 0), n); }
    // `n` bytes of `block` over and over, the last copy cut short.
    void repeat(const std::vector<std::uint8_t>& block, std::uint64_t n) {
        while (n > 0) {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
            put(block.data(), take, LZMA_RUN);
            n -= take;
        }
    }
    // Zeros up to the next 512-byte block, as after a file's contents.
    void pad() {
        if (written_ % 512 != 0) zeros(512 - written_ % 512);
    }
    bool finish() {
        put(nullptr, 0, LZMA_FINISH);
        out_.close();
        return ok_ && !out_.fail();
    }

private:
    static constexpr std::size_t kPiece = 64 * 1024;

    void put(const std::uint8_t* data, std::size_t n, lzma_action action) {
        written_ += n;
        if (!xz_) {
            if (n > 0) out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
            return;
        }
        strm_.next_in = data;
        strm_.avail_in = n;
        while (ok_) {
            strm_.next_out = buf_.data();
            strm_.avail_out = buf_.size();
            const lzma_ret ret = lzma_code(&strm_, action);
            out_.write(reinterpret_cast<const char*>(buf_.data()),
                       static_cast<std::streamsize>(buf_.size() - strm_.avail_out));
            if (ret == LZMA_STREAM_END) break;
            if (ret != LZMA_OK) ok_ = false;
            if (action == LZMA_RUN && strm_.avail_in == 0) break;
        }
    }

    std::ofstream out_;
    bool xz_;
    bool ok_ = true;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> buf_;
    std::uint64_t written_ = 0;
};

}  // namespace veltrani::update::testing
